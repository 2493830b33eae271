// The submit client: submission methods, the submit channel and the gateway's answers.
#include "Base64/TransparentData.h"
#include "control/ControlImpl.h"
#include "modWCTP/Documents.h"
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

WctpBool isTrue(const Text& value) {
  return value == "true" ? WctpTrue : WctpFalse;
}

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

}  // namespace

// --- Submission methods ---

std::int16_t WctpControl::Impl::submitComposed(const char* task,
                                               const std::function<Text()>& compose) {
  std::int16_t result = 0;
  reportingAs(task)([&] { result = SubmitXML(compose()); });
  return result;
}

SubmitExtras WctpControl::Impl::extrasFor(const WctpMessageOptions& options,
                                          ExtrasKind kind) const {
  SubmitExtras extras;
  // The client originator of the 1.0 DTD has no security code.
  if (kind != ExtrasKind::Client) extras.securityCode = SecurityCode.reveal();
  extras.miscInfo = MiscInfo;
  extras.transactionID = options.transactionID;
  extras.sendResponsesToID = options.sendResponsesToID;
  extras.deliveryAfter = options.deliveryAfter;
  extras.deliveryBefore = options.deliveryBefore;
  extras.authorizationCode =
      options.authorizationCode.empty() ? AuthorizationCode : options.authorizationCode;
  CheckExtras(extras, kind);
  return extras;
}

std::int16_t WctpControl::Impl::SendTransientQuery(const Text& DeviceID,
                                                   const Text& TrackingNumber) {
  return submitComposed("SendTransientQuery",
                        [&] { return BuildClientQuery(DeviceID, TrackingNumber, SenderID); });
}

std::int16_t WctpControl::Impl::SendMCRMsg(Text& MsgID, const Text& DeviceID,
                                           std::int32_t SubmitFlags, const Text& Msg,
                                           const TextArray& MCR,
                                           const WctpMessageOptions& options) {
  if (MsgID.empty()) MsgID = GenerateMsgID(*parts.clock);
  return submitComposed("SendMCRMsg", [&] {
    return BuildSubmitRequest(Msg, MsgID, DeviceID, SubmitFlags, MCR, SenderID,
                              extrasFor(options, ExtrasKind::Request));
  });
}

std::int16_t WctpControl::Impl::SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                                    const Text& Msg, const TextArray& MCR,
                                                    const WctpMessageOptions& options) {
  return submitComposed("SendTransientMCRMsg", [&] {
    return BuildSubmitClientMessage(Msg, DeviceID, SubmitFlags, MCR, SenderID,
                                    extrasFor(options, ExtrasKind::Client));
  });
}

std::int16_t WctpControl::Impl::SendBinaryMsg(Text& MsgID, const Text& DeviceID,
                                              std::int32_t SubmitFlags, WctpBool UseBase64,
                                              WctpBool UseFLEXSuite, const ByteArray& bData,
                                              const WctpMessageOptions& options) {
  if (MsgID.empty()) MsgID = GenerateMsgID(*parts.clock);
  return submitComposed("SendBinaryMsg", [&] {
    return BuildBinarySubmitRequest(bData, MsgID, DeviceID, SubmitFlags, UseFLEXSuite != 0,
                                    UseBase64 != 0, SenderID,
                                    extrasFor(options, ExtrasKind::Request));
  });
}

std::int16_t WctpControl::Impl::SendTransientBinaryMsg(const Text& DeviceID,
                                                       std::int32_t SubmitFlags, WctpBool UseBase64,
                                                       WctpBool UseFLEXSuite,
                                                       const ByteArray& bData,
                                                       const WctpMessageOptions& options) {
  return submitComposed("SendTransientBinaryMsg", [&] {
    return BuildBinarySubmitClientMessage(bData, DeviceID, SubmitFlags, UseFLEXSuite != 0,
                                          UseBase64 != 0, SenderID,
                                          extrasFor(options, ExtrasKind::Client));
  });
}

std::int16_t WctpControl::Impl::LookupSubscriber(Text& MsgID, const Text& DeviceID,
                                                 const WctpMessageOptions& options) {
  if (MsgID.empty()) MsgID = GenerateMsgID(*parts.clock);
  const auto result = submitComposed("LookupSubscriber", [&] {
    return BuildLookupSubscriber(MsgID, DeviceID, SenderID, extrasFor(options, ExtrasKind::Lookup));
  });
  if (result == 1) lookupPosted = {MsgID, DeviceID};
  return result;
}

std::int16_t WctpControl::Impl::SubmitXML(const Text& XML) {
  if (m_WCTPSubmit.StillExecuting()) return 0;
  startPost(m_WCTPSubmit, XML);
  posted = postedOperation(XML);
  // A security code, the control's own or one in the host's document, is never shown.
  debug("WCTP Submit", MaskSecurityCode(XML));
  return 1;
}

// --- The answer ---

void WctpControl::Impl::m_WCTPSubmit_StateChanged(std::int16_t State) {
  const auto channel = submitChannel();
  onTransferState(channel, State, [&](const Text& answer) {
    setAnswerCodes(0, answerStatus.code);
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
    const auto operation = find(answer, element::Operation.start, 1) + 1;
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
  } else if (child > 0 && contains(answer, element::Operation.start) &&
             findStartTag(answer, element::LookupResponse.name, child) == child) {
    // Matched by its tag: the element carries attributes.
    ProcessLookupResponse(answer);
  } else if (child > 0 && contains(answer, element::Operation.start) &&
             findStartTag(answer, element::Failure.name, child) == child) {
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

WctpControl::Impl::Outcome WctpControl::Impl::readOutcome(const Text& answer,
                                                          const Text& successElement,
                                                          Text (*trim)(std::string_view),
                                                          const Steps& step) {
  const Text startTag = "<" + successElement;
  const auto success = wctp::find(answer, startTag, 1) + 1;
  if (success <= 1) return readFailure(answer, trim, step);
  const Text endMarker = "</" + successElement;
  Outcome outcome{WCTPAccepted,
                  outcomeText(answer, success, "successText=", endMarker.c_str(), trim, step),
                  success};
  LastResultCode = codeAttribute(answer, "successCode=", success);
  return outcome;
}

WctpControl::Impl::Outcome WctpControl::Impl::readFailure(const Text& answer,
                                                          Text (*trim)(std::string_view),
                                                          const Steps& step) {
  const auto failure = find(answer, element::Failure.start, 1) + 1;
  Outcome outcome{WCTPSubmitFailed,
                  outcomeText(answer, failure, "errorText=", element::Failure.end, trim, step),
                  failure > 1 ? failure : 0};
  if (failure > 1) LastResultCode = codeAttribute(answer, "errorCode=", failure);
  return outcome;
}

void WctpControl::Impl::ProcessConfirmation(const Text& answer) {
  const auto step = reportingAs("ProcessConfirmation");
  const auto outcome = readOutcome(answer, element::Success.name, trimSpaces, step);
  events.SubmitResponse(outcome.text, outcome.status);
}

void WctpControl::Impl::ProcessOperationFailure(const Text& answer, std::int32_t s) {
  const auto step = reportingAs("ProcessOperationFailure");
  LastResultCode = codeAttribute(answer, "errorCode=", s);
  switch (posted) {
    case Posted::Submission:
      events.SubmitResponse(
          outcomeText(answer, s, "errorText=", element::Failure.end, trimSpaces, step),
          WCTPSubmitFailed);
      return;
    case Posted::TransientSubmission:
      events.TransientSubmitResponse(
          outcomeText(answer, s, "errorText=", element::Failure.end, TrimWhitespace, step), Text(),
          WCTPSubmitFailed);
      return;
    case Posted::Query: {
      // Written as the failure entry of a query answer.
      Text text;
      step([&] {
        if (find(answer, "errorText=", s) > 0)
          text = "StatusInfoFailure:" + attributeValue(answer, "errorText=", s);
      });
      step([&] {
        text += " ... " + TrimWhitespace(elementContent(answer, s, element::Failure.end));
      });
      events.TransientQueryResponse(text);
      return;
    }
    case Posted::Lookup:
      events.LookupResponse(
          lookupPosted.msgID, lookupPosted.deviceID, WCTPSubmitFailed, 0, WctpFalse, WctpFalse,
          outcomeText(answer, s, "errorText=", element::Failure.end, TrimWhitespace, step));
      return;
    case Posted::Other:
      // A document of the host's own has no outcome event: the failure is its outcome.
      events.Error(
          "WCTPSubmit", LastResultCode,
          outcomeText(answer, s, "errorText=", element::Failure.end, TrimWhitespace, step));
      return;
  }
}

void WctpControl::Impl::ProcessClientResponse(const Text& answer) {
  const auto step = reportingAs("ProcessClientResponse");
  const auto outcome = readOutcome(answer, element::ClientSuccess.name, TrimWhitespace, step);
  Text trackingNumber;
  if (outcome.status == WCTPAccepted)
    step([&] { trackingNumber = attributeValue(answer, "trackingNumber=", outcome.at); });
  events.TransientSubmitResponse(outcome.text, trackingNumber, outcome.status);
}

void WctpControl::Impl::ProcessClientQueryResponse(const Text& answer) {
  const auto step = reportingAs("ProcessClientQueryResponse");
  Text text;
  bool binary = false;
  ByteArray bytes;

  const auto failure = find(answer, element::Failure.start, 1) + 1;
  if (failure > 1) {
    text = outcomeText(answer, failure, "errorText=", element::Failure.end, TrimWhitespace, step);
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
          const auto notification = find(section, element::Notification.start, b);
          if (notification > 0) {
            text += "StatusInfo:" + attributeValue(section, "type=", notification) + "\r";
            return;
          }
          const auto element = find(section, element::Failure.start, b);
          const auto from = element > 0 ? element + 1 : 1;
          if (find(section, "errorText=", from) > 0)
            text += "StatusInfoFailure:" + attributeValue(section, "errorText=", from);
          text += " ... " + TrimWhitespace(elementContent(section, from, element::Failure.end));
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

void WctpControl::Impl::ProcessLookupResponse(const Text& answer) {
  readLookupResponse(answer, reportingAs("ProcessLookupResponse"));
}

void WctpControl::Impl::readLookupResponse(const Text& answer, const Steps& step) {
  Text originalMsgId, deviceID;
  step([&] {
    originalMsgId = attributeOfTag(answer, find(answer, element::LookupResponse.start, 1) + 1,
                                   "responseToMessageID=");
  });
  step([&] { deviceID = elementAttribute(answer, element::Recipient.start, "recipientID="); });
  // A gateway that leaves them out answers the lookup this control posted last.
  if (originalMsgId.empty()) originalMsgId = lookupPosted.msgID;
  if (deviceID.empty()) deviceID = lookupPosted.deviceID;

  const auto data = find(answer, element::LookupData.start, 1) + 1;
  if (data > 1) {
    std::int32_t maxMessageLength = 0;
    WctpBool mcrSupported = WctpFalse, canRespond = WctpFalse;
    step([&] {
      const auto length = TrimWhitespace(attributeOfTag(answer, data, "maxMessageLength="));
      maxMessageLength = roundToInt32(leadingNumber(length));
    });
    step([&] { mcrSupported = isTrue(attributeOfTag(answer, data, "mcrSupported=")); });
    step([&] { canRespond = isTrue(attributeOfTag(answer, data, "canRespond=")); });
    events.LookupResponse(originalMsgId, deviceID, WCTPAccepted, maxMessageLength, mcrSupported,
                          canRespond, Text());
    return;
  }
  const auto failure = readFailure(answer, TrimWhitespace, step);
  events.LookupResponse(originalMsgId, deviceID, WCTPSubmitFailed, 0, WctpFalse, WctpFalse,
                        failure.text);
}

}  // namespace wctp
