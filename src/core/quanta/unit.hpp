// Units and quantities: the unit parser with its unit and prefix tables,
// conversion between conforming units, the n-th root and the canonical unit
// text. Pure functions; errors are message texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace tessaryl::quanta {

// Exponents of metre, kilogram, second, ampere, kelvin, mole, candela, radian.
using Exponents = std::array<std::int32_t, 8>;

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

Result<Unit, std::string> parse_unit(std::string_view text);
Result<double, std::string> value_in(const Quantity& q, std::string_view unit_text);
Result<Quantity, std::string> root(const Quantity& q, std::int32_t n);
std::string canonical_string(const Exponents& exponents);

}  // namespace tessaryl::quanta
