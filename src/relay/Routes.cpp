#include "relay/Routes.h"

#include <algorithm>

namespace wctp::relay {

bool globMatch(std::string_view pattern, std::string_view text) {
  // The last * seen and where in text its run ends for now: on a mismatch the run grows by one.
  // Each * needs no more than one such point, so nothing is tried twice.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace wctp::relay

namespace wctp {

bool RelayRoute::matches(std::string_view recipientId) const {
  switch (match) {
    case Match::Exact:
      return recipientId == recipient;
    case Match::Prefix:
      return recipientId.substr(0, recipient.size()) == recipient;
    case Match::Pattern:
      return relay::globMatch(recipient, recipientId);
  }
  return false;
}

}  // namespace wctp

namespace wctp::relay {

const RelayRoute* routeFor(const std::vector<RelayRoute>& routes, std::string_view recipient) {
  const auto found = std::find_if(routes.begin(), routes.end(), [&](const RelayRoute& route) {
    return route.matches(recipient);
  });
  return found == routes.end() ? nullptr : &*found;
}

std::optional<std::string> carrierAfter(const std::vector<RelayRoute>& routes,
                                        std::string_view recipient, std::string_view current) {
  const auto* route = routeFor(routes, recipient);
  if (!route) return std::nullopt;
  const auto& carriers = route->carriers;
  const auto at = std::find(carriers.begin(), carriers.end(), current);
  if (at == carriers.end() || at + 1 == carriers.end()) return std::nullopt;
  return *(at + 1);
}

}  // namespace wctp::relay
