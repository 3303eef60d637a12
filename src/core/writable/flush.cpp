// WritableTable::flush: writes what the object holds in memory into its
// directory as a short sequence of steps over the table on disk, each in a
// file of its own:
//   - rows removed: every manager compacted into new files, then grown and
//     patched there, committed by table.dat alone (flush_removal.cpp);
//   - columns added or removed: the managers that change written anew, the
//     others kept (flush_structure.cpp); a rename changes table.dat alone;
//   - rows added: the kept managers' files grown in place (flush_grow.cpp);
//   - written cells patched in place (flush_preserving.cpp);
//   - managers that the growth or a patch cannot take written anew alone,
//     streamed from the stored rows (flush_rebuild.cpp);
//   - table.dat and the change record (flush_commit.cpp).
// In-place steps share one journal. What none of them can take is written
// whole, a batch of rows at a time (flush_rewrite.cpp).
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
#include "core/flushgate/flush_gate.hpp"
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
#include "core/writable/patch.hpp"
#include "core/writable/ssm/ssm_grow.hpp"
#include "core/writable/tsm/tsm_grow.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;
using record::RecordValue;

namespace {

// Whether some fixed-shape Direct array column of a StandardStMan keeps its
// cells as references into the array index file (an old layout that only
// the whole rewrite brings up to date).
bool direct_cells_by_reference(const fs::path& dir, const TableDat& stored) {
  for (const columnset::DataManager& dm : stored.column_set.data_managers) {
    const columnset::StandardStMan* spec = dm.standard_stman();
    if (!spec) continue;
    const std::vector<std::size_t> cols = columns_of(stored, dm.seq, stored.desc.columns.size());
    std::vector<std::size_t> direct;
    for (std::size_t k = 0; k < cols.size(); ++k) {
      if (ssm::is_direct_array(stored.desc.columns[cols[k]])) direct.push_back(k);
    }
    if (direct.empty()) continue;
    // Without an array index file every cell is inline: its index is not
    // read for nothing.
    std::error_code ec;
    if (!fs::is_regular_file(dir / fmt::format("table.f{}i", dm.seq), ec)) continue;
    auto file = ssm::StandardStManFile::open(dir, dm.seq, stored.big_endian);
    if (!file) continue;
    for (std::size_t k : direct) {
      if (!file->direct_cells_inline(*spec, static_cast<std::uint32_t>(k),
                                     stored.desc.columns[cols[k]])) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Result<void, WriteTableError> WritableTable::flush() {
  // Files the flush replaced are freed after the change record's sync.
  datafile::UnlinkScope unlink_scope;
  last_route_ = FlushRoute::Unchanged;
  if (lock_file_ && !write_locked_) {
    Result<bool, SysError> got = [&] {
      std::lock_guard<std::mutex> hold(lock_file_->mutex());
      return lock_file_->acquire(true, 0, options_.maxwait);
    }();
    if (!got) return Err(WriteTableError::storage(storage_error(dir_, got.error().message())));
    if (!*got) {
      return Err(WriteTableError::storage(
          fmt::format("Error when acquiring write lock on {}", dir_.native())));
    }
  }
  // Copies made by this process see the table before this flush or after
  // it (with the rounds it commits), never in between.
  std::unique_lock<flushgate::CommitGate> commit =
      rounds_commit_.owns_lock() ? std::move(rounds_commit_)
                                 : std::unique_lock(flushgate::gate(dir_)->commits());
  // Nothing more goes into the column images, whose files the flush may
  // take as data files.
  seal_images();
  spill_single_cells();
  // The row count that the files on disk hold, kept up to date as the steps
  // change them: the change record carries it, also after a failure.
  std::uint64_t disk_nrow = 0;
  auto done = flush_steps(disk_nrow);
  // Cells written are gone from memory and from the spill file; the file
  // itself goes with the last cells that it holds.
  buffering_ = Buffering{buffering_.budget, buffered_memory(), 0, nullptr, {}};
  auto finished = finish_write_lock(disk_nrow);
  // Rounds that a failed step left in place stay held until they are done.
  if (rounds_) rounds_commit_ = std::move(commit);
  if (!done) return done;
  remember_stored_names();
  return finished;
}

bool WritableTable::same_columns(const TableDat& stored) const {
  const std::size_t n = desc_.columns.size();
  if (stored.desc.columns.size() != n || stored.column_set.columns.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const tabledesc::ColumnDesc& s = stored.desc.columns[i];
    if (s.name != stored_name(i) || !tabledesc::same_cell_layout_renamed(s, desc_.columns[i]))
      return false;
  }
  return true;
}

Result<void, WriteTableError> WritableTable::flush_round() {
  const auto failed = [&](WriteTableError e) -> Result<void, WriteTableError> {
    if (rounds_) (void)rounds_->roll_back();
    rounds_.reset();
    rounds_commit_ = {};
    for (CellStore& c : cells_) c.clear();
    return Err(std::move(e));
  };
  if (!rounds_) {
    rounds_commit_ = std::unique_lock(flushgate::gate(dir_)->commits());
    if (auto r = datafile::recover_journal(dir_); !r) {
      rounds_commit_ = {};
      return Err(WriteTableError::storage(r.error().message()));
    }
    rounds_ = std::make_unique<datafile::Journal>(dir_);
  }
  std::optional<TableDat> stored = read_stored_dat(dir_);
  if (!stored || !same_columns(*stored) || !base_nrow_ || *base_nrow_ != nrow_ ||
      stored->nrow != nrow_ || !removed_stored_.empty() || description_dirty_) {
    return failed(WriteTableError::storage(
        fmt::format("{}: cells are written in rounds only while the rows and columns are as stored",
                    dir_.native())));
  }
  datafile::JournalScope scope(*rounds_);
  const TableDat before = *stored;
  bool layout_changed = false;
  std::vector<std::size_t> flushed;
  std::vector<std::uint32_t> rebuilds;
  const auto round = [&]() -> Result<bool, WriteTableError> {
    // A manager written anew goes into place with table.dat.
    datafile::ReplaceBatch replacements(dir_);
    datafile::ReplaceBatchScope batch_scope(replacements);
    TRY_ASSIGN(const bool patched,
               flush_preserving(*stored, layout_changed, &flushed, true, &rebuilds));
    if (!patched) return false;
    RebuildSource source{before, nullptr, std::nullopt, {}, nullptr};
    TRY_ASSIGN(const bool rebuilt, rebuild_refused(source, *stored, rebuilds, &flushed));
    if (!rebuilt) return false;
    // A manager written anew in this round changed its layout: table.dat
    // follows now, so that the next round reads the files as they are.
    if (layout_changed || !rebuilds.empty()) TRY(rewrite_table_dat(*stored, true));
    if (auto put = replacements.put_all(); !put)
      return Err(WriteTableError::storage(storage_error(dir_, put.error().message())));
    return true;
  }();
  if (!round) return failed(std::move(round).error());
  if (!*round) {
    return failed(WriteTableError::storage(
        fmt::format("{}: the edits cannot be written in rounds", dir_.native())));
  }
  for (std::size_t c : flushed) cells_[c].clear();
  return ok;
}

Result<void, WriteTableError> WritableTable::flush_steps(std::uint64_t& disk_nrow) {
  // A flush of this table that was killed or could not roll back left a hot
  // journal: the table is brought back to its last commit first. The
  // journal of this object's own rounds stays.
  if (rounds_) {
    std::optional<TableDat> now = read_stored_dat(dir_);
    if (!now || !same_columns(*now) || nrow_ != now->nrow || !removed_stored_.empty()) {
      (void)rounds_->roll_back();
      rounds_.reset();
      return Err(WriteTableError::storage(fmt::format(
          "{}: the rows or columns changed after cells were written in rounds", dir_.native())));
    }
  } else if (auto r = datafile::recover_journal(dir_); !r) {
    return Err(WriteTableError::storage(r.error().message()));
  }
  std::optional<TableDat> stored = read_stored_dat(dir_);
  {
    // Data files that table.dat does not name are another writer's files in
    // the making unless this process holds the write lock.
    const bool sole_writer = lock_file_ && lock_file_->lock_state() == lockfile::LockState::Write &&
                             !lock_file_->placeholder() && !lock_file_->write_locks_unusable();
    std::error_code ec;
    if (!fs::exists(dir_ / datafile::kJournalFile, ec) && !ec)
      sweep_litter(dir_, sole_writer && stored ? &*stored : nullptr);
  }
  // Columns renamed count as the same: a rename changes table.dat alone.
  const bool columns_same = stored && same_columns(*stored);
  bool rewrite = !stored || direct_cells_by_reference(dir_, *stored);

  if (stored) {
    // Through this process's lock file when it has one (lock_file_ is it).
    const std::optional<std::uint64_t> record_nrow = lock_sync_nrrow(dir_);
    // The row count as opening settles it, when the change record and
    // table.dat disagree (see read_table_dir); this flush's change record
    // then repairs the record.
    disk_nrow = stored->nrow;
    if (record_nrow && *record_nrow != 0 && *record_nrow != stored->nrow) {
      auto files = read_table_dir(dir_);
      disk_nrow = files ? files->dat.nrow : *record_nrow;
    }
    // Another process changed the row count since this object read the
    // table: its rows are kept (rows added here move behind them), or the
    // flush is refused; rows are never removed that were not removed here.
    if (base_nrow_ && disk_nrow != *base_nrow_) {
      const std::uint64_t base = *base_nrow_;
      if (!adopt_disk_rows(disk_nrow)) {
        return Err(WriteTableError::storage(fmt::format(
            "{}: the table was changed by another process since it was read ({} rows then, {} "
            "now); reopen it before writing",
            dir_.native(), base, disk_nrow)));
      }
    }
  }
  const bool rows_removed = !removed_stored_.empty() || nrow_ < disk_nrow;
  // Rows removed: the table's files are written anew (compacted, then
  // grown and patched) and committed by table.dat alone.
  if (!rewrite && rows_removed) {
    TRY_ASSIGN(const bool compacted, compact_rows(*stored, disk_nrow, columns_same));
    if (compacted) {
      disk_nrow = nrow_;
      last_route_ = FlushRoute::Rewritten;
      return ok;
    }
    rewrite = true;
  }

  if (!rewrite) {
    // Everything written in place is journalled; the journal's removal is the
    // commit, and any failure before it rolls the table back to its former
    // state, with every edit still held in memory for the next flush.
    std::optional<datafile::Journal> own;
    datafile::Journal& journal = rounds_ ? *rounds_ : own.emplace(dir_);
    // The rounds' journal ends with this flush, committed or rolled back.
    const std::unique_ptr<datafile::Journal> rounds = std::move(rounds_);
    std::vector<std::size_t> flushed;
    bool grew = false;
    const bool had_cells =
        std::any_of(cells_.begin(), cells_.end(), [](const CellStore& c) { return c.has_dirty(); });
    // Columns added or removed: the managers written anew and the columns
    // they hold, whose cells the patching below leaves alone.
    Restructure plan;
    std::vector<std::uint8_t> held_dirty;
    const auto in_place = [&]() -> Result<bool, WriteTableError> {
      datafile::JournalScope scope(journal);
      // Files written whole (rebuilt managers, table.dat) go into place
      // together at the end, so that no table opened by this process
      // meanwhile pairs new files with old ones.
      datafile::ReplaceBatch replacements(dir_);
      datafile::ReplaceBatchScope batch_scope(replacements);
      TableDat current = *stored;
      bool layout_changed = false;
      if (!columns_same) {
        // Managers kept in place that cannot grow are written anew below;
        // one that cannot be written so either leaves the table to the
        // whole rewrite before anything is written.
        const auto grows = [&](const TableDat& kept) -> Result<bool, WriteTableError> {
          if (nrow_ <= disk_nrow) return true;
          TRY_ASSIGN(const std::vector<std::uint32_t> no,
                     growth_refusals(kept, disk_nrow, nrow_, {}));
          return std::all_of(no.begin(), no.end(), [&](std::uint32_t seq) {
            const columnset::DataManager* dm = kept.column_set.data_manager(seq);
            return dm && writes_anew(kept, *dm);
          });
        };
        TRY_ASSIGN(const bool restructured, restructure(current, plan, grows));
        if (!restructured) return false;
        layout_changed = true;
        for (std::size_t c : plan.built()) {
          held_dirty.push_back(column_dirty_[c]);
          column_dirty_[c] = 0;
        }
      }
      // Managers a patch refuses are written anew alone, streamed from the
      // stored rows; the table is opened for them before any file grows, so
      // that it reads them as the former table.dat says.
      RebuildSource source{*stored, nullptr, std::nullopt, {}, nullptr};
      // When only TiledCellStMan managers hold written cells, the table is
      // opened only if one is refused, after the growth: that growth only
      // appends hypercubes and lengthens tile files, so the stored rows read
      // the same, and opening the table up front would parse each header of
      // a hypercube a row whole at every flush.
      const auto cells_only = [&] {
        for (std::size_t c = 0; c < cells_.size(); ++c) {
          if (!cells_[c].has_dirty()) continue;
          const columnset::DataManager* dm =
              stored->column_set.data_manager(patch::column_seq(*stored, c));
          if (!dm || dm->type_name != tsm::kTiledCellStMan) return false;
        }
        return true;
      };
      if (nrow_ > disk_nrow && had_cells && !(columns_same && cells_only()))
        TRY(open_rebuild_source(source));
      // Managers written anew alone after the growth (refused by it) and
      // after the patches (refused by them).
      std::vector<std::uint32_t> rebuilds;
      if (nrow_ > disk_nrow) {
        // The managers written anew hold their rows already, and table.dat
        // is written whole after a change of columns.
        std::vector<std::uint32_t> built;
        for (const Restructure::Manager& m : plan.managers) built.push_back(m.seq);
        // A manager that cannot grow is written anew with every row, the
        // others growing in place; the stored rows are read through the
        // former table.dat, so the table is opened before anything grows.
        const auto refused = [&](std::span<const std::uint32_t> no)
            -> Result<bool, WriteTableError> {
          for (const std::uint32_t seq : no) {
            const columnset::DataManager* dm = current.column_set.data_manager(seq);
            if (!dm || !writes_anew(current, *dm)) return false;
          }
          TRY(open_rebuild_source(source));
          rebuilds.assign(no.begin(), no.end());
          return true;
        };
        TRY_ASSIGN(const bool grown,
                   grow_in_place(current, disk_nrow, built, !layout_changed, refused));
        if (!grown) return false;
        grew = true;
      }
      TRY_ASSIGN(const bool patched,
                 flush_preserving(current, layout_changed, &flushed, true, &rebuilds));
      if (!patched) return false;
      TRY_ASSIGN(const bool rebuilt, rebuild_refused(source, current, rebuilds, &flushed));
      if (!rebuilt) return false;
      layout_changed = layout_changed || !rebuilds.empty();
      TRY(rewrite_table_dat(current, layout_changed));
      if (auto put = replacements.put_all(); !put)
        return Err(WriteTableError::storage(storage_error(dir_, put.error().message())));
      return true;
    }();
    // A flush that does not commit leaves the new managers' files behind
    // as no table's, and the cells they held buffered again.
    const auto undo_plan = [&] {
      plan.files.remove_all();
      const std::vector<std::size_t> built = plan.built();
      for (std::size_t i = 0; i < held_dirty.size(); ++i) column_dirty_[built[i]] = held_dirty[i];
    };
    if (in_place && *in_place) {
      if (auto c = journal.commit(); !c) {
        (void)journal.roll_back();
        undo_plan();
        return Err(WriteTableError::storage(storage_error(dir_, c.error().message())));
      }
      finish_restructure(plan);
      for (std::size_t c : flushed) cells_[c].clear();
      std::fill(column_dirty_.begin(), column_dirty_.end(), 0);
      description_dirty_ = false;
      base_nrow_ = nrow_;
      disk_nrow = nrow_;
      last_route_ = grew        ? FlushRoute::Grown
                    : had_cells ? FlushRoute::InPlace
                                : FlushRoute::Unchanged;
      return ok;
    }
    undo_plan();
    if (auto r = journal.roll_back(); !r) {
      const std::string text = storage_error(dir_, r.error().message());
      if (!in_place) return Err(std::move(in_place).error());
      return Err(WriteTableError::storage(text));
    }
    if (!in_place) return Err(std::move(in_place).error());
    // The cells of the rounds were dropped from memory: the whole rewrite
    // would lose them.
    if (rounds) {
      return Err(WriteTableError::storage(
          fmt::format("{}: the edits cannot be written in rounds", dir_.native())));
    }
  } else if (rounds_) {
    (void)rounds_->roll_back();
    rounds_.reset();
    return Err(WriteTableError::storage(
        fmt::format("{}: the edits cannot be written in rounds", dir_.native())));
  }

  TRY(materialize_all(stored ? &*stored : nullptr));
  disk_nrow = nrow_;
  last_route_ = FlushRoute::Rewritten;
  return ok;
}

// table.dat of `dir` parsed; none when it cannot be read or parsed.
std::optional<TableDat> read_stored_dat(const fs::path& dir) {
  auto buf = datafile::Buffer::open(dir / kTableDatFile);
  if (!buf) return std::nullopt;
  auto dat = parse_table_dat(buf->bytes());
  if (!dat) return std::nullopt;
  return std::move(dat).value();
}

const std::string& group_key(const tabledesc::ColumnDesc& c) {
  return c.dm_group.empty() ? c.dm_type : c.dm_group;
}

// The in-memory columns bound to data manager `seq`, in column order.
std::vector<std::size_t> columns_of(const TableDat& stored, std::uint32_t seq, std::size_t ncol) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < ncol && i < stored.column_set.columns.size(); ++i) {
    if (stored.column_set.columns[i].seq == seq) out.push_back(i);
  }
  return out;
}

}  // namespace tessaryl::table
