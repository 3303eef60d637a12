// Column and cell writes: Python values checked against their column and
// stored in the cell store of the handle's shared writable backing, which
// is marked dirty; a flush point writes them out. Call with the interpreter
// lock held; the backing is locked only with it released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "python/tables/table_handle.hpp"
#include "python/tables/value_to_cells.hpp"

namespace tessaryl::python {

// Whether `value` may be stored in `column`: a scalar column takes exactly
// the scalar kind of its type, an array column an array of that element
// kind, a record column a record.
bool record_fits_column(const tabledesc::ColumnDesc& column, const record::RecordValue& value);

// Checks one cell against its column (kind, fixed shape, number of axes,
// element count) and stores it at `row`; sets the backing's dirty flag.
// ValueError "table is not writable" on a read-only handle.
void put_cell(TableHandle& h, std::size_t column, std::uint64_t row, record::RecordValue value);

// A cell and the row it is for.
struct RowCell {
  std::uint64_t row = 0;
  record::RecordValue value;
};

// put_cell for several cells, all or nothing: every cell is checked, its row
// included, under one hold of the backing's lock before the first is stored.
// Of two cells for one row the later one stays. No cells: nothing happens,
// also on a read-only handle.
void put_cells(TableHandle& h, std::size_t column, std::vector<RowCell> cells);

// Checks a run of cells against its column and stores it from row `start`
// on, as putcol stores a NumPy array of the column's type; a run reaching
// past the table is refused whole. ValueError "table is not writable" on a
// read-only handle.
void put_run(TableHandle& h, std::size_t column, std::uint64_t start, CellRun run);

// putcell, putcol, putcolnp, putvarcol and store_col_len.
void add_cell_write_methods(TableClass& cls);

}  // namespace tessaryl::python
