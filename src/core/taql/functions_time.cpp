// Date, time and angle functions: dates are MJDs (a number, or a date text
// parsed by date_arg), angles radians.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "core/base/debug_text.hpp"
#include "core/quanta/calendar.hpp"
#include "core/taql/functions_lib.hpp"

namespace tessaryl::taql::fn {
namespace {

// Provides the date, time and angle functions of the query language through one constant table,
// which time_functions hands out. Date functions go through date_fn, which turns the argument into
// an MJD with date_arg and passes it to a small function that computes the result. Calendar fields
// come from the quanta helpers, and clock texts from whole milliseconds. Angle functions skip the
// date parsing and format radians as a time of day or as degrees. Calls share no changing state.
constexpr double kUnixMjd = 40587.0;
constexpr std::int64_t kMsPerDay = 86'400'000;

// The pieces are views into s, so the text must outlive them.
std::vector<std::string_view> split(std::string_view s, std::string_view seps, bool skip_empty) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    // The end of the text acts as a last separator, so with skip_empty off there is at least one
    // piece, even for an empty text.
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      std::string_view piece = s.substr(start, i - start);
      if (!skip_empty || !piece.empty()) out.push_back(piece);
      start = i + 1;
    }
  }
  return out;
}

// An optional sign and one or more digits, nothing else, within 64 bits.
std::optional<std::int64_t> read_int(std::string_view s) {
  // from_chars accepts a minus but no plus, so a plus is removed here. Without the test after it,
  // "+-5" would be read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> read_double(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decoding first lets whitespace that takes several bytes in UTF-8 be recognised.
std::string strip(std::string_view s) {
  std::u32string t = code_points(s);
  std::size_t b = 0, e = t.size();
  while (b < e && is_space(t[b])) ++b;
  while (e > b && is_space(t[e - 1])) --e;
  return to_utf8(std::u32string_view(t).substr(b, e - b));
}

// Numbers are taken as MJDs unchanged. A text needs a three-part date and may add a time of one to
// three parts, so "1970-01-01T06:00" gives 40587.25.
Result<double, TaqlError> date_arg(const TqValue& v) {
  if (const auto* i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* f = v.get_if<double>()) return *f;
  const auto* s = v.get_if<std::string>();
  if (!s) return Err(TaqlError::eval(fmt::format("date/time on non-date {}", debug(v))));
  const std::string shown = debug::quote(*s);
  auto invalid = [&](std::string_view field = {}) {
    return Err(TaqlError::eval(field.empty()
                                   ? fmt::format("invalid date string {}", shown)
                                   : fmt::format("invalid date string {}: {}", shown, field)));
  };
  const std::string text = strip(*s);
  // Empty pieces are skipped so that several spaces between date and time count as one separator.
  // A text of only separators leaves no piece, hence the check before pieces[0] is read.
  const auto pieces = split(text, "T ", true);
  if (pieces.empty()) return invalid();
  // Empty parts are kept here so that a gap is reported: "2024--1" splits into three parts and
  // fails on the month.
  const auto ymd = split(pieces[0], "-/", false);
  if (ymd.size() != 3) return invalid();
  const auto year = read_int(ymd[0]);
  if (!year) return invalid("year");
  const auto month = read_int(ymd[1]);
  if (!month) return invalid("month");
  const auto day = read_int(ymd[2]);
  if (!day) return invalid("day");
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return invalid();
  // civil_days counts from 1970-01-01, and the constant moves that count to the MJD scale.
  const double days = static_cast<double>(quanta::civil_days(*year, *month, *day)) + kUnixMjd;
  if (pieces.size() < 2) return days;
  const auto hms = split(pieces[1], ":", false);
  if (hms.size() > 3) return invalid();
  const auto hour = read_int(hms[0]);
  if (!hour) return invalid("hour");
  std::int64_t minute = 0;
  if (hms.size() > 1) {
    auto m = read_int(hms[1]);
    if (!m) return invalid("minute");
    minute = *m;
  }
  double second = 0.0;
  if (hms.size() > 2) {
    auto sec = read_double(hms[2]);
    if (!sec) return invalid();
    second = *sec;
  }
  // The seconds test is written as a negated range so that a NaN, which read_double can return for
  // the text "nan", is rejected too.
  if (*hour < 0 || *hour >= 24 || minute < 0 || minute >= 60 || !(second >= 0.0 && second < 60.0))
    return invalid();
  return days + (3600.0 * static_cast<double>(*hour) + 60.0 * static_cast<double>(minute) + second) /
                    86400.0;
}

// Converting a double outside the 64-bit range to an integer is undefined, so such values saturate
// and NaN gives 0. The upper test uses >= because 2^63 itself does not fit, while -2^63 does.
std::int64_t floor_i64(double x) {
  if (std::isnan(x)) return 0;
  const double f = std::floor(x);
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// The day of `m` and its time of day in whole milliseconds, rounded; a time
// that rounds up to midnight belongs to the next day.
struct DayMs {
  double day;
  std::int64_t ms;
};
DayMs day_ms(double m) {
  // Infinity and NaN have no time of day, and llround has no defined result for them.
  if (!std::isfinite(m)) return {m, 0};
  const double day = std::floor(m);
  std::int64_t ms = std::llround((m - day) * static_cast<double>(kMsPerDay));
  // For 100.999999999 the fraction rounds to 86400000 ms, so the result is day 101 at 0 ms.
  if (ms >= kMsPerDay) return {day + 1.0, ms - kMsPerDay};
  return {day, ms};
}

// "HH:MM:SS.mmm" and the like from milliseconds; the seconds never show 60.
std::string clock_text(std::int64_t ms, char h_sep, char m_sep) {
  // Expects a non-negative count below one day. 3723004 ms splits into 1 h, 2 min, 3 s and 4 ms,
  // giving "01:02:03.004" with colons. Rounding has to happen before the call, as the divisions
  // here only truncate.
  const std::int64_t h = ms / 3'600'000, min = ms / 60'000 % 60, s = ms / 1000 % 60,
                     frac = ms % 1000;
  return fmt::format("{:02}{}{:02}{}{:02}.{:03}", h, h_sep, min, m_sep, s, frac);
}

constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::int64_t weekday0(double m) {
  const std::int64_t d = floor_i64(m);
  // MJD 0 was a Wednesday, index 2 in kDays. The remainder of a negative day can be as low as -6,
  // so 7 is added before the second modulo: day -1 gives 1, a Tuesday. Taking the remainder first
  // also keeps saturated days from overflowing.
  return ((d % 7) + 2 + 7) % 7;
}
std::string_view month_name(std::int64_t month) {
  // The clamp keeps the index inside kMonths whatever month number comes in.
  return kMonths[std::clamp<std::int64_t>(month, 1, 12) - 1];
}
std::string cdate(double day) {
  const auto ymd = quanta::mjd_ymd(day);
  return fmt::format("{:02}-{}-{:04}", ymd.day, month_name(ymd.month), ymd.year);
}

// Wraps a plain function of an MJD into the signature the table needs; F is fixed at compile time,
// so each date function gets its own instance.
template <TqValue (*F)(double)>
Res date_fn(std::string_view, Args a) {
  TRY_ASSIGN(double m, date_arg(a[0]));
  return F(m);
}

TqValue f_mjd(double m) { return TqValue(m); }
TqValue f_date(double m) { return TqValue(std::floor(m)); }
// The time of day is returned as an angle, one day being a full turn: a fraction of 0.25 gives
// pi/2.
TqValue f_time(double m) {
  double f = m - std::trunc(m);
  // trunc rounds towards zero, so dates before MJD 0 leave a negative fraction; -0.25 becomes
  // 0.75, which is 18:00 on the day before.
  if (f < 0) f += 1.0;
  return TqValue(f * 2.0 * std::numbers::pi);
}
TqValue f_year(double m) { return TqValue(quanta::mjd_ymd(m).year); }
TqValue f_month(double m) { return TqValue(quanta::mjd_ymd(m).month); }
TqValue f_day(double m) { return TqValue(quanta::mjd_ymd(m).day); }
TqValue f_week(double m) { return TqValue(quanta::mjd_yearweek(m)); }
// Numbers the days from 1 for Monday to 7 for Sunday.
TqValue f_dow(double m) { return TqValue(weekday0(m) + 1); }
TqValue f_cdow(double m) { return TqValue(std::string(kDays[weekday0(m)])); }
TqValue f_cmonth(double m) { return TqValue(std::string(month_name(quanta::mjd_ymd(m).month))); }
TqValue f_cdate(double m) { return TqValue(cdate(m)); }
TqValue f_ctime(double m) { return TqValue(clock_text(day_ms(m).ms, ':', ':')); }
TqValue f_ctod(double m) {
  const DayMs d = day_ms(m);
  // The date must come from d.day and not from m, or a time that rounds up to midnight would show
  // 00:00:00.000 with the previous day's date.
  const auto ymd = quanta::mjd_ymd(d.day);
  return TqValue(fmt::format("{:04}/{:02}/{:02}/{}", ymd.year, ymd.month, ymd.day,
                             clock_text(d.ms, ':', ':')));
}

// Milliseconds of the fraction t of a turn (0 <= t < 1) of `per_turn`
// milliseconds, rounded, a full turn wrapping to 0.
std::string hms_str(double x) {
  const double turns = x / (2.0 * std::numbers::pi);
  // Subtracting the floor brings angles of any size or sign into one turn: -pi/2 is -0.25 turns,
  // becomes 0.75 and prints as 18h00m00.000.
  double t = turns - std::floor(turns);
  if (!std::isfinite(t)) t = 0.0;
  std::int64_t ms = std::llround(t * static_cast<double>(kMsPerDay));
  if (ms >= kMsPerDay) ms -= kMsPerDay;
  return clock_text(ms, 'h', 'm');
}

std::string dms_str(double x) {
  const double d = x * 180.0 / std::numbers::pi;
  // The sign is kept apart from the magnitude because the degrees field can be zero: -0.5 degrees
  // prints as "-000d30m00.000". Unlike hms_str, the angle is not wrapped, so 400 degrees stays
  // 400.
  const char* sign = d < 0 ? "-" : "+";
  const double a = std::fabs(d) * 3'600'000.0;  // milliarcseconds
  std::int64_t mas = 0;
  if (std::isnan(a)) {
    mas = 0;
  } else if (a >= 9.2e18) {
    // The cap lies just under the 64-bit maximum, so the llround in the other branch cannot go out
    // of range; infinities end here as well.
    mas = 9'200'000'000'000'000'000;
  } else {
    // Rounding the whole magnitude once, before it is split, lets a carry reach minutes and
    // degrees, so the seconds never show 60.
    mas = std::llround(a);
  }
  return fmt::format("{}{:03}d{:02}m{:02}.{:03}", sign, mas / 3'600'000, mas / 60'000 % 60,
                     mas / 1000 % 60, mas % 1000);
}

Res hms(std::string_view name, Args a) {
  auto x = as_f(a[0]);
  if (!x) return fail(fmt::format("{} on non-number", name));
  return TqValue(hms_str(*x));
}
Res dms(std::string_view name, Args a) {
  auto x = as_f(a[0]);
  if (!x) return fail(fmt::format("{} on non-number", name));
  return TqValue(dms_str(*x));
}
Res hdms(std::string_view, Args a) {
  Arr out;
  for (const TqValue& e : flat_elements(a[0])) {
    auto x = as_f(e);
    // One non-number fails the whole call, and the texts made so far are dropped.
    if (!x) return fail("hdms on non-number");
    out.push_back(TqValue(dms_str(*x)));
  }
  return TqValue(std::move(out));
}

// MJD, MJDTODATE and DATETIME share one function: a date stays a plain number here, with no type
// of its own.
constexpr ScalarFunction kTime[] = {
    {"MJD", 1, 1, "date", date_fn<f_mjd>},
    {"MJDTODATE", 1, 1, "date", date_fn<f_mjd>},
    {"DATETIME", 1, 1, "date", date_fn<f_mjd>},
    {"DATE", 1, 1, "date", date_fn<f_date>},
    {"TIME", 1, 1, "date", date_fn<f_time>},
    {"YEAR", 1, 1, "date", date_fn<f_year>},
    {"MONTH", 1, 1, "date", date_fn<f_month>},
    {"DAY", 1, 1, "date", date_fn<f_day>},
    {"WEEK", 1, 1, "date", date_fn<f_week>},
    {"DOW", 1, 1, "date", date_fn<f_dow>},
    {"WEEKDAY", 1, 1, "date", date_fn<f_dow>},
    {"CDOW", 1, 1, "date", date_fn<f_cdow>},
    {"CWEEKDAY", 1, 1, "date", date_fn<f_cdow>},
    {"CMONTH", 1, 1, "date", date_fn<f_cmonth>},
    {"CDATE", 1, 1, "date", date_fn<f_cdate>},
    {"CTIME", 1, 1, "date", date_fn<f_ctime>},
    {"CTOD", 1, 1, "date", date_fn<f_ctod>},
    {"CDATETIME", 1, 1, "date", date_fn<f_ctod>},
    {"HMS", 1, 1, "angle", hms},
    {"DMS", 1, 1, "angle", dms},
    {"HDMS", 1, 1, "angles", hdms},
};

}  // namespace

// The span views a constant with static lifetime, so callers may keep it.
std::span<const ScalarFunction> time_functions() { return kTime; }

}  // namespace tessaryl::taql::fn
