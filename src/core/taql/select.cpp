#include "core/taql/select.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/base/checked.hpp"
#include "core/datafile/durable.hpp"
#include "core/record/bool_bits.hpp"
#include "core/record/convert.hpp"
#include "core/record/json.hpp"
#include "core/record/paths.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/raw_fill.hpp"
#include "core/table/staged_dir.hpp"
#include "core/taql/edit_common.hpp"
#include "core/taql/group.hpp"
#include "core/taql/result_table.hpp"
#include "core/taql/tokenizer.hpp"
#include "core/taql/value.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/write_table_error.hpp"

namespace tessaryl::taql {
namespace {

namespace fs = std::filesystem;
using record::DataType;
using record::RecordValue;

using RowNumbers = std::vector<std::uint64_t>;

Result<RowNumbers, TaqlError> filter_rows(EvalCtx& ctx, const Expr* where) {
  const std::uint64_t n = ctx.nrow();
  RowNumbers rows;
  if (!where) {
    rows.resize(n);
    for (std::uint64_t r = 0; r < n; ++r) rows[r] = r;
    return rows;
  }
  if (std::optional<Column> all = ctx.eval_all(*where);
      all && !all->is_complex() && (all->broadcast || all->size() == n)) {
    if (all->broadcast) {
      if (n > 0 && all->truth_at(0)) {
        rows.resize(n);
        for (std::uint64_t r = 0; r < n; ++r) rows[r] = r;
      }
      return rows;
    }
    std::visit(
        [&](const auto& v) {
          using E = typename std::decay_t<decltype(v)>::value_type;
          for (std::uint64_t r = 0; r < n; ++r) {
            if constexpr (std::is_same_v<E, TqValue>) {
              if (v[r].truthy()) rows.push_back(r);
            } else if constexpr (std::is_arithmetic_v<E>) {
              if (v[r] != 0) rows.push_back(r);  // a NaN is true
            }
          }
        },
        all->data);
    return rows;
  }
  // A row whose condition cannot be evaluated is left out.
  for (std::uint64_t r = 0; r < n; ++r) {
    auto v = ctx.eval_row(*where, r);
    if (v && v->truthy()) rows.push_back(r);
  }
  return rows;
}

// The values of one ORDERBY key for each element of the current list.
using KeyValues =
    std::variant<std::vector<std::int64_t>, std::vector<double>, std::vector<TqValue>>;

Result<KeyValues, TaqlError> key_values(EvalCtx& ctx, const Expr& e,
                                        std::span<const std::uint64_t> rows) {
  const std::size_t n = rows.size();
  if (std::optional<Column> all = ctx.eval_all(e);
      all && all->is_numbers() && (all->broadcast || all->size() == ctx.nrow())) {
    const bool b = all->broadcast;
    if (const auto* d = std::get_if<ColVec<double>>(&all->data)) {
      std::vector<double> out(n);
      for (std::size_t k = 0; k < n; ++k) out[k] = (*d)[b ? 0 : rows[k]];
      return KeyValues(std::move(out));
    }
    std::vector<std::int64_t> out(n);
    if (const auto* i = std::get_if<ColVec<std::int64_t>>(&all->data)) {
      for (std::size_t k = 0; k < n; ++k) out[k] = (*i)[b ? 0 : rows[k]];
    } else {
      const auto& u = std::get<ColVec<std::uint8_t>>(all->data);
      for (std::size_t k = 0; k < n; ++k) out[k] = u[b ? 0 : rows[k]];
    }
    return KeyValues(std::move(out));
  }
  std::vector<TqValue> out;
  out.reserve(n);
  for (std::uint64_t r : rows) {
    TRY_ASSIGN(TqValue v, ctx.eval_row(e, r));
    out.push_back(std::move(v));
  }
  return KeyValues(std::move(out));
}

// -1, 0 or 1 by TaQL's ordering: pairs it does not order, a NaN with any
// number among them, are equal.
int order_of(const KeyValues& key, std::size_t a, std::size_t b) {
  return std::visit(
      [&](const auto& v) -> int {
        using E = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<E, TqValue>) {
          const std::weak_ordering c = compare(v[a], v[b]);
          return c < 0 ? -1 : (c > 0 ? 1 : 0);
        } else {
          return v[a] < v[b] ? -1 : (v[b] < v[a] ? 1 : 0);
        }
      },
      key);
}

// Sorts positions 0 .. n-1 of elements whose keys are `keys`; `desc` per key.
std::vector<std::size_t> sorted_positions(const std::vector<KeyValues>& keys,
                                          const std::vector<bool>& desc, std::size_t n) {
  std::vector<std::size_t> pos(n);
  for (std::size_t k = 0; k < n; ++k) pos[k] = k;
  if (keys.empty()) return pos;
  // A single numeric key sorts (key, position) pairs kept side by side.
  if (keys.size() == 1 && !std::holds_alternative<std::vector<TqValue>>(keys[0])) {
    const bool d = desc[0];
    const auto by_key = [&](const auto& v) {
      using E = typename std::decay_t<decltype(v)>::value_type;
      if constexpr (!std::is_same_v<E, TqValue>) {
        std::vector<std::pair<E, std::size_t>> items(n);
        // A descending key starts from the reversed list, so that a stable
        // sort lists equal keys later rows first.
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t p = d ? n - 1 - k : k;
          items[k] = {v[p], p};
        }
        if (d) {
          stable_merge_sort(items, [](const auto& x, const auto& y) { return y.first < x.first; });
        } else {
          stable_merge_sort(items, [](const auto& x, const auto& y) { return x.first < y.first; });
        }
        for (std::size_t k = 0; k < n; ++k) pos[k] = items[k].second;
      }
    };
    std::visit(by_key, keys[0]);
    return pos;
  }
  const bool last_desc = desc.back();
  stable_merge_sort(pos, [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      int c = order_of(keys[k], a, b);
      if (desc[k]) c = -c;
      if (c != 0) return c < 0;
    }
    // All keys equal: a descending last key puts the later element first.
    return last_desc && a > b;
  });
  return pos;
}

void offset_limit(std::size_t& first, std::size_t& count, const Select& s) {
  // OFFSET before LIMIT, whatever their order in the statement; negative
  // values count as zero and nothing is allocated for them.
  if (s.offset) {
    const std::uint64_t off = static_cast<std::uint64_t>(std::max<std::int64_t>(*s.offset, 0));
    const std::uint64_t skip = std::min<std::uint64_t>(off, count);
    first += skip;
    count -= skip;
  }
  if (s.limit) {
    const std::uint64_t lim = static_cast<std::uint64_t>(std::max<std::int64_t>(*s.limit, 0));
    count = std::min<std::uint64_t>(lim, count);
  }
}

template <class V>
void keep_window(std::vector<V>& v, const Select& s) {
  std::size_t first = 0, count = v.size();
  offset_limit(first, count, s);
  if (first == 0 && count == v.size()) return;
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(first));
  v.resize(count);
}

// The values at `rows` of a whole column `v` (one value standing for all
// when broadcast) as a typed run of element type Out.
template <class Out, class V>
ResultColumn gather_as(const V& v, bool broadcast, const RowNumbers& rows) {
  std::vector<Out> out(rows.size());
  if (broadcast) {
    std::fill(out.begin(), out.end(), static_cast<Out>(v[0]));
  } else {
    for (std::size_t k = 0; k < rows.size(); ++k) out[k] = static_cast<Out>(v[rows[k]]);
  }
  return ResultColumn::typed(record::ArrayData(std::move(out)));
}

// The values at `rows` of a numeric cache column `v` in the stored type `t`.
template <class V>
ResultColumn gather_stored(DataType t, const V& v, bool broadcast, const RowNumbers& rows) {
  switch (t) {
    case DataType::Bool: {
      std::vector<bool> out(rows.size());
      for (std::size_t k = 0; k < rows.size(); ++k) out[k] = v[broadcast ? 0 : rows[k]] != 0;
      return ResultColumn::typed(record::ArrayData(std::move(out)));
    }
    case DataType::UChar:
      return gather_as<std::uint8_t>(v, broadcast, rows);
    case DataType::Short:
      return gather_as<std::int16_t>(v, broadcast, rows);
    case DataType::UShort:
      return gather_as<std::uint16_t>(v, broadcast, rows);
    case DataType::Int:
      return gather_as<std::int32_t>(v, broadcast, rows);
    case DataType::UInt:
      return gather_as<std::uint32_t>(v, broadcast, rows);
    case DataType::Float:
      return gather_as<float>(v, broadcast, rows);
    case DataType::Double:
      return gather_as<double>(v, broadcast, rows);
    default:
      return gather_as<std::int64_t>(v, broadcast, rows);
  }
}

// `cells` as a typed column when they allow it: scalars all of one kind (not
// records or subtable references), or arrays all of one element kind and
// one shape with at least one element; else as they are.
ResultColumn pack(std::vector<RecordValue> cells) {
  if (cells.empty()) return ResultColumn(std::move(cells));
  const RecordValue& first = cells.front();
  if (const record::ArrayValue* a = first.array()) {
    const record::ArrayKind k = a->data.kind();
    const std::size_t per_cell = a->data.size();
    if (per_cell == 0) return ResultColumn(std::move(cells));
    for (const RecordValue& c : cells) {
      const record::ArrayValue* b = c.array();
      if (!b || b->data.kind() != k || b->shape != a->shape || b->data.size() != per_cell) {
        return ResultColumn(std::move(cells));
      }
    }
    std::vector<std::uint32_t> shape = a->shape;
    record::ArrayData run = record::ArrayData::empty(k);
    std::visit(
        [&](auto& out) {
          using E = typename std::decay_t<decltype(out)>::value_type;
          out.reserve(per_cell * cells.size());
          for (RecordValue& c : cells) {
            auto& src = c.array()->data.template as<E>();
            out.insert(out.end(), std::make_move_iterator(src.begin()),
                       std::make_move_iterator(src.end()));
          }
        },
        run.items);
    return ResultColumn::typed(std::move(run), std::move(shape));
  }
  const record::ValueKind k = first.kind();
  if (k == record::ValueKind::Table || k == record::ValueKind::Record) {
    return ResultColumn(std::move(cells));
  }
  for (const RecordValue& c : cells) {
    if (c.kind() != k) return ResultColumn(std::move(cells));
  }
  // Scalar value kinds are numbered as the element kinds of the same names.
  record::ArrayData run = record::ArrayData::empty(static_cast<record::ArrayKind>(k));
  std::visit(
      [&](auto& out) {
        using E = typename std::decay_t<decltype(out)>::value_type;
        out.reserve(cells.size());
        for (RecordValue& c : cells) out.push_back(std::move(*c.get_if<E>()));
      },
      run.items);
  return ResultColumn::typed(std::move(run));
}

// The stored cells of column `name` at `rows`, in their stored kinds.
Result<ResultColumn, TaqlError> stored_column(EvalCtx& ctx, std::string_view name,
                                              const RowNumbers& rows) {
  if (rows.empty()) return ResultColumn();
  const table::Table& t = ctx.table();
  const std::optional<std::size_t> found = find_column(t.desc(), name);
  if (!found) return Err(TaqlError::unknown_attribute(name, "table"));
  const std::size_t index = *found;
  const tabledesc::ColumnDesc& desc = t.desc().columns[index];
  const std::uint64_t n = t.nrow();
  std::vector<RecordValue> out;
  out.reserve(rows.size());
  // A few rows of a large table are read one by one; otherwise the whole
  // column is read once (numeric columns through the evaluator's typed
  // cache, which the condition and the keys may have filled already).
  if (rows.size() * 8 < n) {
    for (std::uint64_t r : rows) {
      auto cell = t.getcell(index, r);
      if (!cell) return Err(TaqlError(cell.error()));
      out.push_back(std::move(cell).value());
    }
    return pack(std::move(out));
  }
  if (numeric_scalar_column(desc)) {
    TRY_ASSIGN(const Column* c, ctx.column(name));
    std::optional<ResultColumn> typed;
    std::visit(
        [&](const auto& v) {
          using E = typename std::decay_t<decltype(v)>::value_type;
          if constexpr (std::is_arithmetic_v<E>) {  // a cached numeric column
            typed = gather_stored(desc.data_type, v, c->broadcast, rows);
          }
        },
        c->data);
    if (typed) return std::move(*typed);
  }
  auto cells = t.getcol(index, 0, n);
  if (!cells) return Err(TaqlError(cells.error()));
  // Row numbers in the list are distinct, so each cell is moved out once.
  for (std::uint64_t r : rows) out.push_back(std::move((*cells)[r]));
  return pack(std::move(out));
}

// The cells of a stored column as values (the grouping's per-group cells).
Result<std::vector<RecordValue>, TaqlError> stored_cells(EvalCtx& ctx, std::string_view name,
                                                         const RowNumbers& rows) {
  TRY_ASSIGN(ResultColumn c, stored_column(ctx, name, rows));
  return std::move(c).take_cells();
}

// Complex values as a result stores them: each the two doubles real and
// imaginary, an array of shape [2], as a value of two numbers converts.
// Cell k is at(k), for k < n.
template <class F>
ResultColumn complex_cells(std::size_t n, F at) {
  std::vector<double> parts(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::complex<double> x = at(k);
    parts[2 * k] = x.real();
    parts[2 * k + 1] = x.imag();
  }
  return ResultColumn::typed(record::ArrayData(std::move(parts)), std::vector<std::uint32_t>{2});
}

// An expression column over `rows`: whole columns where the evaluator can,
// else row by row.
Result<ResultColumn, TaqlError> expr_column(EvalCtx& ctx, const Expr& e, const RowNumbers& rows) {
  if (rows.empty()) return ResultColumn();
  if (std::optional<Column> all = ctx.eval_all(e);
      all && !all->is_values() && (all->broadcast || all->size() == ctx.nrow())) {
    const bool b = all->broadcast;
    std::optional<ResultColumn> out;
    std::visit(
        [&](const auto& v) {
          using E = typename std::decay_t<decltype(v)>::value_type;
          if constexpr (std::is_same_v<E, std::uint8_t>) {
            out = gather_stored(DataType::Bool, v, b, rows);
          } else if constexpr (std::is_same_v<E, std::complex<double>>) {
            out = complex_cells(rows.size(), [&](std::size_t k) { return v[b ? 0 : rows[k]]; });
          } else if constexpr (!std::is_same_v<E, TqValue>) {
            out = gather_as<E>(v, b, rows);
          }
        },
        all->data);
    if (out) return std::move(*out);
  }
  std::vector<RecordValue> out;
  out.reserve(rows.size());
  for (std::uint64_t r : rows) {
    TRY_ASSIGN(TqValue v, ctx.eval_row(e, r));
    out.push_back(v.to_record());
  }
  return pack(std::move(out));
}

// An expression column over `rows`, one batch of a streamed result: the
// rows are taken in ascending order, in runs near enough together to be
// evaluated as one range (eval_range); a run that gives no typed column is
// evaluated row by row. Values and kinds are those expr_column gives; an
// error is that of the first failing row in list order.
Result<ResultColumn, TaqlError> expr_batch(EvalCtx& ctx, const Expr& e,
                                           std::span<const std::uint64_t> rows) {
  // A run takes the next row while its range stays within twice its rows
  // and this many more.
  constexpr std::uint64_t kRunSlack = 8;
  const std::size_t n = rows.size();
  if (n == 0) return ResultColumn();
  std::vector<std::size_t> ord(n);
  for (std::size_t k = 0; k < n; ++k) ord[k] = k;
  if (!std::is_sorted(rows.begin(), rows.end())) {
    std::stable_sort(ord.begin(), ord.end(),
                     [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
  }
  std::optional<Column> typed;         // values of typed runs, by list position
  std::vector<RecordValue> cells;      // all positions, once a run is not typed alike
  std::vector<std::uint8_t> in_cells;  // positions already in `cells`
  std::optional<std::pair<std::size_t, TaqlError>> failed;  // the first in list order
  const auto to_cells = [&] {
    if (in_cells.empty()) {
      cells.resize(n);
      in_cells.assign(n, 0);
    }
  };
  for (std::size_t i = 0; i < n;) {
    const std::uint64_t lo = rows[ord[i]];
    std::size_t j = i + 1;
    while (j < n && rows[ord[j]] - lo < 2 * (j - i + 1) + kRunSlack) ++j;
    const std::uint64_t span = rows[ord[j - 1]] - lo + 1;
    std::optional<Column> c = ctx.eval_range(e, lo, span);
    if (c && !c->is_values() && (c->broadcast || c->size() == span)) {
      if (!typed) {
        typed.emplace();
        std::visit(
            [&](const auto& v) {
              std::decay_t<decltype(v)> out;
              out.resize(n);
              typed->data = std::move(out);
            },
            c->data);
      }
      if (typed->data.index() == c->data.index()) {
        std::visit(
            [&](auto& out) {
              using V = std::decay_t<decltype(out)>;
              const V& in = std::get<V>(c->data);
              for (std::size_t k = i; k < j; ++k) {
                out[ord[k]] = in[c->broadcast ? 0 : rows[ord[k]] - lo];
              }
            },
            typed->data);
      } else {
        to_cells();
        for (std::size_t k = i; k < j; ++k) {
          cells[ord[k]] = c->at(rows[ord[k]] - lo).to_record();
          in_cells[ord[k]] = 1;
        }
      }
    } else {
      to_cells();
      for (std::size_t k = i; k < j; ++k) {
        auto v = ctx.eval_row(e, rows[ord[k]]);
        if (!v) {
          if (!failed || ord[k] < failed->first) failed.emplace(ord[k], std::move(v).error());
          continue;
        }
        cells[ord[k]] = v->to_record();
        in_cells[ord[k]] = 1;
      }
    }
    i = j;
  }
  if (failed) return Err(std::move(failed->second));
  if (in_cells.empty()) {
    std::optional<ResultColumn> out;
    std::visit(
        [&](const auto& v) {
          using E = typename std::decay_t<decltype(v)>::value_type;
          if constexpr (std::is_same_v<E, std::uint8_t>) {
            out = ResultColumn::typed(record::ArrayData(std::vector<bool>(v.begin(), v.end())));
          } else if constexpr (std::is_same_v<E, std::complex<double>>) {
            out = complex_cells(v.size(), [&](std::size_t k) { return v[k]; });
          } else if constexpr (!std::is_same_v<E, TqValue>) {
            out = ResultColumn::typed(record::ArrayData(std::vector<E>(v.begin(), v.end())));
          }
        },
        typed->data);
    return std::move(*out);
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (!in_cells[k]) cells[k] = typed->at(k).to_record();
  }
  return pack(std::move(cells));
}

std::vector<std::string> output_names(const Select& s, const table::Table& t) {
  std::vector<std::string> names;
  if (!s.columns) {
    for (const auto& c : t.desc().columns) names.push_back(c.name);
    return names;
  }
  std::size_t unnamed = 0;
  for (const SelectColumn& c : *s.columns) {
    if (c.alias) {
      names.push_back(*c.alias);
    } else if (c.expr->kind == Expr::Kind::Name) {
      names.push_back(c.expr->text);
    } else {
      names.push_back(fmt::format("col{}", unnamed++));
    }
  }
  return names;
}

// Keeps the first row of each set of rows whose cells are all equal.
void keep_unique(TaqlTable& out) {
  if (out.columns.empty()) return;
  const std::size_t n = out.nrow();
  std::unordered_set<std::string> seen;
  std::vector<std::size_t> keep;
  for (std::size_t r = 0; r < n; ++r) {
    std::string key;
    for (const auto& col : out.columns) {
      const std::string text = record::to_json_string_ctx(col.cell(r));
      key += fmt::format("{}:", text.size());
      key += text;
    }
    if (seen.insert(std::move(key)).second) keep.push_back(r);
  }
  if (keep.size() == n) return;
  for (auto& col : out.columns) col.keep_rows(keep);
}

}  // namespace

RecordValue resolve_tables_in_record(const RecordValue& value, std::string_view dir) {
  if (const record::TableRef* t = value.table()) {
    return RecordValue(record::TableRef{record::resolve_subtable(t->path, fs::path(dir))});
  }
  if (const record::TableRecord* r = value.record()) {
    record::TableRecord copy = *r;
    for (RecordValue& v : copy.values) v = resolve_tables_in_record(v, dir);
    return RecordValue(std::move(copy));
  }
  return value;
}

Result<void, TaqlError> sort_rows(EvalCtx& ctx, std::span<std::uint64_t> rows,
                                  const std::vector<OrderKey>& keys) {
  if (keys.empty() || rows.size() < 2) return ok;
  std::vector<KeyValues> values;
  std::vector<bool> desc;
  for (const OrderKey& k : keys) {
    TRY_ASSIGN(KeyValues v, key_values(ctx, *k.expr, rows));
    values.push_back(std::move(v));
    desc.push_back(k.desc);
  }
  const std::vector<std::size_t> pos = sorted_positions(values, desc, rows.size());
  RowNumbers sorted(rows.size());
  for (std::size_t k = 0; k < pos.size(); ++k) sorted[k] = rows[pos[k]];
  std::copy(sorted.begin(), sorted.end(), rows.begin());
  return ok;
}

namespace {

// Sets up `ctx` for a statement: its subqueries run with the statement's
// tables and options.
void prepare_ctx(EvalCtx& ctx, std::span<const table::Table* const> tables,
                 const ExecOptions& options) {
  ctx.set_subquery_runner(
      [tables, &options](const Select& sub) { return run_select(sub, tables, options); });
  ctx.set_batch_bytes(options.batch_bytes);
}

// The rows a statement without GROUPBY keeps, in order: those WHERE holds
// for, sorted by ORDERBY, cut to OFFSET and LIMIT; those of `chosen` when
// it holds them.
Result<RowNumbers, TaqlError> choose_rows(EvalCtx& ctx, const Select& s, const ChosenRows* chosen) {
  if (chosen && *chosen) return RowNumbers(**chosen);
  TRY_ASSIGN(RowNumbers rows, filter_rows(ctx, s.where_.get()));
  TRY(sort_rows(ctx, rows, s.orderby));
  keep_window(rows, s);
  return rows;
}

}  // namespace

Result<TaqlTable, TaqlError> run_select(const Select& s,
                                        std::span<const table::Table* const> tables,
                                        const ExecOptions& options, const ChosenRows* chosen) {
  TRY_ASSIGN(ResolvedTable source, resolve_table(s.table, tables, options));
  const table::Table& t = source.get();
  TaqlTable out;
  try {
    const std::string dir = t.dir().string();
    out.source_keywords = t.desc().keywords;
    for (RecordValue& v : out.source_keywords.values) v = resolve_tables_in_record(v, dir);

    EvalCtx ctx(t, tables, options.fill);
    prepare_ctx(ctx, tables, options);
    out.colnames = output_names(s, t);
    if (is_grouped(s)) {
      TRY_ASSIGN(RowNumbers rows, filter_rows(ctx, s.where_.get()));
      return run_grouped(ctx, s, rows, std::move(out), stored_cells);
    }
    TRY_ASSIGN(RowNumbers rows, choose_rows(ctx, s, chosen));
    for (std::size_t c = 0; c < out.colnames.size(); ++c) {
      const Expr* e = s.columns ? (*s.columns)[c].expr.get() : nullptr;
      ResultColumn col;
      if (!e) {
        TRY_ASSIGN(col, stored_column(ctx, out.colnames[c], rows));
      } else if (e->names_column()) {
        TRY_ASSIGN(col, stored_column(ctx, e->text, rows));
      } else {
        TRY_ASSIGN(col, expr_column(ctx, *e, rows));
      }
      out.columns.push_back(std::move(col));
    }
    if (s.unique) keep_unique(out);
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval("out of memory running the selection"));
  }
  return out;
}

namespace {

// How the cells of a stored column of a streamed result are read: all of
// element kind `kind`, scalars or arrays of one shape, known before they
// are read from the description (and, for an array column without a fixed
// shape, the cell of the first selected row).
struct StoredPlan {
  std::size_t index = 0;
  record::ArrayKind kind{};
  std::optional<std::vector<std::uint32_t>> cell_shape;  // slowest axis first
  std::optional<std::vector<std::int64_t>> fill_shape;   // description order; no fixed shape
  std::uint64_t per_cell = 1;
  bool fill = false;  // the caller's fill_rows may serve it
  // No selected cell holds an array (a column never written): the result
  // column has none either, and none is written.
  bool undefined = false;
};

// The element kinds whose cells the fills copy.
bool filled_kind(record::ArrayKind k) { return k != record::ArrayKind::String; }

// The plan of the stored column at `index` over `rows` (not empty); none
// where the cells' kinds or shapes are not known beforehand (records,
// subtable references, arrays of texts, cells without an array in front).
std::optional<StoredPlan> plan_stored(const table::Table& t, std::size_t index,
                                      const RowNumbers& rows) {
  const tabledesc::ColumnDesc& desc = t.desc().columns[index];
  const std::optional<record::ArrayKind> kind = record::array_kind_for(desc.data_type);
  if (!kind) return std::nullopt;
  StoredPlan p;
  p.index = index;
  p.kind = *kind;
  if (desc.kind.is_scalar()) {
    p.fill = filled_kind(*kind) && t.raw_column_supported(index);
    return p;
  }
  if (!desc.kind.is_array() || !filled_kind(*kind)) return std::nullopt;
  std::vector<std::int64_t> shape;
  if (table::fixed_cell_shape(desc)) {
    shape = *desc.shape;
    p.fill = t.raw_column_supported(index);
  } else {
    std::optional<std::vector<std::int64_t>> first = t.raw_fill_shape(index, rows.front());
    if (!first) {
      auto cell = t.getcell(index, rows.front());
      if (!cell || !table::holds_no_array(*cell)) return std::nullopt;
      p.kind = cell->array()->data.kind();
      p.undefined = true;
      return p;
    }
    shape = *first;
    p.fill_shape = std::move(first);
    p.fill = true;
  }
  std::vector<std::uint32_t> cell;
  for (auto it = shape.rbegin(); it != shape.rend(); ++it) {
    if (*it <= 0 || *it > UINT32_MAX) return std::nullopt;
    cell.push_back(static_cast<std::uint32_t>(*it));
    const auto m = checked_mul(p.per_cell, static_cast<std::uint64_t>(*it));
    if (!m || *m > (std::uint64_t{1} << 40)) return std::nullopt;
    p.per_cell = *m;
  }
  if (cell.empty()) return std::nullopt;
  p.cell_shape = std::move(cell);
  return p;
}

// The cells of a planned stored column (not an undefined one) at `rows`,
// read one by one; none when a cell is not what the plan expects.
Result<std::optional<std::vector<RecordValue>>, TaqlError> read_checked(
    const table::Table& t, const StoredPlan& p, std::span<const std::uint64_t> rows) {
  using Out = std::optional<std::vector<RecordValue>>;
  std::vector<RecordValue> cells;
  cells.reserve(rows.size());
  for (const std::uint64_t r : rows) {
    auto cell = t.getcell(p.index, r);
    if (!cell) return Err(TaqlError(cell.error()));
    if (p.cell_shape) {
      const record::ArrayValue* a = cell->array();
      if (!a || table::holds_no_array(*a) || a->data.kind() != p.kind || a->shape != *p.cell_shape)
        return Out();
    } else if (static_cast<int>(cell->kind()) != static_cast<int>(p.kind)) {
      return Out();
    }
    cells.push_back(std::move(cell).value());
  }
  return Out(std::move(cells));
}

// The cells of a planned stored column at `rows` as a typed run, through
// the caller's fill where it serves them, else cell by cell; none when a
// cell is not what the plan expects (the statement then takes the route
// that looks at every cell first).
Result<std::optional<ResultColumn>, TaqlError> read_planned(const table::Table& t,
                                                            const StoredPlan& p,
                                                            std::span<const std::uint64_t> rows) {
  if (p.undefined) {
    for (const std::uint64_t r : rows) {
      auto cell = t.getcell(p.index, r);
      if (!cell) return Err(TaqlError(cell.error()));
      if (!table::holds_no_array(*cell) || cell->array()->data.kind() != p.kind)
        return std::optional<ResultColumn>();
    }
    return std::optional<ResultColumn>(ResultColumn());
  }
  if (p.fill) {
    record::ArrayData data = record::ArrayData::empty(p.kind);
    Result<table::RawFill, table::TableReadError> served = table::RawFill::NotServed;
    const std::uint64_t total = rows.size() * p.per_cell;
    const std::vector<std::int64_t>* shape = p.fill_shape ? &*p.fill_shape : nullptr;
    std::visit(
        [&](auto& out) {
          using T = typename std::decay_t<decltype(out)>::value_type;
          if constexpr (std::is_same_v<T, bool>) {
            std::vector<std::byte> bytes(total);
            served = table::fill_raw_rows(t, p.index, rows, bytes, shape);
            if (served && *served == table::RawFill::Served)
              record::assign_bools_from_bytes(
                  out, reinterpret_cast<const std::uint8_t*>(bytes.data()), total);
          } else if constexpr (!std::is_same_v<T, std::string>) {
            out.resize(total);
            served = table::fill_raw_rows(t, p.index, rows, std::as_writable_bytes(std::span(out)),
                                          shape);
          }
        },
        data.items);
    if (!served) return Err(TaqlError::eval(served.error().message()));
    if (*served == table::RawFill::Served)
      return std::optional<ResultColumn>(ResultColumn::typed(std::move(data), p.cell_shape));
  }
  TRY_ASSIGN(std::optional<std::vector<RecordValue>> cells, read_checked(t, p, rows));
  if (!cells) return std::optional<ResultColumn>();
  // Typed, so that the writer stores the batch as one run, not cell by cell.
  return std::optional<ResultColumn>(pack(std::move(*cells)));
}

// Bytes a cell of the plan takes in memory, about.
std::uint64_t cell_bytes(const StoredPlan& p) {
  const std::uint64_t e = record::element_size(p.kind);
  return p.per_cell * (e == 0 ? (p.kind == record::ArrayKind::Bool ? 1 : 32) : e);
}

// The output columns of a streamed selection, read a batch of rows at a
// time: stored columns through their plans, expression columns evaluated
// over the batch. Errors are those of run_select, which evaluates each
// expression column over all rows before the next: an error in one batch
// gives way to that of an earlier column in a later batch.
class OutputBatches {
 public:
  OutputBatches(EvalCtx& ctx, const table::Table& t, const ExecOptions& options,
                std::vector<std::optional<StoredPlan>> plans, std::vector<const Expr*> exprs)
      : ctx_(ctx), t_(t), options_(options), plans_(std::move(plans)), exprs_(std::move(exprs)) {}

  std::size_t ncol() const { return exprs_.size(); }
  const Expr* expr(std::size_t c) const { return exprs_[c]; }
  const std::optional<StoredPlan>& plan(std::size_t c) const { return plans_[c]; }

  // The columns at rows[from .. from + n - 1]; none where a stored cell is
  // not what its plan expects. `rows` and `batch` are the whole list and
  // the batch size, for the errors.
  Result<std::optional<std::vector<ResultColumn>>, TaqlError> read(const RowNumbers& rows,
                                                                   std::size_t from, std::size_t n,
                                                                   std::size_t batch) {
    const std::span<const std::uint64_t> part(rows.data() + from, n);
    std::vector<ResultColumn> cols(ncol());
    for (std::size_t c = 0; c < ncol(); ++c) {
      if (!exprs_[c]) continue;
      auto col = expr_batch(ctx_, *exprs_[c], part);
      if (!col) return Err(first_error(rows, from + n, batch, c, std::move(col).error()));
      cols[c] = std::move(*col);
    }
    for (std::size_t c = 0; c < ncol(); ++c) {
      if (exprs_[c]) continue;
      auto col = read_planned(t_, *plans_[c], part);
      if (!col) return Err(first_error(rows, from + n, batch, ncol(), std::move(col).error()));
      if (!*col) return std::optional<std::vector<ResultColumn>>();
      cols[c] = std::move(**col);
    }
    return std::optional<std::vector<ResultColumn>>(std::move(cols));
  }

 private:
  // The statement's error, `e` having ended the batch before `next` in
  // column `c` (ncol() for a stored column): the first error of the
  // earliest expression column before `c` that fails in a later batch,
  // else `e`.
  TaqlError first_error(const RowNumbers& rows, std::size_t next, std::size_t batch, std::size_t c,
                        TaqlError e) {
    for (std::size_t from = next; from < rows.size(); from += batch) {
      const std::span<const std::uint64_t> part(rows.data() + from,
                                                std::min(batch, rows.size() - from));
      for (std::size_t d = 0; d < c; ++d) {
        if (!exprs_[d]) continue;
        auto col = expr_batch(ctx_, *exprs_[d], part);
        if (!col) {
          e = std::move(col).error();
          c = d;
          break;
        }
      }
    }
    return e;
  }

  EvalCtx& ctx_;
  const table::Table& t_;
  const ExecOptions& options_;
  std::vector<std::optional<StoredPlan>> plans_;
  std::vector<const Expr*> exprs_;
};

// The key of row `r` of a batch as UNIQUE compares rows: the JSON texts of
// its cells, each after its length. A column read without cells (none
// holds an array) is alike in every row and left out.
std::string unique_key(const std::vector<ResultColumn>& cols, std::size_t r) {
  std::string key;
  for (const ResultColumn& col : cols) {
    if (col.empty()) continue;
    const std::string text = record::to_json_string_ctx(col.cell(r));
    key += fmt::format("{}:", text.size());
    key += text;
  }
  return key;
}

// The rows UNIQUE keeps of `rows`, read a batch at a time: the first of
// each set of rows with equal keys, in order. Held are a hash and a
// position per kept row, and the keys of kept rows while they fit in
// `key_bytes`; rows whose hashes meet are compared by their keys, a key
// not held read again. None where a batch is not what the plans expect.
Result<std::optional<RowNumbers>, TaqlError> unique_rows(OutputBatches& out, const RowNumbers& rows,
                                                         std::size_t batch,
                                                         std::uint64_t key_bytes) {
  // Open addressing over hashes; a slot holds a kept row's position + 1.
  std::vector<std::uint64_t> hashes(64), slots(64, 0);
  std::size_t used = 0;
  std::unordered_map<std::size_t, std::string> held;
  std::uint64_t held_bytes = 0;
  RowNumbers kept;
  const auto key_of = [&](std::size_t pos) -> Result<std::optional<std::string>, TaqlError> {
    if (auto it = held.find(pos); it != held.end()) return std::optional<std::string>(it->second);
    TRY_ASSIGN(std::optional<std::vector<ResultColumn>> cols, out.read(rows, pos, 1, 1));
    if (!cols) return std::optional<std::string>();
    return std::optional<std::string>(unique_key(*cols, 0));
  };
  const auto insert = [&](std::uint64_t h, std::size_t pos) {
    std::size_t i = h & (slots.size() - 1);
    while (slots[i]) i = (i + 1) & (slots.size() - 1);
    hashes[i] = h;
    slots[i] = pos + 1;
  };
  for (std::size_t from = 0; from < rows.size(); from += batch) {
    const std::size_t n = std::min(batch, rows.size() - from);
    TRY_ASSIGN(std::optional<std::vector<ResultColumn>> cols, out.read(rows, from, n, batch));
    if (!cols) return std::optional<RowNumbers>();
    for (std::size_t r = 0; r < n; ++r) {
      std::string key = unique_key(*cols, r);
      const std::uint64_t h = std::hash<std::string>{}(key);
      bool seen = false;
      for (std::size_t i = h & (slots.size() - 1); slots[i] && !seen;
           i = (i + 1) & (slots.size() - 1)) {
        if (hashes[i] != h) continue;
        TRY_ASSIGN(std::optional<std::string> other, key_of(slots[i] - 1));
        if (!other) return std::optional<RowNumbers>();
        seen = *other == key;
      }
      if (seen) continue;
      const std::size_t pos = from + r;
      kept.push_back(rows[pos]);
      if (held_bytes + key.size() <= key_bytes) {
        held_bytes += key.size();
        held.emplace(pos, std::move(key));
      }
      if (2 * (used + 1) > slots.size()) {
        std::vector<std::uint64_t> old_hashes(2 * slots.size()), old_slots(2 * slots.size(), 0);
        old_hashes.swap(hashes);
        old_slots.swap(slots);
        for (std::size_t i = 0; i < old_slots.size(); ++i) {
          if (old_slots[i]) insert(old_hashes[i], old_slots[i] - 1);
        }
      }
      insert(h, pos);
      ++used;
    }
  }
  return std::optional<RowNumbers>(std::move(kept));
}

}  // namespace

Result<bool, TaqlError> write_selection(const std::filesystem::path& dir, const Select& s,
                                        std::span<const table::Table* const> tables,
                                        const ExecOptions& options, bool durable,
                                        const std::function<TaqlError(TaqlError)>& write_failed,
                                        ChosenRows* chosen) {
  const auto wrap = [&](TaqlError e) { return write_failed ? write_failed(std::move(e)) : e; };
  if (is_grouped(s)) return false;
  TRY_ASSIGN(ResolvedTable source, resolve_table(s.table, tables, options));
  const table::Table& t = source.get();
  try {
    EvalCtx ctx(t, tables, options.fill);
    prepare_ctx(ctx, tables, options);
    TRY_ASSIGN(RowNumbers rows, choose_rows(ctx, s, chosen));
    // Where this route gives the statement on, the next takes these rows.
    if (chosen && !*chosen) *chosen = rows;
    if (rows.empty()) return false;
    const std::vector<std::string> names = output_names(s, t);

    // Stored columns are read and expression columns evaluated a batch at
    // a time.
    std::vector<std::optional<StoredPlan>> plans(names.size());
    std::vector<const Expr*> exprs(names.size(), nullptr);
    std::uint64_t row_bytes = 0;
    for (std::size_t c = 0; c < names.size(); ++c) {
      const Expr* e = s.columns ? (*s.columns)[c].expr.get() : nullptr;
      if (!e || e->names_column()) {
        const std::string& name = e ? e->text : names[c];
        const std::optional<std::size_t> index = find_column(t.desc(), name);
        if (!index) return Err(TaqlError::unknown_attribute(name, "table"));
        plans[c] = plan_stored(t, *index, rows);
        if (!plans[c]) return false;
        if (!plans[c]->undefined) row_bytes += cell_bytes(*plans[c]);
        continue;
      }
      exprs[c] = e;
      row_bytes += 16;
    }
    const std::size_t batch = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        options.batch_bytes / std::max<std::uint64_t>(row_bytes, 1), 1, 1 << 20));
    OutputBatches out(ctx, t, options, std::move(plans), std::move(exprs));
    // UNIQUE over no columns drops nothing.
    if (s.unique && !names.empty()) {
      TRY_ASSIGN(std::optional<RowNumbers> kept,
                 unique_rows(out, rows, batch, std::max<std::uint64_t>(options.batch_bytes, 1)));
      if (!kept) return false;
      rows = std::move(*kept);
    }

    // An expression column's kind and shape follow all its cells: those of
    // the first batch are taken, and a later batch that would change them
    // leaves the statement to the route that holds the result whole.
    std::vector<tabledesc::ColumnDesc> expr_desc(names.size());
    std::optional<ResultSink> sink;
    for (std::size_t from = 0; from < rows.size(); from += batch) {
      const std::size_t n = std::min(batch, rows.size() - from);
      TRY_ASSIGN(std::optional<std::vector<ResultColumn>> read, out.read(rows, from, n, batch));
      if (!read) return false;
      std::vector<ResultColumn> cols = std::move(*read);
      TaqlTable held;
      for (std::size_t c = 0; c < names.size(); ++c) {
        if (!out.expr(c)) continue;
        held.colnames.push_back(names[c]);
        held.columns.push_back(std::move(cols[c]));
      }
      TRY_ASSIGN(ResultImage image, result_image(std::move(held)));
      for (std::size_t c = 0, k = 0; c < names.size(); ++c) {
        if (!out.expr(c)) continue;
        if (!sink) {
          expr_desc[c] = image.desc.columns[k];
        } else if (!(image.desc.columns[k] == expr_desc[c])) {
          return false;
        }
        cols[c] = std::move(image.columns[k++]);
      }
      if (!sink) {
        tabledesc::TableDesc desc;
        if (!durable) {
          const std::string source_dir = t.dir().string();
          desc.keywords = t.desc().keywords;
          for (RecordValue& v : desc.keywords.values) v = resolve_tables_in_record(v, source_dir);
        }
        for (std::size_t c = 0; c < names.size(); ++c) {
          const std::optional<StoredPlan>& p = out.plan(c);
          if (out.expr(c)) {
            desc.columns.push_back(expr_desc[c]);
          } else if (p->undefined) {
            desc.columns.push_back(undefined_result_column(names[c], p->kind));
          } else {
            desc.columns.push_back(typed_result_column(names[c], p->kind, p->cell_shape));
          }
        }
        auto made = ResultSink::create(dir, std::move(desc), durable);
        if (!made) return Err(wrap(std::move(made).error()));
        sink.emplace(std::move(made).value());
      }
      if (auto put = sink->append(n, std::move(cols)); !put)
        return Err(wrap(std::move(put).error()));
    }
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval("out of memory running the selection"));
  }
  return true;
}

struct SelectedRows::Impl {
  std::shared_ptr<const table::Table> source;
  std::vector<std::string> names;
  std::vector<StoredPlan> plans;
  RowNumbers rows;
  record::TableRecord keywords;  // the source's, subtable paths absolute
  SelectedRows::Guard guard;
};

Result<std::optional<TaqlTable>, TaqlError> SelectedRows::read(std::uint64_t max_bytes) const {
  using Out = std::optional<TaqlTable>;
  const Impl& m = *impl_;
  std::uint64_t per_row = 0;
  for (const StoredPlan& p : m.plans) {
    // Strings, and columns of undefined cells (which a table in memory
    // cannot hold), take the writer's route.
    if (p.kind == record::ArrayKind::String || p.undefined) return Out();
    per_row += p.per_cell * 16;  // at most a double complex an element
  }
  if (per_row != 0 && m.rows.size() > max_bytes / per_row) return Out();
  TaqlTable out;
  out.colnames = m.names;
  out.source_keywords = m.keywords;
  for (const StoredPlan& p : m.plans) {
    TRY_ASSIGN(std::optional<ResultColumn> col, read_planned(*m.source, p, m.rows));
    if (!col) return Out();
    out.columns.push_back(std::move(*col));
  }
  return Out(std::move(out));
}

std::shared_ptr<const SelectedRows> SelectedRows::guarded(Guard guard) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->guard = std::move(guard);
  return std::make_shared<const SelectedRows>(std::move(impl));
}

std::uint64_t SelectedRows::nrow() const { return impl_->rows.size(); }
const table::Table& SelectedRows::source() const { return *impl_->source; }
const std::vector<std::string>& SelectedRows::colnames() const { return impl_->names; }

namespace {

// Rows of a span read at a time by none_hold_arrays.
constexpr std::uint64_t kSpanRows = 16384;

// Whether no cell at `rows` (not empty) holds an array, each one of the
// plan's element kind, as an undefined column's cells must be. Rows spread
// over a span not much longer than their list are checked by reading that
// span through one reader a stretch at a time (a never written column
// reads fast that way); other rows, and all when the span cannot be read,
// cell by cell.
bool none_hold_arrays(const table::Table& t, const StoredPlan& p, const RowNumbers& rows) {
  const auto holds_none = [&](const RecordValue& cell) {
    return table::holds_no_array(cell) && cell.array()->data.kind() == p.kind;
  };
  const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
  if (*hi - *lo < 2 * static_cast<std::uint64_t>(rows.size()) + kSpanRows) {
    // The rows of the span whose cells hold an array, ascending.
    std::vector<std::uint64_t> holding;
    bool read = true;
    for (std::uint64_t at = *lo; read && at <= *hi; at += kSpanRows) {
      const std::uint64_t n = std::min(kSpanRows, *hi - at + 1);
      auto cells = t.getcol(p.index, at, n);
      read = cells && cells->size() == n;
      for (std::uint64_t k = 0; read && k < n; ++k) {
        if (!holds_none((*cells)[k])) holding.push_back(at + k);
      }
    }
    if (read) {
      return holding.empty() || std::none_of(rows.begin(), rows.end(), [&](std::uint64_t r) {
               return std::binary_search(holding.begin(), holding.end(), r);
             });
    }
  }
  for (const std::uint64_t r : rows) {
    auto cell = t.getcell(p.index, r);
    if (!cell || !holds_none(*cell)) return false;
  }
  return true;
}

// Whether every cell at `rows` is what the plan expects, so that writing
// them never needs the route that looks at every cell first: cells without
// an array for an undefined column, the first cell's shape for a column
// without a fixed one.
bool plan_holds(const table::Table& t, const StoredPlan& p, const RowNumbers& rows) {
  if (p.undefined) return none_hold_arrays(t, p, rows);
  if (!p.fill_shape) return true;
  for (const std::uint64_t r : rows) {
    if (t.raw_fill_shape(p.index, r) != p.fill_shape) return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<const SelectedRows>, TaqlError> select_rows(
    const Select& s, std::span<const table::Table* const> tables, const ExecOptions& options,
    ChosenRows* chosen) {
  using Out = std::shared_ptr<const SelectedRows>;
  if (!options.share_table || is_grouped(s) || s.unique) return Out();
  if (s.columns) {
    for (const auto& c : *s.columns) {
      if (c.expr && !c.expr->names_column()) return Out();
    }
  }
  TRY_ASSIGN(ResolvedTable source, resolve_table(s.table, tables, options));
  std::shared_ptr<const table::Table> owner = source.owned();
  if (!owner) owner = options.share_table(source.get());
  if (!owner) return Out();
  const table::Table& t = *owner;
  try {
    EvalCtx ctx(t, tables, options.fill);
    prepare_ctx(ctx, tables, options);
    TRY_ASSIGN(RowNumbers rows, choose_rows(ctx, s, chosen));
    const auto give_on = [&] {
      if (chosen) *chosen = std::move(rows);
      return Out();
    };
    if (rows.empty()) return give_on();
    auto impl = std::make_shared<SelectedRows::Impl>();
    impl->names = output_names(s, t);
    for (std::size_t c = 0; c < impl->names.size(); ++c) {
      const Expr* e = s.columns ? (*s.columns)[c].expr.get() : nullptr;
      const std::string& name = e ? e->text : impl->names[c];
      const std::optional<std::size_t> index = find_column(t.desc(), name);
      if (!index) return Err(TaqlError::unknown_attribute(name, "table"));
      std::optional<StoredPlan> plan = plan_stored(t, *index, rows);
      if (!plan || !plan_holds(t, *plan, rows)) return give_on();
      impl->plans.push_back(std::move(*plan));
    }
    const std::string source_dir = t.dir().string();
    impl->keywords = t.desc().keywords;
    for (RecordValue& v : impl->keywords.values) v = resolve_tables_in_record(v, source_dir);
    impl->rows = std::move(rows);
    impl->source = std::move(owner);
    return Out(std::make_shared<const SelectedRows>(std::move(impl)));
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval("out of memory running the selection"));
  }
}

namespace {

TaqlError changed_since_selection(const table::Table& t) {
  return TaqlError::eval(
      fmt::format("the selected rows of table {} changed since the selection", t.dir().string()));
}

// Copies the elements of `cell` to `to` as a flat run holds them (Bool one
// byte a value); the bytes written, 0 for a cell without such elements.
std::size_t put_elements(const RecordValue& cell, std::byte* to) {
  if (const record::ArrayValue* a = cell.array()) {
    return std::visit(
        [&](const auto& v) -> std::size_t {
          using T = typename std::decay_t<decltype(v)>::value_type;
          if constexpr (std::is_same_v<T, bool>) {
            for (std::size_t i = 0; i < v.size(); ++i) to[i] = static_cast<std::byte>(v[i] ? 1 : 0);
            return v.size();
          } else if constexpr (std::is_same_v<T, std::string>) {
            return 0;
          } else {
            std::memcpy(to, v.data(), v.size() * sizeof(T));
            return v.size() * sizeof(T);
          }
        },
        a->data.items);
  }
  return std::visit(
      [&](const auto& x) -> std::size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          *to = static_cast<std::byte>(x ? 1 : 0);
          return 1;
        } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, record::Complex> ||
                             std::is_same_v<T, record::DComplex>) {
          std::memcpy(to, &x, sizeof(T));
          return sizeof(T);
        } else {
          return 0;
        }
      },
      cell.storage());
}

// The cells of one planned stored column at the selected rows as the
// whole-table writer asks them, a batch of rows at a time: as values, and,
// where the raw fill may serve the column, as flat runs read into a buffer
// kept from batch to batch (cells the fill does not serve are read one by
// one). A cell that is not what the plan expects ends the write with the
// error that the source changed. A failure to read the source is kept in
// `failure`, for the statement to return as it is; the writer sees an I/O
// error.
class PlannedCells {
 public:
  PlannedCells(const table::Table& t, const StoredPlan& p, std::span<const std::uint64_t> rows,
               std::optional<TaqlError>& failure)
      : t_(t), p_(p), rows_(rows), failure_(failure) {}

  Result<std::span<const RecordValue>, table::TableCreateError> cells(std::uint64_t first,
                                                                      std::uint64_t end) {
    TRY_ASSIGN(const std::span<const std::uint64_t> part, rows_of(first, end));
    TRY_ASSIGN(std::vector<RecordValue> got, checked(part));
    cells_ = std::move(got);
    return std::span<const RecordValue>(cells_);
  }

  Result<std::span<const std::byte>, table::TableCreateError> flat(std::uint64_t first,
                                                                   std::uint64_t end) {
    TRY_ASSIGN(const std::span<const std::uint64_t> part, rows_of(first, end));
    const std::uint64_t e = record::element_size(p_.kind);
    const std::optional<std::uint64_t> bytes =
        checked_mul(p_.per_cell * (e == 0 ? 1 : e), static_cast<std::uint64_t>(part.size()));
    if (!bytes || *bytes > SIZE_MAX / 2)
      return Err(fail(TaqlError::eval(fmt::format("the cells of {} rows of column {} are too large",
                                                  part.size(), t_.desc().columns[p_.index].name))));
    if (*bytes > capacity_) {
      // Not zeroed: the fill, or the copy of the cells read one by one,
      // writes every byte of what is given.
      buffer_ = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(*bytes));
      capacity_ = *bytes;
    }
    const std::span<std::byte> out(buffer_.get(), static_cast<std::size_t>(*bytes));
    const std::vector<std::int64_t>* shape = p_.fill_shape ? &*p_.fill_shape : nullptr;
    auto served = table::fill_raw_rows(t_, p_.index, part, out, shape);
    if (!served) return Err(fail(TaqlError::eval(served.error().message())));
    if (*served == table::RawFill::Served) return std::span<const std::byte>(out);
    TRY_ASSIGN(const std::vector<RecordValue> got, checked(part));
    std::size_t at = 0;
    for (const RecordValue& cell : got) {
      if (at + static_cast<std::size_t>(p_.per_cell * (e == 0 ? 1 : e)) > out.size())
        return Err(fail(changed_since_selection(t_)));
      at += put_elements(cell, out.data() + at);
    }
    if (at != out.size()) return Err(fail(changed_since_selection(t_)));
    return std::span<const std::byte>(out);
  }

 private:
  table::TableCreateError fail(TaqlError e) {
    table::TableCreateError out = table::TableCreateError::io(e.message());
    failure_ = std::move(e);
    return out;
  }

  Result<std::span<const std::uint64_t>, table::TableCreateError> rows_of(std::uint64_t first,
                                                                          std::uint64_t end) {
    if (first > end || end > rows_.size())
      return Err(fail(TaqlError::eval(
          fmt::format("rows {} to {} asked of a selection of {} rows", first, end, rows_.size()))));
    return rows_.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
  }

  Result<std::vector<RecordValue>, table::TableCreateError> checked(
      std::span<const std::uint64_t> part) {
    auto got = read_checked(t_, p_, part);
    if (!got) return Err(fail(std::move(got).error()));
    if (!*got) return Err(fail(changed_since_selection(t_)));
    return std::move(**got);
  }

  const table::Table& t_;
  const StoredPlan& p_;
  std::span<const std::uint64_t> rows_;
  std::optional<TaqlError>& failure_;
  std::vector<RecordValue> cells_;
  std::unique_ptr<std::byte[]> buffer_;
  std::uint64_t capacity_ = 0;
};

}  // namespace

Result<void, TaqlError> SelectedRows::write(
    const std::filesystem::path& dir, bool keywords, bool durable, const ExecOptions& options,
    const std::function<TaqlError(TaqlError)>& write_failed) const {
  const auto wrap = [&](TaqlError e) { return write_failed ? write_failed(std::move(e)) : e; };
  const Impl& m = *impl_;
  const table::Table& t = *m.source;
  std::shared_ptr<void> guarded;
  if (m.guard) {
    TRY_ASSIGN(guarded, m.guard());
  }
  try {
    tabledesc::TableDesc desc;
    if (keywords) desc.keywords = m.keywords;
    std::uint64_t row_bytes = 0;
    for (std::size_t c = 0; c < m.names.size(); ++c) {
      const StoredPlan& p = m.plans[c];
      if (p.undefined) {
        desc.columns.push_back(undefined_result_column(m.names[c], p.kind));
      } else {
        desc.columns.push_back(typed_result_column(m.names[c], p.kind, p.cell_shape));
        row_bytes += cell_bytes(p);
      }
    }

    // In one pass through the whole-table writer, which asks each column
    // for a few thousand rows (at least one) at a time.
    if (row_bytes <= std::max(options.batch_bytes, options.whole_write_row_bytes)) {
      std::optional<TaqlError> failure;
      const table::ColumnValues values =
          [&](std::size_t c, bool) -> Result<table::ColumnData, table::TableCreateError> {
        table::ColumnData data;
        const StoredPlan& p = m.plans[c];
        // Cells without arrays were checked when the rows were selected:
        // the new ones hold none either, the column's default.
        if (p.undefined) {
          data.default_fill = true;
          return data;
        }
        auto cells = std::make_shared<PlannedCells>(t, p, m.rows, failure);
        data.batches = [cells](std::uint64_t first, std::uint64_t end) {
          return cells->cells(first, end);
        };
        if (p.fill) {
          data.flat = [cells](std::uint64_t first, std::uint64_t end) {
            return cells->flat(first, end);
          };
        }
        return data;
      };
      auto made =
          table::rewrite_table(dir, desc, m.rows.size(), values, {},
                               durable ? table::SyncPolicy::Staged : table::SyncPolicy::None);
      if (!made) {
        if (failure) return Err(std::move(*failure));
        return Err(wrap(TaqlError(table::WriteTableError(made.error()))));
      }
      return ok;
    }

    // Rows too large for that: appended a batch at a time to a table
    // flushed in place, so that no more than a batch of rows is held.
    const std::size_t batch = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        options.batch_bytes / std::max<std::uint64_t>(row_bytes, 1), 1, 1 << 20));
    auto made = ResultSink::create(dir, std::move(desc), durable);
    if (!made) return Err(wrap(std::move(made).error()));
    ResultSink& sink = *made;
    for (std::size_t from = 0; from < m.rows.size(); from += batch) {
      const std::size_t n = std::min(batch, m.rows.size() - from);
      const std::span<const std::uint64_t> part(m.rows.data() + from, n);
      std::vector<ResultColumn> cols;
      cols.reserve(m.names.size());
      for (const StoredPlan& p : m.plans) {
        // Cells without arrays were checked when the rows were selected.
        if (p.undefined) {
          cols.emplace_back();
          continue;
        }
        TRY_ASSIGN(std::optional<ResultColumn> col, read_planned(t, p, part));
        if (!col) return Err(changed_since_selection(t));
        cols.push_back(std::move(*col));
      }
      if (auto put = sink.append(n, std::move(cols)); !put)
        return Err(wrap(std::move(put).error()));
      // The batch goes to the disk while the next one is read.
      if (durable) datafile::start_writeback(dir);
    }
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval("out of memory running the selection"));
  }
  return ok;
}

namespace {

// A hidden name beside `target` that no other statement of this process
// uses at the same time.
fs::path temporary_sibling(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path name = target.filename();
  return target.parent_path() /
         fmt::format(".{}.taql-into-{}-{}", name.string(), ::getpid(), counter++);
}

}  // namespace

Result<std::string, TaqlError> run_select_into(const std::string& path, const Select& select,
                                               std::span<const table::Table* const> tables,
                                               const ExecOptions& options) {
  const auto fail = [&](std::string_view message) {
    return TaqlError::eval(fmt::format("SELECT INTO {}: {}", path, message));
  };
  fs::path target(path);
  while (!target.empty() && !target.has_filename()) target = target.parent_path();
  if (target.empty()) return Err(fail("not a table path"));
  ChosenRows chosen;
  std::error_code ec;
  // Nothing or an empty directory is written at; anything else is refused.
  if (const table::Occupant at = table::occupant_of(target);
      at != table::Occupant::Nothing && at != table::Occupant::EmptyDir) {
    return Err(fail(fmt::format("{} already exists", path)));
  }
  {
    // Written as the rows are made, in a tree beside the target that is
    // made durable and renamed into place whole.
    auto staged = table::StagedDir::begin(fs::absolute(target, ec));
    if (!staged) {
      if (staged.error().code == EEXIST) return Err(fail(fmt::format("{} already exists", path)));
      return Err(fail(staged.error().message()));
    }
    const auto write_failed = [&](TaqlError e) { return fail(e.message()); };
    // A plain selection goes straight from the source's files; the table
    // lives for the statement, so the rows need not own it.
    ExecOptions plain = options;
    plain.share_table = [](const table::Table& t) {
      return std::shared_ptr<const table::Table>(std::shared_ptr<const table::Table>(), &t);
    };
    TRY_ASSIGN(std::shared_ptr<const SelectedRows> selected,
               select_rows(select, tables, plain, &chosen));
    bool streamed = false;
    if (selected) {
      TRY(selected->write(staged->path(), false, true, options, write_failed));
      streamed = true;
    } else {
      TRY_ASSIGN(streamed, write_selection(staged->path(), select, tables, options, true,
                                           write_failed, &chosen));
    }
    if (streamed) {
      TRY(check_opens(options));
      // The sources are read: their holds go before the new table is synced.
      if (options.paths) options.paths->release();
      if (auto put = staged->publish(); !put) {
        if (put.error().code == EEXIST) return Err(fail(fmt::format("{} already exists", path)));
        return Err(fail(put.error().message()));
      }
      return path;
    }
  }
  TRY_ASSIGN(TaqlTable result, run_select(select, tables, options, &chosen));
  if (options.paths) options.paths->release();
  const std::size_t nrow = result.nrow();
  result.source_keywords = {};
  TRY_ASSIGN(ResultImage image, result_image(std::move(result)));
  if (nrow == 0) {
    // Without cells nothing tells a column's kind: integers, as expressions
    // give them.
    for (tabledesc::ColumnDesc& c : image.desc.columns) {
      c.data_type = DataType::Int64;
      c.kind = tabledesc::ColumnKind::scalar(RecordValue(std::int64_t{0}));
    }
  }
  TRY(check_opens(options));
  const fs::path tmp = temporary_sibling(target);
  fs::remove_all(tmp, ec);
  if (auto made = write_image(tmp, std::move(image), true); !made) {
    fs::remove_all(tmp, ec);
    return Err(fail(made.error().message()));
  }
  // Into place only if the path is still free or an empty directory: a
  // table that appeared meanwhile is never replaced. The new entry in the
  // parent directory is made durable too.
  if (auto moved = table::move_into_place(tmp, target, table::Replace::Never); !moved) {
    fs::remove_all(tmp, ec);
    if (moved.error().code == EEXIST) return Err(fail(fmt::format("{} already exists", path)));
    return Err(fail(moved.error().message()));
  }
  return path;
}

}  // namespace tessaryl::taql
