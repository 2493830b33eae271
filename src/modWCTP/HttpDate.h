// GMT from local time, and dates as HTTP writes them.
#pragma once

#include <array>
#include <string_view>

#include "wctp/Types.h"
#include "wctp/platform/Clock.h"

namespace wctp {

/// Day abbreviations, Sunday at 1; slot 0 unused.
inline constexpr std::array<std::string_view, 8> DayNames = {"",    "Sun", "Mon", "Tue",
                                                             "Wed", "Thu", "Fri", "Sat"};
/// Month abbreviations, January at 1; slot 0 unused.
inline constexpr std::array<std::string_view, 13> MonthNames = {
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// The same instant as local, in GMT, by the zone's offset at that moment (unchanged when the
/// zone cannot be told).
DateTime LocalToGmt(DateTime local, const TimeZone& zone);

/// The current time in GMT: by the bias the clock's own reading used, or else by zone.
DateTime GmtNow(const Clock& clock, const TimeZone& zone);

/// gmt as "Ddd, DD Mmm YYYY HH:MM:SS GMT".
Text FormatHttpDate(DateTime gmt);

}  // namespace wctp
