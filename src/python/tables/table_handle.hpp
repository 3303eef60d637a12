// The Python `table` object: a handle on one table directory, read-only over
// an open Table, or writable over the directory's shared backing (WriteData),
// which every writable handle on that directory in the process shares through
// the process-wide registry. Each method runs under one hold of its table's
// call gate (TableHandle::hold): the backing's for a writable handle, the
// handle's own for a read-only one, and for a writable handle a use of the
// backing's read lease. Lock order: the call gate, the read lease, a
// handle's auto-lock state, its inner, the backing, the LockFile; the
// registry before a backing. No mutex or gate is ever waited for while the
// interpreter lock is held: the accessors below release it first, and what
// they run under the mutexes touches no Python object.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/lockfile/lock_file.hpp"
#include "core/table/read_lease.hpp"
#include "core/table/table.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/taql/scratch.hpp"
#include "core/writable/writable_table.hpp"
#include "python/tables/call_gate.hpp"

namespace tessaryl::python {

namespace fs = std::filesystem;

// What a backing last saw of its directory: the change record of table.lock
// and the identity, size and modification time of table.dat and of each data
// file. A writer killed after its commit but before it wrote the change
// record leaves the record as it was, not its files.
struct FileStamp {
  std::string name;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
struct DiskState {
  table::Generation generation;
  std::vector<FileStamp> files;  // by name
  bool operator==(const DiskState&) const = default;
};
// Taken before the directory is read, so that a change in between shows.
DiskState disk_state(const fs::path& dir);

// The shared writable backing of one directory.
struct WriteData {
  WriteData(std::shared_ptr<table::Table> snap, table::WritableTable wt, int fd);
  WriteData(const WriteData&) = delete;
  WriteData& operator=(const WriteData&) = delete;
  ~WriteData();

  std::mutex mu;
  // Held by every call on the backing's handles from start to end: shared
  // by reads, alone by writes, flushes and reloads (call_gate.hpp).
  CallGate calls;
  // What is on disk. After a flush it is opened again on first use, not at
  // once: reading a large table's index takes milliseconds, and a flush is
  // more often followed by more writes than by reads of the disk. Raises a
  // Python RuntimeError when the table cannot be opened again.
  const std::shared_ptr<table::Table>& snapshot() const;
  bool snapshot_stale() const { return snapshot_stale_; }
  void set_snapshot(std::shared_ptr<table::Table> s) {
    snapshot_ = std::move(s);
    snapshot_stale_ = false;
  }
  // The table on disk changed (this backing flushed): the snapshot is
  // dropped now and opened again when next used.
  void drop_snapshot() {
    snapshot_.reset();
    snapshot_stale_ = true;
  }
  table::WritableTable writable_table;  // the description, rows and buffered cells
  int dir_fd = -1;                      // the directory, for the identity check
  bool dirty = false;                   // buffered edits not yet flushed
  // Set while the buffered edits are ones no flush can write: the last
  // flush failed for a reason that a retry meets again (see
  // table::flush_failure_is_transient). Closing a handle then discards them,
  // and a new handle does not take them. Only a dirty backing has it set.
  bool unwritable = false;
  // The directory when the backing last read or wrote the table, taken
  // before it was read: a clean backing is reused only while it is
  // unchanged, and a read lease taken anew follows a change of its
  // generation. The snapshot's reopening sets it too.
  mutable DiskState sync;
  // The table's read lease, in the lock modes that read under read locks:
  // every call of the backing's handles holds a use of it, so that what it
  // reads of the table on disk is one committed state (see follow_commits).
  // Set at construction and never changed.
  const std::shared_ptr<table::ReadLease> lease;
  // Set when another backing was registered for the directory (a table was
  // created there anew) or the directory was replaced: this one must not
  // write over the new table. Read and written without the backing's lock.
  std::atomic<bool> replaced{false};
  // Handles holding the backing; the last one to go gives back a write lock
  // held for the user.
  std::atomic<int> handles{0};
  // The scratch directory of a query result: its registry entry goes with
  // the last handle, and the directory with the backing.
  std::unique_ptr<taql::ScratchDir> scratch;

 private:
  // Opened on demand by the const snapshot(): a cache of the disk's state.
  mutable std::shared_ptr<table::Table> snapshot_;
  mutable bool snapshot_stale_ = false;
};

// A table not yet on disk: a query result held as the rows it selects of
// another table. It is written into its own directory when first used as a
// table (settle), or straight into a copy. Thread-safe.
class DeferredTable {
 public:
  virtual ~DeferredTable() = default;
  virtual std::uint64_t nrow() const = 0;
  // Writes the table into its directory (once) and gives the backing over
  // it, registered for that directory. Call with the interpreter lock held;
  // it is released while the lock of the table is waited for.
  virtual Result<std::shared_ptr<WriteData>, std::string> settle() = 0;
};

// Called by this process's writers before they change the table whose
// directory `dir_fd` has open (-1: unknown), with the interpreter lock
// released: deferred tables that read it are written first. Set once, by
// the TaQL bindings.
using BeforeChange = void (*)(int dir_fd);
void set_before_change(BeforeChange f);
void before_change(int dir_fd);

class TableHandle {
 public:
  using Read = std::shared_ptr<table::Table>;
  using Write = std::shared_ptr<WriteData>;
  using Inner = std::variant<Read, Write>;

  TableHandle(std::string name, Inner inner, lockfile::LockOptions options, bool writable);
  // A writable handle on a table written when first used (see
  // DeferredTable); `name` is the directory it will be written into.
  TableHandle(std::string name, std::shared_ptr<DeferredTable> deferred,
              lockfile::LockOptions options);
  TableHandle(const TableHandle&) = delete;
  TableHandle& operator=(const TableHandle&) = delete;
  // The last handle of a backing gives back a write lock held for the user.
  ~TableHandle();

  const std::string& name() const { return name_; }
  // What iswritable() reports.
  bool writable() const { return writable_; }
  // The options exactly as parsed at opening.
  const lockfile::LockOptions& lock_options() const { return options_; }
  // The table directory: name, or parent/SUB for a name parent::SUB.
  fs::path dir_of() const;

  // The hold of one call on the handle's table: its backing's call gate,
  // or for a read-only handle the handle's own, under which a read-only
  // handle's table stays the one it opened (a hold to read first opens it
  // again when a flush of this process replaced its files). A writable
  // handle not yet written is written first. Call with the interpreter lock
  // held; it is released while the gate is waited for.
  // A backed handle's hold also keeps a use of its read lease (unless the
  // thread held the gate already), unless `read_lease` is false: for calls
  // that only flush or lock, which give the lease back anyway.
  GateHold hold(GateHold::Mode mode, bool read_lease = true);
  // Whether the calling thread holds this handle's call gate (a call made
  // from within another call on the same table).
  bool held_by_this_thread() const;
  // Whether the handle writes through a backing (a read-only one does not).
  // REQUIRES: the handle is settled.
  bool backed() const { return backing_ != nullptr; }
  // The identity of the handle's call gate, to order holds of several
  // tables. REQUIRES: the handle is settled.
  const void* gate_identity() const {
    return backing_ ? static_cast<const void*>(&backing_->calls)
                    : static_cast<const void*>(&read_gate_);
  }

  // --- Operations on the handle; call with the interpreter lock held -------
  // A copy of the current description (the backing's for a writable handle).
  tabledesc::TableDesc desc();
  // The current row count (0 for a writable handle whose table has no
  // columns).
  std::uint64_t row_count();
  // Index of the first column named `name` in desc(), or KeyError
  // "no such column: {}".
  std::size_t col_index(std::string_view name);
  // Flushes a dirty backing (nothing for a read-only handle) under the
  // table's call gate held alone; RuntimeError with the engine's text on
  // failure.
  void flush();
  // The flush of close() and of leaving a with block: as flush(), but a
  // flush that cannot succeed discards the backing's edits (the backing is
  // read anew from disk), so that the handle closes; the error then says so.
  // None on success. Call with the interpreter lock held.
  struct FlushFailure {
    std::string text;
    bool discarded = false;  // the edits are gone; a retry has nothing to do
  };
  std::optional<FlushFailure> flush_for_close();

  // The table not yet written, while it is not; none once it is (every
  // accessor below writes it first). Call with the interpreter lock held,
  // which guards it.
  const std::shared_ptr<DeferredTable>& deferred() const { return deferred_; }
  // Writes a deferred table now and takes its backing; RuntimeError when
  // that fails. Call with the interpreter lock held.
  void settle() {
    if (deferred_) settle_deferred();
  }

  // Runs f(Inner&) with the interpreter lock released and the inner lock
  // held. `f` must not touch Python objects; C++ exceptions it throws (the
  // raise() family builds no Python object until the call returns) pass.
  template <class F>
  decltype(auto) with_inner(F&& f) {
    settle();
    pybind11::gil_scoped_release nogil;
    return inner_nogil(std::forward<F>(f));
  }
  // Runs f(WriteData&) with the interpreter lock released and the inner lock
  // and the backing's lock held; ValueError "table is not writable" for a
  // handle over a read-only Table.
  template <class F>
  decltype(auto) with_write(F&& f);
  // Runs f(const table::Table&) on the read-only Table, or on the backing's
  // snapshot for a writable handle (backing locked), interpreter lock
  // released.
  template <class F>
  decltype(auto) with_table(F&& f);
  // Runs f(const tabledesc::TableDesc&) on the current description (the
  // backing's for a writable handle), as with_inner runs: no copy is made.
  template <class F>
  decltype(auto) with_desc(F&& f);

  // Runs f() with the interpreter lock released and the
  // automatic-lock state locked; inside, inner_nogil reaches the inner.
  template <class F>
  decltype(auto) with_auto_lock(F&& f) {
    settle();
    pybind11::gil_scoped_release nogil;
    std::lock_guard<std::mutex> hold(auto_mu_);
    return std::forward<F>(f)();
  }
  // Runs f(Inner&) with the inner lock held. REQUIRES: the interpreter lock
  // is released (as inside with_auto_lock).
  template <class F>
  decltype(auto) inner_nogil(F&& f) {
    std::lock_guard<std::mutex> hold(inner_mu_);
    return std::forward<F>(f)(inner_);
  }

 private:
  // A read-only Table whose data files a flush of this process replaced is
  // opened again, so that the handle reads what was written (a Table keeps
  // reading the files it mapped). REQUIRES: the handle's gate is held alone
  // and the interpreter lock released.
  void reopen_if_replaced();
  // Whether the read-only Table's data files were replaced. REQUIRES: the
  // handle's gate is held (the inner does not change meanwhile) and the
  // interpreter lock, which is released for a look at the files.
  bool read_files_replaced();
  void settle_deferred();

  std::string name_;
  std::mutex inner_mu_;
  Inner inner_;
  // The backing of a writable handle, set with the inner and never changed
  // after (read with the interpreter lock held, which guards it).
  std::shared_ptr<WriteData> backing_;
  // The call gate of a read-only handle.
  CallGate read_gate_;
  std::mutex auto_mu_;
  lockfile::LockOptions options_;
  bool writable_ = false;
  std::shared_ptr<DeferredTable> deferred_;
};

using TableClass = pybind11::class_<TableHandle, std::shared_ptr<TableHandle>>;

// Raises ValueError "table is not writable".
[[noreturn]] void raise_not_writable();

template <class F>
decltype(auto) TableHandle::with_write(F&& f) {
  settle();
  pybind11::gil_scoped_release nogil;
  std::lock_guard<std::mutex> hold(inner_mu_);
  Write* w = std::get_if<Write>(&inner_);
  // A ValueError builds no Python object until the call returns to Python,
  // so it may be thrown here without the interpreter lock.
  if (!w) raise_not_writable();
  std::shared_ptr<WriteData> data = *w;
  std::lock_guard<std::mutex> hold_backing(data->mu);
  return std::forward<F>(f)(*data);
}

template <class F>
decltype(auto) TableHandle::with_table(F&& f) {
  settle();
  pybind11::gil_scoped_release nogil;
  std::lock_guard<std::mutex> hold(inner_mu_);
  if (Read* r = std::get_if<Read>(&inner_))
    return std::forward<F>(f)(static_cast<const table::Table&>(**r));
  std::shared_ptr<WriteData> data = std::get<Write>(inner_);
  std::lock_guard<std::mutex> hold_backing(data->mu);
  return std::forward<F>(f)(static_cast<const table::Table&>(*data->snapshot()));
}

template <class F>
decltype(auto) TableHandle::with_desc(F&& f) {
  return with_inner([&](Inner& inner) -> decltype(auto) {
    if (const auto* read = std::get_if<Read>(&inner)) return f((*read)->desc());
    WriteData& w = *std::get<Write>(inner);
    std::lock_guard<std::mutex> hold(w.mu);
    return f(w.writable_table.desc());
  });
}

// --- Backings and their registry ------------------------------------------------
// None of these take the interpreter lock; call them with it released.

// The index, in the snapshot's description, of column `column` of the
// backing's current description: the same position when name and type agree
// there, else the first column of that name and type; none for a column
// added and not yet flushed. REQUIRES: the backing's lock is held.
std::optional<std::size_t> disk_col_index(const WriteData& w, std::size_t column);

// The registered backing of `dir`; forgets it (and gives none) when the
// directory on disk is no longer the one the backing was made for.
std::shared_ptr<WriteData> find_write(const fs::path& dir);
// Registers `w` for `dir`, replacing an earlier backing there.
void register_write(const fs::path& dir, std::shared_ptr<WriteData> w);
// Removes the registry entry of `dir` when it still holds `w`.
void unregister_write(const fs::path& dir, const std::shared_ptr<WriteData>& w);
// The registered backings of the directory `path` names under any spelling
// (relative, trailing "/", "..", symbolic links): registry paths and `path`
// are compared in canonical form. Each comes with its registry path.
std::vector<std::pair<fs::path, std::shared_ptr<WriteData>>> find_writes_canonical(
    const fs::path& path);
// The table `dir` opened without a lock as one committed generation (read
// under a read hold where the options' mode uses read locks and no writer
// holds the write lock, else read again while a writer's change shows; see
// table::read_generation), and what was seen of the directory just before.
// A writable open never waits for a lock.
struct Snapshot {
  table::Table table;
  DiskState sync;
};
Result<Snapshot, std::string> read_snapshot(const fs::path& dir,
                                            const lockfile::LockOptions& options);
// Rebuilds a backing from the disk (a new snapshot, no cell buffered);
// false, and the backing untouched, when the table cannot be read or locked.
bool refresh_write(const fs::path& dir, WriteData& w, const lockfile::LockOptions& options);
// Under a read lease just taken anew: a backing whose table another process
// changed since the backing read it follows it. A clean backing is read anew
// whole (rows, description, keywords); a dirty one keeps its edits over the
// table as it is now, its snapshot opened again when next read.
void follow_commits(WriteData& w);
// Gives the backing's read lease back for the length of a flush or a lock
// call, and takes it again after when a call still uses it. REQUIRES: the
// backing's call gate is held alone, and its lock is not held.
class LeaseSuspended {
 public:
  explicit LeaseSuspended(WriteData& w);
  LeaseSuspended(const LeaseSuspended&) = delete;
  LeaseSuspended& operator=(const LeaseSuspended&) = delete;
  ~LeaseSuspended();

 private:
  table::ReadLease* lease_;
};
// Flushes a dirty backing and reopens its snapshot; the error text on
// failure (the backing stays dirty, and is marked unwritable when the
// failure is permanent). Takes the backing's lock, after the deferred
// results reading the table were written (before_change). REQUIRES: the
// backing's call gate is held alone.
Result<void, std::string> flush_if_dirty(WriteData& w);
// Drops the buffered edits of `w`: the backing is read anew from disk, or,
// when the table cannot be read, forgotten by the registry and marked
// replaced. Takes the registry's and the backing's locks in turn.
void discard_edits(const std::shared_ptr<WriteData>& w);
// The same whether or not the backing is dirty. REQUIRES: the backing's call
// gate is held alone, before_flush(w, ...) ran before its lock was taken,
// and the backing's lock is held.
Result<void, std::string> flush_backing(WriteData& w);
// Before a flush of `w`: the deferred results that read its table are
// written (before_change), when the backing is dirty or, with
// `write_locked_too`, holds the write lock; whether they were. Runs without
// the backing's lock, since writing a result may wait for the registry,
// whose holder may wait for that lock. REQUIRES: the backing's call gate is
// held alone (it keeps the backing as it is until the flush).
bool before_flush(WriteData& w, bool write_locked_too);
// The directory opened read-only for the identity check; -1 when it fails.
int open_dir_fd(const fs::path& dir);

// The backing's gate held alone, for code outside a method of its handles
// that flushes or reloads it; an empty hold when this thread holds the gate
// already in either way (a call within a call on the same table; a reading
// call then does what it did before gates, rather than wait for itself).
GateHold hold_backing_alone(const std::shared_ptr<WriteData>& w);

// Gives back a write lock the backing holds for its user when `h` is its
// last handle. Takes the backing's lock; call with the interpreter lock
// released.
void release_user_lock_if_last(const std::shared_ptr<WriteData>& w, int holders);

// Adds the handle's simple methods (name, iswritable, nrows, colnames,
// colnames2, flush, close, __enter__, __exit__, __len__) to the class.
void add_handle_methods(TableClass& cls);

}  // namespace tessaryl::python
