// Reading the first wctp-TransparentData element of a received document into bytes.
#include "Base64/TransparentData.h"

#include "Base64/Base64.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

constexpr std::string_view StartTag = "<wctp-TransparentData";
constexpr std::string_view EndMarker = "</wctp-TransparentData";

[[noreturn]] void invalidCall() {
  throw Error(errc::InvalidCall, "Invalid procedure call or argument");
}

std::int32_t required(std::int32_t position) {
  if (position == 0) invalidCall();
  return position;
}

// Standard content: references decoded, then one byte per character.
void decodeStandard(Text content, ByteArray& out) {
  if (content.empty()) throw Error(errc::SubscriptOutOfRange, "Subscript out of range");
  DecodeXmlEntities(content);
  out.assign(content.begin(), content.end());
}

}  // namespace

void ExtractTransparentData(const Text& x, ByteArray& out) {
  const std::string_view document(x);
  const auto s = required(find(document, StartTag, 1)) + static_cast<std::int32_t>(StartTag.size());
  const auto g = required(find(document, ">", s));
  const bool base64 = contains(document.substr(s - 1, g - s + 1), "base64");
  // An empty-element tag has empty content, which neither encoding accepts.
  const bool emptyElement = g > s && document[g - 2] == '/';
  Text content;
  if (!emptyElement) {
    const auto e = required(find(document, EndMarker, g + 1));
    content = TrimWhitespace(document.substr(g, e - g - 1));
  }
  if (base64) {
    Base64Decode(content, out);
  } else {
    decodeStandard(std::move(content), out);
  }
}

}  // namespace wctp
