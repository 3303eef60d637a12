#include "core/ms/create_ms.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/datafile/write_atomic.hpp"
#include "core/ms/schema.hpp"
#include "core/ms/staged_dir.hpp"
#include "core/table/table_info.hpp"
#include "core/tabledesc/desc_dict.hpp"
#include "core/tabledesc/stored_manager.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::ms {

namespace fs = std::filesystem;
using tabledesc::ColumnDesc;
using tabledesc::TableDesc;

namespace {

Result<void, MsError> write_table(const fs::path& dir, TableDesc desc) {
  tabledesc::own_tiled_groups(desc.columns);
  table::WritableTable wt = table::WritableTable::create(dir, std::move(desc));
  // Synced with the whole tree when it is published.
  wt.set_sync_policy(table::SyncPolicy::Staged);
  TRY(wt.flush());
  return {};
}

// The table.info of a MeasurementSet's main table, as every writer of one
// gives it; its subtables have the plain one that every table gets.
Result<void, MsError> write_ms_table_info(const fs::path& dir) {
  const std::string text = table::table_info_text(
      "Measurement Set", "",
      {"This is a MeasurementSet Table holding measurements from a Telescope"});
  const fs::path path = dir / table::kTableInfoFile;
  // Synced with the whole tree when it is published.
  if (auto w = datafile::write_atomic(path, std::as_bytes(std::span(text))); !w)
    return Err(MsError::file_system(path.native(), w.error().message()));
  return {};
}

}  // namespace

Result<void, MsError> merge_columns(TableDesc& desc, const record::TableRecord& columns) {
  std::vector<ColumnDesc> merged = desc.columns;
  const std::size_t n = std::min(columns.desc.fields.size(), columns.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = columns.desc.fields[i].name;
    if (!name.empty() && name.front() == '_') continue;
    TRY_ASSIGN(ColumnDesc column, tabledesc::column_from_desc_dict(name, columns.values[i]));
    const auto it = std::find_if(merged.begin(), merged.end(),
                                 [&](const ColumnDesc& c) { return c.name == name; });
    if (it != merged.end()) {
      *it = std::move(column);
    } else {
      merged.push_back(std::move(column));
    }
  }
  desc.columns = std::move(merged);
  return {};
}

Result<void, MsError> create_ms(const fs::path& dir, TableDesc main_desc) {
  TRY_ASSIGN(StagedDir staged, StagedDir::begin(dir));
  const fs::path& root = staged.path();
  tabledesc::own_tiled_groups(main_desc.columns);
  {
    table::WritableTable main = table::WritableTable::create(root, std::move(main_desc));
    main.set_sync_policy(table::SyncPolicy::Staged);
    // Stored relative to the table ("././NAME"), so the references hold
    // after the rename and wherever the MeasurementSet is moved.
    for (std::string_view name : default_subtable_names()) {
      main.putkeyword(name, record::TableRef{(root / name).native()});
    }
    TRY(main.flush());
  }
  TRY(write_ms_table_info(root));
  for (std::string_view name : default_subtable_names()) {
    TRY_ASSIGN(TableDesc desc, schema_desc(name, Flavour::Required));
    TRY(write_table(root / name, std::move(desc)));
  }
  return staged.publish();
}

Result<void, MsError> create_table(const fs::path& dir, TableDesc desc) {
  TRY_ASSIGN(StagedDir staged, StagedDir::begin(dir));
  TRY(write_table(staged.path(), std::move(desc)));
  return staged.publish();
}

}  // namespace tessaryl::ms
