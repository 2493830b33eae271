// The local clock and time zone of the C library.
#pragma once

#include <chrono>

#include "wctp/platform/Clock.h"

namespace wctp {

/// The local date and time now, to the millisecond.
class WCTP_API SystemClock final : public Clock {
 public:
  DateTime Now() const override;
  ClockReading Read() const override;
  /// The reading at instant: its local date and time and the zone's bias then.
  static ClockReading At(std::chrono::system_clock::time_point instant);
};

/// The zone of the process (the TZ variable or the system's setting), with its daylight rules:
/// the bias is whatever offset the zone has at the given local time, of any size.
class WCTP_API SystemTimeZone final : public TimeZone {
 public:
  std::optional<std::int32_t> BiasMinutes(DateTime local) const override;
};

}  // namespace wctp
