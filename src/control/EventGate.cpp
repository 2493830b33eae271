/*
 * Passes each host event on to the sink through one shared path, raise, which keeps the host's
 * exceptions away from the calling routine. A forwarder wraps its arguments in a lambda, and raise
 * runs it at once on the caller's stack. If the control is gone afterwards, Abandoned unwinds the
 * caller before it can touch a dead member.
 */
#include "control/EventGate.h"

#include "base/Steps.h"

namespace wctp {

template <class Handler>
void EventGate::raise(const char* event, const Handler& handler) {
  // Copied to the stack because the handler may destroy this object; from then on only this local
  // can be read until it shows the gate still exists.
  const std::weak_ptr<const bool> alive = lifetime_;
  try {
    handler(sink_);
  } catch (...) {
    // Tested before sink_ is used again, since a handler can destroy the control and then throw.
    if (alive.expired()) throw Abandoned{};
    // The Error handler's own failure has nowhere further to go.
    if (std::string_view(event) == "Error") return;
    const auto failure = toError(std::current_exception());
    try {
      // Goes straight to the sink, not through raise, so a throwing Error handler cannot recurse.
      // A failing NewMsg handler is reported with the task "Internal NewMsg".
      sink_.Error(Text("Internal ") + event, failure.number(), failure.description());
    } catch (...) {
    }
  }
  // Also covers a control destroyed by the Error handler called above, whose own exception was
  // swallowed.
  if (alive.expired()) throw Abandoned{};
}

// Capturing by reference is enough, as raise calls the lambda before returning and stores nothing.
void EventGate::TransientQueryResponseBinary(const Text& Msg, const ByteArray& bData) {
  raise("TransientQueryResponseBinary",
        [&](WctpEvents& sink) { sink.TransientQueryResponseBinary(Msg, bData); });
}
void EventGate::NewMsgBinary(const Text& DeviceID, const Text& Addressee, const ByteArray& bData) {
  raise("NewMsgBinary", [&](WctpEvents& sink) { sink.NewMsgBinary(DeviceID, Addressee, bData); });
}
void EventGate::ReplyMsgBinary(const Text& OriginalMsgId, const Text& DeviceID,
                               const Text& Addressee, const ByteArray& bData) {
  raise("ReplyMsgBinary",
        [&](WctpEvents& sink) { sink.ReplyMsgBinary(OriginalMsgId, DeviceID, Addressee, bData); });
}
void EventGate::DebugData(const Text& Task, const Text& DebugText) {
  raise("DebugData", [&](WctpEvents& sink) { sink.DebugData(Task, DebugText); });
}
void EventGate::SubmitResponse(const Text& Msg, WCTPSendStatus Status) {
  raise("SubmitResponse", [&](WctpEvents& sink) { sink.SubmitResponse(Msg, Status); });
}
void EventGate::TransientQueryResponse(const Text& Msg) {
  raise("TransientQueryResponse", [&](WctpEvents& sink) { sink.TransientQueryResponse(Msg); });
}
void EventGate::TransientSubmitResponse(const Text& Msg, const Text& TrackingNumber,
                                        WCTPSendStatus Status) {
  raise("TransientSubmitResponse",
        [&](WctpEvents& sink) { sink.TransientSubmitResponse(Msg, TrackingNumber, Status); });
}
// Returns normally even when the handler threw, so the caller cannot tell that from success.
void EventGate::NewMsg(const Text& DeviceID, const Text& Addressee, const Text& Msg) {
  raise("NewMsg", [&](WctpEvents& sink) { sink.NewMsg(DeviceID, Addressee, Msg); });
}
void EventGate::MsgStatusChange(const Text& OriginalMsgId, const Text& DeviceID,
                                const Text& Addressee, WCTPSendStatus Status) {
  raise("MsgStatusChange", [&](WctpEvents& sink) {
    sink.MsgStatusChange(OriginalMsgId, DeviceID, Addressee, Status);
  });
}
void EventGate::ReplyMsg(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                         const Text& Msg) {
  raise("ReplyMsg",
        [&](WctpEvents& sink) { sink.ReplyMsg(OriginalMsgId, DeviceID, Addressee, Msg); });
}
// The name given here must stay equal to the one raise compares with, or a failing Error handler
// would be called a second time.
void EventGate::Error(const Text& Task, std::int32_t ErrNum, const Text& ErrDesc) {
  raise("Error", [&](WctpEvents& sink) { sink.Error(Task, ErrNum, ErrDesc); });
}
void EventGate::LookupResponse(const Text& OriginalMsgId, const Text& DeviceID,
                               WCTPSendStatus Status, std::int32_t MaxMessageLength,
                               WctpBool MCRSupported, WctpBool CanRespond, const Text& Msg) {
  raise("LookupResponse", [&](WctpEvents& sink) {
    sink.LookupResponse(OriginalMsgId, DeviceID, Status, MaxMessageLength, MCRSupported, CanRespond,
                        Msg);
  });
}

}  // namespace wctp
