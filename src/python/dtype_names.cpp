/*
 * Adds two lookup functions to a Python module, both answered from one constant table. One parses
 * a type name into a ValueType and finds its NumPy name; the other goes from the NumPy name to the
 * canonical type name. Input without a match raises ValueError with the text quoted.
 */
#include "python/dtype_names.hpp"

#include <array>
#include <string>
#include <string_view>

#include "core/base/debug_text.hpp"
#include "core/types/value_type.hpp"
#include "python/errors.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

// The views refer to string literals, so they stay valid for the whole run. Each NumPy name stands
// in one row, which keeps the reverse lookup unambiguous.
struct Names {
  types::ValueType type;
  std::string_view numpy;
  std::string_view canonical;
};

// One row per value type, in the order value_type compares them.
constexpr std::array<Names, 13> kNames = {{
    {types::ValueType::Bool, "bool", "BOOL"},
    {types::ValueType::UChar, "uint8", "BYTE"},
    {types::ValueType::Short, "int16", "SHORT"},
    {types::ValueType::UShort, "uint16", "USHORT"},
    {types::ValueType::Int, "int32", "INT"},
    {types::ValueType::UInt, "uint32", "UINT"},
    {types::ValueType::Int64, "int64", "INT64"},
    {types::ValueType::Float, "float32", "FLOAT"},
    {types::ValueType::Double, "float64", "DOUBLE"},
    {types::ValueType::Complex, "complex64", "COMPLEX"},
    {types::ValueType::DComplex, "complex128", "DCOMPLEX"},
    {types::ValueType::String, "object", "STRING"},
    {types::ValueType::Record, "record", "RECORD"},
}};

}  // namespace

void add_dtype_functions(py::module_& m) {
  m.def(
      "numpy_dtype",
      [](const std::string& value_type) -> std::string {
        auto t = types::ValueType::from_type_name(value_type);
        // A name that does not parse and a type without a row both end in the error below.
        if (t) {
          for (const Names& n : kNames) {
            if (n.type == *t) return std::string(n.numpy);
          }
        }
        raise(PyErrorKind::Value, "unknown value type name: " + debug::quote(value_type));
      },
      py::arg("value_type"),
      "numpy_dtype(value_type)\n--\n\n"
      "Map a value type name (any alias) to its numpy dtype name.");
  m.def(
      "value_type",
      [](const std::string& numpy_dtype) -> std::string {
        // The comparison is exact: "int16" gives "SHORT", but the equivalent NumPy spelling "<i2"
        // is refused.
        for (const Names& n : kNames) {
          if (n.numpy == numpy_dtype) return std::string(n.canonical);
        }
        raise(PyErrorKind::Value, "unknown numpy dtype: " + debug::quote(numpy_dtype));
      },
      py::arg("numpy_dtype"),
      "value_type(numpy_dtype)\n--\n\n"
      "Map a numpy dtype name back to the canonical value type name.");
}

}  // namespace tessaryl::python
