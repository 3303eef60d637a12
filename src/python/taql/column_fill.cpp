/*
 * Two fills that copy column cells straight into a buffer the caller owns, one for a range of
 * consecutive rows and one for a list of rows. Each first checks whether the column's type, cell
 * shape and size suit a raw copy. A result of false means the fill declined and the caller needs
 * another way to get the cells; an error means the copy itself failed. The range fill goes through
 * a NumPy view of the buffer, the row-list fill through plain bytes.
 */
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
        // Only the cell at `start` gives the shape here; a later cell that differs shows up as
        // Fill::Differs below.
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
    // Elements, not bytes: 10 rows of shape [4, 2] give per_cell 8 and total 80. The count becomes
    // a signed ssize_t below, hence the PTRDIFF_MAX bound.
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
    const bool fixed = table::fixed_cell_shape(desc);
    if (fixed && !t.raw_column_supported(column)) return false;
    // Unlike the range fill, no shape is looked up here: the caller must give one when the
    // description does not fix it. For a fixed shape the caller's is ignored.
    if (desc.kind.is_array() && !fixed && !shape) return false;
    const std::vector<std::int64_t>* cell_shape = fixed ? nullptr : shape;
    // The plan sees only how many rows there are; its byte count sizes the span over `out`.
    const table::StoredStretch all{0, rows.size()};
    const std::optional<table::RawFillPlan> plan =
        table::plan_raw_fill(t, column, std::span(&all, 1), cell_shape);
    if (!plan || plan->bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) return false;
    // Nothing from here on touches a Python object, so the lock can be given up.
    py::gil_scoped_release nogil;
    auto filled = table::fill_raw_rows(
        t, column, rows,
        std::span(static_cast<std::byte*>(out), static_cast<std::size_t>(plan->bytes)), cell_shape);
    if (!filled) return Err(filled.error().message());
    return *filled == table::RawFill::Served;
  };
}

}  // namespace tessaryl::python
