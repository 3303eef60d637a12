#include "core/taql/group.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <complex>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "core/table/default_cell.hpp"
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
  if (in.cells) {
    TRY(in.cells(in.rows, [&](std::uint64_t, const RecordValue& cell) -> Result<bool, TaqlError> {
      values.push_back(cell_value(cell));
      return true;
    }));
    return TqValue(std::move(values));
  }
  for (std::uint64_t r : in.rows) values.push_back(in.column->at(r));
  return TqValue(std::move(values));
}

// The value of one row of the group's column.
Res value_of(const GroupInput& in, std::uint64_t row) {
  if (!in.cells) return in.column->value_at(row);
  TqValue v;
  TRY(in.cells(std::span<const std::uint64_t>(&row, 1),
               [&](std::uint64_t, const RecordValue& cell) -> Result<bool, TaqlError> {
                 v = cell_value(cell);
                 return false;
               }));
  return v;
}

Res g_first(std::string_view, const GroupInput& in) {
  if (in.rows.empty()) return TqValue(std::int64_t{0});
  return value_of(in, in.rows.front());
}

Res g_last(std::string_view, const GroupInput& in) {
  if (in.rows.empty()) return TqValue(std::int64_t{0});
  return value_of(in, in.rows.back());
}

// Whether a cell's value is true: an array, and a complex value (a list
// of two numbers), always is.
bool cell_true(const RecordValue& cell) {
  return cell.array() || cell.get_if<record::Complex>() || cell.get_if<record::DComplex>() ||
         cell_value(cell).truthy();
}

// The number of the group's values that are true by truth.
Result<std::int64_t, TaqlError> count_true(const GroupInput& in) {
  if (in.cells) {
    std::int64_t yes = 0;
    TRY(in.cells(in.rows, [&](std::uint64_t, const RecordValue& cell) -> Result<bool, TaqlError> {
      yes += cell_true(cell);
      return true;
    }));
    return yes;
  }
  const Column& c = *in.column;
  return std::visit(
      [&](const auto& v) -> std::int64_t {
        using E = typename std::decay_t<decltype(v)>::value_type;
        std::int64_t yes = 0;
        if constexpr (std::is_same_v<E, TqValue> || std::is_same_v<E, std::complex<double>>) {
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

Res g_any(std::string_view, const GroupInput& in) {
  TRY_ASSIGN(const std::int64_t yes, count_true(in));
  return TqValue(yes > 0);
}
Res g_all(std::string_view, const GroupInput& in) {
  TRY_ASSIGN(const std::int64_t yes, count_true(in));
  return TqValue(!in.rows.empty() && yes == static_cast<std::int64_t>(in.rows.size()));
}
Res g_ntrue(std::string_view, const GroupInput& in) {
  TRY_ASSIGN(const std::int64_t yes, count_true(in));
  return TqValue(yes);
}
Res g_nfalse(std::string_view, const GroupInput& in) {
  TRY_ASSIGN(const std::int64_t yes, count_true(in));
  return TqValue(static_cast<std::int64_t>(in.rows.size()) - yes);
}

// Adds the numbers of value `x` to `out`: a Bool counts 0 or 1, an Int and
// a Float their values, an Arr its elements (one level); anything else is
// "{} on non-number {}".
Result<void, TaqlError> add_value(std::string_view name, const TqValue& x, fn::StatInput& out) {
  const auto add = [&](const TqValue& v) -> Result<void, TaqlError> {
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
    return ok;
  };
  if (const Arr* a = x.get_if<Arr>()) {
    for (const TqValue& e : *a) TRY(add(e));
    return ok;
  }
  return add(x);
}

// add_value of the cell's value; the elements of an array of numbers and
// the two parts of a complex value are taken without converting the cell.
Result<void, TaqlError> add_cell(std::string_view name, const RecordValue& cell,
                                 fn::StatInput& out) {
  if (const record::ArrayValue* a = cell.array()) {
    const bool numbers = std::visit(
        [&](const auto& items) {
          using E = typename std::decay_t<decltype(items)>::value_type;
          if constexpr (std::is_same_v<E, bool>) {
            for (const bool b : items) {
              out.v.push_back(b ? 1.0 : 0.0);
              out.ints.push_back(b);
            }
            return true;
          } else if constexpr (std::is_integral_v<E>) {
            for (const E x : items) {
              out.v.push_back(static_cast<double>(x));
              out.ints.push_back(static_cast<std::int64_t>(x));
            }
            return true;
          } else if constexpr (std::is_floating_point_v<E>) {
            for (const E x : items) out.v.push_back(static_cast<double>(x));
            if (!items.empty()) out.all_int = false;
            return true;
          } else {
            return false;
          }
        },
        a->data.items);
    if (numbers) return ok;
  } else if (const auto* c = cell.get_if<record::Complex>()) {
    out.v.push_back(static_cast<double>(c->real()));
    out.v.push_back(static_cast<double>(c->imag()));
    out.all_int = false;
    return ok;
  } else if (const auto* d = cell.get_if<record::DComplex>()) {
    out.v.push_back(d->real());
    out.v.push_back(d->imag());
    out.all_int = false;
    return ok;
  }
  return add_value(name, cell_value(cell), out);
}

// The group's values as sorted numbers (add_value of each; a row beyond
// the column's end gives 0).
Result<fn::StatInput, TaqlError> numbers(std::string_view name, const GroupInput& in) {
  fn::StatInput out;
  out.v.reserve(in.rows.size());
  const Column& c = *in.column;
  Result<void, TaqlError> done = ok;
  std::visit(
      [&](const auto& v) {
        using E = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<E, TqValue> || std::is_same_v<E, std::complex<double>>) {
          for (std::uint64_t r : in.rows) {
            done = add_value(name, c.at(r), out);
            if (!done) return;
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

// The elements of an array of integers or Bools (0 or 1) as integers in
// `ints`; false for other elements.
bool int_elements(const record::ArrayData& data, std::vector<std::int64_t>& ints) {
  return std::visit(
      [&](const auto& items) {
        using E = typename std::decay_t<decltype(items)>::value_type;
        if constexpr (std::is_integral_v<E>) {
          ints.resize(items.size());
          for (std::size_t k = 0; k < items.size(); ++k)
            ints[k] = static_cast<std::int64_t>(items[k]);
          return true;
        } else {
          return false;
        }
      },
      data.items);
}

bool integral_type(record::DataType t) {
  using record::DataType;
  return t == DataType::Bool || t == DataType::UChar || t == DataType::Short ||
         t == DataType::UShort || t == DataType::Int || t == DataType::UInt || t == DataType::Int64;
}

// MIN and MAX, and SUM, SUMSQR and PRODUCT of integers, over one group's
// cells taken one at a time: a running result instead of the numbers.
class Running {
 public:
  Running(std::string_view name, fn::Reduction r) : name_(name), r_(r), exact_(r) {}

  // Whether `r` over a column of `type` runs.
  static bool serves(fn::Reduction r, record::DataType type) {
    using fn::Reduction;
    return r == Reduction::Min || r == Reduction::Max ||
           (integral_type(type) &&
            (r == Reduction::Sum || r == Reduction::SumSqr || r == Reduction::Product));
  }

  // Takes the next cell; false when a sum meets a real number, since real
  // numbers add in sorted order (the group then takes that route). A
  // non-number is kept as the result's error.
  bool take(const RecordValue& cell) {
    if (failed_) return true;
    const record::ArrayValue* a = cell.array();
    // An array of Bools: its true and false elements counted, while every
    // number is an integer.
    if (const auto* bools = a ? std::get_if<std::vector<bool>>(&a->data.items) : nullptr;
        bools && all_int_) {
      const auto ones = static_cast<std::uint64_t>(std::count(bools->begin(), bools->end(), true));
      exact_.add_bools(ones, bools->size() - ones);
      fast_ints_ = fast_ints_ || !bools->empty();
      return true;
    }
    // An array of integers: its elements as integers alone, without their
    // doubles while every number is an integer.
    if (a && int_elements(a->data, one_.ints)) {
      exact_.add(one_.ints);
      fast_ints_ = fast_ints_ || !one_.ints.empty();
      if (!all_int_) {
        for (const std::int64_t x : one_.ints) take_best(static_cast<double>(x));
      }
      return true;
    }
    one_.v.clear();
    one_.ints.clear();
    one_.all_int = true;
    if (auto added = add_cell(name_, cell, one_); !added) {
      failed_ = std::move(added).error();
      return true;
    }
    if (!one_.all_int) {
      if (r_ != fn::Reduction::Min && r_ != fn::Reduction::Max) return false;
      // The integers taken alone so far count among the doubles now.
      if (all_int_ && fast_ints_) take_best(static_cast<double>(exact_.result()));
      all_int_ = false;
    }
    exact_.add(one_.ints);
    for (const double x : one_.v) take_best(x);
    return true;
  }

  Res result() const {
    if (failed_) return Err(*failed_);
    if (all_int_) return TqValue(exact_.result());
    return TqValue(*best_);
  }

 private:
  void take_best(double x) {
    if (!best_ ||
        (r_ == fn::Reduction::Min ? fn::total_less(x, *best_) : fn::total_less(*best_, x)))
      best_ = x;
  }

  std::string_view name_;
  fn::Reduction r_;
  fn::IntReduction exact_;
  fn::StatInput one_;  // the numbers of one cell
  std::optional<double> best_;
  bool all_int_ = true;
  bool fast_ints_ = false;  // integers taken by the exact reduction alone
  std::optional<TaqlError> failed_;
};

// A numeric group function over cells read a block of rows at a time:
// Running where it serves, else over the numbers sorted. These are kept
// (as doubles) while they fit the budget, else taken in ascending order a
// range of values at a time, the cells read again for each. A cell holding
// no array anywhere in the group is reported before a non-number, as
// Column::check_defined does.
Res numeric_cells(std::string_view name, const GroupInput& in) {
  const std::string_view stem = name.substr(1);
  const std::optional<fn::Reduction> r = fn::reduction_of(stem);
  if (r && Running::serves(*r, in.cell_type)) {
    Running running(name, *r);
    bool sorted = false;
    TRY(in.cells(in.rows, [&](std::uint64_t, const RecordValue& cell) -> Result<bool, TaqlError> {
      sorted = !running.take(cell);
      return !sorted;
    }));
    if (!sorted) return running.result();
  }
  fn::StatInput held;
  fn::StatInput one;
  std::uint64_t count = 0;  // numbers
  bool spilled = false;     // more numbers than the budget: none held
  std::optional<TaqlError> failed;
  TRY(in.cells(in.rows, [&](std::uint64_t, const RecordValue& cell) -> Result<bool, TaqlError> {
    if (failed) return true;  // looking for cells that hold no array only
    one.v.clear();
    one.ints.clear();
    if (auto added = add_cell(name, cell, spilled ? one : held); !added) {
      failed = std::move(added).error();
    } else if (spilled) {
      count += one.v.size();
    } else if (held.v.size() > in.budget) {
      spilled = true;
      count = held.v.size();
      held = fn::StatInput();
    }
    return true;
  }));
  if (failed) return Err(std::move(*failed));
  if (spilled) {
    const fn::NumberSource source =
        [&](const std::function<void(std::span<const double>)>& block) -> Result<void, TaqlError> {
      return in.cells(in.rows,
                      [&](std::uint64_t, const RecordValue& cell) -> Result<bool, TaqlError> {
                        one.v.clear();
                        one.ints.clear();
                        TRY(add_cell(name, cell, one));
                        block(one.v);
                        return true;
                      });
    };
    return fn::reduce_ascending(stem, count, source, in.budget, in.fraction);
  }
  fn::sort_input(held);
  if (!r) return TqValue(fn::fractile_of(held.v, in.fraction));
  return fn::reduce_numbers(stem, held);
}

// GSUM ... GMEDIAN: the reduction of the same name without the G.
Res g_numeric(std::string_view name, const GroupInput& in) {
  if (in.cells) return numeric_cells(name, in);
  TRY_ASSIGN(fn::StatInput values, numbers(name, in));
  return fn::reduce_numbers(name.substr(1), values);
}

Res g_fractile(std::string_view name, const GroupInput& in) {
  if (in.cells) return numeric_cells(name, in);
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
    const auto it = names_.find(a.text);
    if (it != names_.end() && windowed(it->second) && !cache_.contains(it->second)) {
      // Array and complex columns are read a block of rows at a time.
      const std::size_t index = it->second;
      in.cells = [this, index](std::span<const std::uint64_t> rows, const CellVisitor& visit) {
        return each_cell(index, rows, visit);
      };
      in.cell_type = table_.desc().columns[index].data_type;
      in.budget = std::max<std::uint64_t>(1, batch_bytes_ / 32);
      if (groups_ && groups_->size() > 1 && !in.rows.empty()) {
        auto [memo, fresh] = group_results_.try_emplace(&e);
        if (fresh) TRY(read_for_groups(name, index, memo->second));
        if (auto done = memo->second.find(in.rows.front()); done != memo->second.end())
          return done->second;
      }
    } else {
      TRY_ASSIGN(in.column, column(a.text));
      // Every other group function reads the value of each of the group's
      // rows; a cell that holds no array has none.
      if (name != "GFIRST" && name != "GLAST") TRY(in.column->check_defined(in.rows));
    }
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

Result<void, TaqlError> EvalCtx::read_for_groups(std::string_view name, std::size_t index,
                                                 GroupResults& out) {
  const bool logical = name == "GANY" || name == "GALL" || name == "GNTRUE" || name == "GNFALSE";
  const std::optional<fn::Reduction> r = fn::reduction_of(name.substr(1));
  const tabledesc::ColumnDesc& desc = table_.desc().columns[index];
  if (!logical && !(r && Running::serves(*r, desc.data_type))) return ok;
  const std::vector<Rows>& groups = *groups_;
  constexpr std::uint32_t kNone = UINT32_MAX;
  if (groups.size() >= kNone) return ok;
  // The group of each row, and the rows of all groups in order.
  const std::uint64_t nrow = table_.nrow();
  std::vector<std::uint32_t> group_of(nrow, kNone);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::uint64_t row : groups[g]) {
      if (row >= nrow || group_of[row] != kNone) return ok;  // left to each group alone
      group_of[row] = static_cast<std::uint32_t>(g);
    }
  }
  std::vector<std::optional<TaqlError>> undefined(groups.size());
  std::vector<std::int64_t> yes(logical ? groups.size() : 0, 0);
  std::vector<Running> running;
  std::vector<std::uint8_t> sorted;  // left to the group alone
  if (!logical) {
    running.assign(groups.size(), Running(name, *r));
    sorted.assign(groups.size(), 0);
  }
  const CellVisitor visit = [&](std::uint64_t row,
                                const RecordValue& cell) -> Result<bool, TaqlError> {
    const std::uint32_t g = group_of[row];
    if (undefined[g]) return true;
    if (desc.kind.is_array() && table::holds_no_array(cell)) {
      undefined[g] = TaqlError(table::TableReadError::no_array(row, desc.name));
    } else if (logical) {
      yes[g] += cell_true(cell);
    } else if (!sorted[g]) {
      sorted[g] = !running[g].take(cell);
    }
    return true;
  };
  // The rows of all groups in order, a stretch of the table at a time.
  constexpr std::uint64_t kStretch = std::uint64_t{1} << 20;
  Rows rows;
  for (std::uint64_t start = 0; start < nrow; start += kStretch) {
    rows.clear();
    for (std::uint64_t row = start; row < std::min(nrow, start + kStretch); ++row) {
      if (group_of[row] != kNone) rows.push_back(row);
    }
    TRY(each_cell(index, rows, visit, true));
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::uint64_t first = groups[g].front();
    const auto size = static_cast<std::int64_t>(groups[g].size());
    if (undefined[g]) {
      out.emplace(first, Err(std::move(*undefined[g])));
    } else if (!logical) {
      if (!sorted[g]) out.emplace(first, running[g].result());
    } else if (name == "GANY") {
      out.emplace(first, TqValue(yes[g] > 0));
    } else if (name == "GALL") {
      out.emplace(first, TqValue(size > 0 && yes[g] == size));
    } else if (name == "GNTRUE") {
      out.emplace(first, TqValue(yes[g]));
    } else {
      out.emplace(first, TqValue(size - yes[g]));
    }
  }
  return ok;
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
        } else if constexpr (std::is_same_v<E, TqValue> ||
                             std::is_same_v<E, std::complex<double>>) {
          return 0;  // never: value and complex columns take the general path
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
    if (!c || !c->is_numbers() || !(c->broadcast || c->size() == ctx.nrow())) return std::nullopt;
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
  // The context knows the groups while they are evaluated.
  struct Known {
    EvalCtx& ctx;
    ~Known() { ctx.set_groups(nullptr); }
  } known{ctx};
  ctx.set_groups(&groups);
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
