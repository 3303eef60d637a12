// Column descriptions from descriptor dicts: the record form in which
// callers describe columns ({"valueType": "int", "ndim": 2, "shape": [3, 4],
// "dataManagerType": ...}). Shapes in a dict are slowest axis first and are
// reversed into file order here. Stateless; thread-safe.
#pragma once

#include <string_view>

#include "core/base/result.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/error.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::tabledesc {

// One column from its dict. Keys are case-sensitive; the first of repeated
// keys counts; missing or mistyped optional keys take their defaults.
Result<ColumnDesc, TableDescError> column_from_desc_dict(std::string_view name,
                                                         const record::RecordValue& dict);

}  // namespace tessaryl::tabledesc
