// The submit client: submission methods, the submit channel and the gateway's answers.
#include "control/ControlImpl.h"
#include "modWCTP/Answers.h"
#include "modWCTP/Documents.h"
#include "modWCTP/Elements.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"
#include "wctp/Events.h"

namespace wctp {

// --- Submission methods ---

std::int16_t WctpControl::Impl::submitComposed(const char* task,
                                               const std::function<Text()>& compose) {
  // Starting at 0 covers the failing case: when compose or SubmitXML raises an error, the step
  // reports it under the task's name and the caller gets the same 0 that a busy channel gives.
  std::int16_t result = 0;
  reportingAs(task)([&] { result = SubmitXML(compose()); });
  return result;
}

// Joins the caller's options with three values the control holds. It is called inside the compose
// lambdas, so the properties are read at the moment of sending and an error here is reported under
// the sending method's name.
SubmitExtras WctpControl::Impl::extrasFor(const WctpMessageOptions& options,
                                          ExtrasKind kind) const {
  return ExtrasOf(options, kind, SecurityCode.reveal(), MiscInfo, AuthorizationCode);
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
  // Only an empty MsgID is filled in, and through the reference, so the caller learns the ID. This
  // happens before the submission, so the ID stays set even when 0 is returned, and a retry with
  // the same variable sends the same ID.
  if (MsgID.empty()) MsgID = GenerateMsgID(*parts.clock);
  return submitComposed("SendMCRMsg", [&] {
    return BuildSubmitRequest(Msg, MsgID, DeviceID, SubmitFlags, MCR, SenderID,
                              extrasFor(options, ExtrasKind::Request));
  });
}

// The transient form takes no message ID and asks for the Client kind of extras, where SendMCRMsg
// asks for Request. The kind must match the document that is built.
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
    // WctpBool is a number, and any nonzero value counts as true. The builder takes UseFLEXSuite
    // before UseBase64, the reverse of this method's parameters; both are plain bools there, so a
    // swap would still compile.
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
  // Remembered only when the lookup was really posted. A lookup refused because the channel is
  // busy must not replace the IDs that belong to the answer still awaited.
  if (result == 1) lookupPosted = {MsgID, DeviceID};
  return result;
}

std::int16_t WctpControl::Impl::SubmitXML(const Text& XML) {
  // One submission runs at a time. 0 tells the caller that nothing was sent, and posted keeps
  // describing the document already under way.
  if (m_WCTPSubmit.StillExecuting()) return 0;
  startPost(m_WCTPSubmit, XML);
  // The kind is read from the document itself, so a host's own XML and a composed one take the
  // same path. It is kept for raiseOperationFailure, which picks the event by it. If startPost
  // throws, the earlier value stays.
  posted = PostedOperation(XML);
  // A security code, the control's own or one in the host's document, is never shown.
  debug("WCTP Submit", MaskSecurityCode(XML));
  return 1;
}

// --- The answer ---

void WctpControl::Impl::m_WCTPSubmit_StateChanged(std::int16_t State) {
  const auto channel = submitChannel();
  onTransferState(channel, State, [&](Text& answer) {
    // Set before the answer is read, because ProcessResponse then assigns LastResultCode from the
    // answer itself; the other order would overwrite that code.
    setAnswerCodes(0, answerStatus.code);
    // Every submission ends in one outcome: an answer without one is a failure of the request.
    if (!ProcessResponse(answer)) reportNoOutcome(channel, answer);
  });
}

bool WctpControl::Impl::ProcessResponse(Text& answer) {
  // The answer is done with once read: a long outcome text is made in its storage, not copied,
  // and lent to the events rather than copied again.
  auto outcome = ReadAnswerInPlace(
      answer, posted, [this](const char* routine) { return reportingAs(routine); },
      [this](std::int32_t code) { LastResultCode = code; });
  // No event has been raised at this point. The false makes the caller report the missing outcome,
  // so the host still hears about its request.
  if (!outcome) return false;
  const detail::EventLoan lent(outcome->text);
  // Assigned before the switch so that an event handler which reads LastResultCode finds the code
  // of the answer it is being told about.
  LastResultCode = outcome->code;
  const auto status = outcome->accepted ? WCTPAccepted : WCTPSubmitFailed;
  switch (outcome->kind) {
    case AnswerOutcome::Kind::Confirmation:
      events.SubmitResponse(outcome->text, status);
      break;
    case AnswerOutcome::Kind::ClientResponse:
      events.TransientSubmitResponse(outcome->text, outcome->trackingNumber, status);
      break;
    case AnswerOutcome::Kind::QueryResponse:
      if (outcome->binary) {
        const detail::EventLoan lentBytes(outcome->bytes);  // the data, not the text, is long
        events.TransientQueryResponseBinary(outcome->text, outcome->bytes);
      } else {
        events.TransientQueryResponse(outcome->text);
      }
      break;
    case AnswerOutcome::Kind::LookupResponse:
      raiseLookupResponse(*outcome);
      break;
    case AnswerOutcome::Kind::OperationFailure:
      raiseOperationFailure(*outcome);
      break;
  }
  return true;
}

// Turns a general failure into the event that the host awaits for what it posted. After a
// transient submission, for example, it arrives as TransientSubmitResponse with an empty tracking
// number and WCTPSubmitFailed.
void WctpControl::Impl::raiseOperationFailure(const AnswerOutcome& outcome) {
  switch (posted) {
    case Posted::Submission:
      events.SubmitResponse(outcome.text, WCTPSubmitFailed);
      return;
    case Posted::TransientSubmission:
      events.TransientSubmitResponse(outcome.text, Text(), WCTPSubmitFailed);
      return;
    case Posted::Query:
      // This event has no status argument, so the failure reaches the host only as its text.
      events.TransientQueryResponse(outcome.text);
      return;
    case Posted::Lookup:
      events.LookupResponse(lookupPosted.msgID, lookupPosted.deviceID, WCTPSubmitFailed, 0,
                            WctpFalse, WctpFalse, outcome.text);
      return;
    case Posted::Other:
      // A document of the host's own has no outcome event: the failure is its outcome.
      events.Error("WCTPSubmit", outcome.code, outcome.text);
      return;
  }
}

void WctpControl::Impl::readLookupResponse(const Text& answer, const Steps& step) {
  raiseLookupResponse(
      ReadLookupResponse(answer, step, [this](std::int32_t code) { LastResultCode = code; }));
}

void WctpControl::Impl::raiseLookupResponse(const AnswerOutcome& outcome) {
  // A gateway that leaves them out answers the lookup this control posted last.
  const Text& originalMsgId =
      outcome.originalMsgId.empty() ? lookupPosted.msgID : outcome.originalMsgId;
  // Each ID falls back on its own: an answer that names the message but not the device is raised
  // with its own message ID and the device ID of lookupPosted.
  const Text& deviceID = outcome.deviceID.empty() ? lookupPosted.deviceID : outcome.deviceID;
  if (outcome.accepted) {
    events.LookupResponse(originalMsgId, deviceID, WCTPAccepted, outcome.maxMessageLength,
                          outcome.mcrSupported ? WctpTrue : WctpFalse,
                          outcome.canRespond ? WctpTrue : WctpFalse, Text());
    return;
  }
  // A refused lookup carries no capabilities: the length is 0, both flags are false, and the text
  // gives the reason. An accepted one carries an empty text instead.
  events.LookupResponse(originalMsgId, deviceID, WCTPSubmitFailed, 0, WctpFalse, WctpFalse,
                        outcome.text);
}

}  // namespace wctp
