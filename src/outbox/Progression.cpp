#include "outbox/Progression.h"

namespace wctp::outbox {

namespace {

/// The order of the delivery states; -1 for the states no notice moves.
int rank(PageState state) {
  switch (state) {
    case PageState::Accepted:
      return 0;
    case PageState::CarrierQueued:
      return 1;
    case PageState::Delivered:
      return 2;
    case PageState::Read:
    case PageState::Failed:
      return 3;
    default:
      return -1;
  }
}

PageState later(PageState current, PageState incoming) {
  return rank(incoming) > rank(current) ? incoming : current;
}

}  // namespace

bool trackingDone(PageState state) {
  return state != PageState::Accepted && state != PageState::CarrierQueued;
}

Progress noticed(PageState state, std::optional<PageState> delivery, PageState incoming) {
  if (isPending(state)) {
    // The outcome of the attempt is still to come: keep the notice for it.
    const auto waiting = delivery ? later(*delivery, incoming) : incoming;
    return {state, rank(waiting) > 0 ? std::optional(waiting) : delivery, true};
  }
  if (rank(state) < 0) return {state, std::nullopt, false};
  const auto moved = later(state, incoming);
  return {moved, std::nullopt, !trackingDone(moved)};
}

Progress settled(PageState state, std::optional<PageState> delivery, const OutboxMove& move) {
  if (move.notice) {
    auto progress = noticed(state, delivery, move.notice->state);
    progress.tracked = progress.tracked && move.track;
    return progress;
  }
  auto next = move.state;
  // Back in the queue, a notice of the gateway that has it still waits for the outcome.
  if (isPending(next)) return {next, delivery, false};
  if (next == PageState::Accepted && delivery) next = later(next, *delivery);
  return {next, std::nullopt, move.track && !trackingDone(next)};
}

}  // namespace wctp::outbox
