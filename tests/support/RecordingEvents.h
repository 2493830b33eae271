// A sink that keeps every event of the control, in order, as readable records.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "wctp/WctpControl.h"

namespace wctp::testing {

/// One raised event: its name and its arguments as texts (numbers in decimal, bytes as they are).
struct Event {
  std::string name;
  std::vector<std::string> args;

  friend bool operator==(const Event&, const Event&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Event& e);
};

/// The bytes of text, for comparing byte arrays with readable literals.
inline std::string asText(const ByteArray& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class RecordingEvents : public WctpEvents {
 public:
  void TransientQueryResponseBinary(const Text& Msg, const ByteArray& bData) override;
  void NewMsgBinary(const Text& DeviceID, const Text& Addressee, const ByteArray& bData) override;
  void ReplyMsgBinary(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                      const ByteArray& bData) override;
  void DebugData(const Text& Task, const Text& DebugText) override;
  void SubmitResponse(const Text& Msg, WCTPSendStatus Status) override;
  void TransientQueryResponse(const Text& Msg) override;
  void TransientSubmitResponse(const Text& Msg, const Text& TrackingNumber,
                               WCTPSendStatus Status) override;
  void NewMsg(const Text& DeviceID, const Text& Addressee, const Text& Msg) override;
  void MsgStatusChange(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                       WCTPSendStatus Status) override;
  void ReplyMsg(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                const Text& Msg) override;
  void Error(const Text& Task, std::int32_t ErrNum, const Text& ErrDesc) override;
  void LookupResponse(const Text& OriginalMsgId, const Text& DeviceID, WCTPSendStatus Status,
                      std::int32_t MaxMessageLength, WctpBool MCRSupported, WctpBool CanRespond,
                      const Text& Msg) override;

  /// The names of the events, in order.
  std::vector<std::string> names() const;
  /// The events of one name, in order.
  std::vector<Event> named(const std::string& name) const;
  /// The events without DebugData.
  std::vector<Event> withoutDebug() const;
  void clear() { events.clear(); }

  std::vector<Event> events;
};

}  // namespace wctp::testing
