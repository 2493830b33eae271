// Where a page goes: the first route whose rule takes its recipient, and the carriers after the
// one that has it now.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wctp/Relay.h"

namespace wctp::relay {

/// True when text matches pattern, in which * stands for any run of characters and ? for any
/// one. Time grows with the product of the lengths at worst, never exponentially.
bool globMatch(std::string_view pattern, std::string_view text);

/// The first route of routes that takes recipient; null when none does.
const RelayRoute* routeFor(const std::vector<RelayRoute>& routes, std::string_view recipient);

/// The carrier of recipient's route after current; nothing when current is its last (or not on
/// it, or the recipient has no route).
std::optional<std::string> carrierAfter(const std::vector<RelayRoute>& routes,
                                        std::string_view recipient, std::string_view current);

}  // namespace wctp::relay
