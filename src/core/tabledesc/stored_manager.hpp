// The data manager that stores a column whose description names one: the
// rules the descriptor reader, the data-manager choices of table creation
// and the addition of columns share, so that each stores a column as the
// others would. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::tabledesc {

// The manager that stands in for those that are not written.
inline constexpr std::string_view kDefaultDataManager = "StandardStMan";

// Whether a column whose description names `dm_type` is stored by the
// default manager instead: the tiled managers that are not written
// (TiledCellStMan, TSMExpStMan, TSMBoundedStMan), and TiledShapeStMan for a
// description that gives no shape at all. TiledShapeStMan keeps a column
// whose shape is given empty (cells of any shape, one hypercube per shape).
bool replaced_by_default_manager(std::string_view dm_type, bool has_shape);

// Gives `column` the manager `dm_type`, or the default manager where the
// rule above replaces it.
void set_dm_type(ColumnDesc& column, std::string dm_type);

// A tiled data manager holds one column, so each tiled column from `first`
// on whose group names a tiled manager that an earlier column already has
// gets a manager of its own: its group becomes the group's name followed by
// _1, _2, ..., the first that no column uses and that the writer does not
// give a manager of that group of another type (the way new managers of a
// taken name are named). The group of a column is its dm_group, or its
// dm_type when that is empty. Columns before `first` keep their groups.
void own_tiled_groups(std::vector<ColumnDesc>& columns, std::size_t first = 0);

}  // namespace tessaryl::tabledesc
