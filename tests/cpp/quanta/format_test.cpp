/*
 * Pins the exact text the quantity formatters produce and the strings the two number parsers
 * accept or refuse. Literal tables drive most tests, and quantities built through q() pass through
 * the real unit parser. The expected strings are compared character for character, so a change of
 * rounding, digit count or padding shows up here.
 */
#include "core/quanta/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace tessaryl::quanta {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The result of make is dereferenced unchecked, so the unit must be one that parses.
Quantity q(std::string_view unit, double value) { return *Quantity::make(unit, value); }

// The digits are significant digits, and rounding comes before the choice of notation. At 5 digits
// 12345.6 gives 12346, while 99999.5 rounds up to 100000, needs a sixth digit and becomes 1e+05.
// Trailing zeros are dropped and negative zero loses its sign.
TEST(QuantaFormatTest, FormatG) {
  const struct {
    double v;
    int digits;
    const char* text;
  } cases[] = {
      {0.0, 5, "0"},
      {-0.0, 5, "0"},
      {12345.6, 5, "12346"},
      {123456, 5, "1.2346e+05"},
      {99999.5, 5, "1e+05"},
      {0.1 + 0.2, 5, "0.3"},
      {-2.5e-7, 5, "-2.5e-07"},
      {149597870700, 5, "1.496e+11"},
      {kNaN, 5, "NaN"},
      {1.5, 5, "1.5"},
      {1234.5, 5, "1234.5"},
      {100, 5, "100"},
      {-1, 5, "-1"},
      {9.99995, 5, "10"},
      {0.00001, 5, "0.00001"},  // the switch is at 10^-p, not 10^-5
      {0.000001, 5, "1e-06"},
      {0.000001, 6, "0.000001"},
      {1e20, 5, "1e+20"},
      {6.6741e-11, 5, "6.6741e-11"},
      {6.67408e-11, 6, "6.67408e-11"},
      {1.234567, 6, "1.23457"},
      {1.234567, 5, "1.2346"},
      {123456, 6, "123456"},
      {1234567, 6, "1.23457e+06"},
      {1e100, 5, "1e+100"},
      {-1.25e-100, 5, "-1.25e-100"},
      {5e-324, 5, "4.9407e-324"},
      {1.7976931348623157e308, 5, "1.7977e+308"},
      {0.5, 1, "0.5"},
      {95, 1, "1e+02"},
      {kInf, 5, "inf"},
      {-kInf, 5, "-inf"},
  };
  // The digit count is printed too, because values such as 123456 appear at both 5 and 6 digits.
  for (const auto& c : cases) EXPECT_EQ(format_g(c.v, c.digits), c.text) << c.v << " " << c.digits;
}

TEST(QuantaFormatTest, DisplayForm) {
  EXPECT_EQ(display_form(q("km", 1.5)), "1.5 km");
  // The separating space stays even when the unit is empty.
  EXPECT_EQ(display_form(q("", 2)), "2 ");
  EXPECT_EQ(display_form(q("m", 1.234567)), "1.2346 m");
  EXPECT_EQ(value_with_unit(1.234567, "m", 6), "1.23457 m");
}

// Times print as a time of day with whole days dropped, so 36 h gives 12:00:00 and -0.25 d gives
// 18:00:00. Angles print as signed degrees, minutes and seconds, and other units as a number of
// six significant digits. Seconds are rounded last without a carry, so 59.9 s reads 00:00:60.
TEST(QuantaFormatTest, FormattedForm) {
  const struct {
    const char* unit;
    double value;
    const char* text;
  } cases[] = {
      {"d", 0.75, "18:00:00"},
      {"d", -0.25, "18:00:00"},
      {"h", 36, "12:00:00"},
      {"s", 59.9, "00:00:60"},
      {"s", 32703, "09:05:03"},
      {"min", 90, "01:30:00"},
      {"ms", 1700, "00:00:02"},
      {"yr", 0, "00:00:00"},
      {"deg", 45.5, "+045.30.00"},
      {"deg", -0.5, "-000.30.00"},
      {"deg", -12.0519, "-012.03.07"},
      {"rad", 1, "+057.17.45"},
      {"deg", 359.99999, "+359.59.60"},
      {"arcsec", 3600, "+001.00.00"},
      {"m", 1.5, "1.5 m"},
      {"m", 1.234567, "1.23457 m"},
      {"", 2, "2 "},
      {"Hz", 1, "1 Hz"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatted_form(q(c.unit, c.value)), c.text) << c.unit;
}

TEST(QuantaFormatTest, BranchesOnTheirOwn) {
  EXPECT_EQ(clock_time(51544.5), "12:00:00");
  // Wrapping -1e-17 into one day gives 1 - 1e-17, which a double rounds to exactly 1.0, hence 24
  // hours instead of 0.
  EXPECT_EQ(clock_time(-1e-17), "24:00:00");
  EXPECT_EQ(sexagesimal_angle(std::numbers::pi), "+180.00.00");
  EXPECT_EQ(sexagesimal_angle(-0.0), "+000.00.00");
  // Non-finite inputs format without trapping.
  EXPECT_FALSE(clock_time(kNaN).empty());
  EXPECT_FALSE(clock_time(kInf).empty());
  EXPECT_FALSE(sexagesimal_angle(kNaN).empty());
  EXPECT_FALSE(sexagesimal_angle(-kInf).empty());
}

TEST(QuantaFormatTest, Quoted) {
  EXPECT_EQ(quoted("xyz"), "\"xyz\"");
  EXPECT_EQ(quoted(""), "\"\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("\t\r\n"), "\"\\t\\r\\n\"");
  // The explicit length is needed: built from a plain literal, the view would end at the leading
  // NUL and be empty.
  EXPECT_EQ(quoted(std::string_view("\0\x1b\x7f", 3)), "\"\\u{0}\\u{1b}\\u{7f}\"");
  EXPECT_EQ(quoted("\u00b5\u2028\u00e9"), "\"\u00b5\\u{2028}\u00e9\"");
  EXPECT_EQ(quoted("a\xff"), "\"a\\x{ff}\"");
}

// The whole text must be a number. Overflow gives a signed infinity and underflow gives 0, neither
// being a failure, yet the words inf and nan are refused.
TEST(QuantaFormatTest, ParseDecimal) {
  const struct {
    const char* text;
    double value;
  } good[] = {{"1", 1},          {"-1.5", -1.5}, {"+.5e3", 500},    {"5.", 5},
              {"1e-5", 1e-5},    {"1E+2", 100},  {"007", 7},        {"1e999", kInf},
              {"-1e999", -kInf}, {"1e-999", 0},  {"0.000e99999", 0}};
  for (const auto& c : good) {
    const auto v = parse_decimal(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  for (const char* bad :
       {"", "+", ".", "1e", "e5", "5x", "1.2.3", " 1", "1 ", "inf", "nan", "0x10", "1e+", "--1"})
    EXPECT_FALSE(parse_decimal(bad)) << bad;
}

// Only the number is interpreted here. The unit comes back trimmed but unparsed, which is why
// "-01/01" is an acceptable unit.
TEST(QuantaFormatTest, SplitQuantityString) {
  const struct {
    const char* text;
    double value;
    const char* unit;
  } good[] = {
      {"  -3.5 km/s ", -3.5, "km/s"}, {"12", 12, ""},       {"+.5e3deg", 500, "deg"},
      {"1e5 m", 100000, "m"},         {"1.5km", 1.5, "km"}, {"2000-01/01", 2000, "-01/01"},
  };
  for (const auto& c : good) {
    const auto s = split_quantity_string(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->value, c.value) << c.text;
    EXPECT_EQ(s->unit, c.unit) << c.text;
  }
  // A sign inside the exponent ends the run: "1e" does not parse.
  for (const char* bad : {"1e-5 m", "abc", "", "   ", "+", "5x m", "1e", ".", "-.e1"})
    EXPECT_FALSE(split_quantity_string(bad)) << bad;
}

}  // namespace
}  // namespace tessaryl::quanta
