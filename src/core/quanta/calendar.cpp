/*
 * Converts day numbers to dates, times of day and week numbers, and dates back to day numbers. The
 * conversions from an MJD pass through floor_day, while civil_days works in integers alone through
 * the wrapping helpers. The two date directions do not mirror each other before 1582-10-15, where
 * mjd_ymd gives Julian dates and civil_days expects Gregorian ones.
 */
#include "core/quanta/calendar.hpp"

#include <cmath>

namespace tessaryl::quanta {
namespace {

// floor(x) as an integer: NaN gives 0, and the result is held within
// +-2^53 so that the date arithmetic below stays inside 64 bits.
std::int64_t floor_day(double x) {
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  if (std::isnan(x)) return 0;
  const double f = std::floor(x);
  // Casting a double beyond the 64-bit range is undefined, so the limits must be applied before
  // the cast.
  if (f > kLimit) return static_cast<std::int64_t>(kLimit);
  if (f < -kLimit) return -static_cast<std::int64_t>(kLimit);
  return static_cast<std::int64_t>(f);
}

std::int64_t floor_i64(double x) { return floor_day(x); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Integer division truncates toward zero: -1 / 400 is 0 and is lowered to -1 here, which puts
  // year -1 in era -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Wrapping arithmetic: callers may pass any fields, and results for fields
// far beyond the calendar's range are meaningless but well defined.
std::int64_t wrap(std::uint64_t v) { return static_cast<std::int64_t>(v); }
std::int64_t add(std::int64_t a, std::int64_t b) {
  return wrap(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t sub(std::int64_t a, std::int64_t b) {
  return wrap(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t mul(std::int64_t a, std::int64_t b) {
  return wrap(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

}  // namespace

// Meeus's algorithm; the Gregorian correction applies from JD 2299161
// (1582-10-15) on.
YearMonthDay mjd_ymd(double mjd) {
  // MJD 51544 gives z = 2451545, which ends as 2000-01-01.
  const std::int64_t z = floor_day(mjd) + 2400001;
  std::int64_t a = z;
  if (z > 2299160) {
    const std::int64_t alpha = floor_i64((static_cast<double>(z) - 1867216.25) / 36524.25);
    // Adds the days by which the Julian calendar lags: for z = 2451545 alpha is 15, so 1 + 15 - 3
    // = 13.
    a = z + 1 + alpha - alpha / 4;
  }
  const std::int64_t b = a + 1524;
  const std::int64_t y = floor_i64((static_cast<double>(b) - 122.1) / 365.25);
  const std::int64_t d = floor_i64(365.25 * static_cast<double>(y));
  const std::int64_t e = floor_i64(static_cast<double>(b - d) / 30.6001);
  const std::int64_t day = b - d - floor_i64(30.6001 * static_cast<double>(e));
  // e runs from 4 for March to 15 for February, so January and February fall in the year after the
  // one y counts.
  const std::int64_t month = e < 14 ? e - 1 : e - 13;
  const std::int64_t year = month > 2 ? y - 4716 : y - 4715;
  return {year, month, day};
}

HourMinuteSecond mjd_hms(double mjd) {
  // NaN or infinite input makes f NaN; hour and minute then come out as 0 and second as NaN.
  double f = mjd - std::trunc(mjd);
  if (f < 0) f += 1;
  const double s = 86400 * f;
  const std::int64_t hour = floor_i64(s / 3600);
  const std::int64_t minute = floor_i64((s - 3600.0 * static_cast<double>(hour)) / 60);
  const double second = s - 3600.0 * static_cast<double>(hour) - 60.0 * static_cast<double>(minute);
  return {hour, minute, second};
}

std::int64_t civil_days(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Years start in March here, which puts the leap day last; January 1970 is month 10 of 1969.
  const std::int64_t y = month < 3 ? sub(year, 1) : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = sub(y, mul(400, era));
  const std::int64_t mp = month > 2 ? sub(month, 3) : add(month, 9);
  const std::int64_t doy = add(mul(153, mp), 2) / 5;
  std::int64_t r = add(mul(146097, era), mul(365, yoe));
  r = add(r, yoe / 4 - yoe / 100);
  r = add(add(r, doy), day);
  // Makes 1970-01-01 day 0: its sum is 584388 + 134685 + 89 + 306 + 1 = 719469.
  return sub(r, 719469);
}

std::int64_t mjd_yearweek(double mjd) {
  const YearMonthDay ymd = mjd_ymd(mjd);
  const bool leap = ymd.year % 4 == 0 && (ymd.year % 100 != 0 || ymd.year % 400 == 0);
  const std::int64_t k = leap ? 1 : 2;
  // Day of the year. The first term treats February as 30 days long and k takes the excess off
  // from March on: 1 March of a common year is 91 - 2 + 1 - 30 = 60.
  const std::int64_t n = (275 * ymd.month) / 9 - k * ((ymd.month + 9) / 12) + ymd.day - 30;
  // Monday is 0, and MJD 0 was a Wednesday, hence the 2.
  std::int64_t dow = (floor_day(mjd) + 2) % 7;
  if (dow < 0) dow += 7;
  return floor_div(n - dow + 9, 7);
}

}  // namespace tessaryl::quanta
