#include "core/writable/build_group.hpp"

#include <fmt/format.h>

namespace tessaryl::table {

Result<GroupColumn, TableCreateError> group_column(
    const tabledesc::TableDesc& desc, std::span<const std::vector<record::RecordValue>> values,
    std::size_t pos) {
  if (pos >= desc.columns.size()) {
    return Err(TableCreateError::io(fmt::format(
        "{}: data-manager column position {} is beyond the {} columns of the description",
        desc.name, pos, desc.columns.size())));
  }
  const tabledesc::ColumnDesc& c = desc.columns[pos];
  if (pos >= values.size()) {
    return Err(TableCreateError::io(
        fmt::format("{}: no value list for column {} at position {} ({} lists)", desc.name,
                    c.name, pos, values.size())));
  }
  return GroupColumn{&c, &values[pos]};
}

}  // namespace tessaryl::table
