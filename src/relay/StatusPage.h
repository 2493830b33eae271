// The relay's status page: plain HTML and CSS, server-rendered, readable without script and on
// a phone; everything that came from outside is escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/Metrics.h"
#include "wctp/Outbox.h"

namespace wctp::relay {

struct CarrierRow {
  std::string name, url;
  const char* health = "unknown";
  std::int64_t pending = 0;
  std::size_t inFlight = 0;
  std::optional<OutboxTime> oldest;
  std::optional<OutboxTime> lastAnswer;
};

struct SenderRow {
  std::string id;
  std::int64_t pendingForwards = 0;
  std::int64_t forwarded = 0;  ///< passed on and taken (the store's count)
};

struct StatusModel {
  OutboxTime now;
  OutboxStats stats;
  std::vector<CarrierRow> carriers;
  std::vector<SenderRow> senders;
  std::deque<FailureRecord> failures;
  std::string query;               ///< what was searched for; empty: no search
  std::vector<OutboxEntry> found;  ///< the page (and its copies for later carriers)
};

/// The whole page.
std::string statusPage(const StatusModel& model);

/// text with &, <, >, " and ' written as references, for HTML.
std::string escapeHtml(std::string_view text);

}  // namespace wctp::relay
