// Column and table descriptions as dicts: the descriptor-dict keys that the
// table factory and addcols accept, shapes slowest axis first. Call with the
// interpreter lock held; the functions read only the description given.
#pragma once

#include <pybind11/pybind11.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/record/data_type.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// The "valueType" name of a column data type ("int", "dcomplex"; Char and
// UChar both "uchar"; array and other types "unknown").
std::string_view value_type_name(record::DataType type);

// The column dict of one column: "valueType", "dataManagerType",
// "dataManagerGroup", "option", "maxlen", "comment", for array columns
// "ndim", "shape" (reversed, only when the shape has axes) and "_c_order",
// then "keywords" (converted without a table directory).
pybind11::dict self_coldesc(const tabledesc::ColumnDesc& column);

// The table dict: column name to column dict in column order, then
// "_keywords_" and "_private_keywords_" (Table values resolved against
// `table_dir` when given) and an empty "_define_hypercolumn_".
pybind11::dict desc_to_pydict(const tabledesc::TableDesc& desc,
                              const std::optional<std::filesystem::path>& table_dir);

// getcoldesc and _getdesc.
void add_description_methods(TableClass& cls);

}  // namespace tessaryl::python
