/*
 * Settles which data manager and group store a column. set_dm_type judges by the shape the column
 * holds at that moment, so the shape has to be set first. own_tiled_groups works on the whole list
 * afterwards, since it compares the types and groups already chosen.
 */
#include "core/tabledesc/stored_manager.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>

namespace tessaryl::tabledesc {

namespace {

const std::string& group_of(const ColumnDesc& c) {
  return c.dm_group.empty() ? c.dm_type : c.dm_group;
}

}  // namespace

bool replaced_by_default_manager(std::string_view dm_type, bool has_shape) {
  return dm_type == "TSMExpStMan" || dm_type == "TiledCellStMan" || dm_type == "TSMBoundedStMan" ||
         (dm_type == "TiledShapeStMan" && !has_shape);
}

void set_dm_type(ColumnDesc& column, std::string dm_type) {
  column.dm_type = replaced_by_default_manager(dm_type, column.shape.has_value())
                       ? std::string(kDefaultDataManager)
                       : std::move(dm_type);
}

void own_tiled_groups(std::vector<ColumnDesc>& columns, std::size_t first) {
  for (std::size_t i = first; i < columns.size(); ++i) {
    ColumnDesc& column = columns[i];
    if (!column.dm_type.starts_with("Tiled")) continue;
    const std::string group = group_of(column);
    const auto earlier = std::span<const ColumnDesc>(columns.data(), i);
    if (std::none_of(earlier.begin(), earlier.end(), [&](const ColumnDesc& c) {
          return c.dm_type == column.dm_type && group_of(c) == group;
        })) {
      continue;
    }
    // The writer names the managers of a group that columns of t types
    // share group, group_1, ..., group_{t-1}: those names are not free.
    std::set<std::string_view> types;
    // The views stay valid because only dm_group is changed below, not dm_type.
    for (const ColumnDesc& c : columns) {
      if (group_of(c) == group) types.insert(c.dm_type);
    }
    // With three columns of one tiled type in group g, the second gets g_1 and the third, finding
    // that taken, g_2. If a column of another type were also in g, counting would start at 2.
    for (std::uint64_t k = std::max<std::size_t>(types.size(), 1);; ++k) {
      std::string name = group + "_" + std::to_string(k);
      if (std::none_of(columns.begin(), columns.end(),
                       [&](const ColumnDesc& c) { return group_of(c) == name; })) {
        column.dm_group = std::move(name);
        break;
      }
    }
  }
}

}  // namespace tessaryl::tabledesc
