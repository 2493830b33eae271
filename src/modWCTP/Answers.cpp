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

// Confirmation texts keep line breaks at their ends; only blanks are trimmed.
std::string_view trimSpaces(std::string_view t) {
  const auto first = t.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return t.substr(first, t.find_last_not_of(' ') - first + 1);
}

constexpr std::string_view Ellipsis = " ... ";

using Trim = std::string_view (*)(std::string_view);

/// The content of an outcome element while its answer is read: where it starts, and the end
/// marker known to follow. Its end is looked for once the reading is done, in the pass that
/// copies or moves it, and then trim is applied.
struct PendingContent {
  std::size_t start = std::string_view::npos;  ///< npos for an empty element
  std::string_view endMarker;
  Trim trim = nullptr;
};

/// An outcome while its answer is read. The content of the outcome element, which may be most of
/// the answer, stays in it until the reading is done: then it follows the text read so far after
/// " ... ", copied or made in the answer's own storage.
struct Reading {
  AnswerOutcome outcome;
  std::optional<PendingContent> content;
};

// The number of a code attribute (successCode=, errorCode=) searched from s; 0 when it is absent
// or holds no number.
std::int32_t codeAttribute(const Text& answer, std::string_view name, std::int32_t s) {
  std::int32_t code = 0;
  Steps::skipSilently()([&] { code = codeNumber(attributeValue(answer, name, s)); });
  return code;
}

/// The content of the element at s, up to endMarker (a name's constant end), to be passed through
/// trim; read as a step.
void readContent(Reading& r, const Text& answer, std::int32_t s, std::string_view endMarker,
                 Trim trim, const Steps& step) {
  step([&] {
    r.content = PendingContent{elementContentStart(answer, s, endMarker), endMarker, trim};
  });
}

/// The outcome element at s: its attribute's value, then " ... " and its content passed through
/// trim, each read as a step.
void readOutcomeText(Reading& r, const Text& answer, std::int32_t s, const char* attribute,
                     std::string_view endMarker, Trim trim, const Steps& step) {
  step([&] {
    r.outcome.gatewayText = attributeValue(answer, attribute, s);
    r.outcome.text = r.outcome.gatewayText;
  });
  readContent(r, answer, s, endMarker, trim, step);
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
  readOutcomeText(r, answer, success, "successText=", endMarker, trim, step);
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
  readContent(r, answer, s, element::Failure.end, trimmedWhitespace, step);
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

/// The entry of one wctp-ClientMessage section of a query answer written in version.
void readQuerySection(AnswerOutcome& outcome, const Text& section, const Steps& step,
                      ProtocolVersion version) {
  // The kind of a section is the first element after its own start tag.
  Text kind;
  std::int32_t b = 0;
  step([&] {
    auto a = find(section, ClientMessageTag, 1) + 1;
    a = find(section, "<wctp-", a) + 6;
    b = find(section, ">", a);
    kind = cut(section, a, b - a);
    // From 1.2 on a reply may say that it answers a multiple-choice message.
    if (version >= ProtocolVersion::V1_2) kind = Text(tagName(kind));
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
      step([&] { ExtractTransparentData(section, outcome.bytes, UnnamedEncodingOf(version)); });
      outcome.binary = true;
    }
  }
}

Reading readClientQueryResponse(const Text& answer, const Steps& step, ProtocolVersion version) {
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
    readQuerySection(outcome, section, step, version);
  }
  return r;
}

Reading readLookupResponse(const Text& answer, const Steps& step, const CodeRead& codeRead) {
  Reading r;
  auto& outcome = r.outcome;
  outcome.kind = AnswerOutcome::Kind::LookupResponse;
  step([&] {
    outcome.originalMsgId = tagAttribute(answer, find(answer, element::LookupResponse.start, 1) + 1,
                                         "responseToMessageID=");
  });
  step([&] {
    outcome.deviceID = elementAttribute(answer, element::Recipient.start, "recipientID=");
  });

  const auto data = find(answer, element::LookupData.start, 1) + 1;
  if (data > 1) {
    outcome.accepted = true;
    step([&] {
      const auto length = TrimWhitespace(tagAttribute(answer, data, "maxMessageLength="));
      outcome.maxMessageLength = roundToInt32(leadingNumber(length));
    });
    step([&] { outcome.mcrSupported = tagAttribute(answer, data, "mcrSupported=") == "true"; });
    step([&] { outcome.canRespond = tagAttribute(answer, data, "canRespond=") == "true"; });
    return r;
  }
  readFailure(r, answer, trimmedWhitespace, step, codeRead);
  return r;
}

/// Gives outcome the status, code and text of read, an answer of the later versions.
template <class Later>
void takeCommonFields(AnswerOutcome& outcome, const Later& read) {
  outcome.accepted = read.accepted;
  outcome.code = read.code;
  outcome.text = read.text;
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
    return readClientQueryResponse(answer, steps("ProcessClientQueryResponse"),
                                   DocumentVersion(answer).readAs());
  // Matched by their tags: the elements carry attributes.
  const auto operationIs = [&](std::string_view element) {
    return child > 0 && contains(answer, element::Operation.start) &&
           findStartTag(answer, element, child) == child;
  };
  if (operationIs(element::LookupResponse.name))
    return readLookupResponse(answer, steps("ProcessLookupResponse"), codeRead);
  if (operationIs("wctp-VersionResponse")) {
    Reading r;
    r.outcome.kind = AnswerOutcome::Kind::VersionResponse;
    r.outcome.versions = ReadVersionResponse(answer, steps("ProcessVersionResponse"));
    takeCommonFields(r.outcome, r.outcome.versions);
    return r;
  }
  if (operationIs("wctp-SendMsgMultiResponse")) {
    Reading r;
    r.outcome.kind = AnswerOutcome::Kind::MultiResponse;
    r.outcome.multi = ReadSendMsgMultiResponse(answer, steps("ProcessSendMsgMultiResponse"));
    r.outcome.gatewayText = r.outcome.multi.gatewayText;
    takeCommonFields(r.outcome, r.outcome.multi);
    return r;
  }
  if (operationIs("wctp-DeviceLocationResponse")) {
    Reading r;
    r.outcome.kind = AnswerOutcome::Kind::LocationResponse;
    r.outcome.location = ReadDeviceLocationResponse(answer, steps("ProcessDeviceLocationResponse"));
    r.outcome.originalMsgId = r.outcome.location.originalMsgId;
    r.outcome.deviceID = r.outcome.location.deviceID;
    takeCommonFields(r.outcome, r.outcome.location);
    return r;
  }
  if (child > 0 && contains(answer, element::Operation.start) &&
      findStartTag(answer, element::Failure.name, child) == child)
    return readOperationFailure(answer, child + 1, posted, steps("ProcessOperationFailure"),
                                codeRead);
  return std::nullopt;
}

// The content as it stands in answer, up to its end marker and trimmed.
std::string_view contentIn(const PendingContent& content, std::string_view answer) {
  if (content.start == std::string_view::npos) return content.trim({});
  const auto end = answer.find(content.endMarker, content.start);
  return content.trim(answer.substr(content.start, end - content.start));
}

// The outcome, its content copied after its text.
AnswerOutcome withContentCopied(Reading r, std::string_view answer) {
  if (r.content) {
    const auto content = contentIn(*r.content, answer);
    auto& text = r.outcome.text;
    text.reserve(text.size() + Ellipsis.size() + content.size());
    text += Ellipsis;
    text += content;
  }
  return std::move(r.outcome);
}

bool isTrimmedAtStart(char c, Trim trim) {
  return trim(std::string_view(&c, 1)).empty();
}

// The outcome, its text made where its content lies in answer: the content is moved to follow
// the text, which is written over the answer's start, and the rest cut off, so a long content is
// never copied. The move is the pass that finds the content's end.
AnswerOutcome withContentInPlace(Reading r, Text& answer) {
  if (!r.content || r.content->start == std::string_view::npos)
    return withContentCopied(std::move(r), answer);
  const auto& [start, endMarker, trim] = *r.content;
  // The blanks that trim takes at the start stop at the end marker's "<" at the latest.
  auto offset = start;
  while (offset < answer.size() && isTrimmedAtStart(answer[offset], trim)) ++offset;
  auto& text = r.outcome.text;
  const auto head = text.size() + Ellipsis.size();
  const bool empty = std::string_view(answer).substr(offset).starts_with(endMarker);
  if (empty || offset < head) return withContentCopied(std::move(r), answer);
  const auto end = moveUpToMarker(answer, offset, head, endMarker);
  answer.resize(head + (end - offset));
  // Trimming the end keeps the start: it is no blank.
  answer.resize(head + trim(std::string_view(answer).substr(head)).size());
  text += Ellipsis;
  answer.replace(0, head, text);
  text = std::move(answer);
  answer.clear();
  return std::move(r.outcome);
}

}  // namespace

AnswerOutcome ReadLookupResponse(const Text& answer, const Steps& step, const CodeRead& codeRead) {
  return withContentCopied(readLookupResponse(answer, step, codeRead), answer);
}

bool OperationIs(const Text& document, std::string_view element) {
  const auto operation = find(document, element::Operation.start, 1);
  if (operation == 0) return false;
  const auto child = find(document, "<wctp-", operation + 1);
  return child > 0 && findStartTag(document, element, child) == child;
}

Posted PostedOperation(const Text& document) {
  if (OperationIs(document, element::SubmitRequest.name)) return Posted::Submission;
  if (OperationIs(document, element::SubmitClientMessage.name)) return Posted::TransientSubmission;
  if (OperationIs(document, element::ClientQuery.name)) return Posted::Query;
  if (OperationIs(document, element::LookupSubscriber.name)) return Posted::Lookup;
  if (OperationIs(document, "wctp-SendMsgMulti")) return Posted::Multi;
  if (OperationIs(document, "wctp-DeviceLocation")) return Posted::Location;
  if (OperationIs(document, "wctp-ReturnToSvc")) return Posted::Submission;
  return Posted::Other;
}

std::optional<AnswerOutcome> ReadAnswer(const Text& answer, Posted posted, const AnswerSteps& steps,
                                        const CodeRead& codeRead) {
  auto reading = readAnswer(answer, posted, steps, codeRead);
  if (!reading) return std::nullopt;
  return withContentCopied(std::move(*reading), answer);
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

// ---- The answers that came with the versions after 1.0 ------------------------------------

namespace wctp {

namespace {

/// The failure of answer into into, when it has one; true when it has.
template <class Answer>
bool readFailureInto(Answer& into, const Text& answer, const Steps& step) {
  if (findStartTag(answer, element::Failure.name) == 0) return false;
  Reading r;
  readFailure(r, answer, trimmedWhitespace, step);
  const auto outcome = withContentCopied(std::move(r), answer);
  into.code = outcome.code;
  into.text = outcome.text;
  return true;
}

/// Calls each with the text of every start tag of element name, in order, from position from.
template <class Each>
void forEachStartTag(const Text& t, std::string_view name, std::int32_t from, Each each) {
  for (auto at = findStartTag(t, name, from); at > 0;) {
    const auto tag = startTagView(t, at + 1);
    each(tag);
    // Tags do not nest: the next one starts past this one's end, which keeps the walk linear.
    const auto next = at + 1 + static_cast<std::int32_t>(tag.size());
    if (static_cast<std::size_t>(next) > t.size()) return;
    at = findStartTag(t, name, next);
  }
}

/// The content of element name whose start tag is at at (its "<") into content; the position
/// just past its end tag, or past the tag of an empty element. Fails with error 5 when the tag
/// or the end tag is not closed.
std::int32_t elementAt(std::string_view t, std::int32_t at, std::string_view name,
                       std::string_view& content) {
  const auto g = find(t, ">", at + 1);
  if (g == 0) throw Error(errc::InvalidCall, "Invalid procedure call or argument");
  if (t[static_cast<std::size_t>(g) - 2] == '/') {
    content = {};
    return g + 1;
  }
  const Text endTag = "</" + Text(name) + ">";
  const auto e = find(t, endTag, g + 1);
  content = cutView(t, g + 1, e - g - 1);
  return e + static_cast<std::int32_t>(endTag.size());
}

std::int32_t numberIn(std::string_view tag, std::string_view nameWithEquals) {
  return codeNumber(attributeIn(tag, nameWithEquals));
}

}  // namespace

std::vector<ProtocolVersion> VersionAnswer::versions() const {
  std::vector<ProtocolVersion> known;
  for (const auto version : AllVersions) {
    const bool listed = std::any_of(dtds.begin(), dtds.end(), [&](const DtdSupport& dtd) {
      return dtd.version == version && dtd.supportType != "NotSupported";
    });
    if (listed) known.push_back(version);
  }
  return known;
}

std::optional<ProtocolVersion> VersionAnswer::highest() const {
  const auto known = versions();
  if (known.empty()) return std::nullopt;
  return known.back();
}

VersionAnswer ReadVersionResponse(const Text& answer, const Steps& step) {
  VersionAnswer v;
  const auto response = findStartTag(answer, "wctp-VersionResponse");
  step([&] {
    const auto tag = startTagView(answer, response + 1);
    if (response == 0) return;
    v.responder = attributeIn(tag, "responder=");
    v.inquirer = attributeIn(tag, "inquirer=");
    v.dateTimeOfRsp = attributeIn(tag, "dateTimeOfRsp=");
    v.invalidAfter = attributeIn(tag, "invalidAfter=");
  });
  const auto from = std::max(response, 1);
  step([&] {
    const auto tag = firstStartTag(answer, "wctp-ContactInfo", from);
    v.contact = {attributeIn(tag, "email="), attributeIn(tag, "phone="), attributeIn(tag, "www="),
                 attributeIn(tag, "info=")};
  });
  if (readFailureInto(v, answer, step)) return v;
  forEachStartTag(answer, "wctp-DTDSupport", from, [&](std::string_view tag) {
    DtdSupport dtd;
    step([&] {
      dtd.dtdName = attributeIn(tag, "dtdName=");
      dtd.verToken = attributeIn(tag, "verToken=");
      dtd.supportType = attributeIn(tag, "supportType=");
      dtd.supportUntil = attributeIn(tag, "supportUntil=");
      dtd.replacement = attributeIn(tag, "replacement=");
    });
    if (dtd.supportType.empty()) dtd.supportType = "Supported";
    dtd.version = VersionOfValue(dtd.verToken);
    if (!dtd.version) dtd.version = VersionOfValue(dtd.dtdName);
    v.dtds.push_back(std::move(dtd));
  });
  v.accepted = !v.dtds.empty();
  return v;
}

MultiAnswer ReadSendMsgMultiResponse(const Text& answer, const Steps& step) {
  MultiAnswer m;
  const auto response = findStartTag(answer, "wctp-SendMsgMultiResponse");
  step([&] {
    if (response == 0) return;
    const auto tag = startTagView(answer, response + 1);
    m.maxNumRecips = numberIn(tag, "maxNumRecips=");
    if (!attributeIn(tag, "numValidRecips=").empty())
      m.numValidRecips = numberIn(tag, "numValidRecips=");
    if (!attributeIn(tag, "numInvalidRecips=").empty())
      m.numInvalidRecips = numberIn(tag, "numInvalidRecips=");
  });
  {
    // The outcome element, read as a confirmation's is.
    Reading r;
    if (const auto success = readOutcome(r, answer, element::Success.start, element::Success.end,
                                         trimmedWhitespace, step))
      r.outcome.code = codeAttribute(answer, "successCode=", success);
    auto outcome = withContentCopied(std::move(r), answer);
    m.accepted = outcome.accepted;
    m.code = outcome.code;
    m.text = std::move(outcome.text);
    m.gatewayText = std::move(outcome.gatewayText);
  }
  forEachStartTag(answer, "wctp-FailedRecipient", std::max(response, 1), [&](std::string_view tag) {
    RecipientResult failed;
    step([&] {
      failed.RecipientID = attributeIn(tag, "recipientID=");
      failed.Code = numberIn(tag, "errorCode=");
      failed.Msg = attributeIn(tag, "errorText=");
    });
    m.failed.push_back(std::move(failed));
  });
  return m;
}

std::vector<Text> RecipientsOf(const Text& document) {
  std::vector<Text> recipients;
  forEachStartTag(document, element::Recipient.name, 1, [&](std::string_view tag) {
    Steps::skipSilently()([&] { recipients.push_back(attributeIn(tag, "recipientID=")); });
  });
  return recipients;
}

RecipientResults ResultsFor(const MultiAnswer& answer, const std::vector<Text>& recipients) {
  RecipientResults results;
  results.reserve(recipients.size());
  std::vector<bool> matched(answer.failed.size(), false);
  for (const auto& recipient : recipients) {
    RecipientResult result{recipient, answer.accepted ? WCTPAccepted : WCTPSubmitFailed,
                           answer.code, answer.gatewayText};
    for (std::size_t i = 0; i < answer.failed.size(); ++i) {
      if (matched[i] || answer.failed[i].RecipientID != recipient) continue;
      result = answer.failed[i];
      matched[i] = true;
      break;
    }
    results.push_back(std::move(result));
  }
  for (std::size_t i = 0; i < answer.failed.size(); ++i)
    if (!matched[i]) results.push_back(answer.failed[i]);
  return results;
}

LocationAnswer ReadDeviceLocationResponse(const Text& answer, const Steps& step) {
  LocationAnswer l;
  const auto response = findStartTag(answer, "wctp-DeviceLocationResponse");
  step([&] {
    if (response == 0) return;
    const auto tag = startTagView(answer, response + 1);
    l.originalMsgId = attributeIn(tag, "responseToMessageID=");
    l.transactionID = attributeIn(tag, "transactionID=");
  });
  const auto from = std::max(response, 1);
  step([&] {
    l.senderID = attributeIn(firstStartTag(answer, "wctp-Originator", from), "senderID=");
  });
  step([&] {
    l.deviceID = attributeIn(firstStartTag(answer, "wctp-Recipient", from), "recipientID=");
  });
  const auto data = findStartTag(answer, "wctp-LocationData", from);
  if (data == 0) {
    readFailureInto(l, answer, step);
    return l;
  }
  l.accepted = true;
  step([&] {
    const auto tag = startTagView(answer, data + 1);
    l.status = attributeIn(tag, "status=");
    l.fixType = attributeIn(tag, "fixType=");
    l.fixTimeStamp = attributeIn(tag, "fixTimeStamp=");
    l.longitude = attributeIn(tag, "longitude=");
    l.latitude = attributeIn(tag, "latitude=");
    l.altitude = attributeIn(tag, "altitude=");
  });
  return l;
}

std::optional<MultipleChoice> ReadMultipleChoice(const Text& document, const Steps& step) {
  const auto mcr = findStartTag(document, element::MCR.name);
  if (mcr == 0) return std::nullopt;
  MultipleChoice read;
  std::string_view body;
  if (!step([&] { body = elementContentView(document, mcr + 1, "</wctp-MCR>"); })) return read;
  step(
      [&] { read.messageText = TrimWhitespace(bareElementContentView(body, "wctp-MessageText")); });

  // Plain choices and pairs, in their order; where each kind occurs next is kept, so that
  // neither is searched for again before the walk has passed it.
  constexpr std::string_view Choice = "wctp-Choice", Pair = "wctp-ChoicePair";
  std::int32_t nextChoice = findStartTag(body, Choice), nextPair = findStartTag(body, Pair);
  while (nextChoice > 0 || nextPair > 0) {
    const bool pair = nextPair > 0 && (nextChoice == 0 || nextPair < nextChoice);
    const auto at = pair ? nextPair : nextChoice;
    std::string_view content;
    std::int32_t past = 0;  // the position after the element
    if (!step([&] { past = elementAt(body, at, pair ? Pair : Choice, content); })) break;
    ChoicePair choice;
    if (pair) {
      step([&] {
        choice.send = TrimWhitespace(bareElementContentView(content, "wctp-SendChoice"));
      });
      if (findStartTag(content, "wctp-ReplyChoice") > 0)
        step([&] {
          choice.reply = TrimWhitespace(bareElementContentView(content, "wctp-ReplyChoice"));
        });
    } else {
      choice.send = TrimWhitespace(content);
    }
    read.choices.push_back(std::move(choice));
    if (nextChoice > 0 && nextChoice < past) nextChoice = findStartTag(body, Choice, past);
    if (nextPair > 0 && nextPair < past) nextPair = findStartTag(body, Pair, past);
  }
  return read;
}

}  // namespace wctp
