// How a page moves on: outcomes of attempts and the notices that follow them. A notice moves a
// page forward only (accepted, queued at the carrier, delivered, read); one that comes before
// the outcome of the attempt is kept and applied when the page is accepted.
#pragma once

#include <optional>

#include "wctp/Outbox.h"

namespace wctp::outbox {

struct Progress {
  PageState state;
  std::optional<PageState> delivery;  ///< a notice waiting for the outcome of the attempt
  bool tracked = false;               ///< still to be queried
};

/// True for the states after which no query can tell more.
bool trackingDone(PageState state);
/// The page in state (with a waiting delivery) after a notice of incoming.
Progress noticed(PageState state, std::optional<PageState> delivery, PageState incoming);
/// The page in state after a worker's move.
Progress settled(PageState state, std::optional<PageState> delivery, const OutboxMove& move);

}  // namespace wctp::outbox
