// The one place where result values become table columns: the description of
// a result's scratch table (one type and, when every cell shares it, one
// shape per column) and its cells converted to those types, written through
// the table builders: typed runs as whole columns, other cells one by one.
// Stateless; thread-safe.
#pragma once

#include <filesystem>
#include <vector>

#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/taql/error.hpp"
#include "core/taql/result.hpp"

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

// Writes `image` as a new table into `dir`. Durable: the files synced and a
// table.lock made, for a table others will open (`dir` is new and holds no
// table). Else, for a private scratch table in an empty directory this
// process owns: neither sync nor lock file. Whole typed columns of numbers
// go to the data files as they are, without a value per cell.
Result<void, TaqlError> write_image(const std::filesystem::path& dir, ResultImage image,
                                    bool durable);

// Writes the result as a new table into `dir` (an empty directory this
// process owns): no sync and no lock file, since no other process uses it.
Result<void, TaqlError> write_result_table(const std::filesystem::path& dir, TaqlTable t);

}  // namespace tessaryl::taql
