#include "modWCTP/Answers.h"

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

// Appends " ... " and content to text, growing it once.
void appendAfterEllipsis(Text& text, std::string_view content) {
  constexpr std::string_view Ellipsis = " ... ";
  text.reserve(text.size() + Ellipsis.size() + content.size());
  text += Ellipsis;
  text += content;
}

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
void readOutcomeText(AnswerOutcome& outcome, const Text& answer, std::int32_t s,
                     const char* attribute, const char* endMarker, Trim trim, const Steps& step) {
  step([&] {
    outcome.gatewayText = attributeValue(answer, attribute, s);
    outcome.text = outcome.gatewayText;
  });
  step([&] { appendAfterEllipsis(outcome.text, trim(elementContentView(answer, s, endMarker))); });
}

/// Reads answer's wctp-Failure into outcome (the text of none when it has none) and its code.
void readFailure(AnswerOutcome& outcome, const Text& answer, Trim trim, const Steps& step,
                 const CodeRead& codeRead = {}) {
  const auto failure = find(answer, element::Failure.start, 1) + 1;
  readOutcomeText(outcome, answer, failure, "errorText=", element::Failure.end, trim, step);
  if (failure > 1) {
    outcome.code = codeAttribute(answer, "errorCode=", failure);
    if (codeRead) codeRead(outcome.code);
  }
}

/// Reads answer's element successElement (given with its "<") into outcome, or else its failure.
/// Where the success element's name starts; 0 when there is none.
std::int32_t readOutcome(AnswerOutcome& outcome, const Text& answer,
                         std::string_view successElement, std::string_view endMarker, Trim trim,
                         const Steps& step) {
  const auto success = find(answer, successElement, 1) + 1;
  if (success <= 1) {
    readFailure(outcome, answer, trim, step);
    return 0;
  }
  readOutcomeText(outcome, answer, success, "successText=", Text(endMarker).c_str(), trim, step);
  outcome.accepted = true;
  return success;
}

AnswerOutcome readConfirmation(const Text& answer, const Steps& step) {
  AnswerOutcome outcome;
  outcome.kind = AnswerOutcome::Kind::Confirmation;
  if (const auto success = readOutcome(outcome, answer, element::Success.start,
                                       element::Success.end, trimSpaces, step))
    outcome.code = codeAttribute(answer, "successCode=", success);
  return outcome;
}

AnswerOutcome readOperationFailure(const Text& answer, std::int32_t s, Posted posted,
                                   const Steps& step, const CodeRead& codeRead) {
  AnswerOutcome outcome;
  outcome.kind = AnswerOutcome::Kind::OperationFailure;
  outcome.code = codeAttribute(answer, "errorCode=", s);
  if (codeRead) codeRead(outcome.code);
  if (posted != Posted::Query) {
    readOutcomeText(outcome, answer, s, "errorText=", element::Failure.end,
                    posted == Posted::Submission ? trimSpaces : trimmedWhitespace, step);
    return outcome;
  }
  // Written as the failure entry of a query answer.
  step([&] {
    if (find(answer, "errorText=", s) > 0) {
      outcome.gatewayText = attributeValue(answer, "errorText=", s);
      outcome.text = "StatusInfoFailure:" + outcome.gatewayText;
    }
  });
  step([&] {
    appendAfterEllipsis(outcome.text,
                        trimmedWhitespace(elementContentView(answer, s, element::Failure.end)));
  });
  return outcome;
}

AnswerOutcome readClientResponse(const Text& answer, const Steps& step) {
  AnswerOutcome outcome;
  outcome.kind = AnswerOutcome::Kind::ClientResponse;
  if (const auto success = readOutcome(outcome, answer, element::ClientSuccess.start,
                                       element::ClientSuccess.end, trimmedWhitespace, step)) {
    step([&] { outcome.trackingNumber = attributeValue(answer, "trackingNumber=", success); });
    outcome.code = codeAttribute(answer, "successCode=", success);
  }
  return outcome;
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

AnswerOutcome readClientQueryResponse(const Text& answer, const Steps& step) {
  AnswerOutcome outcome;
  outcome.kind = AnswerOutcome::Kind::QueryResponse;
  if (find(answer, element::Failure.start, 1) > 0) {
    readFailure(outcome, answer, trimmedWhitespace, step);
    return outcome;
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
  return outcome;
}

}  // namespace

AnswerOutcome ReadLookupResponse(const Text& answer, const Steps& step, const CodeRead& codeRead) {
  AnswerOutcome outcome;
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
    return outcome;
  }
  readFailure(outcome, answer, trimmedWhitespace, step, codeRead);
  return outcome;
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
    return ReadLookupResponse(answer, steps("ProcessLookupResponse"), codeRead);
  if (child > 0 && contains(answer, element::Operation.start) &&
      findStartTag(answer, element::Failure.name, child) == child)
    return readOperationFailure(answer, child + 1, posted, steps("ProcessOperationFailure"),
                                codeRead);
  return std::nullopt;
}

}  // namespace wctp
