// GMT by the zone's own offset at the moment, and dates as HTTP writes them.
#include <gtest/gtest.h>

#include <limits>

#include "fakes/Fakes.h"
#include "modWCTP/HttpDate.h"

namespace wctp {
namespace {

// Expected header texts are compared with what FormatHttpDate makes of a DateTime, first alone and
// then after LocalToGmt or GmtNow has moved a local time to GMT. A bias is the number of minutes
// to add to local time, so it is positive west of Greenwich and negative east of it. It comes from
// a TimeZone, or from the clock's own reading when that has one.
TEST(FormatHttpDate, FieldsKeepTwoDigits) {
  // The last case rounds to the nearest second and carries all the way up: 23:59:59.9996 on 1
  // January becomes midnight on 2 January, weekday included. 30 December 1899 is day zero of the
  // day count.
  const std::pair<DateTime, const char*> cases[] = {
      {makeDateTime(2001, 1, 1, 3, 4, 5), "Mon, 01 Jan 2001 03:04:05 GMT"},
      {makeDateTime(2001, 6, 5, 14, 30, 7), "Tue, 05 Jun 2001 14:30:07 GMT"},
      {makeDateTime(2020, 1, 1), "Wed, 01 Jan 2020 00:00:00 GMT"},
      {makeDateTime(2019, 12, 31, 23, 59, 59), "Tue, 31 Dec 2019 23:59:59 GMT"},
      {makeDateTime(2020, 2, 29, 12), "Sat, 29 Feb 2020 12:00:00 GMT"},
      {makeDateTime(2024, 11, 17, 10, 11, 12), "Sun, 17 Nov 2024 10:11:12 GMT"},
      {makeDateTime(1899, 12, 30), "Sat, 30 Dec 1899 00:00:00 GMT"},
      {makeDateTime(2020, 1, 1, 23, 59, 59.9996), "Thu, 02 Jan 2020 00:00:00 GMT"},
  };
  for (const auto& [when, text] : cases) {
    EXPECT_EQ(FormatHttpDate(when), text);
    // The length is the same for all dates: 17 characters up to the year, then 12 for the time and
    // the zone.
    EXPECT_EQ(FormatHttpDate(when).size(), 29u);
  }
}

// Readings in turn within one second and across its edges, as a busy server dates its replies.
TEST(FormatHttpDate, EachReadingInTurnGetsItsOwnSecond) {
  // The readings also step backwards and pass through a NaN, so nothing kept from one call may
  // show in the next. Seconds round: 1.4 gives 01 and 1.6 gives 02.
  const std::pair<DateTime, const char*> cases[] = {
      {makeDateTime(2024, 3, 9, 8, 0, 1.2), "Sat, 09 Mar 2024 08:00:01 GMT"},
      {makeDateTime(2024, 3, 9, 8, 0, 1.4), "Sat, 09 Mar 2024 08:00:01 GMT"},
      {makeDateTime(2024, 3, 9, 8, 0, 1.6), "Sat, 09 Mar 2024 08:00:02 GMT"},
      {{std::numeric_limits<double>::quiet_NaN()}, ""},
      {makeDateTime(2024, 3, 9, 8, 0, 1.6), "Sat, 09 Mar 2024 08:00:02 GMT"},
      {makeDateTime(2024, 3, 9, 8, 0, 1.2), "Sat, 09 Mar 2024 08:00:01 GMT"},
      {makeDateTime(1990, 3, 9, 8, 0, 1.2), "Fri, 09 Mar 1990 08:00:01 GMT"},
  };
  for (const auto& [when, text] : cases) EXPECT_EQ(FormatHttpDate(when), text);
}

TEST(FormatHttpDate, NothingForAValueNoCalendarHolds) {
  EXPECT_EQ(FormatHttpDate({std::numeric_limits<double>::quiet_NaN()}), "");
  // This value is finite, so a test for NaN alone would let it through.
  EXPECT_EQ(FormatHttpDate({1e300}), "");
}

struct ZoneCase {
  const char* name;
  // Minutes to add to local; nullopt stands for a zone that cannot tell, and the time then stays
  // as it is.
  std::optional<std::int32_t> bias;
  DateTime local;
  const char* gmt;
};

class FixedZoneToGmt : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(FixedZoneToGmt, AddsTheBias) {
  const auto& c = GetParam();
  EXPECT_EQ(FormatHttpDate(LocalToGmt(c.local, fakes::FixedZone(c.bias))), c.gmt);
}

// The rows cross a year, a midnight and a leap day in turn. With a bias of -600, 05:00 on 1 March
// 2024 goes back ten hours to 19:00 on 29 February. The lambda at the end names each case, and
// GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Table, FixedZoneToGmt,
    ::testing::Values(ZoneCase{"WestAcrossTheYear", 60, makeDateTime(2001, 12, 31, 23, 30),
                               "Tue, 01 Jan 2002 00:30:00 GMT"},
                      ZoneCase{"WestFiveHours", 300, makeDateTime(2001, 6, 5, 10, 30),
                               "Tue, 05 Jun 2001 15:30:00 GMT"},
                      ZoneCase{"EastAcrossMidnight", -120, makeDateTime(2001, 1, 1, 1),
                               "Sun, 31 Dec 2000 23:00:00 GMT"},
                      ZoneCase{"EastAcrossLeapDay", -600, makeDateTime(2024, 3, 1, 5),
                               "Thu, 29 Feb 2024 19:00:00 GMT"},
                      ZoneCase{"Greenwich", 0, makeDateTime(2010, 7, 4, 8, 9, 10),
                               "Sun, 04 Jul 2010 08:09:10 GMT"},
                      ZoneCase{"UnknownZoneLeavesTheTime", std::nullopt,
                               makeDateTime(2010, 7, 4, 8, 9, 10),
                               "Sun, 04 Jul 2010 08:09:10 GMT"}),
    [](const auto& info) { return std::string(info.param.name); });

// A southern zone whose summer shift is 30 minutes (standard bias -630, daylight -660), so
// "standard minus 60" would be wrong by half an hour in January.
class HalfHourDaylightZone : public TimeZone {
 public:
  std::optional<std::int32_t> BiasMinutes(DateTime local) const override {
    const int month = toCivil(local).month;
    return month >= 4 && month <= 9 ? -630 : -660;
  }
};

TEST(LocalToGmt, UsesTheZonesOwnOffsetAtThatMoment) {
  const HalfHourDaylightZone zone;
  // 12:00 less 660 minutes is 01:00, while in July 12:00 less 630 is 01:30.
  EXPECT_EQ(FormatHttpDate(LocalToGmt(makeDateTime(2021, 1, 15, 12), zone)),
            "Fri, 15 Jan 2021 01:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(LocalToGmt(makeDateTime(2021, 7, 15, 12), zone)),
            "Thu, 15 Jul 2021 01:30:00 GMT");
}

TEST(DayAndMonthNames, Tables) {
  // Both tables count from 1, with Sunday as day 1.
  EXPECT_EQ(DayNames[1], "Sun");
  EXPECT_EQ(DayNames[7], "Sat");
  EXPECT_EQ(MonthNames[1], "Jan");
  EXPECT_EQ(MonthNames[12], "Dec");
}

// A clock that tells the bias of its own reading, as the system clock does.
class ReadingClock : public Clock {
 public:
  ReadingClock(DateTime local, std::optional<std::int32_t> bias) : reading_{local, bias} {}
  DateTime Now() const override { return reading_.local; }
  ClockReading Read() const override { return reading_; }

 private:
  ClockReading reading_;
};

TEST(GmtNow, TakesTheClocksOwnBiasBeforeTheZones) {
  const auto local = makeDateTime(2026, 11, 1, 1, 30);
  const fakes::FixedZone zone(300);
  // The clock's 240 wins over the zone's 300: 01:30 plus four hours is 05:30. The two checks below
  // have no bias from the clock, so the zone's five hours give 06:30.
  EXPECT_EQ(FormatHttpDate(GmtNow(ReadingClock(local, 240), zone)),
            "Sun, 01 Nov 2026 05:30:00 GMT");
  EXPECT_EQ(FormatHttpDate(GmtNow(ReadingClock(local, std::nullopt), zone)),
            "Sun, 01 Nov 2026 06:30:00 GMT");
  EXPECT_EQ(FormatHttpDate(GmtNow(fakes::FixedClock(local), zone)),
            "Sun, 01 Nov 2026 06:30:00 GMT");
}

}  // namespace
}  // namespace wctp
