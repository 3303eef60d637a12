// The Python class `coordinates`: the coordinate-system record as a dict and
// the reference pixels, values and increments per coordinate, listed from
// the last coordinate to the first.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>

#include "python/errors.hpp"
#include "python/to_python.hpp"
#include "core/images/coord_record.hpp"
#include "python/images/image_objects.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

using images::CoordinateSystem;
using images::Direction;
using images::PerAxis;

// Selects the set of numbers to work on, so that one getter and one setter serve six Python
// methods.
enum class Field { Crpix, Crval, Cdelt };

// A direction gives two values, any other coordinate as many as its vector holds. They keep their
// stored order; only the list of coordinates is reversed, by getter().
std::vector<double> values_of(const images::Coordinate& c, Field f) {
  if (auto* d = std::get_if<Direction>(&c)) {
    const auto& a = f == Field::Crpix ? d->crpix : f == Field::Crval ? d->crval : d->cdelt;
    return {a[0], a[1]};
  }
  const PerAxis& p = std::get<PerAxis>(c);
  return f == Field::Crpix ? p.crpix : f == Field::Crval ? p.crval : p.cdelt;
}

py::list getter(const PyCoordinates& self, Field f) {
  const CoordinateSystem cs = self.get();
  py::list out;
  for (auto it = cs.coordinates.rbegin(); it != cs.coordinates.rend(); ++it) {
    const std::vector<double> v = values_of(*it, f);
    const std::string& name = images::coordinate_name(*it);
    // A spectral coordinate with one value is listed as a plain float, every other coordinate as
    // an array, even one of length 1. The setter reads both forms, so a list from the getter can
    // be passed back.
    const bool single_spectral = std::holds_alternative<PerAxis>(*it) && v.size() == 1 &&
                                 name.size() >= 8 && name.starts_with("spectral");
    if (single_spectral) {
      out.append(py::float_(v[0]));
    } else {
      py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
      std::copy(v.begin(), v.end(), a.mutable_data());
      out.append(std::move(a));
    }
  }
  return out;
}

// One list of doubles per item of `value`: a number gives one value, any
// other item is read as a sequence of numbers.
std::vector<std::vector<double>> per_coordinate_values(py::handle value) {
  // A null iterator means that the value is not iterable; the Python error is then already set and
  // is passed on.
  py::iterator it = py::reinterpret_steal<py::iterator>(PyObject_GetIter(value.ptr()));
  if (!it) throw py::error_already_set();
  std::vector<std::vector<double>> out;
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    if (PyFloat_Check(item.ptr())) {
      out.push_back({PyFloat_AS_DOUBLE(item.ptr())});
      continue;
    }
    const double v = PyFloat_AsDouble(item.ptr());
    // -1.0 is a legal value as well as the failure mark, so the error indicator has to decide. An
    // int item such as 3 ends here as {3.0}.
    if (!(v == -1.0 && PyErr_Occurred())) {
      out.push_back({v});
      continue;
    }
    // The failed conversion only shows that the item is no number. Left set, it would look like an
    // iteration error to the checks below.
    PyErr_Clear();
    py::iterator inner = py::reinterpret_steal<py::iterator>(PyObject_GetIter(item.ptr()));
    if (!inner) throw py::error_already_set();
    std::vector<double> list;
    while (PyObject* e = PyIter_Next(inner.ptr())) {
      const double x = PyFloat_AsDouble(e);
      // The reference is dropped before the check, so that the throw does not leak it.
      Py_DECREF(e);
      if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      list.push_back(x);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    out.push_back(std::move(list));
  }
  // PyIter_Next returns null at the end and on an error alike; the indicator tells them apart.
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// Writes only if the counts agree and some value differs, and tells whether it wrote. Over a
// stored {1, 2}, {1, 3} is written and gives true, while {1} is ignored without an error.
bool replace(std::span<double> stored, const std::vector<double>& given) {
  if (given.size() != stored.size() || given.empty()) return false;
  bool differs = false;
  // NaN is unequal to itself, so giving NaN counts as a change even over a stored NaN.
  for (std::size_t i = 0; i < given.size(); ++i) differs |= !(given[i] == stored[i]);
  if (differs) std::copy(given.begin(), given.end(), stored.begin());
  return differs;
}

void setter(PyCoordinates& self, py::handle value, Field f) {
  std::vector<std::vector<double>> given = per_coordinate_values(value);
  // The Python list runs from the last coordinate to the first, so item 0 of two belongs to
  // coordinates[1]. A shorter list is matched from its end: a single item goes to coordinates[0].
  // The whole list is parsed before edit(), so a bad item leaves the coordinates untouched.
  std::reverse(given.begin(), given.end());
  self.edit([&](CoordinateSystem& cs) {
    bool changed = false;
    for (std::size_t i = 0; i < given.size() && i < cs.coordinates.size(); ++i) {
      images::Coordinate& c = cs.coordinates[i];
      if (auto* d = std::get_if<Direction>(&c)) {
        auto& a = f == Field::Crpix ? d->crpix : f == Field::Crval ? d->crval : d->cdelt;
        changed |= replace(a, given[i]);
      } else {
        PerAxis& p = std::get<PerAxis>(c);
        auto& a = f == Field::Crpix ? p.crpix : f == Field::Crval ? p.crval : p.cdelt;
        changed |= replace(a, given[i]);
      }
    }
    // Setting values equal to the stored ones keeps the source record.
    if (changed) cs.source_record.reset();
  });
}

py::dict record_dict(const PyCoordinates& self) {
  return table_record_to_dict_ctx(images::to_record(self.get()), std::nullopt);
}

}  // namespace

void add_coordinates_class(py::module_& m) {
  py::class_<PyCoordinates, std::shared_ptr<PyCoordinates>> cls(
      m, "coordinates",
      "The coordinate system of an image (made by image.coordinates()); per-coordinate values "
      "are listed from the last coordinate to the first.");
  cls.def("dict", &record_dict, "dict($self)\n--\n\nThe coordinate-system record as a dict.");
  cls.def(
      "__getattr__",
      [](const PyCoordinates& self, const std::string& name) -> py::object {
        // Python calls __getattr__ only after normal lookup has failed, so the methods below are
        // not affected. The dict is made anew on each access.
        if (name == "_csys") return record_dict(self);
        raise(PyErrorKind::Attribute, name);
      },
      py::arg("name"));
  struct Accessor {
    const char* get;
    const char* set;
    Field field;
  };
  static constexpr Accessor kAccessors[] = {
      {"get_referencepixel", "set_referencepixel", Field::Crpix},
      {"get_referencevalue", "set_referencevalue", Field::Crval},
      {"get_increment", "set_increment", Field::Cdelt},
  };
  for (const Accessor& a : kAccessors) {
    // The lambdas outlive this loop, so they capture the field by value.
    const Field f = a.field;
    cls.def(
        a.get, [f](const PyCoordinates& self) { return getter(self, f); },
        (std::string(a.get) + "($self)\n--\n\n").c_str());
    cls.def(
        a.set, [f](PyCoordinates& self, py::handle value) { setter(self, value, f); },
        py::arg("value"), (std::string(a.set) + "($self, value)\n--\n\n").c_str());
  }
}

}  // namespace tessaryl::python
