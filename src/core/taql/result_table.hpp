// The one place where result values become table columns: the description of
// a result's scratch table (one type and, when every cell shares it, one
// shape per column) and its cells converted to those types, written through
// the table builders: typed runs as whole columns, other cells one by one.
// Stateless; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/taql/error.hpp"
#include "core/taql/result.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::taql {

struct ResultImage {
  tabledesc::TableDesc desc;
  std::vector<ResultColumn> columns;  // converted cells; typed runs stay typed
};

// A column's type follows all its cells, not the first: mixed integers give
// Int64, integers with reals Double, any complex DComplex (Complex when all
// are), texts with anything else String (other cells as their text form),
// records their JSON text, subtable references their path. A column holding
// an array in any cell is an array column (scalar cells become one-element
// arrays), with a fixed shape, stored in file axis order, only when all cells
// share it. A column without cells is Int. A typed column with cells keeps
// its element type and its cell shape (fixed).
Result<ResultImage, TaqlError> result_image(TaqlTable t);

// The description of a column whose cells are all of element kind `k`:
// scalars, or arrays of `shape` (slowest axis first) as a fixed shape, held
// in file axis order. What result_image gives such a column.
tabledesc::ColumnDesc typed_result_column(const std::string& name, record::ArrayKind k,
                                          const std::optional<std::vector<std::uint32_t>>& shape);

// The description of an array column none of whose cells holds an array,
// cells of element kind `k`: what result_image gives such a column.
tabledesc::ColumnDesc undefined_result_column(const std::string& name, record::ArrayKind k);

// Writes `image` as a new table into `dir`. Durable: the files synced and a
// table.lock made, for a table others will open (`dir` is new and holds no
// table). Else, for a private scratch table in an empty directory this
// process owns: neither sync nor lock file. Whole typed columns of numbers
// go to the data files as they are, without a value per cell.
Result<void, TaqlError> write_image(const std::filesystem::path& dir, ResultImage image,
                                    bool durable);

// A result table written a batch of rows at a time: made with its
// description, then grown by each batch and flushed in place, so that no
// more than one batch of cells is held. Batches hold cells already of their
// column's kind (see result_image): typed runs of the column's element kind
// and cell shape go to the data files as they are, other cells one by one.
// For a table others will open (`durable`), the caller builds it in a
// directory it then makes durable and moves into place (table::StagedDir);
// otherwise it is a private scratch table. Not thread-safe.
class ResultSink {
 public:
  // Starts the table in `dir` (an empty or missing directory).
  static Result<ResultSink, TaqlError> create(const std::filesystem::path& dir,
                                              tabledesc::TableDesc desc, bool durable);
  // Appends `n` rows: `batch` holds one column per column of the
  // description, each of n cells, or none for an array column without a
  // shape whose new cells hold no array.
  Result<void, TaqlError> append(std::uint64_t n, std::vector<ResultColumn> batch);
  std::uint64_t nrow() const { return table_->nrow(); }

 private:
  explicit ResultSink(table::WritableTable t) : table_(std::move(t)) {}
  std::optional<table::WritableTable> table_;
};

// Writes the result as a new table into `dir` (an empty directory this
// process owns): no sync and no lock file, since no other process uses it.
Result<void, TaqlError> write_result_table(const std::filesystem::path& dir, TaqlTable t);

}  // namespace tessaryl::taql
