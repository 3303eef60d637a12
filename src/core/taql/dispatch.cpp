#include "core/taql/dispatch.hpp"

#include <fmt/format.h>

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
  TaqlError e = TaqlError::eval(fmt::format("cannot flush table {}: {}", path, flushed.error()));
  if (options.failed_open && !*options.failed_open) *options.failed_open = e;
  return Err(std::move(e));
}

}  // namespace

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
  auto opened = table::Table::open(ref.path, true);
  if (!opened) {
    return Err(TaqlError::eval(
        fmt::format("cannot open table {}: {}", ref.path, opened.error().message())));
  }
  out.owned_ = std::make_shared<table::Table>(std::move(opened).value());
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
  auto result = run_statement(text, tables, written, own);
  // A result made without a table whose open failed is not the statement's.
  TRY(check_opens(own));
  return result;
}

}  // namespace tessaryl::taql
