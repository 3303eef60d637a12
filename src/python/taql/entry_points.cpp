#include "python/taql/entry_points.hpp"

#include <malloc.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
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

// Flushes the dirty backings registered for the directory `path` names,
// under any spelling of it, before a statement opens it.
Result<void, std::string> flush_named(const std::string& path) {
  py::gil_scoped_release nogil;
  for (auto& [dir, w] : find_writes_canonical(path)) {
    // Unless it is a table of the statement's own, which holds it already.
    const GateHold alone = hold_backing_alone(w);
    TRY(flush_if_dirty(*w));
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
  options.before_open = flush_named;
  return options;
}

// Rebuilds from disk the backings of the tables a statement wrote, found
// under any spelling of their paths; a backing that cannot be rebuilt is
// dropped, so the next open reads the table afresh.
void refresh_written(const std::vector<std::string>& written) {
  py::gil_scoped_release nogil;
  for (const std::string& path : written) {
    for (auto& [dir, w] : find_writes_canonical(path)) {
      const GateHold alone = hold_backing_alone(w);
      if (!refresh_write(dir, *w, kNoLock)) {
        w->replaced = true;
        unregister_write(dir, w);
      }
    }
  }
}

// After a failed statement: rebuilds the clean backings of the tables it
// named whose directory changed on disk all the same (DROPTABLE fails after
// removing the tables before the failing one), so that no handle shows a
// table that is gone. A dirty backing keeps its buffered edits.
void refresh_changed(const std::vector<std::string>& written) {
  py::gil_scoped_release nogil;
  for (const std::string& path : written) {
    for (auto& [dir, w] : find_writes_canonical(path)) {
      const GateHold alone = hold_backing_alone(w);
      bool changed = false;
      {
        std::lock_guard<std::mutex> hold(w->mu);
        changed = !w->dirty && disk_state(dir) != w->sync;
      }
      if (changed && !refresh_write(dir, *w, kNoLock)) {
        w->replaced = true;
        unregister_write(dir, w);
      }
    }
  }
}

// The options of a statement over `held`: its results may keep those
// tables as their source.
taql::ExecOptions exec_options(const std::vector<std::shared_ptr<table::Table>>& held) {
  taql::ExecOptions options = exec_options();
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
  return taql_result_to_table(std::move(std::get<taql::TaqlTable>(result)));
}

// A statement's hold of table `h`, taken before the flush that precedes it:
// alone for a backing (it is flushed) or when the statement may change
// tables, shared for a read-only handle otherwise. A statement that does not
// change tables downgrades it after the flush.
GateHold statement_hold(TableHandle& h, bool changes) {
  h.settle();
  return h.hold(changes || h.backed() ? GateHold::Mode::Write : GateHold::Mode::Read);
}

// Holds of the tables of `handles` (statement_hold), each gate once and in
// one order (the gates' addresses), so that two statements over the same
// tables never wait for each other.
std::vector<GateHold> hold_tables(const std::vector<Handle>& handles, bool changes) {
  std::vector<std::pair<const void*, TableHandle*>> order;
  for (const Handle& h : handles) {
    h->settle();
    order.emplace_back(h->gate_identity(), h.get());
  }
  std::sort(order.begin(), order.end());
  std::vector<GateHold> holds;
  const void* last = nullptr;
  for (const auto& [gate, h] : order) {
    if (gate == last) continue;
    last = gate;
    holds.push_back(statement_hold(*h, changes));
  }
  return holds;
}

Handle run_taql(const std::string& query, const std::vector<Handle>& handles) {
  // The statement holds the tables it names as $1, $2, ... from the flush
  // before it to the reload after it: alone while it flushes them and, when
  // it may change tables, to the end; shared otherwise, so that another
  // thread's call falls before or after the statement, never inside it.
  const bool changes = may_change_tables(query);
  std::vector<GateHold> holds = hold_tables(handles, changes);
  for (const Handle& h : handles) h->flush();
  if (!changes) {
    for (GateHold& held : holds) held.downgrade();
  }
  std::vector<std::shared_ptr<table::Table>> held;
  std::vector<const table::Table*> tables;
  for (const Handle& h : handles) {
    held.push_back(current_table(*h));
    tables.push_back(held.back().get());
  }
  // Results still reading a table the statement may change are written
  // first.
  if (may_change_tables(query)) write_deferred_results();
  std::vector<std::string> written;
  auto result = taql::execute_into(query, tables, written, exec_options(held));
  if (!result) {
    refresh_changed(written);
    raise_taql(result.error());
  }
  refresh_written(written);
  return result_handle(std::move(result).value());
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

Handle select_run(TableHandle& h, const std::string& sql) {
  // Flushed and opened under one hold: the statement reads that state.
  GateHold call = statement_hold(h, false);
  h.flush();
  call.downgrade();
  auto opened = [&] {
    py::gil_scoped_release nogil;
    return table::Table::open_with_lock(h.dir_of(), false, kNoLock);
  }();
  if (!opened) raise(PyErrorKind::Runtime, opened.error().message());
  // Shared, so that a result may keep reading it.
  std::vector<std::shared_ptr<table::Table>> held{
      std::make_shared<table::Table>(std::move(opened).value())};
  const table::Table* tables[] = {held.front().get()};
  if (may_change_tables(sql)) write_deferred_results();
  std::vector<std::string> written;  // nothing is refreshed after select_run
  auto result = taql::execute_into(sql, tables, written, exec_options(held));
  if (!result) raise_taql(result.error());
  if (auto* created = std::get_if<taql::Created>(&*result)) {
    raise(PyErrorKind::Runtime, "taql: expected a SELECT result, got " + taql::debug(*created));
  }
  Handle out = result_handle(std::move(result).value());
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
      [](TableHandle& self, const std::string& query, py::handle) {
        return select_run(self, "SELECT * FROM $1 WHERE " + query);
      },
      py::arg("query"), py::arg("_options") = py::none(),
      "query($self, query, _options=None)\n--\n\nThe rows matching a selection expression, "
      "as a new table.");
  cls.def(
      "select",
      [](TableHandle& self, const std::string& query, bool, bool) {
        return select_run(self, "SELECT * FROM $1 WHERE " + query);
      },
      py::arg("query"), py::arg("_sort").noconvert() = false,
      py::arg("_only_unnamed").noconvert() = false,
      "select($self, query, _sort=False, _only_unnamed=False)\n--\n\nThe same as query.");
  cls.def(
      "sort",
      [](TableHandle& self, const std::string& column, bool) {
        return select_run(self, "SELECT * FROM $1 ORDERBY " + column);
      },
      py::arg("column"), py::arg("_addtoprefix").noconvert() = false,
      "sort($self, column, _addtoprefix=False)\n--\n\nThe table sorted ascending by the given "
      "column, as a new table.");
  cls.def(
      "select_run", [](TableHandle& self, const std::string& sql) { return select_run(self, sql); },
      py::arg("sql"),
      "select_run($self, sql)\n--\n\nRun a statement of the form SELECT * FROM $1 ... against "
      "this table and return the result as a new table.");
}

}  // namespace tessaryl::python
