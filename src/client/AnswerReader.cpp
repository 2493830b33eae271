/*
 * Finds the outcome in a gateway's answer by searching its text for known tags, without building a
 * tree. Both readers first take the name of the element that follows the wctp-Operation tag, which
 * decides whether the answer is theirs, and then read attributes from the matching start tag
 * onwards. Positions count from 1 and 0 means not found, so an index into the string is always a
 * position less 1. Attributes that cannot be decoded or converted fall back to the raw text or to
 * 0 instead of failing the whole answer.
 */
#include "client/AnswerReader.h"

#include "Base64/TransparentData.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

/// The name of the first element inside wctp-Operation and where its "<" stands; empty when
/// the answer holds no operation.
struct FirstElement {
  Text name;
  std::int32_t at = 0;
};

FirstElement firstOperationElement(const Text& answer) {
  const auto operation = find(answer, "<wctp-Operation", 1);
  if (operation == 0) return {};
  const auto at = find(answer, "<wctp-", operation + 1);
  if (at == 0) return {};
  // Walks to the character that ends the name: with "<wctp-Failure " at 10, end stops at 23 and
  // the cut takes 23 - 10 - 1 = 12 characters.
  auto end = at + 1;
  while (end <= static_cast<std::int32_t>(answer.size())) {
    const char c = answer[static_cast<std::size_t>(end - 1)];
    if (c == ' ' || c == '>' || c == '/' || c == '\t' || c == '\r' || c == '\n') break;
    ++end;
  }
  return {cut(answer, at + 1, end - at - 1), at};
}

/// The attribute's value with its references decoded; as it stands when they cannot be.
Text attribute(const Text& answer, std::string_view nameWithEquals, std::int32_t from) {
  Text value = attributeValue(answer, nameWithEquals, from);
  // Decoding works in place and may throw, so the untouched value is kept to fall back on.
  Text decoded = value;
  try {
    DecodeXmlEntities(decoded);
    return decoded;
  } catch (const Error&) {
    return value;
  }
}

std::int32_t code(const Text& answer, std::string_view nameWithEquals, std::int32_t from) {
  try {
    return roundToInt32(leadingNumber(attribute(answer, nameWithEquals, from), true));
  } catch (const Error&) {
    return 0;
  }
}

/// Where the start tag of element begins at or after from (its "<"), 0 when it does not.
std::int32_t startTag(const Text& answer, std::string_view element, std::int32_t from) {
  const Text open = "<" + Text(element);
  // A hit counts only when the name ends there; a longer name that begins with element is passed
  // over and the search goes on.
  for (auto at = find(answer, open, from); at != 0; at = find(answer, open, at + 1)) {
    const auto next = static_cast<std::size_t>(at - 1 + open.size());
    if (next >= answer.size()) return 0;
    const char c = answer[next];
    if (c == ' ' || c == '>' || c == '/' || c == '\t' || c == '\r' || c == '\n') return at;
  }
  return 0;
}

SubmitOutcome failure(const Text& answer, std::int32_t at) {
  return {false, code(answer, "errorCode=", at), attribute(answer, "errorText=", at), {}};
}

SubmitOutcome success(const Text& answer, std::int32_t at) {
  return {true, code(answer, "successCode=", at), attribute(answer, "successText=", at),
          attribute(answer, "trackingNumber=", at)};
}

}  // namespace

std::optional<SubmitOutcome> ReadSubmitOutcome(const Text& answer) {
  const auto first = firstOperationElement(answer);
  if (first.name == "wctp-Failure") return failure(answer, first.at + 1);
  const char* successName = nullptr;
  if (first.name == "wctp-Confirmation") successName = "wctp-Success";
  if (first.name == "wctp-SubmitClientResponse") successName = "wctp-ClientSuccess";
  if (successName == nullptr) return std::nullopt;
  // A success element is looked for first, so a wctp-Failure counts only when there is none.
  if (const auto at = startTag(answer, successName, first.at + 1)) return success(answer, at + 1);
  if (const auto at = startTag(answer, "wctp-Failure", first.at + 1))
    return failure(answer, at + 1);
  return std::nullopt;
}

std::optional<QueryOutcome> ReadQueryOutcome(const Text& answer) {
  const auto first = firstOperationElement(answer);
  const bool topFailure = first.name == "wctp-Failure";
  if (!topFailure && first.name != "wctp-ClientQueryResponse") return std::nullopt;
  QueryOutcome outcome;
  // Searching from first.at itself lets one test cover both a failure as the first element and one
  // nested in a query response.
  if (const auto at = startTag(answer, "wctp-Failure", first.at)) {
    const auto read = failure(answer, at + 1);
    outcome.failed = true;
    outcome.code = read.code;
    outcome.text = read.text;
    return outcome;
  }
  constexpr std::string_view Section = "<wctp-ClientMessage>";
  for (auto start = find(answer, Section, 1); start != 0;) {
    const auto next = find(answer, Section, start + 1);
    // Each message is cut out up to the next section's start, or to the end for the last, so that
    // a search cannot pick up a tag of the following message.
    const Text section = next != 0 ? cut(answer, start, next - start) : cutRest(answer, start);
    if (const auto notice = startTag(section, "wctp-Notification", 1)) {
      outcome.text += "StatusInfo:" + attribute(section, "type=", notice + 1) + "\r";
    } else if (const auto reply = startTag(section, "wctp-Alphanumeric", 1)) {
      const auto from = find(section, ">", reply) + 1;
      const auto end = find(section, "</wctp-Alphanumeric", from);
      // A missing ">" makes find return 0 and from 1, hence the test for more than 1.
      if (from > 1 && end > 0) {
        Text text = cut(section, from, end - from);
        try {
          DecodeXmlEntities(text);
        } catch (const Error&) {
        }
        outcome.text += "MessageReply:" + TrimWhitespace(text) + "\r";
      }
    } else if (startTag(section, "wctp-TransparentData", 1) != 0) {
      try {
        ExtractTransparentData(section, outcome.data);
        // Reached only when the extraction did not throw, so unreadable data does not set binary.
        outcome.binary = true;
      } catch (const Error&) {
      }
    }
    start = next;
  }
  return outcome;
}

}  // namespace wctp
