// Calendar helpers between Modified Julian Dates (days since 1858-11-17
// 00:00) and calendar fields. Years are astronomical (0 is 1 BC). Pure
// functions that never fail; safe from any thread.
#pragma once

#include <cstdint>

namespace tessaryl::quanta {

struct YearMonthDay {
  std::int64_t year;
  std::int64_t month;  // 1 to 12
  std::int64_t day;    // 1 to 31
};

struct HourMinuteSecond {
  std::int64_t hour;
  std::int64_t minute;
  double second;  // with its fraction, not rounded
};

// The civil date of the day that holds `mjd`: Julian calendar before
// 1582-10-15, Gregorian from then on. A NaN MJD counts as day 0.
YearMonthDay mjd_ymd(double mjd);

// The time of day of `mjd`; a negative fraction counts back from the next
// midnight (-0.25 is 18:00).
HourMinuteSecond mjd_hms(double mjd);

// Days from 1970-01-01 to a proleptic Gregorian date; the MJD of the date is
// the result plus 40587. Month and day are not range-checked: month 13 is
// January of the next year, day 0 the last day of the previous month.
std::int64_t civil_days(std::int64_t year, std::int64_t month, std::int64_t day);

// The ISO-8601 week number within the year of mjd_ymd, without carrying into
// the neighbouring year: 0 for days of the previous year's last week, 53 for
// days of the next year's week 1.
std::int64_t mjd_yearweek(double mjd);

}  // namespace tessaryl::quanta
