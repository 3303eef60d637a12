/*
 * Turns numbers, quantities and strings into display text, and reads decimal text back. format_g
 * does the rounding for every value shown with its unit; formatted_form instead sends times to
 * clock_time and angles to sexagesimal_angle. In the other direction split_quantity_string cuts
 * the number off the front, has parse_decimal judge it and keeps the rest as the unit. Text that
 * does not parse gives nullopt. The functions share no mutable state.
 */
#include "core/quanta/format.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <system_error>

#include "core/base/utf8.hpp"

namespace tessaryl::quanta {
namespace {

// Compared as a whole, so a unit that combines time with anything else does not count as a time.
constexpr Exponents kSecond{0, 0, 1, 0, 0, 0, 0, 0};
constexpr Exponents kRadian{0, 0, 0, 0, 0, 0, 0, 1};

// Controls, line and paragraph separators and invisible format characters
// are shown escaped.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  return !(c == 0xad || (c >= 0x200b && c <= 0x200f) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff ||
           c == 0xfffe || c == 0xffff);
}

void strip_zeros(std::string& s) {
  // Without a decimal point the zeros are significant: 1000 must not shrink to 1.
  if (s.find('.') == std::string::npos) return;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
}

// 10^e for any decimal exponent of a finite double.
double pow10(int e) { return std::pow(10.0, static_cast<double>(e)); }

}  // namespace

std::string format_g(double v, int digits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero has to leave here, since its logarithm below would be minus infinity. A negative zero
  // also prints as 0.
  if (v == 0) return "0";
  const int p = digits < 1 ? 1 : digits;
  const double a = std::fabs(v);
  // The decimal exponent of the leading digit: 1234.5 gives 3.
  int e = static_cast<int>(std::floor(std::log10(a)));
  const double scale = pow10(p - 1);
  // Near the ends of the double range scale × a or 10^e leaves it: divide
  // in an order that stays inside.
  double scaled;
  if (e < -290)
    scaled = scale * (a * 1e100) / pow10(e + 100);
  else if (e > 290)
    scaled = scale * (a / pow10(e));
  else
    scaled = scale * a / pow10(e);
  // Rounds to p significant digits and brings the result back to one digit before the point.
  double m = std::round(scaled) / scale;
  // Rounding can carry into a new digit: 999.96 at 4 digits gives 10000 / 1000 = 10, which becomes
  // 1 with e = 3 and prints as 1000.
  if (m >= 10) {
    m /= 10;
    ++e;
  }
  std::string out = v < 0 ? "-" : "";
  // The rounded exponent decides the form: at 3 digits 1234.5 has e = 3, which is not below p, and
  // prints as 1.23e+03.
  if (-p <= e && e < p) {
    std::string fixed = fmt::format("{:.{}f}", pow10(e) * m, std::max(p - e - 1, 0));
    strip_zeros(fixed);
    return out + fixed;
  }
  std::string mantissa = fmt::format("{:.{}f}", m, p - 1);
  strip_zeros(mantissa);
  return out + mantissa + fmt::format("e{}{:02d}", e < 0 ? '-' : '+', e < 0 ? -e : e);
}

std::string value_with_unit(double value, std::string_view unit_text, int digits) {
  return format_g(value, digits) + " " + std::string(unit_text);
}

std::string display_form(const Quantity& q) { return value_with_unit(q.value, q.unit.text, 5); }

std::string formatted_form(const Quantity& q) {
  // The factor brings the value to seconds, and clock_time takes days.
  if (q.unit.exponents == kSecond) return clock_time(q.value * q.unit.factor / 86400);
  if (q.unit.exponents == kRadian) return sexagesimal_angle(q.value * q.unit.factor);
  return value_with_unit(q.value, q.unit.text, 6);
}

// The fields stay doubles so that NaN and infinite inputs format without an
// integer conversion; adding 0.0 turns a rounded -0 into 0.
std::string clock_time(double days) {
  // Whole days are dropped and a negative fraction wraps to the day before's clock: -0.25 days
  // shows as 18:00:00.
  double f = days - std::trunc(days);
  if (f < 0) f += 1;
  const double s = 86400 * f;
  const double hour = std::floor(s / 3600);
  const double minute = std::floor((s - 3600 * hour) / 60);
  const double second = std::round(s - 3600 * hour - 60 * minute) + 0.0;
  return fmt::format("{:02.0f}:{:02.0f}:{:02.0f}", hour, minute, second);
}

std::string sexagesimal_angle(double radians) {
  const double d = radians * 180 / std::numbers::pi;
  const double a = std::fabs(d);
  const double whole = std::floor(a);
  const double r = a - whole;
  const double minute = std::floor(60 * r);
  const double second = std::round(3600 * r - 60 * minute) + 0.0;
  // The sign comes from d, not from whole, so an angle between -1 and 0 degrees keeps its minus in
  // front of 000.
  return fmt::format("{}{:03.0f}.{:02.0f}.{:02.0f}", d < 0 ? '-' : '+', whole, minute, second);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    const std::size_t len = utf8::decode(s, i, c);
    // A length of 0 marks a byte that does not decode. It alone is escaped, ff as \x{ff}, and
    // decoding resumes at the next byte, so valid text after it survives.
    if (len == 0) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (printable(c))
          out.append(s.substr(i, len));
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const auto digit = [&](std::size_t k) {
    return k < text.size() && text[k] >= '0' && text[k] <= '9';
  };
  const std::size_t int_start = i;
  while (digit(i)) ++i;
  const std::size_t int_end = i;
  std::size_t frac_start = i, frac_end = i;
  if (i < text.size() && text[i] == '.') {
    frac_start = ++i;
    while (digit(i)) ++i;
    frac_end = i;
  }
  // One side of the point may be empty, but not both: "5." and ".5" pass, "." does not.
  if (int_end == int_start && frac_end == frac_start) return std::nullopt;
  std::int64_t exp = 0;  // saturated: only its sign and size matter beyond 10^9
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (!digit(i)) return std::nullopt;
    while (digit(i)) {
      // Further digits are still consumed but no longer counted, which keeps exp below 10^10 and
      // clear of overflow.
      if (exp < 1000000000) exp = exp * 10 + (text[i] - '0');
      ++i;
    }
    if (exp_negative) exp = -exp;
  }
  // The number must fill the whole text; neither trailing characters nor spaces are tolerated.
  if (i != text.size()) return std::nullopt;

  // from_chars takes no '+' sign; the sign is applied afterwards.
  const std::string_view body = text.substr(int_start);
  double v = 0;
  // The scan above has already refused the inf and nan spellings that from_chars would take.
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the decimal magnitude of the first significant
    // digit tells which.
    std::size_t k = int_start;
    while (k < int_end && text[k] == '0') ++k;
    std::int64_t magnitude;
    if (k < int_end) {
      // For 12e400 this is 2 + 400 = 402, an overflow.
      magnitude = static_cast<std::int64_t>(int_end - k) + exp;
    } else {
      std::size_t z = frac_start;
      while (z < frac_end && text[z] == '0') ++z;
      // For 0.001e-400 two zeros are skipped, giving -400 - 2 = -402, an underflow to 0.
      magnitude = exp - static_cast<std::int64_t>(z - frac_start);
    }
    v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // Applied to zero and infinity as well, so "-0" gives a negative zero.
  return negative ? -v : v;
}

std::optional<SplitQuantity> split_quantity_string(std::string_view text) {
  const std::string_view t = trim_space(text);
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t start = i;
  // Letting x into the run makes "0x10" fail in parse_decimal instead of passing as 0 with the
  // unit "x10".
  while (i < t.size() &&
         ((t[i] >= '0' && t[i] <= '9') || t[i] == '.' || t[i] == 'e' || t[i] == 'E' || t[i] == 'x'))
    ++i;
  if (i == start) return std::nullopt;
  const auto v = parse_decimal(t.substr(0, i));
  if (!v) return std::nullopt;
  // "12.5 km" gives 12.5 and "km"; a bare number gives an empty unit. The unit text is not checked
  // here.
  return SplitQuantity{*v, std::string(trim_space(t.substr(i)))};
}

}  // namespace tessaryl::quanta
