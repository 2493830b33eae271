// The local clock and the time zone, behind interfaces so tests can fix them.
#pragma once

#include <cstdint>
#include <optional>

#include "wctp/Types.h"

namespace wctp {

/// One reading of the clock: the local date and time and the bias that the same conversion used.
struct ClockReading {
  DateTime local;
  std::optional<std::int32_t> biasMinutes;  ///< nullopt when the clock cannot tell it
};

class WCTP_API Clock {
 public:
  virtual ~Clock() = default;

  /// The current local date and time, to the millisecond or better.
  virtual DateTime Now() const = 0;
  /// Now() with the bias of that very conversion, which the repeated hour of a daylight change
  /// cannot be told from the local time alone; by default without a bias.
  virtual ClockReading Read() const { return {Now(), std::nullopt}; }
};

class WCTP_API TimeZone {
 public:
  virtual ~TimeZone() = default;

  /// Minutes that, added to the local time local, give GMT at that moment (300 five hours west
  /// of Greenwich, -60 one hour east); nullopt when the zone cannot be told.
  virtual std::optional<std::int32_t> BiasMinutes(DateTime local) const = 0;
};

}  // namespace wctp
