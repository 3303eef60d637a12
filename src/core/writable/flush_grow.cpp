// The flush's growth step: the data files of the managers kept in place
// grow to the new row count, journalled.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/base/checked.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/file_stamp.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/replace_batch.hpp"
#include "core/datafile/unlink_later.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/record/convert.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/table.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/flush_support.hpp"
#include "core/writable/ism/carried_ism.hpp"
#include "core/writable/ism/ism_update.hpp"
#include "core/writable/litter.hpp"
#include "core/writable/lock_nrow.hpp"
#include "core/writable/nrow_patch.hpp"
#include "core/writable/ssm/ssm_grow.hpp"
#include "core/writable/tsm/cell_fill.hpp"
#include "core/writable/tsm/tsm_grow.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;
using record::RecordValue;

namespace {

// The file-order shape of the first dirty array cell of a column.
std::optional<std::vector<std::int64_t>> shape_hint(const CellStore& cells) {
  std::optional<std::vector<std::int64_t>> hint;
  cells.for_each(true, [&](std::uint64_t, const RecordValue& v, std::uint8_t) {
    const record::ArrayValue* a = v.array();
    if (!a) return true;
    hint.emplace(a->shape.rbegin(), a->shape.rend());
    return false;
  });
  return hint;
}

// Whether every row of [from, to) holds a dirty array cell: a flush that
// grows the table to `to` rows then writes each of them.
bool writes_every_array_cell(const CellStore& cells, std::uint64_t from, std::uint64_t to) {
  if (from >= to) return false;
  std::uint64_t next = from;
  bool covered = true;
  cells.for_each_run(
      from, to - 1, true,
      [&](const CellStore::RunSlice& s) {
        if (s.row != next || !s.shape) return covered = false;
        next += s.count;
        return true;
      },
      [&](std::uint64_t row, const RecordValue& v, std::uint8_t) {
        if (row != next || !v.array()) return covered = false;
        ++next;
        return true;
      },
      true);
  return covered && next == to;
}

// Whether a row below `end` holds a dirty cell.
bool has_dirty_below(const CellStore& cells, std::uint64_t end) {
  if (end == 0) return false;
  bool found = false;
  cells.for_each_run(
      0, end - 1, true, [&](const CellStore::RunSlice&) { return !(found = true); },
      [&](std::uint64_t, const RecordValue&, std::uint8_t) { return !(found = true); }, true);
  return found;
}

}  // namespace

Result<bool, WriteTableError> WritableTable::grow_manager(const TableDat& stored,
                                                          const columnset::DataManager& dm,
                                                          std::uint64_t old_nrow,
                                                          std::uint64_t new_nrow, bool check) {
  const std::vector<std::size_t> cols = columns_of(stored, dm.seq, desc_.columns.size());
  if (cols.empty()) return true;
  // The rows added, as this object numbers them.
  const std::uint64_t added = new_nrow - old_nrow;
  const std::uint64_t first_new = nrow_ >= added ? nrow_ - added : 0;
  std::vector<tabledesc::ColumnDesc> descs;
  for (std::size_t c : cols) descs.push_back(desc_.columns[c]);
  // Files made with their rows and not written since hold nothing but
  // defaults still once grown by default rows.
  const bool tiled = tsm::is_tiled_type(dm.type_name);
  std::vector<fs::path> files;
  if (!check && datafile::any_made_unwritten()) files = manager_data_files(dir_, dm.seq, tiled);
  const bool unwritten =
      !files.empty() && std::all_of(files.begin(), files.end(),
                                    [](const fs::path& p) { return datafile::made_unwritten(p); });
  Result<bool, std::string> answer = false;
  if (dm.type_name == "IncrementalStMan") {
    answer =
        grow::ism_update(dir_, dm.seq, stored.big_endian, descs, old_nrow, new_nrow, {}, check);
  } else if (dm.type_name == "StandardStMan" && dm.standard_stman()) {
    // std::vector<bool> has no span: one byte per column.
    const auto written = std::make_unique<bool[]>(cols.size());
    for (std::size_t k = 0; k < cols.size(); ++k)
      written[k] = !check && writes_every_array_cell(cells_[cols[k]], first_new, nrow_);
    answer = grow::ssm_grow(dir_, dm.seq, stored.big_endian, *dm.standard_stman(), descs, old_nrow,
                            new_nrow, check, std::span<const bool>(written.get(), cols.size()));
  } else if ((dm.type_name == "TiledColumnStMan" || dm.type_name == "TiledShapeStMan") &&
             cols.size() == 1) {
    answer = grow::tsm_grow(dir_, dm.seq, stored.big_endian, dm.type_name, descs[0], old_nrow,
                            new_nrow, shape_hint(cells_[cols[0]]), check,
                            writes_every_array_cell(cells_[cols[0]], first_new, nrow_));
  } else if (dm.type_name == "TiledCellStMan" && cols.size() == 1) {
    // The cells of the new rows are placed with them when the patch that
    // follows places no other: their hypercubes are written once.
    std::vector<tsm::CellRows> placed;
    const CellStore& cells = cells_[cols[0]];
    if (grow::cell_fill_enabled() && first_new == old_nrow && nrow_ == new_nrow &&
        cells.dirty_count() < nrow_ && !has_dirty_below(cells, old_nrow)) {
      if (auto rows = grow::written_cell_rows(cells, descs[0].data_type, stored.big_endian,
                                              old_nrow, new_nrow))
        placed = std::move(rows).value();
    }
    answer = grow::tsm_grow(dir_, dm.seq, stored.big_endian, dm.type_name, descs[0], old_nrow,
                            new_nrow, std::nullopt, check, false, placed);
  }
  if (!answer) return Err(WriteTableError::storage(answer.error()));
  if (*answer && unwritten)
    for (const fs::path& p : manager_data_files(dir_, dm.seq, tiled))
      datafile::note_made_unwritten(p);
  return *answer;
}

Result<std::vector<std::uint32_t>, WriteTableError> WritableTable::growth_refusals(
    const TableDat& stored, std::uint64_t old_nrow, std::uint64_t new_nrow,
    std::span<const std::uint32_t> skip) {
  std::vector<std::uint32_t> refused;
  for (const columnset::DataManager& dm : stored.column_set.data_managers) {
    if (std::find(skip.begin(), skip.end(), dm.seq) != skip.end()) continue;
    TRY_ASSIGN(const bool can, grow_manager(stored, dm, old_nrow, new_nrow, true));
    if (!can) refused.push_back(dm.seq);
  }
  return refused;
}

Result<bool, WriteTableError> WritableTable::grow_in_place(const TableDat& stored,
                                                           std::uint64_t disk_nrow,
                                                           std::span<const std::uint32_t> skip,
                                                           bool patch_dat,
                                                           const OnGrowthRefused& on_refused) {
  // Every manager is checked before any is grown, so that a refusal leaves
  // every file as it was.
  TRY_ASSIGN(const std::vector<std::uint32_t> no,
             growth_refusals(stored, disk_nrow, nrow_, skip));
  if (!no.empty()) {
    if (!on_refused) return false;
    TRY_ASSIGN(const bool go_on, on_refused(no));
    if (!go_on) return false;
    // The managers written anew change their blobs: table.dat is written
    // whole by the caller.
    patch_dat = false;
  }
  if (patch_dat && !grow::table_dat_nrow_fits(dir_, nrow_)) return false;
  for (const columnset::DataManager& dm : stored.column_set.data_managers) {
    if (std::find(skip.begin(), skip.end(), dm.seq) != skip.end() ||
        std::find(no.begin(), no.end(), dm.seq) != no.end())
      continue;
    TRY_ASSIGN(const bool grown, grow_manager(stored, dm, disk_nrow, nrow_, false));
    if (!grown) {
      return Err(WriteTableError::storage(fmt::format(
          "{}: data manager {} could not be grown after its check passed", dir_.native(), dm.seq)));
    }
  }
  if (!patch_dat) return true;
  if (auto r = grow::patch_table_dat_nrow(dir_, nrow_, table_dat_durability()); !r) {
    return Err(WriteTableError::storage(r.error()));
  }
  return true;
}

}  // namespace tessaryl::table
