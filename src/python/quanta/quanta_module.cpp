/*
 * Turns Python arguments into core quantities, applies unit-aware maths to them and wraps the
 * results as Python Quantity instances. A bound function first passes its arguments through
 * expect_quantity, float_argument or int32_argument, which raise Python errors on a mismatch, then
 * works on value, factor and exponents, and ends in make_quantity. Core results that can fail go
 * through value_or_raise, so a core message surfaces as RuntimeError. The value times the unit's
 * factor is the SI value, and comparisons are made on that. add_quanta_submodule ties this
 * together and must register the class before it builds the dicts of constants, prefixes and
 * units, which already hold instances.
 */
#include "python/quanta/quanta_module.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/quanta/calendar.hpp"
#include "core/quanta/format.hpp"
#include "core/quanta/unit.hpp"
#include "python/errors.hpp"
#include "python/quanta/quantity_class.hpp"
#include "python/to_record.hpp"

namespace py = pybind11;

namespace tessaryl::python {

using quanta::Quantity;

namespace {

// Relies on float_of leaving no pending Python error, so the TypeError raised here, which names
// the argument, is the one the caller sees.
double float_argument(py::handle obj, const char* name) {
  const auto v = float_of(obj);
  if (!v)
    raise(PyErrorKind::Type, std::string("argument '") + name + "': '" + type_name(obj) +
                                 "' object cannot be cast as 'float'");
  return *v;
}

// Accepts Python ints only: a float such as 2.0 is a TypeError, while a bool passes because it is
// a subclass of int.
std::int32_t int32_argument(py::handle obj, const char* name) {
  if (!PyLong_Check(obj.ptr()))
    raise(PyErrorKind::Type, std::string("argument '") + name + "': '" + type_name(obj) +
                                 "' object cannot be cast as 'int'");
  int overflow = 0;
  // An int too large for long long sets `overflow` and returns -1 without a Python error. The flag
  // must therefore be tested as well as the range, or such a value would be taken for -1.
  const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max())
    raise(PyErrorKind::Overflow,
          std::string("argument '") + name + "': value out of range for a 32-bit integer");
  return static_cast<std::int32_t>(v);
}

// Two characters of a month or day field: two digits, or a sign and a digit.
std::optional<std::int64_t> date_field(std::string_view s) {
  // Both characters are read unchecked, so the caller must pass exactly two. "07" gives 7 and "-5"
  // gives -5; a blank or a letter gives nothing.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digit(s[0]) && digit(s[1])) return (s[0] - '0') * 10 + (s[1] - '0');
  if ((s[0] == '+' || s[0] == '-') && digit(s[1])) return s[0] == '-' ? -(s[1] - '0') : s[1] - '0';
  return std::nullopt;
}

// "YYYY-MM-DD" or "YYYY/MM/DD", optionally followed by a blank, "/" or "T"
// and "hh:mm:ss": the MJD, or nothing when the text is not a date.
std::optional<double> date_mjd(std::string_view t) {
  // Ten characters cover the whole date part, which makes the fixed indexes and both two-character
  // fields below valid.
  if (t.size() < 10) return std::nullopt;
  std::int64_t year = 0;
  for (int i = 0; i < 4; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    year = year * 10 + (t[i] - '0');
  }
  // The second separator must equal the first, so "2000-01/02" is not taken for a date.
  if ((t[4] != '-' && t[4] != '/') || t[7] != t[4]) return std::nullopt;
  const auto month = date_field(t.substr(5, 2));
  const auto day = date_field(t.substr(8, 2));
  if (!month || !day) return std::nullopt;
  double time_of_day = 0;
  if (t.size() > 10) {
    if (t[10] != ' ' && t[10] != '/' && t[10] != 'T') return std::nullopt;
    double hms[3];
    std::string_view rest = t.substr(11);
    for (int k = 0; k < 3; ++k) {
      const std::size_t colon = rest.find(':');
      // Hours and minutes must each end in a colon, so "12:30" alone is refused; only the seconds
      // may run to the end of the text.
      if (colon == std::string_view::npos && k < 2) return std::nullopt;
      const auto v = quanta::parse_decimal(rest.substr(0, colon));
      if (!v) return std::nullopt;
      hms[k] = *v;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    // The clock time becomes a fraction of a day: 12:00:00 gives 43200 / 86400 = 0.5. No upper
    // limit is set on the fields here, so 24:00:00 adds one whole day.
    time_of_day = (3600 * hms[0] + 60 * hms[1] + hms[2]) / 86400;
  }
  // 40587 is the MJD of 1970-01-01, the day from which civil days are counted. For 2000-01-01
  // 12:00:00 that is 10957 + 40587 + 0.5 = 51544.5.
  return static_cast<double>(quanta::civil_days(year, *month, *day) + 40587) + time_of_day;
}

// The unit argument selects the form: with one, the value must convert to a float; with None, the
// value must be a text that carries its own unit or is a date.
py::object quantity(py::handle value, py::handle unit) {
  if (!unit.is_none()) {
    const auto v = float_of(value);
    if (!v) raise(PyErrorKind::Type, "quantity: value must be a number or string");
    if (!PyUnicode_Check(unit.ptr())) raise(PyErrorKind::Type, "quantity: unit must be a string");
    return make_quantity(value_or_raise(Quantity::make(utf8_of(unit), *v)));
  }
  if (!PyUnicode_Check(value.ptr())) {
    // A bare number gets its own message, since what it lacks is the unit and not a usable type.
    if (float_of(value)) raise(PyErrorKind::Type, "quantity: a unit is required");
    raise(PyErrorKind::Type, "quantity: value must be a number or string");
  }
  const std::string text = utf8_of(value);
  // Dates are tried before the split into number and unit, because a date also starts with digits.
  // Only the date test gets the trimmed text; the split and its error message use the text as
  // given.
  if (const auto mjd = date_mjd(quanta::trim_space(text)))
    return make_quantity(value_or_raise(Quantity::make("d", *mjd)));
  const auto split = quanta::split_quantity_string(text);
  if (!split) raise(PyErrorKind::Value, "invalid quantity string " + quanta::quoted(text));
  return make_quantity(value_or_raise(Quantity::make(split->unit, split->value)));
}

// Reads back what Quantity.to_dict writes. A missing key is a ValueError and a value of the wrong
// type a TypeError; "value" is checked completely before "unit" is looked at.
py::object from_dict(py::handle d) {
  if (!PyDict_Check(d.ptr()))
    raise(PyErrorKind::Type,
          "argument 'd': '" + type_name(d) + "' object cannot be cast as 'dict'");
  const auto dict = py::reinterpret_borrow<py::dict>(d);
  if (!dict.contains("value")) raise(PyErrorKind::Value, "from_dict: missing 'value'");
  const auto v = float_of(dict["value"]);
  if (!v) raise(PyErrorKind::Type, "from_dict: 'value' must be a number");
  if (!dict.contains("unit")) raise(PyErrorKind::Value, "from_dict: missing 'unit'");
  const py::object unit = dict["unit"];
  if (!PyUnicode_Check(unit.ptr())) raise(PyErrorKind::Type, "from_dict: 'unit' must be a string");
  return make_quantity(value_or_raise(Quantity::make(utf8_of(unit), *v)));
}

// The x and y of near and nearabs: SI values.
std::pair<double, double> si_values(const Quantity& a, const Quantity& b) {
  // For 1.5 km and 1500 m both numbers come out as 1500, so quantities in different units can be
  // compared directly.
  return {a.value * a.unit.factor, b.value * b.unit.factor};
}

// Quantities of different dimensions are simply not near; that is a False, not an error. `prec` is
// converted before this test, so a bad precision raises in either case.
bool near(py::handle a, py::handle b, py::handle prec) {
  const Quantity& qa = expect_quantity(a);
  const Quantity& qb = expect_quantity(b);
  const double p = prec.is_none() ? 1e-13 : float_argument(prec, "prec");
  if (qa.unit.exponents != qb.unit.exponents) return false;
  const auto [x, y] = si_values(qa, qb);
  // The tolerance scales with the larger magnitude: 1000 m and 1000.5 m with prec 1e-3 differ by
  // 0.5 against an allowed 1.0005. The scale never drops below 1e-300, and two zeros are near for
  // any prec that is not negative. A NaN on either side makes the comparison false.
  return std::fabs(x - y) <= p * std::max({std::fabs(x), std::fabs(y), 1e-300});
}

// `prec` is an absolute difference in SI units whatever units the arguments carry: 1 km and 1001 m
// pass with prec 1 and fail with 0.5.
bool nearabs(py::handle a, py::handle b, py::handle prec) {
  const Quantity& qa = expect_quantity(a);
  const Quantity& qb = expect_quantity(b);
  const double p = float_argument(prec, "prec");
  const auto [x, y] = si_values(qa, qb);
  return std::fabs(x - y) <= p;
}

// Value, factor and exponents are raised separately, so the result stays in the power of the
// original unit. 2 km to the power 2 has value 4, text "(km)2" and factor 1e6, which is 4e6 in SI.
py::object power(py::handle q, py::handle n) {
  const Quantity& x = expect_quantity(q);
  const std::int32_t k = int32_argument(n, "n");
  // Done before the new unit is built, because scaled exponents may not fit their range; an empty
  // result ends the call with RuntimeError.
  const auto e = quanta::scale_exponents(x.unit.exponents, k);
  if (!e) raise(PyErrorKind::Runtime, "unit exponent out of range");
  quanta::Unit u{"(" + x.unit.text + ")" + std::to_string(k), *e,
                 std::pow(x.unit.factor, static_cast<double>(k))};
  return make_quantity(Quantity{std::move(u), std::pow(x.value, static_cast<double>(k))});
}

// Index zero is refused here as a ValueError. Failures found by the core root, in contrast, become
// RuntimeError.
py::object root(py::handle q, py::handle n) {
  const Quantity& x = expect_quantity(q);
  const std::int32_t k = int32_argument(n, "n");
  if (k == 0) raise(PyErrorKind::Value, "root: zero index");
  return make_quantity(value_or_raise(quanta::root(x, k)));
}

// The loop covers the angle exponent too, so a value in rad does not count as dimensionless here.
// `function` only serves the message.
void require_dimensionless(const Quantity& q, const char* function) {
  for (auto e : q.unit.exponents)
    if (e != 0)
      raise(PyErrorKind::Runtime,
            std::string("Quantum::") + function + " illegal unit type '" + q.unit.text + "'");
}

// An angle in radians, or the stored value of a dimensionless quantity
// (without its factor: 50 % counts as 50).
double angle_or_number(const Quantity& q, const char* function) {
  // Exponent 7 is the angle slot. Its presence sends the quantity through a conversion to radians,
  // so 180 deg arrives as about 3.14159; a unit that cannot be converted to rad raises
  // RuntimeError.
  if (q.unit.exponents[7] != 0) return value_or_raise(quanta::value_in(q, "rad"));
  require_dimensionless(q, function);
  return q.value;
}

// Wraps a plain number with a default-built unit, the form in which the maths functions below
// return their results.
py::object dimensionless(double v) { return make_quantity(Quantity{quanta::Unit{}, v}); }

// F is fixed at compile time, so the lambda captures only `name`. It keeps that pointer for error
// messages at call time, so `name` must outlive the module; the calls below pass string literals.
template <double (*F)(double)>
void def_angle_function(py::module_& m, const char* name, const char* doc) {
  m.def(
      name,
      [name](py::handle q) { return dimensionless(F(angle_or_number(expect_quantity(q), name))); },
      py::arg("q"), doc);
}

// Stricter than def_angle_function: an angle raises instead of being converted to radians. The
// stored value is used without its factor, as in angle_or_number.
template <double (*F)(double)>
void def_number_function(py::module_& m, const char* name, const char* doc) {
  m.def(
      name,
      [name](py::handle q) {
        const Quantity& x = expect_quantity(q);
        require_dimensionless(x, name);
        return dimensionless(F(x.value));
      },
      py::arg("q"), doc);
}

// Rounds the stored number, not the SI value: ceil of 1.2 km is 2 km, not 1200 m. The unit is
// rebuilt from its text, so a text that parse_unit refuses raises RuntimeError.
template <double (*F)(double)>
py::object rounded(py::handle q) {
  const Quantity& x = expect_quantity(q);
  return make_quantity(Quantity{value_or_raise(quanta::parse_unit(x.unit.text)), F(x.value)});
}

// These wrappers give each overloaded standard function a single double(double) form to use as the
// template argument F. Domain errors raise nothing: asin of 2 yields NaN and log of 0 yields minus
// infinity.
double sin_(double v) { return std::sin(v); }
double cos_(double v) { return std::cos(v); }
double tan_(double v) { return std::tan(v); }
double asin_(double v) { return std::asin(v); }
double acos_(double v) { return std::acos(v); }
double atan_(double v) { return std::atan(v); }
double exp_(double v) { return std::exp(v); }
double log_(double v) { return std::log(v); }
double log10_(double v) { return std::log10(v); }
double ceil_(double v) { return std::ceil(v); }
double floor_(double v) { return std::floor(v); }

// Consumes a core result and either wraps the quantity or raises its message as RuntimeError.
py::object must(Result<Quantity, std::string> r) { return make_quantity(value_or_raise(std::move(r))); }

// The unit texts are parsed while the submodule is being built, so one that the parser refuses
// makes the build of the submodule fail instead of a later lookup.
py::dict constants() {
  struct Constant {
    const char* name;
    double value;
    const char* unit;
  };
  static constexpr Constant kConstants[] = {
      {"pi", 3.141592653589793, ""},     {"ee", 2.718281828459045, ""},
      {"c", 299792458, "m/s"},           {"G", 6.67408e-11, "m3/(kg.s2)"},
      {"h", 6.62607015e-34, "J.s"},      {"k", 1.380649e-23, "J/K"},
      {"NA", 6.02214076e23, "mol-1"},    {"R", 8.314462618, "J/(mol.K)"},
      {"e", 1.602176634e-19, "C"},       {"me", 9.1093837015e-31, "kg"},
      {"mp", 1.67262192369e-27, "kg"},   {"mu0", 1.25663706212e-6, "N/A2"},
      {"eps0", 8.8541878128e-12, "F/m"},
  };
  py::dict d;
  for (const Constant& c : kConstants) d[c.name] = must(Quantity::make(c.unit, c.value));
  return d;
}

py::dict prefixes() {
  py::dict d;
  // An entry is a list of the prefix name and its factor as a dimensionless quantity, keyed by the
  // prefix symbol.
  for (const quanta::Prefix& p : quanta::prefix_table()) {
    py::list entry;
    entry.append(py::str(std::string(p.name)));
    entry.append(dimensionless(p.factor));
    d[py::str(std::string(p.symbol))] = entry;
  }
  return d;
}

// kNamed supplies the selection, the readable names and the order of the dict; the sizes come from
// the core unit table, so no factor is repeated here.
py::dict units() {
  struct Named {
    std::string_view symbol;
    const char* name;
  };
  static constexpr Named kNamed[] = {
      {"m", "metre"},
      {"km", "kilometer"},
      {"cm", "centimeter"},
      {"mm", "millimeter"},
      {"um", "micrometer"},
      {"nm", "nanometer"},
      {"pc", "parsec"},
      {"kpc", "kpc"},
      {"Mpc", "Mpc"},
      {"au", "astronomical unit"},
      {"ly", "light year"},
      {"kg", "kilogram"},
      {"g", "gram"},
      {"t", "tonne"},
      {"s", "second"},
      {"min", "minute"},
      {"h", "hour"},
      {"d", "day"},
      {"yr", "year"},
      {"Hz", "hertz"},
      {"N", "newton"},
      {"J", "joule"},
      {"W", "watt"},
      {"Pa", "pascal"},
      {"T", "tesla"},
      {"V", "volt"},
      {"Wb", "weber"},
      {"Jy", "jansky"},
      {"rad", "radian"},
      {"deg", "degree"},
      {"arcmin", "arcmin"},
      {"arcsec", "arcsecond"},
      {"mas", "milliarcsecond"},
      {"K", "kelvin"},
      {"A", "ampere"},
      {"mol", "mole"},
      {"cd", "candela"},
      {"%", "percent"},
  };
  py::dict d;
  for (const Named& n : kNamed) {
    // The first row with the symbol wins. A name that has no row in the unit table gets no entry
    // and raises no error.
    for (const quanta::UnitRow& row : quanta::unit_table()) {
      if (row.name != n.symbol) continue;
      py::list entry;
      entry.append(py::str(n.name));
      // The unit is expressed through its SI equivalent: the factor becomes the value, so "km"
      // maps to 1000 in the canonical length unit.
      entry.append(must(Quantity::make(quanta::canonical_string(row.exponents), row.factor)));
      d[py::str(std::string(n.symbol))] = entry;
      break;
    }
  }
  return d;
}

}  // namespace

void add_quanta_submodule(py::module_& parent) {
  // PyModule_New returns a new reference, which is taken over here without another increment. On
  // failure it returns null with a Python error set, and that error is passed on.
  auto m = py::reinterpret_steal<py::module_>(PyModule_New("quanta"));
  if (!m) throw py::error_already_set();
  m.doc() = "Values with physical units: parsing, conversion, arithmetic and formatting.";

  // Must precede the attributes set at the end: building them casts quantities to Python, which
  // fails for an unregistered class.
  add_quantity_class(m);
  m.def("quantity", &quantity, py::arg("value"), py::arg("unit") = py::none(),
        "quantity(value, unit=None)\n--\n\nMake a quantity from a number and a unit text, from "
        "a text such as \"1.5 km\", or from a date \"2000-01-01 12:00:00\" (an MJD in d).");
  m.def(
      "is_quantity", [](py::handle obj) { return as_quantity(obj) != nullptr; }, py::arg("obj"),
      "is_quantity(obj)\n--\n\nWhether `obj` is a Quantity.");
  m.def("near", &near, py::arg("a"), py::arg("b"), py::arg("prec") = py::none(),
        "near(a, b, prec=None)\n--\n\nWhether conforming quantities agree within the relative "
        "precision `prec` (1e-13 when None).");
  m.def("nearabs", &nearabs, py::arg("a"), py::arg("b"), py::arg("prec"),
        "nearabs(a, b, prec)\n--\n\nWhether the SI values differ by at most `prec`.");
  m.def("from_dict", &from_dict, py::arg("d"),
        "from_dict(d)\n--\n\nA quantity from a dict with \"value\" and \"unit\".");
  m.def("pow", &power, py::arg("q"), py::arg("n"),
        "pow(q, n)\n--\n\nThe integer power `n`; the unit text becomes (unit)n.");
  m.def("root", &root, py::arg("q"), py::arg("n"),
        "root(q, n)\n--\n\nThe integer root `n` in SI base units.");
  m.def(
      "sqrt", [](py::handle q) { return must(quanta::root(expect_quantity(q), 2)); }, py::arg("q"),
      "sqrt(q)\n--\n\nThe square root in SI base units.");
  m.def(
      "abs",
      [](py::handle q) {
        const Quantity& x = expect_quantity(q);
        // The unit is copied as it stands, without the parsing that ceil and floor do.
        return make_quantity(Quantity{x.unit, std::fabs(x.value)});
      },
      py::arg("q"), "abs(q)\n--\n\nThe absolute value in the same unit.");
  def_angle_function<sin_>(m, "sin", "sin(q)\n--\n\nThe sine of an angle or a number.");
  def_angle_function<cos_>(m, "cos", "cos(q)\n--\n\nThe cosine of an angle or a number.");
  def_angle_function<tan_>(m, "tan", "tan(q)\n--\n\nThe tangent of an angle or a number.");
  def_angle_function<asin_>(m, "asin", "asin(q)\n--\n\nThe arc sine, dimensionless.");
  def_angle_function<acos_>(m, "acos", "acos(q)\n--\n\nThe arc cosine, dimensionless.");
  def_angle_function<atan_>(m, "atan", "atan(q)\n--\n\nThe arc tangent, dimensionless.");
  m.def(
      "atan2",
      [](py::handle a, py::handle b) {
        const Quantity& qa = expect_quantity(a);
        const Quantity& qb = expect_quantity(b);
        // Conforming is necessary but not sufficient: two lengths pass this test and are then
        // refused by angle_or_number, which wants angles or dimensionless values.
        if (qa.unit.exponents != qb.unit.exponents)
          raise(PyErrorKind::Runtime, "atan2: quantities must conform");
        const double y = angle_or_number(qa, "atan2");  // a's failure is reported first
        const double x = angle_or_number(qb, "atan2");
        return dimensionless(std::atan2(y, x));
      },
      py::arg("a"), py::arg("b"), "atan2(a, b)\n--\n\nThe arc tangent of a/b, dimensionless.");
  def_number_function<exp_>(m, "exp", "exp(q)\n--\n\nThe exponential of a dimensionless value.");
  def_number_function<log_>(m, "log",
                            "log(q)\n--\n\nThe natural logarithm of a dimensionless value.");
  def_number_function<log10_>(m, "log10",
                              "log10(q)\n--\n\nThe decimal logarithm of a dimensionless value.");
  m.def("ceil", &rounded<ceil_>, py::arg("q"),
        "ceil(q)\n--\n\nThe value rounded up to an integer, in the same unit.");
  m.def("floor", &rounded<floor_>, py::arg("q"),
        "floor(q)\n--\n\nThe value rounded down to an integer, in the same unit.");
  // The three dicts are built once, so callers share the same dicts and the same instances.
  m.attr("constants") = constants();
  m.attr("prefixes") = prefixes();
  m.attr("units") = units();

  parent.attr("quanta") = m;
  // The attribute on the parent serves `tessaryl.quanta`, while this entry lets an import of that
  // name succeed without a file of its own. Unpickling the module's functions relies on such an
  // import.
  py::module_::import("sys").attr("modules")["tessaryl.quanta"] = m;
}

}  // namespace tessaryl::python
