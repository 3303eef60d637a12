// Column reads of the `table` object (getcol) and the operations other reads
// share: read_col (cells as record values, buffered writes merged over the
// disk), column_to_python, zeros_for_column and the two range errors.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/record/data_type.hpp"
#include "core/record/value.hpp"
#include "core/table/table.hpp"
#include "core/table/table_read_error.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "python/tables/stored_runs.hpp"
#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// Rows start .. start + n - 1 of column `column` as record values: from the
// Table of a read-only handle (no range check of its own), or from a
// writable handle's snapshot with the buffered cells merged over it
// ("row range ...": ValueError when the range passes the rows). Call with
// the interpreter lock held; it is released while the cells are read.
std::vector<record::RecordValue> read_col(TableHandle& h, std::size_t column, std::uint64_t start,
                                          std::uint64_t n);

// read_col for reads that return the cells' values: a cell that holds no
// array raises (refuse_undefined_cells).
std::vector<record::RecordValue> read_col_for_python(TableHandle& h, std::size_t column,
                                                     std::uint64_t start, std::uint64_t n);

// Raises RuntimeError "row {} of column {} holds no array" for a cell of an
// array column that holds no array (table::holds_no_array);
// `row` is the cell's table row (0-based). A value read from such a cell
// would be one the table does not hold.
void refuse_undefined_cell(const record::RecordValue& cell, const tabledesc::ColumnDesc& col,
                           std::uint64_t row);
// The same for cells of rows start, start + 1, ...; the first such cell
// raises.
void refuse_undefined_cells(const std::vector<record::RecordValue>& cells,
                            const tabledesc::ColumnDesc& col, std::uint64_t start);

// The Python value of a run of cells: a NumPy array of shape [cells] + cell
// shape, a list of str, or a string-array dict. Cells of different shapes
// are refused with a ValueError naming `column` and pointing to getvarcol;
// element kinds are converted to the first array's kind (TypeError when
// they cannot be). Call with the interpreter lock held.
pybind11::object column_to_python(const std::vector<record::RecordValue>& cells,
                                  std::string_view column);

// Array cells of one run joined as column_to_python joins them, `first`
// standing for the first array cell of the whole read they are part of: its
// shape and element kind are the ones every cell must have or take (its
// elements are not used). Lets a read of many rows be joined a batch at a
// time. Call with the interpreter lock held.
pybind11::object array_cells_to_python(const std::vector<record::RecordValue>& cells,
                                       const record::ArrayValue& first, std::string_view column);

// A new zero-filled array of `shape` (row-major) and the data type's NumPy
// dtype; none (an empty optional) for types without one. With `zeroed`
// false the elements are left as allocated, for a fill that writes them all.
std::optional<pybind11::array> zeros_for_column(record::DataType type,
                                                const std::vector<pybind11::ssize_t>& shape,
                                                bool zeroed = true);

// ValueError "row {} is out of range (table has {} rows)".
[[noreturn]] void row_out_of_range(std::uint64_t row, std::uint64_t nrow);
// ValueError "row range {}..{} is outside the table ({} rows)".
[[noreturn]] void range_out_of_range(std::uint64_t start, std::uint64_t end, std::uint64_t nrow);

// startrow < 0 counts from the end (held at 0); nrow < 0 reads to the end
// (0 when start lies beyond it). The end saturates at UINT64_MAX.
struct RowRange {
  std::uint64_t start = 0;
  std::uint64_t n = 0;
  std::uint64_t end() const { return n > UINT64_MAX - start ? UINT64_MAX : start + n; }
};
RowRange resolve_rows(std::int64_t startrow, std::int64_t nrow, std::uint64_t row_count);
// The rows a read asks for, resolved against the row count of the table it
// reads under the same hold, so that one call never pairs one generation's
// row count with another's cells: a fixed range, or one that counts from
// the end or reads to the end.
struct RowRequest {
  RowRange fixed;
  std::optional<std::uint64_t> from_end;  // start = row count - from_end, held at 0
  bool to_end = false;                    // n = the rows from start to the end
  RowRange resolve(std::uint64_t row_count) const;
};
// resolve_rows' rule.
RowRequest request_rows(std::int64_t startrow, std::int64_t nrow);
// read_col_for_python of rows resolved under the read's hold.
std::vector<record::RecordValue> read_col_for_python(TableHandle& h, std::size_t column,
                                                     const RowRequest& rows);

// Where the direct fill reads rows of a column: a table, the column's index
// there and the stored rows that stand for the rows, in order.
struct DirectSource {
  std::shared_ptr<table::Table> table;
  std::size_t column = 0;
  std::vector<StoredStretch> stretches;
  RowRange rows;  // the rows asked for, resolved
};
// The direct fill's source for rows `rows` of column `column`: a read-only
// handle's table with the rows as they are (not checked against its rows),
// or a writable handle's snapshot when every row (at least one) reads a
// stored row that no written cell hides; the rows removed since the last
// flush lie between its stretches. None otherwise. Call with the interpreter
// lock held; it is released while the backing is looked at.
std::optional<DirectSource> direct_source(TableHandle& h, std::size_t column,
                                          const RowRequest& rows);
// Table::check_raw_extent over the stored rows of `source`.
Result<void, table::TableReadError> check_direct_extent(
    const DirectSource& source,
    const std::optional<std::vector<std::int64_t>>& cell_shape = std::nullopt);

// getcol.
void add_column_read_methods(TableClass& cls);

}  // namespace tessaryl::python
