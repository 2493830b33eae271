// The text readers on raw bytes: trimming, reference decoding, Base64 and transparent data.
// Only wctp::Error is caught: any other exception ends the run as a crash.
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Base64/Base64.h"
#include "Base64/ReferenceRuns.h"
#include "Base64/TransparentData.h"
#include "Harness.h"
#include "modWCTP/TextDecoding.h"
#include "wctp/XmlText.h"

namespace wctp::fuzz {
namespace {

bool isBlank(char c) {
  return c == '\r' || c == '\n' || c == '\t' || c == ' ';
}

void checkFailure(const Error& failure, std::initializer_list<std::int32_t> numbers,
                  std::string_view reader) {
  check(std::find(numbers.begin(), numbers.end(), failure.number()) != numbers.end(),
        Text(reader) + " failed with error " + std::to_string(failure.number()));
  check(isReaderFailure(failure.number(), failure.description()),
        Text(reader) + " failed with an unexpected description: " + failure.description());
}

void trimming(const Text& t) {
  const Text trimmed = TrimWhitespace(t);
  check(trimmed.empty() || (!isBlank(trimmed.front()) && !isBlank(trimmed.back())),
        "a trimmed text still has a blank at an end");
  check(TrimWhitespace(trimmed) == trimmed, "trimming is not idempotent");
  check(t.find(trimmed) != Text::npos, "trimming changed the inside of the text");
}

void referenceDecoding(const Text& t) {
  Text decoded = t;
  try {
    DecodeXmlEntities(decoded);
  } catch (const Error& failure) {
    checkFailure(failure, {errc::InvalidCall, errc::Overflow}, "DecodeXmlEntities");
  }
  if (t.find('&') == Text::npos) check(decoded == t, "a text without \"&\" was changed");
  check(decoded.size() <= t.size(), "decoding made a text longer");
}

// Decoding for people: markup is found where the two plain searches find it, a text without any
// is its own decoding, and the decoding is the text with each markup step's part in its place.
void decodingForPeople(const Text& t) {
  const bool markup = t.find('&') != Text::npos || t.find("<![CDATA[") != Text::npos;
  check(HoldsXmlMarkup(t) == markup, "the markup check disagrees with the plain searches");
  const Text decoded = DecodeXmlText(t);
  if (!markup) check(decoded == t, "a text without markup was changed");
  Text stepped;
  bool sectionsClose = true;
  for (std::size_t at = 0; at < t.size();) {
    XmlMarkup step;
    if (t[at] != '<' || sectionsClose) step = DecodeXmlMarkup(std::string_view(t).substr(at));
    sectionsClose = sectionsClose && !step.unclosedSection;
    check(step.length <= t.size() - at, "a markup step took more than the text");
    if (step.length == 0) {
      stepped += t[at++];
    } else {
      stepped += step.decoded();
      at += step.length;
    }
  }
  check(stepped == decoded, "the markup steps do not make the decoded text");
}

std::size_t significantCharacters(const Text& t) {
  return static_cast<std::size_t>(
      std::count_if(t.begin(), t.end(), [](char c) { return Base64DecodeChar(c) >= 0; }));
}

// Bytes encode to content that decodes to the same bytes.
void checkBase64RoundTrip(const ByteArray& bytes) {
  Text encoded;
  Base64Encode(bytes, encoded);
  ByteArray again;
  Base64Decode(encoded, again);
  check(again == bytes, "re-encoded bytes decode to other bytes");
}

// What a lenient Base64 decoding gives, written the plain way: the significant characters
// alone, then groups of four, three and two.
struct ModelDecoding {
  ByteArray bytes;  // all the groups decoded; only the complete ones when refused
  bool refused = false;
};

ModelDecoding modelBase64Decode(std::string_view t) {
  std::vector<std::uint32_t> values;
  for (const char c : t) {
    if (Base64DecodeChar(c) >= 0) values.push_back(static_cast<std::uint32_t>(Base64DecodeChar(c)));
  }
  ModelDecoding model;
  std::size_t i = 0;
  for (; i + 4 <= values.size(); i += 4) {
    const std::uint32_t v =
        values[i] << 18 | values[i + 1] << 12 | values[i + 2] << 6 | values[i + 3];
    model.bytes.insert(model.bytes.end(),
                       {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                        static_cast<std::uint8_t>(v)});
  }
  const std::size_t left = values.size() - i;
  if (left == 3) {
    const std::uint32_t v = (values[i] << 12 | values[i + 1] << 6 | values[i + 2]) >> 2;
    model.bytes.insert(model.bytes.end(),
                       {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  } else if (left == 2) {
    model.bytes.push_back(static_cast<std::uint8_t>((values[i] << 6 | values[i + 1]) >> 4));
  }
  model.refused = values.size() < 2 || left == 1;
  return model;
}

void base64Decoding(const Text& t) {
  const ByteArray untouched = {0xA5};
  ByteArray bytes = untouched;
  const auto kept = significantCharacters(t);
  const ModelDecoding model = modelBase64Decode(t);
  try {
    Base64Decode(t, bytes);
  } catch (const Error& failure) {
    checkFailure(failure, {errc::SubscriptOutOfRange}, "Base64Decode");
    check(model.refused, "Base64Decode failed on content it can decode");
    check(kept < 2 ? bytes == untouched : bytes == model.bytes,
          "a failed decoding left other bytes than those of the complete groups");
    return;
  }
  check(!model.refused, "Base64Decode accepted content it cannot decode");
  check(bytes.size() == kept * 6 / 8, "Base64Decode gave another length than six bits a character");
  check(bytes == model.bytes, "Base64Decode gave other bytes than the plain decoding");
  checkBase64RoundTrip(bytes);
}

// The bytes written back as transparent data in either encoding come out again unchanged.
void checkTransparentRoundTrip(const ByteArray& bytes) {
  Text base64;
  Base64Encode(bytes, base64);
  Text standard;
  for (const auto b : bytes) standard += "&#" + std::to_string(b) + ";";
  for (const auto& [tag, content] :
       {std::pair{"<wctp-TransparentData encoding=\"base64\">", base64},
        std::pair{"<wctp-TransparentData>", standard}}) {
    ByteArray again;
    ExtractTransparentData(tag + content + "</wctp-TransparentData>", again);
    check(again == bytes, "transparent data written back decodes to other bytes");
  }
}

// Standard content decoded the plain way: every reference of the whole text at once, then one
// byte per character; the failure's number when it fails.
std::variant<ByteArray, std::int32_t> modelStandardDecode(std::string_view content) {
  Text decoded = TrimWhitespace(content);
  if (decoded.empty()) return errc::SubscriptOutOfRange;
  try {
    DecodeXmlEntities(decoded);
  } catch (const Error& failure) {
    return failure.number();
  }
  return ByteArray(decoded.begin(), decoded.end());
}

// The input as the content of a standard element: every decoder of reference runs agrees with
// the model.
void checkStandardContent(const Text& t) {
  const auto model = modelStandardDecode(t);
  const Text document = "<wctp-TransparentData>" + t + "</wctp-TransparentData>";
  for (const runs::Decoder decoder : runs::availableDecoders()) {
    const ByteArray untouched = {0xA5};
    ByteArray bytes = untouched;
    try {
      ExtractTransparentData(document, bytes, decoder);
    } catch (const Error& failure) {
      check(std::holds_alternative<std::int32_t>(model) &&
                std::get<std::int32_t>(model) == failure.number(),
            "standard content failed where the plain decoding does not, or otherwise");
      check(bytes == untouched, "a failed standard extraction changed the result");
      continue;
    }
    check(std::holds_alternative<ByteArray>(model) && std::get<ByteArray>(model) == bytes,
          "standard content gave other bytes than the plain decoding");
  }
}

// The input read as pairs (kind, value) and written as standard content that is mostly decimal
// references, as writers send it, with the odd flaw: long runs reach the run decoders, and the
// flaws fall at any place of their blocks.
Text referenceDenseContent(const Text& t) {
  Text content;
  for (std::size_t i = 0; i + 1 < t.size(); i += 2) {
    const auto kind = static_cast<unsigned char>(t[i]) % 8;
    const auto value = static_cast<unsigned>(static_cast<unsigned char>(t[i + 1]));
    if (kind <= 4) {
      content += "&#" + std::to_string(value) + ";";
    } else if (kind == 5) {  // leading zeros
      content += "&#" +
                 Text(value < 10    ? 2
                      : value < 100 ? 1
                                    : 0,
                      '0') +
                 std::to_string(value) + ";";
    } else if (kind == 6) {  // above 255 now and then
      content += "&#" + std::to_string(value + 200) + ";";
    } else {
      content += t[i + 1];
    }
  }
  return content;
}

void transparentData(const Text& t) {
  if (t.find("</wctp-TransparentData") == Text::npos) checkStandardContent(t);
  if (const Text dense = referenceDenseContent(t);
      dense.find("</wctp-TransparentData") == Text::npos) {
    checkStandardContent(dense);
  }
  ByteArray bytes;
  try {
    ExtractTransparentData(t, bytes);
  } catch (const Error& failure) {
    checkFailure(failure, {errc::InvalidCall, errc::Overflow, errc::SubscriptOutOfRange},
                 "ExtractTransparentData");
    return;
  }
  check(!bytes.empty(), "transparent data decoded to nothing without a failure");
  checkTransparentRoundTrip(bytes);
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp::fuzz;
  const wctp::Text t = asText(data, size);
  trimming(t);
  referenceDecoding(t);
  decodingForPeople(t);
  base64Decoding(t);
  transparentData(t);
  return 0;
}
