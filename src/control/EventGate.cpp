/*
 * Calls the host's handlers so that their exceptions stop here, and throws Abandoned when a
 * handler destroyed the control.
 */
#include "control/EventGate.h"

#include "base/Steps.h"

namespace wctp {

template <class Handler>
void EventGate::raise(const char* event, const Handler& handler) {
  // Held on the stack because the handler may destroy this gate; no member may be touched until
  // the check has passed.
  const std::weak_ptr<const bool> alive = lifetime_;
  try {
    handler(sink_);
  } catch (...) {
    if (alive.expired()) throw Abandoned{};
    // The Error handler's own failure has nowhere further to go.
    if (std::string_view(event) == "Error") return;
    const auto failure = toError(std::current_exception());
    try {
      sink_.Error(Text("Internal ") + event, failure.number(), failure.description());
    } catch (...) {
    }
  }
  // Also catches a control destroyed by the Error handler called above.
  if (alive.expired()) throw Abandoned{};
}

#define WCTP_EVENT_RAISE(Event, ...)                                                         \
  void EventGate::Event(WCTP_EVENT_PARAMETERS(__VA_ARGS__)) {                                \
    raise(#Event, [&](WctpEvents& sink) { sink.Event(WCTP_EVENT_ARGUMENTS(__VA_ARGS__)); }); \
  }
WCTP_EVENTS(WCTP_EVENT_RAISE)
#undef WCTP_EVENT_RAISE

}  // namespace wctp
