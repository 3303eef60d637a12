/*
 * Implements a column that holds its cells in one of two ways: as one contiguous typed run or as a
 * list of values. The methods look at run_ first and branch on it. In a run, row r starts at
 * element r * per_cell_, so per_cell_ and nrow_, both set in typed(), must stay in step with the
 * run whenever rows are copied or dropped.
 */
#include "core/taql/result.hpp"

#include <type_traits>

namespace tessaryl::taql {

using record::ArrayData;
using record::ArrayValue;
using record::RecordValue;

ResultColumn ResultColumn::typed(ArrayData data,
                                 std::optional<std::vector<std::uint32_t>> cell_shape) {
  ResultColumn c;
  std::size_t per_cell = 1;
  // The cell size is the product of the axes: shape {2, 3} gives 6, so a run of 12 elements is 2
  // rows. Without a shape it stays 1, one element per row.
  if (cell_shape) {
    for (std::uint32_t e : *cell_shape) per_cell *= e;
  }
  c.per_cell_ = per_cell;
  c.nrow_ = per_cell == 0 ? 0 : data.size() / per_cell;
  c.run_ = std::move(data);
  c.shape_ = std::move(cell_shape);
  return c;
}

RecordValue ResultColumn::cell(std::size_t row) const {
  if (!run_) return cells_[row];
  return std::visit(
      [&](const auto& v) -> RecordValue {
        using E = typename std::decay_t<decltype(v)>::value_type;
        const std::size_t at = row * per_cell_;
        if (!shape_) {
          // Indexing a vector of bool yields a proxy object, so the cast makes a plain bool first.
          if constexpr (std::is_same_v<E, bool>) {
            return RecordValue(static_cast<bool>(v[at]));
          } else {
            return RecordValue(v[at]);
          }
        }
        ArrayValue a;
        a.shape = *shape_;
        a.data = ArrayData(std::vector<E>(v.begin() + static_cast<std::ptrdiff_t>(at),
                                          v.begin() + static_cast<std::ptrdiff_t>(at + per_cell_)));
        return RecordValue(std::move(a));
      },
      run_->items);
}

std::vector<RecordValue> ResultColumn::take_cells() && {
  if (!run_) return std::move(cells_);
  std::vector<RecordValue> out;
  out.reserve(nrow_);
  for (std::size_t r = 0; r < nrow_; ++r) out.push_back(cell(r));
  return out;
}

ResultColumn ResultColumn::slice(std::size_t from, std::size_t n) const {
  if (!run_) {
    const auto first = cells_.begin() + static_cast<std::ptrdiff_t>(from);
    return ResultColumn(std::vector<RecordValue>(first, first + static_cast<std::ptrdiff_t>(n)));
  }
  ArrayData part = std::visit(
      [&](const auto& v) -> ArrayData {
        const auto first = v.begin() + static_cast<std::ptrdiff_t>(from * per_cell_);
        return ArrayData(
            std::decay_t<decltype(v)>(first, first + static_cast<std::ptrdiff_t>(n * per_cell_)));
      },
      run_->items);
  return typed(std::move(part), shape_);
}

void ResultColumn::keep_rows(std::span<const std::size_t> rows) {
  if (!run_) {
    std::vector<RecordValue> kept;
    kept.reserve(rows.size());
    for (std::size_t r : rows) kept.push_back(cells_[r]);
    cells_ = std::move(kept);
    return;
  }
  std::visit(
      [&](auto& v) {
        std::decay_t<decltype(v)> kept;
        kept.reserve(rows.size() * per_cell_);
        for (std::size_t r : rows) {
          const auto from = v.begin() + static_cast<std::ptrdiff_t>(r * per_cell_);
          kept.insert(kept.end(), from, from + static_cast<std::ptrdiff_t>(per_cell_));
        }
        v = std::move(kept);
      },
      run_->items);
  // size() reads nrow_ for a typed column, so it has to follow the new run.
  nrow_ = rows.size();
}

bool operator==(const ResultColumn& a, const ResultColumn& b) {
  if (a.size() != b.size()) return false;
  // Two runs compare as blocks; only a mixed pair needs a value built per cell.
  if (a.run_ && b.run_) return a.shape_ == b.shape_ && *a.run_ == *b.run_;
  if (!a.run_ && !b.run_) return a.cells_ == b.cells_;
  for (std::size_t r = 0; r < a.size(); ++r) {
    if (!(a.cell(r) == b.cell(r))) return false;
  }
  return true;
}

}  // namespace tessaryl::taql
