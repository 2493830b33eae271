// GMT from local time by the zone's own offset, and the HTTP form of a date.
#include "modWCTP/HttpDate.h"

#include <cmath>
#include <string>

namespace wctp {

namespace {

// The span of dates the calendar fields are read for: years 100 to 9999.
constexpr double FirstFormattedDay = -657434;
constexpr double EndOfFormattedDays = 2958466;

Text twoDigits(int value) {
  Text digits = std::to_string(value);
  if (digits.size() == 1) digits.insert(0, 1, '0');
  return digits;
}

template <std::size_t N>
std::string_view tableEntry(const std::array<std::string_view, N>& table, int index) {
  return index >= 1 && static_cast<std::size_t>(index) < N ? table[index] : std::string_view();
}

Text formatCivil(const CivilTime& civil) {
  Text date;
  date += tableEntry(DayNames, civil.dayOfWeek);
  date += ", ";
  date += twoDigits(civil.day);
  date += ' ';
  date += tableEntry(MonthNames, civil.month);
  date += ' ';
  date += std::to_string(civil.year);
  date += ' ';
  date += twoDigits(civil.hour);
  date += ':';
  date += twoDigits(civil.minute);
  date += ':';
  date += twoDigits(civil.second);
  date += " GMT";
  return date;
}

}  // namespace

DateTime LocalToGmt(DateTime local, const TimeZone& zone) {
  const auto bias = zone.BiasMinutes(local);
  return bias ? local.plusMinutes(*bias) : local;
}

DateTime GmtNow(const Clock& clock, const TimeZone& zone) {
  const auto reading = clock.Read();
  if (reading.biasMinutes) return reading.local.plusMinutes(*reading.biasMinutes);
  return LocalToGmt(reading.local, zone);
}

Text FormatHttpDate(DateTime gmt) {
  if (!(gmt.days >= FirstFormattedDay && gmt.days < EndOfFormattedDays)) return Text();
  // A server dates every reply: within one second the text is the same, so it is made once.
  struct Formatted {
    double second = -1;
    Text text;
  };
  thread_local Formatted last;
  const double second = std::nearbyint(gmt.days * 86400.0);  // the second toCivil reads
  if (last.text.empty() || last.second != second) last = {second, formatCivil(toCivil(gmt))};
  return last.text;
}

}  // namespace wctp
