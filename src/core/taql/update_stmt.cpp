#include "core/taql/update_stmt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "core/base/checked.hpp"
#include "core/record/convert.hpp"
#include "core/record/data_type.hpp"
#include "core/table/default_cell.hpp"
#include "core/taql/coerce.hpp"
#include "core/taql/edit_common.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/tokenizer.hpp"
#include "core/writable/column_image.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/spilled_elements.hpp"

namespace tessaryl::taql {
namespace {

using record::ArrayData;

struct Assignment {
  std::string column;
  ExprPtr expr;
};

// Whole typed columns of at least this many bytes are laid out in a
// huge-page mapping of their own (SpilledElements) rather than on the heap:
// their pages are not faulted in one by one.
constexpr std::uint64_t kSpillBytes = std::uint64_t{4} << 20;

// The element type of what put_laid hands its lay function.
template <class Out>
struct ElementOf {
  using type = typename Out::value_type;
};
template <class T>
struct ElementOf<T*> {
  using type = T;
};
template <class Out>
using element_of = typename ElementOf<std::decay_t<Out>>::type;

// Writes rows 0 .. n - 1 of column `col` as one run of `total` elements of
// kind `kind` (cells of `shape`, none for scalars) that lay(out) writes,
// out being indexable by element: a T* into a huge-page mapping for a large
// run of numbers, else the heap vector of the kind. False, with nothing
// written, when lay answers false.
template <class Lay>
Result<bool, TaqlError> put_laid(table::WritableTable& w, std::size_t col, std::uint64_t n,
                                 std::optional<std::vector<std::uint32_t>> shape,
                                 record::ArrayKind kind, std::uint64_t total, Lay&& lay) {
  ArrayData heap = ArrayData::empty(kind);
  std::shared_ptr<const table::SpilledElements> spill;
  bool laid = false;
  std::visit(
      [&](auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (!std::is_same_v<T, bool> && !std::is_same_v<T, std::string>) {
          if (total * sizeof(T) >= kSpillBytes) {
            spill = table::SpilledElements::make_filled(kind, total * sizeof(T), [&](std::byte* b) {
              T* out = reinterpret_cast<T*>(b);
              laid = lay(out);
            });
            if (spill) return;
          }
        }
        v.resize(total);
        laid = lay(v);
      },
      heap.items);
  if (!laid) return false;
  auto put = spill ? w.putcol_run(col, 0, n, std::move(shape), std::move(spill))
                   : w.putcol_run(col, 0, n, std::move(shape), std::move(heap));
  if (!put) return Err(TaqlError(put.error()));
  return true;
}

// Lays out rows a .. b - 1 of a numeric scalar column of element type T
// into `out` (indexable, row r at r - a): at the selected rows (`every` row,
// or `sel`, distinct rows of the range) the values of `fresh` converted by
// the element rule (real_as, coerce_elements' rule for numbers, which
// refuses none), at the others the column's stored values from `old`, which
// the typed column holds widened (Bool as 0 or 1, the integers as Int64,
// Float as Double), so that narrowing them back gives them exactly. Both
// columns are indexed by row. When most rows of the range are selected
// every value is converted and the others then take back their stored
// values; otherwise the stored values are laid first. False when a column
// does not hold numbers.
template <class T, class Out>
bool lay_rows(Out& out, const Column& fresh, const Column* old, std::span<const std::uint64_t> sel,
              bool every, std::uint64_t a, std::uint64_t b) {
  const std::uint64_t n = b - a;
  bool done = false;
  std::visit(
      [&](const auto& nv) {
        using E = typename std::decay_t<decltype(nv)>::value_type;
        if constexpr (std::is_arithmetic_v<E>) {
          const auto value = [&](std::uint64_t r) {
            const E x = nv[fresh.broadcast ? 0 : r];
            if constexpr (std::is_same_v<E, std::uint8_t>) {
              return real_as<T>(x != 0);
            } else {
              return real_as<T>(x);
            }
          };
          if (every) {
            for (std::uint64_t r = a; r < b; ++r) out[r - a] = value(r);
            done = true;
            return;
          }
          std::visit(
              [&](const auto& ov) {
                using S = typename std::decay_t<decltype(ov)>::value_type;
                if constexpr (std::is_arithmetic_v<S>) {
                  if (sel.size() < n / 2) {
                    for (std::uint64_t r = a; r < b; ++r) out[r - a] = static_cast<T>(ov[r]);
                    for (const std::uint64_t r : sel) out[r - a] = value(r);
                    done = true;
                    return;
                  }
                  for (std::uint64_t r = a; r < b; ++r) out[r - a] = value(r);
                  if (std::is_sorted(sel.begin(), sel.end())) {
                    std::size_t k = 0;
                    for (std::uint64_t r = a; r < b; ++r) {
                      if (k < sel.size() && sel[k] == r) {
                        ++k;
                      } else {
                        out[r - a] = static_cast<T>(ov[r]);
                      }
                    }
                  } else {
                    std::vector<std::uint8_t> chosen(n, 0);
                    for (const std::uint64_t r : sel) chosen[r - a] = 1;
                    for (std::uint64_t r = a; r < b; ++r) {
                      if (!chosen[r - a]) out[r - a] = static_cast<T>(ov[r]);
                    }
                  }
                  done = true;
                }
              },
              old->data);
        }
      },
      fresh.data);
  return done;
}

// Whole-column update of a numeric scalar column: the expression over every
// row as one typed column, its values at the selected rows converted as a
// cell converts them, laid over the column's stored values (lay_column)
// and written as one run. False when the expression or the column is not
// available as whole typed columns; the caller then goes row by row.
Result<bool, TaqlError> assign_whole(EvalCtx& ctx, table::WritableTable& w, std::size_t col,
                                     const tabledesc::ColumnDesc& desc, const Expr& e,
                                     const Rows& rows) {
  const std::uint64_t n = ctx.nrow();
  const std::optional<record::ArrayKind> kind = record::array_kind_for(desc.data_type);
  if (!numeric_scalar_column(desc) || !kind) return false;
  std::optional<Column> fresh = ctx.eval_all(e);
  if (!fresh || !fresh->is_numbers() || !(fresh->broadcast || fresh->size() == n)) return false;
  // Every row, in order (the rows are distinct): nothing stored stays.
  const bool every = rows.size() == n && std::is_sorted(rows.begin(), rows.end());
  const Column* old = nullptr;
  if (!every) {
    auto got = ctx.column(desc.name);
    if (!got || (*got)->broadcast || (*got)->size() != n) return false;
    old = *got;
  }
  return put_laid(w, col, n, std::nullopt, *kind, n, [&](auto& out) {
    using T = element_of<decltype(out)>;
    if constexpr (std::is_arithmetic_v<T>) {
      return lay_rows<T>(out, *fresh, old, rows, every, 0, n);
    } else {
      return false;
    }
  });
}

// The extents (slowest axis first) and element count of the cells of a
// fixed-shape array column whose elements the column fill serves (the
// numeric and complex types); none for any other column.
struct CellExtents {
  std::vector<std::uint32_t> shape;
  std::uint64_t elements = 1;
};
std::optional<CellExtents> fixed_array_cells(const tabledesc::ColumnDesc& desc) {
  if (!desc.kind.is_array() || !table::fixed_cell_shape(desc) || !desc.shape) return std::nullopt;
  if (!record::data_type_to_np(desc.data_type)) return std::nullopt;
  CellExtents out;
  for (auto it = desc.shape->rbegin(); it != desc.shape->rend(); ++it) {
    if (*it <= 0 || *it > UINT32_MAX) return std::nullopt;
    out.shape.push_back(static_cast<std::uint32_t>(*it));
    const auto p = checked_mul(out.elements, static_cast<std::uint64_t>(*it));
    if (!p) return std::nullopt;
    out.elements = *p;
  }
  return out;
}

// Rows a .. b - 1 of column `col` through the fill, as elements of the
// column's kind (`per_cell` a row); none when the fill does not serve them.
Result<std::optional<ArrayData>, TaqlError> filled_range(const ColumnFill& fill,
                                                         const table::Table& t, std::size_t col,
                                                         std::uint64_t a, std::uint64_t b,
                                                         std::uint64_t per_cell) {
  const std::optional<record::ArrayKind> kind =
      record::array_kind_for(t.desc().columns[col].data_type);
  const auto total = checked_mul(b - a, per_cell);
  if (!fill || !total || *total > PTRDIFF_MAX / 16 || !kind) return std::optional<ArrayData>();
  ArrayData out = ArrayData::empty(*kind);
  Result<bool, std::string> served = false;
  std::visit(
      [&](auto& dst) {
        using T = typename std::decay_t<decltype(dst)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          std::vector<std::uint8_t> bytes(*total);
          served = fill(t, col, a, b - a, bytes.data());
          if (served && *served) dst.assign(bytes.begin(), bytes.end());
        } else if constexpr (!std::is_same_v<T, std::string>) {
          dst.resize(*total);
          served = fill(t, col, a, b - a, dst.data());
        }
      },
      out.items);
  if (!served) return Err(TaqlError::eval(served.error()));
  if (!*served) return std::optional<ArrayData>();
  return std::optional<ArrayData>(std::move(out));
}

// Every cell of a fixed-shape array column, one after another, as elements
// of the column's kind, read through the column fill; none when the fill
// does not serve the column.
Result<std::optional<ArrayData>, TaqlError> filled_cells(const ColumnFill& fill,
                                                         const table::Table& t, std::size_t col,
                                                         std::uint64_t per_cell) {
  return filled_range(fill, t, col, 0, t.nrow(), per_cell);
}

// Every cell of column `col` (`total` elements) read through the column
// fill into `out` (as put_laid hands it; Bool read as one byte per
// element); false when the fill does not serve the column.
template <class T, class Out>
Result<bool, std::string> stored_into(const ColumnFill& fill, const table::Table& t,
                                      std::size_t col, std::uint64_t total, Out& out) {
  const std::uint64_t n = t.nrow();
  if constexpr (std::is_same_v<T, bool>) {
    std::vector<std::uint8_t> bytes(total);
    Result<bool, std::string> served = fill(t, col, 0, n, bytes.data());
    if (served && *served) {
      for (std::uint64_t k = 0; k < total; ++k) out[k] = bytes[k] != 0;
    }
    return served;
  } else {
    return fill(t, col, 0, n, &out[0]);
  }
}

// The cells at `rows` of `cells` (per_cell elements each), in that order.
ArrayData picked_cells(const ArrayData& cells, const Rows& rows, std::uint64_t per_cell) {
  return std::visit(
      [&](const auto& src) -> ArrayData {
        using V = std::decay_t<decltype(src)>;
        V out(rows.size() * per_cell);
        for (std::size_t k = 0; k < rows.size(); ++k) {
          std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(rows[k] * per_cell), per_cell,
                      out.begin() + static_cast<std::ptrdiff_t>(k * per_cell));
        }
        return out;
      },
      cells.items);
}

// Cell k of `values` (per_cell elements each) into cell rows[k] of `into`;
// both of one kind.
void scatter_cells(ArrayData& into, const ArrayData& values, std::span<const std::uint64_t> rows,
                   std::uint64_t per_cell) {
  std::visit(
      [&](auto& dst) {
        using V = std::decay_t<decltype(dst)>;
        const V& src = std::get<V>(values.items);
        for (std::size_t k = 0; k < rows.size(); ++k) {
          std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(k * per_cell), per_cell,
                      dst.begin() + static_cast<std::ptrdiff_t>(rows[k] * per_cell));
        }
      },
      into.items);
}

// Whole-column update of a fixed-shape array column from another such
// column (`SET A = B`) with cells of the same shape: both read whole
// through the column fill, the selected cells' elements converted as a cell
// converts them (coerce_elements, coerce_to's rule for array elements),
// laid over the column's stored cells and written as one run. Expressions
// over arrays are evaluated row by row. False when this does not apply; the
// caller then goes row by row.
Result<bool, TaqlError> assign_whole_cells(const ColumnFill& fill, const table::Table& t,
                                           table::WritableTable& w, std::size_t col, const Expr& e,
                                           const Rows& rows) {
  if (!fill || !e.names_column()) return false;
  const std::optional<std::size_t> from = find_column(t.desc(), e.text);
  if (!from) return false;
  const std::optional<CellExtents> to_cells = fixed_array_cells(t.desc().columns[col]);
  const std::optional<CellExtents> from_cells = fixed_array_cells(t.desc().columns[*from]);
  // Cells of another shape go by the copy, which refuses them as a cell
  // write does.
  if (!to_cells || !from_cells || to_cells->shape != from_cells->shape) return false;
  const std::uint64_t m = to_cells->elements;
  const std::uint64_t n = t.nrow();
  // Every row, in order (the rows are distinct): the new cells are the column.
  const bool every = rows.size() == n && std::is_sorted(rows.begin(), rows.end());
  const std::optional<record::ArrayKind> kind =
      record::array_kind_for(t.desc().columns[col].data_type);
  const auto total = checked_mul(n, m);
  if (!kind || !total || *total > PTRDIFF_MAX / 16) return false;
  if (kind == record::array_kind_for(t.desc().columns[*from].data_type)) {
    // Elements of the column's own kind need no conversion: laid straight
    // where they go, the source read there whole when it replaces every
    // cell, else over the column's stored cells.
    std::optional<ArrayData> source;
    if (!every) {
      TRY_ASSIGN(source, filled_cells(fill, t, *from, m));
      if (!source) return false;
    }
    std::optional<std::string> failed;
    TRY_ASSIGN(bool done, put_laid(w, col, n, to_cells->shape, *kind, *total, [&](auto& out) {
                 using T = element_of<decltype(out)>;
                 if constexpr (std::is_same_v<T, std::string>) {
                   return false;
                 } else {
                   Result<bool, std::string> served =
                       stored_into<T>(fill, t, every ? *from : col, *total, out);
                   if (!served) failed = served.error();
                   if (!served || !*served) return false;
                   if (!every) {
                     const auto& src = std::get<std::vector<T>>(source->items);
                     for (const std::uint64_t r : rows) {
                       for (std::uint64_t j = 0; j < m; ++j) out[r * m + j] = src[r * m + j];
                     }
                   }
                   return true;
                 }
               }));
    if (failed) return Err(TaqlError::eval(*failed));
    return done;
  }
  TRY_ASSIGN(std::optional<ArrayData> source, filled_cells(fill, t, *from, m));
  if (!source) return false;
  ArrayData chosen = every ? std::move(*source) : picked_cells(*source, rows, m);
  source.reset();
  const tabledesc::ColumnDesc& desc = t.desc().columns[col];
  // The first selected cell, for the refusal of elements the column does
  // not take (complex into real): reported as a cell of them reports it.
  ArrayData first = picked_cells(chosen, Rows{every ? rows[0] : 0}, m);
  auto fresh = coerce_elements(desc.data_type, std::move(chosen));
  if (!fresh) {
    auto refused =
        coerce_to(desc, record::RecordValue(record::ArrayValue{to_cells->shape, std::move(first)}));
    if (!refused) return Err(std::move(refused).error());
    return false;
  }
  ArrayData out;
  if (every) {
    out = std::move(fresh).value();
  } else {
    TRY_ASSIGN(std::optional<ArrayData> base, filled_cells(fill, t, col, m));
    if (!base || base->kind() != fresh->kind()) return false;
    scatter_cells(*base, *fresh, rows, m);
    out = std::move(*base);
  }
  auto put = w.putcol_run(col, 0, n, to_cells->shape, std::move(out));
  if (!put) return Err(TaqlError(put.error()));
  return true;
}

// Whole-column update of a fixed-shape array column with a constant
// (`SET A = 0`, any expression without a column): the constant fills a
// cell of the column's shape, converted by the element rule, that replaces
// every selected cell; with some rows left out, over the column's stored
// cells read through the column fill. Written as one run. False when this
// does not apply; the caller then goes row by row, to the same cells.
Result<bool, TaqlError> assign_constant_cells(EvalCtx& ctx, const ColumnFill& fill,
                                              const table::Table& t, table::WritableTable& w,
                                              std::size_t col, const Expr& e, const Rows& rows) {
  const tabledesc::ColumnDesc& desc = t.desc().columns[col];
  const std::optional<CellExtents> cells = fixed_array_cells(desc);
  if (!cells) return false;
  std::optional<Column> constant = ctx.eval_all(e);
  if (!constant || !constant->broadcast || !constant->is_numbers()) return false;
  TRY_ASSIGN(record::RecordValue one, filled_cell(desc, constant->at(0).to_record(), cells->shape));
  const ArrayData& cell = one.array()->data;
  const std::uint64_t n = t.nrow();
  const std::uint64_t m = cells->elements;
  // Every row, in order (the rows are distinct): nothing stored stays.
  const bool every = rows.size() == n && std::is_sorted(rows.begin(), rows.end());
  const auto total = checked_mul(n, m);
  if ((!every && !fill) || !total || *total > PTRDIFF_MAX / 16) return false;
  std::optional<std::string> failed;
  TRY_ASSIGN(bool done, put_laid(w, col, n, cells->shape, cell.kind(), *total, [&](auto& out) {
               using T = element_of<decltype(out)>;
               if constexpr (std::is_same_v<T, std::string>) {
                 return false;
               } else {
                 const auto& src = std::get<std::vector<T>>(cell.items);
                 if (!every) {
                   // The stored cells first.
                   Result<bool, std::string> served = stored_into<T>(fill, t, col, *total, out);
                   if (!served) failed = served.error();
                   if (!served || !*served) return false;
                 }
                 const auto put_cell = [&](std::uint64_t r) {
                   for (std::uint64_t j = 0; j < m; ++j) out[r * m + j] = src[j];
                 };
                 if (every) {
                   for (std::uint64_t r = 0; r < n; ++r) put_cell(r);
                 } else {
                   for (const std::uint64_t r : rows) put_cell(r);
                 }
                 return true;
               }
             }));
  if (failed) return Err(TaqlError::eval(*failed));
  return done;
}

// `SET A = B` with B a stored column: each selected row takes B's cell as
// the opened table holds it, converted as a cell converts (coerce_to). An
// expression's value holds arrays flat and records as text; the cell keeps
// its shape (cells of a column without a fixed shape may each have their
// own), a record stays a record and a cell that holds no array stays so.
// False when the expression is not the name of an array or record column.
Result<bool, TaqlError> assign_copied_cells(const table::Table& t, table::WritableTable& w,
                                            std::size_t col, const Expr& e, const Rows& rows) {
  if (!e.names_column()) return false;
  const std::optional<std::size_t> from = find_column(t.desc(), e.text);
  // Scalars lose nothing on the way through a value.
  if (!from || t.desc().columns[*from].kind.is_scalar()) return false;
  const tabledesc::ColumnDesc& desc = w.desc().columns[col];
  const std::uint64_t n = t.nrow();
  // A few rows of a large table are read one by one; otherwise the whole
  // column at once.
  std::vector<record::RecordValue> all;
  const bool whole = rows.size() * 8 >= n;
  if (whole) {
    auto got = t.getcol(*from, 0, n);
    if (!got) return Err(TaqlError(got.error()));
    all = std::move(got).value();
  }
  for (const std::uint64_t r : rows) {
    record::RecordValue cell;
    if (whole) {
      if (r >= all.size()) return Err(TaqlError::eval(fmt::format("row {} is out of range", r)));
      cell = std::move(all[r]);  // the selected rows are distinct
    } else {
      auto got = t.getcell(*from, r);
      if (!got) return Err(TaqlError(got.error()));
      cell = std::move(got).value();
    }
    TRY_ASSIGN(record::RecordValue stored, coerce_to(desc, std::move(cell)));
    auto put = w.putcell(col, r, std::move(stored));
    if (!put) return Err(TaqlError(put.error()));
  }
  return true;
}

// The array columns `e` names, in the order it names them (each once).
void named_array_columns(const tabledesc::TableDesc& desc, const Expr& e,
                         std::vector<std::size_t>& out) {
  if (e.names_column()) {
    const std::optional<std::size_t> c = find_column(desc, e.text);
    if (c && desc.columns[*c].kind.is_array() &&
        std::find(out.begin(), out.end(), *c) == out.end()) {
      out.push_back(*c);
    }
  }
  for (const ExprPtr& a : e.args) {
    if (a) named_array_columns(desc, *a, out);
  }
}

// The shape a value computed for one row takes in an array column without
// a fixed shape (coerce_to shapes values for one with a fixed shape), for
// the values that carry none of their own:
//   - a scalar fills a cell of the shape of the column's own cell at that
//     row (`SET FLAG = FALSE`);
//   - an expression's flat array (expressions compute arrays element by
//     element and do not keep shapes), in a column whose cells have more
//     than one axis, takes the shape of the first cell at the same row,
//     among those of the array columns the expression names and then the
//     column's own, that has as many elements and the column's number of
//     axes (`SET DATA = DATA * 2` keeps every cell's shape).
// Other values, and values no cell gives a shape, are left to coerce_to,
// which refuses what breaks the column's shape rule.
class RowShapes {
 public:
  RowShapes(const table::Table& t, std::size_t col, const Expr& e)
      : t_(t), col_(col), desc_(t.desc().columns[col]) {
    active_ = desc_.kind.is_array() && !table::fixed_cell_shape(desc_);
    if (!active_ || desc_.ndim < 2) return;
    named_array_columns(t.desc(), e, sources_);
    if (std::find(sources_.begin(), sources_.end(), col) == sources_.end()) {
      sources_.push_back(col);
    }
  }

  Result<void, TaqlError> apply(std::uint64_t row, record::RecordValue& value) const {
    if (!active_) return ok;
    record::ArrayValue* a = value.array();
    if (!a) {
      if (value.record() || value.table()) return ok;
      auto cell = t_.getcell(col_, row);
      if (!cell) return Err(TaqlError(cell.error()));
      const record::ArrayValue* own = cell->array();
      if (!own || table::holds_no_array(*own)) return ok;
      TRY_ASSIGN(value, filled_cell(desc_, value, own->shape));
      return ok;
    }
    if (a->shape.size() != 1) return ok;
    for (const std::size_t c : sources_) {
      auto cell = t_.getcell(c, row);
      if (!cell) return Err(TaqlError(cell.error()));
      const record::ArrayValue* from = cell->array();
      if (from && from->shape.size() == static_cast<std::size_t>(desc_.ndim) &&
          from->data.size() == a->data.size()) {
        a->shape = from->shape;
        return ok;
      }
    }
    return ok;
  }

 private:
  const table::Table& t_;
  std::size_t col_;
  const tabledesc::ColumnDesc& desc_;
  bool active_ = false;
  std::vector<std::size_t> sources_;
};

Result<void, TaqlError> assign_rows(EvalCtx& ctx, table::WritableTable& w, std::size_t col,
                                    const Expr& e, const Rows& rows) {
  const tabledesc::ColumnDesc& desc = w.desc().columns[col];
  const RowShapes shape_of(ctx.table(), col, e);
  for (std::uint64_t r : rows) {
    TRY_ASSIGN(TqValue v, ctx.eval_row(e, r));
    record::RecordValue value = v.to_record();
    TRY(shape_of.apply(r, value));
    TRY_ASSIGN(record::RecordValue cell, coerce_to(desc, std::move(value)));
    auto put = w.putcell(col, r, std::move(cell));
    if (!put) return Err(TaqlError(put.error()));
  }
  return ok;
}

// --- Large tables: rows a range at a time ------------------------------------

// Bytes of one cell of `desc` as the ranges are sized: a fixed-shape array's
// elements, 16 for a scalar, 4 KiB for any other cell.
std::uint64_t range_cell_bytes(const tabledesc::ColumnDesc& desc) {
  if (const std::optional<CellExtents> cells = fixed_array_cells(desc)) {
    const std::optional<record::ArrayKind> kind = record::array_kind_for(desc.data_type);
    const std::uint64_t e = kind ? std::max<std::uint64_t>(record::element_size(*kind), 1) : 8;
    return std::max<std::uint64_t>(cells->elements * e, 1);
  }
  return desc.kind.is_scalar() ? 16 : 4096;
}

// One assignment over a range of rows: lay(a, b, sel, out) writes the new
// cells of rows a .. b - 1 into `out` (selected rows `sel`, ascending, their
// new values, the others their stored ones), (b - a) * per_cell elements of
// the column's kind in the column fill's layout (native order, Bool one
// byte an element), `out` aligned for them: a window of the column's new
// file or the buffer of a run. Or, where the assignment puts its cells one
// by one, `put` does for the selected rows.
using RangeLay = std::function<Result<void, TaqlError>(std::uint64_t a, std::uint64_t b,
                                                       std::span<const std::uint64_t> sel,
                                                       std::span<std::byte> out)>;
using RangePut = std::function<Result<void, TaqlError>(std::span<const std::uint64_t> sel)>;

struct RangeAssign {
  std::size_t col = 0;
  record::ArrayKind kind = record::ArrayKind::Double;  // of what lay writes
  RangeLay lay;                                        // each range's cells into a span, or
  RangePut put;                                        // cells one by one
  std::optional<std::vector<std::uint32_t>> shape;     // of a run's cells
  std::uint64_t per_cell = 1;
};

// Bytes of an element as a lay writes it; 0 for String.
std::uint64_t laid_element_size(record::ArrayKind k) {
  return k == record::ArrayKind::Bool ? 1 : record::element_size(k);
}

// Elements first .. first + count - 1 of `src` written from element `at` of
// `out` as a lay writes them.
void put_elements(const ArrayData& src, std::uint64_t first, std::uint64_t count,
                  std::span<std::byte> out, std::uint64_t at) {
  std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          for (std::uint64_t k = 0; k < count; ++k)
            out[at + k] = std::byte{static_cast<unsigned char>(v[first + k] ? 1 : 0)};
        } else if constexpr (!std::is_same_v<T, std::string>) {
          std::memcpy(out.data() + at * sizeof(T), v.data() + first, count * sizeof(T));
        }
      },
      src.items);
}

// Rows a .. b - 1 of column `col` read through the fill into `out`.
Result<void, TaqlError> fill_range(const ColumnFill& fill, const table::Table& t, std::size_t col,
                                   std::uint64_t a, std::uint64_t b, std::span<std::byte> out) {
  Result<bool, std::string> served = fill(t, col, a, b - a, out.data());
  if (!served) return Err(TaqlError::eval(served.error()));
  if (!*served)
    return Err(
        TaqlError::eval(fmt::format("UPDATE: cannot read column {}", t.desc().columns[col].name)));
  return ok;
}

// `cell` written over and over into `out`: copied once, then what is
// written copied after itself.
void repeat_cell(std::span<const std::byte> cell, std::span<std::byte> out) {
  if (out.empty()) return;
  std::memcpy(out.data(), cell.data(), cell.size());
  for (std::size_t done = cell.size(); done < out.size();) {
    const std::size_t k = std::min(done, out.size() - done);
    std::memcpy(out.data() + done, out.data(), k);
    done += k;
  }
}

// The assignment `col = e` over ranges of rows, taking the whole-column
// routes where they apply (see assign_whole, assign_whole_cells,
// assign_constant_cells, assign_copied_cells), else row by row.
Result<RangeAssign, TaqlError> range_assign(EvalCtx& ctx, const ColumnFill& fill,
                                            const table::Table& t, table::WritableTable& w,
                                            std::size_t col, const Expr& e, bool every) {
  const tabledesc::ColumnDesc& desc = t.desc().columns[col];
  const std::optional<record::ArrayKind> kind = record::array_kind_for(desc.data_type);
  const std::uint64_t n = t.nrow();
  RangeAssign out;
  out.col = col;
  // A numeric scalar column from an expression over whole typed columns.
  if (numeric_scalar_column(desc) && kind) {
    std::optional<Column> fresh = ctx.eval_all(e);
    const Column* old = nullptr;
    bool usable = fresh && fresh->is_numbers() && (fresh->broadcast || fresh->size() == n);
    if (usable && !every) {
      auto got = ctx.column(desc.name);
      usable = got && !(*got)->broadcast && (*got)->size() == n;
      if (usable) old = *got;
    }
    if (usable) {
      auto shared = std::make_shared<Column>(std::move(*fresh));
      const record::ArrayKind k = *kind;
      out.kind = k;
      out.lay = [shared, old, k, every](std::uint64_t a, std::uint64_t b,
                                        std::span<const std::uint64_t> sel,
                                        std::span<std::byte> dst) -> Result<void, TaqlError> {
        bool done = false;
        std::visit(
            [&](const auto& kind_of) {
              using T = typename std::decay_t<decltype(kind_of)>::value_type;
              if constexpr (std::is_arithmetic_v<T>) {
                using Laid = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
                if (dst.size() != (b - a) * sizeof(Laid) ||
                    reinterpret_cast<std::uintptr_t>(dst.data()) % alignof(Laid) != 0)
                  return;
                Laid* laid = reinterpret_cast<Laid*>(dst.data());
                done = lay_rows<T>(laid, *shared, old, sel, every, a, b);
              }
            },
            ArrayData::empty(k).items);
        if (!done) return Err(TaqlError::eval("UPDATE: the column does not hold numbers"));
        return ok;
      };
      return out;
    }
  }
  // A fixed-shape array column from a constant or from a column of cells of
  // its shape, both served by the fill.
  const std::optional<CellExtents> cells = fixed_array_cells(desc);
  if (cells && kind && fill && t.raw_column_supported(col) && laid_element_size(*kind) > 0) {
    const std::uint64_t m = cells->elements;
    const std::uint64_t element = laid_element_size(*kind);
    out.kind = *kind;
    out.shape = cells->shape;
    out.per_cell = m;
    std::optional<Column> constant = ctx.eval_all(e);
    if (constant && constant->broadcast && constant->is_numbers()) {
      TRY_ASSIGN(record::RecordValue one,
                 filled_cell(desc, constant->at(0).to_record(), cells->shape));
      const ArrayData& value = one.array()->data;
      if (value.kind() == *kind && value.size() == m) {
        // The cell's bytes, repeated over every row or put at the selected
        // rows over the stored cells.
        auto cell = std::make_shared<std::vector<std::byte>>(m * element);
        put_elements(value, 0, m, *cell, 0);
        out.lay = [&fill, &t, cell, col, every](
                      std::uint64_t a, std::uint64_t b, std::span<const std::uint64_t> sel,
                      std::span<std::byte> dst) -> Result<void, TaqlError> {
          const std::size_t c = cell->size();
          if (every) {
            repeat_cell(*cell, dst);
            return ok;
          }
          TRY(fill_range(fill, t, col, a, b, dst));
          for (const std::uint64_t r : sel) std::memcpy(dst.data() + (r - a) * c, cell->data(), c);
          return ok;
        };
        return out;
      }
    }
    const std::optional<std::size_t> from =
        e.names_column() ? find_column(t.desc(), e.text) : std::nullopt;
    const std::optional<CellExtents> from_cells =
        from ? fixed_array_cells(t.desc().columns[*from]) : std::nullopt;
    if (from && from_cells && from_cells->shape == cells->shape && t.raw_column_supported(*from)) {
      const std::size_t src = *from;
      const std::uint64_t c = m * element;
      if (record::array_kind_for(t.desc().columns[src].data_type) == kind) {
        // Cells of the column's own kind: read where they go when they
        // replace every cell, else copied over the stored cells.
        out.lay = [&fill, &t, col, src, c, every](
                      std::uint64_t a, std::uint64_t b, std::span<const std::uint64_t> sel,
                      std::span<std::byte> dst) -> Result<void, TaqlError> {
          if (every) return fill_range(fill, t, src, a, b, dst);
          TRY(fill_range(fill, t, col, a, b, dst));
          std::vector<std::byte> source(dst.size());
          TRY(fill_range(fill, t, src, a, b, source));
          for (const std::uint64_t r : sel)
            std::memcpy(dst.data() + (r - a) * c, source.data() + (r - a) * c, c);
          return ok;
        };
        return out;
      }
      // Cells of another kind, converted as a cell converts them.
      out.lay = [&fill, &t, &desc, col, src, m, every, shape = cells->shape](
                    std::uint64_t a, std::uint64_t b, std::span<const std::uint64_t> sel,
                    std::span<std::byte> dst) -> Result<void, TaqlError> {
        // A range without selected rows (laid into the file too) keeps its
        // stored cells.
        if (!every && sel.empty()) return fill_range(fill, t, col, a, b, dst);
        TRY_ASSIGN(std::optional<ArrayData> source, filled_range(fill, t, src, a, b, m));
        if (!source)
          return Err(TaqlError::eval(
              fmt::format("UPDATE: cannot read column {}", t.desc().columns[src].name)));
        Rows at;
        for (const std::uint64_t r : sel) at.push_back(r - a);
        ArrayData chosen = every ? std::move(*source) : picked_cells(*source, at, m);
        source.reset();
        ArrayData first = picked_cells(chosen, Rows{0}, m);
        auto converted = coerce_elements(desc.data_type, std::move(chosen));
        if (!converted) {
          auto refused =
              coerce_to(desc, record::RecordValue(record::ArrayValue{shape, std::move(first)}));
          if (!refused) return Err(std::move(refused).error());
          return Err(TaqlError::eval(converted.error()));
        }
        const ArrayData& fresh = *converted;
        if (fresh.kind() != record::array_kind_for(desc.data_type) || fresh.size() != at.size() * m)
          return Err(TaqlError::eval(
              fmt::format("UPDATE: cannot read column {}", t.desc().columns[col].name)));
        if (every) {
          put_elements(fresh, 0, fresh.size(), dst, 0);
          return ok;
        }
        TRY(fill_range(fill, t, col, a, b, dst));
        for (std::size_t k = 0; k < at.size(); ++k) put_elements(fresh, k * m, m, dst, at[k] * m);
        return ok;
      };
      return out;
    }
  }
  out.shape.reset();
  out.per_cell = 1;
  // Cells copied from an array or record column, one by one.
  if (e.names_column()) {
    const std::optional<std::size_t> from = find_column(t.desc(), e.text);
    if (from && !t.desc().columns[*from].kind.is_scalar()) {
      const std::size_t src = *from;
      out.put = [&t, &w, col, src](std::span<const std::uint64_t> sel) -> Result<void, TaqlError> {
        const tabledesc::ColumnDesc& to = w.desc().columns[col];
        for (const std::uint64_t r : sel) {
          auto got = t.getcell(src, r);
          if (!got) return Err(TaqlError(got.error()));
          TRY_ASSIGN(record::RecordValue stored, coerce_to(to, std::move(got).value()));
          auto put = w.putcell(col, r, std::move(stored));
          if (!put) return Err(TaqlError(put.error()));
        }
        return ok;
      };
      return out;
    }
  }
  auto shapes = std::make_shared<RowShapes>(t, col, e);
  out.put = [&ctx, &w, &e, col,
             shapes](std::span<const std::uint64_t> sel) -> Result<void, TaqlError> {
    const tabledesc::ColumnDesc& to = w.desc().columns[col];
    for (const std::uint64_t r : sel) {
      TRY_ASSIGN(TqValue v, ctx.eval_row(e, r));
      record::RecordValue value = v.to_record();
      TRY(shapes->apply(r, value));
      TRY_ASSIGN(record::RecordValue cell, coerce_to(to, std::move(value)));
      auto put = w.putcell(col, r, std::move(cell));
      if (!put) return Err(TaqlError(put.error()));
    }
    return ok;
  };
  return out;
}

// The run of an assignment laid straight into a new file beside the data
// file that holds the column's cells back to back (column_region), a range
// at a time, so that the commit takes that file as it is; none where the
// column is not stored so, or the file cannot be made.
Result<std::shared_ptr<const table::SpilledElements>, TaqlError> lay_into_file(
    table::WritableTable& w, const RangeAssign& a, std::span<const std::uint64_t> rows,
    std::uint64_t n, std::uint64_t range_rows) {
  const tabledesc::ColumnDesc& desc = w.desc().columns[a.col];
  const std::optional<record::ArrayKind> kind = record::array_kind_for(desc.data_type);
  if (!a.lay || !kind || record::element_size(*kind) == 0) return nullptr;
  const std::optional<table::ColumnRegion> region = table::column_region_named(w, desc.name);
  const std::uint64_t cell = a.per_cell * record::element_size(*kind);
  if (!region || region->cell_bytes != cell) return nullptr;
  std::optional<TaqlError> failed;
  std::size_t next = 0;  // the first selected row not laid yet
  const std::shared_ptr<table::ColumnImage> image = table::ColumnImage::open(*region, n);
  if (!image) return nullptr;
  auto spill = image->write(*kind, 0, n * cell, range_rows * cell,
                            [&](std::uint64_t from, std::span<std::byte> out) {
                              if (out.size() % cell != 0) return false;
                              const std::uint64_t lo = from / cell;
                              const std::uint64_t hi = lo + out.size() / cell;
                              std::size_t end = next;
                              while (end < rows.size() && rows[end] < hi) ++end;
                              auto laid = a.lay(lo, hi, rows.subspan(next, end - next), out);
                              next = end;
                              if (!laid) {
                                failed = std::move(laid).error();
                                return false;
                              }
                              return true;
                            });
  if (failed) return Err(std::move(*failed));
  return spill;
}

// The cells of rows a .. b - 1 as `as` lays them, in a run of its kind.
Result<ArrayData, TaqlError> laid_run(const RangeAssign& as, std::uint64_t a, std::uint64_t b,
                                      std::span<const std::uint64_t> sel) {
  const auto count = checked_mul(b - a, as.per_cell);
  if (!count || *count > PTRDIFF_MAX / 16)
    return Err(TaqlError::eval("UPDATE: a range of cells could not be laid out"));
  ArrayData run = ArrayData::empty(as.kind);
  Result<void, TaqlError> laid =
      Err(TaqlError::eval("UPDATE: a range of cells could not be laid out"));
  std::visit(
      [&](auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          std::vector<std::uint8_t> bytes(*count);
          laid = as.lay(a, b, sel, std::as_writable_bytes(std::span(bytes)));
          if (laid) v.assign(bytes.begin(), bytes.end());
        } else if constexpr (!std::is_same_v<T, std::string>) {
          v.resize(*count);
          laid = as.lay(a, b, sel, std::as_writable_bytes(std::span(v)));
        }
      },
      run.items);
  TRY(laid);
  return run;
}

// UPDATE of a table too large to lay out whole: the selected rows (sorted)
// a range of rows at a time, each range's new cells written by a round of
// the flush (WritableTable::flush_round) before the next is made, all
// committed together. Columns stored back to back in a data file of their
// own are laid into a new file beside it first and taken as it by the
// commit. Every expression reads the table as it was before the statement:
// the rounds write only rows already evaluated.
Result<void, TaqlError> update_in_ranges(EvalCtx& ctx, const ColumnFill& fill,
                                         const table::Table& t, Edit& edit,
                                         const std::vector<std::size_t>& cols,
                                         const std::vector<Assignment>& sets, Rows rows,
                                         std::uint64_t range_rows) {
  table::WritableTable& w = edit.writable();
  const std::uint64_t n = t.nrow();
  std::sort(rows.begin(), rows.end());
  const bool every = rows.size() == n;
  std::vector<RangeAssign> assigns;
  for (std::size_t k = 0; k < sets.size(); ++k) {
    TRY_ASSIGN(RangeAssign a, range_assign(ctx, fill, t, w, cols[k], *sets[k].expr, every));
    assigns.push_back(std::move(a));
  }
  // Laid into files first, while nothing is written yet; put after the
  // rounds, so that no round patches them.
  std::vector<std::pair<std::size_t, std::shared_ptr<const table::SpilledElements>>> laid;
  std::vector<std::uint8_t> in_file(assigns.size(), 0);
  for (std::size_t k = 0; k < assigns.size(); ++k) {
    if (std::count(cols.begin(), cols.end(), cols[k]) != 1) continue;
    TRY_ASSIGN(auto spill, lay_into_file(w, assigns[k], rows, n, range_rows));
    if (!spill) continue;
    laid.emplace_back(k, std::move(spill));
    in_file[k] = 1;
  }
  std::size_t next = 0;
  for (std::uint64_t a = 0; a < n && laid.size() < assigns.size(); a += range_rows) {
    const std::uint64_t b = std::min(n, a + range_rows);
    std::size_t end = next;
    while (end < rows.size() && rows[end] < b) ++end;
    const std::span<const std::uint64_t> sel(rows.data() + next, end - next);
    next = end;
    if (sel.empty()) continue;
    for (std::size_t k = 0; k < assigns.size(); ++k) {
      if (in_file[k]) continue;
      const RangeAssign& as = assigns[k];
      if (as.put) {
        TRY(as.put(sel));
        continue;
      }
      TRY_ASSIGN(ArrayData run, laid_run(as, a, b, sel));
      auto put = w.putcol_run(as.col, a, b - a, as.shape, std::move(run));
      if (!put) return Err(TaqlError(put.error()));
    }
    if (b < n) TRY(edit.round());
  }
  for (auto& [k, spill] : laid) {
    auto put = w.putcol_run(assigns[k].col, 0, n, assigns[k].shape, std::move(spill));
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
  TRY_ASSIGN(Edit edit, Edit::begin(target.dir, options));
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
    std::uint64_t row_bytes = 0;
    for (const std::size_t c : cols) row_bytes += range_cell_bytes(t.desc().columns[c]);
    const std::uint64_t range_rows =
        std::max<std::uint64_t>(1, std::max<std::uint64_t>(2 * options.batch_bytes, 1) / row_bytes);
    if (!rows.empty() && t.nrow() > range_rows) {
      TRY(update_in_ranges(ctx, options.fill, t, edit, cols, sets, std::move(rows),
                           range_rows));
    } else if (!rows.empty()) {
      for (std::size_t k = 0; k < sets.size(); ++k) {
        const tabledesc::ColumnDesc& desc = t.desc().columns[cols[k]];
        TRY_ASSIGN(bool whole,
                   assign_whole(ctx, edit.writable(), cols[k], desc, *sets[k].expr, rows));
        if (!whole) {
          TRY_ASSIGN(whole, assign_whole_cells(options.fill, t, edit.writable(), cols[k],
                                               *sets[k].expr, rows));
        }
        if (!whole) {
          TRY_ASSIGN(whole, assign_constant_cells(ctx, options.fill, t, edit.writable(), cols[k],
                                                  *sets[k].expr, rows));
        }
        if (!whole) {
          TRY_ASSIGN(whole, assign_copied_cells(t, edit.writable(), cols[k], *sets[k].expr, rows));
        }
        if (!whole) TRY(assign_rows(ctx, edit.writable(), cols[k], *sets[k].expr, rows));
      }
    }
  } catch (const std::bad_alloc&) {
    return Err(TaqlError::eval("out of memory running the update"));
  }
  TRY(check_opens(options));
  TRY(edit.commit());
  return TaqlTable{};
}

}  // namespace tessaryl::taql
