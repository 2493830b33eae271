// The submitter: submission methods, the submit channel and the gateway's answers.
#include "control/Submitter.h"

#include "modWCTP/Answers.h"
#include "modWCTP/Documents.h"
#include "modWCTP/Elements.h"
#include "modWCTP/Numbers.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"
#include "wctp/Events.h"

namespace wctp {

Submitter::Submitter(std::unique_ptr<HttpTransfer> transfer, const RoleContext& context)
    : RoleContext(context),
      channel(std::move(transfer), {"WCTP Submit", "WCTPSubmit", "m_WCTPSubmit_StateChanged"},
              context) {
  // A handler that destroys the control abandons the routine, which then returns straight to
  // the component.
  channel.transfer().onStateChanged(
      [this](std::int16_t state) { unlessAbandoned([&] { m_WCTPSubmit_StateChanged(state); }); });
}

// --- Submission methods ---

std::int16_t Submitter::submitComposed(const char* task, const std::function<Text()>& compose) {
  std::int16_t result = 0;
  diagnostics.reportingAs(task)([&] { result = SubmitXML(compose()); });
  return result;
}

SubmitExtras Submitter::extrasFor(const WctpMessageOptions& options, ExtrasKind kind) const {
  return ExtrasOf(options, kind, settings.SecurityCode.reveal(), settings.MiscInfo,
                  settings.AuthorizationCode);
}

std::int16_t Submitter::SendTransientQuery(const Text& DeviceID, const Text& TrackingNumber) {
  return submitComposed("SendTransientQuery", [&] {
    return BuildClientQuery(DeviceID, TrackingNumber, settings.SenderID);
  });
}

std::int16_t Submitter::SendMCRMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                   const Text& Msg, const TextArray& MCR,
                                   const WctpMessageOptions& options) {
  if (MsgID.empty()) MsgID = GenerateMsgID(clock);
  return submitComposed("SendMCRMsg", [&] {
    return BuildSubmitRequest(Msg, MsgID, DeviceID, SubmitFlags, MCR, settings.SenderID,
                              extrasFor(options, ExtrasKind::Request));
  });
}

std::int16_t Submitter::SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                            const Text& Msg, const TextArray& MCR,
                                            const WctpMessageOptions& options) {
  return submitComposed("SendTransientMCRMsg", [&] {
    return BuildSubmitClientMessage(Msg, DeviceID, SubmitFlags, MCR, settings.SenderID,
                                    extrasFor(options, ExtrasKind::Client));
  });
}

std::int16_t Submitter::SendBinaryMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                      WctpBool UseBase64, WctpBool UseFLEXSuite,
                                      const ByteArray& bData, const WctpMessageOptions& options) {
  if (MsgID.empty()) MsgID = GenerateMsgID(clock);
  return submitComposed("SendBinaryMsg", [&] {
    return BuildBinarySubmitRequest(bData, MsgID, DeviceID, SubmitFlags, UseFLEXSuite != 0,
                                    UseBase64 != 0, settings.SenderID,
                                    extrasFor(options, ExtrasKind::Request));
  });
}

std::int16_t Submitter::SendTransientBinaryMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                               WctpBool UseBase64, WctpBool UseFLEXSuite,
                                               const ByteArray& bData,
                                               const WctpMessageOptions& options) {
  return submitComposed("SendTransientBinaryMsg", [&] {
    return BuildBinarySubmitClientMessage(bData, DeviceID, SubmitFlags, UseFLEXSuite != 0,
                                          UseBase64 != 0, settings.SenderID,
                                          extrasFor(options, ExtrasKind::Client));
  });
}

std::int16_t Submitter::LookupSubscriber(Text& MsgID, const Text& DeviceID,
                                         const WctpMessageOptions& options) {
  if (MsgID.empty()) MsgID = GenerateMsgID(clock);
  const auto result = submitComposed("LookupSubscriber", [&] {
    return BuildLookupSubscriber(MsgID, DeviceID, settings.SenderID,
                                 extrasFor(options, ExtrasKind::Lookup));
  });
  if (result == 1) lookupPosted = {MsgID, DeviceID};
  return result;
}

std::int16_t Submitter::SubmitXML(const Text& XML) {
  if (channel.executing()) return 0;
  channel.startPost(XML);
  posted = PostedOperation(XML);
  // A security code, the control's own or one in the host's document, is never shown.
  diagnostics.debug("WCTP Submit", MaskSecurityCode(XML));
  return 1;
}

// --- The answer ---

void Submitter::m_WCTPSubmit_StateChanged(std::int16_t State) {
  channel.onTransferState(State, [&](Text& answer) {
    codes.set(0, channel.answerStatus());
    // Every submission ends in one outcome: an answer without one is a failure of the request.
    if (!ProcessResponse(answer)) channel.reportNoOutcome(answer);
  });
}

bool Submitter::ProcessResponse(Text& answer) {
  // The answer is done with once read: a long outcome text is made in its storage, not copied,
  // and lent to the events rather than copied again.
  auto outcome = ReadAnswerInPlace(
      answer, posted, [this](const char* routine) { return diagnostics.reportingAs(routine); },
      [this](std::int32_t code) { codes.setResult(code); });
  if (!outcome) return false;
  const detail::EventLoan lent(outcome->text);
  codes.setResult(outcome->code);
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

void Submitter::raiseOperationFailure(const AnswerOutcome& outcome) {
  switch (posted) {
    case Posted::Submission:
      events.SubmitResponse(outcome.text, WCTPSubmitFailed);
      return;
    case Posted::TransientSubmission:
      events.TransientSubmitResponse(outcome.text, Text(), WCTPSubmitFailed);
      return;
    case Posted::Query:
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

void Submitter::readLookupResponse(const Text& answer, const Steps& step) {
  raiseLookupResponse(
      ReadLookupResponse(answer, step, [this](std::int32_t code) { codes.setResult(code); }));
}

void Submitter::raiseLookupResponse(const AnswerOutcome& outcome) {
  // A gateway that leaves them out answers the lookup this control posted last.
  const Text& originalMsgId =
      outcome.originalMsgId.empty() ? lookupPosted.msgID : outcome.originalMsgId;
  const Text& deviceID = outcome.deviceID.empty() ? lookupPosted.deviceID : outcome.deviceID;
  if (outcome.accepted) {
    events.LookupResponse(originalMsgId, deviceID, WCTPAccepted, outcome.maxMessageLength,
                          outcome.mcrSupported ? WctpTrue : WctpFalse,
                          outcome.canRespond ? WctpTrue : WctpFalse, Text());
    return;
  }
  events.LookupResponse(originalMsgId, deviceID, WCTPSubmitFailed, 0, WctpFalse, WctpFalse,
                        outcome.text);
}

}  // namespace wctp
