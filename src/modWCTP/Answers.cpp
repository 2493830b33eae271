#include "modWCTP/Answers.h"

#include <functional>
#include <string_view>

#include "Base64/TransparentData.h"
#include "modWCTP/Elements.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

constexpr std::string_view ClientMessageTag = "<wctp-ClientMessage>";
constexpr std::string_view AlphanumericName = element::Alphanumeric.name;

// The value of attribute nameWithEquals of the element whose start tag begins at s (just past its
// "<"); empty when the tag does not hold it.
Text attributeOfTag(const Text& t, std::int32_t s, std::string_view nameWithEquals) {
  const auto tagEnd = find(t, ">", s);
  const auto at = find(t, nameWithEquals, s);
  if (at == 0 || (tagEnd > 0 && at > tagEnd)) return Text();
  return attributeValue(t, nameWithEquals, s);
}

// Confirmation texts keep line breaks at their ends; only blanks are trimmed.
std::string_view trimSpaces(std::string_view t) {
  const auto first = t.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return t.substr(first, t.find_last_not_of(' ') - first + 1);
}

constexpr std::string_view Ellipsis = " ... ";

/// An outcome while its answer is read. The content of the outcome element, which may be most of
/// the answer, stays a view into it until the reading is done: then it follows the text read so
/// far after " ... ", copied or made in the answer's own storage.
struct Reading {
  AnswerOutcome outcome;
  std::optional<std::string_view> content;
};

using Trim = std::string_view (*)(std::string_view);

// The number of a code attribute (successCode=, errorCode=) searched from s; 0 when it is absent
// or holds no number.
std::int32_t codeAttribute(const Text& answer, std::string_view name, std::int32_t s) {
  std::int32_t code = 0;
  Steps::skipSilently()([&] { code = codeNumber(attributeValue(answer, name, s)); });
  return code;
}

/// The outcome element at s: its attribute's value, then " ... " and its content passed through
/// trim, each read as a step.
void readOutcomeText(Reading& r, const Text& answer, std::int32_t s, const char* attribute,
                     const char* endMarker, Trim trim, const Steps& step) {
  step([&] {
    r.outcome.gatewayText = attributeValue(answer, attribute, s);
    r.outcome.text = r.outcome.gatewayText;
  });
  step([&] { r.content = trim(elementContentView(answer, s, endMarker)); });
}

/// Reads answer's wctp-Failure into outcome (the text of none when it has none) and its code.
void readFailure(Reading& r, const Text& answer, Trim trim, const Steps& step,
                 const CodeRead& codeRead = {}) {
  const auto failure = find(answer, element::Failure.start, 1) + 1;
  readOutcomeText(r, answer, failure, "errorText=", element::Failure.end, trim, step);
  if (failure > 1) {
    r.outcome.code = codeAttribute(answer, "errorCode=", failure);
    if (codeRead) codeRead(r.outcome.code);
  }
}

/// Reads answer's element successElement (given with its "<") into outcome, or else its failure.
/// Where the success element's name starts; 0 when there is none.
std::int32_t readOutcome(Reading& r, const Text& answer, std::string_view successElement,
                         std::string_view endMarker, Trim trim, const Steps& step) {
  const auto success = find(answer, successElement, 1) + 1;
  if (success <= 1) {
    readFailure(r, answer, trim, step);
    return 0;
  }
  readOutcomeText(r, answer, success, "successText=", Text(endMarker).c_str(), trim, step);
  r.outcome.accepted = true;
  return success;
}

Reading readConfirmation(const Text& answer, const Steps& step) {
  Reading r;
  r.outcome.kind = AnswerOutcome::Kind::Confirmation;
  if (const auto success =
          readOutcome(r, answer, element::Success.start, element::Success.end, trimSpaces, step))
    r.outcome.code = codeAttribute(answer, "successCode=", success);
  return r;
}

Reading readOperationFailure(const Text& answer, std::int32_t s, Posted posted, const Steps& step,
                             const CodeRead& codeRead) {
  Reading r;
  auto& outcome = r.outcome;
  outcome.kind = AnswerOutcome::Kind::OperationFailure;
  outcome.code = codeAttribute(answer, "errorCode=", s);
  if (codeRead) codeRead(outcome.code);
  if (posted != Posted::Query) {
    readOutcomeText(r, answer, s, "errorText=", element::Failure.end,
                    posted == Posted::Submission ? trimSpaces : trimmedWhitespace, step);
    return r;
  }
  // Written as the failure entry of a query answer.
  step([&] {
    if (find(answer, "errorText=", s) > 0) {
      outcome.gatewayText = attributeValue(answer, "errorText=", s);
      outcome.text = "StatusInfoFailure:" + outcome.gatewayText;
    }
  });
  step([&] { r.content = trimmedWhitespace(elementContentView(answer, s, element::Failure.end)); });
  return r;
}

Reading readClientResponse(const Text& answer, const Steps& step) {
  Reading r;
  r.outcome.kind = AnswerOutcome::Kind::ClientResponse;
  if (const auto success = readOutcome(r, answer, element::ClientSuccess.start,
                                       element::ClientSuccess.end, trimmedWhitespace, step)) {
    step([&] { r.outcome.trackingNumber = attributeValue(answer, "trackingNumber=", success); });
    r.outcome.code = codeAttribute(answer, "successCode=", success);
  }
  return r;
}

/// The entry of one wctp-ClientMessage section of a query answer.
void readQuerySection(AnswerOutcome& outcome, const Text& section, const Steps& step) {
  // The kind of a section is the first element after its own start tag.
  Text kind;
  std::int32_t b = 0;
  step([&] {
    auto a = find(section, ClientMessageTag, 1) + 1;
    a = find(section, "<wctp-", a) + 6;
    b = find(section, ">", a);
    kind = cut(section, a, b - a);
  });

  if (kind == "ClientStatusInfo") {
    step([&] {
      const auto notification = find(section, element::Notification.start, b);
      if (notification > 0) {
        outcome.text += "StatusInfo:" + attributeValue(section, "type=", notification) + "\r";
        return;
      }
      const auto element = find(section, element::Failure.start, b);
      const auto from = element > 0 ? element + 1 : 1;
      if (find(section, "errorText=", from) > 0)
        outcome.text += "StatusInfoFailure:" + attributeValue(section, "errorText=", from);
      outcome.text += " ... " + TrimWhitespace(elementContent(section, from, element::Failure.end));
    });
  } else if (kind == "ClientMessageReply") {
    // Each section is read by its own payload, so a mixed answer keeps every reply.
    if (findBareTag(section, AlphanumericName) > 0) {
      step([&] {
        const auto reply = bareElementContent(section, AlphanumericName, b);
        outcome.text += "MessageReply:" + TrimWhitespace(reply) + "\r";
      });
    } else {
      step([&] { ExtractTransparentData(section, outcome.bytes); });
      outcome.binary = true;
    }
  }
}

Reading readClientQueryResponse(const Text& answer, const Steps& step) {
  Reading r;
  auto& outcome = r.outcome;
  outcome.kind = AnswerOutcome::Kind::QueryResponse;
  if (find(answer, element::Failure.start, 1) > 0) {
    readFailure(r, answer, trimmedWhitespace, step);
    return r;
  }
  outcome.accepted = true;
  std::int32_t start = 0;
  std::int32_t next = 1;
  while (next != 0) {
    Text section;
    const bool found = step([&] {
      start = find(answer, ClientMessageTag, start + 1);
      next = find(answer, ClientMessageTag, start + 1);
      if (start == 0) {
        section = answer;
      } else if (next > 0) {
        section = cut(answer, start, next - start);
      } else {
        section = cutRest(answer, start);
      }
    });
    if (!found) break;
    readQuerySection(outcome, section, step);
  }
  return r;
}

Reading readLookupResponse(const Text& answer, const Steps& step, const CodeRead& codeRead) {
  Reading r;
  auto& outcome = r.outcome;
  outcome.kind = AnswerOutcome::Kind::LookupResponse;
  step([&] {
    outcome.originalMsgId = attributeOfTag(
        answer, find(answer, element::LookupResponse.start, 1) + 1, "responseToMessageID=");
  });
  step([&] {
    outcome.deviceID = elementAttribute(answer, element::Recipient.start, "recipientID=");
  });

  const auto data = find(answer, element::LookupData.start, 1) + 1;
  if (data > 1) {
    outcome.accepted = true;
    step([&] {
      const auto length = TrimWhitespace(attributeOfTag(answer, data, "maxMessageLength="));
      outcome.maxMessageLength = roundToInt32(leadingNumber(length));
    });
    step([&] { outcome.mcrSupported = attributeOfTag(answer, data, "mcrSupported=") == "true"; });
    step([&] { outcome.canRespond = attributeOfTag(answer, data, "canRespond=") == "true"; });
    return r;
  }
  readFailure(r, answer, trimmedWhitespace, step, codeRead);
  return r;
}

std::optional<Reading> readAnswer(const Text& answer, Posted posted, const AnswerSteps& steps,
                                  const CodeRead& codeRead) {
  // A body without any WCTP element (empty, an error page, plain text) has nothing to dispatch.
  if (!contains(answer, "<wctp-")) return std::nullopt;
  Text name;
  std::int32_t child = 0;
  steps("ProcessResponse")([&] {
    const auto operation = find(answer, element::Operation.start, 1) + 1;
    child = find(answer, "<wctp-", operation);
    const auto p = child + 6;
    const auto e = find(answer, ">", p);
    name = cut(answer, p, e - p);
  });
  if (name == "Confirmation") return readConfirmation(answer, steps("ProcessConfirmation"));
  if (name == "SubmitClientResponse")
    return readClientResponse(answer, steps("ProcessClientResponse"));
  if (name == "ClientQueryResponse")
    return readClientQueryResponse(answer, steps("ProcessClientQueryResponse"));
  // Matched by its tag: the element carries attributes.
  if (child > 0 && contains(answer, element::Operation.start) &&
      findStartTag(answer, element::LookupResponse.name, child) == child)
    return readLookupResponse(answer, steps("ProcessLookupResponse"), codeRead);
  if (child > 0 && contains(answer, element::Operation.start) &&
      findStartTag(answer, element::Failure.name, child) == child)
    return readOperationFailure(answer, child + 1, posted, steps("ProcessOperationFailure"),
                                codeRead);
  return std::nullopt;
}

// The outcome, its content copied after its text.
AnswerOutcome withContentCopied(Reading r) {
  if (r.content) {
    auto& text = r.outcome.text;
    text.reserve(text.size() + Ellipsis.size() + r.content->size());
    text += Ellipsis;
    text += *r.content;
  }
  return std::move(r.outcome);
}

// The outcome, its text made where its content lies in answer: the text before the content is
// written over the answer's start and the rest cut off, so a long content is never copied.
AnswerOutcome withContentInPlace(Reading r, Text& answer) {
  if (!r.content || r.content->empty()) return withContentCopied(std::move(r));
  const std::string_view content = *r.content;
  const std::less_equal<const char*> notAfter;
  const bool inside = notAfter(answer.data(), content.data()) &&
                      notAfter(content.data() + content.size(), answer.data() + answer.size());
  auto& text = r.outcome.text;
  const auto offset = inside ? static_cast<std::size_t>(content.data() - answer.data()) : 0;
  if (!inside || offset < text.size() + Ellipsis.size()) return withContentCopied(std::move(r));
  text += Ellipsis;
  answer.erase(offset + content.size());
  answer.replace(0, offset, text);
  text = std::move(answer);
  answer.clear();
  return std::move(r.outcome);
}

}  // namespace

AnswerOutcome ReadLookupResponse(const Text& answer, const Steps& step, const CodeRead& codeRead) {
  return withContentCopied(readLookupResponse(answer, step, codeRead));
}

Posted PostedOperation(const Text& document) {
  const auto operation = find(document, element::Operation.start, 1);
  if (operation == 0) return Posted::Other;
  const auto child = find(document, "<wctp-", operation + 1);
  if (child == 0) return Posted::Other;
  if (findStartTag(document, element::SubmitRequest.name, child) == child)
    return Posted::Submission;
  if (findStartTag(document, element::SubmitClientMessage.name, child) == child)
    return Posted::TransientSubmission;
  if (findStartTag(document, element::ClientQuery.name, child) == child) return Posted::Query;
  if (findStartTag(document, element::LookupSubscriber.name, child) == child) return Posted::Lookup;
  return Posted::Other;
}

std::optional<AnswerOutcome> ReadAnswer(const Text& answer, Posted posted, const AnswerSteps& steps,
                                        const CodeRead& codeRead) {
  auto reading = readAnswer(answer, posted, steps, codeRead);
  if (!reading) return std::nullopt;
  return withContentCopied(std::move(*reading));
}

std::optional<AnswerOutcome> ReadAnswerInPlace(Text& answer, Posted posted,
                                               const AnswerSteps& steps, const CodeRead& codeRead) {
  auto reading = readAnswer(answer, posted, steps, codeRead);
  if (!reading) return std::nullopt;
  return withContentInPlace(std::move(*reading), answer);
}

// --- answers without an outcome ---

namespace {

/// The longest description of an answer without an outcome.
constexpr std::size_t SummaryLength = 200;

Text headersOf(HttpTransfer& transfer) {
  Text headers;
  Steps::skipSilently()([&] { headers = transfer.GetHeader(); });
  return headers;
}

}  // namespace

Text statusLine(std::int32_t status, std::string_view headers) {
  if (headers.starts_with("HTTP/")) return Text(headers.substr(0, headers.find_first_of("\r\n")));
  return "HTTP status " + std::to_string(status);
}

Text redirectLocation(std::int32_t status, std::string_view headers) {
  if (status < 300 || status >= 400) return Text();
  for (std::size_t start = 0; start < headers.size();) {
    auto end = headers.find('\n', start);
    if (end == std::string_view::npos) end = headers.size();
    const auto line = headers.substr(start, end - start);
    if (line.size() > 9 && lowerCase(line.substr(0, 9)) == "location:")
      return " (Location: " + TrimWhitespace(line.substr(9)) + ")";
    start = end + 1;
  }
  return " (no Location)";
}

Text statusLine(HttpTransfer& transfer) {
  return statusLine(transfer.ResponseStatus(), headersOf(transfer));
}

Text redirectLocation(HttpTransfer& transfer) {
  const auto status = transfer.ResponseStatus();
  // Only a redirect's headers are read.
  if (status < 300 || status >= 400) return Text();
  return redirectLocation(status, headersOf(transfer));
}

Text answerSummary(const Text& status, const Text& body) {
  Text summary =
      status + (body.empty() ? Text(", empty body") : ": " + body.substr(0, SummaryLength));
  if (summary.size() > SummaryLength) summary.resize(SummaryLength);
  for (auto& c : summary) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7F) c = ' ';
  }
  return summary;
}

Text noOutcomeSummary(std::int32_t status, std::string_view headers, const Text& body) {
  return answerSummary(statusLine(status, headers) + redirectLocation(status, headers), body);
}

}  // namespace wctp
