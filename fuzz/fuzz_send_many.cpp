// The lines of `wctp send-many`: each non-blank line is a page or a reason why it is none, the
// page holds what the line says, and "data" is its Base64.
//
// Input: the lines.
#include <nlohmann/json.hpp>
#include <sstream>

#include "Harness.h"
#include "PageLines.h"
#include "wctp/Base64.h"
#include "wctp/platform/BoundedJson.h"

namespace wctp::fuzz {
namespace {

using Json = nlohmann::json;

std::string member(const Json& line, const char* name) {
  const auto found = line.find(name);
  return found == line.end() || found->is_null() ? std::string() : found->get<std::string>();
}

// The page carries the line's device and content.
void checkPage(const Page& page, std::string_view text) {
  Json line;
  try {
    line = readBoundedJson(text, {.maxDepth = 64, .maxBytes = 16 * 1024 * 1024});
  } catch (const JsonRefused&) {
    fail("a page from a line that is no JSON");
  }
  check(line.is_object(), "a page from a line that holds no object");
  check(page.device == member(line, "device"), "a page for another device than its line's");
  if (const auto* content = std::get_if<TextContent>(&page.content)) {
    check(line.contains("text") && !line.contains("data"), "a text page from a line without text");
    check(content->text == member(line, "text"), "a page text other than its line's");
    return;
  }
  const auto& binary = std::get<BinaryContent>(page.content);
  check(line.contains("data") && !line.contains("text"), "a binary page from a line without data");
  ByteArray bytes;
  Base64Decode(member(line, "data"), bytes);
  check(binary.bytes == bytes, "a page's bytes are not the Base64 of its line's data");
}

// The lines of input without their ends, blank ones included: line n is at [n - 1].
std::vector<std::string_view> linesOf(std::string_view input) {
  std::vector<std::string_view> lines;
  while (!input.empty()) {
    const auto end = std::min(input.find('\n'), input.size());
    auto line = input.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  return lines;
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  using namespace wctp::fuzz;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::istringstream in(input);
  std::vector<cli::PageLine> read;
  std::size_t number = 0;
  for (cli::PageLine line; cli::nextPageLine(in, number, line, cli::MessageOptions{});)
    read.push_back(std::move(line));
  const auto lines = linesOf(input);
  std::size_t previous = 0;
  for (const auto& line : read) {
    check(line.number > previous && line.number <= lines.size(), "a line number out of order");
    previous = line.number;
    const auto text = lines[line.number - 1];
    check(text.find_first_not_of(" \t") != std::string_view::npos, "a blank line was read");
    check(line.page.has_value() != !line.problem.empty(),
          "a line with both a page and a problem, or neither");
    if (line.page) checkPage(*line.page, text);
  }
  std::size_t pages = 0;
  for (const auto& text : lines) pages += text.find_first_not_of(" \t") != std::string_view::npos;
  check(read.size() == pages, "a line that is not blank was left out");
  return 0;
}
