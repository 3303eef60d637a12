// The cells of one column for a manager written anew, as flat runs of its
// element type a batch of rows at a time (FlatBatches, or ShapedBatches for
// a column without a fixed shape): the stored rows
// through the removals copied by the raw fill, the column's default for
// rows beyond them, and the buffered cells over both, runs of them copied
// in bulk (spilled ones straight from their mapping). No value per cell is made
// but for single buffered cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/table/table.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/build_group.hpp"
#include "core/writable/cell_store.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/write_table_error.hpp"

namespace tessaryl::table {

// The stored rows a rewrite keeps, in order, as ranges, and the new row
// each range starts at; made once a flush and shared by its columns.
struct KeptRows {
  std::vector<RowRange> ranges;
  std::vector<std::uint64_t> starts;  // one a range, then their total

  // `nrow` rows at most of the `stored_nrow` stored rows, less `removed`
  // (ascending, distinct).
  static std::shared_ptr<const KeptRows> make(std::uint64_t stored_nrow,
                                              std::span<const std::uint64_t> removed,
                                              std::uint64_t nrow);
  // None kept.
  static std::shared_ptr<const KeptRows> none();
  std::uint64_t rows() const { return starts.back(); }
};

// Where the cells of one column come from.
struct FlatSource {
  const tabledesc::ColumnDesc* col = nullptr;  // the column as it will be written
  const Table* old = nullptr;                  // the table on disk, when a column is stored
  std::optional<std::size_t> stored_col;       // the stored column in `old`
  std::shared_ptr<const KeptRows> kept;        // stored rows kept
  const CellStore* cells = nullptr;            // the buffered cells
  bool dirty_only = false;                     // only dirty ones lie over stored rows
  std::optional<WriteTableError>* read_error = nullptr;  // set on a read failure
};

// Whether the cells of `col` can be given as flat runs: scalars, and arrays
// of a fixed shape (fixed_cell_shape), of numbers, Bool or complex values,
// on a little-endian host; and, when `stored` is given, whether the stored
// column `stored` has cells of the same kind and shape for the raw fill.
bool flat_cells_supported(const tabledesc::ColumnDesc& col, const TableDat* stored = nullptr,
                          std::optional<std::size_t> stored_col = std::nullopt);

// Whether the cells of `col` can be given as shaped batches: arrays
// without a fixed shape (fixed_cell_shape) of numbers, Bool or complex
// values, on a little-endian host; and, when `stored` is given, whether
// the stored column `stored_col` is such a column of the same type.
bool shaped_cells_supported(const tabledesc::ColumnDesc& col, const TableDat* stored = nullptr,
                            std::optional<std::size_t> stored_col = std::nullopt);

// The batches of `source` whose cells share one shape, as ShapedBatches:
// stored rows through the raw fill with the shape of the batch's first
// stored row, the default for rows beyond them when it has that shape,
// buffered cells over both. A batch any of whose cells differs in shape or
// kind, holds no array, or cannot be read in bulk, is none.
// REQUIRES: shaped_cells_supported(*source.col, ...); the cell store and
// `old` outlive the batches.
ShapedBatches shaped_batches(FlatSource source);

// The batches of `source`, asked in ascending, adjacent batches (as
// CellBatches). A buffered cell that is not of the column's element kind
// and shape fails the batch (the cell store converts every cell it keeps).
// REQUIRES: flat_cells_supported(*source.col, ...); the cell store and
// `old` outlive the batches.
FlatBatches flat_batches(FlatSource source);

}  // namespace tessaryl::table
