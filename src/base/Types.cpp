// The value types of the public interface.
#include "wctp/Types.h"

#include <cmath>

namespace wctp {

// Subscripts start at lower_, which maps to items_[0]. The check must come first, as a negative
// difference would turn into a huge size_t.
const Text& TextArray::at(std::int32_t index) const {
  if (!has(index)) throw Error(errc::SubscriptOutOfRange, "Subscript out of range");
  return items_[static_cast<std::size_t>(index - lower_)];
}

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long daysFromCivil(long y, unsigned m, unsigned d) {
  // Years run from March, so a leap day falls last; January and February belong to the year
  // before.
  y -= m <= 2;
  // Division truncates, so the shift by 399 makes it floor: year -1 falls in era -1, not 0.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

void civilFromDays(long z, int& y, int& m, int& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing; the last term keeps day 146096 in year 399 instead of
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long yy = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// 1899-12-30 counted from 1970-01-01.
constexpr long EpochOffsetDays = -25569;

}  // namespace

// The fraction always counts forward from midnight: 1900-01-01 12:00 gives 2.5, and 1899-12-29
// 06:00 gives -0.75. Nothing is range-checked here.
DateTime makeDateTime(int year, int month, int day, int hour, int minute, double second) {
  const long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                    EpochOffsetDays;
  return {static_cast<double>(days) + (hour * 3600.0 + minute * 60.0 + second) / 86400.0};
}

CivilTime toCivil(DateTime value) {
  // Whole seconds, rounded, so that 23:59:59.9999 reads as the next day's midnight.
  const double totalSeconds = std::nearbyint(value.days * 86400.0);
  // Floor, not truncation, keeps secondOfDay from going negative before day 0: -0.75 becomes day
  // -1 and 21600 seconds, 06:00.
  const long wholeDays = static_cast<long>(std::floor(totalSeconds / 86400.0));
  const long secondOfDay = static_cast<long>(totalSeconds - wholeDays * 86400.0);
  CivilTime civil;
  civilFromDays(wholeDays + EpochOffsetDays, civil.year, civil.month, civil.day);
  civil.hour = static_cast<int>(secondOfDay / 3600);
  civil.minute = static_cast<int>(secondOfDay / 60 % 60);
  civil.second = static_cast<int>(secondOfDay % 60);
  // Day 0 (1899-12-30) was a Saturday.
  civil.dayOfWeek = static_cast<int>(((wholeDays % 7) + 7 + 6) % 7) + 1;
  return civil;
}

}  // namespace wctp
