/*
 * Translates page states to their names and back through one table, so a name given out for a
 * state is found again as that state.
 */
#include "wctp/Outbox.h"

namespace wctp {

namespace {

struct StateName {
  PageState state;
  const char* name;
};
// In the order of the enum.
constexpr StateName StateNames[] = {
    {PageState::Queued, "queued"},
    {PageState::Sending, "sending"},
    {PageState::Accepted, "accepted"},
    {PageState::Refused, "refused"},
    {PageState::Expired, "expired"},
    {PageState::Cancelled, "cancelled"},
    {PageState::CarrierQueued, "carrier-queued"},
    {PageState::Delivered, "delivered"},
    {PageState::Read, "read"},
    {PageState::Failed, "failed"},
};

}  // namespace

const char* outboxStateName(PageState state) noexcept {
  // The enum value is the index: a new state must take its place in the table in enum order, or
  // the wrong name is returned.
  return StateNames[static_cast<int>(state)].name;
}

std::optional<PageState> outboxStateNamed(std::string_view name) noexcept {
  for (const auto& [state, stateName] : StateNames)
    if (name == stateName) return state;
  return std::nullopt;
}

}  // namespace wctp
