#include "support/RecordingEvents.h"

namespace wctp::testing {

std::ostream& operator<<(std::ostream& out, const Event& e) {
  out << e.name << "(";
  for (std::size_t i = 0; i < e.args.size(); ++i) out << (i ? ", " : "") << '"' << e.args[i] << '"';
  return out << ")";
}

void RecordingEvents::TransientQueryResponseBinary(const Text& Msg, const ByteArray& bData) {
  record({"TransientQueryResponseBinary", {Msg, asText(bData)}});
}
void RecordingEvents::NewMsgBinary(const Text& DeviceID, const Text& Addressee,
                                   const ByteArray& bData) {
  record({"NewMsgBinary", {DeviceID, Addressee, asText(bData)}});
}
void RecordingEvents::ReplyMsgBinary(const Text& OriginalMsgId, const Text& DeviceID,
                                     const Text& Addressee, const ByteArray& bData) {
  record({"ReplyMsgBinary", {OriginalMsgId, DeviceID, Addressee, asText(bData)}});
}
void RecordingEvents::DebugData(const Text& Task, const Text& DebugText) {
  record({"DebugData", {Task, DebugText}});
}
void RecordingEvents::SubmitResponse(const Text& Msg, WCTPSendStatus Status) {
  record({"SubmitResponse", {Msg, std::to_string(Status)}});
}
void RecordingEvents::TransientQueryResponse(const Text& Msg) {
  record({"TransientQueryResponse", {Msg}});
}
void RecordingEvents::TransientSubmitResponse(const Text& Msg, const Text& TrackingNumber,
                                              WCTPSendStatus Status) {
  record({"TransientSubmitResponse", {Msg, TrackingNumber, std::to_string(Status)}});
}
void RecordingEvents::NewMsg(const Text& DeviceID, const Text& Addressee, const Text& Msg) {
  record({"NewMsg", {DeviceID, Addressee, Msg}});
}
void RecordingEvents::MsgStatusChange(const Text& OriginalMsgId, const Text& DeviceID,
                                      const Text& Addressee, WCTPSendStatus Status) {
  record({"MsgStatusChange", {OriginalMsgId, DeviceID, Addressee, std::to_string(Status)}});
}
void RecordingEvents::ReplyMsg(const Text& OriginalMsgId, const Text& DeviceID,
                               const Text& Addressee, const Text& Msg) {
  record({"ReplyMsg", {OriginalMsgId, DeviceID, Addressee, Msg}});
}
void RecordingEvents::Error(const Text& Task, std::int32_t ErrNum, const Text& ErrDesc) {
  record({"Error", {Task, std::to_string(ErrNum), ErrDesc}});
}

void RecordingEvents::LookupResponse(const Text& OriginalMsgId, const Text& DeviceID,
                                     WCTPSendStatus Status, std::int32_t MaxMessageLength,
                                     WctpBool MCRSupported, WctpBool CanRespond, const Text& Msg) {
  events.push_back(
      {"LookupResponse",
       {OriginalMsgId, DeviceID, std::to_string(Status), std::to_string(MaxMessageLength),
        std::to_string(MCRSupported), std::to_string(CanRespond), Msg}});
}

std::vector<std::string> RecordingEvents::names() const {
  std::vector<std::string> result;
  for (const auto& e : events) result.push_back(e.name);
  return result;
}

std::vector<Event> RecordingEvents::named(const std::string& name) const {
  std::vector<Event> result;
  for (const auto& e : events)
    if (e.name == name) result.push_back(e);
  return result;
}

std::vector<Event> RecordingEvents::withoutDebug() const {
  std::vector<Event> result;
  for (const auto& e : events)
    if (e.name != "DebugData") result.push_back(e);
  return result;
}

}  // namespace wctp::testing
