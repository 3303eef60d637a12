// Text forms of numbers and quantities: the number formatter `format_g`, the
// display and formatted forms of a quantity (with the clock-time and angle
// branches on their own), the quoted form of texts in messages, and the
// splitter of "value unit" texts. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/quanta/unit.hpp"

namespace tessaryl::quanta {

// `v` with `digits` significant digits (digits >= 1): fixed notation for
// decimal exponents in [-digits, digits), else d.ddde+XX; trailing zeros and a
// trailing point removed. 0 gives "0", NaN "NaN", infinities "inf", "-inf".
std::string format_g(double v, int digits);

// format_g of the value, a blank and the unit text ("2 " when dimensionless).
std::string value_with_unit(double value, std::string_view unit_text, int digits);

// The display form: value_with_unit with 5 significant digits.
std::string display_form(const Quantity& q);

// The formatted form: clock time for time units, sexagesimal degrees for
// angle units, else value_with_unit with 6 significant digits.
std::string formatted_form(const Quantity& q);

// The time of day of `days` as hh:mm:ss (whole days dropped, negative
// values counted back from the next midnight, the second rounded and not
// carried).
std::string clock_time(double days);

// `radians` as sign, degrees, minutes and seconds: +045.30.00 (the second
// rounded and not carried).
std::string sexagesimal_angle(double radians);

// `s` between double quotes with \" \\ \t \r \n escaped, other control and
// non-printing characters as \u{hex}, and bytes that are not UTF-8 as \x{hex}.
std::string quoted(std::string_view s);

// A decimal floating-point number: optional sign, digits with an optional
// point (at least one digit), optional e or E with an optionally signed run
// of digits. Nothing else (no blanks, no "inf" or "nan").
std::optional<double> parse_decimal(std::string_view text);

struct SplitQuantity {
  double value;
  std::string unit;  // trimmed, possibly empty
};

// Splits "-3.5 km/s" into -3.5 and "km/s"; no result when the text does not
// start with a number (after one optional sign).
std::optional<SplitQuantity> split_quantity_string(std::string_view text);

}  // namespace tessaryl::quanta
