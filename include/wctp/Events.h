// The control's events as values: one struct per event of WctpEvents, with the event's
// parameters as fields, a std::variant of them, and an adapter that hands each raised event to
// one function.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "wctp/WctpControl.h"

namespace wctp {

namespace event {

/// One field of an event: its parameter's name and its value.
template <class T>
struct Field {
  const char* name;
  const T& value;
};

/// A status query was answered with binary data.
struct TransientQueryResponseBinary {
  static constexpr const char* name = "TransientQueryResponseBinary";
  Text Msg;
  ByteArray bData;
  auto fields() const {
    return std::tuple(Field<Text>{"Msg", Msg}, Field<ByteArray>{"bData", bData});
  }
};

/// A device sent binary data.
struct NewMsgBinary {
  static constexpr const char* name = "NewMsgBinary";
  Text DeviceID;
  Text Addressee;
  ByteArray bData;
  auto fields() const {
    return std::tuple(Field<Text>{"DeviceID", DeviceID}, Field<Text>{"Addressee", Addressee},
                      Field<ByteArray>{"bData", bData});
  }
};

/// A device replied to an earlier message with binary data.
struct ReplyMsgBinary {
  static constexpr const char* name = "ReplyMsgBinary";
  Text OriginalMsgId;
  Text DeviceID;
  Text Addressee;
  ByteArray bData;
  auto fields() const {
    return std::tuple(Field<Text>{"OriginalMsgId", OriginalMsgId},
                      Field<Text>{"DeviceID", DeviceID}, Field<Text>{"Addressee", Addressee},
                      Field<ByteArray>{"bData", bData});
  }
};

/// Traffic of a channel, only while DebugFlag is -1.
struct DebugData {
  static constexpr const char* name = "DebugData";
  Text Task;
  Text DebugText;
  auto fields() const {
    return std::tuple(Field<Text>{"Task", Task}, Field<Text>{"DebugText", DebugText});
  }
};

/// The gateway's answer to a submission.
struct SubmitResponse {
  static constexpr const char* name = "SubmitResponse";
  Text Msg;
  WCTPSendStatus Status;
  auto fields() const {
    return std::tuple(Field<Text>{"Msg", Msg}, Field<WCTPSendStatus>{"Status", Status});
  }
};

/// A status query was answered with text.
struct TransientQueryResponse {
  static constexpr const char* name = "TransientQueryResponse";
  Text Msg;
  auto fields() const { return std::tuple(Field<Text>{"Msg", Msg}); }
};

/// The gateway's answer to a transient submission.
struct TransientSubmitResponse {
  static constexpr const char* name = "TransientSubmitResponse";
  Text Msg;
  Text TrackingNumber;
  WCTPSendStatus Status;
  auto fields() const {
    return std::tuple(Field<Text>{"Msg", Msg}, Field<Text>{"TrackingNumber", TrackingNumber},
                      Field<WCTPSendStatus>{"Status", Status});
  }
};

/// A device sent a text message.
struct NewMsg {
  static constexpr const char* name = "NewMsg";
  Text DeviceID;
  Text Addressee;
  Text Msg;
  auto fields() const {
    return std::tuple(Field<Text>{"DeviceID", DeviceID}, Field<Text>{"Addressee", Addressee},
                      Field<Text>{"Msg", Msg});
  }
};

/// A delivery notification for an earlier message.
struct MsgStatusChange {
  static constexpr const char* name = "MsgStatusChange";
  Text OriginalMsgId;
  Text DeviceID;
  Text Addressee;
  WCTPSendStatus Status;
  auto fields() const {
    return std::tuple(Field<Text>{"OriginalMsgId", OriginalMsgId},
                      Field<Text>{"DeviceID", DeviceID}, Field<Text>{"Addressee", Addressee},
                      Field<WCTPSendStatus>{"Status", Status});
  }
};

/// A device replied to an earlier message with text.
struct ReplyMsg {
  static constexpr const char* name = "ReplyMsg";
  Text OriginalMsgId;
  Text DeviceID;
  Text Addressee;
  Text Msg;
  auto fields() const {
    return std::tuple(Field<Text>{"OriginalMsgId", OriginalMsgId},
                      Field<Text>{"DeviceID", DeviceID}, Field<Text>{"Addressee", Addressee},
                      Field<Text>{"Msg", Msg});
  }
};

/// A failure; internal ones carry a task starting with "Internal ".
struct Error {
  static constexpr const char* name = "Error";
  Text Task;
  std::int32_t ErrNum;
  Text ErrDesc;
  auto fields() const {
    return std::tuple(Field<Text>{"Task", Task}, Field<std::int32_t>{"ErrNum", ErrNum},
                      Field<Text>{"ErrDesc", ErrDesc});
  }
};

/// The gateway's answer to LookupSubscriber.
struct LookupResponse {
  static constexpr const char* name = "LookupResponse";
  Text OriginalMsgId;
  Text DeviceID;
  WCTPSendStatus Status;
  std::int32_t MaxMessageLength;
  WctpBool MCRSupported;
  WctpBool CanRespond;
  Text Msg;
  auto fields() const {
    return std::tuple(Field<Text>{"OriginalMsgId", OriginalMsgId},
                      Field<Text>{"DeviceID", DeviceID}, Field<WCTPSendStatus>{"Status", Status},
                      Field<std::int32_t>{"MaxMessageLength", MaxMessageLength},
                      Field<WctpBool>{"MCRSupported", MCRSupported},
                      Field<WctpBool>{"CanRespond", CanRespond}, Field<Text>{"Msg", Msg});
  }
};

}  // namespace event

/// Any event of the control, in the order of WctpEvents.
using Event =
    std::variant<event::TransientQueryResponseBinary, event::NewMsgBinary, event::ReplyMsgBinary,
                 event::DebugData, event::SubmitResponse, event::TransientQueryResponse,
                 event::TransientSubmitResponse, event::NewMsg, event::MsgStatusChange,
                 event::ReplyMsg, event::Error, event::LookupResponse>;

/// The event's name, as in WctpEvents.
inline const char* nameOf(const Event& e) {
  return std::visit([](const auto& one) { return one.name; }, e);
}

/// Calls visit(name, value) for each field of e, in the order of the event's parameters.
template <class Visit>
void forEachField(const Event& e, Visit&& visit) {
  std::visit(
      [&](const auto& one) {
        std::apply([&](const auto&... field) { (visit(field.name, field.value), ...); },
                   one.fields());
      },
      e);
}

namespace detail {

/// The text or byte array that the events raised on this thread may take: its raiser has no
/// further use for it while they are handled. Null when there is none.
WCTP_API const void*& lentEventValue() noexcept;

/// Lends value to the events raised while it lives, so an EventAdapter moves it into its Event
/// instead of copying it, and back once the event has been handled. value must outlive the loan;
/// it is taken by a non-const reference because it is moved from.
class EventLoan {
 public:
  explicit EventLoan(Text& value) noexcept : previous_(lend(&value)) {}
  explicit EventLoan(ByteArray& value) noexcept : previous_(lend(&value)) {}
  ~EventLoan() { lentEventValue() = previous_; }
  EventLoan(const EventLoan&) = delete;
  EventLoan& operator=(const EventLoan&) = delete;

 private:
  static const void* lend(const void* value) noexcept {
    return std::exchange(lentEventValue(), value);
  }

  const void* previous_;
};

}  // namespace detail

/// Receives the control's events and hands each one to a single function as an Event.
class EventAdapter : public WctpEvents {
 public:
  using Handler = std::function<void(const Event&)>;

  explicit EventAdapter(Handler handler = {}) : handler_(std::move(handler)) {}
  /// Replaces the function that receives the events.
  void onEvent(Handler handler) { handler_ = std::move(handler); }

  void TransientQueryResponseBinary(const Text& Msg, const ByteArray& bData) override {
    raise<event::TransientQueryResponseBinary>(Msg, bData);
  }
  void NewMsgBinary(const Text& DeviceID, const Text& Addressee, const ByteArray& bData) override {
    raise<event::NewMsgBinary>(DeviceID, Addressee, bData);
  }
  void ReplyMsgBinary(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                      const ByteArray& bData) override {
    raise<event::ReplyMsgBinary>(OriginalMsgId, DeviceID, Addressee, bData);
  }
  void DebugData(const Text& Task, const Text& DebugText) override {
    raise<event::DebugData>(Task, DebugText);
  }
  void SubmitResponse(const Text& Msg, WCTPSendStatus Status) override {
    raise<event::SubmitResponse>(Msg, Status);
  }
  void TransientQueryResponse(const Text& Msg) override {
    raise<event::TransientQueryResponse>(Msg);
  }
  void TransientSubmitResponse(const Text& Msg, const Text& TrackingNumber,
                               WCTPSendStatus Status) override {
    raise<event::TransientSubmitResponse>(Msg, TrackingNumber, Status);
  }
  void NewMsg(const Text& DeviceID, const Text& Addressee, const Text& Msg) override {
    raise<event::NewMsg>(DeviceID, Addressee, Msg);
  }
  void MsgStatusChange(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                       WCTPSendStatus Status) override {
    raise<event::MsgStatusChange>(OriginalMsgId, DeviceID, Addressee, Status);
  }
  void ReplyMsg(const Text& OriginalMsgId, const Text& DeviceID, const Text& Addressee,
                const Text& Msg) override {
    raise<event::ReplyMsg>(OriginalMsgId, DeviceID, Addressee, Msg);
  }
  void Error(const Text& Task, std::int32_t ErrNum, const Text& ErrDesc) override {
    raise<event::Error>(Task, ErrNum, ErrDesc);
  }
  void LookupResponse(const Text& OriginalMsgId, const Text& DeviceID, WCTPSendStatus Status,
                      std::int32_t MaxMessageLength, WctpBool MCRSupported, WctpBool CanRespond,
                      const Text& Msg) override {
    raise<event::LookupResponse>(OriginalMsgId, DeviceID, Status, MaxMessageLength, MCRSupported,
                                 CanRespond, Msg);
  }

 private:
  /// Delivers the event E of the parameters, given in the order of its fields. The lent value
  /// is moved into the event and back after delivery, so its owner finds it as it was.
  template <class E, class... Parameters>
  void raise(const Parameters&... parameters) {
    const void* const lent = lentAmong(parameters...);
    Event e = E{takeOrCopy(parameters, lent)...};
    const auto giveBack = atExit([&] {
      std::apply([&](const auto&... field) { (putBack(parameters, field.value, lent), ...); },
                 std::get<E>(e).fields());
    });
    deliver(e);
  }

  template <class Run>
  struct AtExit {
    Run run;
    ~AtExit() { run(); }
  };
  template <class Run>
  static AtExit<Run> atExit(Run run) {
    return {std::move(run)};
  }

  /// The lent value when exactly one of the parameters is it; a value given twice is copied.
  template <class... Parameters>
  static const void* lentAmong(const Parameters&... parameters) {
    const void* const lent = detail::lentEventValue();
    if (!lent) return nullptr;
    const int times = (0 + ... + (static_cast<const void*>(&parameters) == lent ? 1 : 0));
    return times == 1 ? lent : nullptr;
  }

  template <class Value>
  static constexpr bool lendable = std::is_same_v<Value, Text> || std::is_same_v<Value, ByteArray>;

  /// value itself when it is the lent one, otherwise a copy of it.
  template <class Value>
  static Value takeOrCopy(const Value& value, const void* lent) {
    if constexpr (lendable<Value>) {
      if (&value == lent) return std::move(const_cast<Value&>(value));
    }
    return value;
  }

  /// Moves the field of an event back into the lent value it was taken from.
  template <class Value>
  static void putBack(const Value& parameter, const Value& field, const void* lent) noexcept {
    if constexpr (lendable<Value>) {
      if (&parameter == lent) const_cast<Value&>(parameter) = std::move(const_cast<Value&>(field));
    }
  }

  void deliver(const Event& e) {
    // A copy runs, so the handler may replace itself or destroy this adapter.
    if (const auto handler = handler_) handler(e);
  }

  Handler handler_;
};

}  // namespace wctp
