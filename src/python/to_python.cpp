/*
 * Turns stored record values into Python objects: single cells, whole records, arrays and runs of
 * scalar cells. The record and cell converters call each other, so nested records become nested
 * dicts, and arrays met on the way go through the array converter. Numeric and bool data is first
 * brought to the needed length in a C++ vector, whose memory a NumPy array then takes over.
 * Strings end up in Python lists instead of NumPy arrays. The code creates Python objects
 * throughout, so it has to run with the interpreter lock held.
 */
#include "python/to_python.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/record/json.hpp"
#include "core/record/paths.hpp"

namespace py = pybind11;

namespace tessaryl::python {

using record::ArrayData;
using record::ArrayKind;
using record::ArrayValue;
using record::RecordValue;
using record::TableRecord;
using record::ValueKind;

namespace {

// A 1-D NumPy array of dtype `D` that takes over `elements` without a copy.
// `S` is the storage type (one byte per element for bool).
template <class D, class S>
py::array owned_array(std::vector<S> elements) {
  // NumPy reads the vector's bytes directly as `D`, so an element of the storage type must have
  // exactly the size of the dtype's element.
  static_assert(sizeof(D) == sizeof(S));
  // The vector moves to the heap because its buffer must outlive this call. The capsule is passed
  // as the array's base, so the vector is deleted only when the last array or view on the buffer
  // is gone.
  auto* owned = new std::vector<S>(std::move(elements));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<S>*>(p); });
  return py::array(py::dtype::of<D>(), {static_cast<py::ssize_t>(owned->size())},
                   {static_cast<py::ssize_t>(sizeof(S))}, owned->data(), owner);
}

// The elements as an array of dtype `D`, reshaped to `shape` by NumPy.
template <class D, class S>
py::object reshape_from(std::vector<S> elements, const std::vector<std::size_t>& shape) {
  // The element count must equal the product of `shape`, or NumPy's reshape raises: shape (2, 3)
  // needs six elements. An empty `shape` needs exactly one and gives a zero-dimensional array.
  py::array flat = owned_array<D>(std::move(elements));
  py::list dims;
  for (std::size_t d : shape) dims.append(d);
  return flat.attr("reshape")(dims);
}

// The length is passed explicitly, so text with embedded NUL characters is kept whole. The bytes
// are decoded as UTF-8, and invalid ones raise a Python error.
py::str text(const std::string& s) { return py::str(s.data(), s.size()); }

py::tuple pair(double re, double im) { return py::make_tuple(re, im); }

py::list string_list(const std::vector<std::string>& strings) {
  // The list is created at its full size with unset slots, so the loop has to fill each one before
  // the list is handed out.
  py::list out(strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) out[i] = text(strings[i]);
  return out;
}

// The first `count` elements of `stored` converted to D, zero-padded.
template <class D, class T, class F>
std::vector<D> fitted(const std::vector<T>& stored, std::size_t count, F convert) {
  // For stored {7, 8}, a count of 4 gives {7, 8, 0, 0} and a count of 1 gives {7}. The result has
  // exactly `count` elements, which is what the reshape relies on.
  std::vector<D> out(count, D{});
  const std::size_t n = std::min(stored.size(), count);
  for (std::size_t i = 0; i < n; ++i) out[i] = convert(stored[i]);
  return out;
}

// The form for elements that keep their type. Its three-argument call picks the converting
// overload above, so it does not recurse.
template <class T>
std::vector<T> fitted(const std::vector<T>& stored, std::size_t count) {
  return fitted<T>(stored, count, [](const T& v) { return v; });
}

}  // namespace

// Each case dereferences `get_if` unchecked, relying on `kind()` to name the type actually held.
py::object cell_to_py(const RecordValue& value) {
  switch (value.kind()) {
    case ValueKind::Bool:
      return py::bool_(*value.get_if<bool>());
    case ValueKind::UChar:
      return py::int_(*value.get_if<std::uint8_t>());
    case ValueKind::Short:
      return py::int_(*value.get_if<std::int16_t>());
    case ValueKind::UShort:
      return py::int_(*value.get_if<std::uint16_t>());
    case ValueKind::Int:
      return py::int_(*value.get_if<std::int32_t>());
    case ValueKind::UInt:
      return py::int_(*value.get_if<std::uint32_t>());
    case ValueKind::Int64:
      return py::int_(*value.get_if<std::int64_t>());
    case ValueKind::Float:
      return py::float_(static_cast<double>(*value.get_if<float>()));
    case ValueKind::Double:
      return py::float_(*value.get_if<double>());
    // A complex cell becomes a (real, imaginary) tuple of floats, unlike complex arrays, which
    // keep a complex dtype.
    case ValueKind::Complex: {
      const record::Complex c = *value.get_if<record::Complex>();
      return pair(c.real(), c.imag());
    }
    case ValueKind::DComplex: {
      const record::DComplex c = *value.get_if<record::DComplex>();
      return pair(c.real(), c.imag());
    }
    case ValueKind::String:
      return text(*value.string());
    case ValueKind::Table:
      return text(value.table()->path);
    case ValueKind::Record:
      // No table directory is known here, so table references inside the record come out as their
      // stored paths, without the "Table: " prefix.
      return table_record_to_dict_ctx(*value.record(), std::nullopt);
    case ValueKind::Array:
      return array_to_ndarray(*value.array());
  }
  return py::none();
}

py::dict table_record_to_dict_ctx(const TableRecord& record,
                                  const std::optional<std::filesystem::path>& table_dir) {
  py::dict out;
  // Names and values are paired by position, and the shorter list sets the limit: three fields
  // with two values give two entries.
  const std::size_t n = std::min(record.desc.fields.size(), record.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const RecordValue& v = record.values[i];
    py::object item;
    if (const TableRecord* nested = v.record()) {
      // The same directory is passed down, so references at any depth resolve against the one
      // table.
      item = table_record_to_dict_ctx(*nested, table_dir);
    } else if (const record::TableRef* ref = v.table(); ref && table_dir) {
      item = text("Table: " + record::resolve_subtable(ref->path, *table_dir));
    } else {
      item = cell_to_py(v);
    }
    out[text(record.desc.fields[i].name)] = item;
  }
  return out;
}

py::object array_to_ndarray(const ArrayValue& array) {
  std::vector<std::size_t> shape(array.shape.begin(), array.shape.end());
  // An array value without axes or elements holds no array: an empty
  // one-axis array, not NumPy's one-element shape ().
  if (shape.empty() && array.data.size() == 0) shape.push_back(0);
  // An empty shape leaves the count at 1, and an axis of length 0 makes it 0.
  std::size_t count = 1;
  for (std::size_t d : shape) count *= d;
  switch (array.data.kind()) {
    case ArrayKind::String: {
      // Strings are not fitted to `count`; the list holds what is stored. With two or more axes
      // the flat list travels with its shape: {"shape": [2, 2], "array": ["a", "b", "c", "d"]}.
      py::list strings = string_list(array.data.as<std::string>());
      if (shape.size() < 2) return strings;
      py::list dims;
      for (std::size_t d : shape) dims.append(d);
      py::dict out;
      out["shape"] = dims;
      out["array"] = strings;
      return out;
    }
    case ArrayKind::Bool:
      // A `std::vector<bool>` has no buffer of bools to hand over, so each flag is written as a
      // byte of 0 or 1.
      return reshape_from<bool>(
          fitted<std::uint8_t>(array.data.as<bool>(), count,
                               [](bool b) { return static_cast<std::uint8_t>(b ? 1 : 0); }),
          shape);
    case ArrayKind::UChar:
      return reshape_from<std::uint8_t>(fitted(array.data.as<std::uint8_t>(), count), shape);
    case ArrayKind::Short:
      return reshape_from<std::int16_t>(fitted(array.data.as<std::int16_t>(), count), shape);
    case ArrayKind::UShort:
      return reshape_from<std::uint16_t>(fitted(array.data.as<std::uint16_t>(), count), shape);
    case ArrayKind::Int:
      return reshape_from<std::int32_t>(fitted(array.data.as<std::int32_t>(), count), shape);
    case ArrayKind::UInt:
      return reshape_from<std::uint32_t>(fitted(array.data.as<std::uint32_t>(), count), shape);
    case ArrayKind::Int64:
      return reshape_from<std::int64_t>(fitted(array.data.as<std::int64_t>(), count), shape);
    case ArrayKind::Float:
      return reshape_from<float>(fitted(array.data.as<float>(), count), shape);
    case ArrayKind::Double:
      return reshape_from<double>(fitted(array.data.as<double>(), count), shape);
    case ArrayKind::Complex:
      return reshape_from<record::Complex>(fitted(array.data.as<record::Complex>(), count), shape);
    case ArrayKind::DComplex:
      return reshape_from<record::DComplex>(fitted(array.data.as<record::DComplex>(), count),
                                            shape);
  }
  return py::none();
}

namespace {

// One element per cell: the cell's value when its kind is one `take` knows
// (it returns true and sets the element), else zero.
template <class D, class S = D, class F>
py::object column_of(const std::vector<RecordValue>& cells, F take) {
  // Starting from zeros keeps element i in step with cell i, even where `take` sets nothing.
  std::vector<S> out(cells.size(), S{});
  for (std::size_t i = 0; i < cells.size(); ++i) take(cells[i], out[i]);
  return owned_array<D>(std::move(out));
}

// Returns whether the cell held a `T`, so calls can be chained with `||` and stop at the first
// match. The cast does not check ranges.
template <class T, class S>
bool take_as(const RecordValue& v, S& out) {
  if (const T* x = v.get_if<T>()) {
    out = static_cast<S>(*x);
    return true;
  }
  return false;
}

}  // namespace

// The first cell alone fixes the element type, and later cells are converted only from the kinds
// its case accepts. Cells Int64 5, Int 7, String "x" give the int64 array [5, 7, 0].
py::object scalars_cells_to_array(const std::vector<RecordValue>& cells) {
  // With no first cell to go by, the result is an empty int32 array.
  if (cells.empty()) return owned_array<std::int32_t>(std::vector<std::int32_t>{});
  using record::Complex;
  using record::DComplex;
  switch (cells.front().kind()) {
    case ValueKind::Bool:
      return column_of<bool, std::uint8_t>(cells, [](const RecordValue& v, std::uint8_t& o) {
        take_as<bool>(v, o);
      });
    case ValueKind::UChar:
      return column_of<std::uint8_t>(cells, [](const RecordValue& v, std::uint8_t& o) {
        take_as<std::uint8_t>(v, o);
      });
    case ValueKind::Short:
      return column_of<std::int16_t>(cells, [](const RecordValue& v, std::int16_t& o) {
        // An Int cell is narrowed to 16 bits here, so 70000 becomes 4464.
        take_as<std::int16_t>(v, o) || take_as<std::int32_t>(v, o);
      });
    case ValueKind::UShort:
      return column_of<std::uint16_t>(cells, [](const RecordValue& v, std::uint16_t& o) {
        take_as<std::uint16_t>(v, o);
      });
    case ValueKind::UInt:
      return column_of<std::uint32_t>(cells, [](const RecordValue& v, std::uint32_t& o) {
        // A negative Int wraps around: -1 becomes 4294967295.
        take_as<std::uint32_t>(v, o) || take_as<std::int32_t>(v, o);
      });
    case ValueKind::Int64:
      return column_of<std::int64_t>(cells, [](const RecordValue& v, std::int64_t& o) {
        take_as<std::int64_t>(v, o) || take_as<std::int32_t>(v, o) || take_as<std::uint8_t>(v, o);
      });
    case ValueKind::Float:
      return column_of<float>(cells, [](const RecordValue& v, float& o) { take_as<float>(v, o); });
    case ValueKind::Double:
      return column_of<double>(cells, [](const RecordValue& v, double& o) {
        // Float cells are widened in a Double run, but a Double cell in a Float run above stays 0.
        take_as<double>(v, o) || take_as<float>(v, o);
      });
    case ValueKind::Complex:
      return column_of<Complex>(cells, [](const RecordValue& v, Complex& o) {
        take_as<Complex>(v, o);
      });
    case ValueKind::DComplex:
      return column_of<DComplex>(cells, [](const RecordValue& v, DComplex& o) {
        if (take_as<DComplex>(v, o)) return;
        if (const Complex* c = v.get_if<Complex>()) o = DComplex(c->real(), c->imag());
      });
    case ValueKind::String:
    case ValueKind::Table: {
      // Text runs give a list in which no cell is blanked: one that is neither a string nor a
      // table reference appears as its JSON text.
      py::list out(cells.size());
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const RecordValue& v = cells[i];
        if (const std::string* s = v.string()) {
          out[i] = text(*s);
        } else if (const record::TableRef* t = v.table()) {
          out[i] = text(t->path);
        } else {
          out[i] = text(record::to_json_string_ctx(v));
        }
      }
      return out;
    }
    case ValueKind::Int:
    case ValueKind::Record:
    case ValueKind::Array:
      // Record and Array cells have no element of their own: a run of them
      // gives Int elements where there are any and zeros elsewhere.
      break;
  }
  // Shared by the three kinds that break out of the switch. A run of Record, Int 4, Int64 9 gives
  // the int32 array [0, 4, 9].
  return column_of<std::int32_t>(cells, [](const RecordValue& v, std::int32_t& o) {
    take_as<std::int32_t>(v, o) || take_as<std::int64_t>(v, o);
  });
}

}  // namespace tessaryl::python
