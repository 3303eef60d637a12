// WritableTable::flush: writes what the object holds in memory into its
// directory, either in place (growth, cell patches, table.dat) or by writing
// the whole table anew, and ends every flush with the change record.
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
#include "core/writable/compact_rows.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/table.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/ism/carried_ism.hpp"
#include "core/writable/ism/ism_update.hpp"
#include "core/writable/litter.hpp"
#include "core/writable/lock_nrow.hpp"
#include "core/writable/nrow_patch.hpp"
#include "core/writable/ssm/ssm_grow.hpp"
#include "core/writable/tsm/tsm_grow.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;
using record::RecordValue;

namespace {

constexpr lockfile::LockOptions kNoLock{5, 0, lockfile::LockMode::NoLock};

// table.dat of `dir` parsed; none when it cannot be read or parsed.
std::optional<TableDat> read_stored_dat(const fs::path& dir) {
  auto buf = datafile::Buffer::open(dir / kTableDatFile);
  if (!buf) return std::nullopt;
  auto dat = parse_table_dat(buf->bytes());
  if (!dat) return std::nullopt;
  return std::move(dat).value();
}

// The in-memory columns bound to data manager `seq`, in column order.
std::vector<std::size_t> columns_of(const TableDat& stored, std::uint32_t seq, std::size_t ncol) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < ncol && i < stored.column_set.columns.size(); ++i) {
    if (stored.column_set.columns[i].seq == seq) out.push_back(i);
  }
  return out;
}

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
  // The row count that the files on disk hold, kept up to date as the steps
  // change them: the change record carries it, also after a failure.
  std::uint64_t disk_nrow = 0;
  auto done = flush_steps(disk_nrow);
  // Cells written are gone from memory and from the spill file; the file
  // itself goes with the last cells that it holds.
  buffering_ = Buffering{buffering_.budget, buffered_memory(), 0, nullptr};
  auto finished = finish_write_lock(disk_nrow);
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
    for (CellStore& c : cells_) c.clear();
    return Err(std::move(e));
  };
  if (!rounds_) {
    if (auto r = datafile::recover_journal(dir_); !r)
      return Err(WriteTableError::storage(r.error().message()));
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
  bool layout_changed = false;
  auto patched = flush_preserving(*stored, layout_changed);
  if (!patched) return failed(std::move(patched).error());
  if (!*patched) {
    return failed(WriteTableError::storage(
        fmt::format("{}: the edits cannot be written in rounds", dir_.native())));
  }
  // A manager rebuilt in this round changed its layout: table.dat follows
  // now, so that the next round reads the files as they are.
  if (layout_changed) {
    if (auto r = rewrite_table_dat(*stored, true); !r) return failed(std::move(r).error());
  }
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
        TRY_ASSIGN(const bool restructured, restructure(current, plan));
        if (!restructured) return false;
        layout_changed = true;
        for (std::size_t c : plan.built()) {
          held_dirty.push_back(column_dirty_[c]);
          column_dirty_[c] = 0;
        }
      }
      if (nrow_ > disk_nrow) {
        // The managers written anew hold their rows already, and table.dat
        // is written whole after a change of columns.
        std::vector<std::uint32_t> built;
        for (const Restructure::Manager& m : plan.managers) built.push_back(m.seq);
        TRY_ASSIGN(const bool grown, grow_in_place(current, disk_nrow, built, !layout_changed));
        if (!grown) return false;
        grew = true;
      }
      TRY_ASSIGN(const bool patched, flush_preserving(current, layout_changed, &flushed));
      if (!patched) return false;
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

Result<bool, WriteTableError> WritableTable::grow_in_place(const TableDat& stored,
                                                           std::uint64_t disk_nrow,
                                                           std::span<const std::uint32_t> skip,
                                                           bool patch_dat) {
  const std::size_t ncol = desc_.columns.size();
  for (const bool check : {true, false}) {
    for (const columnset::DataManager& dm : stored.column_set.data_managers) {
      if (std::find(skip.begin(), skip.end(), dm.seq) != skip.end()) continue;
      const std::vector<std::size_t> cols = columns_of(stored, dm.seq, ncol);
      if (cols.empty()) continue;
      std::vector<tabledesc::ColumnDesc> descs;
      for (std::size_t c : cols) descs.push_back(desc_.columns[c]);
      // Files made with their rows and not written since hold nothing but
      // defaults still once grown by default rows.
      const bool tiled = tsm::is_tiled_type(dm.type_name);
      std::vector<fs::path> files;
      if (!check && datafile::any_made_unwritten()) files = manager_data_files(dir_, dm.seq, tiled);
      const bool unwritten =
          !files.empty() && std::all_of(files.begin(), files.end(), [](const fs::path& p) {
            return datafile::made_unwritten(p);
          });
      Result<bool, std::string> answer = false;
      if (dm.type_name == "IncrementalStMan") {
        answer =
            grow::ism_update(dir_, dm.seq, stored.big_endian, descs, disk_nrow, nrow_, {}, check);
      } else if (dm.type_name == "StandardStMan" && dm.standard_stman()) {
        // std::vector<bool> has no span: one byte per column.
        const auto written = std::make_unique<bool[]>(cols.size());
        for (std::size_t k = 0; k < cols.size(); ++k)
          written[k] = !check && writes_every_array_cell(cells_[cols[k]], disk_nrow, nrow_);
        answer =
            grow::ssm_grow(dir_, dm.seq, stored.big_endian, *dm.standard_stman(), descs, disk_nrow,
                           nrow_, check, std::span<const bool>(written.get(), cols.size()));
      } else if ((dm.type_name == "TiledColumnStMan" || dm.type_name == "TiledShapeStMan") &&
                 cols.size() == 1) {
        answer = grow::tsm_grow(dir_, dm.seq, stored.big_endian, dm.type_name, descs[0], disk_nrow,
                                nrow_, shape_hint(cells_[cols[0]]), check,
                                writes_every_array_cell(cells_[cols[0]], disk_nrow, nrow_));
      } else if (dm.type_name == "TiledCellStMan" && cols.size() == 1) {
        answer = grow::tsm_grow(dir_, dm.seq, stored.big_endian, dm.type_name, descs[0], disk_nrow,
                                nrow_, std::nullopt, check, false);
      }
      if (!answer) return Err(WriteTableError::storage(answer.error()));
      if (!*answer) {
        if (check) return false;
        return Err(WriteTableError::storage(
            fmt::format("{}: data manager {} could not be grown after its check passed",
                        dir_.native(), dm.seq)));
      }
      if (unwritten)
        for (const fs::path& p : manager_data_files(dir_, dm.seq, tiled))
          datafile::note_made_unwritten(p);
    }
    if (check && patch_dat && !grow::table_dat_nrow_fits(dir_, nrow_)) return false;
  }
  if (!patch_dat) return true;
  if (auto r = grow::patch_table_dat_nrow(dir_, nrow_); !r) {
    return Err(WriteTableError::storage(r.error()));
  }
  return true;
}

Result<void, WriteTableError> WritableTable::rewrite_table_dat(const TableDat& stored,
                                                               bool layout_changed) {
  // Keywords held in memory can differ from the stored ones in form alone
  // (record types read from older files, the description names of Table
  // fields, nested records changed in place): compared as they are stored.
  if (!description_dirty_ && !layout_changed &&
      (stored.desc == desc_ || stored.desc == tabledesc::stored_form(desc_)))
    return ok;
  const std::vector<DmBlob> blobs = dm_blobs(stored.column_set);
  const std::vector<std::uint32_t> seqs = stored.column_set.column_seqs();
  const auto seq_count = std::max<std::uint32_t>(
      stored.column_set.seq_count,
      static_cast<std::uint32_t>(std::min<std::size_t>(blobs.size(), UINT32_MAX)));
  auto bytes =
      build_table_dat_with_seq_count(stored.big_endian, nrow_, desc_, blobs, seqs, seq_count);
  if (!bytes) return Err(WriteTableError(TableCreateError::io(std::move(bytes).error())));
  const fs::path path = dir_ / kTableDatFile;
  auto w = datafile::replace_file(path, *bytes, datafile::Durability::Fsync);
  if (!w) return Err(WriteTableError::storage(storage_error(path, w.error().message())));
  return ok;
}

Result<void, WriteTableError> WritableTable::materialize_all(const TableDat* stored) {
  std::optional<Table> old;
  std::error_code ec;
  if (fs::is_regular_file(dir_ / kTableDatFile, ec)) {
    auto t = Table::open_with_lock(dir_, true, kNoLock);
    if (!t) return Err(WriteTableError::storage(storage_error(dir_, t.error().message())));
    old.emplace(std::move(t).value());
  }

  // A read failure is reported as this layer's error, not as the writer's.
  std::optional<WriteTableError> read_error;
  // Columns written with the default in every cell.
  std::vector<std::uint8_t> all_defaults(desc_.columns.size(), 0);
  const ColumnValues values = [&](std::size_t c,
                                  bool run_ok) -> Result<ColumnData, TableCreateError> {
    return column_data(c, run_ok, old ? &*old : nullptr, stored, read_error, all_defaults[c]);
  };

  // Undecoded values stay in an IncrementalStMan.
  if (stored) bind_carried_columns(*stored, desc_);
  std::vector<std::uint32_t> in_use;
  if (stored) {
    for (const columnset::DataManager& dm : stored->column_set.data_managers) {
      in_use.push_back(dm.seq);
    }
  }
  auto written = rewrite_table(dir_, desc_, nrow_, values, in_use, sync_);
  old.reset();
  if (!written) {
    if (read_error) return Err(std::move(*read_error));
    return Err(WriteTableError(written.error()));
  }
  for (CellStore& c : cells_) c.clear();
  std::fill(column_dirty_.begin(), column_dirty_.end(), 0);
  description_dirty_ = false;
  base_nrow_ = nrow_;
  removed_stored_.clear();
  note_made_unwritten(all_defaults);
  return ok;
}

Result<ColumnData, TableCreateError> WritableTable::column_data(
    std::size_t c, bool run_ok, const Table* old, const TableDat* stored,
    std::optional<WriteTableError>& read_error, std::uint8_t& every_default) const {
  const tabledesc::ColumnDesc& col = desc_.columns[c];
  const CellStore& cells = cells_[c];

  // A renamed column is found under its stored name.
  const std::string& name = stored_name(c);
  std::optional<std::size_t> stored_col;
  if (old) {
    const auto& cols = old->desc().columns;
    for (std::size_t k = 0; k < cols.size(); ++k) {
      if (cols[k].name == name && cols[k].data_type == col.data_type &&
          cols[k].kind.tag() == col.kind.tag()) {
        stored_col = k;
        break;
      }
    }
  }
  // Stored values an IncrementalStMan holds undecoded are carried over.
  if (old && stored && cells.empty()) {
    if (const auto k = carried_ism_column(*stored, name)) {
      auto carried = carry_ism_column(dir_, *stored, *k, old->nrow(), removed_stored_, nrow_);
      if (!carried) {
        read_error = WriteTableError::storage(storage_error(dir_, carried.error()));
        return Err(TableCreateError::io(read_error->message()));
      }
      return ColumnData{{}, nullptr, std::nullopt, false, std::move(carried).value()};
    }
  }
  if (run_ok) {
    // A whole-column run of the column's own elements and cell shape goes
    // to the builder as it is.
    auto whole = cells.whole_run(nrow_);
    std::optional<std::vector<std::uint32_t>> fixed;
    if (col.shape) fixed.emplace(col.shape->rbegin(), col.shape->rend());
    if (!col.kind.is_array()) fixed.reset();
    if (whole && whole->shape == fixed &&
        record::array_kind_for(col.data_type) == whole->data.kind())
      return ColumnData{{}, &whole->data, std::nullopt};
  }
  // No cell held here and none stored: every cell is the default, laid
  // out by the builder without a value per cell. A fixed-shape array of
  // zeros is not even made (a tiled manager leaves it as holes).
  const bool all_default =
      cells.empty() && (!stored_col || (old->nrow() == 0 && removed_stored_.empty()));
  if (all_default && col.kind.is_array() && col.shape &&
      col.data_type != record::DataType::String) {
    const auto n = checked_product(std::span<const std::int64_t>(*col.shape));
    if (n && *n <= (std::uint64_t{1} << 32)) {
      every_default = 1;
      return ColumnData{{}, nullptr, std::nullopt, true};
    }
  }
  auto dflt = default_cell_value(col);
  if (!dflt) {
    read_error = WriteTableError::storage(storage_error(dir_, dflt.error().message()));
    return Err(TableCreateError::io(read_error->message()));
  }
  if (all_default) {
    every_default = 1;
    return ColumnData{{}, nullptr, std::move(dflt).value()};
  }
  // Every other column is asked a batch of rows at a time: stored rows
  // through the removals, the default for rows beyond them, the cells
  // written here over both.
  const bool every_row_written = nrow_ != 0 && cells.dirty_count() >= nrow_;
  std::vector<RowRange> kept;
  if (stored_col && !every_row_written) {
    const std::uint64_t old_nrow = old->nrow();
    kept = kept_ranges(old_nrow, removed_stored_);
    // No more stored rows than the table keeps.
    std::uint64_t left = nrow_;
    std::size_t k = 0;
    for (; k < kept.size() && left != 0; ++k) {
      const std::uint64_t n = std::min(left, kept[k].end - kept[k].first);
      kept[k].end = kept[k].first + n;
      left -= n;
    }
    kept.resize(k);
  }
  struct Batches {
    std::vector<RowRange> kept;
    std::vector<std::uint64_t> starts;  // new row of each kept range; last = their total
    std::vector<RecordValue> scratch;
    RecordValue dflt;
  };
  auto state = std::make_shared<Batches>();
  state->kept = std::move(kept);
  state->starts.push_back(0);
  for (const RowRange& r : state->kept)
    state->starts.push_back(state->starts.back() + r.end - r.first);
  state->dflt = std::move(dflt).value();
  const bool dirty_only = stored_col.has_value();
  const std::size_t from_col = stored_col.value_or(0);
  const std::filesystem::path dir = dir_;
  ColumnData out_data;
  std::optional<WriteTableError>* failure = &read_error;
  out_data.batches =
      [state, old, from_col, &cells, dirty_only, dir, failure](
          std::uint64_t first,
          std::uint64_t end) -> Result<std::span<const RecordValue>, TableCreateError> {
    std::vector<RecordValue>& out = state->scratch;
    out.clear();
    out.reserve(end - first);
    const std::vector<std::uint64_t>& starts = state->starts;
    const std::uint64_t stored_end = std::min(end, starts.back());
    if (first < stored_end) {
      // The kept range holding new row `first`, then its successors.
      std::size_t k = static_cast<std::size_t>(
          std::upper_bound(starts.begin(), starts.end(), first) - starts.begin() - 1);
      std::uint64_t row = first;
      // One read of the stored rows the batch spans when the removals
      // between them are few; else a read per kept range.
      const std::uint64_t from = state->kept[k].first + (first - starts[k]);
      std::size_t last_k = k;
      while (starts[last_k + 1] < stored_end) ++last_k;
      const std::uint64_t to = state->kept[last_k].first + (stored_end - starts[last_k]);
      const auto read = [&](std::uint64_t s,
                            std::uint64_t n) -> Result<std::vector<RecordValue>, TableCreateError> {
        auto got = old->getcol(from_col, s, n);
        if (!got) {
          *failure = WriteTableError::storage(storage_error(dir, got.error().message()));
          return Err(TableCreateError::io((*failure)->message()));
        }
        if (got->size() != n)
          return Err(TableCreateError::io(
              fmt::format("{}: {} stored rows read of {}", dir.native(), got->size(), n)));
        return std::move(got).value();
      };
      if (to - from <= 2 * (stored_end - first)) {
        TRY_ASSIGN(std::vector<RecordValue> span, read(from, to - from));
        for (std::size_t j = k; j <= last_k; ++j) {
          const std::uint64_t s = j == k ? from : state->kept[j].first;
          const std::uint64_t e = j == last_k ? to : state->kept[j].end;
          for (std::uint64_t r = s; r < e; ++r) out.push_back(std::move(span[r - from]));
        }
        row = stored_end;
      }
      for (; row < stored_end; ++k) {
        const std::uint64_t s = state->kept[k].first + (row - starts[k]);
        const std::uint64_t n = std::min(stored_end, starts[k + 1]) - row;
        TRY_ASSIGN(std::vector<RecordValue> part, read(s, n));
        for (RecordValue& v : part) out.push_back(std::move(v));
        row += n;
      }
    }
    out.resize(end - first, state->dflt);
    cells.for_each(first, end - 1, dirty_only,
                   [&](std::uint64_t row, const RecordValue& v, std::uint8_t) {
                     out[row - first] = v;
                     return true;
                   });
    return std::span<const RecordValue>(out);
  };
  return out_data;
}

void WritableTable::note_made_unwritten(std::span<const std::uint8_t> all_defaults) const {
  if (std::none_of(all_defaults.begin(), all_defaults.end(), [](std::uint8_t d) { return d != 0; }))
    return;
  const std::optional<TableDat> made = read_stored_dat(dir_);
  if (!made) return;
  for (const columnset::DataManager& dm : made->column_set.data_managers) {
    const std::vector<std::size_t> cols = columns_of(*made, dm.seq, all_defaults.size());
    if (cols.empty() ||
        std::any_of(cols.begin(), cols.end(), [&](std::size_t c) { return !all_defaults[c]; }))
      continue;
    const bool tiled = tsm::is_tiled_type(dm.type_name);
    for (const fs::path& p : manager_data_files(dir_, dm.seq, tiled))
      datafile::note_made_unwritten(p);
  }
}

Result<void, WriteTableError> WritableTable::finish_write_lock(std::uint64_t record_nrow) {
  if (!lock_file_) {
    if (auto r = grow::patch_lock_nrrow(dir_, record_nrow); !r) {
      return Err(WriteTableError::storage(r.error()));
    }
    return ok;
  }
  std::lock_guard<std::mutex> hold(lock_file_->mutex());
  const auto ncol =
      static_cast<std::int32_t>(std::min<std::size_t>(desc_.columns.size(), INT32_MAX));
  lockfile::TableSyncData rec;
  auto info = lock_file_->get_info();
  if (info && *info) {
    rec = std::move(**info);
    rec.nrow = record_nrow;
    rec.ncolumn = ncol;
    rec.modify_counter += 1;
  } else {
    rec.nrow = record_nrow;
    rec.ncolumn = ncol;
    rec.modify_counter = 1;
    rec.table_change_counter = 1;
    std::set<std::pair<std::string, std::string>> groups;
    for (const tabledesc::ColumnDesc& col : desc_.columns)
      groups.emplace(col.dm_type, col.dm_group);
    rec.dm_change_counters.assign(groups.size(), 1);
  }
  // Synced after a table written whole, which is synced; not after a flush
  // in place, which is journalled but not synced (other processes read the
  // record from the page cache, and opening settles a row count the disk
  // lost with it).
  const bool sync = last_route_ == FlushRoute::Rewritten;

  if (write_locked_) {
    if (auto r = lock_file_->put_info(rec, sync); !r) {
      return Err(WriteTableError::storage(storage_error(dir_, r.error().message())));
    }
    return ok;
  }
  if (lock_file_->lock_state() != lockfile::LockState::Write) return ok;
  if (lock_file_->placeholder()) {
    lock_file_->set_lock_state(lockfile::LockState::None);
    return ok;
  }
  // The lock this flush took is given back even when the record cannot be
  // written: keeping it would block every other process for good.
  Result<void, SysError> put = ok;
  if (!lock_file_->write_locks_unusable()) put = lock_file_->put_info(rec, sync);
  auto released = lock_file_->release();
  if (!put) return Err(WriteTableError::storage(storage_error(dir_, put.error().message())));
  if (!released) {
    return Err(WriteTableError::storage(storage_error(dir_, released.error().message())));
  }
  return ok;
}

}  // namespace tessaryl::table
