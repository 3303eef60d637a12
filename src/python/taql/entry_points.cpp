#include "python/taql/entry_points.hpp"

#include <malloc.h>
#include <unistd.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/taql/dispatch.hpp"
#include "core/taql/scratch.hpp"
#include "python/errors.hpp"
#include "python/tables/open_table.hpp"
#include "python/taql/column_fill.hpp"
#include "python/taql/result_tables.hpp"
#include "python/without_gil.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

constexpr lockfile::LockOptions kNoLock{5, 0, lockfile::LockMode::NoLock};
using Handle = std::shared_ptr<TableHandle>;

// The table a handle reads now: its open Table, or the snapshot of its
// backing. Tables are immutable once open, so the statement keeps its own
// reference and no handle or backing stays locked while it runs.
std::shared_ptr<table::Table> current_table(TableHandle& h) {
  return h.with_inner([](TableHandle::Inner& inner) -> std::shared_ptr<table::Table> {
    if (auto* r = std::get_if<TableHandle::Read>(&inner)) return *r;
    WriteData& w = *std::get<TableHandle::Write>(inner);
    std::lock_guard<std::mutex> hold(w.mu);
    return w.snapshot();
  });
}

// One run of a statement. A statement holds the call gates of its $n tables
// and of the writable backings of the tables it opens by path (flushed before
// it opens them) until it ends, so that it reads them as of one moment and
// another thread's call on them falls before or after it. A thread that
// holds gates never waits for another gate out of order: when another
// thread's call holds the gate of a backing the statement opens by path,
// before_open fails, and the statement ends having written nothing
// (taql::ExecOptions::before_open). Every hold is then given back, and the
// statement runs again with that path's backings among the gates it takes
// first, all in one order (their addresses).
//
// Tables opened by path are held in one committed state against other
// processes too (taql::PathTables): a statement that holds one never waits
// for another, and runs again when one was busy, holding it first.
struct Attempt {
  bool changes = false;
  // Taken by before_open, kept to the end of the statement.
  std::vector<GateHold> holds;
  // The paths whose backing's gate a call of another thread held.
  std::vector<std::string> busy;
  // The tables the statement opens by path, held while it runs.
  std::shared_ptr<taql::PathTables> paths;
};

// The statements' hook for steps that may wait for another process.
void unlocked_step(const std::function<void()>& step) { without_gil(step); }

// Flushes the dirty backings registered for the directory `path` names,
// under any spelling of it, before a statement opens it: under the
// thread's hold of a backing's gate, or else under one taken alone and kept
// in `attempt` (shared after the flush when the statement changes no table).
// A thread that holds no gate waits for it; one that holds gates takes it
// only when it is free, and otherwise records the path as busy and fails.
// Without `attempt` a hold ends with the flush.
Result<void, std::string> flush_named(const std::string& path, Attempt* attempt) {
  py::gil_scoped_release nogil;
  for (auto& [dir, w] : find_writes_canonical(path)) {
    if (GateHold::held(w->calls)) {
      TRY(flush_if_dirty(*w));
      continue;
    }
    std::optional<GateHold> alone;
    if (!GateHold::holds_any() && !(attempt && attempt->paths && attempt->paths->holds_any())) {
      alone.emplace(w, w->calls, GateHold::Mode::Write);
    } else {
      alone = GateHold::try_take(w, w->calls, GateHold::Mode::Write);
      if (!alone) {
        if (attempt) attempt->busy.push_back(path);
        return Err(std::string("a call of another thread holds it"));
      }
    }
    Result<void, std::string> flushed = flush_if_dirty(*w);
    if (attempt) {
      if (!attempt->changes) alone->downgrade();
      attempt->holds.push_back(std::move(*alone));
    }
    TRY(flushed);
  }
  return ok;
}

// The batch size of results and UPDATE ranges; tests make it small.
std::atomic<std::uint64_t> batch_bytes{taql::ExecOptions{}.batch_bytes};
// Rows larger than this (and the batch size) are copied a batch at a time;
// tests make it small to take that route.
std::atomic<std::uint64_t> whole_write_row_bytes{taql::ExecOptions{}.whole_write_row_bytes};

// Whether a statement may change existing tables: anything but SELECT
// (whose INTO only makes a new table), COUNT, CALC and SHOW.
bool may_change_tables(const std::string& query) {
  std::size_t at = 0;
  while (at < query.size() && std::isspace(static_cast<unsigned char>(query[at]))) ++at;
  std::string word;
  while (at < query.size() && std::isalpha(static_cast<unsigned char>(query[at])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(query[at++])));
  return word != "SELECT" && word != "COUNT" && word != "CALC" && word != "SHOW";
}

taql::ExecOptions exec_options() {
  taql::ExecOptions options;
  options.batch_bytes = batch_bytes.load();
  options.whole_write_row_bytes = whole_write_row_bytes.load();
  options.fill = direct_column_fill();
  options.fill_rows = direct_rows_fill();
  options.scratch_results = true;
  options.before_open = [](const std::string& path) { return flush_named(path, nullptr); };
  options.unlocked = unlocked_step;
  return options;
}

// Rebuilds from disk the backing of a table a statement wrote; a backing
// that cannot be rebuilt is dropped, so the next open reads the table
// afresh. After a failed statement only a clean backing whose directory
// changed all the same is rebuilt (DROPTABLE fails after removing the tables
// before the failing one), so that no handle shows a table that is gone; a
// dirty backing keeps its buffered edits. REQUIRES: the thread holds the
// backing's gate alone.
void refresh_backing(const fs::path& dir, const std::shared_ptr<WriteData>& w, bool failed) {
  if (failed) {
    std::lock_guard<std::mutex> hold(w->mu);
    if (w->dirty || disk_state(dir) == w->sync) return;
  }
  if (!refresh_write(dir, *w, kNoLock)) {
    w->replaced = true;
    unregister_write(dir, w);
  }
}

using Backings = std::vector<std::pair<fs::path, std::shared_ptr<WriteData>>>;

// Rebuilds (refresh_backing) the backings of the tables a statement wrote,
// found under any spelling of their paths, that the thread holds alone or
// can take alone without waiting; gives the others, to be rebuilt once the
// statement's holds are given back (refresh_later).
Backings refresh_held(const std::vector<std::string>& written, bool failed) {
  py::gil_scoped_release nogil;
  Backings later;
  for (const std::string& path : written) {
    for (auto& [dir, w] : find_writes_canonical(path)) {
      std::optional<GateHold> alone;
      if (GateHold::held(w->calls) != GateHold::Mode::Read)
        alone = GateHold::try_take(w, w->calls, GateHold::Mode::Write);
      if (alone) {
        refresh_backing(dir, w, failed);
      } else {
        later.emplace_back(dir, w);
      }
    }
  }
  return later;
}

// The rest of refresh_held, by a thread that holds no gate.
void refresh_later(const Backings& later, bool failed) {
  py::gil_scoped_release nogil;
  for (const auto& [dir, w] : later) {
    const GateHold alone = hold_backing_alone(w);
    refresh_backing(dir, w, failed);
  }
}

// The options of one attempt of a statement over `held`: its results may
// keep those tables as their source.
taql::ExecOptions exec_options(const std::vector<std::shared_ptr<table::Table>>& held,
                               Attempt& attempt) {
  taql::ExecOptions options = exec_options();
  options.before_open = [&attempt](const std::string& path) { return flush_named(path, &attempt); };
  options.paths = attempt.paths;
  options.share_table = [held](const table::Table& t) -> std::shared_ptr<const table::Table> {
    for (const auto& h : held) {
      if (h.get() == &t) return h;
    }
    return nullptr;
  };
  return options;
}

// The new table object of a successful statement.
Handle result_handle(taql::TaqlResult result) {
  if (auto* rows = std::get_if<taql::RowsResult>(&result)) {
    return rows_table(std::move(*rows), exec_options());
  }
  if (auto* created = std::get_if<taql::Created>(&result)) {
    auto opened = [&] {
      py::gil_scoped_release nogil;
      return open_or_create(created->path, std::nullopt, 0, true, kNoLock);
    }();
    if (!opened) raise(PyErrorKind::Runtime, opened.error());
    return std::move(opened).value();
  }
  if (auto* scratch = std::get_if<taql::ScratchResult>(&result)) {
    return scratch_table(std::move(scratch->dir));
  }
  if (auto* memory = std::get_if<taql::MemoryResult>(&result)) {
    return memory_table(std::move(*memory));
  }
  return taql_result_to_table(std::move(std::get<taql::TaqlTable>(result)));
}

// A statement's hold of table `h`, taken before the flush that precedes it:
// alone for a backing (it is flushed) or when the statement may change
// tables, shared for a read-only handle otherwise. A statement that does not
// change tables downgrades it after the flush.
GateHold statement_hold(TableHandle& h, bool changes) {
  h.settle();
  // The statement reads the table under a hold of its own (see held_by_path).
  return h.hold(changes || h.backed() ? GateHold::Mode::Write : GateHold::Mode::Read, false);
}

// Whether a statement that changes no table reads $n table `h` as a table
// named by path, held in one committed state to its end (taql::PathTables),
// rather than through the handle's own table: a writable handle's snapshot
// takes no lock of its own, and a read-only handle gives its read lock up
// while another process waits. Not in the modes that read without read
// locks, and not for a query result, which no other process writes.
bool held_by_path(const TableHandle& h) {
  const lockfile::LockOptions& options = h.lock_options();
  return options.mode.opened().second;
}

// The holds an attempt of a statement takes first: of its tables `handles`
// (statement_hold) and, alone, of the backings registered for `paths`,
// each gate once and in one order (the gates' addresses), so that no two
// attempts wait for each other. All are flushed, then held shared when the
// statement changes no table.
std::vector<GateHold> hold_tables(const std::vector<Handle>& handles,
                                  const std::vector<std::string>& paths, bool changes) {
  // A $n table's gate (handle) or a backing's.
  struct Gate {
    const void* identity;
    TableHandle* handle;
    std::shared_ptr<WriteData> backing;
  };
  std::vector<Gate> order;
  for (const Handle& h : handles) {
    h->settle();
    order.push_back({h->gate_identity(), h.get(), nullptr});
  }
  {
    py::gil_scoped_release nogil;
    for (const std::string& path : paths) {
      for (auto& [dir, w] : find_writes_canonical(path)) order.push_back({&w->calls, nullptr, w});
    }
  }
  std::sort(order.begin(), order.end(),
            [](const Gate& a, const Gate& b) { return a.identity < b.identity; });
  std::vector<GateHold> holds;
  std::vector<std::shared_ptr<WriteData>> backings;
  const void* last = nullptr;
  for (const Gate& g : order) {
    if (g.identity == last) continue;
    last = g.identity;
    if (g.handle) {
      holds.push_back(statement_hold(*g.handle, changes));
    } else {
      holds.emplace_back(g.backing, g.backing->calls, GateHold::Mode::Write);
      backings.push_back(g.backing);
    }
  }
  for (const Handle& h : handles) h->flush();
  {
    // A failure shows when the statement opens the table (flush_named).
    py::gil_scoped_release nogil;
    for (const auto& w : backings) (void)flush_if_dirty(*w);
  }
  if (!changes) {
    for (GateHold& held : holds) held.downgrade();
  }
  return holds;
}

// How many times a statement runs at most: each run but the last learns
// a busy path, and a statement names few.
constexpr int kAttempts = 64;

// Runs `query` in attempts (see Attempt) over `handles`, held as for a
// statement that changes tables when `changes`, over the tables `open`
// gives under those holds; with `refresh`, the backings of the tables it
// wrote are rebuilt. Returns with every hold given back.
using OpenTables =
    std::function<Result<std::vector<std::shared_ptr<table::Table>>, taql::TaqlError>(Attempt&)>;

taql::TaqlResult run_statement(const std::string& query, const std::vector<Handle>& handles,
                               bool changes, const std::vector<fs::path>& by_path,
                               const OpenTables& open, bool refresh) {
  std::vector<std::string> learned;
  // Tables by path held first: those of `by_path` and those an earlier
  // attempt found busy.
  std::vector<fs::path> first = by_path;
  std::sort(first.begin(), first.end());
  first.erase(std::unique(first.begin(), first.end()), first.end());
  for (int round = 1;; ++round) {
    std::vector<GateHold> holds = hold_tables(handles, learned, changes);
    Attempt attempt{changes, {}, {}, std::make_shared<taql::PathTables>()};
    // In one order, each waited for as an open waits: waits for read holds
    // end when writers commit, and no writer waits for a table while it
    // holds one (see taql::PathTables).
    for (const fs::path& dir : first) (void)attempt.paths->hold_first(dir, unlocked_step);
    auto opened = open(attempt);
    if (!opened) {
      // A $n table held by path met a deadlock or a busy table: the next
      // attempt takes its holds again, after a short spread sleep.
      const bool again = attempt.paths->deadlocked() || !attempt.paths->busy().empty();
      attempt.paths->release();
      if (!again || round >= kAttempts) raise_taql(opened.error());
      attempt.holds.clear();
      holds.clear();
      py::gil_scoped_release nogil;
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + (::getpid() + round) % 13));
      continue;
    }
    std::vector<std::shared_ptr<table::Table>> held = std::move(opened).value();
    std::vector<const table::Table*> tables;
    for (const auto& t : held) tables.push_back(t.get());
    // Results still reading a table the statement may change are written
    // first.
    if (may_change_tables(query)) write_deferred_results();
    std::vector<std::string> written;
    auto result = taql::execute_into(query, tables, written, exec_options(held, attempt));
    const bool deadlocked = attempt.paths->deadlocked();
    std::vector<fs::path> busy_paths = attempt.paths->busy();
    // The tables by path are read: the statement's results hold none.
    attempt.paths->release();
    if ((!attempt.busy.empty() || !busy_paths.empty() || deadlocked) && round < kAttempts) {
      // Nothing was written: the next attempt holds the busy tables first;
      // their backings, if any, are flushed before they are held.
      for (std::string& path : attempt.busy) {
        if (std::find(learned.begin(), learned.end(), path) == learned.end())
          learned.push_back(std::move(path));
      }
      for (fs::path& dir : busy_paths) {
        if (std::find(first.begin(), first.end(), dir) != first.end()) continue;
        if (std::find(learned.begin(), learned.end(), dir.native()) == learned.end())
          learned.push_back(dir.native());
        first.push_back(std::move(dir));
      }
      std::sort(first.begin(), first.end());
      if (deadlocked) {
        // Two statements that met in a deadlock do not meet again at once.
        attempt.holds.clear();
        holds.clear();
        py::gil_scoped_release nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + (::getpid() + round) % 13));
      }
      continue;
    }
    const Backings later = refresh ? refresh_held(written, !result) : Backings{};
    attempt.holds.clear();
    holds.clear();
    refresh_later(later, !result);
    if (!result) raise_taql(result.error());
    return std::move(result).value();
  }
}

Handle run_taql(const std::string& query, const std::vector<Handle>& handles) {
  // The statement holds the tables it names as $1, $2, ... from the flush
  // before it to the reload after it: alone while it flushes them and, when
  // it may change tables, to the end; shared otherwise, so that another
  // thread's call falls before or after the statement, never inside it.
  const bool changes = may_change_tables(query);
  // A statement that changes tables edits its targets under their write
  // locks; one that does not reads its tables held by path.
  std::vector<fs::path> by_path;
  for (const Handle& h : handles) {
    h->settle();
    if (!changes && held_by_path(*h)) by_path.push_back(table::absolute_dir(h->dir_of()));
  }
  const OpenTables open = [&](Attempt& attempt)
      -> Result<std::vector<std::shared_ptr<table::Table>>, taql::TaqlError> {
    std::vector<std::shared_ptr<table::Table>> held;
    for (const Handle& h : handles) {
      if (!changes && held_by_path(*h)) {
        TRY_ASSIGN(std::shared_ptr<table::Table> t,
                   attempt.paths->open(h->dir_of().native(), unlocked_step));
        held.push_back(std::move(t));
      } else {
        held.push_back(current_table(*h));
      }
    }
    return held;
  };
  taql::TaqlResult result = run_statement(query, handles, changes, by_path, open, true);
  // Opened with no hold: a new table object may wait for a backing's gate.
  return result_handle(std::move(result));
}

Handle taql_module(const std::string& query, const std::optional<py::list>& tables) {
  std::vector<Handle> handles;
  if (tables) {
    for (py::handle item : *tables) {
      if (!py::isinstance<TableHandle>(item))
        raise(PyErrorKind::Value, "taql: expected table objects");
      handles.push_back(item.cast<Handle>());
    }
  }
  return run_taql(query, handles);
}

Handle select_run(const Handle& h, const std::string& sql) {
  // Flushed, then opened under the statement's hold of the path (held to
  // the statement's end; see held_by_path), or, in the modes without read
  // locks, as it is: the statement reads that state.
  h->settle();
  const bool by_path = held_by_path(*h);
  const auto open_plain = [&] {
    py::gil_scoped_release nogil;
    return table::Table::open_with_lock(h->dir_of(), false, kNoLock);
  };
  const OpenTables open = [&](Attempt& attempt)
      -> Result<std::vector<std::shared_ptr<table::Table>>, taql::TaqlError> {
    if (by_path) {
      auto held = attempt.paths->open(h->dir_of().native(), unlocked_step);
      if (!held && !attempt.paths->deadlocked() && attempt.paths->busy().empty()) {
        // A table that cannot be opened raises the open's own error.
        auto plain = open_plain();
        if (!plain) raise(PyErrorKind::Runtime, plain.error().message());
      }
      TRY_ASSIGN(std::shared_ptr<table::Table> t, std::move(held));
      return std::vector<std::shared_ptr<table::Table>>{std::move(t)};
    }
    auto opened = open_plain();
    if (!opened) raise(PyErrorKind::Runtime, opened.error().message());
    // Shared, so that a result may keep reading it.
    return std::vector<std::shared_ptr<table::Table>>{
        std::make_shared<table::Table>(std::move(opened).value())};
  };
  // Nothing is refreshed after select_run.
  const std::vector<fs::path> held =
      by_path ? std::vector<fs::path>{table::absolute_dir(h->dir_of())} : std::vector<fs::path>{};
  taql::TaqlResult result = run_statement(sql, {h}, false, held, open, false);
  if (auto* created = std::get_if<taql::Created>(&result)) {
    raise(PyErrorKind::Runtime, "taql: expected a SELECT result, got " + taql::debug(*created));
  }
  Handle out = result_handle(std::move(result));
  ::malloc_trim(0);
  return out;
}

}  // namespace

void add_taql_functions(py::module_& tables) {
  tables.def(
      "taql",
      [](const std::string& query, std::optional<py::list> tables, const std::string&,
         std::optional<bool>) { return taql_module(query, tables); },
      py::arg("query"), py::arg("tables") = py::none(), py::arg("style") = "Python",
      py::arg("_readonly") = py::none(),
      "taql(query, tables=None, style=\"Python\", _readonly=None)\n--\n\n"
      "Run a TaQL statement with the listed tables as $1, $2, ... and return the result "
      "table.");
  tables.def(
      "_cleanup_scratch", [] { return taql::cleanup_all(); },
      "_cleanup_scratch()\n--\n\nRemove the scratch directories of this process's query "
      "results; returns how many were removed.");
  tables.def(
      "_set_taql_batch_bytes",
      [](std::uint64_t n) { return batch_bytes.exchange(std::max<std::uint64_t>(n, 1)); },
      py::arg("n"),
      "_set_taql_batch_bytes(n)\n--\n\nSet about how many bytes of cells TaQL results and "
      "UPDATE ranges take at a time (for tests); returns the former setting.");
  tables.def(
      "_set_read_lease_span",
      [](std::int64_t us) {
        return table::ReadLease::set_span(std::chrono::microseconds(us)).count();
      },
      py::arg("microseconds"),
      "_set_read_lease_span(microseconds)\n--\n\nSet how long a read lease of a handle opened "
      "for writing lasts once taken (for benchmarks); returns the former setting.");
  tables.def(
      "_set_taql_whole_write_row_bytes",
      [](std::uint64_t n) { return whole_write_row_bytes.exchange(n); }, py::arg("n"),
      "_set_taql_whole_write_row_bytes(n)\n--\n\nSet the row size above which (and above the "
      "batch size) copies of selected rows are appended a batch at a time rather than written "
      "in one pass (for tests); returns the former setting.");
  py::module_::import("atexit").attr("register")(tables.attr("_cleanup_scratch"));
}

void add_taql_methods(TableClass& cls) {
  cls.def(
      "taql", [](const Handle& self, const std::string& query) { return run_taql(query, {self}); },
      py::arg("query"),
      "taql($self, query)\n--\n\nRun a TaQL statement with this table as $1 and return the "
      "result table.");
  cls.def(
      "query",
      [](const Handle& self, const std::string& query, py::handle) {
        return select_run(self, "SELECT * FROM $1 WHERE " + query);
      },
      py::arg("query"), py::arg("_options") = py::none(),
      "query($self, query, _options=None)\n--\n\nThe rows matching a selection expression, "
      "as a new table.");
  cls.def(
      "select",
      [](const Handle& self, const std::string& query, bool, bool) {
        return select_run(self, "SELECT * FROM $1 WHERE " + query);
      },
      py::arg("query"), py::arg("_sort").noconvert() = false,
      py::arg("_only_unnamed").noconvert() = false,
      "select($self, query, _sort=False, _only_unnamed=False)\n--\n\nThe same as query.");
  cls.def(
      "sort",
      [](const Handle& self, const std::string& column, bool) {
        return select_run(self, "SELECT * FROM $1 ORDERBY " + column);
      },
      py::arg("column"), py::arg("_addtoprefix").noconvert() = false,
      "sort($self, column, _addtoprefix=False)\n--\n\nThe table sorted ascending by the given "
      "column, as a new table.");
  cls.def(
      "select_run", [](const Handle& self, const std::string& sql) { return select_run(self, sql); },
      py::arg("sql"),
      "select_run($self, sql)\n--\n\nRun a statement of the form SELECT * FROM $1 ... against "
      "this table and return the result as a new table.");
}

}  // namespace tessaryl::python
