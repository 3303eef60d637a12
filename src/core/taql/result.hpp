// The outcome of a TaQL statement: an in-memory result table (TaqlTable),
// the path of a table the statement wrote on disk, or a scratch table that
// holds a SELECT's rows. A TaqlTable is built
// by its producer and then only read; its consumer takes it over whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/record/value.hpp"
#include "core/taql/scratch.hpp"

namespace tessaryl::taql {

// The cells of one result column. Columns of one element type are held as
// one typed run: scalars one element per row, arrays of one shape as one
// contiguous block, each cell's elements (in their storage order) after the
// previous cell's. Everything else (mixed kinds, arrays of several shapes,
// records, subtable references) is held one value per cell.
class ResultColumn {
 public:
  ResultColumn() = default;
  // Cell by cell.
  ResultColumn(std::vector<record::RecordValue> cells) : cells_(std::move(cells)) {}
  // A typed run of scalars (`cell_shape` none) or of arrays of `cell_shape`
  // (slowest axis first, as ArrayValue::shape). REQUIRES: data.size() is a
  // multiple of the cell size, which is not 0.
  static ResultColumn typed(record::ArrayData data,
                            std::optional<std::vector<std::uint32_t>> cell_shape = std::nullopt);

  std::size_t size() const { return run_ ? nrow_ : cells_.size(); }
  bool empty() const { return size() == 0; }
  bool is_typed() const { return run_.has_value(); }
  // The run of a typed column and its cell shape; null when held by cell.
  const record::ArrayData* run() const { return run_ ? &*run_ : nullptr; }
  const std::optional<std::vector<std::uint32_t>>& cell_shape() const { return shape_; }
  // The cells of a column held by cell; empty for a typed one.
  const std::vector<record::RecordValue>& cells() const { return cells_; }

  // The value of cell `row`. REQUIRES: row < size().
  record::RecordValue cell(std::size_t row) const;
  record::RecordValue operator[](std::size_t row) const { return cell(row); }
  // The run of a typed column, taken out. REQUIRES: is_typed().
  record::ArrayData take_run() && { return std::move(*run_); }
  // All cells as values (a typed column's converted one by one).
  std::vector<record::RecordValue> take_cells() &&;
  // A copy of cells from .. from + n - 1, held as this column holds them.
  // REQUIRES: from + n <= size().
  ResultColumn slice(std::size_t from, std::size_t n) const;
  // Keeps the cells at `rows` (each < size()), in that order.
  void keep_rows(std::span<const std::size_t> rows);

  // Equal cell values, whichever way the columns hold them.
  friend bool operator==(const ResultColumn& a, const ResultColumn& b);

 private:
  std::vector<record::RecordValue> cells_;
  std::optional<record::ArrayData> run_;
  std::optional<std::vector<std::uint32_t>> shape_;
  std::size_t per_cell_ = 1;
  std::size_t nrow_ = 0;
};

struct TaqlTable {
  std::vector<std::string> colnames;
  // One column per entry of colnames, all of the same length.
  std::vector<ResultColumn> columns;
  record::TableRecord source_keywords;

  std::size_t nrow() const { return columns.empty() ? 0 : columns.front().size(); }
};

struct Created {
  std::string path;
};

// A SELECT result written into a scratch directory as its rows were made.
struct ScratchResult {
  std::unique_ptr<ScratchDir> dir;
};

class SelectedRows;

// A plain selection of one table's stored columns, held as that table and
// the selected row numbers (see SelectedRows), with the scratch directory
// its table is written into when first needed as one.
struct RowsResult {
  std::shared_ptr<const SelectedRows> rows;
  std::unique_ptr<ScratchDir> dir;
};

// The rows of a selection read into memory, with the scratch directory
// they are written into when first needed as a table.
struct MemoryResult {
  TaqlTable table;
  std::unique_ptr<ScratchDir> dir;
};

// Query: rows held in memory; Created: a table written at a path;
// ScratchResult: the rows written into a scratch table; RowsResult: the
// rows of a table, not yet written; MemoryResult: rows held in memory, not
// yet written.
using TaqlResult = std::variant<TaqlTable, Created, ScratchResult, RowsResult, MemoryResult>;

// Created("/tmp/x"): the debug form of a Created result.
std::string debug(const Created& c);

}  // namespace tessaryl::taql
