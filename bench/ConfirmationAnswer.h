// The gateway answer the reading benchmarks serve: a confirmation whose success text is padded to
// the size asked for, so the whole answer passes through the reader and into the outcome event.
#pragma once

#include <cstddef>
#include <string>

namespace wctp::bench {

inline std::string confirmationAnswer(std::size_t size) {
  const std::string head =
      "<?xml version=\"1.0\"?>\r\n"
      "<!DOCTYPE wctp-Operation SYSTEM \"http://dtd.wctp.org/wctp-dtd-v1r1.dtd\">\r\n"
      "<wctp-Operation wctpVersion=\"wctp-dtd-v1r1\">\r\n"
      "  <wctp-Confirmation>\r\n"
      "    <wctp-Success successCode=\"200\" successText=\"Message accepted\">";
  const std::string tail = "</wctp-Success>\r\n  </wctp-Confirmation>\r\n</wctp-Operation>\r\n";
  std::string answer = head;
  const std::size_t filler =
      size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  answer.reserve(head.size() + filler + tail.size());
  for (std::size_t i = 0; i < filler; ++i) answer += static_cast<char>('a' + i % 26);
  return answer + tail;
}

}  // namespace wctp::bench
