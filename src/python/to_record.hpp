// Python and NumPy values to record values: the one place that decides what
// a Python value becomes when it is stored as a keyword, a record field, a
// description entry or a cell. Call with the interpreter lock held; errors
// are Python exceptions thrown as pybind11 exceptions. Holds no state.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "core/record/data_type.hpp"
#include "core/record/value.hpp"

namespace tessaryl::python {

// The UTF-8 text of a str; the interpreter's encoding error when it has
// none (lone surrogates).
std::string utf8_of(pybind11::handle str);
// The same, or none (and no pending error) for a str that cannot be encoded
// and for any other object.
std::optional<std::string> utf8_or_none(pybind11::handle value);

record::RecordValue pyobject_to_record(pybind11::handle value);
// REQUIRES: `dict` is a dict (or subclass).
record::TableRecord dict_to_table_record(pybind11::handle dict);
// REQUIRES: `list` is a list (or subclass).
record::RecordValue list_to_array(pybind11::handle list);
// A string-array dict or a NumPy array of element type object.
record::RecordValue py_to_string_array(pybind11::handle value);
// The value cast to a column's type; unchanged when no rule applies.
record::RecordValue cast_scalar_to(record::DataType type, const record::RecordValue& value);
// The elements of a NumPy array as scalars, for the ten supported element
// types (float64, float32, int64, int32, int16, uint8, uint16, bool,
// complex128, complex64); none otherwise. Never throws.
std::optional<std::vector<record::RecordValue>> numpy_to_record_flat(pybind11::handle value);

}  // namespace tessaryl::python
