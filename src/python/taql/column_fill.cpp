#include "python/taql/column_fill.hpp"

#include <pybind11/numpy.h>

#include <string>

#include "core/record/data_type.hpp"
#include "python/tables/direct_fill.hpp"

namespace py = pybind11;

namespace tessaryl::python {

taql::ColumnFill direct_column_fill() {
  return [](const table::Table& t, std::size_t column, std::uint64_t start, std::uint64_t n,
            void* out) -> Result<bool, std::string> {
    if (n == 0) return true;
    if (!t.raw_column_supported(column)) return false;
    const auto name = record::data_type_to_np(t.desc().columns[column].data_type);
    if (!name) return false;
    const py::dtype dt{std::string(*name)};
    // A view of the engine's buffer: the capsule base keeps NumPy from
    // copying or freeing it.
    py::array view(dt, {static_cast<py::ssize_t>(n)}, {dt.itemsize()}, out,
                   py::capsule(out, [](void*) {}));
    auto filled = fill_numpy_raw(t, column, start, n, view);
    if (!filled) return Err(std::move(filled).error());
    return *filled == Fill::Served;
  };
}

}  // namespace tessaryl::python
