/*
 * Parses JSON under a byte limit and a nesting limit, and turns an excess of either, or a syntax
 * error, into JsonRefused. The file variant reads the content and hands it to the text variant, so
 * both apply the same checks.
 */
#include "wctp/platform/BoundedJson.h"

#include <nlohmann/json.hpp>
#include <string>

#include "wctp/platform/Files.h"

namespace wctp {

namespace {

using Json = nlohmann::json;

std::string tooLarge(std::size_t maxBytes) {
  return "it is larger than " + std::to_string(maxBytes) + " bytes";
}

}  // namespace

Json readBoundedJson(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) throw JsonRefused(tooLarge(limits.maxBytes));
  // The callback sees each array and object open with the number of those around it, before
  // anything of it is read.
  const auto withinDepth = [&](int depth, Json::parse_event_t event, Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // The outermost array or object arrives with depth 0, so with maxDepth 2 "[[1]]" passes and
    // "[[[1]]]" is refused at its third bracket.
    if (opens && static_cast<std::size_t>(depth) >= limits.maxDepth)
      throw JsonRefused("it nests arrays and objects more than " + std::to_string(limits.maxDepth) +
                        " deep");
    // Returning false would silently drop the value from the result.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), withinDepth);
  } catch (const Json::exception& e) {
    throw JsonRefused(e.what());
  }
}

std::optional<Json> readBoundedJsonFile(const std::filesystem::path& path, std::string_view what,
                                        const JsonLimits& limits) {
  std::optional<std::string> content;
  try {
    content = files::readIfExists(path, what, limits.maxBytes);
  } catch (const files::FileTooLarge&) {
    throw JsonRefused(tooLarge(limits.maxBytes));
  }
  // A missing file gives nullopt, whereas an empty one goes on to the parser and is refused.
  if (!content) return std::nullopt;
  return readBoundedJson(*content, limits);
}

}  // namespace wctp
