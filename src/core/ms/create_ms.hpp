// Creating MeasurementSets and single tables from descriptions: the main
// table with its twelve standard subtables, or one table. Each is written
// under a temporary sibling of its directory and moved into place, so the
// target either holds the whole new tree or what was there before. A path
// that holds nothing, an empty directory or a table is created at; a table
// there (a MeasurementSet with its subtables) is replaced whole, as the table
// factory replaces one. Anything else there is refused and never touched.
// Stateless; safe to call from any thread for different paths.
#pragma once

#include <filesystem>

#include "core/base/result.hpp"
#include "core/ms/ms_error.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::ms {

// Merges the column members of a descriptor record into `desc`: each field
// whose name is empty or does not begin with "_" describes a column, which
// takes the place of the first column of that name or is appended. Fields
// beginning with "_" (table keywords and the like) are ignored. A member that
// is no usable column description is the Description error, and then `desc`
// is unchanged.
Result<void, MsError> merge_columns(tabledesc::TableDesc& desc, const record::TableRecord& columns);

// Writes the MeasurementSet at `dir` (absolute): the main table with
// `main_desc` (tiled columns that share a manager given managers of their
// own, tabledesc::own_tiled_groups) and 0 rows, its table keywords followed by one Table keyword per
// standard subtable referring to dir/NAME (relative), and each subtable with
// its required schema description and 0 rows.
Result<void, MsError> create_ms(const std::filesystem::path& dir, tabledesc::TableDesc main_desc);

// Writes one table with `desc` (tiled groups as for create_ms) and 0 rows at
// `dir` (absolute).
Result<void, MsError> create_table(const std::filesystem::path& dir, tabledesc::TableDesc desc);

}  // namespace tessaryl::ms
