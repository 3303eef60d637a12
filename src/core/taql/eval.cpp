#include "core/taql/eval.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include "core/base/checked.hpp"
#include "core/table/default_cell.hpp"
#include "core/taql/functions.hpp"
#include "core/taql/functions_lib.hpp"
#include "core/taql/match.hpp"
#include "core/taql/tokenizer.hpp"

namespace tessaryl::taql {
namespace {

using record::DataType;
using record::RecordValue;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
// Euclidean quotient; the most negative value divided by -1 wraps to itself.
std::int64_t euclid_div(std::int64_t a, std::int64_t b) {
  if (b == -1) return wrap_sub(0, a);
  std::int64_t q = a / b;
  if (a % b < 0) q = b > 0 ? q - 1 : q + 1;
  return q;
}
std::int64_t trunc_mod(std::int64_t a, std::int64_t b) { return b == -1 ? 0 : a % b; }

// trunc_mod and euclid_div for whole columns: the truncated quotient of
// two integers below 2^53 in magnitude is that of their doubles (the
// rounding error of the division, below |x / y| * 2^-53, never reaches the
// next integer, at least 1 / |y| away), so no integer division is needed.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;
std::int64_t trunc_quotient(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<double>(a) / static_cast<double>(b));
}
bool quotient_exact(std::int64_t a, std::int64_t b) {
  return a > -kExactInDouble && a < kExactInDouble && b != -1;
}
std::int64_t column_mod(std::int64_t a, std::int64_t b) {
  if (!quotient_exact(a, b)) return trunc_mod(a, b);
  return a - trunc_quotient(a, b) * b;
}
std::int64_t column_div(std::int64_t a, std::int64_t b) {
  if (!quotient_exact(a, b)) return euclid_div(a, b);
  const std::int64_t q = trunc_quotient(a, b);
  if (a - q * b < 0) return b > 0 ? q - 1 : q + 1;
  return q;
}

// The calls that give the row's number (upper-case name).
bool is_row_number_call(std::string_view name) {
  return name == "ROWNUMBER" || name == "ROWID" || name == "ROWNR";
}

// The row numbers first .. first + n - 1 as a column.
Column row_numbers(std::uint64_t first, std::size_t n) {
  ColVec<std::int64_t> ids;
  ids.resize(n);
  for (std::size_t k = 0; k < n; ++k) ids[k] = static_cast<std::int64_t>(first + k);
  Column c;
  c.data = std::move(ids);
  return c;
}

bool nan_either(double x, double y) { return std::isnan(x) || std::isnan(y); }

// The comparison operators over doubles as `compare` orders them: a NaN
// equals everything.
template <BinOp::Kind K>
bool cmp_f(double x, double y) {
  if constexpr (K == BinOp::Kind::Eq) return x == y || nan_either(x, y);
  if constexpr (K == BinOp::Kind::Ne) return !(x == y || nan_either(x, y));
  if constexpr (K == BinOp::Kind::Lt) return x < y;
  if constexpr (K == BinOp::Kind::Le) return !(x > y);
  if constexpr (K == BinOp::Kind::Gt) return x > y;
  if constexpr (K == BinOp::Kind::Ge) return !(x < y);
  return false;
}
template <BinOp::Kind K>
bool cmp_i(std::int64_t x, std::int64_t y) {
  if constexpr (K == BinOp::Kind::Eq) return x == y;
  if constexpr (K == BinOp::Kind::Ne) return x != y;
  if constexpr (K == BinOp::Kind::Lt) return x < y;
  if constexpr (K == BinOp::Kind::Le) return x <= y;
  if constexpr (K == BinOp::Kind::Gt) return x > y;
  if constexpr (K == BinOp::Kind::Ge) return x >= y;
  return false;
}

bool is_cmp(BinOp::Kind k) {
  return k == BinOp::Kind::Eq || k == BinOp::Kind::Ne || k == BinOp::Kind::Lt ||
         k == BinOp::Kind::Le || k == BinOp::Kind::Gt || k == BinOp::Kind::Ge;
}

// `f.template operator()<K>()` with the comparison kind `k` as a template
// argument, so that each kernel is compiled per operator; R{} for any other
// operator.
template <class R, class F>
R with_comparison(BinOp::Kind k, F&& f) {
  switch (k) {
    case BinOp::Kind::Eq:
      return f.template operator()<BinOp::Kind::Eq>();
    case BinOp::Kind::Ne:
      return f.template operator()<BinOp::Kind::Ne>();
    case BinOp::Kind::Lt:
      return f.template operator()<BinOp::Kind::Lt>();
    case BinOp::Kind::Le:
      return f.template operator()<BinOp::Kind::Le>();
    case BinOp::Kind::Gt:
      return f.template operator()<BinOp::Kind::Gt>();
    case BinOp::Kind::Ge:
      return f.template operator()<BinOp::Kind::Ge>();
    default:
      return R{};
  }
}

// --- Whole-column kernels ----------------------------------------------------------

template <class T>
const ColVec<T>* as_vec(const Column& c) {
  return std::get_if<ColVec<T>>(&c.data);
}

// The operand as n (or, broadcast, 1) values of type T; copies only when the
// stored type differs.
template <class T>
struct Typed {
  const T* p = nullptr;
  ColVec<T> conv;
};

template <class T>
Typed<T> typed(const Column& c) {
  Typed<T> t;
  if (auto* v = as_vec<T>(c)) {
    t.p = v->data();
    return t;
  }
  std::visit(
      [&](const auto& v) {
        using E = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_arithmetic_v<E>) {
          t.conv.resize(v.size());
          for (std::size_t k = 0; k < v.size(); ++k) t.conv[k] = static_cast<T>(v[k]);
        }
      },
      c.data);
  t.p = t.conv.data();
  return t;
}

template <class T, class R, class F>
Column kernel(const T* a, bool ab, const T* b, bool bb, std::size_t n, F f) {
  Column out;
  ColVec<R> r;
  r.resize(ab && bb ? 1 : n);
  if (ab && bb) {
    r[0] = static_cast<R>(f(a[0], b[0]));
  } else if (bb) {
    const T y = b[0];
    for (std::size_t k = 0; k < n; ++k) r[k] = static_cast<R>(f(a[k], y));
  } else if (ab) {
    const T x = a[0];
    for (std::size_t k = 0; k < n; ++k) r[k] = static_cast<R>(f(x, b[k]));
  } else {
    for (std::size_t k = 0; k < n; ++k) r[k] = static_cast<R>(f(a[k], b[k]));
  }
  out.broadcast = ab && bb;
  out.data = std::move(r);
  return out;
}

template <class T, BinOp::Kind K>
Column compare_kernel(const T* a, bool ab, const T* b, bool bb, std::size_t n) {
  if constexpr (std::is_same_v<T, double>) {
    return kernel<T, std::uint8_t>(a, ab, b, bb, n, cmp_f<K>);
  } else {
    return kernel<T, std::uint8_t>(a, ab, b, bb, n, cmp_i<K>);
  }
}

template <class T>
std::optional<Column> compare_all(BinOp::Kind k, const T* a, bool ab, const T* b, bool bb,
                                  std::size_t n) {
  return with_comparison<std::optional<Column>>(
      k, [&]<BinOp::Kind K>() { return compare_kernel<T, K>(a, ab, b, bb, n); });
}

template <class T, BinOp::Kind K>
std::uint64_t count_kernel(const T* a, bool ab, const T* b, bool bb, std::size_t n) {
  const auto cmp = [](T x, T y) {
    if constexpr (std::is_same_v<T, double>) {
      return cmp_f<K>(x, y);
    } else {
      return cmp_i<K>(x, y);
    }
  };
  std::uint64_t count = 0;
  if (ab && bb) return cmp(a[0], b[0]) ? n : 0;
  if (bb) {
    const T y = b[0];
    for (std::size_t k = 0; k < n; ++k) count += cmp(a[k], y);
  } else if (ab) {
    const T x = a[0];
    for (std::size_t k = 0; k < n; ++k) count += cmp(x, b[k]);
  } else {
    for (std::size_t k = 0; k < n; ++k) count += cmp(a[k], b[k]);
  }
  return count;
}

template <class T>
std::optional<std::uint64_t> count_compare(BinOp::Kind k, const T* a, bool ab, const T* b, bool bb,
                                           std::size_t n) {
  return with_comparison<std::optional<std::uint64_t>>(
      k, [&]<BinOp::Kind K>() { return count_kernel<T, K>(a, ab, b, bb, n); });
}

// The truth of each row as 0 or 1; none for a column of values.
std::optional<Column> truth_all(const Column& c) {
  if (c.is_values()) return std::nullopt;
  if (as_vec<std::uint8_t>(c)) {
    Column out;
    out.data = *as_vec<std::uint8_t>(c);
    out.broadcast = c.broadcast;
    return out;
  }
  Column out;
  out.broadcast = c.broadcast;
  ColVec<std::uint8_t> r;
  r.resize(c.size());
  if (auto* v = as_vec<std::int64_t>(c)) {
    for (std::size_t k = 0; k < r.size(); ++k) r[k] = (*v)[k] != 0;
  } else if (auto* d = as_vec<double>(c)) {
    for (std::size_t k = 0; k < r.size(); ++k) r[k] = (*d)[k] != 0.0;
  } else {
    std::fill(r.begin(), r.end(), std::uint8_t{1});  // complex: a list, true
  }
  out.data = std::move(r);
  return out;
}

// Rows first .. first + n - 1 of a whole column (a broadcast one as it is).
Column slice(const Column& c, std::uint64_t first, std::size_t n) {
  Column out;
  out.broadcast = c.broadcast;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if (c.broadcast) {
          out.data = v;
        } else {
          V part;
          part.resize(n);
          std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(first), n, part.begin());
          out.data = std::move(part);
        }
      },
      c.data);
  return out;
}

// Bool, the integers and the real types: the element types read into typed
// buffers (complex and text are not).
bool numeric_type(DataType t) {
  switch (t) {
    case DataType::Bool:
    case DataType::UChar:
    case DataType::Short:
    case DataType::UShort:
    case DataType::Int:
    case DataType::UInt:
    case DataType::Int64:
    case DataType::Float:
    case DataType::Double:
      return true;
    default:
      return false;
  }
}

bool complex_type(DataType t) { return t == DataType::Complex || t == DataType::DComplex; }

// Cells read through the fill into a buffer sized from their shape hold at
// most this many elements; larger ones (a shape read from a file may claim
// any size) are read as record values, which the table engine checks
// against the data.
constexpr std::uint64_t kMaxFillCell = std::uint64_t{1} << 24;

}  // namespace

bool numeric_scalar_column(const tabledesc::ColumnDesc& c) {
  return c.kind.is_scalar() && numeric_type(c.data_type);
}

bool Column::truth_at(std::uint64_t row) const {
  const std::uint64_t k = broadcast ? 0 : row;
  return std::visit(
      [&](const auto& v) -> bool {
        using E = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<E, TqValue>) {
          return v[k].truthy();
        } else if constexpr (std::is_same_v<E, std::complex<double>>) {
          return true;  // a list of two numbers
        } else {
          return v[k] != 0;  // a NaN is true
        }
      },
      data);
}

TqValue Column::at(std::uint64_t row) const {
  const std::uint64_t k = broadcast ? 0 : row;
  return std::visit(
      [&](const auto& v) -> TqValue {
        using E = typename std::decay_t<decltype(v)>::value_type;
        if (k >= v.size()) return TqValue(std::int64_t{0});
        if constexpr (std::is_same_v<E, std::uint8_t>) {
          return TqValue(v[k] != 0);
        } else if constexpr (std::is_same_v<E, std::complex<double>>) {
          return TqValue(Arr{TqValue(v[k].real()), TqValue(v[k].imag())});
        } else {
          return TqValue(v[k]);
        }
      },
      data);
}

Result<TqValue, TaqlError> Column::value_at(std::uint64_t row) const {
  TRY(check_defined(std::span<const std::uint64_t>(&row, 1)));
  return at(row);
}

Result<void, TaqlError> Column::check_defined(std::span<const std::uint64_t> rows) const {
  if (undefined.empty()) return ok;
  for (const std::uint64_t r : rows) {
    if (std::binary_search(undefined.begin(), undefined.end(), r))
      return Err(TaqlError(table::TableReadError::no_array(r, name)));
  }
  return ok;
}

EvalCtx::EvalCtx(const table::Table& table, std::span<const table::Table* const> tables,
                 ColumnFill fill)
    : table_(table), tables_(tables), fill_(std::move(fill)) {
  const auto& cols = table.desc().columns;
  for (std::size_t k = 0; k < cols.size(); ++k) names_[cols[k].name] = k;
}

Result<Column, TaqlError> EvalCtx::read_column(std::size_t index) {
  const tabledesc::ColumnDesc& desc = table_.desc().columns[index];
  const std::uint64_t n = table_.nrow();
  const bool numeric = numeric_scalar_column(desc);
  Column out;
  try {
    if (numeric && fill_) {
      // Straight from the data files into a typed vector; narrow types are
      // widened afterwards.
      const auto fill_as = [&](auto tag, auto& target) -> Result<bool, TaqlError> {
        using T = decltype(tag);
        ColVec<T> raw;
        raw.resize(n);
        auto served = fill_(table_, index, 0, n, raw.data());
        if (!served) return Err(TaqlError::eval(served.error()));
        if (!*served) return false;
        using Target = typename std::decay_t<decltype(target)>::value_type;
        if constexpr (std::is_same_v<T, Target>) {
          target = std::move(raw);
        } else {
          target.resize(n);
          for (std::uint64_t k = 0; k < n; ++k) target[k] = static_cast<Target>(raw[k]);
        }
        return true;
      };
      ColVec<std::uint8_t> b;
      ColVec<std::int64_t> i;
      ColVec<double> d;
      Result<bool, TaqlError> served = false;
      switch (desc.data_type) {
        case DataType::Bool:
          served = fill_as(std::uint8_t{}, b);
          break;
        case DataType::UChar:
          served = fill_as(std::uint8_t{}, i);
          break;
        case DataType::Short:
          served = fill_as(std::int16_t{}, i);
          break;
        case DataType::UShort:
          served = fill_as(std::uint16_t{}, i);
          break;
        case DataType::Int:
          served = fill_as(std::int32_t{}, i);
          break;
        case DataType::UInt:
          served = fill_as(std::uint32_t{}, i);
          break;
        case DataType::Int64:
          served = fill_as(std::int64_t{}, i);
          break;
        case DataType::Float:
          served = fill_as(float{}, d);
          break;
        case DataType::Double:
          served = fill_as(double{}, d);
          break;
        default:
          break;
      }
      if (!served) return Err(std::move(served).error());
      if (*served) {
        if (desc.data_type == DataType::Bool) {
          for (auto& x : b) x = x != 0;
          out.data = std::move(b);
        } else if (desc.data_type == DataType::Float || desc.data_type == DataType::Double) {
          out.data = std::move(d);
        } else {
          out.data = std::move(i);
        }
        return out;
      }
    }
    auto cells = table_.getcol(index, 0, n);
    if (!cells) return Err(TaqlError(cells.error()));
    if (numeric) {
      // Cells of a numeric scalar column all have the column's type.
      if (desc.data_type == DataType::Bool) {
        ColVec<std::uint8_t> v;
        v.resize(cells->size());
        for (std::size_t k = 0; k < v.size(); ++k) {
          const TqValue x = cell_value((*cells)[k]);
          v[k] = x.truthy();
        }
        out.data = std::move(v);
      } else if (desc.data_type == DataType::Float || desc.data_type == DataType::Double) {
        ColVec<double> v;
        v.resize(cells->size());
        for (std::size_t k = 0; k < v.size(); ++k) v[k] = as_f(cell_value((*cells)[k])).value_or(0);
        out.data = std::move(v);
      } else {
        ColVec<std::int64_t> v;
        v.resize(cells->size());
        for (std::size_t k = 0; k < v.size(); ++k) {
          const TqValue x = cell_value((*cells)[k]);
          const auto* p = x.get_if<std::int64_t>();
          v[k] = p ? *p : 0;
        }
        out.data = std::move(v);
      }
      return out;
    }
    std::vector<TqValue> values;
    values.reserve(cells->size());
    out.name = desc.name;
    const bool array = desc.kind.is_array();
    for (std::size_t k = 0; k < cells->size(); ++k) {
      const RecordValue& c = (*cells)[k];
      if (array && table::holds_no_array(c)) out.undefined.push_back(k);
      values.push_back(cell_value(c));
    }
    out.data = std::move(values);
    return out;
  } catch (const std::bad_alloc&) {
    return Err(
        TaqlError::eval(fmt::format("out of memory reading column {} ({} rows)", desc.name, n)));
  }
}

Result<const Column*, TaqlError> EvalCtx::column(std::string_view name) {
  auto it = names_.find(name);
  if (it == names_.end()) return Err(TaqlError::unknown_attribute(name, "table"));
  auto cached = cache_.find(it->second);
  if (cached != cache_.end()) return cached->second.get();
  TRY_ASSIGN(Column c, read_column(it->second));
  auto slot = std::make_unique<Column>(std::move(c));
  const Column* p = slot.get();
  cache_.emplace(it->second, std::move(slot));
  return p;
}

bool EvalCtx::windowed(std::size_t index) const {
  const tabledesc::ColumnDesc& desc = table_.desc().columns[index];
  return desc.kind.is_array() || complex_type(desc.data_type);
}

Result<const RecordValue*, TaqlError> EvalCtx::window_cell(std::size_t index, std::uint64_t row) {
  if (row >= table_.nrow()) return nullptr;
  CellWindow& w = windows_[index];
  const tabledesc::ColumnDesc& desc = table_.desc().columns[index];
  if (row < w.start || row >= w.start + w.cells.size()) {
    // Elements of a window: a few MiB of cells, whatever their size. Rows
    // asked for in order read windows that double up to that; a row out
    // of order reads itself alone.
    constexpr std::uint64_t kWindowElements = std::uint64_t{1} << 16;
    const bool next = !w.cells.empty() && row == w.start + w.cells.size();
    std::uint64_t m = next ? std::min(2 * w.cells.size(), w.max_rows) : 1;
    m = std::max<std::uint64_t>(1, std::min(m, table_.nrow() - row));
    w.cells.clear();
    w.start = row;
    Result<std::vector<RecordValue>, table::TableReadError> cells = std::vector<RecordValue>();
    try {
      cells = table_.getcol(index, row, m);
    } catch (const std::bad_alloc&) {
      return Err(TaqlError::eval(
          fmt::format("out of memory reading column {} at row {}", desc.name, row)));
    }
    if (!cells) return Err(TaqlError(cells.error()));
    std::uint64_t elements = 0;
    for (const RecordValue& c : *cells) {
      if (const auto* a = c.get_if<Box<record::ArrayValue>>()) elements += a->get().data.size();
    }
    w.cells = std::move(*cells);
    w.max_rows = std::max<std::uint64_t>(
        1, kWindowElements * w.cells.size() / std::max<std::uint64_t>(1, elements));
  }
  const std::uint64_t k = row - w.start;
  if (k >= w.cells.size()) return nullptr;
  const RecordValue& cell = w.cells[k];
  if (desc.kind.is_array() && table::holds_no_array(cell)) {
    return Err(TaqlError(table::TableReadError::no_array(row, desc.name)));
  }
  return &cell;
}

Result<void, TaqlError> EvalCtx::each_cell(std::size_t index, std::span<const std::uint64_t> rows,
                                           const CellVisitor& visit, bool pass_undefined) {
  // Elements read at once: a few MiB of cells, whatever their size. A run
  // takes the next row while it ascends and the run's range stays within
  // twice its rows and a few more.
  constexpr std::uint64_t kElements = std::uint64_t{1} << 18;
  constexpr std::uint64_t kRunSlack = 8;
  const tabledesc::ColumnDesc& desc = table_.desc().columns[index];
  const std::uint64_t nrow = table_.nrow();
  std::uint64_t per_row = 1;  // elements of the last cell read
  for (std::size_t i = 0; i < rows.size();) {
    const std::uint64_t lo = rows[i];
    if (lo >= nrow) {
      // A row beyond the column's end reads as Int 0.
      TRY_ASSIGN(const bool more, visit(lo, RecordValue(std::int64_t{0})));
      if (!more) return ok;
      ++i;
      continue;
    }
    // Rows read at once: a cell is a value of its own, so small cells
    // are read a few thousand at a time.
    constexpr std::uint64_t kMaxRows = 4096;
    const std::uint64_t max_rows = std::clamp<std::uint64_t>(kElements / per_row, 1, kMaxRows);
    std::size_t j = i + 1;
    while (j < rows.size() && rows[j] > rows[j - 1] && rows[j] < nrow &&
           rows[j] - lo < std::min(max_rows, 2 * (j - i + 1) + kRunSlack)) {
      ++j;
    }
    Result<std::vector<RecordValue>, table::TableReadError> cells = std::vector<RecordValue>();
    try {
      cells = table_.getcol(index, lo, rows[j - 1] - lo + 1);
    } catch (const std::bad_alloc&) {
      return Err(
          TaqlError::eval(fmt::format("out of memory reading column {} at row {}", desc.name, lo)));
    }
    if (!cells) return Err(TaqlError(cells.error()));
    for (std::size_t k = i; k < j; ++k) {
      const RecordValue& cell = (*cells)[rows[k] - lo];
      if (!pass_undefined && desc.kind.is_array() && table::holds_no_array(cell)) {
        return Err(TaqlError(table::TableReadError::no_array(rows[k], desc.name)));
      }
      TRY_ASSIGN(const bool more, visit(rows[k], cell));
      if (!more) return ok;
    }
    if (const auto* a = cells->back().get_if<Box<record::ArrayValue>>()) {
      per_row = std::max<std::uint64_t>(1, a->get().data.size());
    }
    i = j;
  }
  return ok;
}

Result<TqValue, TaqlError> EvalCtx::row_value(std::string_view name, std::uint64_t row) {
  auto it = names_.find(name);
  if (it == names_.end()) return Err(TaqlError::unknown_attribute(name, "table"));
  const std::size_t index = it->second;
  if (!windowed(index) || cache_.contains(index)) {
    TRY_ASSIGN(const Column* c, column(name));
    return c->value_at(row);
  }
  TRY_ASSIGN(const RecordValue* cell, window_cell(index, row));
  if (!cell) return TqValue(std::int64_t{0});
  return cell_value(*cell);
}

Result<std::optional<TqValue>, TaqlError> EvalCtx::index_cell(const Expr& e, std::uint64_t row) {
  const Expr& base = *e.args[0];
  if (base.kind != Expr::Kind::Name || iequals(base.text, "rowid") ||
      (group_ && iequals(base.text, "growid"))) {
    return std::nullopt;
  }
  auto it = names_.find(base.text);
  if (it == names_.end() || !windowed(it->second) || cache_.contains(it->second) ||
      !table_.desc().columns[it->second].kind.is_array()) {
    return std::nullopt;
  }
  TRY_ASSIGN(const RecordValue* cell, window_cell(it->second, row));
  if (!cell || !cell->get_if<Box<record::ArrayValue>>()) return std::nullopt;
  // The base's errors come before the index's; the cell is looked up again
  // after the index is evaluated, which may have read other windows.
  TRY_ASSIGN(TqValue index, eval_row(*e.args[1], row));
  TRY_ASSIGN(std::int64_t i, index_number(index));
  TRY_ASSIGN(cell, window_cell(it->second, row));
  return std::optional<TqValue>(
      array_element(cell->get_if<Box<record::ArrayValue>>()->get().data, i));
}

Result<TqValue, TaqlError> EvalCtx::eval_row(const Expr& e, std::uint64_t row) {
  switch (e.kind) {
    case Expr::Kind::Int:
      return TqValue(e.i);
    case Expr::Kind::Float:
      return TqValue(e.f);
    case Expr::Kind::Str:
      return TqValue(e.text);
    case Expr::Kind::Name: {
      if (group_ && (iequals(e.text, "rowid") || iequals(e.text, "growid"))) {
        return Err(TaqlError::eval(fmt::format("{} is only available as {}()", e.text, e.text)));
      }
      if (iequals(e.text, "rowid")) return TqValue(static_cast<std::int64_t>(row));
      return row_value(e.text, row);
    }
    case Expr::Kind::Call:
      return group_ ? call_group(e, row) : call_row(e, row);
    case Expr::Kind::Unary: {
      TRY_ASSIGN(TqValue v, eval_row(*e.args[0], row));
      if (e.unary == UnaryOp::Not) return TqValue(!v.truthy());
      if (auto* i = v.get_if<std::int64_t>()) return TqValue(wrap_sub(0, *i));
      if (auto* f = v.get_if<double>()) return TqValue(-*f);
      return Err(TaqlError::eval(fmt::format("cannot negate {}", debug(v))));
    }
    case Expr::Kind::Binary:
      if (e.op.kind == BinOp::Kind::Like || e.op.kind == BinOp::Kind::In ||
          e.op.kind == BinOp::Kind::Regex)
        return like_in(e, row);
      return eval_binary(e, row);
    case Expr::Kind::Index: {
      // An element of an array cell, converted alone.
      TRY_ASSIGN(std::optional<TqValue> element, index_cell(e, row));
      if (element) return std::move(*element);
      TRY_ASSIGN(TqValue base, eval_row(*e.args[0], row));
      TRY_ASSIGN(TqValue index, eval_row(*e.args[1], row));
      return index_value(base, index);
    }
    case Expr::Kind::Subquery: {
      auto done = subqueries_.find(&e);
      if (done != subqueries_.end()) return TqValue(Subtable{done->second});
      if (!run_subquery_ || !e.subquery) {
        return Err(TaqlError::eval("subqueries ([SELECT ...]) are not supported yet"));
      }
      TRY_ASSIGN(TaqlTable t, run_subquery_(*e.subquery));
      auto shared = std::make_shared<const TaqlTable>(std::move(t));
      subqueries_.emplace(&e, shared);
      return TqValue(Subtable{std::move(shared)});
    }
    case Expr::Kind::Set: {
      Arr items;
      for (const ExprPtr& a : e.args) {
        TRY_ASSIGN(TqValue v, eval_row(*a, row));
        items.push_back(std::move(v));
      }
      return TqValue(std::move(items));
    }
  }
  return Err(TaqlError::eval("unknown expression"));
}

Result<TqValue, TaqlError> apply_binary(BinOp::Kind op, const TqValue& l, const TqValue& r) {
  if (is_cmp(op)) {
    const std::weak_ordering c = compare(l, r);
    switch (op) {
      case BinOp::Kind::Eq:
        return TqValue(c == 0);
      case BinOp::Kind::Ne:
        return TqValue(c != 0);
      case BinOp::Kind::Lt:
        return TqValue(c < 0);
      case BinOp::Kind::Le:
        return TqValue(c <= 0);
      case BinOp::Kind::Gt:
        return TqValue(c > 0);
      default:
        return TqValue(c >= 0);
    }
  }
  if (op == BinOp::Kind::And) return TqValue(l.truthy() && r.truthy());
  if (op == BinOp::Kind::Or) return TqValue(l.truthy() || r.truthy());
  if (op == BinOp::Kind::Like || op == BinOp::Kind::In || op == BinOp::Kind::Regex) {
    return Err(TaqlError::eval("LIKE/IN/~ must be evaluated in their expression context"));
  }
  if (!as_f(l)) return Err(TaqlError::eval(fmt::format("not numeric: {}", debug(l))));
  if (!as_f(r)) return Err(TaqlError::eval(fmt::format("not numeric: {}", debug(r))));
  if (l.kind() == TqValue::Kind::Float || r.kind() == TqValue::Kind::Float) {
    const double x = *as_f(l), y = *as_f(r);
    switch (op) {
      case BinOp::Kind::Add:
        return TqValue(x + y);
      case BinOp::Kind::Sub:
        return TqValue(x - y);
      case BinOp::Kind::Mul:
        return TqValue(x * y);
      case BinOp::Kind::Div:
        return TqValue(x / y);
      default:
        return TqValue(std::fmod(x, y));
    }
  }
  const auto as_i = [](const TqValue& v) {
    if (auto* b = v.get_if<bool>()) return std::int64_t{*b};
    return *v.get_if<std::int64_t>();
  };
  const std::int64_t x = as_i(l), y = as_i(r);
  switch (op) {
    case BinOp::Kind::Add:
      return TqValue(wrap_add(x, y));
    case BinOp::Kind::Sub:
      return TqValue(wrap_sub(x, y));
    case BinOp::Kind::Mul:
      return TqValue(wrap_mul(x, y));
    case BinOp::Kind::Div:
      if (y == 0) return Err(TaqlError::eval("division by zero"));
      return TqValue(euclid_div(x, y));
    default:
      if (y == 0) return Err(TaqlError::eval("division by zero"));
      return TqValue(trunc_mod(x, y));
  }
}

Result<TqValue, TaqlError> EvalCtx::eval_binary(const Expr& e, std::uint64_t row) {
  TRY_ASSIGN(TqValue l, eval_row(*e.args[0], row));
  TRY_ASSIGN(TqValue r, eval_row(*e.args[1], row));
  return apply_binary(e.op.kind, l, r);
}

Result<TqValue, TaqlError> EvalCtx::like_in(const Expr& e, std::uint64_t row) {
  TRY_ASSIGN(TqValue left, eval_row(*e.args[0], row));
  const Expr& right = *e.args[1];
  bool hit = false;
  if (e.op.kind == BinOp::Kind::In) {
    if (right.kind != Expr::Kind::Set) {
      return Err(TaqlError::eval(fmt::format("IN needs a set of values, got {}", debug(right))));
    }
    std::vector<TqValue> items;
    for (const ExprPtr& a : right.args) {
      TRY_ASSIGN(TqValue v, eval_row(*a, row));
      items.push_back(std::move(v));
    }
    for (const TqValue& v : items) {
      if (compare(v, left) == 0) {
        hit = true;
        break;
      }
    }
  } else if (e.op.kind == BinOp::Kind::Like) {
    TRY_ASSIGN(TqValue pattern, eval_row(right, row));
    const std::string* p = pattern.get_if<std::string>();
    if (!p) {
      return Err(
          TaqlError::eval(fmt::format("LIKE pattern must be a string, got {}", debug(pattern))));
    }
    hit = sql_like(stringify(left), *p, e.op.case_insensitive);
  } else {
    TRY_ASSIGN(TqValue pattern, eval_row(right, row));
    const std::string text = stringify(left);
    if (const std::string* p = pattern.get_if<std::string>()) {
      hit = regex_search(text, *p);
    } else if (const Pattern* q = pattern.get_if<Pattern>()) {
      switch (q->kind) {
        case Pattern::Kind::Regex:
          hit = regex_search(text, q->text);
          break;
        case Pattern::Kind::Pattern:
          hit = glob_match(text, q->text);
          break;
        case Pattern::Kind::SqlPattern:
          hit = sql_like(text, q->text, false);
          break;
      }
    } else {
      return Err(TaqlError::eval(
          fmt::format("~ needs a regex/pattern/sqlpattern on the right, got {}", debug(pattern))));
    }
  }
  return TqValue(hit != e.op.negated);
}

Result<TqValue, TaqlError> EvalCtx::call_row(const Expr& e, std::uint64_t row) {
  const std::string name = upper_ascii(e.text);
  if (is_row_number_call(name)) {
    return TqValue(static_cast<std::int64_t>(row));
  }
  if (name == "ISCOLUMN" || name == "ISKEYWORD") {
    const Expr* a = e.args.empty() ? nullptr : e.args[0].get();
    if (!a || (a->kind != Expr::Kind::Str && a->kind != Expr::Kind::Name)) {
      return Err(TaqlError::eval(fmt::format("{} expects a name argument", e.text)));
    }
    if (name == "ISCOLUMN") return TqValue(names_.contains(a->text));
    return TqValue(table_.desc().keywords.get(a->text) != nullptr);
  }
  std::vector<TqValue> args;
  args.reserve(e.args.size());
  for (const ExprPtr& a : e.args) {
    TRY_ASSIGN(TqValue v, eval_row(*a, row));
    args.push_back(std::move(v));
  }
  return scalar_func(name, args);
}

std::optional<Column> EvalCtx::eval_range(const Expr& e, std::uint64_t start, std::uint64_t n) {
  if (start > table_.nrow() || n > table_.nrow() - start) return std::nullopt;
  const std::uint64_t saved_start = range_start_, saved_rows = range_rows_;
  range_start_ = start;
  range_rows_ = n;
  std::optional<Column> out = eval_vector(e);
  range_start_ = saved_start;
  range_rows_ = saved_rows;
  return out;
}

bool EvalCtx::whole_range() const { return range_start_ == 0 && range_rows_ == table_.nrow(); }

std::optional<Column> EvalCtx::eval_vector(const Expr& e) {
  const std::size_t n = static_cast<std::size_t>(range_rows_);
  const auto scalar = [](auto v) {
    Column c;
    c.broadcast = true;
    c.data = ColVec<decltype(v)>{v};
    return c;
  };
  try {
    switch (e.kind) {
      case Expr::Kind::Int:
        return scalar(e.i);
      case Expr::Kind::Float:
        return scalar(e.f);
      case Expr::Kind::Name: {
        if (iequals(e.text, "rowid")) return row_numbers(range_start_, n);
        const Column* c = typed_column(e.text);
        if (!c) {
          // A complex scalar column, a block of rows at a time.
          auto it = names_.find(e.text);
          if (it == names_.end() || !e.names_column() ||
              table_.desc().columns[it->second].kind.is_array()) {
            return std::nullopt;
          }
          return elements_all(it->second, 0);
        }
        // Copy-free callers use the cache directly (see Binary below).
        if (whole_range()) return *c;
        return slice(*c, range_start_, n);
      }
      case Expr::Kind::Unary: {
        std::optional<Column> v = eval_vector(*e.args[0]);
        if (!v) return std::nullopt;
        if (e.unary == UnaryOp::Not) {
          std::optional<Column> t = truth_all(*v);
          if (!t) return std::nullopt;
          for (auto& x : std::get<ColVec<std::uint8_t>>(t->data)) x = !x;
          return t;
        }
        if (auto* i = std::get_if<ColVec<std::int64_t>>(&v->data)) {
          for (auto& x : *i) x = wrap_sub(0, x);
          return v;
        }
        if (auto* d = std::get_if<ColVec<double>>(&v->data)) {
          for (auto& x : *d) x = -x;
          return v;
        }
        return std::nullopt;
      }
      case Expr::Kind::Binary: {
        const BinOp::Kind op = e.op.kind;
        if (op == BinOp::Kind::Like || op == BinOp::Kind::In || op == BinOp::Kind::Regex) {
          return std::nullopt;
        }
        std::optional<Column> lo, ro;
        const Column* lp = operand_all(*e.args[0], lo);
        if (!lp) return std::nullopt;
        const Column* rp = operand_all(*e.args[1], ro);
        if (!rp) return std::nullopt;
        const Column& l = *lp;
        const Column& r = *rp;
        if (op == BinOp::Kind::And || op == BinOp::Kind::Or) {
          std::optional<Column> lt = truth_all(l), rt = truth_all(r);
          if (!lt || !rt) return std::nullopt;
          const auto& a = std::get<ColVec<std::uint8_t>>(lt->data);
          const auto& b = std::get<ColVec<std::uint8_t>>(rt->data);
          if (op == BinOp::Kind::And) {
            return kernel<std::uint8_t, std::uint8_t>(a.data(), lt->broadcast, b.data(),
                                                      rt->broadcast, n,
                                                      [](auto x, auto y) { return x && y; });
          }
          return kernel<std::uint8_t, std::uint8_t>(a.data(), lt->broadcast, b.data(),
                                                    rt->broadcast, n,
                                                    [](auto x, auto y) { return x || y; });
        }
        if (l.is_complex() || r.is_complex()) {
          // `compare` orders a complex value, a list of two numbers, equal
          // to any number and to any other complex value; arithmetic on it
          // fails row by row.
          if (!is_cmp(op)) return std::nullopt;
          return scalar(static_cast<std::uint8_t>(op == BinOp::Kind::Eq || op == BinOp::Kind::Le ||
                                                  op == BinOp::Kind::Ge));
        }
        const bool floating = as_vec<double>(l) || as_vec<double>(r);
        if (floating) {
          Typed<double> a = typed<double>(l), b = typed<double>(r);
          if (is_cmp(op)) return compare_all(op, a.p, l.broadcast, b.p, r.broadcast, n);
          switch (op) {
            case BinOp::Kind::Add:
              return kernel<double, double>(a.p, l.broadcast, b.p, r.broadcast, n,
                                            [](double x, double y) { return x + y; });
            case BinOp::Kind::Sub:
              return kernel<double, double>(a.p, l.broadcast, b.p, r.broadcast, n,
                                            [](double x, double y) { return x - y; });
            case BinOp::Kind::Mul:
              return kernel<double, double>(a.p, l.broadcast, b.p, r.broadcast, n,
                                            [](double x, double y) { return x * y; });
            case BinOp::Kind::Div:
              return kernel<double, double>(a.p, l.broadcast, b.p, r.broadcast, n,
                                            [](double x, double y) { return x / y; });
            case BinOp::Kind::Mod:
              return kernel<double, double>(a.p, l.broadcast, b.p, r.broadcast, n,
                                            [](double x, double y) { return std::fmod(x, y); });
            default:
              return std::nullopt;
          }
        }
        Typed<std::int64_t> a = typed<std::int64_t>(l), b = typed<std::int64_t>(r);
        if (is_cmp(op)) return compare_all(op, a.p, l.broadcast, b.p, r.broadcast, n);
        switch (op) {
          case BinOp::Kind::Add:
            return kernel<std::int64_t, std::int64_t>(a.p, l.broadcast, b.p, r.broadcast, n,
                                                      wrap_add);
          case BinOp::Kind::Sub:
            return kernel<std::int64_t, std::int64_t>(a.p, l.broadcast, b.p, r.broadcast, n,
                                                      wrap_sub);
          case BinOp::Kind::Mul:
            return kernel<std::int64_t, std::int64_t>(a.p, l.broadcast, b.p, r.broadcast, n,
                                                      wrap_mul);
          case BinOp::Kind::Div:
          case BinOp::Kind::Mod: {
            // Integer division fails per row on a zero divisor: whole only
            // where there is none.
            const std::size_t nb = r.broadcast ? 1 : n;
            if (std::find(b.p, b.p + nb, std::int64_t{0}) != b.p + nb) return std::nullopt;
            if (op == BinOp::Kind::Div) {
              return kernel<std::int64_t, std::int64_t>(
                  a.p, l.broadcast, b.p, r.broadcast, n,
                  [](std::int64_t x, std::int64_t y) { return column_div(x, y); });
            }
            return kernel<std::int64_t, std::int64_t>(
                a.p, l.broadcast, b.p, r.broadcast, n,
                [](std::int64_t x, std::int64_t y) { return column_mod(x, y); });
          }
          default:
            return std::nullopt;
        }
      }
      case Expr::Kind::Call:
        if (e.args.empty() && is_row_number_call(upper_ascii(e.text))) {
          return row_numbers(range_start_, n);
        }
        if (std::optional<Column> c = complex_call_all(e)) return c;
        return reduce_cells_all(e);
      case Expr::Kind::Index:
        return index_all(e);
      default:
        return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

namespace {

// A block of rows of an array column read for a per-row reduction: the
// cells' elements as read, as the fill wrote them (`raw`, of the column's
// type) or as record values, until widen turns them into doubles (`values`)
// and, where the reduction reads them, integers (`ints`). Cell r is
// elements at[r] .. at[r + 1] - 1.
struct CellBlock {
  enum class Form { Raw, Records, ComplexRecords, Widened };
  std::uint64_t start = 0;
  Form form = Form::Widened;
  ColVec<std::int64_t> raw;  // storage for elements of any width
  std::vector<RecordValue> records;
  ColVec<double> values;
  ColVec<std::int64_t> ints;
  std::vector<std::size_t> at;
};

// Waits until `ready(value)` holds for the value of `a` and returns that
// value: spins briefly, then yields the processor between looks, and
// sleeps until `a` changes when the wait goes on for long (the writer
// notifies after each change). Waking a sleeping thread costs more than
// reading a block, so a worker that keeps up with the reading should not
// sleep; one that waits for a slow read should not hold a processor.
template <class T, class F>
T wait_for(const std::atomic<T>& a, F&& ready) {
  constexpr int kSpins = 64;
  constexpr int kYields = 2000;
  for (int looks = 0;; ++looks) {
    const T v = a.load(std::memory_order_acquire);
    if (ready(v)) return v;
    if (looks < kSpins) {
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    } else if (looks < kSpins + kYields) {
      std::this_thread::yield();
    } else {
      a.wait(v, std::memory_order_acquire);
    }
  }
}

// Sizes a block's buffer to n elements. Its storage is at least the size
// that is mapped on huge pages and kept when freed: the buffers of the
// next blocks, and of the next statement, then fault no pages in.
template <class T>
void size_buffer(ColVec<T>& v, std::size_t n) {
  v.reserve(std::max(n, kHugeVectorBytes / sizeof(T)));
  v.resize(n);
}

// `f(T{})` with T the type of the column's elements as the fill writes them.
template <class F>
auto with_element_type(DataType type, F&& f) {
  switch (type) {
    case DataType::Bool:
    case DataType::UChar:
      return f(std::uint8_t{});
    case DataType::Short:
      return f(std::int16_t{});
    case DataType::UShort:
      return f(std::uint16_t{});
    case DataType::Int:
      return f(std::int32_t{});
    case DataType::UInt:
      return f(std::uint32_t{});
    case DataType::Int64:
      return f(std::int64_t{});
    case DataType::Float:
    case DataType::Complex:  // read as pairs of floats
      return f(float{});
    default:
      return f(double{});
  }
}

// Element k of the block as the reductions take it: a double, and for an
// integer type, with `ints`, an integer too (a Bool 0 or 1).
template <class T>
void put_element(CellBlock& b, std::size_t k, T x, bool is_bool, bool ints) {
  if constexpr (std::is_floating_point_v<T>) {
    b.values[k] = static_cast<double>(x);
  } else {
    const std::int64_t i =
        is_bool ? static_cast<std::int64_t>(x != 0) : static_cast<std::int64_t>(x);
    if (ints) b.ints[k] = i;
    b.values[k] = static_cast<double>(i);
  }
}

// Turns the block's elements, read as a column of type `type`, into
// values (and, with `ints`, integers).
void widen(DataType type, bool ints, CellBlock& b) {
  const std::size_t total = b.at.back();
  const bool is_bool = type == DataType::Bool;
  size_buffer(b.values, total);
  if (ints) size_buffer(b.ints, total);
  if (b.form == CellBlock::Form::Raw) {
    with_element_type(type, [&](auto tag) {
      using T = decltype(tag);
      const auto* bytes = reinterpret_cast<const unsigned char*>(b.raw.data());
      for (std::size_t k = 0; k < total; ++k) {
        T x;
        std::memcpy(&x, bytes + k * sizeof(T), sizeof(T));
        put_element(b, k, x, is_bool, ints);
      }
    });
  } else if (b.form == CellBlock::Form::Records) {
    // Each record an array of numbers of the column's kind, as read_block
    // checked.
    for (std::size_t r = 0; r < b.records.size(); ++r) {
      const std::size_t from = b.at[r];
      std::visit(
          [&](const auto& v) {
            using E = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_arithmetic_v<E>) {
              for (std::size_t k = 0; k < v.size(); ++k) {
                put_element(b, from + k, static_cast<E>(v[k]), is_bool, ints);
              }
            }
          },
          b.records[r].get_if<Box<record::ArrayValue>>()->get().data.items);
    }
    b.records.clear();
  } else if (b.form == CellBlock::Form::ComplexRecords) {
    // Complex scalars, each the two numbers real and imaginary.
    for (std::size_t r = 0; r < b.records.size(); ++r) {
      const auto [re, im] = std::visit(
          [](const auto& x) -> std::pair<double, double> {
            using E = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<E, record::Complex> ||
                          std::is_same_v<E, record::DComplex>) {
              return {static_cast<double>(x.real()), static_cast<double>(x.imag())};
            } else {
              return {0.0, 0.0};
            }
          },
          b.records[r].storage());
      b.values[2 * r] = re;
      b.values[2 * r + 1] = im;
    }
    b.records.clear();
  }
  b.form = CellBlock::Form::Widened;
}

}  // namespace

std::optional<Column> EvalCtx::reduce_cells_all(const Expr& e) {
  if (group_ || e.args.size() != 1) return std::nullopt;
  const std::optional<fn::Reduction> reduction = fn::reduction_of(upper_ascii(e.text));
  if (!reduction) return std::nullopt;
  const Expr& arg = *e.args[0];
  if (arg.kind != Expr::Kind::Name) return std::nullopt;
  auto it = names_.find(arg.text);
  if (it == names_.end()) return std::nullopt;
  const std::size_t index = it->second;
  const tabledesc::ColumnDesc& desc = table_.desc().columns[index];
  const DataType type = desc.data_type;
  // A complex value reads as the list of its two numbers, real part first:
  // a complex scalar cell reduces as a cell of two reals. A complex array
  // cell is a list of such pairs, each true by truth and no number, so the
  // logical reductions count its elements and the numeric ones fail on any
  // non-empty cell (left to row evaluation, which reports it).
  const bool complex = complex_type(type);
  const bool scalar = !desc.kind.is_array();
  if (scalar && !(complex && desc.kind.is_scalar())) return std::nullopt;
  const bool logical = *reduction == fn::Reduction::Any || *reduction == fn::Reduction::All ||
                       *reduction == fn::Reduction::NTrue || *reduction == fn::Reduction::NFalse;
  const bool counts_only = complex && !scalar;
  if (counts_only && !logical) return std::nullopt;
  const bool real = type == DataType::Float || type == DataType::Double || complex;
  if (!numeric_type(type) && !complex) return std::nullopt;  // text: row evaluation
  // Integers (Bools as 0 and 1) kept beside the doubles for the exact
  // reductions of integer cells.
  const bool ints = !real && fn::reads_ints(*reduction);
  // The rows reduced: from `first` to `n` - 1, written from out[0] on.
  const std::uint64_t first = range_start_;
  const std::uint64_t n = range_start_ + range_rows_;
  const bool fixed = scalar || table::fixed_cell_shape(desc);
  // Elements per block: 512 KiB of doubles. Blocks are read on this thread
  // and reduced on others meanwhile; a small block is still in cache when
  // it is reduced. (The fill also releases the pages it read at the end of
  // a call of 512 rows or more, which the next call faults in again.)
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
  // Elements per reducing thread below which this thread reduces alone.
  constexpr std::uint64_t kParallelElements = std::uint64_t{1} << 16;
  // Reading is the slower side: a few threads keep up with it, and more
  // only take processors from it on a busy machine.
  constexpr unsigned kMaxWorkers = 3;

  // Rows start .. start + m - 1 of `cell` elements each through the fill;
  // false when it does not serve them all.
  const auto fill_block = [&](CellBlock& b, std::uint64_t m, std::size_t cell) -> bool {
    const std::size_t total = static_cast<std::size_t>(m) * cell;
    // The numbers the fill writes: two for a complex element.
    const std::size_t numbers = complex ? 2 * total : total;
    void* out = nullptr;
    if (type == DataType::Double || type == DataType::DComplex) {
      b.form = CellBlock::Form::Widened;
      size_buffer(b.values, numbers);
      out = b.values.data();
    } else {
      b.form = CellBlock::Form::Raw;
      const std::size_t bytes =
          with_element_type(type, [&](auto tag) { return numbers * sizeof(tag); });
      size_buffer(b.raw, (bytes + 7) / 8);
      out = b.raw.data();
    }
    auto served = fill_(table_, index, b.start, m, out);
    if (!served || !*served) return false;
    // A complex scalar is a cell of two numbers.
    const std::size_t step = scalar ? 2 : cell;
    b.at.resize(m + 1);
    for (std::size_t r = 0; r <= m; ++r) b.at[r] = r * step;
    return true;
  };
  // The same rows as record values, cells of any size, widened later by
  // the thread that reduces them; false for a cell that is not an array of
  // numbers of the column's kind.
  const auto cells_block = [&](CellBlock& b, std::uint64_t m) -> bool {
    auto cells = table_.getcol(index, b.start, m);
    if (!cells || cells->size() != m) return false;
    b.at.assign(1, 0);
    if (scalar) {
      for (const RecordValue& c : *cells) {
        if (!c.get_if<record::Complex>() && !c.get_if<record::DComplex>()) return false;
        b.at.push_back(b.at.back() + 2);
      }
      b.records = std::move(*cells);
      b.form = CellBlock::Form::ComplexRecords;
      return true;
    }
    for (const RecordValue& c : *cells) {
      const auto* a = c.get_if<Box<record::ArrayValue>>();
      // A cell that holds no array is left to row evaluation, which refuses
      // it.
      if (!a || table::holds_no_array(c)) return false;
      const bool numbers = std::visit(
          [&](const auto& v) {
            using E = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_arithmetic_v<E>) {
              return !complex && std::is_floating_point_v<E> == real;
            } else if constexpr (std::is_same_v<E, record::Complex> ||
                                 std::is_same_v<E, record::DComplex>) {
              return complex;
            } else {
              return false;
            }
          },
          a->get().data.items);
      if (!numbers) return false;
      b.at.push_back(b.at.back() +
                     std::visit([](const auto& v) { return v.size(); }, a->get().data.items));
    }
    b.records = std::move(*cells);
    b.form = CellBlock::Form::Records;
    return true;
  };
  // Reads the block of rows from b.start on, as many as about kBlock
  // elements hold; false when the rows cannot be read as numeric cells.
  const auto read_block = [&](CellBlock& b) -> bool {
    // The cell shape the fill would give from this row on.
    std::optional<std::vector<std::int64_t>> shape;
    if (fixed && !scalar) {
      shape = desc.shape;
    } else if (fill_ && !scalar) {
      shape = table_.raw_fill_shape(index, b.start);
    }
    std::optional<std::uint64_t> cell;
    if (scalar) {
      cell = 1;
    } else if (shape && !shape->empty()) {
      cell = checked_product<std::int64_t>(*shape);
    }
    const std::uint64_t per_row = cell && *cell > 0 ? *cell : 1;
    const std::uint64_t m = std::min(std::max<std::uint64_t>(1, kBlock / per_row), n - b.start);
    return (fill_ && cell && *cell > 0 && *cell <= kMaxFillCell &&
            fill_block(b, m, static_cast<std::size_t>(*cell))) ||
           cells_block(b, m);
  };

  // The results, of the type the first row's gives: a row of another type
  // leaves the whole expression to row evaluation.
  ColVec<std::uint8_t> bools;
  ColVec<std::int64_t> int_out;
  ColVec<double> reals;
  fn::ReducedKind kind = fn::ReducedKind::Float;
  const auto reduce_block = [&](CellBlock& b) -> bool {
    const auto at = static_cast<std::size_t>(b.start - first);
    if (counts_only) {
      // Every element true: ANY and ALL hold for a non-empty cell, NTRUE
      // counts its elements, NFALSE none.
      for (std::size_t c = 0; c + 1 < b.at.size(); ++c) {
        const std::size_t size = b.at[c + 1] - b.at[c];
        if (kind == fn::ReducedKind::Bool) {
          bools[at + c] = size > 0;
        } else {
          int_out[at + c] =
              *reduction == fn::Reduction::NTrue ? static_cast<std::int64_t>(size) : 0;
        }
      }
      b.records.clear();
      return true;
    }
    widen(type, ints, b);
    void* dst = kind == fn::ReducedKind::Bool  ? static_cast<void*>(bools.data() + at)
                : kind == fn::ReducedKind::Int ? static_cast<void*>(int_out.data() + at)
                                               : static_cast<void*>(reals.data() + at);
    return fn::reduce_cells(*reduction, real, kind, b.values, b.ints, b.at, dst);
  };

  Column result;
  if (n == first) {
    result.data = ColVec<double>();
    return result;
  }
  std::vector<CellBlock> slots(1);
  slots[0].start = first;
  if (!read_block(slots[0])) return std::nullopt;
  kind = fn::reduced_kind(*reduction, real, slots[0].at[1] == slots[0].at[0]);
  if (kind == fn::ReducedKind::Bool) bools.resize(n - first);
  if (kind == fn::ReducedKind::Int) int_out.resize(n - first);
  if (kind == fn::ReducedKind::Float) reals.resize(n - first);

  // Threads that reduce blocks while this one reads the next, one fewer
  // than the processors: by the elements the first block suggests the
  // column holds.
  const std::uint64_t rows_read = slots[0].at.size() - 1;
  const std::uint64_t elements = slots[0].at.back() / rows_read * (n - first);
  const unsigned workers = rows_read == n - first || counts_only
                               ? 0u
                               : static_cast<unsigned>(std::min<std::uint64_t>(
                                     {std::max(1u, std::thread::hardware_concurrency()) - 1,
                                      kMaxWorkers, elements / kParallelElements}));
  // Reduces the block read into slot 0, then reads and reduces the rest
  // in turn on this thread.
  const auto serially = [&] {
    CellBlock& b = slots[0];
    while (true) {
      if (!reduce_block(b)) return false;
      b.start += b.at.size() - 1;
      if (b.start >= n) return true;
      if (!read_block(b)) return false;
    }
  };
  // A ring of blocks: this thread reads block k into slot k % slots and
  // publishes it; each worker claims the next block number, waits until it
  // is published and reduces it, which frees its slot.
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
  };
  std::vector<Slot> ring(workers + 2);
  // The number of blocks read, with kDone set once no more will be.
  constexpr std::uint64_t kDone = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> published{1};
  std::atomic<std::uint64_t> claimed{0};  // block numbers taken by workers
  std::atomic<bool> failed{false};
  const auto work = [&] {
    while (true) {
      const std::uint64_t k = claimed.fetch_add(1);
      const std::uint64_t p =
          wait_for(published, [k](std::uint64_t p) { return (p & ~kDone) > k || (p & kDone); });
      if ((p & ~kDone) <= k) return;
      Slot& slot = ring[k % ring.size()];
      bool ok = false;
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          ok = reduce_block(slots[k % ring.size()]);
        } catch (const std::exception&) {
          // Left to row evaluation, as a failed reduction is.
        }
      }
      if (!ok) failed = true;
      slot.busy.store(false, std::memory_order_release);
      slot.busy.notify_one();
    }
  };
  std::vector<std::thread> pool;
  if (workers > 0) {
    slots.resize(ring.size());
    ring[0].busy = true;
    try {
      for (unsigned t = 0; t < workers; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // The threads that did start do the work.
    }
  }
  if (pool.empty()) {
    if (!serially()) return std::nullopt;
  } else {
    std::uint64_t k = 1;
    const auto finish = [&] {
      published.store(k | kDone, std::memory_order_release);
      published.notify_all();
      for (std::thread& th : pool) th.join();
    };
    try {
      for (std::uint64_t start = first + rows_read; start < n && !failed; ++k) {
        Slot& slot = ring[k % ring.size()];
        wait_for(slot.busy, [](bool busy) { return !busy; });
        CellBlock& b = slots[k % ring.size()];
        b.start = start;
        if (!read_block(b)) {
          failed = true;
          break;
        }
        start += b.at.size() - 1;
        slot.busy.store(true, std::memory_order_relaxed);
        published.store(k + 1, std::memory_order_release);
        published.notify_all();
      }
    } catch (...) {
      failed = true;
      finish();
      throw;
    }
    finish();
    if (failed) return std::nullopt;
  }
  if (kind == fn::ReducedKind::Bool) {
    result.data = std::move(bools);
  } else if (kind == fn::ReducedKind::Int) {
    result.data = std::move(int_out);
  } else {
    result.data = std::move(reals);
  }
  return result;
}

std::optional<Column> EvalCtx::elements_all(std::size_t index, std::int64_t i) {
  const tabledesc::ColumnDesc& desc = table_.desc().columns[index];
  const DataType type = desc.data_type;
  const bool complex = complex_type(type);
  const bool scalar = !desc.kind.is_array();
  if (scalar ? !(complex && desc.kind.is_scalar()) : !(complex || numeric_type(type))) {
    return std::nullopt;
  }
  // Elements per block: 512 KiB of doubles, a buffer that stays in cache.
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 16;
  const std::uint64_t first = range_start_;
  const std::uint64_t n = range_rows_;
  const bool fixed = scalar || table::fixed_cell_shape(desc);
  const bool is_bool = type == DataType::Bool;
  const bool real = type == DataType::Float || type == DataType::Double;

  // The results, of the kind of the column's elements.
  ColVec<std::uint8_t> bools;
  ColVec<std::int64_t> ints;
  ColVec<double> reals;
  ColVec<std::complex<double>> pairs;
  if (complex) {
    pairs.resize(n);
  } else if (is_bool) {
    bools.resize(n);
  } else if (real) {
    reals.resize(n);
  } else {
    ints.resize(n);
  }
  std::uint64_t outside = 0;  // rows whose cell has no element i
  // The position of element i in a cell of `size` elements; none outside.
  const auto position = [i](std::uint64_t size) -> std::optional<std::uint64_t> {
    const auto s = static_cast<std::int64_t>(size);
    const std::int64_t k = i < 0 ? i + s : i;
    if (k < 0 || k >= s) return std::nullopt;
    return static_cast<std::uint64_t>(k);
  };

  ColVec<std::int64_t> raw;  // storage for elements of any width
  // Rows start .. start + m - 1, `cell` elements each, through the fill;
  // false when it does not serve them all.
  const auto fill_block = [&](std::uint64_t start, std::uint64_t m, std::uint64_t cell) -> bool {
    const std::uint64_t numbers = (complex ? 2 : 1) * m * cell;
    const std::size_t bytes =
        with_element_type(type, [&](auto tag) { return numbers * sizeof(tag); });
    size_buffer(raw, (bytes + 7) / 8);
    auto served = fill_(table_, index, start, m, raw.data());
    if (!served || !*served) return false;
    const std::optional<std::uint64_t> k = position(cell);
    if (!k) {
      outside += m;
      return true;
    }
    const auto* from = reinterpret_cast<const unsigned char*>(raw.data());
    const std::size_t to = static_cast<std::size_t>(start - first);
    with_element_type(type, [&](auto tag) {
      using T = decltype(tag);
      const auto number = [&](std::uint64_t at) {
        T x;
        std::memcpy(&x, from + at * sizeof(T), sizeof(T));
        return x;
      };
      for (std::uint64_t r = 0; r < m; ++r) {
        const std::uint64_t at = r * cell + *k;
        if (complex) {
          pairs[to + r] = {static_cast<double>(number(2 * at)),
                           static_cast<double>(number(2 * at + 1))};
        } else if (is_bool) {
          bools[to + r] = number(at) != 0;
        } else if (real) {
          reals[to + r] = static_cast<double>(number(at));
        } else {
          ints[to + r] = static_cast<std::int64_t>(number(at));
        }
      }
    });
    return true;
  };
  // Elements per row of the last block read as record values; none yet.
  std::uint64_t seen_per_row = 0;
  // The same rows as record values; false for a cell that holds no array
  // or elements of another kind.
  const auto cells_block = [&](std::uint64_t start, std::uint64_t m) -> bool {
    auto cells = table_.getcol(index, start, m);
    if (!cells || cells->size() != m) return false;
    const std::size_t to = static_cast<std::size_t>(start - first);
    std::uint64_t elements = 0;
    for (std::size_t r = 0; r < m; ++r) {
      const RecordValue& c = (*cells)[r];
      if (const auto* a = c.get_if<Box<record::ArrayValue>>()) elements += a->get().data.size();
      if (scalar) {
        if (const auto* x = c.get_if<record::Complex>()) {
          pairs[to + r] = {static_cast<double>(x->real()), static_cast<double>(x->imag())};
        } else if (const auto* d = c.get_if<record::DComplex>()) {
          pairs[to + r] = *d;
        } else {
          return false;
        }
        continue;
      }
      const auto* a = c.get_if<Box<record::ArrayValue>>();
      if (!a || table::holds_no_array(c)) return false;
      const bool picked = std::visit(
          [&](const auto& v) {
            using E = typename std::decay_t<decltype(v)>::value_type;
            const std::optional<std::uint64_t> k = position(v.size());
            if constexpr (std::is_same_v<E, bool>) {
              if (!is_bool) return false;
              if (k) bools[to + r] = v[*k];
            } else if constexpr (std::is_same_v<E, record::Complex> ||
                                 std::is_same_v<E, record::DComplex>) {
              if (!complex) return false;
              if (k) pairs[to + r] = {static_cast<double>(v[*k].real()),
                                      static_cast<double>(v[*k].imag())};
            } else if constexpr (std::is_floating_point_v<E>) {
              if (!real) return false;
              if (k) reals[to + r] = static_cast<double>(v[*k]);
            } else if constexpr (std::is_integral_v<E>) {
              if (complex || is_bool || real) return false;
              if (k) ints[to + r] = static_cast<std::int64_t>(v[*k]);
            } else {
              return false;
            }
            if (!k) ++outside;
            return true;
          },
          a->get().data.items);
      if (!picked) return false;
    }
    seen_per_row = std::max<std::uint64_t>(1, elements / m);
    return true;
  };

  try {
    for (std::uint64_t start = first; start < first + n;) {
      // The cell size the fill would give from this row on.
      std::optional<std::uint64_t> cell;
      if (scalar) {
        cell = 1;
      } else if (fixed) {
        cell = checked_product<std::int64_t>(*desc.shape);
      } else if (fill_) {
        if (auto shape = table_.raw_fill_shape(index, start); shape && !shape->empty()) {
          cell = checked_product<std::int64_t>(*shape);
        }
      }
      // Without a cell size, that of the rows read before (a few rows first).
      constexpr std::uint64_t kFirstRows = 64;
      const std::uint64_t per_row = cell && *cell > 0 ? *cell
                                    : seen_per_row > 0 ? seen_per_row
                                                       : kBlock / kFirstRows;
      const std::uint64_t m =
          std::min(std::max<std::uint64_t>(1, kBlock / per_row), first + n - start);
      const bool fillable = fill_ && cell && *cell > 0 && *cell <= kMaxFillCell;
      if (!(fillable && fill_block(start, m, *cell)) && !cells_block(start, m)) {
        return std::nullopt;
      }
      start += m;
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  Column out;
  if (outside == n && n > 0) {
    ColVec<std::int64_t> zeros;
    zeros.assign(n, 0);
    out.data = std::move(zeros);
  } else if (outside > 0) {
    return std::nullopt;  // Int 0 beside elements: row evaluation
  } else if (complex) {
    out.data = std::move(pairs);
  } else if (is_bool) {
    out.data = std::move(bools);
  } else if (real) {
    out.data = std::move(reals);
  } else {
    out.data = std::move(ints);
  }
  return out;
}

std::optional<Column> EvalCtx::index_all(const Expr& e) {
  const Expr& base = *e.args[0];
  if (group_ || base.kind != Expr::Kind::Name || !base.names_column()) return std::nullopt;
  auto it = names_.find(base.text);
  if (it == names_.end() || !table_.desc().columns[it->second].kind.is_array()) {
    return std::nullopt;
  }
  // A constant index: its errors (a text, a Bool) are left to row evaluation.
  std::optional<Column> index = eval_vector(*e.args[1]);
  if (!index || !index->broadcast || !index->is_numbers()) return std::nullopt;
  Result<std::int64_t, TaqlError> i = index_number(index->at(0));
  if (!i) return std::nullopt;
  return elements_all(it->second, *i);
}

std::optional<Column> EvalCtx::complex_call_all(const Expr& e) {
  if (group_ || e.args.size() != 1) return std::nullopt;
  enum class F { Real, Imag, Conj, Norm, Ampl, Arg, Abs };
  const std::string name = upper_ascii(e.text);
  std::optional<F> f;
  if (name == "REAL") f = F::Real;
  if (name == "IMAG") f = F::Imag;
  if (name == "CONJ") f = F::Conj;
  if (name == "NORM") f = F::Norm;
  if (name == "AMPL" || name == "AMPLITUDE") f = F::Ampl;
  if (name == "ARG" || name == "PHASE") f = F::Arg;
  if (name == "ABS") f = F::Abs;
  if (!f) return std::nullopt;
  std::optional<Column> arg = eval_vector(*e.args[0]);
  if (!arg || arg->is_values()) return std::nullopt;
  const std::size_t n = arg->size();
  // Each row as the functions read it: a complex value as its parts, a
  // number x as (x, 0) (complex_parts).
  const auto map = [&](auto g) {
    using R = decltype(g(std::complex<double>()));
    ColVec<R> r;
    r.resize(n);
    std::visit(
        [&](const auto& v) {
          using E = typename std::decay_t<decltype(v)>::value_type;
          if constexpr (!std::is_same_v<E, TqValue>) {
            for (std::size_t k = 0; k < n; ++k) {
              if constexpr (std::is_same_v<E, std::complex<double>>) {
                r[k] = g(v[k]);
              } else {
                r[k] = g(std::complex<double>(static_cast<double>(v[k]), 0.0));
              }
            }
          }
        },
        arg->data);
    Column c;
    c.broadcast = arg->broadcast;
    c.data = std::move(r);
    return c;
  };
  using C = std::complex<double>;
  switch (*f) {
    case F::Real:
      return map([](C x) { return x.real(); });
    case F::Imag:
      return map([](C x) { return x.imag(); });
    case F::Conj:
      return map([](C x) { return C(x.real(), -x.imag()); });
    case F::Ampl:
      return map([](C x) { return std::hypot(x.real(), x.imag()); });
    case F::Arg:
      return map([](C x) { return std::atan2(x.imag(), x.real()); });
    case F::Norm:
    case F::Abs:
      break;
  }
  // NORM and ABS keep an integer an integer (the absolute value, wrapping);
  // NORM takes anything else as complex, ABS only a real.
  if (auto* v = std::get_if<ColVec<std::int64_t>>(&arg->data)) {
    for (auto& x : *v) {
      x = x < 0 ? static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(x)) : x;
    }
    return arg;
  }
  if (*f == F::Norm) return map([](C x) { return std::hypot(x.real(), x.imag()); });
  if (auto* d = std::get_if<ColVec<double>>(&arg->data)) {
    for (auto& x : *d) x = std::fabs(x);
    return arg;
  }
  return std::nullopt;
}

const Column* EvalCtx::typed_column(std::string_view name) {
  // Only numeric scalar columns are held whole, as typed vectors: others
  // would be values, which row evaluation reads a window of rows at a time.
  auto it = names_.find(name);
  if (it == names_.end() || !numeric_scalar_column(table_.desc().columns[it->second])) {
    return nullptr;
  }
  auto c = column(name);
  if (!c || (*c)->is_values() || (*c)->size() != table_.nrow()) return nullptr;
  return *c;
}

const Column* EvalCtx::operand_all(const Expr& e, std::optional<Column>& owned) {
  // Plain column operands over every row are borrowed from the cache, not
  // copied.
  if (e.names_column() && whole_range()) {
    if (const Column* c = typed_column(e.text)) return c;
  }
  owned = eval_vector(e);
  if (!owned || owned->is_values()) return nullptr;
  return &*owned;
}

namespace {

// The operator with its operands swapped: a < b is b > a.
BinOp::Kind mirrored(BinOp::Kind k) {
  switch (k) {
    case BinOp::Kind::Lt:
      return BinOp::Kind::Gt;
    case BinOp::Kind::Le:
      return BinOp::Kind::Ge;
    case BinOp::Kind::Gt:
      return BinOp::Kind::Lt;
    case BinOp::Kind::Ge:
      return BinOp::Kind::Le;
    default:
      return k;
  }
}

// Rows of a block of elements of type T compared with `y` as type C.
template <class T, class C>
std::uint64_t count_block(BinOp::Kind k, const T* a, std::size_t n, C y) {
  std::uint64_t count = 0;
  const auto run = [&](auto cmp) {
    for (std::size_t i = 0; i < n; ++i) count += cmp(static_cast<C>(a[i]), y);
  };
  const auto pick = [&]<BinOp::Kind K>() {
    if constexpr (std::is_same_v<C, double>) {
      run(cmp_f<K>);
    } else {
      run(cmp_i<K>);
    }
  };
  with_comparison<bool>(k, [&]<BinOp::Kind K>() {
    pick.template operator()<K>();
    return true;
  });
  return count;
}

}  // namespace

std::optional<std::uint64_t> EvalCtx::count_streamed(const Expr& e) {
  // Rows per block: 8 MiB of doubles, a buffer the huge-page cache keeps.
  constexpr std::uint64_t kBlock = std::uint64_t{1} << 22;
  if (!fill_ || e.kind != Expr::Kind::Binary || !is_cmp(e.op.kind)) return std::nullopt;
  const Expr* name = e.args[0].get();
  const Expr* lit = e.args[1].get();
  BinOp::Kind op = e.op.kind;
  if (name->kind != Expr::Kind::Name) {
    std::swap(name, lit);
    op = mirrored(op);
  }
  if (!name->names_column()) return std::nullopt;
  if (lit->kind != Expr::Kind::Int && lit->kind != Expr::Kind::Float) return std::nullopt;
  auto it = names_.find(name->text);
  if (it == names_.end() || cache_.contains(it->second)) return std::nullopt;
  const std::size_t column = it->second;
  const tabledesc::ColumnDesc& desc = table_.desc().columns[column];
  if (!numeric_scalar_column(desc)) return std::nullopt;
  const std::uint64_t n = table_.nrow();
  const bool real = desc.data_type == DataType::Float || desc.data_type == DataType::Double;
  const auto stream = [&](auto tag) -> std::optional<std::uint64_t> {
    using T = decltype(tag);
    ColVec<T> buf;
    buf.resize(static_cast<std::size_t>(std::min(n, kBlock)));
    std::uint64_t count = 0;
    for (std::uint64_t start = 0; start < n; start += kBlock) {
      const std::uint64_t m = std::min(kBlock, n - start);
      auto served = fill_(table_, column, start, m, buf.data());
      if (!served || !*served) return std::nullopt;
      if (desc.data_type == DataType::Bool) {
        for (std::uint64_t k = 0; k < m; ++k) buf[k] = buf[k] != 0;
      }
      // Integers meet an integer literal as integers and anything real as
      // doubles, as the row comparison does.
      if (real || lit->kind == Expr::Kind::Float) {
        const double y = lit->kind == Expr::Kind::Float ? lit->f : static_cast<double>(lit->i);
        count += count_block<T, double>(op, buf.data(), m, y);
      } else {
        count += count_block<T, std::int64_t>(op, buf.data(), m, lit->i);
      }
    }
    return count;
  };
  try {
    switch (desc.data_type) {
      case DataType::Bool:
      case DataType::UChar:
        return stream(std::uint8_t{});
      case DataType::Short:
        return stream(std::int16_t{});
      case DataType::UShort:
        return stream(std::uint16_t{});
      case DataType::Int:
        return stream(std::int32_t{});
      case DataType::UInt:
        return stream(std::uint32_t{});
      case DataType::Int64:
        return stream(std::int64_t{});
      case DataType::Float:
        return stream(float{});
      case DataType::Double:
        return stream(double{});
      default:
        return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> EvalCtx::count_all(const Expr& e) {
  const std::size_t n = static_cast<std::size_t>(table_.nrow());
  range_start_ = 0;
  range_rows_ = n;
  if (std::optional<std::uint64_t> streamed = count_streamed(e)) return streamed;
  try {
    if (e.kind == Expr::Kind::Binary && is_cmp(e.op.kind)) {
      std::optional<Column> lo, ro;
      const Column* l = operand_all(*e.args[0], lo);
      const Column* r = l ? operand_all(*e.args[1], ro) : nullptr;
      if (!l || !r) return std::nullopt;
      if (l->is_complex() || r->is_complex()) {
        // Equal whatever the values (see eval_vector).
        const BinOp::Kind op = e.op.kind;
        return op == BinOp::Kind::Eq || op == BinOp::Kind::Le || op == BinOp::Kind::Ge ? n : 0;
      }
      if (as_vec<double>(*l) || as_vec<double>(*r)) {
        Typed<double> a = typed<double>(*l), b = typed<double>(*r);
        return count_compare(e.op.kind, a.p, l->broadcast, b.p, r->broadcast, n);
      }
      Typed<std::int64_t> a = typed<std::int64_t>(*l), b = typed<std::int64_t>(*r);
      return count_compare(e.op.kind, a.p, l->broadcast, b.p, r->broadcast, n);
    }
    std::optional<Column> all = eval_vector(e);
    if (!all || all->is_values()) return std::nullopt;
    if (all->broadcast) return all->at(0).truthy() ? n : 0;
    std::uint64_t count = 0;
    std::visit(
        [&](const auto& v) {
          using E = typename std::decay_t<decltype(v)>::value_type;
          if constexpr (std::is_same_v<E, std::complex<double>>) {
            count = v.size();  // every complex value is true
          } else if constexpr (!std::is_same_v<E, TqValue>) {
            for (const E& x : v) count += x != 0;
          }
        },
        all->data);
    return count;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace tessaryl::taql
