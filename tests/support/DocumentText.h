// Expected documents written in tests with "\n" line ends.
#pragma once

#include <string>
#include <string_view>

namespace wctp::testing {

/// text with every "\n" made CR LF, the line end of the documents the control writes.
inline std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace wctp::testing
