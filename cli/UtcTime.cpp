/*
 * Splits a system clock reading into a calendar date and a time of day, with no time zone applied,
 * and prints both in one fixed layout.
 */
#include "UtcTime.h"

#include <cstdio>

namespace wctp::cli {

std::string utcTimestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto milliseconds = floor<std::chrono::milliseconds>(at);
  // floor rounds towards the past, so the remainder is never negative: 1 ms before 1970 gives
  // 1969-12-31T23:59:59.999Z.
  const auto day = floor<days>(milliseconds);
  const year_month_day date{day};
  const hh_mm_ss time{milliseconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return text;
}

}  // namespace wctp::cli
