#include "core/quanta/calendar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaryl::quanta {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct DayCase {
  std::int64_t mjd, year, month, day, week;
};

// Gregorian dates from 1582-10-15 on, with their ISO weeks folded as the
// helpers fold them (0: last week of the previous year, 53: week 1 of the
// next); taken from Python's datetime.
constexpr DayCase kGregorian[] = {
    {-100840, 1582, 10, 15, 41},  // Fri, the first Gregorian day
    {-100830, 1582, 10, 25, 43},  // Mon
    {-94553, 1600, 1, 1, 0},      // Sat
    {-1, 1858, 11, 16, 46},       // Tue
    {0, 1858, 11, 17, 46},        // Wed
    {1, 1858, 11, 18, 46},        // Thu
    {40587, 1970, 1, 1, 1},       // Thu
    {44239, 1980, 1, 1, 1},       // Tue
    {47892, 1990, 1, 1, 1},       // Mon
    {51543, 1999, 12, 31, 52},    // Fri
    {51544, 2000, 1, 1, 0},       // Sat
    {51603, 2000, 2, 29, 9},      // Tue
    {51604, 2000, 3, 1, 9},       // Wed
    {51909, 2000, 12, 31, 52},    // Sun
    {55196, 2009, 12, 31, 53},    // Thu
    {57023, 2015, 1, 1, 1},       // Thu
    {58847, 2019, 12, 30, 53},    // Mon
    {58848, 2019, 12, 31, 53},    // Tue
    {59214, 2020, 12, 31, 53},    // Thu
    {59215, 2021, 1, 1, 0},       // Fri
    {59580, 2022, 1, 1, 0},       // Sat
    {60310, 2024, 1, 1, 1},       // Mon
    {60675, 2024, 12, 31, 53},    // Tue
    {61000, 2025, 11, 21, 47},    // Fri
    {70000, 2050, 7, 13, 28},     // Wed
    {88069, 2100, 1, 1, 0},       // Fri
    {2973483, 9999, 12, 31, 52},  // Fri
};

TEST(QuantaCalendarTest, GregorianDatesAndWeeks) {
  for (const DayCase& c : kGregorian) {
    for (double frac : {0.0, 0.25, 0.999}) {
      const double mjd = static_cast<double>(c.mjd) + frac;
      const YearMonthDay ymd = mjd_ymd(mjd);
      EXPECT_EQ(ymd.year, c.year) << mjd;
      EXPECT_EQ(ymd.month, c.month) << mjd;
      EXPECT_EQ(ymd.day, c.day) << mjd;
      EXPECT_EQ(mjd_yearweek(mjd), c.week) << mjd;
    }
    EXPECT_EQ(civil_days(c.year, c.month, c.day) + 40587, c.mjd);
  }
}

TEST(QuantaCalendarTest, JulianCalendarBeforeTheSwitch) {
  const struct {
    double mjd;
    std::int64_t year, month, day;
  } cases[] = {
      {-100841, 1582, 10, 4},  // the day before 1582-10-15
      {-313693, 1000, 1, 1},     {-678577, 1, 1, 1}, {-2400001, -4712, 1, 1},  // JD 0
      {-2400002, -4713, 12, 31},
  };
  for (const auto& c : cases) {
    const YearMonthDay ymd = mjd_ymd(c.mjd);
    EXPECT_EQ(ymd.year, c.year) << c.mjd;
    EXPECT_EQ(ymd.month, c.month) << c.mjd;
    EXPECT_EQ(ymd.day, c.day) << c.mjd;
  }
  // civil_days is proleptic Gregorian: its 1582-10-04 is ten days before the
  // day that mjd_ymd names 1582-10-04, and mjd_ymd names it 1582-09-24.
  EXPECT_EQ(civil_days(1582, 10, 4), -141438);
  EXPECT_EQ(civil_days(1582, 10, 4) + 40587, -100841 - 10);
  const YearMonthDay julian = mjd_ymd(-100851);
  EXPECT_EQ(julian.month, 9);
  EXPECT_EQ(julian.day, 24);
}

TEST(QuantaCalendarTest, TheFloorOfTheMjdCounts) {
  for (double mjd : {-1.0, -0.5, -1e-9}) {
    const YearMonthDay ymd = mjd_ymd(mjd);
    EXPECT_EQ(ymd.year, 1858);
    EXPECT_EQ(ymd.month, 11);
    EXPECT_EQ(ymd.day, 16) << mjd;
  }
}

TEST(QuantaCalendarTest, CivilDays) {
  EXPECT_EQ(civil_days(1970, 1, 1), 0);
  EXPECT_EQ(civil_days(1858, 11, 17), -40587);
  EXPECT_EQ(civil_days(2000, 1, 1), 10957);
  EXPECT_EQ(civil_days(2020, 13, 1), civil_days(2021, 1, 1));
  EXPECT_EQ(civil_days(2020, 0, 1), civil_days(2019, 12, 1));
  EXPECT_EQ(civil_days(2020, 3, 0), civil_days(2020, 2, 29));
  EXPECT_EQ(civil_days(0, 1, 1), -719528);
  EXPECT_EQ(civil_days(-1, 12, 31), -719529);
  EXPECT_EQ(civil_days(-400, 3, 1), -719528 - 146097 + 60);
}

TEST(QuantaCalendarTest, TimeOfDay) {
  const struct {
    double mjd;
    std::int64_t hour, minute;
    double second;
  } cases[] = {
      {-0.5, 12, 0, 0.0},     {51544.5, 12, 0, 0.0},       {-1e-17, 24, 0, 0.0},
      {0.75, 18, 0, 0.0},     {-0.25, 18, 0, 0.0},         {51544.0, 0, 0, 0.0},
      {59215.125, 3, 0, 0.0}, {0.999999, 23, 59, 59.9136},
  };
  for (const auto& c : cases) {
    const HourMinuteSecond t = mjd_hms(c.mjd);
    EXPECT_EQ(t.hour, c.hour) << c.mjd;
    EXPECT_EQ(t.minute, c.minute) << c.mjd;
    EXPECT_NEAR(t.second, c.second, 1e-4) << c.mjd;
  }
}

TEST(QuantaCalendarTest, NaNAndHugeValues) {
  const YearMonthDay ymd = mjd_ymd(kNaN);
  EXPECT_EQ(ymd.year, 1858);
  EXPECT_EQ(ymd.month, 11);
  EXPECT_EQ(ymd.day, 17);
  EXPECT_EQ(mjd_yearweek(kNaN), 46);
  const HourMinuteSecond t = mjd_hms(kNaN);
  EXPECT_EQ(t.hour, 0);
  EXPECT_EQ(t.minute, 0);
  EXPECT_TRUE(std::isnan(t.second));
  // Far beyond the calendar: any result, but no trap and no undefined behaviour.
  for (double v : {1e300, -1e300, std::numeric_limits<double>::infinity()}) {
    (void)mjd_ymd(v);
    (void)mjd_yearweek(v);
    (void)mjd_hms(v);
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  (void)civil_days(kMax, kMax, kMax);
  (void)civil_days(kMin, kMin, kMin);
}

}  // namespace
}  // namespace tessaryl::quanta
