/*
 * Applies a caller's data-manager choices to a table description in two passes. The first walks
 * the dminfo entries in order, validates each one and turns its column names into indices held in
 * a list of choices; the first faulty entry ends the call with an error. The second pass has no
 * error return and writes type and group into the columns. Keeping the writes out of the first
 * pass is what leaves the description untouched after an error.
 */
#include "core/ms/dm_choice.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/debug_text.hpp"
#include "core/tabledesc/stored_manager.hpp"

namespace tessaryl::ms {

using record::RecordValue;
using record::TableRecord;

namespace {

constexpr std::array<std::string_view, 4> kDmTypes{"StandardStMan", "IncrementalStMan",
                                                   "TiledColumnStMan", "TiledShapeStMan"};

struct Choice {
  std::size_t column;
  std::string type;
  std::string group;
};

}  // namespace

Result<void, MsError> apply_dm_choice(tabledesc::TableDesc& desc, const TableRecord& dminfo) {
  std::vector<Choice> choices;
  // Names and values are two lists read by the same index, so the shorter one bounds the loop.
  const std::size_t n = std::min(dminfo.desc.fields.size(), dminfo.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = dminfo.desc.fields[i].name;
    const TableRecord* dm = dminfo.values[i].record();
    if (!dm)
      return Err(MsError::dminfo(fmt::format("dminfo entry {} is not a dict", debug::quote(key))));
    const RecordValue* type = dm->get("TYPE");
    if (!type || !type->string()) {
      return Err(
          MsError::dminfo(fmt::format("dminfo entry {} has no TYPE string", debug::quote(key))));
    }
    if (std::find(kDmTypes.begin(), kDmTypes.end(), *type->string()) == kDmTypes.end()) {
      return Err(MsError::dminfo(
          fmt::format("unsupported data-manager type {} in dminfo; supported are StandardStMan, "
                      "IncrementalStMan, TiledColumnStMan, TiledShapeStMan",
                      debug::quote(*type->string()))));
    }
    std::string group = key;
    if (const RecordValue* name = dm->get("NAME")) {
      if (!name->string()) {
        return Err(MsError::dminfo(
            fmt::format("dminfo entry {}: NAME must be a string", debug::quote(key))));
      }
      group = *name->string();
    }
    const RecordValue* columns = dm->get("COLUMNS");
    const record::ArrayValue* list = columns ? columns->array() : nullptr;
    // An empty list need not hold strings as its element type, so it is accepted before the type
    // test below. TYPE and NAME have been checked by then.
    if (list && list->data.size() == 0) continue;
    const auto* names = list ? std::get_if<std::vector<std::string>>(&list->data.items) : nullptr;
    if (!names) {
      return Err(MsError::dminfo(fmt::format(
          "dminfo entry {}: COLUMNS must be a list of column names", debug::quote(key))));
    }
    for (const std::string& column : *names) {
      const auto it =
          std::find_if(desc.columns.begin(), desc.columns.end(),
                       [&](const tabledesc::ColumnDesc& c) { return c.name == column; });
      if (it == desc.columns.end()) {
        return Err(MsError::dminfo(fmt::format(
            "dminfo names column {}, which the table does not have", debug::quote(column))));
      }
      // A column named twice is not refused: both choices are kept, and the later one is written
      // last.
      choices.push_back(
          {static_cast<std::size_t>(it - desc.columns.begin()), *type->string(), group});
    }
  }
  for (Choice& c : choices) {
    tabledesc::set_dm_type(desc.columns[c.column], std::move(c.type));
    desc.columns[c.column].dm_group = std::move(c.group);
  }
  return {};
}

}  // namespace tessaryl::ms
