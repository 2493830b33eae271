#include "support/RecordingEvents.h"

namespace wctp::testing {

std::ostream& operator<<(std::ostream& out, const Event& e) {
  out << e.name << "(";
  for (std::size_t i = 0; i < e.args.size(); ++i) out << (i ? ", " : "") << '"' << e.args[i] << '"';
  return out << ")";
}

void RecordingEvents::TransientQueryResponseBinary(const Text& Msg, const ByteArray& bData) {
  events.push_back({"TransientQueryResponseBinary", {Msg, asText(bData)}});
}
void RecordingEvents::NewMsgBinary(const Text& DeviceID, const Text& Addressee,
                                   const ByteArray& bData) {
  events.push_back({"NewMsgBinary", {DeviceID, Addressee, asText(bData)}});
}
void RecordingEvents::ReplyMsgBinary(const Text& OriginalMsgId, const Text& DeviceID,
                                     const Text& Addressee, const ByteArray& bData) {
  events.push_back({"ReplyMsgBinary", {OriginalMsgId, DeviceID, Addressee, asText(bData)}});
}
void RecordingEvents::DebugData(const Text& Task, const Text& DebugText) {
  events.push_back({"DebugData", {Task, DebugText}});
}
void RecordingEvents::SubmitResponse(const Text& Msg, WCTPSendStatus Status) {
  events.push_back({"SubmitResponse", {Msg, std::to_string(Status)}});
}
void RecordingEvents::TransientQueryResponse(const Text& Msg) {
  events.push_back({"TransientQueryResponse", {Msg}});
}
void RecordingEvents::TransientSubmitResponse(const Text& Msg, const Text& TrackingNumber,
                                              WCTPSendStatus Status) {
  events.push_back({"TransientSubmitResponse", {Msg, TrackingNumber, std::to_string(Status)}});
}
void RecordingEvents::NewMsg(const Text& DeviceID, const Text& Addressee, const Text& Msg) {
  events.push_back({"NewMsg", {DeviceID, Addressee, Msg}});
}
void RecordingEvents::MsgStatusChange(const Text& OriginalMsgId, const Text& DeviceID,
                                      const Text& Addressee, WCTPSendStatus Status) {
  events.push_back(
      {"MsgStatusChange", {OriginalMsgId, DeviceID, Addressee, std::to_string(Status)}});
}
void RecordingEvents::ReplyMsg(const Text& OriginalMsgId, const Text& DeviceID,
                               const Text& Addressee, const Text& Msg) {
  events.push_back({"ReplyMsg", {OriginalMsgId, DeviceID, Addressee, Msg}});
}
void RecordingEvents::Error(const Text& Task, std::int32_t ErrNum, const Text& ErrDesc) {
  events.push_back({"Error", {Task, std::to_string(ErrNum), ErrDesc}});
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
