// A periodic timer, created disabled.
#pragma once

#include <cstdint>
#include <functional>

#include "wctp/Export.h"

namespace wctp {

class WCTP_API Timer {
 public:
  using TickHandler = std::function<void()>;

  virtual ~Timer() = default;

  /// Switches the ticks on or off.
  virtual void Enabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  /// Milliseconds between ticks.
  virtual void Interval(std::int32_t milliseconds) = 0;
  virtual std::int32_t Interval() const = 0;

  /// Sets the tick handler.
  void onTimer(TickHandler handler) { tick_ = std::move(handler); }

 protected:
  void raiseTimer() {
    // A copy runs, so the handler may destroy this timer.
    if (const auto handler = tick_) handler();
  }

 private:
  TickHandler tick_;
};

}  // namespace wctp
