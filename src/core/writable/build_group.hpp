// The column description and value list of one data-manager column, checked
// against the description and the value lists, for the whole-file writers.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/create_error.hpp"

namespace tessaryl::table {

struct GroupColumn {
  const tabledesc::ColumnDesc* desc;
  const std::vector<record::RecordValue>* values;
};

// Column `pos` of the description with its value list; an I/O-kind error
// when the position lies beyond the description or the value lists.
Result<GroupColumn, TableCreateError> group_column(
    const tabledesc::TableDesc& desc, std::span<const std::vector<record::RecordValue>> values,
    std::size_t pos);

}  // namespace tessaryl::table
