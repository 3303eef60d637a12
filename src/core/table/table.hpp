// Table: a read handle on a table directory: the parsed table.dat, one open
// file object per data manager (owning their memory maps) and the reads of
// cells and columns. Immutable after opening, but for how far its reads
// follow the array index files that flushes of this process append to, so
// one Table may be shared by any number of reading threads; every read takes
// the read side of the directory's flush gate (read_guard), so in-place
// writers of this process never overlap it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/columnset/standard_stman.hpp"
#include "core/columnset/table_dat_error.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/ism/ism_file.hpp"
#include "core/lockfile/lock_file.hpp"
#include "core/record/value.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/table_dat.hpp"
#include "core/table/table_read_error.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::table {

// The absolute form of `path`: a relative path (the empty one included) is
// joined to the current directory; "." and repeated slashes are dropped. A
// ".." is resolved against the real directory (symbolic links before it
// followed, as far as the path exists), so that "link/.." names the parent of
// the link's target, the directory the system would open. Without a current
// directory the path is returned as given. Never fails.
std::filesystem::path absolute_dir(const std::filesystem::path& path);

// The parsed table.dat of a directory and its data managers' open files,
// each list in table.dat order, keyed by sequence number.
struct TableFiles {
  TableDat dat;
  std::vector<std::pair<std::uint32_t, ssm::StandardStManFile>> ssm;
  std::vector<std::pair<std::uint32_t, ism::IsmFile>> ism;
  std::vector<std::pair<std::uint32_t, tsm::TsmFile>> tsm;
  // The directory's flush gate's write count (flushgate::Gate::writes) when
  // the files were read.
  std::uint64_t gate_writes = 0;
};

// Reads `dir` (absolute, see absolute_dir) under the read side of its flush
// gate: table.dat, the row count of the change record in table.lock, and one
// file object per data manager. A data manager of unknown type fails the
// open even when no column uses it. A hot journal of a killed flush is
// rolled back first. The row count is the change record's when it is not 0,
// unless the data files hold table.dat's count instead (a writer killed
// between its commit and the change record).
// `gate`, when given, is the directory's flush gate, looked up by the caller.
Result<TableFiles, TableDatError> read_table_dir(
    const std::filesystem::path& dir, std::shared_ptr<flushgate::Gate> gate = nullptr);

// The fewest rows that a data manager's files hold (StandardStMan indexes,
// IncrementalStMan index, tiled header); none without data managers.
std::optional<std::uint64_t> rows_held(const TableFiles& files);

// The row count of the last "sync" change record in the directory's
// table.lock; none when the file is missing, unreadable or has no record.
// Never fails.
std::optional<std::uint64_t> lock_sync_nrrow(const std::filesystem::path& dir);
// The whole change record of the directory's table.lock, read through the
// process's LockFile when it has one; none when the file is missing or
// unreadable or has no record. Never fails.
std::optional<lockfile::TableSyncData> lock_sync_data(const std::filesystem::path& dir);
// The scan itself over the bytes of a table.lock.
std::optional<std::uint64_t> scan_sync_nrrow(std::span<const std::byte> lock_bytes);

// What shows that a writer committed a change to a table: its change record
// and table.dat's identity, size and modification time (a writer killed
// after its commit but before its change record leaves only the latter).
struct Generation {
  std::optional<lockfile::TableSyncData> record;
  std::array<std::int64_t, 5> dat{};
  bool operator==(const Generation&) const = default;

  // The change record read through the process's LockFile when it has one.
  // Never fails: what cannot be read is left empty.
  static Generation of(const std::filesystem::path& dir);
  // The change record read through `file`. REQUIRES: its mutex is not held.
  static Generation of(const std::filesystem::path& dir, lockfile::LockFile& file);
};

// Runs `read`, which reads the directory's files (table.dat and the data
// files, e.g. through read_table_dir), so that it sees one committed
// generation of the table. With `lock`: under a read hold of the process's
// lock file (LockFile::hold_read, waiting up to `maxwait` seconds on a
// deadlock, 0 without limit), so that no writer of another process commits
// meanwhile; with `wait` false a hold that cannot be had at once (a writer
// holds the write lock) is not waited for, and the read goes on as without
// a lock, unless `wait_later`: then, once two reads in a row were spoiled
// by a change, the hold is waited for after all (a wait that the kernel
// refuses as a deadlock goes on without it), so that a writer that commits
// back to back keeps no such reader out while an idle holder of the write
// lock holds none up. Without: `read` runs again, a
// bounded number of times, while the change record, table.dat or a live
// writer's journal shows that a writer changed the table meanwhile; the
// result of the last run is given. A failure that no change explains is
// given after its second run.
Result<void, TableDatError> read_generation(
    const std::filesystem::path& dir, lockfile::LockFile* lock, std::uint32_t maxwait,
    const std::function<Result<void, TableDatError>()>& read, bool wait = true,
    bool wait_later = false);

// Where the cells of one column are. Borrows from the Table it came from and
// is valid while that Table lives.
struct ColumnSource {
  struct Standard {
    std::uint64_t index = 0;  // the column's position among the manager's columns
    const ssm::StandardStManFile* file = nullptr;
    const columnset::StandardStMan* blob = nullptr;
  };
  struct Incremental {
    std::uint64_t index = 0;
    const ism::IsmFile* file = nullptr;
  };
  struct Tiled {
    const tsm::TsmFile* file = nullptr;
  };
  std::variant<Standard, Incremental, Tiled> where;
};

// A handle's share of the process's LockFile and the lock it holds through
// it. Dropping (or overwriting) it gives up a read lock that the lock file
// still holds; a write lock lasts as long as the shared lock file.
class TableLock {
 public:
  TableLock() = default;
  TableLock(std::shared_ptr<lockfile::LockFile> file, lockfile::LockState state)
      : file_(std::move(file)), state_(state) {}
  TableLock(TableLock&& o) noexcept;
  TableLock& operator=(TableLock&& o) noexcept;
  ~TableLock() { release(); }

  const std::shared_ptr<lockfile::LockFile>& file() const { return file_; }
  lockfile::LockState state() const { return state_; }

 private:
  void release();

  std::shared_ptr<lockfile::LockFile> file_;
  lockfile::LockState state_ = lockfile::LockState::None;
};

class Table {
 public:
  Table(Table&&) noexcept = default;
  Table& operator=(Table&&) noexcept = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Opens the directory without any use of table.lock beyond the row count
  // of its change record, reading again while a writer's change shows
  // (read_generation without a lock). `readonly` changes nothing here.
  // `gate`, when given, is the directory's flush gate, looked up by the
  // caller (which saves a look-up of the directory's canonical path).
  static Result<Table, TableDatError> open(const std::filesystem::path& path, bool readonly,
                                           std::shared_ptr<flushgate::Gate> gate = nullptr);
  // Reads the directory once, for callers that run it in read_generation.
  static Result<Table, TableDatError> read_once(const std::filesystem::path& path);
  // Attaches the process's LockFile, reads the directory and takes the lock
  // that the (remapped) mode asks for: permanent modes a write lock (read
  // lock when readonly), auto a read lock kept while the handle lives, user
  // a read lock taken and released at once. Modes with read locks read the
  // directory under a read hold and take their lock before it goes, so that
  // the table is one committed generation and stays it while the lock is
  // kept; the permanent write lock is taken after, and the directory read
  // again when a writer came in between. Modes without read locks read as
  // open does. Failures of locking are "storage error: ..." with the
  // directory in the text.
  static Result<Table, TableDatError> open_with_lock(const std::filesystem::path& path,
                                                     bool readonly,
                                                     const lockfile::LockOptions& options);

  const std::filesystem::path& dir() const { return dir_; }
  // The settled row count: the change record's when it is not 0, else
  // table.dat's. Callers clamp reads to it; reads themselves fail on rows
  // their data manager does not hold.
  std::uint64_t nrow() const { return files_.dat.nrow; }
  const TableDat& table_dat() const { return files_.dat; }
  // The parsed table.dat and the data managers' open files.
  const TableFiles& files() const { return files_; }
  const tabledesc::TableDesc& desc() const { return files_.dat.desc; }
  lockfile::LockState lock_state() const { return lock_.state(); }
  // The mode after remapping (autonoread to auto, usernoread to user,
  // default to auto) and whether automatic read locking is in force.
  lockfile::LockMode lock_mode() const { return mode_; }
  bool read_locks() const { return read_locks_; }
  // Interval and maxwait as given (5 and 0 for open).
  const lockfile::LockOptions& lock_options() const { return options_; }
  // The change record read at opening; none without a lock file.
  const std::optional<lockfile::TableSyncData>& sync_data() const { return sync_; }
  const std::shared_ptr<lockfile::LockFile>& lock_file() const { return lock_.file(); }

  // The directory as text; empty when it is not valid UTF-8.
  std::string name() const;
  std::vector<std::string> colnames() const;

  // Columns are positions in desc().columns; callers look names up first. A
  // position beyond the columns gives the no-such-column error with the
  // position as the name.
  Result<record::RecordValue, TableReadError> getcell(std::size_t column, std::uint64_t row) const;
  // The cells of every column of `row`, in column order, under one hold of
  // read_guard(), so that no flush of this process falls between them. The
  // first failure ends the read.
  Result<std::vector<record::RecordValue>, TableReadError> getrow(std::uint64_t row) const;
  // Rows start .. start + count - 1 (the end saturating); the first failure
  // ends the read and no partial list is returned. After 512 or more rows
  // the resident pages of the data files are given back.
  Result<std::vector<record::RecordValue>, TableReadError> getcol(std::size_t column,
                                                                  std::uint64_t start,
                                                                  std::uint64_t count) const;
  // An inclusive strided slice of one array cell (slice_array_value_inc);
  // scalars, and arrays when blc and trc are both empty, come back whole.
  Result<record::RecordValue, TableReadError> getcellslice_inc(
      std::size_t column, std::uint64_t row, std::span<const std::int64_t> blc,
      std::span<const std::int64_t> trc, std::span<const std::int64_t> inc) const;
  // getcellslice_inc of rows start .. start + count - 1, one after another
  // under one hold of read_guard(), so that no flush of this process falls
  // between them. The first failure ends the read; no partial list.
  Result<std::vector<record::RecordValue>, TableReadError> getcellslices_inc(
      std::size_t column, std::uint64_t start, std::uint64_t count,
      std::span<const std::int64_t> blc, std::span<const std::int64_t> trc,
      std::span<const std::int64_t> inc) const;

  // --- Direct fill: these take no lock; callers hold read_guard(). ----------
  Result<ColumnSource, TableReadError> column_source(std::size_t column) const;
  static Result<record::RecordValue, TableReadError> read_cell_from(
      const ColumnSource& source, const tabledesc::ColumnDesc& desc, std::uint64_t row);
  // Whether the column's cells can be copied straight from the mapped files;
  // any column index is accepted (false beyond the columns).
  bool raw_column_supported(std::size_t column) const;
  // Checks, before a result is sized for them, that the column's data files
  // hold rows start .. start + count - 1 with cells of the description's
  // fixed shape, as the direct fill copies them: the rows must lie within
  // those the manager's index (tiled: its header) covers, failing with the
  // error the fill would give at the first row beyond them; StandardStMan
  // cells must fit the data file (inline cells, all rows) or the array index
  // file (one referenced cell), and a tiled cell must be no larger than the
  // largest cell its hypercubes hold, else the beyond-data error. Takes the
  // read side of the flush gate. REQUIRES: column < desc().columns.size().
  // `shape`, when given, stands for the description's shape (see
  // raw_fill_shape).
  Result<void, TableReadError> check_raw_extent(
      std::size_t column, std::uint64_t start, std::uint64_t count,
      const std::optional<std::vector<std::int64_t>>& shape = std::nullopt) const;
  // The cell shape (description order, fastest axis first) that a direct
  // fill from row `start` on gives every row of an array column without a
  // fixed shape: the shape of the array stored in row `start`, when the
  // column's manager is a tiled one, or a StandardStMan with numeric
  // elements. None for any other column, and when that row has no array or
  // its cell cannot be read (the record path then reads and reports it).
  // Rows with cells of another shape make the fill stop and give way to the
  // record path. Takes the read side of the flush gate.
  std::optional<std::vector<std::int64_t>> raw_fill_shape(std::size_t column,
                                                          std::uint64_t start) const;
  // The zero bytes of a tiled cell that has no data.
  static Result<std::vector<std::byte>, TableReadError> tsm_default_bytes(
      const tabledesc::ColumnDesc& desc);
  // Advises the system that the mapped pages of every data file are not
  // needed now; the maps stay valid. Errors are ignored.
  void drop_data_file_pages() const;
  // The read side of the directory's flush gate (looked up once at
  // opening), held by every read for its whole length. When a writer of
  // this process has held the write side since the files were read or last
  // followed, the StandardStMan array index files are first followed to
  // their current length: a flush in place appends records there and makes
  // cells, seen through the shared mapping of the data file, refer to them.
  // The common case costs a load of the gate's write count.
  std::shared_lock<flushgate::Gate> read_guard() const;
  // Whether a flush of this process has replaced one of the data files this
  // table reads (a file written anew and renamed into place, or a manager
  // rebuilt) since they were read: the table then reads former values until
  // it is opened again. Checked once after each such flush; otherwise the
  // cost of a load of the gate's write count.
  bool files_replaced() const;
  // False when files_replaced() is false without a look at the files: no
  // flush of this process since they were last followed, and none replaced.
  // Takes no lock.
  bool files_may_be_replaced() const;

 private:
  Table(std::filesystem::path dir, TableFiles files,
        std::shared_ptr<flushgate::Gate> gate = nullptr);

  // The gate's write count that the files were last followed to, and the
  // lock that makes one reader follow them while others wait.
  struct Followed {
    std::mutex mu;
    std::atomic<std::uint64_t> writes{0};
    std::atomic<bool> replaced{false};
  };
  void follow_writes(std::uint64_t writes) const;
  // Whether table.dat on disk binds the same columns to the same data
  // managers as the one this table read (keywords may differ).
  bool same_layout_on_disk() const;

  std::filesystem::path dir_;
  TableFiles files_;
  std::shared_ptr<flushgate::Gate> gate_;
  std::unique_ptr<Followed> followed_;
  // table.dat as the table read it (stat'ed when the Table was made).
  datafile::FileId dat_id_;
  std::optional<lockfile::TableSyncData> sync_;
  lockfile::LockOptions options_{5, 0, lockfile::LockMode::NoLock};
  lockfile::LockMode mode_ = lockfile::LockMode::NoLock;
  bool read_locks_ = false;
  // Last, so that the lock is given up before the data files are closed.
  TableLock lock_;
};

// Whether every cell of the column has the description's shape: scalars,
// and arrays with a shape that the Direct or FixedShape option fixes. The
// shape of another array column is only the default for its cells.
bool fixed_cell_shape(const tabledesc::ColumnDesc& desc);

// Table::raw_column_supported on a parsed table.dat.
bool raw_column_supported(const TableDat& dat, std::size_t column);

// The elements at blc[k] + j * inc[k] (j = 0 .. (trc[k] - blc[k]) / inc[k])
// of an array of n axes, in the array's own axis order (row-major, last axis
// fastest). blc and trc need exactly n entries inside the shape; increments
// below 2, and missing ones, are 1; extra ones are ignored. An array of no
// axes comes back unchanged.
Result<record::ArrayValue, TableReadError> slice_array_value_inc(const record::ArrayValue& array,
                                                                 std::span<const std::int64_t> blc,
                                                                 std::span<const std::int64_t> trc,
                                                                 std::span<const std::int64_t> inc);

}  // namespace tessaryl::table
