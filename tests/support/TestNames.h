// Names of parameterised cases made from what they run on, for the lists of gtest and CTest.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace wctp::testing {

/// text as a case name: its letters and digits, each run of anything else as one '_', at most 40
/// letters ("Case" when it has none), then the case's index, which keeps two cases with the same
/// text apart.
inline std::string caseName(std::string_view text, std::size_t index) {
  std::string name;
  for (const char c : text) {
    if (name.size() >= 40) break;
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  if (name.empty()) name = "Case";
  if (name.back() != '_' && !std::isalpha(static_cast<unsigned char>(name.back()))) name += '_';
  return name + std::to_string(index);
}

}  // namespace wctp::testing
