// The scalar function registry: tables of {name, arity, argument kinds,
// eval} rows, one per category (math, statistics, dates, strings), searched
// in order by scalar_func. The evaluator answers the row functions
// (ROWNUMBER, ROWID, ISCOLUMN ...) itself and hands every other call here.
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

#include "core/taql/error.hpp"
#include "core/taql/value.hpp"

namespace tessaryl::taql {

// max_args of a function that reads its first argument (or all of them) and
// ignores the rest.
inline constexpr std::uint32_t kAnyArgs = std::numeric_limits<std::uint32_t>::max();

struct ScalarFunction {
  std::string_view name;  // upper case
  std::uint32_t min_args;
  std::uint32_t max_args;
  std::string_view kinds;  // the argument kinds, as help text shows them
  Result<TqValue, TaqlError> (*eval)(std::string_view name, std::span<const TqValue> args);
};

struct Column;

// Visits the cell of a row: true to go on with the next row.
using CellVisitor =
    std::function<Result<bool, TaqlError>(std::uint64_t row, const record::RecordValue& cell)>;

// The input of a group function: the group's rows (in group order) and, for
// the column functions, the column they read; for GFRACTILE the fraction.
// Array and complex columns, which are never held whole, come as `cells`
// instead of `column`: it visits the cells of the rows it is given, in
// their order, reading a block of rows at a time; a cell holding no array
// is the error Column::value_at gives for it.
struct GroupInput {
  const Column* column = nullptr;
  std::function<Result<void, TaqlError>(std::span<const std::uint64_t> rows, const CellVisitor&)>
      cells;
  record::DataType cell_type = record::DataType::Bool;  // the element type of `cells`
  // Numbers of `cells` a sorted reduction holds at once, about.
  std::uint64_t budget = std::uint64_t{1} << 20;
  std::span<const std::uint64_t> rows;
  double fraction = 0.5;
};

// A group function: a reduction over the rows of a group (GSUM ...). Rows
// whose `column_arg` is set take a bare column name as first argument.
struct GroupFunction {
  std::string_view name;  // upper case
  std::uint32_t min_args;
  std::uint32_t max_args;
  std::string_view kinds;
  bool column_arg;
  Result<TqValue, TaqlError> (*eval)(std::string_view name, const GroupInput& in);
};

// The group functions (defined with the group evaluation in group.cpp).
std::span<const GroupFunction> group_functions();
// The group function of that (upper-case) name, or null.
const GroupFunction* find_group_function(std::string_view name);

// The categories known to the registry, in search order, and their names.
std::span<const std::span<const ScalarFunction>> function_categories();
std::span<const std::string_view> function_category_names();

// Looks `name` (already upper case) up and applies it to `args`. Plural
// (SUMS ...) and running (RUNNINGSUM, BOXEDSUM ...) forms of the reductions
// resolve first. An unknown name is the unknown-name error; a count outside
// the row's arity is "{} expects {} argument(s), got {}".
Result<TqValue, TaqlError> scalar_func(std::string_view name, std::span<const TqValue> args);

// The complex reading: an Arr of two elements as (re, im), a number as
// (x, 0), anything else (0, 0).
std::pair<double, double> complex_parts(const TqValue& v);
// The elements of an Arr (one level), or the value itself as one element.
Arr flat_elements(const TqValue& v);

}  // namespace tessaryl::taql
