// The host's events as the control raises them. A handler may throw, call the control again or
// destroy it: its exception stops at the event (reported as Error), and a destroyed control ends
// the routine that raised the event at once.
#pragma once

#include <cstdint>
#include <memory>

#include "wctp/WctpControl.h"

namespace wctp {

class EventGate {
 public:
  explicit EventGate(WctpEvents& sink) : sink_(sink) {}

  // One forwarder per event of WctpEvents, so an event added there fails to compile until it is
  // forwarded here too.
  void TransientQueryResponseBinary(const Text& Msg, const ByteArray& bData);
  void NewMsgBinary(const Text& DeviceID, const Text& Addressee, const ByteArray& bData);
  void ReplyMsgBinary(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                      const ByteArray& bData);
  void DebugData(const Text& Task, const Text& DebugText);
  void SubmitResponse(const Text& Msg, WCTPSendStatus Status);
  void TransientQueryResponse(const Text& Msg);
  void TransientSubmitResponse(const Text& Msg, const Text& TrackingNumber, WCTPSendStatus Status);
  void NewMsg(const Text& DeviceID, const Text& Addressee, const Text& Msg);
  void MsgStatusChange(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                       WCTPSendStatus Status);
  void ReplyMsg(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                const Text& Msg);
  void Error(const Text& Task, std::int32_t ErrNum, const Text& ErrDesc);
  void LookupResponse(const Text& OriginalMsgId, const Text& DeviceID, WCTPSendStatus Status,
                      std::int32_t MaxMessageLength, WctpBool MCRSupported, WctpBool CanRespond,
                      const Text& Msg);

 private:
  /// Calls the handler of event; throws Abandoned when the handler destroyed the control.
  template <class Handler>
  void raise(const char* event, const Handler& handler);

  WctpEvents& sink_;
  /// Expires with the control: the one thing a raise may look at after its handler returns.
  std::shared_ptr<const bool> lifetime_ = std::make_shared<const bool>(true);
};

}  // namespace wctp
