// The submit client: submission methods, the submit channel and the gateway's answers.
#include "Base64/TransparentData.h"
#include "control/ControlImpl.h"
#include "modWCTP/Documents.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {

constexpr std::string_view ClientMessageTag = "<wctp-ClientMessage>";
constexpr std::string_view AlphanumericName = "wctp-Alphanumeric";

// Confirmation texts keep line breaks at their ends; only blanks are trimmed.
Text trimSpaces(std::string_view t) {
  const auto first = t.find_first_not_of(' ');
  if (first == std::string_view::npos) return Text();
  return Text(t.substr(first, t.find_last_not_of(' ') - first + 1));
}

// The number of a code attribute (successCode=, errorCode=) searched from s; 0 when it is absent
// or holds no number.
std::int32_t codeAttribute(const Text& answer, std::string_view name, std::int32_t s) {
  std::int32_t code = 0;
  Steps::skipSilently()([&] { code = codeNumber(attributeValue(answer, name, s)); });
  return code;
}

// What a posted document asks for, by the first element inside its operation.
Posted postedOperation(const Text& document) {
  const auto operation = find(document, "<wctp-Operation", 1);
  if (operation == 0) return Posted::Other;
  const auto child = find(document, "<wctp-", operation + 1);
  if (child == 0) return Posted::Other;
  if (findStartTag(document, "wctp-SubmitRequest", child) == child) return Posted::Submission;
  if (findStartTag(document, "wctp-SubmitClientMessage", child) == child)
    return Posted::TransientSubmission;
  if (findStartTag(document, "wctp-ClientQuery", child) == child) return Posted::Query;
  return Posted::Other;
}

}  // namespace

// --- Submission methods ---

std::int16_t WctpControl::Impl::submitComposed(const char* task,
                                               const std::function<Text()>& compose) {
  std::int16_t result = 0;
  reportingAs(task)([&] { result = SubmitXML(compose()); });
  return result;
}

std::int16_t WctpControl::Impl::SendTransientQuery(const Text& DeviceID,
                                                   const Text& TrackingNumber) {
  return submitComposed("SendTransientQuery",
                        [&] { return BuildClientQuery(DeviceID, TrackingNumber, SenderID); });
}

std::int16_t WctpControl::Impl::SendMCRMsg(Text& MsgID, const Text& DeviceID,
                                           std::int32_t SubmitFlags, const Text& Msg,
                                           const TextArray& MCR) {
  if (MsgID.empty()) MsgID = GenerateMsgID(*parts.clock);
  return submitComposed("SendMCRMsg", [&] {
    return BuildSubmitRequest(Msg, MsgID, DeviceID, SubmitFlags, MCR, SenderID);
  });
}

std::int16_t WctpControl::Impl::SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                                    const Text& Msg, const TextArray& MCR) {
  return submitComposed("SendTransientMCRMsg", [&] {
    return BuildSubmitClientMessage(Msg, DeviceID, SubmitFlags, MCR, SenderID);
  });
}

std::int16_t WctpControl::Impl::SendBinaryMsg(Text& MsgID, const Text& DeviceID,
                                              std::int32_t SubmitFlags, WctpBool UseBase64,
                                              WctpBool UseFLEXSuite, const ByteArray& bData) {
  if (MsgID.empty()) MsgID = GenerateMsgID(*parts.clock);
  return submitComposed("SendBinaryMsg", [&] {
    return BuildBinarySubmitRequest(bData, MsgID, DeviceID, SubmitFlags, UseFLEXSuite != 0,
                                    UseBase64 != 0, SenderID);
  });
}

std::int16_t WctpControl::Impl::SendTransientBinaryMsg(const Text& DeviceID,
                                                       std::int32_t SubmitFlags, WctpBool UseBase64,
                                                       WctpBool UseFLEXSuite,
                                                       const ByteArray& bData) {
  return submitComposed("SendTransientBinaryMsg", [&] {
    return BuildBinarySubmitClientMessage(bData, DeviceID, SubmitFlags, UseFLEXSuite != 0,
                                          UseBase64 != 0, SenderID);
  });
}

std::int16_t WctpControl::Impl::SubmitXML(const Text& XML) {
  if (m_WCTPSubmit.StillExecuting()) return 0;
  startPost(m_WCTPSubmit, XML);
  posted = postedOperation(XML);
  debug("WCTP Submit", XML);
  return 1;
}

// --- The answer ---

void WctpControl::Impl::m_WCTPSubmit_StateChanged(std::int16_t State) {
  const auto channel = submitChannel();
  onTransferState(channel, State, [&](const Text& answer) {
    setAnswerCodes(0, m_WCTPSubmit.ResponseStatus());
    // Every submission ends in one outcome: an answer without one is a failure of the request.
    if (!ProcessResponse(answer)) reportNoOutcome(channel, answer);
  });
}

bool WctpControl::Impl::ProcessResponse(const Text& answer) {
  // A body without any WCTP element (empty, an error page, plain text) has nothing to dispatch.
  if (!contains(answer, "<wctp-")) return false;
  const auto step = reportingAs("ProcessResponse");
  Text name;
  std::int32_t child = 0;
  step([&] {
    const auto operation = find(answer, "<wctp-Operation", 1) + 1;
    child = find(answer, "<wctp-", operation);
    const auto p = child + 6;
    const auto e = find(answer, ">", p);
    name = cut(answer, p, e - p);
  });
  if (name == "Confirmation") {
    ProcessConfirmation(answer);
  } else if (name == "SubmitClientResponse") {
    ProcessClientResponse(answer);
  } else if (name == "ClientQueryResponse") {
    ProcessClientQueryResponse(answer);
  } else if (child > 0 && contains(answer, "<wctp-Operation") &&
             findStartTag(answer, "wctp-Failure", child) == child) {
    ProcessOperationFailure(answer, child + 1);
  } else {
    return false;
  }
  return true;
}

Text WctpControl::Impl::outcomeText(const Text& answer, std::int32_t s, const char* attribute,
                                    const char* endMarker, Text (*trim)(std::string_view),
                                    const Steps& step) {
  Text text;
  step([&] { text = attributeValue(answer, attribute, s); });
  step([&] { text += " ... " + trim(elementContent(answer, s, endMarker)); });
  return text;
}

void WctpControl::Impl::ProcessConfirmation(const Text& answer) {
  const auto step = reportingAs("ProcessConfirmation");
  const auto success = find(answer, "<wctp-Success", 1) + 1;
  if (success > 1) {
    const auto text =
        outcomeText(answer, success, "successText=", "</wctp-Success", trimSpaces, step);
    LastResultCode = codeAttribute(answer, "successCode=", success);
    events.SubmitResponse(text, WCTPAccepted);
    return;
  }
  const auto failure = find(answer, "<wctp-Failure", 1) + 1;
  const auto text = outcomeText(answer, failure, "errorText=", "</wctp-Failure", trimSpaces, step);
  if (failure > 1) LastResultCode = codeAttribute(answer, "errorCode=", failure);
  events.SubmitResponse(text, WCTPSubmitFailed);
}

void WctpControl::Impl::ProcessOperationFailure(const Text& answer, std::int32_t s) {
  const auto step = reportingAs("ProcessOperationFailure");
  LastResultCode = codeAttribute(answer, "errorCode=", s);
  switch (posted) {
    case Posted::Submission:
      events.SubmitResponse(
          outcomeText(answer, s, "errorText=", "</wctp-Failure", trimSpaces, step),
          WCTPSubmitFailed);
      return;
    case Posted::TransientSubmission:
      events.TransientSubmitResponse(
          outcomeText(answer, s, "errorText=", "</wctp-Failure", TrimWhitespace, step), Text(),
          WCTPSubmitFailed);
      return;
    case Posted::Query: {
      // Written as the failure entry of a query answer.
      Text text;
      step([&] {
        if (find(answer, "errorText=", s) > 0)
          text = "StatusInfoFailure:" + attributeValue(answer, "errorText=", s);
      });
      step([&] { text += " ... " + TrimWhitespace(elementContent(answer, s, "</wctp-Failure")); });
      events.TransientQueryResponse(text);
      return;
    }
    case Posted::Other:
      // A document of the host's own has no outcome event: the failure is its outcome.
      events.Error("WCTPSubmit", LastResultCode,
                   outcomeText(answer, s, "errorText=", "</wctp-Failure", TrimWhitespace, step));
      return;
  }
}

void WctpControl::Impl::ProcessClientResponse(const Text& answer) {
  const auto step = reportingAs("ProcessClientResponse");
  const auto success = find(answer, "<wctp-ClientSuccess", 1) + 1;
  if (success > 1) {
    const auto text =
        outcomeText(answer, success, "successText=", "</wctp-ClientSuccess", TrimWhitespace, step);
    Text trackingNumber;
    step([&] { trackingNumber = attributeValue(answer, "trackingNumber=", success); });
    LastResultCode = codeAttribute(answer, "successCode=", success);
    events.TransientSubmitResponse(text, trackingNumber, WCTPAccepted);
    return;
  }
  const auto failure = find(answer, "<wctp-Failure", 1) + 1;
  const auto text =
      outcomeText(answer, failure, "errorText=", "</wctp-Failure", TrimWhitespace, step);
  if (failure > 1) LastResultCode = codeAttribute(answer, "errorCode=", failure);
  events.TransientSubmitResponse(text, Text(), WCTPSubmitFailed);
}

void WctpControl::Impl::ProcessClientQueryResponse(const Text& answer) {
  const auto step = reportingAs("ProcessClientQueryResponse");
  Text text;
  bool binary = false;
  ByteArray bytes;

  const auto failure = find(answer, "<wctp-Failure", 1) + 1;
  if (failure > 1) {
    text = outcomeText(answer, failure, "errorText=", "</wctp-Failure", TrimWhitespace, step);
    LastResultCode = codeAttribute(answer, "errorCode=", failure);
  } else {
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
          const auto notification = find(section, "<wctp-Notification", b);
          if (notification > 0) {
            text += "StatusInfo:" + attributeValue(section, "type=", notification) + "\r";
            return;
          }
          const auto element = find(section, "<wctp-Failure", b);
          const auto from = element > 0 ? element + 1 : 1;
          if (find(section, "errorText=", from) > 0)
            text += "StatusInfoFailure:" + attributeValue(section, "errorText=", from);
          text += " ... " + TrimWhitespace(elementContent(section, from, "</wctp-Failure"));
        });
      } else if (kind == "ClientMessageReply") {
        // Each section is read by its own payload, so a mixed answer keeps every reply.
        if (findBareTag(section, AlphanumericName) > 0) {
          step([&] {
            const auto reply = bareElementContent(section, AlphanumericName, b);
            text += "MessageReply:" + TrimWhitespace(reply) + "\r";
          });
        } else {
          step([&] { ExtractTransparentData(section, bytes); });
          binary = true;
        }
      }
    }
  }

  if (binary) {
    events.TransientQueryResponseBinary(text, bytes);
  } else {
    events.TransientQueryResponse(text);
  }
}

}  // namespace wctp
