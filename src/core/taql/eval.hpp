// EvalCtx: the evaluation of expression trees over one table for one
// statement. Scalar columns are read whole, once per statement, and cached:
// numeric ones as flat typed vectors (through the caller's ColumnFill,
// straight from the mapped data files, when it serves them), texts as
// values. Array and complex columns are never held whole: row evaluation
// reads them a window of rows at a time, and per-row reductions a block of
// cells at a time into typed buffers. Expressions are evaluated for one row
// (eval_row) or, where the semantics allow, for a range of rows or all rows
// at once (eval_range, eval_all). One thread at a time.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/huge_pages.hpp"
#include "core/table/table.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/error.hpp"
#include "core/taql/functions.hpp"
#include "core/taql/result.hpp"
#include "core/taql/value.hpp"

namespace tessaryl::taql {

// Copies rows start .. start + n - 1 of the column `column` into `out`,
// which holds n elements of the column's own type (bool as one byte) in
// native order; for an array column, n cells one after another in storage
// order, each of the description's shape when table::fixed_cell_shape
// holds, else of the shape Table::raw_fill_shape(column, start) gives (and
// false when a cell has another). Answers false, with `out` unspecified, when it cannot
// serve the column; the evaluator then reads the column through record
// values. The error is the table engine's message.
using ColumnFill =
    std::function<Result<bool, std::string>(const table::Table& table, std::size_t column,
                                            std::uint64_t start, std::uint64_t n, void* out)>;

// An allocator whose vectors leave numbers uninitialised on resize, for
// buffers whose owner writes every element before reading it: Base's
// storage, construct() without a value default-initialising.
template <class T, template <class> class Base>
struct UninitAllocator : Base<T> {
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U, Base>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UninitAllocator<U, Base>;
  };
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

// Column buffers: large ones on huge pages (faulting in 4 KiB pages of a
// fresh 80 MB column costs more than filling it), and left uninitialised by
// resize, since every element is written before it is read.
template <class T>
using ColumnAllocator = UninitAllocator<T, HugeAllocator>;
template <class T>
using ColVec = std::vector<T, ColumnAllocator<T>>;

// A whole column, or an expression over all rows: flat typed values, or one
// value per row. A broadcast column holds one value standing for every row.
// A complex number, which values hold as the list of its real and imaginary
// parts, is one flat element of the complex kind.
struct Column {
  std::variant<ColVec<std::uint8_t>,  // Bool, 0 or 1
               ColVec<std::int64_t>, ColVec<double>, ColVec<std::complex<double>>,
               std::vector<TqValue>>
      data;
  bool broadcast = false;
  // The rows (ascending) whose cells hold no array (never written): their
  // values stand in as empty arrays, which value_at refuses to give.
  std::vector<std::uint64_t> undefined;
  // The column's name, for the refusal.
  std::string name;

  std::size_t size() const {
    return std::visit([](const auto& v) { return v.size(); }, data);
  }
  // The value of row `row`; Int 0 beyond the end. The stand-in of a cell
  // that holds no array: callers that read values use value_at.
  TqValue at(std::uint64_t row) const;
  // at(row), or the error "row {} of column {} holds no array" for a row
  // whose cell was never written.
  Result<TqValue, TaqlError> value_at(std::uint64_t row) const;
  // The first of `rows` whose cell holds no array, as value_at's error.
  Result<void, TaqlError> check_defined(std::span<const std::uint64_t> rows) const;
  // Whether row `row` is true (a NaN is).
  bool truth_at(std::uint64_t row) const;
  bool is_values() const { return std::holds_alternative<std::vector<TqValue>>(data); }
  bool is_complex() const { return std::holds_alternative<ColVec<std::complex<double>>>(data); }
  // Bools, integers or reals: what the callers that take typed columns read.
  bool is_numbers() const { return !is_values() && !is_complex(); }
};

class EvalCtx {
 public:
  // REQUIRES: `table` and `tables` outlive the context.
  EvalCtx(const table::Table& table, std::span<const table::Table* const> tables,
          ColumnFill fill = nullptr);

  const table::Table& table() const { return table_; }
  std::uint64_t nrow() const { return table_.nrow(); }

  // The whole column; "attribute `{}` of table does not exist" for a name
  // that is not a column.
  Result<const Column*, TaqlError> column(std::string_view name);
  Result<TqValue, TaqlError> eval_row(const Expr& e, std::uint64_t row);
  // The expression over a group of rows (possibly empty): group functions
  // (GSUM ...) reduce the group, a column elsewhere is its value at the
  // group's first row (row 0 for an empty group), and a bare rowid is an
  // error.
  Result<TqValue, TaqlError> eval_group(const Expr& e, std::span<const std::uint64_t> rows);
  // The expression over every row at once, or none when it needs row
  // evaluation (texts, calls, arrays, integer division ...). An error here
  // is not final: row evaluation decides per row.
  std::optional<Column> eval_all(const Expr& e) { return eval_range(e, 0, nrow()); }
  // The same over rows start .. start + n - 1 (a column of n values, or a
  // broadcast one), for callers that walk a table in bounded batches; none
  // also for a range beyond the table. Array cells are read a block at a
  // time, so a batch costs memory in proportion to its rows.
  std::optional<Column> eval_range(const Expr& e, std::uint64_t start, std::uint64_t n);
  // The number of rows for which the expression is true, counted over whole
  // columns (a comparison without building its result column), or none
  // where eval_all gives none.
  std::optional<std::uint64_t> count_all(const Expr& e);

  // About how many bytes of numbers a group function over an array column
  // holds at once (a quarter of it numbers, the rest their sorting).
  void set_batch_bytes(std::uint64_t bytes) { batch_bytes_ = bytes; }

  // The groups of a grouped statement: a group function over an array
  // column reads the column once for all of them. REQUIRES: `groups`
  // outlives the statement's group evaluation; groups are not empty.
  void set_groups(const std::vector<std::vector<std::uint64_t>>* groups) { groups_ = groups; }

  // Runs a nested SELECT for this context's statement. Without one, a
  // subquery is an evaluation error.
  using SubqueryRunner = std::function<Result<TaqlTable, TaqlError>(const Select&)>;
  void set_subquery_runner(SubqueryRunner run) { run_subquery_ = std::move(run); }

 private:
  Result<TqValue, TaqlError> call_row(const Expr& e, std::uint64_t row);
  // A call in group evaluation (group.cpp); `row` is the group's first row.
  Result<TqValue, TaqlError> call_group(const Expr& e, std::uint64_t row);
  Result<TqValue, TaqlError> eval_binary(const Expr& e, std::uint64_t row);
  Result<TqValue, TaqlError> like_in(const Expr& e, std::uint64_t row);
  Result<Column, TaqlError> read_column(std::size_t index);
  // The value of column `name` at `row` in row evaluation: from the whole
  // cached column, or, for array and complex columns, from a window of rows
  // around it, so that row evaluation never holds such a column whole.
  Result<TqValue, TaqlError> row_value(std::string_view name, std::uint64_t row);
  // Whether row evaluation reads the column a window at a time.
  bool windowed(std::size_t index) const;
  // Visits the cells of windowed column `index` at `rows` in their order,
  // reading ascending runs of rows a block at a time; a cell holding no
  // array is the error window_cell gives. For the group functions.
  // With `pass_undefined`, a cell holding no array goes to the visitor too.
  Result<void, TaqlError> each_cell(std::size_t index, std::span<const std::uint64_t> rows,
                                    const CellVisitor& visit, bool pass_undefined = false);
  // The results of group function call `e` (upper-case name `name`) over
  // column `index` for every group of groups_, reading the column once in
  // row order: for the functions that keep a running result (GANY ...
  // GNFALSE, GMIN, GMAX, integer GSUM ...), by each group's first row; a
  // group that needs its numbers sorted is left out.
  using GroupResults = std::unordered_map<std::uint64_t, Result<TqValue, TaqlError>>;
  Result<void, TaqlError> read_for_groups(std::string_view name, std::size_t index,
                                          GroupResults& out);
  // The cell of windowed column `index` at `row`, reading the window that
  // holds it; null beyond the table's end; an error for a cell holding no
  // array. Valid until the next window of the column is read.
  Result<const record::RecordValue*, TaqlError> window_cell(std::size_t index, std::uint64_t row);
  // x[i] with x a windowed array column: the element converted alone,
  // without the whole cell; none where e is another indexing.
  Result<std::optional<TqValue>, TaqlError> index_cell(const Expr& e, std::uint64_t row);
  // eval_range over the range set in range_start_ and range_rows_.
  std::optional<Column> eval_vector(const Expr& e);
  bool whole_range() const;
  // A per-row reduction (MEAN(DATA) ...) of a numeric or complex array
  // column, or of a complex scalar column, over the range: the cells are
  // read a block of rows at a time into one typed buffer (through the fill
  // where it serves them) and each reduced as the row evaluation reduces
  // it. None where the results are not all of one type, or a cell is not a
  // numeric or complex array (a text, or a cell holding no array).
  std::optional<Column> reduce_cells_all(const Expr& e);
  // Element `i` (negative from the end once) of each cell of numeric or
  // complex array column `index` over the range, or the values of complex
  // scalar column `index` (`i` 0): the cells are read a block of rows at a
  // time into one typed buffer (through the fill where it serves them) and
  // each row's element picked out, converted as array_element converts it.
  // A column of Int 0 where every element lies outside its cell; none where
  // only some do, where a cell holds no array, and for texts: row evaluation
  // gives those.
  std::optional<Column> elements_all(std::size_t index, std::int64_t i);
  // x[i] over the range with x an array column and i constant (elements_all);
  // none for any other indexing.
  std::optional<Column> index_all(const Expr& e);
  // REAL, IMAG, CONJ, NORM, AMPL, ARG (and their other names) and ABS of an
  // operand evaluated over the range, as scalar_func gives them row by row;
  // none for another call, or where a row would fail (ABS of a complex
  // value or a Bool).
  std::optional<Column> complex_call_all(const Expr& e);
  // An operand of a whole-column operation: a plain column borrowed from
  // the cache, or an evaluated one in `owned`; null when the operand needs
  // row evaluation.
  const Column* operand_all(const Expr& e, std::optional<Column>& owned);
  // The whole cached column `name` when it is a numeric scalar column (read
  // on first use), else null.
  const Column* typed_column(std::string_view name);
  // COUNT of `column op literal` (or `literal op column`) straight from the
  // column fill, a block of rows at a time, for a column not read yet: the
  // column is never held whole. None when the fill does not serve it.
  std::optional<std::uint64_t> count_streamed(const Expr& e);

  const table::Table& table_;
  std::span<const table::Table* const> tables_;
  ColumnFill fill_;
  std::map<std::string, std::size_t, std::less<>> names_;
  std::unordered_map<std::size_t, std::unique_ptr<Column>> cache_;
  SubqueryRunner run_subquery_;
  // The rows of the group being evaluated; null in row evaluation.
  const std::span<const std::uint64_t>* group_ = nullptr;
  // The window of rows of each windowed column that row evaluation read
  // last.
  struct CellWindow {
    std::uint64_t start = 0;
    std::vector<record::RecordValue> cells;  // as stored, converted when read
    std::uint64_t max_rows = 1;              // rows the next window may grow to
  };
  std::unordered_map<std::size_t, CellWindow> windows_;
  std::uint64_t batch_bytes_ = std::uint64_t{32} << 20;
  const std::vector<std::vector<std::uint64_t>>* groups_ = nullptr;
  // read_for_groups' results, by call.
  std::unordered_map<const Expr*, GroupResults> group_results_;
  // The rows eval_vector evaluates.
  std::uint64_t range_start_ = 0;
  std::uint64_t range_rows_ = 0;
  // A subquery names its own table, so it cannot refer to the outer row:
  // each is run once per statement and its result shared by every row.
  std::unordered_map<const Expr*, std::shared_ptr<const TaqlTable>> subqueries_;
};

// Arithmetic and comparison of two values as the binary operators define
// them (not And, Or, Like, In, Regex).
// Whether the column holds scalars of a type the typed column buffers take
// (Bool, the integers, Float and Double).
bool numeric_scalar_column(const tabledesc::ColumnDesc& c);

Result<TqValue, TaqlError> apply_binary(BinOp::Kind op, const TqValue& l, const TqValue& r);

}  // namespace tessaryl::taql
