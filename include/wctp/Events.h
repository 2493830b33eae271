// The control's events as values: one struct per event of WCTP_EVENTS (wctp/EventList.h), with
// the event's parameters as fields, a std::variant of them, and an adapter that hands each raised
// event to one function.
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

// One struct per event of WCTP_EVENTS, named as the event: its parameters as fields of their
// value types, in their order, and fields() that lists them.
// clang-format off
#define WCTP_EVENT_FIELD(Type, Parameter) std::remove_cvref_t<Type> Parameter;
#define WCTP_EVENT_FIELD_VIEW(Type, Parameter) \
  Field<std::remove_cvref_t<Type>>{#Parameter, Parameter}
// clang-format on
#define WCTP_EVENT_VALUE(Event, ...)                                                            \
  struct Event {                                                                                \
    static constexpr const char* name = #Event;                                                 \
    WCTP_EVENT_EACH(WCTP_EVENT_FIELD, WCTP_EVENT_NOTHING, __VA_ARGS__)                          \
    auto fields() const {                                                                       \
      return std::tuple(WCTP_EVENT_EACH(WCTP_EVENT_FIELD_VIEW, WCTP_EVENT_COMMA, __VA_ARGS__)); \
    }                                                                                           \
  };
WCTP_EVENTS(WCTP_EVENT_VALUE)
#undef WCTP_EVENT_VALUE
#undef WCTP_EVENT_FIELD_VIEW
#undef WCTP_EVENT_FIELD

}  // namespace event

namespace detail {
/// The variant of the events after the first type, which stands for nothing.
template <class Nothing, class... Events>
struct EventsAfter {
  using Variant = std::variant<Events...>;
};
}  // namespace detail

/// Any event of the control, in the order of WctpEvents.
#define WCTP_EVENT_ALTERNATIVE(Event, ...) , event::Event
using Event = detail::EventsAfter<void WCTP_EVENTS(WCTP_EVENT_ALTERNATIVE)>::Variant;
#undef WCTP_EVENT_ALTERNATIVE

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

  // Each event becomes its value.
#define WCTP_EVENT_ADAPTER(Event, ...)                      \
  void Event(WCTP_EVENT_PARAMETERS(__VA_ARGS__)) override { \
    raise<event::Event>(WCTP_EVENT_ARGUMENTS(__VA_ARGS__)); \
  }
  WCTP_EVENTS(WCTP_EVENT_ADAPTER)
#undef WCTP_EVENT_ADAPTER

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
