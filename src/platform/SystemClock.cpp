#include "wctp/platform/SystemClock.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>

namespace wctp {

namespace {

/// Day counts of 1 January 100 and 31 December 9999, the years a date-time may hold.
constexpr double FirstDay = -657434;
constexpr double LastDay = 2958465;

}  // namespace

DateTime SystemClock::Now() const {
  return Read().local;
}

ClockReading SystemClock::Read() const {
  return At(std::chrono::system_clock::now());
}

ClockReading SystemClock::At(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto sinceEpoch = floor<milliseconds>(instant.time_since_epoch());
  const auto wholeSeconds = floor<seconds>(sinceEpoch);
  const auto millis = (sinceEpoch - wholeSeconds).count();
  const std::time_t now = static_cast<std::time_t>(wholeSeconds.count());
  std::tm local{};
  if (!localtime_r(&now, &local)) return {};
  const DateTime localTime =
      makeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min, local.tm_sec + static_cast<double>(millis) / 1000.0);
  // tm_gmtoff is seconds east of Greenwich; the bias counts minutes the other way.
  return {localTime,
          static_cast<std::int32_t>(std::lround(-static_cast<double>(local.tm_gmtoff) / 60.0))};
}

std::optional<std::int32_t> SystemTimeZone::BiasMinutes(DateTime local) const {
  if (!std::isfinite(local.days) || local.days < FirstDay || local.days > LastDay)
    return std::nullopt;
  const CivilTime civil = toCivil(local);
  std::tm fields{};
  fields.tm_year = civil.year - 1900;
  fields.tm_mon = civil.month - 1;
  fields.tm_mday = civil.day;
  fields.tm_hour = civil.hour;
  fields.tm_min = civil.minute;
  fields.tm_sec = civil.second;
  fields.tm_isdst = -1;  // let the zone's rules say whether daylight time applies
  errno = 0;
  const std::time_t instant = std::mktime(&fields);
  if (instant == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  std::tm resolved{};
  if (!localtime_r(&instant, &resolved)) return std::nullopt;
  // tm_gmtoff is seconds east of Greenwich; the bias counts minutes the other way.
  return static_cast<std::int32_t>(std::lround(-static_cast<double>(resolved.tm_gmtoff) / 60.0));
}

}  // namespace wctp
