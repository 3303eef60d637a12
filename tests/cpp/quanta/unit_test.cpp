/*
 * Follows a unit from its text to exponents over eight base dimensions plus a scale factor, and on
 * to conversions and roots of quantities. parsed() and parse_error() wrap the same parser for the
 * cases expected to succeed and to fail. The unit and prefix tables here mirror the library's
 * tables row by row, in the same order, so a row added or moved there has to change here as well.
 * Exponent arithmetic is tested both directly and through the parser, since each must refuse
 * results outside 32 bits.
 */
#include "core/quanta/unit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace tessaryl::quanta {
namespace {

constexpr double kPi = std::numbers::pi;

// A failed parse is reported but does not stop the test: a default Unit is returned so that the
// remaining table rows still run.
Unit parsed(std::string_view text) {
  auto r = parse_unit(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : Unit{};
}

// An unexpected success returns an empty string, which matches none of the expected messages, so
// the caller's comparison fails as well.
std::string parse_error(std::string_view text) {
  auto r = parse_unit(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

struct UnitCase {
  const char* name;
  // Written the way canonical_string prints exponents, with rad counted as a base dimension.
  const char* dims;
  // Multiplies a value in this unit to give base units, so 1 km is 1000 m. The mass base is kg,
  // which is why g has 0.001.
  double factor;
};

// Every row of the unit table: its dimensions as canonical text and factor.
constexpr UnitCase kUnitCases[] = {
    {"pct", "", 0.01},
    {"%", "", 0.01},
    {"ppm", "", 1e-6},
    {"m", "m", 1},
    {"kg", "kg", 1},
    {"s", "s", 1},
    {"A", "A", 1},
    {"K", "K", 1},
    {"mol", "mol", 1},
    {"cd", "cd", 1},
    {"rad", "rad", 1},
    {"km", "m", 1000},
    {"cm", "m", 0.01},
    {"mm", "m", 0.001},
    {"um", "m", 1e-6},
    {"\u00b5m", "m", 1e-6},
    {"nm", "m", 1e-9},
    {"pm", "m", 1e-12},
    {"inch", "m", 0.0254},
    {"ft", "m", 0.3048},
    {"mi", "m", 1609.344},
    {"au", "m", 149597870700},
    {"ly", "m", 9460730472580800},
    {"pc", "m", 3.085677581491367e16},
    {"kpc", "m", 3.085677581491367e19},
    {"Mpc", "m", 3.085677581491367e22},
    {"g", "kg", 0.001},
    {"mg", "kg", 1e-6},
    {"ug", "kg", 1e-9},
    {"\u00b5g", "kg", 1e-9},
    {"t", "kg", 1000},
    {"ms", "s", 0.001},
    {"us", "s", 1e-6},
    {"ns", "s", 1e-9},
    {"min", "s", 60},
    {"h", "s", 3600},
    {"hr", "s", 3600},
    {"d", "s", 86400},
    {"day", "s", 86400},
    {"yr", "s", 31557600},
    {"Hz", "s-1", 1},
    {"N", "m.kg.s-2", 1},
    {"J", "m2.kg.s-2", 1},
    {"W", "m2.kg.s-3", 1},
    {"Pa", "m-1.kg.s-2", 1},
    {"T", "kg.s-2.A-1", 1},
    {"V", "m2.kg.s-3.A-1", 1},
    {"Wb", "m2.kg.s-2.A-1", 1},
    {"C", "s.A", 1},
    {"F", "m-2.kg-1.s4.A2", 1},
    {"Jy", "kg.s-2", 1e-26},
    {"deg", "rad", 0.017453292519943295},
    {"arcmin", "rad", 0.0002908882086657216},
    {"arcsec", "rad", 4.84813681109536e-6},
    {"mas", "rad", 4.8481368110953594e-9},
};

TEST(QuantaUnitTest, EveryTableRowParsesToItsDimensionsAndFactor) {
  // Stops the test on a size mismatch, which keeps the indexing below within both tables and
  // catches a row added on one side only.
  ASSERT_EQ(unit_table().size(), std::size(kUnitCases));
  for (std::size_t i = 0; i < std::size(kUnitCases); ++i) {
    const UnitCase& c = kUnitCases[i];
    EXPECT_EQ(unit_table()[i].name, c.name);
    const Unit u = parsed(c.name);
    EXPECT_EQ(u.text, c.name);
    EXPECT_EQ(canonical_string(u.exponents), c.dims) << c.name;
    // The comparison allows a few units in the last place, since a factor may be reached through
    // rounded multiplications.
    EXPECT_DOUBLE_EQ(u.factor, c.factor) << c.name;
  }
}

struct PrefixCase {
  const char* symbol;
  const char* name;
  double factor;
};

constexpr PrefixCase kPrefixCases[] = {
    {"da", "deca", 10},    {"Y", "yotta", 1e24},  {"Z", "zetta", 1e21},      {"E", "exa", 1e18},
    {"P", "peta", 1e15},   {"T", "tera", 1e12},   {"G", "giga", 1e9},        {"M", "mega", 1e6},
    {"k", "kilo", 1e3},    {"h", "hecto", 100},   {"d", "deci", 0.1},        {"c", "centi", 0.01},
    {"m", "milli", 0.001}, {"u", "micro", 1e-6},  {"\u00b5", "micro", 1e-6}, {"n", "nano", 1e-9},
    {"p", "pico", 1e-12},  {"f", "femto", 1e-15}, {"a", "atto", 1e-18},      {"z", "zepto", 1e-21},
    {"y", "yocto", 1e-24},
};

// The prefix is put before rad, a base unit of factor 1, so the unit's factor is the prefix's own.
// The case "darad" also checks that da is read as one prefix: prefixes may be stacked, and d
// followed by a would give 1e-19 instead of 10.
TEST(QuantaUnitTest, EveryPrefixScalesAUnit) {
  ASSERT_EQ(prefix_table().size(), std::size(kPrefixCases));
  for (std::size_t i = 0; i < std::size(kPrefixCases); ++i) {
    const PrefixCase& c = kPrefixCases[i];
    EXPECT_EQ(prefix_table()[i].symbol, c.symbol);
    EXPECT_EQ(prefix_table()[i].name, c.name);
    // The table's own factor must match exactly; only the parsed one below gets a tolerance.
    EXPECT_EQ(prefix_table()[i].factor, c.factor);
    const Unit u = parsed(std::string(c.symbol) + "rad");
    EXPECT_EQ(canonical_string(u.exponents), "rad");
    EXPECT_DOUBLE_EQ(u.factor, c.factor) << c.symbol;
  }
}

struct ParseCase {
  const char* text;
  // What Unit::text must hold: the input without outer blanks but otherwise as typed, so "kg*m"
  // keeps its star.
  const char* trimmed;
  const char* dims;
  double factor;
};

// An exponent applies to the prefixed unit as a whole, so km2 is (1000 m)^2 with factor 1e6, not
// 1000. A sign or caret without digits counts as exponent 1, m0 leaves no dimension, and blank
// text is a dimensionless unit of factor 1. Prefixes multiply: kkm is 1000 * 1000, and mJy is
// 0.001 * 1e-26.
constexpr ParseCase kParseCases[] = {
    {"", "", "", 1},
    {"   ", "", "", 1},
    {"  km\t", "km", "m", 1000},
    {"m/s", "m/s", "m.s-1", 1},
    {"m/s2", "m/s2", "m.s-2", 1},
    {"kg.m2.s-2", "kg.m2.s-2", "m2.kg.s-2", 1},
    {"kg*m", "kg*m", "m.kg", 1},
    {"m/s.kg", "m/s.kg", "m.kg.s-1", 1},  // (m/s).kg
    {"(m/s)2", "(m/s)2", "m2.s-2", 1},
    {"(m/s)^-2", "(m/s)^-2", "m-2.s2", 1},
    {"m^2", "m^2", "m2", 1},
    {"m-2", "m-2", "m-2", 1},
    {"m^-2", "m^-2", "m-2", 1},
    {"m-", "m-", "m", 1},
    {"m^", "m^", "m", 1},
    {"m0", "m0", "", 1},
    {"km2", "km2", "m2", 1e6},
    {"dam", "dam", "m", 10},
    {"dm", "dm", "m", 0.1},
    {"kkm", "kkm", "m", 1e6},
    {"kHz", "kHz", "s-1", 1000},
    {"mJy", "mJy", "kg.s-2", 1e-29},
    {"\u00b5s", "\u00b5s", "s", 1e-6},
    {"us", "us", "s", 1e-6},
    {"((m))", "((m))", "m", 1},
    {"m3/(kg.s2)", "m3/(kg.s2)", "m3.kg-1.s-2", 1},
};

TEST(QuantaUnitTest, ParsesTheGrammar) {
  for (const ParseCase& c : kParseCases) {
    const Unit u = parsed(c.text);
    EXPECT_EQ(u.text, c.trimmed);
    EXPECT_EQ(canonical_string(u.exponents), c.dims) << c.text;
    EXPECT_DOUBLE_EQ(u.factor, c.factor) << c.text;
  }
}

// Several of these names also have a prefixed reading that must lose: cd as a hundredth of a day
// (864 s), ft as 1e-15 tonnes, mas as a stacked milli and atto second. T, h and d are prefix
// symbols as well.
TEST(QuantaUnitTest, ExactNamesWinOverPrefixedReadings) {
  const struct {
    const char* name;
    const char* dims;
    double factor;
  } cases[] = {{"cd", "cd", 1},
               {"pc", "m", 3.085677581491367e16},
               {"mas", "rad", 4.8481368110953594e-9},
               {"min", "s", 60},
               {"ft", "m", 0.3048},
               {"T", "kg.s-2.A-1", 1},
               {"Pa", "m-1.kg.s-2", 1},
               {"h", "s", 3600},
               {"d", "s", 86400}};
  for (const auto& c : cases) {
    const Unit u = parsed(c.name);
    EXPECT_EQ(canonical_string(u.exponents), c.dims) << c.name;
    EXPECT_DOUBLE_EQ(u.factor, c.factor) << c.name;
  }
}

// Text left over after a complete unit is reported by quoting the whole trimmed input. A missing
// name quotes the character found in its place, or nothing at the end, and an unknown unit quotes
// just that name, as "m.x" shows. Control characters and bad bytes appear escaped.
TEST(QuantaUnitTest, ParseErrors) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"m s", "invalid unit string \"m s\""},
      {" m) ", "invalid unit string \"m)\""},
      {"m2x", "invalid unit string \"m2x\""},
      {"m.x", "unknown unit \"x\""},
      {"()", "expected a unit name, found \")\""},
      {"(m", "unbalanced parentheses in unit"},
      {"(m.s", "unbalanced parentheses in unit"},
      {"m/", "expected a unit name, found \"\""},
      {"m.", "expected a unit name, found \"\""},
      {"3m", "expected a unit name, found \"3\""},
      {"m/\t", "expected a unit name, found \"\""},  // trailing blanks are trimmed
      {"m/_", "expected a unit name, found \"_\""},
      {"m\"", "invalid unit string \"m\\\"\""},
      {"xyz", "unknown unit \"xyz\""},
      {"ha", "unknown unit \"ha\""},
      {"\u00e9t\u00e9", "unknown unit \"\u00e9t\u00e9\""},  // letters beyond ASCII form names
      {"m\x01", "invalid unit string \"m\\u{1}\""},
      {"m\xff", "invalid unit string \"m\\x{ff}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(QuantaUnitTest, DeepNestingIsAnErrorNotACrash) {
  // Exactly the permitted depth must still parse; one more pair around it must not.
  const std::string ok =
      std::string(kMaxUnitNesting, '(') + "m" + std::string(kMaxUnitNesting, ')');
  EXPECT_EQ(canonical_string(parsed(ok).exponents), "m");
  const std::string deep = "(" + ok + ")";
  EXPECT_EQ(parse_error(deep), "unit parentheses nested deeper than 100 levels");
  // A million unclosed parentheses must give the depth error rather than the unbalanced one, so
  // the limit has to act on the way in. Recursing through all of them could exhaust the stack. The
  // messages spell out 100, so they change along with kMaxUnitNesting.
  const std::string huge(1000000, '(');
  EXPECT_EQ(parse_error(huge), "unit parentheses nested deeper than 100 levels");
}

TEST(QuantaUnitTest, ExponentsBeyondThe32BitRangeAreRefused) {
  EXPECT_EQ(canonical_string(parsed("m2147483647").exponents), "m2147483647");
  EXPECT_EQ(canonical_string(parsed("m-2147483647").exponents), "m-2147483647");
  EXPECT_EQ(parse_error("m2147483648"), "unit exponent out of range in \"m2147483648\"");
  // This number does not fit in 64 bits either, so the digits have to be checked while they are
  // gathered, not afterwards.
  EXPECT_EQ(parse_error("m99999999999999999999"),
            "unit exponent out of range in \"m99999999999999999999\"");
  // Each exponent fits by itself, but 65536 * 65536 is 2^32. The next two cases leave the range by
  // addition (2147483647 + 1) and by subtraction (-2147483647 - 2).
  EXPECT_EQ(parse_error("(m65536)65536"), "unit exponent out of range in \"(m65536)65536\"");
  EXPECT_EQ(parse_error("m2147483647.m"), "unit exponent out of range in \"m2147483647.m\"");
  EXPECT_EQ(parse_error("m-2147483647/m2"), "unit exponent out of range in \"m-2147483647/m2\"");
}

TEST(QuantaUnitTest, ExponentArithmeticIsChecked) {
  const Exponents big{std::numeric_limits<std::int32_t>::max(), 0, 0, 0, 0, 0, 0, 0};
  const Exponents one{1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(add_exponents(big, one));
  // The difference is -2147483649, one below the smallest 32-bit value.
  EXPECT_FALSE(subtract_exponents(Exponents{-2, 0, 0, 0, 0, 0, 0, 0}, big));
  EXPECT_EQ(*subtract_exponents(one, one), Exponents{});
  EXPECT_FALSE(scale_exponents(big, 2));
  EXPECT_FALSE(scale_exponents(one, std::int64_t{1} << 40));
  // The factor does not fit in 32 bits but every product is 0, so the range check must look at the
  // products and not at the factor.
  EXPECT_EQ(*scale_exponents(Exponents{}, std::int64_t{1} << 40), Exponents{});
  EXPECT_EQ((*scale_exponents(one, -3))[0], -3);
}

// The value stays in the unit given: 1.5 is not scaled to 1500, and the factor is kept beside it.
// A parse error comes through with its message unchanged.
TEST(QuantaUnitTest, QuantityMakeKeepsTheTrimmedText) {
  auto q = Quantity::make(" km ", 1.5);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->unit.text, "km");
  EXPECT_EQ(q->value, 1.5);
  EXPECT_EQ(q->unit.factor, 1000);
  auto bad = Quantity::make("xyz", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown unit \"xyz\"");
}

// The value is multiplied by the source factor and divided by the target's: 36 h is 36 * 3600 /
// 86400 = 1.5 d. The target text may have outer blanks.
TEST(QuantaUnitTest, ValueIn) {
  EXPECT_EQ(*value_in(*Quantity::make("km", 1), "m"), 1000);
  EXPECT_DOUBLE_EQ(*value_in(*Quantity::make("deg", 90), "rad"), kPi / 2);
  EXPECT_DOUBLE_EQ(*value_in(*Quantity::make("h", 36), " d "), 1.5);
  // Differing dimensions are an error that names the requested unit first and the quantity's own
  // unit second.
  auto r = value_in(*Quantity::make("m", 1), "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unit s is not conforming to m");
  auto bad = value_in(*Quantity::make("m", 1), "m s");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid unit string \"m s\"");
}

// The value goes to base units before the root is taken: 4 km2 is 4e6 m2, whose square root is
// 2000 m. The result therefore has factor 1 and a canonical unit text rather than the text typed.
TEST(QuantaUnitTest, Root) {
  auto r = root(*Quantity::make("km2", 4), 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 2000);
  EXPECT_EQ(r->unit.factor, 1);
  EXPECT_EQ(r->unit.text, "m");
  // A negative index gives the reciprocal and turns the exponents' signs: root -1 of 2 m is 0.5
  // m-1.
  r = root(*Quantity::make("m", 2), -1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 0.5);
  EXPECT_EQ(r->unit.text, "m-1");
  r = root(*Quantity::make("m3.s-6", 8), 3);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->value, 2);
  EXPECT_EQ(r->unit.text, "m.s-2");
  r = root(*Quantity::make("", 9), 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 3);
  EXPECT_EQ(r->unit.text, "");
}

// Every exponent has to be divisible by the index. In m3/s the 3 is divisible by 3, but the -1 of
// the second is not, so the whole root is refused. The message quotes the unit as typed.
TEST(QuantaUnitTest, RootRefusesAnIndexThatDoesNotDivideTheExponents) {
  const struct {
    const char* unit;
    std::int32_t n;
    const char* message;
  } cases[] = {
      {"m", 2, "cannot take root 2 of unit m"},
      {"m3/s", 3, "cannot take root 3 of unit m3/s"},
      {"m-3", -2, "cannot take root -2 of unit m-3"},
      {"m-2147483647/m", -1, "cannot take root -1 of unit m-2147483647/m"},
      {"m", 0, "root: zero index"},
  };
  for (const auto& c : cases) {
    auto q = Quantity::make(c.unit, 9);
    if (!q) {
      // m-2147483647/m does not parse (its exponent leaves the range); build it.
      q = Quantity{Unit{c.unit, {std::numeric_limits<std::int32_t>::min(), 0, 0, 0, 0, 0, 0, 0}, 1},
                   9};
    }
    auto r = root(*q, c.n);
    ASSERT_FALSE(r) << c.unit;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(QuantaUnitTest, CanonicalString) {
  EXPECT_EQ(canonical_string(Exponents{}), "");
  EXPECT_EQ(canonical_string(parsed("N").exponents), "m.kg.s-2");
  EXPECT_EQ(canonical_string(parsed("F").exponents), "m-2.kg-1.s4.A2");
  // Dimensions print in a fixed order whatever order was typed; zero exponents are left out and an
  // exponent of 1 is not written.
  EXPECT_EQ(canonical_string(parsed("mol.cd.K.rad3").exponents), "K.mol.cd.rad3");
}

TEST(QuantaUnitTest, TrimAndAlphabetic) {
  EXPECT_EQ(trim_space(" \t\u00a0km\u3000\n"), "km");
  EXPECT_EQ(trim_space("\u2003"), "");
  EXPECT_TRUE(is_alphabetic(U'\u00b5'));
  EXPECT_TRUE(is_alphabetic(U'\u00e9'));
  EXPECT_TRUE(is_alphabetic(U'\u4e2d'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_FALSE(is_alphabetic(U'5'));
  EXPECT_FALSE(is_alphabetic(U'\u00b0'));  // degree sign
  EXPECT_FALSE(is_alphabetic(U'\u0660'));  // Arabic-Indic digit zero
}

}  // namespace
}  // namespace tessaryl::quanta
