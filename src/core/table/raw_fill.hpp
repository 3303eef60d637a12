// The raw fill: copies the cells of one column from the data files of a
// table straight into a caller's flat buffer of the column's element type
// (native byte order, Bool one byte a value), without building record
// values. Serves getcol into NumPy arrays and the flush's whole rewrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/value.hpp"
#include "core/table/table.hpp"
#include "core/table/table_read_error.hpp"

namespace tessaryl::table {

// Stored rows start .. start + n - 1, read into n consecutive result cells.
struct StoredStretch {
  std::uint64_t start = 0;
  std::uint64_t n = 0;
};

// The part of every cell that a slice fill copies, in axis order slowest
// first: on axis a the elements blc[a] + j * step[a] for j below extent[a]
// (each step and extent at least 1).
struct CellSlice {
  std::vector<std::uint64_t> blc;
  std::vector<std::uint64_t> step;
  std::vector<std::uint64_t> extent;
};

// The element a column's cells fill: its kind as the array interface names
// it ('b' Bool, 'u', 'i', 'f', 'c') and its size in bytes.
struct RawElement {
  char kind = 0;
  std::uint32_t size = 0;
};
// None for types the fill does not serve (strings, records, references).
std::optional<RawElement> raw_element(record::DataType t);

// Differs: the fill stopped at a cell that does not have the result's
// shape (or, for a column without a fixed shape, could not be read); the
// buffer is partly written and the caller reads through record values.
// NotServed: the buffer was not touched.
enum class RawFill { Served, NotServed, Differs };

// What a fill of the rows of `stretches` writes: its element and the bytes
// of its result. None when the fill cannot serve the column (NotServed).
// `shape` and `slice` as for fill_raw.
struct RawFillPlan {
  RawElement element;
  std::uint64_t bytes = 0;
};
std::optional<RawFillPlan> plan_raw_fill(const Table& table, std::size_t column,
                                         std::span<const StoredStretch> stretches,
                                         const std::vector<std::int64_t>* shape = nullptr,
                                         const CellSlice* slice = nullptr);

// Fills `out` (exactly plan_raw_fill's bytes, else NotServed) with the
// stored rows of `stretches`, one after the other, each cell its elements in
// row-major order; with `slice`, each cell's slice only (whole cells are
// read into a scratch buffer of about a megabyte at a time). Holds the read
// side of the table's flush gate while it copies. `shape`, for an array
// column without a fixed shape, is the shape of every result cell
// (Table::raw_fill_shape); for such a column, and for any array column whose
// shape the description does not fix (fixed_cell_shape), a cell of another
// shape or without an array, and any error, gives Differs. Other errors
// are the stored cell's read error.
// REQUIRES: table.raw_column_supported(column), or `shape` from
// table.raw_fill_shape(column, start).
Result<RawFill, TableReadError> fill_raw(const Table& table, std::size_t column,
                                         std::span<const StoredStretch> stretches,
                                         std::span<std::byte> out,
                                         const std::vector<std::int64_t>* shape = nullptr,
                                         const CellSlice* slice = nullptr);

}  // namespace tessaryl::table

namespace tessaryl::table {

// fill_raw of the stored rows listed in `rows` (any order, each once or
// more), into consecutive cells of `out` (exactly plan_raw_fill's bytes for
// rows.size() rows, else NotServed): runs of consecutive rows are read as
// stretches; rows scattered over a span not much longer than their list
// (every other row, a batch of a sort) are read as that span, a bounded
// number of rows at a time, and each listed row taken from it; a run of
// consecutive rows listed last first is read as its stretch and reversed.
// A listed row past the end gives NotServed. Holds no interpreter lock and
// builds no record values. REQUIRES: as fill_raw, `shape` being the shape
// of every result cell.
Result<RawFill, TableReadError> fill_raw_rows(const Table& table, std::size_t column,
                                              std::span<const std::uint64_t> rows,
                                              std::span<std::byte> out,
                                              const std::vector<std::int64_t>* shape = nullptr);

}  // namespace tessaryl::table
