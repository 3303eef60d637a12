// Units and quantities: the unit parser with its unit and prefix tables,
// conversion between conforming units, the n-th root and the canonical unit
// text. Pure functions over immutable tables; safe from any thread. Errors
// are message texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace tessaryl::quanta {

// Exponents of metre, kilogram, second, ampere, kelvin, mole, candela, radian.
using Exponents = std::array<std::int32_t, 8>;

// Names of the base dimensions in unit text, in the order of `Exponents`.
inline constexpr std::array<std::string_view, 8> kBaseNames = {"m", "kg",  "s",  "A",
                                                               "K", "mol", "cd", "rad"};

// Deepest nesting of parentheses that a unit text may have.
inline constexpr int kMaxUnitNesting = 100;

struct Unit {
  std::string text;       // as written, trimmed
  Exponents exponents{};  // all 0: dimensionless
  double factor = 1.0;    // one unit in SI base units
};

struct Quantity {
  Unit unit;
  double value = 0.0;  // in `unit`; the SI value is value * unit.factor

  static Result<Quantity, std::string> make(std::string_view unit_text, double value);
};

// One row of the unit table: a name, its dimensions and its value in SI.
struct UnitRow {
  std::string_view name;
  Exponents exponents;
  double factor;
};

// One row of the prefix table.
struct Prefix {
  std::string_view symbol;
  std::string_view name;
  double factor;
};

// The tables in lookup order.
std::span<const UnitRow> unit_table();
std::span<const Prefix> prefix_table();

Result<Unit, std::string> parse_unit(std::string_view text);

// The value of `q` in the unit `unit_text`; fails when that text does not
// parse or does not conform to the unit of `q`.
Result<double, std::string> value_in(const Quantity& q, std::string_view unit_text);

// The n-th root in SI base units. Fails for n = 0 and when n does not divide
// every exponent ("cannot take root 2 of unit m").
Result<Quantity, std::string> root(const Quantity& q, std::int32_t n);

std::string canonical_string(const Exponents& exponents);

// Exponent arithmetic that refuses results beyond the 32-bit range.
std::optional<Exponents> add_exponents(const Exponents& a, const Exponents& b);
std::optional<Exponents> subtract_exponents(const Exponents& a, const Exponents& b);
std::optional<Exponents> scale_exponents(const Exponents& a, std::int64_t k);

// `text` without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view text);

// Whether `c` has the Unicode Alphabetic property.
bool is_alphabetic(char32_t c);

}  // namespace tessaryl::quanta
