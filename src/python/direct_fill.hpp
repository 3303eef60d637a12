// The direct NumPy fill: copies a run of cells of one column from the
// memory-mapped storage-manager files of a read-only table straight into a
// NumPy array's buffer, without building record values.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

#include "core/base/result.hpp"
#include "core/table/table.hpp"

namespace tessaryl::python {

enum class Fill { Served, NotServed };

// Fills `out` (C-contiguous, writable, exactly n x cell-elements elements of
// the column's NumPy dtype) with rows start .. start + n - 1. NotServed: the
// buffer was not touched and the caller reads through record values. An
// error is the message of a RuntimeError. Call with the interpreter lock
// held: it is released for the copy, during which the table's flush gate is
// held shared.
// REQUIRES: table.raw_column_supported(column).
Result<Fill, std::string> fill_numpy_raw(const table::Table& table, std::size_t column,
                                         std::uint64_t start, std::uint64_t n,
                                         pybind11::array& out);

}  // namespace tessaryl::python
