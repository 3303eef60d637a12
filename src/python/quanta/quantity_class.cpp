/*
 * Binds the core Quantity to Python with its text forms, operators and conversions, and supplies
 * the argument helpers that the submodule's functions share. A stored value is relative to its
 * unit, and value times factor is the SI value; conversions multiply by the source factor and
 * divide by the target factor once the dimensions have been found equal. Operators return new
 * instances, whereas set_value and convert change the instance in place. add_quantity_class must
 * run before make_quantity is used, since the cast needs the registered class.
 */
#include "python/quanta/quantity_class.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/quanta/format.hpp"
#include "python/errors.hpp"

namespace py = pybind11;

namespace tessaryl::python {

using quanta::Quantity;

// Gives the bare class name without its module, as used in the TypeError messages.
std::string type_name(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

// The reference points into the Python instance, so it is valid only while that object is alive.
const Quantity& expect_quantity(py::handle obj) {
  const Quantity* q = as_quantity(obj);
  if (!q) raise(PyErrorKind::Type, "'" + type_name(obj) + "' object cannot be cast as 'Quantity'");
  return *q;
}

std::optional<double> float_of(py::handle obj) {
  const double v = PyFloat_AsDouble(obj.ptr());
  // -1.0 is both a legitimate result and the error signal, so only a pending error tells them
  // apart. It is cleared because callers either raise their own error or carry on.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

namespace {

// Called before anything is changed, so a refused set_value or convert leaves the instance as it
// was.
void assure_conforming(const Quantity& self, const Quantity& other) {
  if (self.unit.exponents != other.unit.exponents)
    raise(PyErrorKind::Runtime, "Quantum::assure non-conforming unit type");
}

// Turns the empty result of exponent arithmetic, which means a sum or difference out of range,
// into RuntimeError.
quanta::Exponents checked(std::optional<quanta::Exponents> e) {
  if (!e) raise(PyErrorKind::Runtime, "unit exponent out of range");
  return *e;
}

py::object add_or_subtract(const Quantity& a, py::handle other, bool subtract) {
  const Quantity& b = expect_quantity(other);
  if (a.unit.exponents != b.unit.exponents)
    raise(PyErrorKind::Runtime, subtract ? "cannot subtract quantities of different dimensions"
                                         : "cannot add quantities of different dimensions");
  // Brings b into a's unit by way of SI. For 1 km + 500 m this is 500 * 1 / 1000 = 0.5, and the
  // sum is 1.5 km.
  const double v = b.value * b.unit.factor / a.unit.factor;
  return make_quantity(Quantity{a.unit, subtract ? a.value - v : a.value + v});
}

// Values and factors are multiplied separately, with no conversion between the operands: 2 km
// times 3 m is 6 with text "km.m" and factor 1000, or 6000 in SI.
py::object multiply(const Quantity& a, py::handle other) {
  const Quantity& b = expect_quantity(other);
  quanta::Unit u;
  u.exponents = checked(quanta::add_exponents(a.unit.exponents, b.unit.exponents));
  u.factor = a.unit.factor * b.unit.factor;
  // The point is written only between two non-empty texts; otherwise the one that has content is
  // used alone.
  if (!a.unit.text.empty() && !b.unit.text.empty())
    u.text = a.unit.text + "." + b.unit.text;
  else
    u.text = a.unit.text.empty() ? b.unit.text : a.unit.text;
  return make_quantity(Quantity{std::move(u), a.value * b.value});
}

py::object divide(const Quantity& a, py::handle other) {
  const Quantity& b = expect_quantity(other);
  quanta::Unit u;
  u.exponents = checked(quanta::subtract_exponents(a.unit.exponents, b.unit.exponents));
  u.factor = a.unit.factor / b.unit.factor;
  // The brackets keep a compound divisor together: m divided by "kg.s" must read "m/(kg.s)", so
  // that the s stays in the denominator.
  u.text = b.unit.text.empty() ? a.unit.text : a.unit.text + "/(" + b.unit.text + ")";
  return make_quantity(Quantity{std::move(u), a.value / b.value});
}

// An operand that is not a Quantity raises TypeError, for == and != alike, while different
// dimensions just compare unequal.
bool equal(const Quantity& a, py::handle other) {
  const Quantity& b = expect_quantity(other);
  if (a.unit.exponents != b.unit.exponents) return false;
  const double x = a.value * a.unit.factor;
  const double y = b.value * b.unit.factor;
  // The tolerance is relative to the left operand above an SI size of 1 and a fixed 1e-12 below
  // it. So 1 nm and 2 nm, 1e-9 apart, are still different.
  return std::fabs(x - y) <= std::max(std::fabs(x), 1.0) * 1e-12;
}

// The third slot is time and the eighth is angle. formatted() compares against these in full, so a
// compound unit such as rad/s does not match.
constexpr quanta::Exponents kSecond{0, 0, 1, 0, 0, 0, 0, 0};
constexpr quanta::Exponents kRadian{0, 0, 0, 0, 0, 0, 0, 1};

}  // namespace

// Moves the quantity into a new Python object that owns it.
py::object make_quantity(Quantity q) { return py::cast(std::move(q)); }

const Quantity* as_quantity(py::handle obj) {
  // The null test comes first because the type check needs a real object. The returned pointer is
  // borrowed from the instance.
  if (!obj || !py::isinstance<Quantity>(obj)) return nullptr;
  return &obj.cast<const Quantity&>();
}

void add_quantity_class(py::module_& quanta) {
  // No constructor is bound, so calling Quantity() from Python raises TypeError.
  py::class_<Quantity> cls(quanta, "Quantity",
                           "A value with a unit. Instances come from the functions of "
                           "tessaryl.quanta and from arithmetic on other instances.");
  // The submodule object is created under the short name "quanta", so the importable full name is
  // set explicitly.
  cls.attr("__module__") = "tessaryl.quanta";

  cls.def(
      "__str__", [](const Quantity& self) { return quanta::display_form(self); },
      "__str__(self)\n--\n\nThe value with 5 significant digits and the unit.");
  cls.def(
      "__repr__", [](const Quantity& self) { return quanta::formatted_form(self); },
      "__repr__(self)\n--\n\nClock time for time units, sexagesimal degrees for angles, "
      "else the value with 6 significant digits and the unit.");
  cls.def(
      "__neg__",
      [](const Quantity& self) {
        return make_quantity({self.unit, -self.value});
      },
      "__neg__(self)\n--\n\nThe same unit with the value negated.");
  cls.def(
      "__add__",
      [](const Quantity& self, py::handle other) { return add_or_subtract(self, other, false); },
      "__add__(self, other)\n--\n\nThe sum in this instance's unit.");
  cls.def(
      "__sub__",
      [](const Quantity& self, py::handle other) { return add_or_subtract(self, other, true); },
      "__sub__(self, other)\n--\n\nThe difference in this instance's unit.");
  cls.def(
      "__mul__", [](const Quantity& self, py::handle other) { return multiply(self, other); },
      "__mul__(self, other)\n--\n\nThe product; the unit texts are joined by a point.");
  cls.def(
      "__truediv__", [](const Quantity& self, py::handle other) { return divide(self, other); },
      "__truediv__(self, other)\n--\n\nThe quotient; the unit text is a/(b).");
  cls.def(
      "__eq__", [](const Quantity& self, py::handle other) { return equal(self, other); },
      "__eq__(self, other)\n--\n\nTrue for conforming units whose SI values agree to "
      "1e-12.");
  cls.def(
      "__ne__", [](const Quantity& self, py::handle other) { return !equal(self, other); },
      "__ne__(self, other)\n--\n\nThe negation of ==.");

  // A text target is parsed and converted by the core. For an instance only the unit counts and
  // its value is ignored: 1.5 km against any quantity in m gives 1.5 * 1000 / 1 = 1500.
  cls.def(
      "get_value",
      [](const Quantity& self, py::handle target) -> double {
        if (target.is_none()) return self.value;
        if (PyUnicode_Check(target.ptr()))
          return value_or_raise(quanta::value_in(self, target.cast<std::string>()));
        const Quantity& t = expect_quantity(target);
        if (t.unit.exponents != self.unit.exponents)
          raise(PyErrorKind::Runtime, "non-conforming unit type");
        return self.value * self.unit.factor / t.unit.factor;
      },
      py::arg("target") = py::none(),
      "get_value(self, target=None)\n--\n\nThe value in the own unit, in the unit text "
      "`target`, or in the unit of the instance `target`.");
  cls.def(
      "get_unit", [](const Quantity& self) { return self.unit.text; },
      "get_unit(self)\n--\n\nThe unit text.");
  cls.def(
      "set_value",
      [](Quantity& self, py::handle other) {
        const Quantity& o = expect_quantity(other);
        assure_conforming(self, o);
        // The unit of this instance stays: an instance in km that takes 500 m holds 0.5
        // afterwards.
        self.value = o.value * o.unit.factor / self.unit.factor;
      },
      py::arg("other"),
      "set_value(self, other)\n--\n\nTakes the value of `other`, expressed in this unit.");
  cls.def(
      "to_string",
      [](const Quantity& self) { return quanta::value_with_unit(self.value, self.unit.text, 6); },
      "to_string(self)\n--\n\nThe value with 6 significant digits and the unit.");
  cls.def(
      "formatted",
      [](const Quantity& self) {
        // Only pure time and pure angle take the clock or sexagesimal form. Other units go to
        // display_form, which has one digit fewer than __repr__.
        if (self.unit.exponents == kSecond || self.unit.exponents == kRadian)
          return quanta::formatted_form(self);
        return quanta::display_form(self);
      },
      "formatted(self)\n--\n\nClock time for time units, sexagesimal degrees for angles, "
      "else the value with 5 significant digits and the unit.");
  // One lambda serves both canonical and get, so the two cannot drift apart.
  const auto canonical = [](const Quantity& self) {
    return quanta::value_with_unit(self.value * self.unit.factor,
                                   quanta::canonical_string(self.unit.exponents), 5);
  };
  cls.def("canonical", canonical,
          "canonical(self)\n--\n\nThe SI value with 5 significant digits and the canonical "
          "unit text.");
  cls.def("get", canonical, "get(self)\n--\n\nThe same text as canonical().");
  cls.def(
      "conforms",
      [](const Quantity& self, py::handle other) {
        return self.unit.exponents == expect_quantity(other).unit.exponents;
      },
      py::arg("other"), "conforms(self, other)\n--\n\nWhether the units have equal dimensions.");
  cls.def(
      "convert",
      [](Quantity& self, py::handle other) {
        const Quantity& o = expect_quantity(other);
        assure_conforming(self, o);
        // Parsing comes before the first assignment, so a unit text that fails to parse leaves
        // this instance untouched.
        quanta::Unit u = value_or_raise(quanta::parse_unit(o.unit.text));
        // Must run before the unit is replaced, because it needs the old factor: 1500 m converted
        // to km is 1500 * 1 / 1000 = 1.5.
        self.value = self.value * self.unit.factor / o.unit.factor;
        self.unit = std::move(u);
      },
      py::arg("other"),
      "convert(self, other)\n--\n\nExpresses this instance in the unit of `other`.");
  // The factor is not stored, so from_dict has to recover it by parsing the unit text.
  cls.def(
      "to_dict",
      [](const Quantity& self) {
        py::dict d;
        d["value"] = py::float_(self.value);
        d["unit"] = py::str(self.unit.text);
        return d;
      },
      "to_dict(self)\n--\n\nA dict with the keys \"value\" and \"unit\".");
  // Any unit convertible to days is accepted. MJD 51544.5 gives (51544.5 - 40587) * 86400 =
  // 946728000.
  cls.def(
      "to_unix_time",
      [](const Quantity& self) { return (value_or_raise(quanta::value_in(self, "d")) - 40587) * 86400; },
      "to_unix_time(self)\n--\n\nSeconds since 1970-01-01 of a time given as an MJD.");
  // A quantity that cannot be expressed in rad raises RuntimeError; to_time does the same for
  // days.
  cls.def(
      "to_angle",
      [](const Quantity& self) {
        return quanta::sexagesimal_angle(value_or_raise(quanta::value_in(self, "rad")));
      },
      "to_angle(self)\n--\n\nThe angle as sign, degrees, minutes and seconds.");
  cls.def(
      "to_time",
      [](const Quantity& self) { return quanta::clock_time(value_or_raise(quanta::value_in(self, "d"))); },
      "to_time(self)\n--\n\nThe time of day as hh:mm:ss.");
  // Returns a plain float, unlike the module function abs, which keeps the unit.
  cls.def(
      "norm", [](const Quantity& self) { return std::fabs(self.value); },
      "norm(self)\n--\n\nThe absolute value in the own unit.");
}

}  // namespace tessaryl::python
