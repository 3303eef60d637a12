// SELECT execution: the selection of rows (WHERE), their grouping (GROUPBY,
// HAVING), ordering (ORDERBY), OFFSET and LIMIT, the output columns and
// UNIQUE, over one source table; and SELECT INTO, which writes the result as
// a new table. Rows travel as row numbers until the output columns are
// built. Runs on the caller's thread; only reads the source tables.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record/value.hpp"
#include "core/table/table.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/dispatch.hpp"
#include "core/taql/error.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/result.hpp"

namespace tessaryl::taql {

// The rows a statement without GROUPBY keeps, in their order, once chosen
// (WHERE, ORDERBY, OFFSET and LIMIT applied): a route that chose them and
// then gives the statement to the next one hands them on, so that WHERE
// and the sort keys are evaluated once a statement.
using ChosenRows = std::optional<std::vector<std::uint64_t>>;

// The rows of the statement as a result table; the INTO path, if any, plays
// no part here. `chosen`, when it holds rows, are the statement's rows.
Result<TaqlTable, TaqlError> run_select(const Select& select,
                                        std::span<const table::Table* const> tables,
                                        const ExecOptions& options,
                                        const ChosenRows* chosen = nullptr);

// Reorders `rows` by `keys` (each evaluated once per row before sorting) with
// a stable merge sort under TaQL's value ordering, in which a NaN equals
// every number: equal keys keep their order, except that a descending last
// key lists equal rows in reverse order. A key error ends the sort.
Result<void, TaqlError> sort_rows(EvalCtx& ctx, std::span<std::uint64_t> rows,
                                  const std::vector<OrderKey>& keys);

// Runs the selection and writes its result as a new table at `path`: built
// under a hidden sibling directory and renamed into place, so a failure
// leaves `path` as it was; written where nothing or an empty directory is,
// and refused ("... already exists") when anything else is there. Columns keep the kinds of their
// cells, arrays and long strings included; the source keywords are not carried over. Errors of the
// writer read "SELECT INTO {path}: {message}".
Result<std::string, TaqlError> run_select_into(const std::string& path, const Select& select,
                                               std::span<const table::Table* const> tables,
                                               const ExecOptions& options);

// Runs the selection and writes its rows into a new table in `dir` (an
// empty or missing directory) a batch at a time, as they are made, stored
// and expression columns alike: only the selected row numbers and the
// ORDERBY keys are held whole, and for UNIQUE a hash and a position per
// kept row. The table is what writing run_select's result gives, the
// source keywords included unless `durable` (a table for others, see
// ResultSink). False, with `dir` holding anything, when the statement
// needs the whole result in memory first (GROUPBY, no rows, stored cells
// whose kinds or shapes only the cells tell, an expression column whose
// kind or shape a later batch changes); the caller then takes run_select.
// Errors of writing the table go through `write_failed` when given. The
// rows are taken from `chosen` when it holds them, else chosen and left in
// it (when given) for the route taken next.
Result<bool, TaqlError> write_selection(
    const std::filesystem::path& dir, const Select& select,
    std::span<const table::Table* const> tables, const ExecOptions& options, bool durable,
    const std::function<TaqlError(TaqlError)>& write_failed = {}, ChosenRows* chosen = nullptr);

// The rows of a plain selection: SELECT of stored columns of one table
// (all of them, or named ones) with any WHERE, ORDERBY, OFFSET and LIMIT,
// held as that table and the selected row numbers (8 bytes a row). Its
// table is written only when asked for, straight from the source's data
// files, a batch of rows at a time. Immutable once made; write() may run on
// any thread (the source table is read-only), with the fill the options
// lend and their rules for it.
class SelectedRows {
 public:
  struct Impl;
  explicit SelectedRows(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::uint64_t nrow() const;
  const table::Table& source() const;
  const std::vector<std::string>& colnames() const;

  // Writes the result table into `dir` (empty or missing): the table
  // write_selection would write for the statement, with the source keywords
  // when `keywords`. Written in one pass by the whole-table writer, each
  // column read a few thousand rows at a time through the raw fill (see
  // ExecOptions::whole_write_row_bytes for rows too large for it). `durable`
  // marks a table for others, which its caller makes durable and moves into
  // place (table::StagedDir); its data files are handed to the disk as they
  // grow, so that little is left for that final sync. A cell that is not what the selection found
  // when it was made (the source changed meanwhile) ends it with an error.
  // Errors of writing the table (not of reading the source) go through
  // `write_failed` when given.
  Result<void, TaqlError> write(const std::filesystem::path& dir, bool keywords, bool durable,
                                const ExecOptions& options,
                                const std::function<TaqlError(TaqlError)>& write_failed = {}) const;

  // The selected cells read into memory, when they hold at most `max_bytes`
  // and the source holds what the selection planned; none otherwise, and
  // for string columns and columns of undefined cells.
  Result<std::optional<TaqlTable>, TaqlError> read(std::uint64_t max_bytes) const;

  // Runs before every write reads the source: what it gives (a hold on the
  // source's state) is kept until the write has read it; its error ends the
  // write.
  using Guard = std::function<Result<std::shared_ptr<void>, TaqlError>()>;
  // The same selection, its writes guarded by `guard`.
  std::shared_ptr<const SelectedRows> guarded(Guard guard) const;

 private:
  std::shared_ptr<const Impl> impl_;
};

// The selection as SelectedRows: none where it is not a plain selection of
// stored columns, has no rows, or has stored cells whose kinds or shapes
// differ from row to row (write_selection's or run_select's route), and
// where `options.share_table` gives no owner of its table. Rows it chose
// before giving none are left in `chosen` when given.
Result<std::shared_ptr<const SelectedRows>, TaqlError> select_rows(
    const Select& select, std::span<const table::Table* const> tables, const ExecOptions& options,
    ChosenRows* chosen = nullptr);

// `value` with every subtable reference in it (records searched
// recursively) resolved against `dir`, the holding table's directory.
record::RecordValue resolve_tables_in_record(const record::RecordValue& value,
                                             std::string_view dir);

// Sorts `v` stably by `less`, a merge sort that stays within bounds and
// terminates for any `less`, a strict weak order or not.
template <class T, class Less>
void stable_merge_sort(std::vector<T>& v, Less less) {
  const std::size_t n = v.size();
  constexpr std::size_t kRun = 32;
  for (std::size_t start = 0; start < n; start += kRun) {
    const std::size_t end = std::min(n, start + kRun);
    for (std::size_t i = start + 1; i < end; ++i) {
      T x = std::move(v[i]);
      std::size_t j = i;
      while (j > start && less(x, v[j - 1])) {
        v[j] = std::move(v[j - 1]);
        --j;
      }
      v[j] = std::move(x);
    }
  }
  if (n <= kRun) return;
  std::vector<T> buf(n);
  std::vector<T>* src = &v;
  std::vector<T>* dst = &buf;
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) {
        // The right element goes first only when strictly less: stable.
        if (less((*src)[b], (*src)[a])) {
          (*dst)[o++] = std::move((*src)[b++]);
        } else {
          (*dst)[o++] = std::move((*src)[a++]);
        }
      }
      while (a < mid) (*dst)[o++] = std::move((*src)[a++]);
      while (b < hi) (*dst)[o++] = std::move((*src)[b++]);
    }
    std::swap(src, dst);
  }
  if (src != &v) v = std::move(*src);
}

}  // namespace tessaryl::taql
