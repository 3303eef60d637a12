// Record values to Python values. Call with the interpreter lock held; errors
// are Python exceptions thrown as pybind11 exceptions. Holds no state.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "core/record/value.hpp"

namespace tessaryl::python {

pybind11::object cell_to_py(const record::RecordValue& value);
// With a table directory, Table values become "Table: " and the resolved
// path; without one, the stored reference.
pybind11::dict table_record_to_dict_ctx(const record::TableRecord& record,
                                        const std::optional<std::filesystem::path>& table_dir);
// A NumPy array, a list of str or a string-array dict. An array value
// without axes or elements comes back empty with one axis.
pybind11::object array_to_ndarray(const record::ArrayValue& array);
// The cells of one scalar column as a 1-D NumPy array or a list of str.
pybind11::object scalars_cells_to_array(const std::vector<record::RecordValue>& cells);

}  // namespace tessaryl::python
