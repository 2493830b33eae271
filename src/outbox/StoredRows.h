// A page's row as both stores read it: the same columns in the same order, whatever the database
// (a row type with integer, text, time and isNull of a column).
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "outbox/StoreFailure.h"
#include "outbox/StoredPage.h"
#include "wctp/Outbox.h"

namespace wctp::outbox {

// The columns every read of a page takes, in the order entryOf reads them.
#define WCTP_OUTBOX_PAGE_COLUMNS                                                                  \
  "id, message_id, device, content, gateway, origin, state, created, updated, due, expires,"      \
  " attempts, code, http_status, text, tracking_number, lease_owner, lease_token, lease_expires," \
  " delivery"

inline PageState stateOf(const std::string& name) {
  if (const auto state = outboxStateNamed(name)) return *state;
  throw StoreFailure(OutboxError::Damaged, "a page has the unknown state \"" + name + "\"");
}

/// The page of a row of WCTP_OUTBOX_PAGE_COLUMNS; readable, when given, tells whether its
/// content could be read.
template <class Row>
OutboxEntry entryOf(const Row& row, bool* readable = nullptr) {
  OutboxEntry entry;
  entry.id = row.integer(0);
  if (readable) *readable = true;
  try {
    entry.page.page = pageOfStored(row.text(2), row.text(1), row.text(3));
  } catch (const std::exception& error) {
    // The row stays readable; its content is shown as what it is.
    entry.page.page.device = row.text(2);
    entry.page.page.messageId = row.text(1);
    entry.text = std::string("the stored page cannot be read: ") + error.what();
    if (readable) *readable = false;
  }
  entry.page.gateway = row.text(4);
  entry.page.origin = row.text(5);
  entry.state = stateOf(row.text(6));
  entry.created = row.time(7);
  entry.updated = row.time(8);
  entry.due = row.time(9);
  entry.expires = row.time(10);
  entry.attempts = static_cast<int>(row.integer(11));
  entry.code = static_cast<std::int32_t>(row.integer(12));
  entry.httpStatus = static_cast<std::int32_t>(row.integer(13));
  if (entry.text.empty()) entry.text = row.text(14);
  entry.trackingNumber = row.text(15);
  if (!row.isNull(16)) entry.lease = OutboxLease{row.text(16), row.integer(17), row.time(18)};
  return entry;
}

/// The notice waiting for the outcome of the attempt, of a row of WCTP_OUTBOX_PAGE_COLUMNS.
template <class Row>
std::optional<PageState> deliveryOf(const Row& row, int column = 19) {
  if (row.isNull(column)) return std::nullopt;
  return stateOf(row.text(column));
}

/// Adds a row of (gateway, state, count, the oldest pending creation or NULL) to the stats of
/// its gateway; the rows come in the gateways' order.
template <class Row>
void addGatewayCount(OutboxStats& stats, const Row& row) {
  const auto gateway = row.text(0);
  if (stats.gateways.empty() || stats.gateways.back().gateway != gateway) {
    auto& added = stats.gateways.emplace_back();
    added.gateway = gateway;
    for (int state = 0; state <= static_cast<int>(PageState::Failed); ++state)
      added.counts.emplace_back(PageState(state), 0);
  }
  auto& one = stats.gateways.back();
  one.counts[static_cast<std::size_t>(stateOf(row.text(1)))].second = row.integer(2);
  if (!row.isNull(3)) {
    const auto created = row.time(3);
    if (!one.oldestPending || created < *one.oldestPending) one.oldestPending = created;
  }
}

}  // namespace wctp::outbox
