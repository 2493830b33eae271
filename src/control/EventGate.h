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

  // One raise per event of WCTP_EVENTS, named as the event.
#define WCTP_EVENT_RAISE(Event, ...) void Event(WCTP_EVENT_PARAMETERS(__VA_ARGS__));
  WCTP_EVENTS(WCTP_EVENT_RAISE)
#undef WCTP_EVENT_RAISE

 private:
  /// Calls the handler of event; throws Abandoned when the handler destroyed the control.
  template <class Handler>
  void raise(const char* event, const Handler& handler);

  WctpEvents& sink_;
  /// Expires with the control: the one thing a raise may look at after its handler returns.
  std::shared_ptr<const bool> lifetime_ = std::make_shared<const bool>(true);
};

}  // namespace wctp
