#include "core/taql/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/utf8.hpp"
#include "core/table/table.hpp"
#include "core/taql/alter_table.hpp"
#include "core/taql/create_table_stmt.hpp"
#include "core/taql/info_statements.hpp"
#include "core/taql/insert_delete.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/scratch.hpp"
#include "core/taql/select.hpp"
#include "core/taql/tokenizer.hpp"
#include "core/taql/update_stmt.hpp"

namespace tessaryl::taql {
namespace {

// The before_open call of a statement: its failure is kept in
// options.failed_open.
Result<void, TaqlError> call_before_open(const std::string& path, const ExecOptions& options) {
  if (!options.before_open) return ok;
  auto flushed = options.before_open(path);
  if (flushed) return ok;
  return Err(
      fail_open(options, TaqlError::eval(fmt::format("cannot flush table {}: {}", path,
                                                     flushed.error()))));
}

TaqlError cannot_open(std::string_view path, std::string_view why) {
  return TaqlError::eval(fmt::format("cannot open table {}: {}", path, why));
}

// The most bytes of cells a selection of a table opened by path is read
// into memory with, where it must be read before the statement ends.
constexpr std::uint64_t kMemoryResultBytes = std::uint64_t{4} << 20;

// The table `dir` (named `path`), opened without a lock of its own; `gate`,
// when given, is its flush gate.
Result<std::shared_ptr<table::Table>, TaqlError> open_dir(
    std::string_view path, const std::filesystem::path& dir,
    std::shared_ptr<flushgate::Gate> gate = nullptr) {
  auto opened = table::Table::open(dir, true, std::move(gate));
  if (!opened) return Err(cannot_open(path, opened.error().message()));
  return std::make_shared<table::Table>(std::move(opened).value());
}

// Makes the writes of `rows`, a selection of the table `dir` as it is now,
// take a hold of the table first and fail when it changed since.
std::shared_ptr<const SelectedRows> guard_by_generation(
    std::shared_ptr<const SelectedRows> rows, const std::filesystem::path& dir) {
  return rows->guarded([dir, seen = table::Generation::of(dir)]()
                           -> Result<std::shared_ptr<void>, TaqlError> {
    auto held = table::StateHold::take(dir, table::StateHold::Wait::Block);
    if (!held) return Err(cannot_open(dir.native(), held.error().message()));
    if (!*held) return Err(cannot_open(dir.native(), "it waited in a deadlock"));
    auto keep = std::make_shared<table::StateHold>(std::move(**held));
    if (table::Generation::of(dir) != seen) {
      return Err(TaqlError::eval(fmt::format(
          "the selected rows of table {} changed since the selection", dir.native())));
    }
    return std::shared_ptr<void>(std::move(keep));
  });
}

}  // namespace

TaqlError fail_open(const ExecOptions& options, TaqlError e) {
  if (options.failed_open && !*options.failed_open) *options.failed_open = e;
  return e;
}

Result<std::optional<table::StateHold>, TaqlError> PathTables::take(
    const std::filesystem::path& dir, table::StateHold::Wait wait, const Unlocked& unlocked) {
  const auto step = [&] { return table::StateHold::take(dir, wait); };
  auto got = wait == table::StateHold::Wait::Block ? run_unlocked(unlocked, step) : step();
  if (got) return std::move(got).value();
  if (got.error().code == EDEADLK) {
    deadlocked_ = true;
    return std::optional<table::StateHold>();
  }
  return Err(cannot_open(dir.native(), got.error().message()));
}

Result<std::shared_ptr<table::Table>, TaqlError> PathTables::keep(std::string_view path,
                                                                  const std::filesystem::path& dir,
                                                                  std::optional<table::StateHold> hold) {
  TRY_ASSIGN(std::shared_ptr<table::Table> t,
             open_dir(path, dir, hold ? hold->gate() : nullptr));
  opened_.push_back(t);
  if (hold) held_.push_back(Held{dir, t, std::move(hold)});
  return t;
}

void PathTables::note_edit_lock(const std::filesystem::path& dir, int delta) {
  const std::filesystem::path abs = table::absolute_dir(dir);
  if (delta > 0) {
    // A hold of it goes: the edit's own flush takes the commit gate alone.
    std::erase_if(held_, [&](const Held& h) { return h.dir == abs; });
    edited_.push_back(abs);
  } else if (auto it = std::find(edited_.begin(), edited_.end(), abs); it != edited_.end()) {
    edited_.erase(it);
  }
}

Result<std::shared_ptr<table::Table>, TaqlError> PathTables::open(const std::string& path,
                                                                  const Unlocked& unlocked) {
  const std::filesystem::path dir = table::absolute_dir(path);
  for (const Held& h : held_) {
    if (h.dir == dir) return h.table;
  }
  if (std::find(edited_.begin(), edited_.end(), dir) != edited_.end())
    return keep(path, dir, std::nullopt);
  const auto wait = holds_any() ? table::StateHold::Wait::Try : table::StateHold::Wait::Block;
  TRY_ASSIGN(std::optional<table::StateHold> hold, take(dir, wait, unlocked));
  if (!hold) {
    busy_.push_back(dir);
    return Err(cannot_open(path, "another writer kept it busy"));
  }
  return keep(path, dir, std::move(hold));
}

Result<void, TaqlError> PathTables::hold_first(const std::filesystem::path& dir,
                                              const Unlocked& unlocked) {
  for (const Held& h : held_) {
    if (h.dir == dir) return ok;
  }
  TRY_ASSIGN(std::optional<table::StateHold> hold,
             take(dir, table::StateHold::Wait::Block, unlocked));
  // After a deadlock or a failed open the statement opens it as it goes,
  // with that open's error.
  if (hold) (void)keep(dir.native(), dir, std::move(hold));
  return ok;
}

void PathTables::release() {
  while (!held_.empty()) held_.pop_back();
}

const table::StateHold* PathTables::hold_of(const table::Table& t) const {
  for (const Held& h : held_) {
    if (h.table.get() == &t && h.hold) return &*h.hold;
  }
  return nullptr;
}

bool PathTables::opened(const table::Table& t) const {
  return std::any_of(opened_.begin(), opened_.end(),
                     [&](const auto& w) { return w.lock().get() == &t; });
}

Result<void, TaqlError> check_opens(const ExecOptions& options) {
  if (options.failed_open && *options.failed_open) return Err(**options.failed_open);
  return ok;
}

Result<ResolvedTable, TaqlError> resolve_table(const TableRef& ref,
                                               std::span<const table::Table* const> tables,
                                               const ExecOptions& options) {
  ResolvedTable out;
  if (ref.is_index()) {
    if (ref.n > tables.size() || tables[ref.n - 1] == nullptr) {
      return Err(TaqlError::table_index(ref.n));
    }
    out.table_ = tables[ref.n - 1];
    return out;
  }
  TRY(call_before_open(ref.path, options));
  auto opened = options.paths ? options.paths->open(ref.path, options.unlocked)
                              : open_dir(ref.path, table::absolute_dir(ref.path));
  if (!opened) {
    // A busy table ends the statement even where its error is dropped.
    if (options.paths && (!options.paths->busy().empty() || options.paths->deadlocked()))
      return Err(fail_open(options, std::move(opened).error()));
    return Err(std::move(opened).error());
  }
  out.owned_ = std::move(opened).value();
  out.table_ = out.owned_.get();
  return out;
}

Result<EditTarget, TaqlError> resolve_edit_target(const TableRef& ref,
                                                  std::span<const table::Table* const> tables,
                                                  const ExecOptions& options) {
  if (!ref.is_index()) {
    const std::filesystem::path dir = table::absolute_dir(ref.path);
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / "table.dat", ec)) {
      TRY(call_before_open(ref.path, options));
      return EditTarget{dir, utf8::valid(dir.native()) ? dir.native() : std::string()};
    }
  }
  TRY_ASSIGN(ResolvedTable t, resolve_table(ref, tables, options));
  return EditTarget{t.get().dir(), t.get().name()};
}

namespace {

Result<TaqlResult, TaqlError> run_statement(std::string_view text,
                                            std::span<const table::Table* const> tables,
                                            std::vector<std::string>& written,
                                            const ExecOptions& options) {
  TRY_ASSIGN(std::vector<Tok> toks, tokenize(text));
  if (toks.empty() || toks.front().kind != Tok::Kind::Ident) {
    return Err(TaqlError::parse("empty query"));
  }
  const std::string word = upper_ascii(toks.front().text);
  if (word == "COUNT") {
    TRY_ASSIGN(TaqlTable t, run_count(text, tables, options));
    return TaqlResult(std::move(t));
  }
  if (word == "SHOW" || word == "HELP") {
    TRY_ASSIGN(TaqlTable t, run_show(text, tables, options));
    return TaqlResult(std::move(t));
  }
  if (word == "CALC") {
    TRY_ASSIGN(TaqlTable t, run_calc(text, tables, options));
    return TaqlResult(std::move(t));
  }
  if (word == "CREATE") {
    TRY_ASSIGN(std::string path, create_table(text));
    written.push_back(path);
    return TaqlResult(Created{std::move(path)});
  }
  if (word == "ALTER" || word == "UPDATE" || word == "DELETE" || word == "INSERT") {
    Result<TaqlTable, TaqlError> (*run)(std::string_view, std::span<const table::Table* const>,
                                        std::vector<std::string>&, const ExecOptions&) =
        word == "ALTER"    ? run_alter
        : word == "UPDATE" ? run_update
        : word == "DELETE" ? run_delete
                           : run_insert;
    TRY_ASSIGN(TaqlTable t, run(text, tables, written, options));
    return TaqlResult(std::move(t));
  }
  if (word == "DROPTABLE") {
    TRY_ASSIGN(TaqlTable t, run_droptable(text, written));
    return TaqlResult(std::move(t));
  }
  Parser parser(std::move(toks));
  TRY_ASSIGN(Select select, parser.parse_select());
  // Leftover tokens are refused for every statement, INTO included: a
  // misspelt clause word must never shorten the statement silently.
  TRY(parser.expect_end());
  if (select.into) {
    TRY_ASSIGN(std::string path, run_select_into(*select.into, select, tables, options));
    written.push_back(path);
    return TaqlResult(Created{std::move(path)});
  }
  // Rows chosen by a route that gives the statement to the next.
  ChosenRows chosen;
  if (options.scratch_results) {
    auto scratch = make_scratch_dir();
    if (!scratch) return Err(TaqlError::eval(scratch.error()));
    TRY_ASSIGN(std::shared_ptr<const SelectedRows> selected,
               select_rows(select, tables, options, &chosen));
    if (selected) return TaqlResult(RowsResult{std::move(selected), std::move(scratch).value()});
    TRY_ASSIGN(const bool streamed,
               write_selection((*scratch)->path(), select, tables, options, false, {}, &chosen));
    if (streamed) return TaqlResult(ScratchResult{std::move(scratch).value()});
  }
  TRY_ASSIGN(TaqlTable t, run_select(select, tables, options, &chosen));
  return TaqlResult(std::move(t));
}

}  // namespace

Result<TaqlResult, TaqlError> execute_into(std::string_view text,
                                           std::span<const table::Table* const> tables,
                                           std::vector<std::string>& written,
                                           const ExecOptions& options) {
  ExecOptions own = options;
  own.failed_open = std::make_shared<std::optional<TaqlError>>();
  if (!own.paths) own.paths = std::make_shared<PathTables>();
  auto result = run_statement(text, tables, written, own);
  // A result made without a table whose open failed is not the statement's.
  TRY(check_opens(own));
  if (result) {
    if (auto* rows = std::get_if<RowsResult>(&*result);
        rows && own.paths->opened(rows->rows->source())) {
      // A few rows are read into memory now: cheap, and no later change of
      // the table (by another process, or by a thread of this one that
      // commits before the result reaches its owner) can fail them.
      TRY_ASSIGN(std::optional<TaqlTable> cells, rows->rows->read(kMemoryResultBytes));
      if (cells) return TaqlResult(MemoryResult{std::move(*cells), std::move(rows->dir)});
      const table::StateHold* hold = own.paths->hold_of(rows->rows->source());
      if (!hold || hold->others_open()) {
        // Read now into the scratch table: another process may change it.
        TRY(rows->rows->write(rows->dir->path(), true, false, own));
        return TaqlResult(ScratchResult{std::move(rows->dir)});
      }
      const std::filesystem::path dir = rows->rows->source().dir();
      rows->rows = guard_by_generation(std::move(rows->rows), dir);
    }
  }
  return result;
}

}  // namespace tessaryl::taql
