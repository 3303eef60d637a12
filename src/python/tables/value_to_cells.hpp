// Python values to the cells a column writer stores: NumPy arrays, lists,
// tuples, string-array dicts and scalars cut into one cell per row (or kept
// whole as one cell), converted first to the column's NumPy element type.
// Call with the interpreter lock held; touches no table data. Errors are
// Python exceptions thrown as pybind11 exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/data_type.hpp"
#include "core/record/value.hpp"
#include "core/writable/column_image.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/spill_file.hpp"
#include "core/writable/spilled_elements.hpp"

namespace tessaryl::python {

// Cells of one element kind and cell shape as one flat run (see
// WritableTable::putcol_run): cell k holds elements [k * m, (k + 1) * m) of
// `data`, m being the product of `cell_shape` (1 for scalar cells). A large
// run of numbers is copied into `spill` instead, `data` then being empty (of
// the elements' kind).
struct CellRun {
  std::uint64_t count = 0;
  std::optional<std::vector<std::uint32_t>> cell_shape;  // none: scalar cells
  record::ArrayData data;
  std::shared_ptr<const table::SpilledElements> spill;

  record::ArrayKind kind() const { return spill ? spill->kind() : data.kind(); }
};

// What a value gives: a list of cells, or, for a NumPy array of the
// column's own element type in the whole-column form, one run.
struct ColumnCells {
  std::vector<record::RecordValue> cells;
  std::optional<CellRun> run;
};

struct CellRequest {
  std::string column;                    // the column's name, for messages
  std::optional<record::DataType> type;  // the column's (element) type; none: no conversion
  std::uint64_t nrow = 0;                // rows wanted; bounds the cut of an array for an array column
  bool array_column = false;
  // A dict given for a record column is one record, also when it looks like
  // a string-array dict.
  bool record_column = false;
  bool single_cell = false;  // the whole value is one cell
  // At most this many cells are made: cells past the rows a table can take
  // are never stored, and a broadcast view must not grow without bound.
  std::uint64_t limit = UINT64_MAX;
  // Whether a NumPy array of the column's element type may come back as a
  // run instead of cells (never with single_cell).
  bool allow_run = false;
  // Where the column's cells lie in its data file, when this write covers
  // all `region_rows` rows of the table (table::column_region): a large run
  // is then laid into a file beside that one, as the file holds it.
  std::optional<table::ColumnRegion> region;
  std::uint64_t region_rows = 0;
  // Where a large run goes instead of memory, when the table's buffered
  // cells would pass their budget (WritableTable::spill_file_for).
  std::shared_ptr<table::SpillFile> spill_file;
  // Where such a run goes first: the column's image (WritableTable::
  // column_image), the run's first cell at row `image_row`.
  std::shared_ptr<table::ColumnImage> image;
  std::uint64_t image_row = 0;
};

// The cells for `value`, cell i for the caller's first row plus i. Extents
// of a cell above 2^32 - 1 raise ValueError "putcol: cell extent {} does
// not fit in 32 bits"; a string-array dict with fewer strings than its
// shape needs raises ValueError "string array dict has {} strings, its
// shape {} needs {}"; a NumPy array of more than one axis for a scalar or
// record column raises ValueError "putcol: column {} takes one value per
// row, not an array of shape {}" (its elements would land on rows the
// caller did not name). A value for a scalar column is cast to the column's
// type as cast_scalar_to casts it (NumPy arrays by astype); an empty list or
// array given as one cell of an array column is an empty cell of the
// column's element type, whatever its dtype.
ColumnCells value_to_cells(pybind11::handle value, const CellRequest& request);

// The string-array check of value_to_cells, for a String array converted
// elsewhere. REQUIRES: `value` holds a String array.
void check_string_array_size(const record::ArrayValue& value);

}  // namespace tessaryl::python
