#include "core/taql/update_stmt.hpp"

#include <fmt/format.h>

#include <new>
#include <optional>
#include <utility>
#include <variant>

#include "core/taql/coerce.hpp"
#include "core/taql/edit_common.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/tokenizer.hpp"

namespace tessaryl::taql {
namespace {

using record::ArrayData;

struct Assignment {
  std::string column;
  ExprPtr expr;
};

// The elements of a typed whole column as flat data: Bool, Int64 or Double.
ArrayData flat(const Column& c, std::uint64_t n) {
  return std::visit(
      [&](const auto& v) -> ArrayData {
        using E = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<E, std::uint8_t>) {
          std::vector<bool> out(n);
          for (std::uint64_t r = 0; r < n; ++r) out[r] = v[c.broadcast ? 0 : r] != 0;
          return out;
        } else if constexpr (std::is_same_v<E, TqValue>) {
          return ArrayData();
        } else {
          std::vector<E> out(n);
          for (std::uint64_t r = 0; r < n; ++r) out[r] = v[c.broadcast ? 0 : r];
          return out;
        }
      },
      c.data);
}

// The typed values of `c` at `rows`.
ArrayData picked(const Column& c, const Rows& rows) {
  return std::visit(
      [&](const auto& v) -> ArrayData {
        using E = typename std::decay_t<decltype(v)>::value_type;
        const std::size_t n = rows.size();
        if constexpr (std::is_same_v<E, std::uint8_t>) {
          std::vector<bool> out(n);
          for (std::size_t k = 0; k < n; ++k) out[k] = v[c.broadcast ? 0 : rows[k]] != 0;
          return out;
        } else if constexpr (std::is_same_v<E, TqValue>) {
          return ArrayData();
        } else {
          std::vector<E> out(n);
          for (std::size_t k = 0; k < n; ++k) out[k] = v[c.broadcast ? 0 : rows[k]];
          return out;
        }
      },
      c.data);
}

// `into` with element k of `values` at row rows[k]; both of one kind.
void scatter(ArrayData& into, const ArrayData& values, const Rows& rows) {
  std::visit(
      [&](auto& dst) {
        using V = std::decay_t<decltype(dst)>;
        const V& src = std::get<V>(values.items);
        for (std::size_t k = 0; k < rows.size(); ++k) dst[rows[k]] = src[k];
      },
      into.items);
}

// Whole-column update of a numeric scalar column: the column as read, its
// selected rows replaced by the expression's values converted as a cell
// converts them (coerce_elements is coerce_to's rule), stored as one run.
// False when the expression or the column is not available as whole typed
// columns; the caller then goes row by row.
Result<bool, TaqlError> assign_whole(EvalCtx& ctx, table::WritableTable& w, std::size_t col,
                                     const tabledesc::ColumnDesc& desc, const Expr& e,
                                     const Rows& rows) {
  const std::uint64_t n = ctx.nrow();
  if (!numeric_scalar_column(desc)) return false;
  std::optional<Column> all = ctx.eval_all(e);
  if (!all || all->is_values() || !(all->broadcast || all->size() == n)) return false;
  auto old = ctx.column(desc.name);
  if (!old || (*old)->is_values() || (*old)->broadcast || (*old)->size() != n) return false;
  auto base = coerce_elements(desc.data_type, flat(**old, n));
  auto fresh = coerce_elements(desc.data_type, picked(*all, rows));
  if (!base || !fresh) {
    // Values that a cell refuses are reported as the cell reports them.
    return false;
  }
  scatter(*base, *fresh, rows);
  auto put = w.putcol_run(col, 0, n, std::nullopt, std::move(base).value());
  if (!put) return Err(TaqlError(put.error()));
  return true;
}

Result<void, TaqlError> assign_rows(EvalCtx& ctx, table::WritableTable& w, std::size_t col,
                                    const Expr& e, const Rows& rows) {
  const tabledesc::ColumnDesc& desc = w.desc().columns[col];
  for (std::uint64_t r : rows) {
    TRY_ASSIGN(TqValue v, ctx.eval_row(e, r));
    TRY_ASSIGN(record::RecordValue cell, coerce_to(desc, v.to_record()));
    auto put = w.putcell(col, r, std::move(cell));
    if (!put) return Err(TaqlError(put.error()));
  }
  return ok;
}

}  // namespace

Result<TaqlTable, TaqlError> run_update(std::string_view text,
                                        std::span<const table::Table* const> tables,
                                        std::vector<std::string>& written,
                                        const ExecOptions& options) {
  TRY_ASSIGN(std::vector<Tok> toks, tokenize(text));
  Parser p(std::move(toks));
  if (!p.peek_word("UPDATE")) return Err(TaqlError::parse("expected UPDATE"));
  p.next();
  TRY_ASSIGN(TableRef ref, p.parse_table_ref());
  if (!p.peek_word("SET")) return Err(TaqlError::parse("expected SET"));
  p.next();
  std::vector<Assignment> sets;
  for (;;) {
    Assignment a;
    TRY_ASSIGN(a.column, p.expect_ident());
    TRY(p.expect_op("="));
    TRY_ASSIGN(a.expr, p.parse_or());
    sets.push_back(std::move(a));
    if (!p.peek_op(",")) break;
    p.next();
  }
  TRY_ASSIGN(Tail tail, p.parse_tail());
  TRY(p.expect_end());

  TRY_ASSIGN(EditTarget target, resolve_edit_target(ref, tables, options));
  written.push_back(target.name);
  TRY_ASSIGN(Edit edit, Edit::begin(target.dir));
  const table::Table& t = edit.table();
  std::vector<std::size_t> cols;
  for (const Assignment& a : sets) {
    std::optional<std::size_t> c = find_column(t.desc(), a.column);
    if (!c) return Err(TaqlError::eval(fmt::format("UPDATE: no column {}", a.column)));
    cols.push_back(*c);
  }
  try {
    EvalCtx ctx = edit_ctx(t, tables, options);
    TRY_ASSIGN(Rows rows, selected_rows(ctx, tail));
    if (!rows.empty()) {
      for (std::size_t k = 0; k < sets.size(); ++k) {
        const tabledesc::ColumnDesc& desc = t.desc().columns[cols[k]];
        TRY_ASSIGN(bool whole, assign_whole(ctx, edit.writable(), cols[k], desc, *sets[k].expr,
                                            rows));
        if (!whole) TRY(assign_rows(ctx, edit.writable(), cols[k], *sets[k].expr, rows));
      }
    }
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval("out of memory running the update"));
  }
  TRY(edit.commit());
  return TaqlTable{};
}

}  // namespace tessaryl::taql
