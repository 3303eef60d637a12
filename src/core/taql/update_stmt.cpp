#include "core/taql/update_stmt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include "core/record/convert.hpp"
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

// The column's own cells as elements of its stored kind. The typed column
// holds them widened (Bool as 0 or 1, the integers as Int64, Float as
// Double), so narrowing them back gives the stored values exactly. None for
// a column held as values.
std::optional<ArrayData> stored_elements(const Column& c, record::DataType type,
                                         std::uint64_t n) {
  const std::optional<record::ArrayKind> kind = record::array_kind_for(type);
  if (!kind || c.is_values()) return std::nullopt;
  ArrayData out = ArrayData::empty(*kind);
  bool done = false;
  std::visit(
      [&](auto& dst) {
        using T = typename std::decay_t<decltype(dst)>::value_type;
        std::visit(
            [&](const auto& src) {
              using S = typename std::decay_t<decltype(src)>::value_type;
              if constexpr (std::is_arithmetic_v<T> && std::is_arithmetic_v<S>) {
                dst.resize(n);
                if (c.broadcast) {
                  std::fill(dst.begin(), dst.end(), static_cast<T>(src[0]));
                } else {
                  for (std::uint64_t r = 0; r < n; ++r) dst[r] = static_cast<T>(src[r]);
                }
                done = true;
              }
            },
            c.data);
      },
      out.items);
  if (!done) return std::nullopt;
  return out;
}

// The typed values of `c` at `rows`, as the expression computed them (Bool,
// Int64 or Double).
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
          if (c.broadcast) return std::vector<E>(n, v[0]);
          std::vector<E> out(n);
          for (std::size_t k = 0; k < n; ++k) out[k] = v[rows[k]];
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

// Whole-column update of a numeric scalar column: the expression over every
// row as one typed column, the selected rows' values converted as a cell
// converts them (coerce_elements is coerce_to's rule), laid over the
// column's stored values and written as one run. Only the selected values
// are converted; the others are the column's own. False when the
// expression or the column is not available as whole typed columns; the
// caller then goes row by row.
Result<bool, TaqlError> assign_whole(EvalCtx& ctx, table::WritableTable& w, std::size_t col,
                                     const tabledesc::ColumnDesc& desc, const Expr& e,
                                     const Rows& rows) {
  const std::uint64_t n = ctx.nrow();
  if (!numeric_scalar_column(desc)) return false;
  std::optional<Column> all = ctx.eval_all(e);
  if (!all || all->is_values() || !(all->broadcast || all->size() == n)) return false;
  auto fresh = coerce_elements(desc.data_type, picked(*all, rows));
  // Values that a cell refuses are reported as the cell reports them.
  if (!fresh) return false;
  all.reset();
  ArrayData out;
  if (rows.size() == n && std::is_sorted(rows.begin(), rows.end())) {
    // Every row, in order (the rows are distinct): the new values are the column.
    out = std::move(fresh).value();
  } else {
    auto old = ctx.column(desc.name);
    if (!old || (*old)->broadcast || (*old)->size() != n) return false;
    std::optional<ArrayData> base = stored_elements(**old, desc.data_type, n);
    if (!base || base->kind() != fresh->kind()) return false;
    scatter(*base, *fresh, rows);
    out = std::move(*base);
  }
  auto put = w.putcol_run(col, 0, n, std::nullopt, std::move(out));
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
