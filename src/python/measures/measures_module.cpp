/*
 * Turns Python dicts, quantities and numbers into core measures, and core results back into dicts.
 * Input passes through quantity_arg or read_measure, which bring values to the fixed internal
 * units of internal_units, and results leave through to_dict or make_quantity, labelled with those
 * same units. The server object holds one frame: do_frame changes it, while measure and posangle
 * copy it before they release the interpreter lock. Errors from the core come back as results and
 * become Python exceptions only while the lock is held.
 */
#include "python/measures/measures_module.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/measures/measures.hpp"
#include "core/quanta/unit.hpp"
#include "python/errors.hpp"
#include "python/quanta/quantity_class.hpp"
#include "python/tables/tables_module.hpp"
#include "python/to_record.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

using measures::Measure;
using measures::MeasureKind;
using measures::MeasuresError;
using quanta::Quantity;

// Degrees in one radian, 180 divided by pi.
constexpr double kDegPerRad = 57.29577951308232;
// Codes are compared after upper-casing, so entries must be upper case. The docstring of the epoch
// method repeats this list and must change with it, as must the array size.
constexpr std::array<std::string_view, 13> kEpochCodes{"UTC",  "TAI",  "UT1", "UT2",   "TDT",
                                                       "TCG",  "TDB",  "TCD", "GMST1", "GMST",
                                                       "GAST", "LAST", "LMST"};

// Quantity errors and bad reference codes are the caller's values; missing
// frame information and failed conversions are runtime failures.
[[noreturn]] void raise_measures(const MeasuresError& e) {
  const bool value =
      e.kind() == MeasuresError::Kind::Quantity || e.kind() == MeasuresError::Kind::BadRefer;
  raise(value ? PyErrorKind::Value : PyErrorKind::Runtime, e.message());
}

// Takes the result by value so that the payload can be moved out; on an error it raises and does
// not return.
template <class T>
T unwrap(Result<T, MeasuresError> r) {
  if (!r) raise_measures(r.error());
  return std::move(r).value();
}

// Goes through raise_measures so that a code rejected here gives the same kind of Python
// exception, a value error, as one rejected by the core.
[[noreturn]] void bad_refer(std::string code) {
  raise_measures(MeasuresError(MeasuresError::Kind::BadRefer, std::move(code)));
}

double number(py::handle v, std::string_view what) {
  const std::optional<double> d = float_of(v);
  if (!d) raise(PyErrorKind::Type, fmt::format("{} must be a number", what));
  return *d;
}

// The text of an optional dict entry that must be a str when present and not
// None; empty when absent.
std::string optional_text(const py::dict& d, const char* key, std::string_view what) {
  // None counts as absent, so a dict with "unit" set to None reads the same as one without the
  // key.
  if (!d.contains(key)) return {};
  const py::object u = d[key];
  if (u.is_none()) return {};
  if (!PyUnicode_Check(u.ptr())) raise(PyErrorKind::Type, fmt::format("{} must be a str", what));
  return utf8_of(u);
}

// A failed conversion is wrapped as a measures error, so it reaches Python by the same route as
// the other failures here.
double in_unit(const Quantity& q, std::string_view unit) {
  auto r = quanta::value_in(q, unit);
  if (!r) raise_measures(measures::qerr(std::move(r).error()));
  return *r;
}

// A Quantity instance, a {"value", "unit"} dict, or a number of radians.
Quantity quantity_arg(py::handle v) {
  // The order decides the meaning: an existing Quantity is used with its own unit, a dict supplies
  // its own, and only what is left is tried as a plain number, so 1.5 becomes 1.5 rad.
  if (const Quantity* q = as_quantity(v)) return *q;
  if (PyDict_Check(v.ptr())) {
    const auto d = py::reinterpret_borrow<py::dict>(v);
    if (!d.contains("value")) raise(PyErrorKind::Value, "quantity dict has no 'value'");
    const double value = number(d["value"], "quantity dict 'value'");
    const std::string unit = optional_text(d, "unit", "quantity dict 'unit'");
    return value_or_raise(Quantity::make(unit, value));
  }
  const std::optional<double> d = float_of(v);
  if (!d) raise(PyErrorKind::Type, "expected a Quantity, dict or number");
  return value_or_raise(Quantity::make("rad", *d));
}

// The internal unit of each component of a measure of `kind` and `refer`.
std::array<const char*, 3> internal_units(MeasureKind kind, std::string_view refer) {
  // A null entry marks a component the kind does not have. Position is the one kind whose units
  // depend on the code: ITRF is three lengths, any other code two angles and a height. The match
  // is exact, so position() upper-cases the code before it asks.
  switch (kind) {
    case MeasureKind::Direction:
      return {"rad", "rad", nullptr};
    case MeasureKind::Position:
      if (refer == "ITRF") return {"m", "m", "m"};
      return {"rad", "rad", "m"};
    case MeasureKind::Epoch:
      return {"d", nullptr, nullptr};
  }
  return {nullptr, nullptr, nullptr};
}

// Loops that label values with internal_units stop at this count, which keeps them off the null
// entries. The two functions must agree for each kind.
std::size_t component_count(MeasureKind kind) {
  return kind == MeasureKind::Position ? 3 : kind == MeasureKind::Direction ? 2 : 1;
}

// A measure dict as a core measure. A component's "unit", when given, is
// converted to the internal unit; a component the kind does not have is read
// as a plain value.
Measure read_measure(const py::dict& d) {
  // A missing key is a value error and a key of the wrong Python type is a type error; the
  // components below follow the same split.
  if (!d.contains("type")) raise(PyErrorKind::Value, "measure dict has no 'type'");
  const py::object type = d["type"];
  if (!PyUnicode_Check(type.ptr())) raise(PyErrorKind::Type, "measure dict 'type' must be a str");
  if (!d.contains("refer")) raise(PyErrorKind::Value, "measure dict has no 'refer'");
  const py::object refer = d["refer"];
  if (!PyUnicode_Check(refer.ptr())) raise(PyErrorKind::Type, "measure dict 'refer' must be a str");
  Measure m;
  const std::string type_text = utf8_of(type);
  if (type_text == "direction") {
    m.kind = MeasureKind::Direction;
  } else if (type_text == "position") {
    m.kind = MeasureKind::Position;
  } else if (type_text == "epoch") {
    m.kind = MeasureKind::Epoch;
  } else {
    raise(PyErrorKind::Value, fmt::format("bad measure type {}", type_text));
  }
  m.refer = utf8_of(refer);

  // Both kind and refer must be set by now, since together they select the units: m0 of a position
  // is in metres for ITRF but in radians for WGS84.
  const auto units = internal_units(m.kind, m.refer);
  // Lets the loop store by index. A component missing from the dict leaves its field as Measure
  // initialised it.
  double* slots[3] = {&m.m0, &m.m1, &m.m2};
  for (int i = 0; i < 3; ++i) {
    const std::string key = fmt::format("m{}", i);
    if (!d.contains(key)) continue;
    const py::object c = d[key.c_str()];
    if (!PyDict_Check(c.ptr()))
      raise(PyErrorKind::Type, fmt::format("measure component '{}' must be a dict", key));
    const auto comp = py::reinterpret_borrow<py::dict>(c);
    if (!comp.contains("value")) raise(PyErrorKind::Value, "measure component has no 'value'");
    const double value = number(comp["value"], "measure component 'value'");
    // The unit is read even when it will not be used, so a unit that is not a str raises for a
    // surplus component too.
    const bool has_unit = comp.contains("unit") && !py::handle(comp["unit"]).is_none();
    const std::string unit = optional_text(comp, "unit", "measure component 'unit'");
    // Without a unit the number is taken as already internal: {"value": 1.5} is 1.5 rad in a
    // direction and 1.5 days in an epoch.
    if (!has_unit || units[i] == nullptr) {
      *slots[i] = value;
      continue;
    }
    // For example, m0 of a direction given as 180 with unit "deg" is stored as about 3.14159.
    auto q = Quantity::make(unit, value);
    if (!q) raise_measures(measures::qerr(std::move(q).error()));
    *slots[i] = in_unit(*q, units[i]);
  }
  return m;
}

py::dict component(double value, const char* unit) {
  py::dict c;
  c["value"] = value;
  c["unit"] = unit;
  return c;
}

// These are the same words read_measure accepts, so a dict made by to_dict can be passed back in.
const char* kind_name(MeasureKind kind) {
  switch (kind) {
    case MeasureKind::Direction:
      return "direction";
    case MeasureKind::Position:
      return "position";
    case MeasureKind::Epoch:
      return "epoch";
  }
  return "";
}

// Values are written in internal units whatever the caller used: an epoch made from 86400 s comes
// out with m0 as 1.0 and unit "d".
py::dict to_dict(const Measure& m) {
  py::dict d;
  d["type"] = kind_name(m.kind);
  d["refer"] = m.refer;
  const auto units = internal_units(m.kind, m.refer);
  const double values[3] = {m.m0, m.m1, m.m2};
  for (std::size_t i = 0; i < component_count(m.kind); ++i)
    d[fmt::format("m{}", i).c_str()] = component(values[i], units[i]);
  return d;
}

// A measures server: one frame, changed only by do_frame.
struct Server {
  measures::Measures frame;
};

py::dict epoch(Server&, const py::str& refer, py::object q) {
  // The quantity is converted before the code is checked, so when both are bad the quantity's
  // error is the one raised.
  const double days = in_unit(quantity_arg(q), "d");
  std::string code = measures::upper(utf8_of(refer));
  if (std::find(kEpochCodes.begin(), kEpochCodes.end(), code) == kEpochCodes.end())
    bad_refer(std::move(code));
  return to_dict({std::move(code), days, 0.0, 0.0, MeasureKind::Epoch});
}

py::dict direction(Server&, const py::str& refer, py::object v0, py::object v1) {
  const Quantity q0 = quantity_arg(v0);
  const Quantity q1 = quantity_arg(v1);
  std::string code = unwrap(measures::normalize_dir_refer(utf8_of(refer)));
  const double lon = in_unit(q0, "rad");
  const double lat = in_unit(q1, "rad");
  return to_dict({std::move(code), lon, lat, 0.0, MeasureKind::Direction});
}

py::dict position(Server&, const py::str& refer, py::object v0, py::object v1, py::object v2) {
  const Quantity q[3] = {quantity_arg(v0), quantity_arg(v1), quantity_arg(v2)};
  std::string code = measures::upper(utf8_of(refer));
  if (code != "WGS84" && code != "ITRF") bad_refer(std::move(code));
  // Must come before the next line, which moves code away and leaves nothing to choose the units
  // by.
  const auto units = internal_units(MeasureKind::Position, code);
  Measure m{std::move(code), 0.0, 0.0, 0.0, MeasureKind::Position};
  m.m0 = in_unit(q[0], units[0]);
  m.m1 = in_unit(q[1], units[1]);
  m.m2 = in_unit(q[2], units[2]);
  return to_dict(m);
}

bool do_frame(Server& self, const py::dict& m) {
  // The dict is read in full first, so a malformed one raises before the frame is touched.
  measures::do_frame(self.frame, read_measure(m));
  return true;
}

py::dict measure(Server& self, const py::dict& m, const py::str& refer) {
  const Measure in = read_measure(m);
  const std::string target = measures::upper(utf8_of(refer));
  // Position conversion takes no frame and runs with the interpreter lock held.
  if (in.kind == MeasureKind::Position)
    return to_dict(unwrap(measures::convert_position(in, target)));
  // Conversions read the Earth-orientation table and run the astrometry:
  // done without the interpreter lock, on a copy of the frame.
  const measures::Measures frame = self.frame;
  // The lambda bounds the release: the lock is held again when it returns, before unwrap may raise
  // and to_dict creates Python objects. Inside it only C++ values are used.
  auto r = [&] {
    py::gil_scoped_release nogil;
    return in.kind == MeasureKind::Direction ? measures::convert_direction(frame, in, target)
                                             : measures::convert_epoch(in, target);
  }();
  return to_dict(unwrap(std::move(r)));
}

py::object posangle(Server& self, const py::dict& m0, const py::dict& m1) {
  const Measure a = read_measure(m0);
  const Measure b = read_measure(m1);
  // Copied while the lock is still held, so a do_frame call from another thread cannot change the
  // frame during the calculation.
  const measures::Measures frame = self.frame;
  auto r = [&] {
    py::gil_scoped_release nogil;
    return measures::posangle(frame, a, b);
  }();
  // The core result is in radians; 0.5 becomes about 28.648 deg.
  return make_quantity(value_or_raise(Quantity::make("deg", unwrap(std::move(r)) * kDegPerRad)));
}

// Uses no frame and keeps the reference code; units still become internal, so a direction given as
// 90 deg comes back as about 1.5708 rad.
py::list get_value(Server&, const py::dict& dict) {
  const Measure m = read_measure(dict);
  const auto units = internal_units(m.kind, m.refer);
  const double values[3] = {m.m0, m.m1, m.m2};
  py::list out;
  for (std::size_t i = 0; i < component_count(m.kind); ++i) {
    out.append(make_quantity(value_or_raise(Quantity::make(units[i], values[i]))));
  }
  return out;
}

// Looks only for the key, not its value, so True does not mean that read_measure will accept the
// dict.
bool is_measure(py::object v) {
  if (!PyDict_Check(v.ptr())) return false;
  const int found = PyDict_Contains(v.ptr(), py::str("type").ptr());
  // A failed lookup leaves a Python exception set, which must be cleared before returning an
  // ordinary False.
  if (found < 0) PyErr_Clear();
  return found == 1;
}

}  // namespace

void add_measures_submodule(py::module_& parent) {
  py::module_ m = add_submodule(parent, "measures");
  m.doc() = "Directions, positions and epochs as dicts, converted by a measures server.";

  py::class_<Server> cls(m, "measures",
                         "A measures server: makes measure dicts and converts them in its "
                         "frame (at most one position, epoch and direction).");
  // Makes the class report the path under which the submodule is entered in sys.modules.
  cls.attr("__module__") = "tessaryl.measures";
  cls.def(py::init<>(), "__init__(self)\n--\n\nA server with an empty frame.");
  // The signature on the first line of each docstring is written by hand, so it must be kept in
  // step with the py::arg names.
  cls.def("epoch", &epoch, py::arg("refer"), py::arg("q"),
          "epoch(self, refer, q)\n--\n\n"
          "An epoch measure: q (a Quantity, dict or number) in days, refer one of UTC, TAI, UT1, "
          "UT2, TDT, TCG, TDB, TCD, GMST1, GMST, GAST, LAST, LMST.");
  cls.def("direction", &direction, py::arg("refer"), py::arg("v0"), py::arg("v1"),
          "direction(self, refer, v0, v1)\n--\n\n"
          "A direction measure from two angles (Quantity, dict or radians).");
  cls.def("position", &position, py::arg("refer"), py::arg("v0"), py::arg("v1"), py::arg("v2"),
          "position(self, refer, v0, v1, v2)\n--\n\n"
          "A position measure: WGS84 (longitude, latitude, height) or ITRF (x, y, z).");
  cls.def("do_frame", &do_frame, py::arg("m"),
          "do_frame(self, m)\n--\n\n"
          "Puts the measure into the frame, replacing one of its kind; returns True.");
  // Bound to the same function, so both names change the same frame.
  cls.def("doframe", &do_frame, py::arg("m"), "doframe(self, m)\n--\n\nThe same as do_frame.");
  cls.def("measure", &measure, py::arg("m"), py::arg("refer"),
          "measure(self, m, refer)\n--\n\n"
          "The measure converted to the reference code refer with the frame.");
  cls.def("posangle", &posangle, py::arg("m0"), py::arg("m1"),
          "posangle(self, m0, m1)\n--\n\n"
          "The position angle (a Quantity in deg, east of north) at direction m0 towards m1.");
  cls.def("get_value", &get_value, py::arg("m"),
          "get_value(self, m)\n--\n\n"
          "The components of the measure as a list of Quantity instances.");

  m.def("is_measure", &is_measure, py::arg("v"),
        "is_measure(v)\n--\n\nTrue when v is a dict with the key 'type'.");
}

}  // namespace tessaryl::python
