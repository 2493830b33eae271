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

Submitter::Submitter(std::unique_ptr<HttpTransfer> transfer, const RoleContext& context,
                     DocumentVersions& documentVersions)
    : RoleContext(context),
      versions(documentVersions),
      channel(std::move(transfer), {"WCTP Submit", "WCTPSubmit", "m_WCTPSubmit_StateChanged"},
              context) {
  // A handler that destroys the control abandons the routine, which then returns straight to
  // the component.
  channel.transfer().onStateChanged(
      [this](std::int16_t state) { unlessAbandoned([&] { m_WCTPSubmit_StateChanged(state); }); });
}

// --- Submission methods ---

std::int16_t Submitter::submitComposed(const char* task, Compose compose) {
  std::int16_t result = 0;
  diagnostics.reportingAs(task)([&] {
    if (const auto version = versions.current()) {
      result = SubmitXML(compose(versions.envelope(*version)));
      return;
    }
    if (channel.executing()) return;
    // What can be told now is told now: the document is built once in the newest version.
    compose(versions.envelope(AllVersions.back()));
    held = Held{task, std::move(compose)};
    negotiation.start();
    askVersion();
    result = 1;
  });
  return result;
}

SubmitExtras Submitter::extrasFor(const WctpMessageOptions& options, ExtrasKind kind) const {
  return ExtrasOf(options, kind, settings.SecurityCode.reveal(), settings.MiscInfo,
                  settings.AuthorizationCode);
}

std::int16_t Submitter::SendTransientQuery(const Text& DeviceID, const Text& TrackingNumber) {
  return submitComposed("SendTransientQuery", [=, this](const Envelope& envelope) {
    return BuildClientQuery(DeviceID, TrackingNumber, settings.SenderID, envelope);
  });
}

std::int16_t Submitter::SendMCRMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                   const Text& Msg, const TextArray& MCR,
                                   const WctpMessageOptions& options) {
  if (MsgID.empty()) MsgID = GenerateMsgID(clock);
  return submitComposed("SendMCRMsg", [=, this, id = MsgID](const Envelope& envelope) {
    return BuildSubmitRequest(Msg, id, DeviceID, SubmitFlags,
                              PairedChoices(MCR, options.replyChoices), settings.SenderID,
                              extrasFor(options, ExtrasKind::Request), envelope);
  });
}

std::int16_t Submitter::SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                            const Text& Msg, const TextArray& MCR,
                                            const WctpMessageOptions& options) {
  return submitComposed("SendTransientMCRMsg", [=, this](const Envelope& envelope) {
    return BuildSubmitClientMessage(Msg, DeviceID, SubmitFlags,
                                    PairedChoices(MCR, options.replyChoices), settings.SenderID,
                                    extrasFor(options, ExtrasKind::Client), envelope);
  });
}

std::int16_t Submitter::SendBinaryMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                      WctpBool UseBase64, WctpBool UseFLEXSuite,
                                      const ByteArray& bData, const WctpMessageOptions& options) {
  if (MsgID.empty()) MsgID = GenerateMsgID(clock);
  return submitComposed("SendBinaryMsg", [=, this, id = MsgID](const Envelope& envelope) {
    return BuildBinarySubmitRequest(bData, id, DeviceID, SubmitFlags, UseFLEXSuite != 0,
                                    UseBase64 != 0, settings.SenderID,
                                    extrasFor(options, ExtrasKind::Request), envelope);
  });
}

std::int16_t Submitter::SendTransientBinaryMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                               WctpBool UseBase64, WctpBool UseFLEXSuite,
                                               const ByteArray& bData,
                                               const WctpMessageOptions& options) {
  return submitComposed("SendTransientBinaryMsg", [=, this](const Envelope& envelope) {
    return BuildBinarySubmitClientMessage(bData, DeviceID, SubmitFlags, UseFLEXSuite != 0,
                                          UseBase64 != 0, settings.SenderID,
                                          extrasFor(options, ExtrasKind::Client), envelope);
  });
}

std::int16_t Submitter::LookupSubscriber(Text& MsgID, const Text& DeviceID,
                                         const WctpMessageOptions& options) {
  if (MsgID.empty()) MsgID = GenerateMsgID(clock);
  const auto result =
      submitComposed("LookupSubscriber", [=, this, id = MsgID](const Envelope& envelope) {
        return BuildLookupSubscriber(id, DeviceID, settings.SenderID,
                                     extrasFor(options, ExtrasKind::Lookup), envelope);
      });
  if (result == 1) lookupPosted = {MsgID, DeviceID};
  return result;
}

std::int16_t Submitter::SendMsgMulti(Text& MsgID, const TextArray& DeviceIDs,
                                     std::int32_t SubmitFlags, const Text& Msg,
                                     const TextArray& MCR, WctpBool AllRecipsRequired,
                                     const WctpMessageOptions& options) {
  if (MsgID.empty()) MsgID = GenerateMsgID(clock);
  std::vector<Text> recipients;
  if (!DeviceIDs.absent())
    for (auto i = DeviceIDs.lowerBound(); i <= DeviceIDs.upperBound(); ++i)
      recipients.push_back(DeviceIDs.at(i));
  return submitComposed("SendMsgMulti", [=, this, id = MsgID](const Envelope& envelope) {
    return BuildSendMsgMulti(Msg, id, recipients, SubmitFlags,
                             PairedChoices(MCR, options.replyChoices),
                             AllRecipsRequired == WctpTrue, settings.SenderID,
                             extrasFor(options, ExtrasKind::Request), envelope);
  });
}

std::int16_t Submitter::DeviceLocation(Text& MsgID, const Text& DeviceID, const Text& FixType,
                                       const WctpMessageOptions& options) {
  if (MsgID.empty()) MsgID = GenerateMsgID(clock);
  const auto result =
      submitComposed("DeviceLocation", [=, this, id = MsgID](const Envelope& envelope) {
        return BuildDeviceLocation(id, DeviceID, settings.SenderID, FixType,
                                   extrasFor(options, ExtrasKind::Lookup), envelope);
      });
  if (result == 1) locationPosted = {MsgID, DeviceID};
  return result;
}

std::int16_t Submitter::ReturnToSvc(const Text& DeviceID) {
  return submitComposed("ReturnToSvc", [=](const Envelope& envelope) {
    return BuildReturnToSvc(DeviceID, envelope);
  });
}

std::int16_t Submitter::VersionQuery() {
  if (channel.executing()) return 0;
  std::int16_t result = 0;
  diagnostics.reportingAs("VersionQuery")([&] {
    held.reset();
    negotiation.start();
    askVersion();
    result = 1;
  });
  if (result == 0) negotiation.stop();
  return result;
}

void Submitter::askVersion() {
  const Text document =
      BuildVersionQuery(settings.SenderID, Text(), versions.envelope(negotiation.version()));
  channel.startPost(document);
  posted = Posted::VersionQuery;
  diagnostics.debug("WCTP Submit", MaskSecurityCode(document));
}

std::int16_t Submitter::SubmitXML(const Text& XML) {
  if (channel.executing()) return 0;
  channel.startPost(XML);
  posted = PostedOperation(XML);
  if (posted == Posted::Multi) multiPosted = RecipientsOf(XML);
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
  // A request that failed ends the asking; the Error is the outcome of what waited for it.
  if (State == HttpTransfer::StateError) {
    negotiation.stop();
    held.reset();
  }
}

bool Submitter::ProcessResponse(Text& answer) {
  const auto steps = [this](const char* routine) { return diagnostics.reportingAs(routine); };
  const auto codeRead = [this](std::int32_t code) { codes.setResult(code); };
  if (negotiation.underWay()) {
    const auto outcome = ReadAnswer(answer, Posted::VersionQuery, steps, codeRead);
    return readVersionAnswer(outcome ? &*outcome : nullptr, answer);
  }
  // The answer is done with once read: a long outcome text is made in its storage, not copied,
  // and lent to the events rather than copied again.
  auto outcome = ReadAnswerInPlace(answer, posted, steps, codeRead);
  if (!outcome) return false;
  const detail::EventLoan lent(outcome->text);
  codes.setResult(outcome->code);
  if (posted == Posted::Other) {
    raiseByShape(*outcome);
  } else {
    raiseAsPosted(*outcome);
  }
  return true;
}

bool Submitter::readVersionAnswer(const AnswerOutcome* outcome, const Text& answer) {
  const auto task = held ? held->task : "VersionQuery";
  if (negotiation.read(outcome) == VersionNegotiation::Verdict::AskNext) {
    if (!diagnostics.reportingAs(task)([&] { askVersion(); })) {
      negotiation.stop();
      held.reset();
    }
    return true;
  }
  if (held) {
    postHeld();
  } else if (outcome) {
    raiseVersionResponse(*outcome);
  } else {
    AnswerOutcome refusal;
    refusal.kind = AnswerOutcome::Kind::OperationFailure;
    refusal.text = "HTTP status " + std::to_string(channel.answerStatus()) +
                   (answer.empty() ? Text(", empty body") : Text(", no WCTP answer"));
    raiseVersionResponse(refusal);
  }
  return true;
}

void Submitter::postHeld() {
  const auto waiting = std::move(*held);
  held.reset();
  diagnostics.reportingAs(waiting.task)([&] {
    SubmitXML(
        waiting.compose(versions.envelope(versions.current().value_or(ProtocolVersion::V1_0))));
  });
}

void Submitter::raiseVersionResponse(const AnswerOutcome& outcome) {
  const auto& answer = outcome.versions;
  const bool listed = outcome.kind == AnswerOutcome::Kind::VersionResponse && answer.highest();
  events.VersionResponse(answer.responder, VersionNames(answer.versions()), answer.contact.email,
                         answer.contact.phone, answer.contact.www, answer.contact.info,
                         listed ? WCTPAccepted : WCTPSubmitFailed, listed ? Text() : outcome.text);
}

void Submitter::raiseMultiResponse(const AnswerOutcome& outcome) {
  MultiAnswer answer = outcome.multi;
  if (outcome.kind != AnswerOutcome::Kind::MultiResponse) {
    // A confirmation or a failure standing for the whole message speaks for every recipient.
    answer = {};
    answer.accepted = outcome.accepted;
    answer.code = outcome.code;
    answer.gatewayText = outcome.gatewayText;
  }
  events.SendMsgMultiResponse(outcome.text, outcome.accepted ? WCTPAccepted : WCTPSubmitFailed,
                              ResultsFor(answer, multiPosted));
}

void Submitter::raiseLocationResponse(const AnswerOutcome& outcome) {
  const auto& fix = outcome.location;
  // A gateway that leaves them out answers the request this control posted last.
  const Text& originalMsgId =
      outcome.originalMsgId.empty() ? locationPosted.msgID : outcome.originalMsgId;
  const Text& deviceID = outcome.deviceID.empty() ? locationPosted.deviceID : outcome.deviceID;
  const bool located = outcome.kind == AnswerOutcome::Kind::LocationResponse && outcome.accepted;
  events.DeviceLocationResponse(originalMsgId, deviceID, located ? WCTPAccepted : WCTPSubmitFailed,
                                fix.status, fix.fixType, fix.fixTimeStamp, fix.latitude,
                                fix.longitude, fix.altitude, located ? Text() : outcome.text);
}

void Submitter::raiseAsPosted(AnswerOutcome& outcome) {
  // Gateways answer in more shapes than one (a confirmation to a lookup, a client response to a
  // plain submission): whatever the shape, the operation posted ends in its own event.
  const auto status = outcome.accepted ? WCTPAccepted : WCTPSubmitFailed;
  switch (posted) {
    case Posted::Submission:
      events.SubmitResponse(outcome.text, status);
      return;
    case Posted::TransientSubmission:
      events.TransientSubmitResponse(outcome.text, outcome.trackingNumber, status);
      return;
    case Posted::Query:
      raiseQueryResponse(outcome);
      return;
    case Posted::Lookup:
      if (outcome.kind == AnswerOutcome::Kind::LookupResponse) return raiseLookupResponse(outcome);
      events.LookupResponse(lookupPosted.msgID, lookupPosted.deviceID, status, 0, WctpFalse,
                            WctpFalse, outcome.text);
      return;
    case Posted::VersionQuery:
      raiseVersionResponse(outcome);
      return;
    case Posted::Multi:
      raiseMultiResponse(outcome);
      return;
    case Posted::Location:
      raiseLocationResponse(outcome);
      return;
    case Posted::Other:
      return raiseByShape(outcome);
  }
}

void Submitter::raiseByShape(AnswerOutcome& outcome) {
  const auto status = outcome.accepted ? WCTPAccepted : WCTPSubmitFailed;
  switch (outcome.kind) {
    case AnswerOutcome::Kind::Confirmation:
      events.SubmitResponse(outcome.text, status);
      return;
    case AnswerOutcome::Kind::ClientResponse:
      events.TransientSubmitResponse(outcome.text, outcome.trackingNumber, status);
      return;
    case AnswerOutcome::Kind::QueryResponse:
      raiseQueryResponse(outcome);
      return;
    case AnswerOutcome::Kind::LookupResponse:
      raiseLookupResponse(outcome);
      return;
    case AnswerOutcome::Kind::OperationFailure:
      // A document of the host's own has no outcome event: the failure is its outcome.
      events.Error("WCTPSubmit", outcome.code, outcome.text);
      return;
    case AnswerOutcome::Kind::VersionResponse:
      raiseVersionResponse(outcome);
      return;
    case AnswerOutcome::Kind::MultiResponse:
      raiseMultiResponse(outcome);
      return;
    case AnswerOutcome::Kind::LocationResponse:
      raiseLocationResponse(outcome);
      return;
  }
}

void Submitter::raiseQueryResponse(AnswerOutcome& outcome) {
  if (outcome.binary) {
    const detail::EventLoan lentBytes(outcome.bytes);  // the data, not the text, is long
    events.TransientQueryResponseBinary(outcome.text, outcome.bytes);
  } else {
    events.TransientQueryResponse(outcome.text);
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
