#include "core/taql/group.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>
#include <variant>

#include "core/taql/functions.hpp"
#include "core/taql/functions_lib.hpp"
#include "core/taql/select.hpp"
#include "core/taql/tokenizer.hpp"

namespace tessaryl::taql {
namespace {

using record::RecordValue;
using Rows = std::vector<std::uint64_t>;
using Res = Result<TqValue, TaqlError>;

// ---- The group functions ----

Res g_count(std::string_view, const GroupInput& in) {
  return TqValue(static_cast<std::int64_t>(in.rows.size()));
}

Res g_rowid(std::string_view, const GroupInput& in) {
  Arr ids;
  ids.reserve(in.rows.size());
  for (std::uint64_t r : in.rows) ids.emplace_back(static_cast<std::int64_t>(r));
  return TqValue(std::move(ids));
}

Res g_aggr(std::string_view, const GroupInput& in) {
  Arr values;
  values.reserve(in.rows.size());
  for (std::uint64_t r : in.rows) values.push_back(in.column->at(r));
  return TqValue(std::move(values));
}

Res g_first(std::string_view, const GroupInput& in) {
  if (in.rows.empty()) return TqValue(std::int64_t{0});
  return in.column->value_at(in.rows.front());
}

Res g_last(std::string_view, const GroupInput& in) {
  if (in.rows.empty()) return TqValue(std::int64_t{0});
  return in.column->value_at(in.rows.back());
}

// The number of the group's values that are true by truth.
std::int64_t count_true(const GroupInput& in) {
  const Column& c = *in.column;
  return std::visit(
      [&](const auto& v) -> std::int64_t {
        using E = typename std::decay_t<decltype(v)>::value_type;
        std::int64_t yes = 0;
        if constexpr (std::is_same_v<E, TqValue>) {
          for (std::uint64_t r : in.rows) yes += c.at(r).truthy();
        } else {
          for (std::uint64_t r : in.rows) {
            const std::uint64_t k = c.broadcast ? 0 : r;
            yes += k < v.size() && v[k] != 0;  // a NaN is true
          }
        }
        return yes;
      },
      c.data);
}

Res g_any(std::string_view, const GroupInput& in) { return TqValue(count_true(in) > 0); }
Res g_all(std::string_view, const GroupInput& in) {
  return TqValue(!in.rows.empty() && count_true(in) == static_cast<std::int64_t>(in.rows.size()));
}
Res g_ntrue(std::string_view, const GroupInput& in) { return TqValue(count_true(in)); }
Res g_nfalse(std::string_view, const GroupInput& in) {
  return TqValue(static_cast<std::int64_t>(in.rows.size()) - count_true(in));
}

// The group's values as sorted numbers: a Bool counts 0 or 1, an array
// contributes its elements (one level), a row beyond the column's end 0;
// anything else is "{} on non-number {}".
Result<fn::StatInput, TaqlError> numbers(std::string_view name, const GroupInput& in) {
  fn::StatInput out;
  out.v.reserve(in.rows.size());
  const Column& c = *in.column;
  auto add = [&](const TqValue& v) -> Result<bool, TaqlError> {
    if (const auto* b = v.get_if<bool>()) {
      out.v.push_back(*b ? 1.0 : 0.0);
      out.ints.push_back(*b);
    } else if (const auto* i = v.get_if<std::int64_t>()) {
      out.v.push_back(static_cast<double>(*i));
      out.ints.push_back(*i);
    } else if (const auto* f = v.get_if<double>()) {
      out.v.push_back(*f);
      out.all_int = false;
    } else {
      return Err(TaqlError::eval(fmt::format("{} on non-number {}", name, debug(v))));
    }
    return true;
  };
  Result<bool, TaqlError> done = true;
  std::visit(
      [&](const auto& v) {
        using E = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<E, TqValue>) {
          for (std::uint64_t r : in.rows) {
            const TqValue x = c.at(r);
            if (const Arr* a = x.get_if<Arr>()) {
              for (const TqValue& e : *a) {
                done = add(e);
                if (!done) return;
              }
            } else {
              done = add(x);
              if (!done) return;
            }
          }
        } else {
          for (std::uint64_t r : in.rows) {
            const std::uint64_t k = c.broadcast ? 0 : r;
            if (k >= v.size()) {
              out.v.push_back(0.0);
              out.ints.push_back(0);
            } else if constexpr (std::is_same_v<E, double>) {
              out.v.push_back(v[k]);
              out.all_int = false;
            } else {
              out.v.push_back(static_cast<double>(v[k]));
              out.ints.push_back(static_cast<std::int64_t>(v[k]));
            }
          }
        }
      },
      c.data);
  if (!done) return Err(std::move(done).error());
  fn::sort_input(out);
  return out;
}

// GSUM ... GMEDIAN: the reduction of the same name without the G.
Res g_numeric(std::string_view name, const GroupInput& in) {
  TRY_ASSIGN(fn::StatInput values, numbers(name, in));
  return fn::reduce_numbers(name.substr(1), values);
}

Res g_fractile(std::string_view name, const GroupInput& in) {
  TRY_ASSIGN(fn::StatInput values, numbers(name, in));
  return TqValue(fn::fractile_of(values.v, in.fraction));
}

constexpr std::uint32_t N = kAnyArgs;

// Column functions read their first argument as a bare column name and
// ignore further ones (GFRACTILE reads a second, the fraction).
constexpr GroupFunction kGroupFunctions[] = {
    {"GCOUNT", 0, N, "ignored", false, g_count},
    {"GROWID", 0, N, "ignored", false, g_rowid},
    {"GAGGR", 1, N, "column", true, g_aggr},
    {"GFIRST", 1, N, "column", true, g_first},
    {"GLAST", 1, N, "column", true, g_last},
    {"GANY", 1, N, "column", true, g_any},
    {"GALL", 1, N, "column", true, g_all},
    {"GNTRUE", 1, N, "column", true, g_ntrue},
    {"GNFALSE", 1, N, "column", true, g_nfalse},
    {"GMIN", 1, N, "numeric column", true, g_numeric},
    {"GMAX", 1, N, "numeric column", true, g_numeric},
    {"GSUM", 1, N, "numeric column", true, g_numeric},
    {"GPRODUCT", 1, N, "numeric column", true, g_numeric},
    {"GSUMSQR", 1, N, "numeric column", true, g_numeric},
    {"GAVG", 1, N, "numeric column", true, g_numeric},
    {"GMEAN", 1, N, "numeric column", true, g_numeric},
    {"GRMS", 1, N, "numeric column", true, g_numeric},
    {"GVARIANCE", 1, N, "numeric column", true, g_numeric},
    {"GSTDDEV", 1, N, "numeric column", true, g_numeric},
    {"GMEDIAN", 1, N, "numeric column", true, g_numeric},
    {"GFRACTILE", 1, N, "numeric column, fraction", true, g_fractile},
};

// Sets the context's group for a scope and restores the previous one.
class GroupScope {
 public:
  GroupScope(const std::span<const std::uint64_t>*& slot, const std::span<const std::uint64_t>* g)
      : slot_(slot), saved_(slot) {
    slot_ = g;
  }
  ~GroupScope() { slot_ = saved_; }
  GroupScope(const GroupScope&) = delete;
  GroupScope& operator=(const GroupScope&) = delete;

 private:
  const std::span<const std::uint64_t>*& slot_;
  const std::span<const std::uint64_t>* saved_;
};

}  // namespace

std::span<const GroupFunction> group_functions() { return kGroupFunctions; }

const GroupFunction* find_group_function(std::string_view name) {
  for (const GroupFunction& f : kGroupFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<TqValue, TaqlError> EvalCtx::eval_group(const Expr& e, std::span<const std::uint64_t> rows) {
  GroupScope scope(group_, &rows);
  return eval_row(e, rows.empty() ? 0 : rows.front());
}

Result<TqValue, TaqlError> EvalCtx::call_group(const Expr& e, std::uint64_t row) {
  const std::string name = upper_ascii(e.text);
  const GroupFunction* f = find_group_function(name);
  // Row functions at the group's first row; other functions with their
  // arguments evaluated over the group.
  if (!f) return call_row(e, row);
  if (e.args.size() < f->min_args) {
    return Err(TaqlError::eval(
        fmt::format("{} expects {} argument(s), got {}", name, f->min_args, e.args.size())));
  }
  GroupInput in;
  in.rows = *group_;
  if (f->column_arg) {
    const Expr& a = *e.args[0];
    if (a.kind != Expr::Kind::Name) {
      return Err(TaqlError::eval(fmt::format("{} expects a column name, got {}", name, debug(a))));
    }
    TRY_ASSIGN(in.column, column(a.text));
    // Every other group function reads the value of each of the group's
    // rows; a cell that holds no array has none.
    if (name != "GFIRST" && name != "GLAST") TRY(in.column->check_defined(in.rows));
    if (name == "GFRACTILE" && e.args.size() > 1) {
      // The fraction is evaluated for the group's first row.
      GroupScope row_scope(group_, nullptr);
      TRY_ASSIGN(TqValue frac, eval_row(*e.args[1], row));
      if (const auto* x = frac.get_if<double>()) {
        in.fraction = *x;
      } else if (const auto* i = frac.get_if<std::int64_t>()) {
        in.fraction = static_cast<double>(*i);
      } else if (const auto* b = frac.get_if<bool>()) {
        in.fraction = *b ? 1.0 : 0.0;
      }
    }
  }
  return f->eval(name, in);
}

bool has_group_call(const Expr& e) {
  if (e.kind == Expr::Kind::Subquery) return false;
  if (e.kind == Expr::Kind::Call && find_group_function(upper_ascii(e.text))) return true;
  return std::any_of(e.args.begin(), e.args.end(),
                     [](const ExprPtr& a) { return a && has_group_call(*a); });
}

bool is_grouped(const Select& s) {
  if (!s.groupby.empty()) return true;
  if (!s.columns) return false;
  return std::any_of(s.columns->begin(), s.columns->end(),
                     [](const SelectColumn& c) { return has_group_call(*c.expr); });
}

namespace {

// ---- Forming groups ----

std::size_t hash_value(const TqValue& v) {
  const std::size_t kind = static_cast<std::size_t>(v.kind()) * 0x9e3779b97f4a7c15ULL;
  return std::visit(
      [&](const auto& x) -> std::size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t>) {
          return kind ^ std::hash<std::int64_t>{}(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          return kind ^ std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return kind ^ std::hash<std::string>{}(x);
        } else if constexpr (std::is_same_v<T, Arr>) {
          std::size_t h = kind ^ x.size();
          for (const TqValue& e : x) h = h * 31 + hash_value(e);
          return h;
        } else if constexpr (std::is_same_v<T, Pattern>) {
          return kind ^ std::hash<std::string>{}(x.text) ^ static_cast<std::size_t>(x.kind);
        } else {
          return kind;
        }
      },
      v.storage());
}

struct KeyHash {
  std::size_t operator()(const std::vector<TqValue>& k) const {
    std::size_t h = k.size();
    for (const TqValue& v : k) h = h * 1000003 + hash_value(v);
    return h;
  }
};
struct KeyEq {
  bool operator()(const std::vector<TqValue>& a, const std::vector<TqValue>& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!a[k].key_equals(b[k])) return false;
    }
    return true;
  }
};

bool holds_subtable(const TqValue& v) {
  if (v.kind() == TqValue::Kind::Subtable) return true;
  if (const Arr* a = v.get_if<Arr>()) return std::any_of(a->begin(), a->end(), holds_subtable);
  return false;
}

// The word of row `row` of a whole-column key: an integer, a Bool, or the
// bit pattern of a double (keys compare by bit pattern, as values do).
std::uint64_t key_word(const Column& c, std::uint64_t row) {
  const std::uint64_t k = c.broadcast ? 0 : row;
  return std::visit(
      [&](const auto& v) -> std::uint64_t {
        using E = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<E, double>) {
          return std::bit_cast<std::uint64_t>(v[k]);
        } else if constexpr (std::is_same_v<E, TqValue>) {
          return 0;  // never: value columns take the general path
        } else {
          return static_cast<std::uint64_t>(v[k]);
        }
      },
      c.data);
}

// Groups over keys that the evaluator computes as whole typed columns, or
// none when some key needs row evaluation.
std::optional<std::vector<Rows>> typed_groups(EvalCtx& ctx, const Select& s, const Rows& rows) {
  std::vector<Column> keys;
  for (const ExprPtr& g : s.groupby) {
    std::optional<Column> c = ctx.eval_all(*g);
    if (!c || c->is_values() || !(c->broadcast || c->size() == ctx.nrow())) return std::nullopt;
    keys.push_back(std::move(*c));
  }
  std::vector<Rows> groups;
  if (keys.size() == 1) {
    std::unordered_map<std::uint64_t, std::size_t> index;
    for (std::uint64_t r : rows) {
      auto [it, fresh] = index.try_emplace(key_word(keys[0], r), groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(r);
    }
    return groups;
  }
  std::unordered_map<std::string, std::size_t> index;
  std::string key(keys.size() * sizeof(std::uint64_t), '\0');
  for (std::uint64_t r : rows) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::uint64_t w = key_word(keys[k], r);
      std::memcpy(key.data() + k * sizeof w, &w, sizeof w);
    }
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(r);
  }
  return groups;
}

// The groups in the order of their first rows; without GROUPBY one group of
// all rows (empty when no row is left).
Result<std::vector<Rows>, TaqlError> make_groups(EvalCtx& ctx, const Select& s, const Rows& rows) {
  if (s.groupby.empty()) return std::vector<Rows>{rows};
  if (std::optional<std::vector<Rows>> typed = typed_groups(ctx, s, rows)) {
    return std::move(*typed);
  }
  std::vector<Rows> groups;
  std::unordered_map<std::vector<TqValue>, std::size_t, KeyHash, KeyEq> index;
  for (std::uint64_t r : rows) {
    std::vector<TqValue> key;
    key.reserve(s.groupby.size());
    for (const ExprPtr& g : s.groupby) {
      TRY_ASSIGN(TqValue v, ctx.eval_row(*g, r));
      key.push_back(std::move(v));
    }
    // A subquery result equals nothing, not even itself: its own group.
    if (std::any_of(key.begin(), key.end(), holds_subtable)) {
      groups.push_back(Rows{r});
      continue;
    }
    auto [it, fresh] = index.try_emplace(std::move(key), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(r);
  }
  return groups;
}

// ORDERBY over groups: each key evaluated once per group, then a stable
// sort; equal keys keep their order, except that a descending last key
// lists equal groups later ones first.
Result<void, TaqlError> sort_groups(EvalCtx& ctx, std::vector<Rows>& groups,
                                    const std::vector<OrderKey>& keys) {
  if (keys.empty() || groups.size() < 2) return ok;
  const std::size_t n = groups.size();
  std::vector<std::vector<TqValue>> values;
  for (const OrderKey& k : keys) {
    std::vector<TqValue> vals;
    vals.reserve(n);
    for (const Rows& g : groups) {
      TRY_ASSIGN(TqValue v, ctx.eval_group(*k.expr, g));
      vals.push_back(std::move(v));
    }
    values.push_back(std::move(vals));
  }
  std::vector<std::size_t> pos(n);
  for (std::size_t k = 0; k < n; ++k) pos[k] = k;
  const bool last_desc = keys.back().desc;
  stable_merge_sort(pos, [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::weak_ordering c = compare(values[k][a], values[k][b]);
      if (c != 0) return keys[k].desc ? c > 0 : c < 0;
    }
    return last_desc && a > b;
  });
  std::vector<Rows> sorted;
  sorted.reserve(n);
  for (std::size_t p : pos) sorted.push_back(std::move(groups[p]));
  groups = std::move(sorted);
  return ok;
}

// OFFSET, then LIMIT, counting groups; negative values count as zero.
void keep_window(std::vector<Rows>& groups, const Select& s) {
  std::size_t first = 0, count = groups.size();
  if (s.offset) {
    const auto off = static_cast<std::uint64_t>(std::max<std::int64_t>(*s.offset, 0));
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(off, count));
    first += skip;
    count -= skip;
  }
  if (s.limit) {
    const auto lim = static_cast<std::uint64_t>(std::max<std::int64_t>(*s.limit, 0));
    count = static_cast<std::size_t>(std::min<std::uint64_t>(lim, count));
  }
  if (first == 0 && count == groups.size()) return;
  groups.erase(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(first));
  groups.resize(count);
}

// The one place a grouped output column enters the result table.
void add_output_column(TaqlTable& out, std::vector<RecordValue> cells) {
  out.columns.push_back(std::move(cells));
}

}  // namespace

Result<TaqlTable, TaqlError> run_grouped(EvalCtx& ctx, const Select& s, const Rows& rows,
                                         TaqlTable out, StoredCells stored) {
  TRY_ASSIGN(std::vector<Rows> groups, make_groups(ctx, s, rows));
  if (s.having) {
    // A group whose condition cannot be evaluated is left out.
    std::vector<Rows> kept;
    for (Rows& g : groups) {
      auto v = ctx.eval_group(*s.having, g);
      if (v && v->truthy()) kept.push_back(std::move(g));
    }
    groups = std::move(kept);
  }
  TRY(sort_groups(ctx, groups, s.orderby));
  keep_window(groups, s);
  const std::size_t ncol = out.colnames.size();
  for (std::size_t c = 0; c < ncol; ++c) {
    const Expr* e = nullptr;
    ExprPtr star;
    if (s.columns) {
      e = (*s.columns)[c].expr.get();
    } else {
      star = Expr::make(Expr::Kind::Name);
      star->text = out.colnames[c];
      e = star.get();
    }
    std::vector<RecordValue> cells(groups.size());
    // A plain column over a group of one row keeps its stored cell; those
    // cells are read together.
    const bool plain = e->names_column();
    if (plain) {
      Rows singles;
      std::vector<std::size_t> at;
      for (std::size_t k = 0; k < groups.size(); ++k) {
        if (groups[k].size() == 1) {
          singles.push_back(groups[k].front());
          at.push_back(k);
        }
      }
      if (!singles.empty()) {
        TRY_ASSIGN(std::vector<RecordValue> one, stored(ctx, e->text, singles));
        for (std::size_t k = 0; k < at.size(); ++k) cells[at[k]] = std::move(one[k]);
      }
    }
    for (std::size_t k = 0; k < groups.size(); ++k) {
      if (plain && groups[k].size() == 1) continue;
      TRY_ASSIGN(TqValue v, ctx.eval_group(*e, groups[k]));
      cells[k] = v.to_record();
    }
    add_output_column(out, std::move(cells));
  }
  return out;
}

}  // namespace tessaryl::taql
