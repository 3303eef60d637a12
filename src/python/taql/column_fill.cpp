#include "python/taql/column_fill.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/checked.hpp"
#include "core/record/data_type.hpp"
#include "python/tables/direct_fill.hpp"

namespace py = pybind11;

namespace tessaryl::python {

taql::ColumnFill direct_column_fill() {
  return [](const table::Table& t, std::size_t column, std::uint64_t start, std::uint64_t n,
            void* out) -> Result<bool, std::string> {
    if (n == 0) return true;
    const tabledesc::ColumnDesc& desc = t.desc().columns[column];
    const auto name = record::data_type_to_np(desc.data_type);
    if (!name) return false;
    // An array column's cells one after another: of the description's shape
    // where it fixes them, else of the shape of the first cell, served only
    // when every cell has it.
    std::uint64_t per_cell = 1;
    std::optional<std::vector<std::int64_t>> shape;
    const bool fixed = table::fixed_cell_shape(desc);
    if (fixed && !t.raw_column_supported(column)) return false;
    if (desc.kind.is_array()) {
      if (!fixed) {
        shape = t.raw_fill_shape(column, start);
        if (!shape) return false;
      }
      const std::vector<std::int64_t>& cell_shape = shape ? *shape : *desc.shape;
      if (cell_shape.empty()) return false;
      const auto p = checked_product<std::int64_t>(cell_shape);
      if (!p || *p == 0) return false;
      per_cell = *p;
    } else if (!desc.kind.is_scalar()) {
      return false;
    }
    const auto total = checked_mul(n, per_cell);
    if (!total || *total > static_cast<std::uint64_t>(PTRDIFF_MAX)) return false;
    const py::dtype dt{std::string(*name)};
    // A view of the engine's buffer: the capsule base keeps NumPy from
    // copying or freeing it.
    py::array view(dt, {static_cast<py::ssize_t>(*total)}, {dt.itemsize()}, out,
                   py::capsule(out, [](void*) {}));
    auto filled = fill_numpy_raw(t, column, start, n, view, shape ? &*shape : nullptr);
    if (filled && *filled == Fill::Differs) return false;
    if (!filled) return Err(std::move(filled).error());
    return *filled == Fill::Served;
  };
}

taql::RowsFill direct_rows_fill() {
  return [](const table::Table& t, std::size_t column, std::span<const std::uint64_t> rows,
            const std::vector<std::int64_t>* shape, void* out) -> Result<bool, std::string> {
    if (rows.empty()) return true;
    if (column >= t.desc().columns.size()) return false;
    const tabledesc::ColumnDesc& desc = t.desc().columns[column];
    const auto name = record::data_type_to_np(desc.data_type);
    if (!name) return false;
    std::uint64_t per_cell = 1;
    const bool fixed = table::fixed_cell_shape(desc);
    if (fixed && !t.raw_column_supported(column)) return false;
    if (desc.kind.is_array()) {
      if (!fixed && !shape) return false;
      const std::vector<std::int64_t>& cell_shape = fixed ? *desc.shape : *shape;
      if (cell_shape.empty()) return false;
      const auto p = checked_product<std::int64_t>(cell_shape);
      if (!p || *p == 0) return false;
      per_cell = *p;
    } else if (!desc.kind.is_scalar()) {
      return false;
    }
    // Runs of consecutive rows, in the order listed.
    std::vector<StoredStretch> stretches;
    const std::uint64_t nrow = t.nrow();
    for (const std::uint64_t r : rows) {
      if (r >= nrow) return false;
      if (!stretches.empty() && stretches.back().start + stretches.back().n == r) {
        ++stretches.back().n;
      } else {
        stretches.push_back({r, 1});
      }
    }
    const auto total = checked_mul(static_cast<std::uint64_t>(rows.size()), per_cell);
    if (!total || *total > static_cast<std::uint64_t>(PTRDIFF_MAX)) return false;
    const py::dtype dt{std::string(*name)};
    const std::vector<std::int64_t>* cell_shape = fixed ? nullptr : shape;
    // Rows scattered over a span not much longer than their list (every
    // other row, a sorted stretch of rows) are copied as the one span, each
    // listed row then taken from it: one walk of the files, not one a row.
    const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
    const std::uint64_t span = *hi - *lo + 1;
    const std::size_t cell = static_cast<std::size_t>(per_cell) * dt.itemsize();
    // Consecutive rows listed last first (a descending sort of a table in
    // ascending order): copied as their stretch, then reversed in place.
    if (stretches.size() > 1 && span == rows.size() && rows.front() == *hi &&
        std::is_sorted(rows.rbegin(), rows.rend())) {
      py::array view(dt, {static_cast<py::ssize_t>(*total)}, {dt.itemsize()}, out,
                     py::capsule(out, [](void*) {}));
      const StoredStretch one{*lo, span};
      auto filled = fill_numpy_raw(t, column, std::span(&one, 1), view, cell_shape);
      if (!filled) return Err(std::move(filled).error());
      if (*filled == Fill::Served) {
        auto* p = static_cast<std::byte*>(out);
        std::vector<std::byte> held(cell);
        for (std::size_t a = 0, b = rows.size() - 1; a < b; ++a, --b) {
          std::memcpy(held.data(), p + a * cell, cell);
          std::memcpy(p + a * cell, p + b * cell, cell);
          std::memcpy(p + b * cell, held.data(), cell);
        }
        return true;
      }
      if (*filled == Fill::Differs) return false;
    }
    if (stretches.size() > 1 && span <= 2 * static_cast<std::uint64_t>(rows.size())) {
      // Not zeroed: the fill writes every byte of it.
      std::unique_ptr<std::byte[]> whole(new std::byte[static_cast<std::size_t>(span) * cell]);
      py::array all(dt, {static_cast<py::ssize_t>(span * per_cell)}, {dt.itemsize()}, whole.get(),
                    py::capsule(whole.get(), [](void*) {}));
      const StoredStretch one{*lo, span};
      auto filled = fill_numpy_raw(t, column, std::span(&one, 1), all, cell_shape);
      if (!filled) return Err(std::move(filled).error());
      if (*filled == Fill::Served) {
        auto* dst = static_cast<std::byte*>(out);
        for (std::size_t k = 0; k < rows.size(); ++k)
          std::memcpy(dst + k * cell, whole.get() + (rows[k] - *lo) * cell, cell);
        return true;
      }
    }
    py::array view(dt, {static_cast<py::ssize_t>(*total)}, {dt.itemsize()}, out,
                   py::capsule(out, [](void*) {}));
    auto filled = fill_numpy_raw(t, column, stretches, view, cell_shape);
    if (filled && *filled == Fill::Differs) return false;
    if (!filled) return Err(std::move(filled).error());
    return *filled == Fill::Served;
  };
}

}  // namespace tessaryl::python
