// The direct NumPy fill: the raw fill (core/table/raw_fill.hpp) of one
// column's cells straight into a NumPy array's buffer.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/table/raw_fill.hpp"
#include "core/table/table.hpp"
#include "python/tables/stored_runs.hpp"

namespace tessaryl::python {

// Differs: the fill stopped at a cell that does not have the result's
// shape (or, for a column without a fixed shape, could not be read); the
// buffer is partly written and the caller reads through record values.
enum class Fill { Served, NotServed, Differs };

// Fills `out` (C-contiguous, writable, exactly n x cell-elements elements of
// the column's NumPy dtype) with rows start .. start + n - 1. NotServed: the
// buffer was not touched and the caller reads through record values. An
// error is the message of a RuntimeError. Call with the interpreter lock
// held: it is released for the copy, during which the table's flush gate is
// held shared. `shape`, for an array column without a fixed shape, is the
// shape of every result cell (Table::raw_fill_shape). For such a column,
// and for any array column whose shape the description does not fix
// (table::fixed_cell_shape), a cell of another shape or without an array,
// and any error, gives Differs.
// REQUIRES: table.raw_column_supported(column), or `shape` from
// table.raw_fill_shape(column, start).
Result<Fill, std::string> fill_numpy_raw(const table::Table& table, std::size_t column,
                                         std::uint64_t start, std::uint64_t n, pybind11::array& out,
                                         const std::vector<std::int64_t>* shape = nullptr);
// The same for the stored rows of `stretches`, one after the other into
// consecutive cells of `out` (which holds as many cells as they have rows),
// with one release of the interpreter lock and one walk set-up for them all.
// REQUIRES: as above, `shape` being the shape of every result cell.
Result<Fill, std::string> fill_numpy_raw(const table::Table& table, std::size_t column,
                                         std::span<const StoredStretch> stretches,
                                         pybind11::array& out,
                                         const std::vector<std::int64_t>* shape = nullptr);

// The part of every cell that a slice fill copies (slowest axis first).
using CellSlice = table::CellSlice;

// fill_numpy_raw of the slices of the cells: `out` holds, for each row, the
// product of slice.extent elements in the slice's row-major order. Whole
// cells are read into a scratch buffer of about a megabyte (at least one
// cell) at a time and their slices copied out, so that the read holds its
// result and that buffer. NotServed (nothing written) as fill_numpy_raw,
// and also when the slice does not lie inside the cells' shape (the record
// path reports it).
Result<Fill, std::string> fill_numpy_slice(const table::Table& table, std::size_t column,
                                           std::span<const StoredStretch> stretches,
                                           const CellSlice& slice, pybind11::array& out,
                                           const std::vector<std::int64_t>* shape = nullptr);

}  // namespace tessaryl::python
