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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/lockfile/lock_file.hpp"
#include "core/record/value.hpp"
#include "core/table/table_dat.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/cell_store.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/write_table_error.hpp"

namespace tessaryl::table {

class Table;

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
  Unchanged,   // nothing to write but the change record (and table.dat when the description changed)
  InPlace,     // cells patched or managers rebuilt, possibly after growth
  Grown,       // rows added in place (cells may have been patched too)
  Rewritten,   // the whole directory written anew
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

  // --- Flushing -------------------------------------------------------------
  Result<void, WriteTableError> flush();
  // The route of the last flush.
  FlushRoute last_route() const { return last_route_; }
  // How a flush that writes the table whole brings its files to the disk:
  // SyncPolicy::AtCommit (the default), or Staged for a table built inside a
  // StagedDir, whose publish() syncs the tree.
  void set_sync_policy(SyncPolicy sync) { sync_ = sync; }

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

  // The dirty cells of one column in row order.
  std::vector<std::pair<std::uint64_t, record::RecordValue>> pending_cells(
      std::size_t column) const;

  // --- Flush steps (flush.cpp, flush_preserving.cpp) -------------------------
  // Patches the dirty cells into the existing data-manager files, or rebuilds
  // one manager's files. `stored` is table.dat as read by the flush; the
  // blob of a rebuilt StandardStMan is replaced there by the new one, which
  // sets `layout_changed` so that the flush writes table.dat. Answers false,
  // without writing anything for the manager at hand, when a manager would
  // need a rebuild that cannot keep the table's byte order (big-endian
  // tables): the flush then rewrites the table whole. The cells written are
  // dropped from memory, or, with `flushed`, their columns are listed there
  // and kept until the caller commits.
  Result<bool, WriteTableError> flush_preserving(TableDat& stored, bool& layout_changed,
                                                 std::vector<std::size_t>* flushed = nullptr);
  // The stored values of column j for rows 0 .. n - 1 with the dirty cells
  // applied.
  Result<std::vector<record::RecordValue>, WriteTableError> materialize_col_from_disk(
      std::size_t column, std::uint64_t n) const;

 private:
  WritableTable(std::filesystem::path dir, tabledesc::TableDesc desc);

  Result<void, WriteTableError> flush_steps(std::uint64_t& disk_nrow);
  // Grows every data manager to the in-memory row count, or answers false
  // (nothing written) when one of them cannot grow in place.
  Result<bool, WriteTableError> grow_in_place(const TableDat& stored, std::uint64_t disk_nrow);
  // Replaces table.dat when the description (or a manager's layout) changed.
  Result<void, WriteTableError> rewrite_table_dat(const TableDat& stored, bool layout_changed);
  // The whole rewrite; `stored` is table.dat as parsed, when it could be.
  Result<void, WriteTableError> materialize_all(const TableDat* stored);
  // The cells of column `c` for a manager that the flush writes anew: its
  // buffered cells over the values of the stored column of its name and
  // type in `old` (through the removed stored rows), else defaults; an
  // IncrementalStMan's undecoded values are carried. A read failure is also
  // kept in `read_error`; `all_default` is set when every cell is the
  // default.
  Result<ColumnData, TableCreateError> column_data(std::size_t c, bool run_ok, const Table* old,
                                                   const TableDat* stored,
                                                   std::optional<WriteTableError>& read_error,
                                                   std::uint8_t& all_default) const;
  // Column edits in place (flush_structure.cpp): `current` (table.dat as
  // read) becomes the layout of the in-memory columns, with the managers of
  // added columns, and those that lose or gain columns, written anew under
  // new sequence numbers; the managers that keep their columns keep their
  // files. False, having written nothing, when the edits need the whole
  // rewrite.
  struct Restructure {
    NewFiles files;                    // written for the new managers
    std::vector<std::uint32_t> gone;   // sequence numbers no longer named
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
  Result<bool, WriteTableError> restructure(TableDat& current, Restructure& plan);
  // After the commit of a restructure: the files of the managers gone are
  // removed, the cells the new managers hold are dropped from memory, and
  // new managers made of defaults alone are noted as such.
  void finish_restructure(Restructure& plan);
  // Rows removed and nothing else: every manager compacted into new files,
  // then table.dat replaced (flush_structure.cpp). False, having committed
  // nothing, when a manager cannot be compacted.
  Result<bool, WriteTableError> compact_rows(const TableDat& stored, std::uint64_t disk_nrow);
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
  FlushRoute last_route_ = FlushRoute::Unchanged;
  SyncPolicy sync_ = SyncPolicy::AtCommit;
};

}  // namespace tessaryl::table
