// WritableTable: a table open for writing, held in memory until flushed.
// Editing changes only memory (pending cells per column, the description,
// the row count); flush() writes the difference into the directory in place
// or rewrites it whole. Has no lock of its own: its owner serialises access.
// Its LockFile is shared with every user of the directory in the process and
// is touched only under the lock file's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/flushgate/commit_gate.hpp"
#include "core/lockfile/lock_file.hpp"
#include "core/record/value.hpp"
#include "core/table/table_dat.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/cell_store.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/write_table_error.hpp"

namespace tessaryl::datafile {
class Journal;
}

namespace tessaryl::table {

class Table;
struct KeptRows;
class ColumnImage;

// The process's lock file of `dir` for a writer and whether the permanent
// write lock was taken through it (modes permanent and permanentwait). No
// lock file for mode nolock. Errors: "{dir}: {system text}", "Permanent lock
// on table {dir} could not be acquired".
struct WriteLock {
  std::shared_ptr<lockfile::LockFile> file;
  bool write_locked = false;
};
Result<WriteLock, std::string> attach_write_lock(const std::filesystem::path& dir,
                                                 std::uint32_t interval, lockfile::LockMode mode,
                                                 bool create);

// Absolute references inside `dir` become "././rest", those next to it
// "./rest", recursively through records; everything else is unchanged.
record::RecordValue relativize_subtables(const record::RecordValue& value,
                                         const std::optional<std::filesystem::path>& dir);

// "{path}: {error}".
std::string storage_error(const std::filesystem::path& path, std::string_view error);

// What a flush found and did; for callers and tests that want to know which
// route was taken. Filled by every flush, also a failed one.
enum class FlushRoute {
  Unchanged,  // nothing to write but the change record (and table.dat when the description changed)
  InPlace,    // cells patched or managers rebuilt, possibly after growth
  Grown,      // rows added in place (cells may have been patched too)
  Rewritten,  // the whole directory written anew
};

class WritableTable {
 public:
  WritableTable(WritableTable&& o) noexcept;
  WritableTable& operator=(WritableTable&& o) noexcept;
  WritableTable(const WritableTable&) = delete;
  WritableTable& operator=(const WritableTable&) = delete;
  // Gives back a write lock held for the user (write-locked flag).
  ~WritableTable();
  // Gives back a write lock held for the user now (as the destructor does):
  // clears the write-locked flag and releases the lock file's write lock.
  // A failing release gives "{dir}: {system text}" and keeps the lock.
  Result<void, std::string> unlock_write() { return release_user_lock(); }
  // For a caller that takes and gives back the write lock itself through
  // lock_file(): true before its flushes, so that they neither take nor
  // release the lock (the change record is still written), and false again
  // before this object is dropped, so that it never gives the lock back.
  void mark_write_locked(bool held) { write_locked_ = held; }

  // A new table without locking. Touches no file. Holds `desc` in its stored
  // form (tabledesc::stored_form), as do create_with_lock and addcol.
  static WritableTable create(const std::filesystem::path& dir, tabledesc::TableDesc desc);
  // A new table; creates the directory and table.lock unless the mode is
  // nolock; the permanent modes take the write lock.
  static Result<WritableTable, std::string> create_with_lock(const std::filesystem::path& dir,
                                                             tabledesc::TableDesc desc,
                                                             const lockfile::LockOptions& options);
  // An existing table opened for writing: its description and settled row
  // count are read without locking, then the lock file is attached as for
  // create_with_lock; a missing table.lock is created, so that writers are
  // always locked against each other.
  static Result<WritableTable, WriteTableError> open(const std::filesystem::path& dir,
                                                     const lockfile::LockOptions& options);
  // The same over a table already opened (without locks) by the caller.
  // Both first sweep the files that writers killed after their journal went
  // left behind (sweep_litter, when no journal is there).
  static Result<WritableTable, WriteTableError> from_table(const Table& stored,
                                                           const lockfile::LockOptions& options);

  // --- Locking --------------------------------------------------------------
  // nattempts as LockFile::acquire (0 waits without limit).
  Result<void, WriteTableError> lock(bool write, std::uint32_t nattempts);

  // --- Editing --------------------------------------------------------------
  // The value is converted to the column's type (numbers by value, arrays
  // element by element) or refused with a Storage error naming the column;
  // nothing of the wrong kind is ever stored.
  Result<void, WriteTableError> putcell(std::size_t column, std::uint64_t row,
                                        record::RecordValue value);
  // Cell by cell; the cells stored before a failing one stay stored.
  Result<void, WriteTableError> putcol(std::size_t column, std::uint64_t start,
                                       std::vector<record::RecordValue> values);
  // `count` cells from `start` on as one flat run (see CellStore::put_run),
  // converted to the column's element type first; all or nothing.
  Result<void, WriteTableError> putcol_run(std::size_t column, std::uint64_t start,
                                           std::uint64_t count,
                                           std::optional<std::vector<std::uint32_t>> cell_shape,
                                           record::ArrayData data);
  // The same with the elements spilled; they must be of the column's
  // element type already.
  Result<void, WriteTableError> putcol_run(std::size_t column, std::uint64_t start,
                                           std::uint64_t count,
                                           std::optional<std::vector<std::uint32_t>> cell_shape,
                                           std::shared_ptr<const SpilledElements> spill);
  void addcol(tabledesc::ColumnDesc column);
  void removecol(std::size_t column);
  Result<void, WriteTableError> renamecol(std::string_view old_name, std::string_view new_name);
  void drop_rows(std::span<const std::uint64_t> rows);
  void putkeyword(std::string_view name, record::RecordValue value);
  Result<void, WriteTableError> removecolkeyword(std::size_t column, std::string_view name);

  // --- Memory of the buffered cells -----------------------------------------
  // Buffered cells held in memory past the budget (write_buffer_budget())
  // move into a spill file, an unnamed file in the table's directory (else
  // the temporary directory), from which the flush writes them; the file
  // goes when they do (flushed, dropped) or with the process.
  // The spill file for a run of `bytes` about to be buffered when holding it
  // in memory would pass the budget, so that the caller writes the run there
  // at once; none otherwise, or when no spill file can be made.
  std::shared_ptr<SpillFile> spill_file_for(std::uint64_t bytes);
  // Where a run of `column`'s cells that passes the budget goes first: the
  // column's image (ColumnImage), when its cells lie back to back in one
  // data file and the rows and columns are as stored; none otherwise. The
  // flush takes it as the data file when it writes every row of the column.
  std::shared_ptr<ColumnImage> column_image(std::size_t column);
  // Bytes the buffered cells of every column hold in memory (elements in
  // spill files left out), approximate.
  std::uint64_t buffered_memory() const;

  // --- Flushing -------------------------------------------------------------
  Result<void, WriteTableError> flush();
  // A flush in place taken in rounds, for cell edits too large to hold at
  // once: each round writes the cells buffered since the previous one into
  // the table's files, under one journal that stays open, and drops them
  // from memory. The next flush() commits every round with what it writes
  // itself; a failing round or flush, a kill, or dropping this object first
  // rolls all of them back, so the table on disk is the former one or the
  // new one, whole. Only while the rows and columns are as stored: edits of
  // cells alone. Errors as flush(); after one, this object's edits are
  // lost and it must be dropped.
  Result<void, WriteTableError> flush_round();
  // The route of the last flush.
  FlushRoute last_route() const { return last_route_; }
  // How many flushes of this process wrote a table whole (for tests that
  // check a route did not fall back to it).
  static std::uint64_t whole_rewrites();
  // How many managers flushes of this process compacted into new files
  // after a removal of rows (for tests of which managers a removal writes
  // anew instead).
  static std::uint64_t compactions();
  // How a flush that writes the table whole brings its files to the disk:
  // SyncPolicy::AtCommit (the default), or Staged for a table built inside a
  // StagedDir, whose publish() syncs the tree.
  void set_sync_policy(SyncPolicy sync) { sync_ = sync; }
  // How a flush in place replaces table.dat: synced, unless the table is
  // made durable as a whole before it takes its path (Staged) or never is
  // (None).
  datafile::Durability table_dat_durability() const {
    return sync_ == SyncPolicy::AtCommit ? datafile::Durability::Fsync : datafile::Durability::None;
  }
  // How a flush in place brings the new data files of a removal or a column
  // edit to the disk: as its patches, journalled but not synced, with
  // table.dat replaced as table_dat_durability() says.
  SyncPolicy in_place_sync() const {
    return sync_ == SyncPolicy::AtCommit ? SyncPolicy::InPlace : sync_;
  }

  // --- State ----------------------------------------------------------------
  const std::filesystem::path& dir() const { return dir_; }
  const tabledesc::TableDesc& desc() const { return desc_; }
  // Direct edits of the description (column keywords and the like); call
  // set_description_dirty() after changes the flush would not notice.
  tabledesc::TableDesc& mutable_desc() { return desc_; }
  std::uint64_t nrow() const { return nrow_; }
  // Raising the row count adds rows; lowering it is drop_rows' business.
  void set_nrow(std::uint64_t n) { nrow_ = n; }
  const CellStore& cells(std::size_t column) const { return cells_[column]; }
  CellStore& mutable_cells(std::size_t column) { return cells_[column]; }
  std::size_t ncolumns() const { return desc_.columns.size(); }
  bool column_dirty(std::size_t column) const { return column_dirty_[column] != 0; }
  void set_column_dirty(std::size_t column) { column_dirty_[column] = 1; }
  bool description_dirty() const { return description_dirty_; }
  void set_description_dirty() { description_dirty_ = true; }
  bool write_locked() const { return write_locked_; }
  const std::shared_ptr<lockfile::LockFile>& lock_file() const { return lock_file_; }
  const lockfile::LockOptions& lock_options() const { return options_; }
  lockfile::LockMode lock_mode() const { return mode_; }
  bool read_locks() const { return read_locks_; }
  // The row count on disk when this object last read or wrote the table;
  // none for a table made in memory that was never flushed.
  std::optional<std::uint64_t> base_nrow() const { return base_nrow_; }
  // The rows 0 .. n - 1 of this object that stand for stored rows, in
  // order: the stored rows less those removed since the last flush (0 for a
  // table made in memory). Row r < n reads stored row stored_row(r) where it
  // holds no buffered cell; rows from n on hold buffered cells or defaults.
  std::uint64_t surviving_stored() const {
    return base_nrow_ ? *base_nrow_ - removed_stored_.size() : 0;
  }
  // The stored row that row `row` of this object was read from, counting
  // the stored rows removed since the last flush.
  // REQUIRES: row < surviving_stored().
  std::uint64_t stored_row(std::uint64_t row) const;
  // The stored rows removed since the last flush (stored numbering,
  // ascending).
  const std::vector<std::uint64_t>& removed_stored() const { return removed_stored_; }
  // The name under which column `column` was stored when this object last
  // read or wrote the table: its name then, also after renamecol; for a
  // column added since, its present name (the flush takes the stored column
  // of that name, if any, for it).
  const std::string& stored_name(std::size_t column) const;

  // Whether every row of each of the columns `cols` holds a dirty
  // buffered cell (none when the table has no rows): a manager of such
  // columns is written from its buffered cells alone, its stored cells
  // never read.
  bool every_cell_written(std::span<const std::size_t> cols) const;

  // The dirty cells of one column in row order.
  std::vector<std::pair<std::uint64_t, record::RecordValue>> pending_cells(
      std::size_t column) const;

  // --- Flush steps (flush.cpp, flush_preserving.cpp) -------------------------
  // Patches the dirty cells into the existing data-manager files; a manager
  // whose files a patch cannot take is written anew alone, streamed from the
  // stored rows with the edits over them, under its own sequence number and
  // file names (rebuild_refused). `stored` is table.dat as read by the
  // flush; the blob of a manager written anew is replaced there by the new
  // one, which sets `layout_changed` so that the flush writes table.dat.
  // Answers false, without writing anything for the manager at hand, when a
  // manager would have to be written anew but cannot keep the table's byte
  // order (big-endian tables) or cannot be written alone (a tiled manager of
  // several columns): the flush then rewrites the table whole. The cells
  // written are dropped from memory, or, with `flushed`, their columns are
  // listed there and kept until the caller commits.
  // With `rebuild_ok` false the stored files are not read through the
  // table (they are not yet the table's): an IncrementalStMan is not
  // rebuilt from them.
  // With `rebuilds`, the managers to be written anew are listed there
  // instead, for the caller, and the others patched; managers listed there
  // already (refused by the growth) are the caller's and not patched.
  Result<bool, WriteTableError> flush_preserving(TableDat& stored, bool& layout_changed,
                                                 std::vector<std::size_t>* flushed = nullptr,
                                                 bool rebuild_ok = true,
                                                 std::vector<std::uint32_t>* rebuilds = nullptr);

 private:
  WritableTable(std::filesystem::path dir, tabledesc::TableDesc desc);
  // After a flush that wrote the table: every column is stored under its
  // present name.
  void remember_stored_names();

  Result<void, WriteTableError> flush_steps(std::uint64_t& disk_nrow);
  // Whether the files on disk were laid out for the in-memory columns: the
  // same columns (by stored name), types and data-manager bindings, and the
  // same cell layout (kind, shape, options, dimensionality, maximum string
  // length). Names may differ: a renamed column keeps its cells.
  bool same_columns(const TableDat& stored) const;
  // Grows every data manager of `stored` from `disk_nrow` to the in-memory
  // row count, but those in `skip` (written with their rows already), or
  // answers false (nothing written) when one of them cannot grow in place.
  // With `patch_dat` the row count of table.dat on disk is patched; without
  // it the caller writes table.dat anew.
  // With `on_refused`, the managers that cannot grow in place are handed to
  // it before anything grows and left as they are while the others grow
  // (the caller writes them anew, and table.dat whole: it is not patched
  // then); its false ends the growth there, nothing written.
  using OnGrowthRefused =
      std::function<Result<bool, WriteTableError>(std::span<const std::uint32_t> refused)>;
  Result<bool, WriteTableError> grow_in_place(const TableDat& stored, std::uint64_t disk_nrow,
                                              std::span<const std::uint32_t> skip = {},
                                              bool patch_dat = true,
                                              const OnGrowthRefused& on_refused = {});
  // Whether manager `dm` (of `stored`) can grow in place from `old_nrow` to
  // `new_nrow` rows (`check`, nothing written), or grows it: false when it
  // cannot. The rows added are this object's last ones.
  Result<bool, WriteTableError> grow_manager(const TableDat& stored,
                                             const columnset::DataManager& dm,
                                             std::uint64_t old_nrow, std::uint64_t new_nrow,
                                             bool check);
  // The managers of `stored` outside `skip` that cannot grow in place from
  // `old_nrow` to `new_nrow` rows; nothing is written. An error is a growth
  // that would be refused outright.
  Result<std::vector<std::uint32_t>, WriteTableError> growth_refusals(
      const TableDat& stored, std::uint64_t old_nrow, std::uint64_t new_nrow,
      std::span<const std::uint32_t> skip);
  // Replaces table.dat when the description (or a manager's layout) changed.
  Result<void, WriteTableError> rewrite_table_dat(const TableDat& stored, bool layout_changed);
  // The whole rewrite; `stored` is table.dat as parsed, when it could be.
  Result<void, WriteTableError> materialize_all(const TableDat* stored);
  // The cells of column `c` for a manager that the flush writes anew: its
  // buffered cells over the values of the stored column of its name and
  // type in `old` (through the removed stored rows), else defaults; an
  // IncrementalStMan's undecoded values are carried. A read failure is also
  // kept in `read_error`; `all_default` is set when every cell is the
  // default. `kept_rows`, the stored rows kept, is made by the first column
  // that needs it and shared by the others.
  Result<ColumnData, TableCreateError> column_data(
      std::size_t c, bool run_ok, const Table* old, const TableDat* stored,
      std::optional<WriteTableError>& read_error, std::uint8_t& all_default,
      std::shared_ptr<const KeptRows>& kept_rows) const;
  // Column edits in place (flush_structure.cpp): `current` (table.dat as
  // read) becomes the layout of the in-memory columns, with the managers of
  // added columns, and those that lose or gain columns, written anew under
  // new sequence numbers; the managers that keep their columns keep their
  // files. False, having written nothing, when the edits need the whole
  // rewrite.
  struct Restructure {
    NewFiles files;                         // written for the new managers
    std::vector<std::uint32_t> gone;        // sequence numbers no longer named
    std::vector<std::uint8_t> all_default;  // of the new managers, one flag a column
    struct Manager {
      std::uint32_t seq = 0;
      bool tiled = false;
      std::vector<std::size_t> columns;
    };
    std::vector<Manager> managers;  // written anew
    // The columns whose cells the new managers hold.
    std::vector<std::size_t> built() const {
      std::vector<std::size_t> out;
      for (const Manager& m : managers) out.insert(out.end(), m.columns.begin(), m.columns.end());
      return out;
    }
  };
  // `before_write`, when given, sees the table as it will be with the
  // managers that keep their files alone (the columns as in memory), before
  // any file is written: false ends the restructure there, as an error
  // does.
  using BeforeRestructure = std::function<Result<bool, WriteTableError>(const TableDat& kept)>;
  Result<bool, WriteTableError> restructure(TableDat& current, Restructure& plan,
                                            const BeforeRestructure& before_write = {});
  // After the commit of a restructure: the files of the managers gone are
  // removed, the cells the new managers hold are dropped from memory, and
  // new managers made of defaults alone are noted as such.
  void finish_restructure(Restructure& plan);
  // Rows removed, with whatever else was edited (flush_removal.cpp): the
  // managers that column edits write anew are written with their final rows
  // (restructure), every other manager is compacted into new files, which
  // are then grown to the in-memory row count and patched with the buffered
  // cells; one replacement of table.dat that names the new files commits
  // it all. False, having committed nothing, when a step cannot take the
  // table as it is.
  Result<bool, WriteTableError> compact_rows(const TableDat& stored, std::uint64_t disk_nrow,
                                             bool columns_same);
  // The row source of managers a flush writes anew alone (flush_rebuild.cpp):
  // the table as `stored` (table.dat as found on disk) names it, read
  // through the removed stored rows, with the buffered cells over it. A
  // flush that grows files in place opens it first, so that it reads the
  // stored rows as they were.
  struct RebuildSource {
    const TableDat& stored;
    std::shared_ptr<Table> old;  // opened at the first rebuild, or before growth
    std::optional<WriteTableError> read_error;
    std::vector<std::uint8_t> all_default;
    std::shared_ptr<const KeptRows> kept_rows;
  };
  // Opens the table on disk as the source's, unless it is open.
  Result<void, WriteTableError> open_rebuild_source(RebuildSource& source) const;
  // Checks that the stored files of the in-memory columns `cols` hold the
  // cells their headers and indexes place (tile files as long as recorded,
  // buckets inside the data file); a cell they lack gives the error that
  // its read gives.
  Result<void, WriteTableError> check_stored_cells(const Table& old,
                                                   std::span<const std::size_t> cols) const;
  // Whether write_manager_anew can write manager `dm` of `stored`: its
  // byte order is one the builders write, it has columns, and a tiled one
  // has one.
  bool writes_anew(const TableDat& stored, const columnset::DataManager& dm) const;
  // Writes manager `dm` (its columns `cols` of the in-memory description)
  // anew under sequence number `seq` through `files`, streamed a batch of
  // rows at a time; unless `files` stages its files, whatever files of `seq`
  // an earlier step left go first. None when the builders cannot write it
  // (a big-endian table, a tiled manager of several columns).
  Result<std::optional<columnset::DataManager>, WriteTableError> write_manager_anew(
      RebuildSource& source, const columnset::DataManager& dm, std::uint32_t seq,
      std::vector<std::size_t> cols, NewFiles& files) const;
  // The in-place route's managers `seqs` (of `current`, whose blobs they
  // replace) written anew alone under their own sequence numbers and file
  // names: made beside the old files and put in their place by the active
  // batch of replacements (at once without one), through the journal; the
  // old files that no new one replaces are removed with them. Their
  // columns join `flushed`, or their cells are dropped without it. False
  // when one cannot be written so.
  Result<bool, WriteTableError> rebuild_refused(RebuildSource& source, TableDat& current,
                                                std::span<const std::uint32_t> seqs,
                                                std::vector<std::size_t>* flushed);
  // After materialize_all: notes the data files of each manager whose
  // columns were all written with the default in every cell (all_defaults,
  // one flag a column) as made with their rows (datafile::made_unwritten).
  void note_made_unwritten(std::span<const std::uint8_t> all_defaults) const;
  Result<void, WriteTableError> finish_write_lock(std::uint64_t record_nrow);
  // Reconciles the row count with a row count found on disk that differs
  // from base_nrow (another process flushed); false when that cannot be done
  // without losing rows.
  bool adopt_disk_rows(std::uint64_t disk_nrow);
  Result<void, std::string> release_user_lock();
  // Notes `added` bytes newly buffered in memory; past the budget, the
  // buffered cells move into the spill file.
  void hold_budget(std::uint64_t added);
  // Before a flush: moves single array cells into the spill file when they
  // hold many bytes, so that the flush reads them from there as runs
  // instead of holding an encoded copy of each.
  void spill_single_cells();

  std::filesystem::path dir_;
  tabledesc::TableDesc desc_;
  std::vector<CellStore> cells_;
  std::vector<std::uint8_t> column_dirty_;
  std::uint64_t nrow_ = 0;
  std::shared_ptr<lockfile::LockFile> lock_file_;
  lockfile::LockOptions options_{5, 0, lockfile::LockMode::NoLock};
  lockfile::LockMode mode_ = lockfile::LockMode::NoLock;
  bool read_locks_ = false;
  bool description_dirty_ = false;
  bool write_locked_ = false;
  std::optional<std::uint64_t> base_nrow_;
  // Stored rows removed since the last flush (stored numbering, ascending).
  std::vector<std::uint64_t> removed_stored_;
  // Per column: its name in the table on disk, when it was stored (see
  // stored_name).
  std::vector<std::optional<std::string>> stored_names_;
  FlushRoute last_route_ = FlushRoute::Unchanged;
  SyncPolicy sync_ = SyncPolicy::AtCommit;
  struct Buffering {
    std::uint64_t budget = write_buffer_budget();
    // Bytes in memory when last counted, plus those noted since.
    std::uint64_t held = 0;
    // Bytes left in memory by the last move into the spill file (cells it
    // cannot take): memory is counted again only well past them.
    std::uint64_t floor = 0;
    std::shared_ptr<SpillFile> file;  // made when first needed
    // Per column, what column_image found: the image (none when the
    // column has no region), for the column's stored name and row count.
    struct Image {
      std::string name;
      std::uint64_t nrow = 0;
      std::shared_ptr<ColumnImage> image;
    };
    std::map<std::size_t, Image> images;
  };
  // Seals every column image and forgets them: a flush may take their
  // files as data files.
  void seal_images();
  Buffering buffering_;
  // The directory's commit gate, held alone from the first round to the
  // flush that commits the rounds (or their rollback), so that a copy made
  // by this process never takes a round's files. Declared before rounds_,
  // whose rollback on destruction comes first.
  std::unique_lock<flushgate::CommitGate> rounds_commit_;
  // The journal of the rounds written since the last flush (flush_round).
  std::unique_ptr<datafile::Journal> rounds_;
};

}  // namespace tessaryl::table
