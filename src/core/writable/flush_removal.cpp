// The flush of a table that lost rows: no file of the table is written.
// Managers that column edits change are written anew with their final rows
// (restructure); every other manager is compacted into new files, which are
// then grown to the in-memory row count and patched with the buffered cells
// while no table.dat names them yet, so none of it is journalled. A manager
// whose files the compaction, the growth or a patch cannot take is written
// anew alone, a batch of rows at a time, from the stored rows through the
// removals with the buffered cells over them; which ones the growth refuses
// is known before any file is compacted. So is a manager whose every cell
// was written again: it is written once, from the buffered cells alone. The one replacement of table.dat
// that names the new files is the commit: a kill or a full disk before it
// leaves the former table and files no table.dat names, after it the new
// table.
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/columnset/standard_stman.hpp"
#include "core/table/table.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/flat_cells.hpp"
#include "core/writable/flush_support.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table {

namespace {

std::atomic<std::uint64_t> compaction_count{0};

}  // namespace

std::uint64_t WritableTable::compactions() { return compaction_count.load(); }

Result<bool, WriteTableError> WritableTable::compact_rows(const TableDat& stored,
                                                          std::uint64_t disk_nrow,
                                                          bool columns_same) {
  // The rows kept are the first rows of this object, in order; rows after
  // them were added here.
  const std::vector<RowRange> kept = kept_ranges(disk_nrow, removed_stored_);
  const std::uint64_t kept_n = kept_rows(kept);
  if (kept_n == 0 || !base_nrow_ || kept_n != surviving_stored() || nrow_ < kept_n) return false;
  if (stored.column_set.columns.size() != stored.desc.columns.size()) return false;

  NewFiles files{dir_, {}};
  UncommittedFiles uncommitted(files);
  TableDat current = stored;

  // Columns added, removed or moved between managers: the managers written
  // anew take every row and cell now; their columns' dirty flags come back
  // should the flush not commit (as those of managers rebuilt below).
  Restructure plan;
  std::vector<std::uint32_t> built_seqs;
  std::vector<std::pair<std::size_t, std::uint8_t>> held_dirty;
  struct Restore {
    std::vector<std::uint8_t>& dirty;
    std::vector<std::pair<std::size_t, std::uint8_t>>& held;
    bool armed = true;
    ~Restore() {
      if (armed)
        for (const auto& [c, d] : held) dirty[c] = d;
    }
  } restore{column_dirty_, held_dirty};
  // The managers whose files cannot grow by the rows added here, found on
  // the stored files before anything is written (compaction keeps their
  // layout); a growth refused outright ends the flush there.
  std::vector<std::uint32_t> no_growth;
  const auto growth = [&](const TableDat& kept) -> Result<bool, WriteTableError> {
    if (nrow_ > kept_n) {
      TRY_ASSIGN(no_growth, growth_refusals(kept, disk_nrow, disk_nrow + (nrow_ - kept_n), {}));
    }
    return true;
  };
  if (columns_same) TRY(growth(current));
  if (!columns_same) {
    TRY_ASSIGN(const bool restructured, restructure(current, plan, growth));
    if (!restructured) return false;
    for (std::string& name : plan.files.names) files.names.push_back(std::move(name));
    plan.files.names.clear();
    for (const Restructure::Manager& m : plan.managers) built_seqs.push_back(m.seq);
    for (std::size_t c : plan.built()) {
      held_dirty.emplace_back(c, column_dirty_[c]);
      column_dirty_[c] = 0;
    }
  }
  const auto is_built = [&](std::uint32_t seq) {
    return std::find(built_seqs.begin(), built_seqs.end(), seq) != built_seqs.end();
  };
  const auto columns_of_seq = [&](std::uint32_t seq) {
    std::vector<std::size_t> cols;
    for (std::size_t k = 0; k < current.column_set.columns.size(); ++k)
      if (current.column_set.columns[k].seq == seq) cols.push_back(k);
    return cols;
  };

  // A manager written anew alone under sequence number `seq`, from the
  // stored table, with every row and cell (none when the builders cannot
  // write it); its cells are then in the new files, and no patch writes them
  // again.
  RebuildSource source{stored, nullptr, std::nullopt, {}, nullptr};
  const auto rebuild = [&](const columnset::DataManager& dm, std::uint32_t seq,
                           std::vector<std::size_t> cols)
      -> Result<std::optional<columnset::DataManager>, WriteTableError> {
    TRY_ASSIGN(std::optional<columnset::DataManager> made,
               write_manager_anew(source, dm, seq, cols, files));
    if (!made) return std::nullopt;
    for (std::size_t c : cols) {
      held_dirty.emplace_back(c, column_dirty_[c]);
      column_dirty_[c] = 0;
    }
    built_seqs.push_back(seq);
    return made;
  };

  // Every other manager compacted (or written anew) under a sequence number
  // of its own.
  std::set<std::uint32_t> in_use;
  for (const columnset::DataManager& dm : stored.column_set.data_managers) in_use.insert(dm.seq);
  in_use.insert(built_seqs.begin(), built_seqs.end());
  std::size_t to_compact = 0;
  for (const columnset::DataManager& dm : current.column_set.data_managers)
    if (!is_built(dm.seq)) ++to_compact;
  const std::vector<std::uint32_t> seqs = free_seqs(in_use, to_compact);
  remove_manager_files(dir_, seqs);

  std::vector<columnset::DataManager> managers;
  std::map<std::uint32_t, std::uint32_t> new_seq_of;
  std::size_t next = 0;
  const std::vector<std::uint32_t> restructured = built_seqs;
  for (const columnset::DataManager& dm : current.column_set.data_managers) {
    if (std::find(restructured.begin(), restructured.end(), dm.seq) != restructured.end()) {
      managers.push_back(dm);
      continue;
    }
    const std::uint32_t seq = seqs[next++];
    CompactJob job{dir_, &current, &dm, columns_of_seq(dm.seq), kept, seq};
    // A manager without columns has nothing to keep.
    if (job.columns.empty()) continue;
    Result<bool, std::string> done = false;
    const bool grows = std::find(no_growth.begin(), no_growth.end(), dm.seq) == no_growth.end();
    // A manager whose every cell is written again is written anew from the
    // buffered cells alone: compacting its stored cells for the patch to
    // overwrite would write it twice and read what is not kept.
    if (grows && every_cell_written(job.columns)) {
      TRY_ASSIGN(std::optional<columnset::DataManager> made, rebuild(dm, seq, job.columns));
      if (made) {
        new_seq_of[dm.seq] = seq;
        managers.push_back(std::move(*made));
        continue;
      }
    }
    CompactOutcome out;
    if (!grows) {
      // Written anew below.
    } else if (dm.type_name == "StandardStMan") {
      done = compact_ssm(job, out);
    } else if (dm.type_name == "IncrementalStMan") {
      done = compact_ism(job, out);
    } else if (tsm::is_tiled_type(dm.type_name)) {
      done = compact_tsm(job, out);
    }
    for (std::string& name : out.written) files.names.push_back(std::move(name));
    if (!done) return Err(WriteTableError::storage(done.error()));
    if (*done) compaction_count.fetch_add(1);
    new_seq_of[dm.seq] = seq;
    if (!*done) {
      TRY_ASSIGN(std::optional<columnset::DataManager> made, rebuild(dm, seq, job.columns));
      if (!made) return false;
      managers.push_back(std::move(*made));
      continue;
    }
    columnset::DataManager moved = dm;
    moved.seq = seq;
    if (out.ssm_blob) moved.blob = std::move(*out.ssm_blob);
    managers.push_back(std::move(moved));
  }
  for (columnset::ColumnInfo& ci : current.column_set.columns) {
    if (std::find(restructured.begin(), restructured.end(), ci.seq) != restructured.end()) continue;
    const auto it = new_seq_of.find(ci.seq);
    if (it == new_seq_of.end()) return false;
    ci.seq = it->second;
  }
  current.column_set.data_managers = std::move(managers);
  current.nrow = kept_n;

  // A compacted manager that a later step cannot take is written anew in
  // place of its compacted files.
  const auto rebuild_compacted =
      [&](std::span<const std::uint32_t> which) -> Result<bool, WriteTableError> {
    for (const std::uint32_t seq : which) {
      auto& dms = current.column_set.data_managers;
      const auto it = std::find_if(dms.begin(), dms.end(),
                                   [&](const columnset::DataManager& d) { return d.seq == seq; });
      if (it == dms.end()) return false;
      TRY_ASSIGN(std::optional<columnset::DataManager> made,
                 rebuild(*it, seq, columns_of_seq(seq)));
      if (!made) return false;
      *it = std::move(*made);
    }
    return true;
  };

  // The compacted files grown by the rows added here, then patched with the
  // buffered cells.
  if (nrow_ > kept_n) {
    std::vector<std::uint32_t> refused;
    const auto note = [&](std::span<const std::uint32_t> no) -> Result<bool, WriteTableError> {
      refused.assign(no.begin(), no.end());
      return true;
    };
    TRY_ASSIGN(const bool grown, grow_in_place(current, kept_n, built_seqs, false, note));
    if (!grown) return false;
    TRY_ASSIGN(const bool remade, rebuild_compacted(refused));
    if (!remade) return false;
  }
  current.nrow = nrow_;
  // The cells stay buffered until the commit (a manager written anew reads
  // them again should a patch of it be refused).
  bool layout_changed = false;
  std::vector<std::size_t> flushed;
  std::vector<std::uint32_t> rebuilds;
  TRY_ASSIGN(const bool patched,
             flush_preserving(current, layout_changed, &flushed, false, &rebuilds));
  if (!patched) return false;
  TRY_ASSIGN(const bool remade, rebuild_compacted(rebuilds));
  if (!remade) return false;
  source.old.reset();
  // Growth may have made files the compaction did not (a tiled header put
  // in place anew, an array index file).
  for (const auto& [old_seq, seq] : new_seq_of) {
    const columnset::DataManager* dm = current.column_set.data_manager(seq);
    for (const std::filesystem::path& p :
         manager_data_files(dir_, seq, dm && tsm::is_tiled_type(dm->type_name))) {
      std::string name = p.filename().string();
      if (std::find(files.names.begin(), files.names.end(), name) == files.names.end())
        files.names.push_back(std::move(name));
    }
  }

  const std::vector<DmBlob> blobs = dm_blobs(current.column_set);
  std::uint32_t seq_count = 0;
  for (const DmBlob& b : blobs) seq_count = std::max(seq_count, b.seq + 1);
  auto dat = build_table_dat_with_seq_count(stored.big_endian, nrow_, desc_, blobs,
                                            current.column_set.column_seqs(), seq_count);
  if (!dat) return Err(WriteTableError(TableCreateError::io(std::move(dat).error())));
  std::vector<std::uint32_t> old_seqs;
  for (const columnset::DataManager& dm : stored.column_set.data_managers)
    old_seqs.push_back(dm.seq);
  auto c = commit_table_dat(files, *dat, in_place_sync(), [&] { remove_manager_files(dir_, old_seqs); });
  if (!c) return Err(WriteTableError(c.error()));
  uncommitted.commit();
  restore.armed = false;

  finish_restructure(plan);
  for (CellStore& cs : cells_) cs.clear();
  std::fill(column_dirty_.begin(), column_dirty_.end(), 0);
  description_dirty_ = false;
  base_nrow_ = nrow_;
  removed_stored_.clear();
  return true;
}

}  // namespace tessaryl::table
