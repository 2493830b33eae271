// The header lines of an answer as the HTTP exchange takes them from libcurl, and what the
// control's Error and the client make of them: the status line and a redirect's Location.
//
// Input: two bytes of HTTP status (0 to 999), then header lines as curl hands them over (each
// piece up to and with its "\n"; the last piece may lack one), until the input ends.
#include "Harness.h"
#include "modWCTP/Answers.h"
#include "platform/HttpExchange.h"

namespace wctp::fuzz {
namespace {

bool holdsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool isControl(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code < 0x20 || code == 0x7F;
}

/// The block an exchange should keep: the lines from the last status line on, while they fit.
Text expectedBlock(const std::vector<std::string_view>& lines) {
  Text block;
  for (const auto line : lines) {
    if (line.starts_with("HTTP/")) block.clear();
    if (block.size() + line.size() > HttpExchange::MaxHeaderBytes) break;
    block += line;
  }
  return block;
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  using namespace wctp::fuzz;
  static HttpExchange exchange;  // one handle for every run, as a sender reuses its own
  const Text bytes = asText(data, size);
  InputReader input(bytes);
  const std::int32_t status = ((input.byte() << 8) | input.byte()) % 1000;
  const Text rest = input.rest();

  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < rest.size();) {
    const auto end = rest.find('\n', start);
    const auto length = end == Text::npos ? rest.size() - start : end + 1 - start;
    lines.push_back(std::string_view(rest).substr(start, length));
    start += length;
  }
  // A fresh answer each run: preparing forgets the last one.
  HttpRequest request;
  request.url = "127.0.0.1/wctp";
  exchange.prepare(request, "");
  bool taken = true;
  for (const auto line : lines)
    if (taken) taken = exchange.takeHeaderLine(line);
  const HttpResult answer = exchange.finish(taken ? CURLE_OK : CURLE_WRITE_ERROR);
  if (!taken) {
    check(answer.failure == TransferFailure::TooLarge, "an outgrown header block is no TooLarge");
    return 0;
  }
  check(answer.headers == expectedBlock(lines), "the exchange kept other header lines");

  const Text line = statusLine(status, answer.headers);
  check(!holdsLineBreak(line), "a status line holds a line break");
  check(!answer.headers.starts_with("HTTP/") || answer.headers.starts_with(line),
        "the status line is not the block's first line");
  const Text location = redirectLocation(status, answer.headers);
  check((status >= 300 && status < 400) || location.empty(),
        "an answer other than a redirect names a Location");
  check(location.empty() || location.starts_with(" ("), "a redirect's note is not in brackets");
  const Text summary = noOutcomeSummary(status, answer.headers, Text(rest.substr(0, 300)));
  check(summary.size() <= 200, "the summary of an answer is longer than 200 characters");
  check(std::none_of(summary.begin(), summary.end(), isControl),
        "the summary of an answer holds a control character");
  return 0;
}
