/*
 * Parses and runs the two statements that add or remove rows of a table. Both read their text to
 * its end before resolving the target, then open an Edit on it, change the writable table and
 * commit as the last step, so an error returned earlier leaves commit uncalled. Deletion picks its
 * rows inside the edit, while insertion evaluates its selection before the edit begins.
 */
#include "core/taql/insert_delete.hpp"

#include <fmt/format.h>

#include <new>
#include <optional>
#include <utility>

#include "core/taql/coerce.hpp"
#include "core/taql/edit_common.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/select.hpp"
#include "core/taql/tokenizer.hpp"

namespace tessaryl::taql {

Result<TaqlTable, TaqlError> run_delete(std::string_view text,
                                        std::span<const table::Table* const> tables,
                                        std::vector<std::string>& written,
                                        const ExecOptions& options) {
  TRY_ASSIGN(std::vector<Tok> toks, tokenize(text));
  Parser p(std::move(toks));
  if (!p.peek_word("DELETE")) return Err(TaqlError::parse("expected DELETE"));
  p.next();
  if (!p.peek_word("FROM")) return Err(TaqlError::parse("expected FROM after DELETE"));
  p.next();
  TRY_ASSIGN(TableRef ref, p.parse_table_ref());
  TRY_ASSIGN(Tail tail, p.parse_tail());
  TRY(p.expect_end());

  TRY_ASSIGN(EditTarget target, resolve_edit_target(ref, tables, options));
  written.push_back(target.name);
  TRY_ASSIGN(Edit edit, Edit::begin(target.dir, options));
  // A bad_alloc from choosing or dropping the rows becomes an ordinary error here, and its return
  // skips the commit below.
  try {
    // The rows are selected from the table of the open edit, so the row numbers passed to
    // drop_rows refer to the same state that it changes.
    EvalCtx ctx = edit_ctx(edit.table(), tables, options);
    TRY_ASSIGN(Rows rows, selected_rows(ctx, tail));
    edit.writable().drop_rows(rows);
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval("out of memory running the deletion"));
  }
  TRY(check_opens(options));
  TRY(edit.commit());
  return TaqlTable{};
}

Result<TaqlTable, TaqlError> run_insert(std::string_view text,
                                        std::span<const table::Table* const> tables,
                                        std::vector<std::string>& written,
                                        const ExecOptions& options) {
  TRY_ASSIGN(std::vector<Tok> toks, tokenize(text));
  Parser p(std::move(toks));
  if (!p.peek_word("INSERT")) return Err(TaqlError::parse("expected INSERT"));
  p.next();
  if (!p.peek_word("INTO")) return Err(TaqlError::parse("expected INTO after INSERT"));
  p.next();
  TRY_ASSIGN(TableRef ref, p.parse_table_ref());
  // Unset means matching by position. A written list holds at least one name, since expect_ident
  // refuses an empty pair of parentheses.
  std::optional<std::vector<std::string>> names;
  if (p.peek_op("(")) {
    p.next();
    names.emplace();
    for (;;) {
      TRY_ASSIGN(std::string name, p.expect_ident());
      names->push_back(std::move(name));
      if (!p.peek_op(",")) break;
      p.next();
    }
    TRY(p.expect_op(")"));
  }
  TRY_ASSIGN(Select select, p.parse_select());
  TRY(p.expect_end());

  // The selection runs first, so that one over the target reads it as it was.
  TRY_ASSIGN(TaqlTable result, run_select(select, tables, options));
  // The rows are read: the edit lock is then waited for holding no table.
  if (options.paths) options.paths->release();
  TRY_ASSIGN(EditTarget target, resolve_edit_target(ref, tables, options));
  written.push_back(target.name);
  TRY_ASSIGN(Edit edit, Edit::begin(target.dir, options));
  table::WritableTable& w = edit.writable();
  // Without result columns there is nothing to append, so the edit is left uncommitted.
  if (result.colnames.empty()) return TaqlTable{};

  // Every target column is found before anything changes.
  std::vector<std::size_t> cols;
  // With two names and a three-column result, i = 2 fails here, before set_nrow has run.
  for (std::size_t i = 0; i < result.colnames.size(); ++i) {
    if (names) {
      if (i >= names->size()) {
        return Err(TaqlError::eval("INSERT: result has more columns than names"));
      }
      std::optional<std::size_t> c = find_column(w.desc(), (*names)[i]);
      if (!c) return Err(TaqlError::eval(fmt::format("INSERT: no column {}", (*names)[i])));
      cols.push_back(*c);
    } else {
      if (i >= w.ncolumns()) {
        return Err(TaqlError::eval("INSERT: result has more columns than the table"));
      }
      cols.push_back(i);
    }
  }
  // The old row count is read before the growth because it is also the first new row: with 10 rows
  // and 3 selected, the table grows to 13 and the columns are written from row 10.
  const std::uint64_t r = w.nrow();
  const std::uint64_t m = result.nrow();
  w.set_nrow(r + m);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    std::vector<record::RecordValue> cells = std::move(result.columns[i]).take_cells();
    const tabledesc::ColumnDesc& desc = w.desc().columns[cols[i]];
    for (record::RecordValue& cell : cells) {
      // A value that cannot be converted ends the statement after the rows were added to the edit,
      // but before commit.
      TRY_ASSIGN(cell, coerce_to(desc, std::move(cell)));
    }
    auto put = w.putcol(cols[i], r, std::move(cells));
    if (!put) return Err(TaqlError(put.error()));
  }
  TRY(check_opens(options));
  TRY(edit.commit());
  return TaqlTable{};
}

}  // namespace tessaryl::taql
