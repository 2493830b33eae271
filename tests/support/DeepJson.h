// JSON texts nested as deep as a hostile file would nest them, for the readers of outside JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wctp::testing {

/// The depths tried: from a thousand levels to ten million (a 20 MB file).
inline constexpr std::size_t HostileDepths[] = {1'000, 10'000, 100'000, 1'000'000, 10'000'000};

/// before, then depth arrays one inside the other, then after: {"URL": [[[...]]]}.
inline std::string nestedArrays(std::string_view before, std::size_t depth,
                                std::string_view after) {
  std::string text;
  text.reserve(before.size() + 2 * depth + after.size());
  text += before;
  text.append(depth, '[');
  text.append(depth, ']');
  text += after;
  return text;
}

}  // namespace wctp::testing
