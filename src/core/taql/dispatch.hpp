// The single entry of the TaQL engine: one statement text, the caller's
// tables ($1, $2, ...) and the list of table paths it wrote. Chooses the
// executor by the first word. Keeps no state between calls; runs on the
// caller's thread and only reads the given tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/table/state_hold.hpp"
#include "core/table/table.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/error.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/result.hpp"

namespace tessaryl::taql {

// Copies the cells of column `column` at `rows` (any order, each once or
// more) one after another into `out`, as ColumnFill copies a range of rows:
// elements of the column's type in native order (bool as one byte), each
// cell of the description's shape when table::fixed_cell_shape holds, else
// of `shape` (description order), and false when a cell has another shape
// or none. False, with `out` unspecified, when it cannot serve the column.
using RowsFill = std::function<Result<bool, std::string>(
    const table::Table& table, std::size_t column, std::span<const std::uint64_t> rows,
    const std::vector<std::int64_t>* shape, void* out)>;

// The tables a statement opens by path. Each is opened once, under a hold
// on one committed state of it (table::StateHold) that lasts until release()
// or the object's end, so that the statement reads every such table as it
// was before or after each flush of another process or thread, never a mix,
// and reads it the same everywhere (FROM, subqueries, INTO's source).
//
// Nothing waits for a lock while the statement holds one: the first hold
// (with no edit lock taken) waits, as an open in the automatic mode waits;
// later ones are only tried. A table found busy ends the statement with
// nothing written (as a failed ExecOptions::before_open does) and is listed
// in busy(); the caller gives everything back and runs the statement again,
// taking those tables first with hold_first. An edit lock that would wait in
// a deadlock does the same (deadlocked()).
// Runs a step that may wait for another process; the caller may give up its
// own locks around it (the interpreter lock). Empty: steps run as they are.
using Unlocked = std::function<void(const std::function<void()>&)>;

// `step()` run through `unlocked` (as it is when that is empty); its result.
template <class F>
auto run_unlocked(const Unlocked& unlocked, F&& step) -> decltype(step()) {
  if (!unlocked) return step();
  std::optional<decltype(step())> out;
  unlocked([&] { out.emplace(step()); });
  return std::move(*out);
}

class PathTables {
 public:
  // The table at `path`, opened and held the first time it is named; a
  // wait for its hold runs through `unlocked`.
  Result<std::shared_ptr<table::Table>, TaqlError> open(const std::string& path,
                                                        const Unlocked& unlocked);
  // Takes the hold of `dir` before the statement runs, waiting.
  Result<void, TaqlError> hold_first(const std::filesystem::path& dir, const Unlocked& unlocked);
  // Whether the statement holds a table, or an edit lock (note_edit_lock).
  bool holds_any() const { return !held_.empty() || !edited_.empty(); }
  // The statement holds (+1) or gave back (-1) the edit lock of `dir`. The
  // table it edits is not held when named by path: its edit lock keeps other
  // processes out, and its own flush needs the commit gate alone.
  void note_edit_lock(const std::filesystem::path& dir, int delta);
  void note_deadlock() { deadlocked_ = true; }

  const std::vector<std::filesystem::path>& busy() const { return busy_; }
  bool deadlocked() const { return deadlocked_; }
  // Gives every hold back; the tables opened stay open but are no longer
  // protected, and are opened afresh when named again.
  void release();
  // Whether `t` is a table opened here.
  bool opened(const table::Table& t) const;
  // The hold under which `t` was opened here and is still held, if any.
  const table::StateHold* hold_of(const table::Table& t) const;

 private:
  struct Held {
    std::filesystem::path dir;
    std::shared_ptr<table::Table> table;
    std::optional<table::StateHold> hold;
  };
  Result<std::optional<table::StateHold>, TaqlError> take(const std::filesystem::path& dir,
                                                         table::StateHold::Wait wait,
                                                         const Unlocked& unlocked);
  // Opens `dir` (named `path`) and keeps it, with its hold when given.
  Result<std::shared_ptr<table::Table>, TaqlError> keep(std::string_view path,
                                                        const std::filesystem::path& dir,
                                                        std::optional<table::StateHold> hold);
  // In the order taken; given back in reverse.
  std::vector<Held> held_;
  // Every table opened here, held or not.
  std::vector<std::weak_ptr<const table::Table>> opened_;
  std::vector<std::filesystem::path> busy_;
  std::vector<std::filesystem::path> edited_;
  bool deadlocked_ = false;
};

// What the caller lends a statement besides its tables.
struct ExecOptions {
  // Reads numeric columns straight from the data files (see ColumnFill).
  ColumnFill fill;
  // The same for listed rows: what SELECT results are written from.
  RowsFill fill_rows;
  // A SELECT without INTO writes its rows into a new scratch table as they
  // are made (a ScratchResult) rather than into memory.
  bool scratch_results = false;
  // With scratch_results, a SELECT of stored columns only (no GROUPBY,
  // UNIQUE or expression columns) gives a RowsResult when `share_table`
  // gives the owner of its table ($n): the rows stay in their table until
  // the result's table is needed.
  std::function<std::shared_ptr<const table::Table>(const table::Table&)> share_table;
  // About how many bytes of cells a SELECT result reads and writes at a
  // time; an UPDATE of a table whose assigned columns hold more than twice
  // this goes that many rows at a time.
  std::uint64_t batch_bytes = std::uint64_t{32} << 20;
  // The rows of a selection copied into a new table go through the
  // whole-table writer in one pass, which asks each column for at least one
  // cell at a time, unless a row holds more bytes than this and
  // batch_bytes: they are then appended a batch at a time to a table
  // flushed in place.
  std::uint64_t whole_write_row_bytes = std::uint64_t{64} << 20;
  // Called with a table path as written, just before the statement opens
  // it, so that the caller can flush its own buffered writes to it; an
  // error ends the statement with "cannot flush table {}: {}". Every call
  // comes before the statement writes anything, and one that fails ends it
  // with nothing written, even where the failing open's error would
  // otherwise be dropped (a row whose WHERE fails to evaluate is left out):
  // the caller may run the statement again.
  std::function<Result<void, std::string>(const std::string& path)> before_open;
  // Set by execute_into: the error of the statement's first failed
  // before_open call, or of a table it found busy.
  std::shared_ptr<std::optional<TaqlError>> failed_open;
  // Runs the steps that may wait for another process (a table's hold, an
  // edit lock, an edit's flush).
  Unlocked unlocked;
  // The tables the statement opens by path; execute_into makes its own when
  // none is given.
  std::shared_ptr<PathTables> paths;
};

// Records `e` as the statement's failed open (see before_open) and returns it.
TaqlError fail_open(const ExecOptions& options, TaqlError e);

// The error of a failed before_open call of the statement, if any: a
// statement checks it just before it writes.
Result<void, TaqlError> check_opens(const ExecOptions& options);

// Runs one statement. `written` receives the paths the statement created,
// edited or dropped (COUNT, CALC and SHOW add none). A RowsResult of a
// table opened by path is read before the holds go: into memory when small,
// else into its scratch table while another process has that table open;
// else it stays unwritten, and its writes take a hold of the table and fail
// when the table changed since the statement (SelectedRows::guarded), so a
// result never mixes two states.
Result<TaqlResult, TaqlError> execute_into(std::string_view text,
                                           std::span<const table::Table* const> tables,
                                           std::vector<std::string>& written,
                                           const ExecOptions& options = {});

// The table a statement works on: $n from the caller's tables (the
// TableIndex error past their end), or a path opened under the statement's
// hold of it (PathTables; "cannot open table {}: {}"), owned here too.
class ResolvedTable {
 public:
  const table::Table& get() const { return *table_; }
  // The owner of a table opened here by its path; none for a caller's $n.
  const std::shared_ptr<table::Table>& owned() const { return owned_; }

 private:
  friend Result<ResolvedTable, TaqlError> resolve_table(const TableRef& ref,
                                                        std::span<const table::Table* const> tables,
                                                        const ExecOptions& options);
  const table::Table* table_ = nullptr;
  std::shared_ptr<table::Table> owned_;
};

Result<ResolvedTable, TaqlError> resolve_table(const TableRef& ref,
                                               std::span<const table::Table* const> tables,
                                               const ExecOptions& options);

// The directory and name of the table an editing statement changes. A path
// that holds a table is not opened here: the edit opens it once it holds the
// write lock, so that another process's edit is never read half-written.
// Anything else resolves as resolve_table does, with its errors.
struct EditTarget {
  std::filesystem::path dir;
  std::string name;
};
Result<EditTarget, TaqlError> resolve_edit_target(const TableRef& ref,
                                                  std::span<const table::Table* const> tables,
                                                  const ExecOptions& options);

}  // namespace tessaryl::taql
