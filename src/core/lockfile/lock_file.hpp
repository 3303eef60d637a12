// table.lock: the process's single LockFile per table directory (held weakly
// by a process-wide registry), the lock modes, the change record and record-
// lock ranges. Every LockFile operation except posix::attach and
// posix::lookup requires the caller to hold the object's mutex().
//
// POSIX record locks belong to the process, and closing *any* descriptor of a
// file drops all of the process's locks on it, so exactly one descriptor per
// table.lock is open per process while it may hold locks on it: always reach
// the file through attach, lookup or with_lock_file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"

struct flock;

namespace tessaryl::lockfile {

// How a handle locks its table; the numbers are part of the API.
struct LockMode {
  enum Value : std::uint8_t {
    Permanent = 0,
    PermanentWait = 1,
    Auto = 2,
    User = 3,
    AutoNoRead = 4,
    UserNoRead = 5,
    NoLock = 6,
    Default = 7,
  };

  constexpr LockMode() = default;
  constexpr LockMode(Value v) : value(v) {}
  constexpr operator Value() const { return value; }

  // The mode of an exact lower-case name ("permanent" ... "default");
  // nothing for any other text.
  static std::optional<LockMode> parse(std::string_view name);
  // The mode a table is opened with: autonoread becomes auto, usernoread
  // user, default auto; the others stay. Read locks are taken except for
  // autonoread, usernoread and nolock.
  std::pair<LockMode, bool> opened() const;
  std::string_view name() const;

  Value value = Default;
};

// Given by callers when opening or creating a table. Only interval and mode
// are used by the core; maxwait is kept for the caller.
struct LockOptions {
  std::uint32_t interval = 5;  // seconds between automatic-lock checks
  std::uint32_t maxwait = 0;
  LockMode mode = LockMode::Default;

  bool operator==(const LockOptions&) const = default;
};

// The change record of table.lock ("sync" object at offset 264).
struct TableSyncData {
  std::uint64_t nrow = 0;
  // Negative: the short form, without table change counter and Block.
  std::int32_t ncolumn = 0;
  std::uint32_t modify_counter = 0;
  std::uint32_t table_change_counter = 0;         // 0 in the short form
  std::vector<std::uint32_t> dm_change_counters;  // empty in the short form

  // Parses the record bytes (from the magic on; bytes after it are ignored).
  // Errors are the texts the lock protocol defines.
  static Result<TableSyncData, std::string> parse(std::span<const std::byte> record);
  // The record bytes, from the magic on: version 1 when nrow < 2^32, else 2.
  std::vector<std::byte> encode() const;

  bool operator==(const TableSyncData&) const = default;
};

// Record-lock request types, numbered as the lock protocol numbers them.
enum class FlockType : std::uint8_t { Read = 0, Write = 1, Unlock = 2 };

// One record-lock range of one descriptor. Does not own the descriptor.
struct FileLocker {
  std::int64_t start = 0;
  std::int64_t length = 1;
  int fd = -1;

  // One non-blocking request (F_SETLK). true: granted, or the file system
  // has no record locks (ENOLCK; noted once on stderr); false: refused
  // because another process holds a conflicting lock.
  Result<bool, SysError> try_flock(FlockType type) const;
};

enum class LockState : std::uint8_t { Read = 0, Write = 1, None = 2 };

struct LockFileMaker;

// How long after letting waiting processes in a writer that holds nothing
// locks again at once while others are listed as waiting (LockFile::acquire).
inline constexpr std::chrono::milliseconds kWriterPatience{25};

class LockFile {
 public:
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Closes the descriptor, which drops every record lock of the process on
  // the file; there is no explicit unlock. Run by the deleter of the handles
  // that attach makes, which an attach of the same file waits for.
  ~LockFile();

  // Guards everything below. Lock order: LOCK_REGISTRY's mutex, then this.
  std::mutex& mutex() const { return mu_; }

  // Whether the object still describes the file at path() (same device and
  // inode; a placeholder while table.lock is still missing).
  bool is_current() const;

  // Takes the table lock (byte 0). nattempts 0 blocks; 1 tries once; n > 1
  // tries once, then up to n more times one second apart. true when held
  // afterwards. While waiting, this process's id is in the request list; it
  // is removed when the wait ends, also when it ends in an error.
  //
  // A read lock asked for with nattempts other than 1, by a process that
  // holds no lock on the table, first waits while another live process is
  // in the request list (a writer waiting for readers to go), at most the
  // inspection interval (1 second when it is 0): readers that take and
  // release read locks in a loop then never starve a writer.
  //
  // A blocking wait that the kernel refuses as a deadlock (EDEADLK: two
  // processes holding read locks both wait to upgrade them) gives up this
  // process's read lock, unless a read hold keeps it, backs off for a few
  // milliseconds and waits again, for at most `maxwait` seconds (0: without
  // limit); only then is the error returned.
  //
  // A write lock asked for the same way, by a process that holds no lock on
  // the table, first waits (at most a second) while another live process is
  // in the request list, unless this object did so less than kWriterPatience
  // ago: a writer that flushes back to back then lets waiting readers and
  // writers in within about that time, and still makes most of its flushes
  // while readers come one after another.
  //
  // With `deadlock_fails`, a wait that the kernel refuses as a deadlock
  // returns that error at once (nothing is given up): a caller that holds
  // locks on other tables gives them back and tries again.
  //
  // While it backs off or yields to a waiting process, the mutex is given up
  // and taken again; the lock state may change meanwhile.
  Result<bool, SysError> acquire(bool write, std::uint32_t nattempts, std::uint32_t maxwait = 0,
                                 bool deadlock_fails = false);
  // Gives up a held read lock; a write lock or no lock is left as it is.
  Result<void, SysError> release_read();
  // Gives up the table lock (read or write) and sets the state to None;
  // on failure the state is unchanged.
  Result<void, SysError> release();

  // Read holds: while one is held, the process keeps at least a read lock
  // on the table (taken, waiting as acquire(read, 0) does, by the first hold
  // when the process holds none), so that no writer of another process
  // commits while the holder reads the table's files. release() and
  // release_read() set the state to None but keep a read lock until the last
  // hold is given back. Without `wait` the hold is refused (false) when a
  // read lock cannot be had at once. Every hold_read() that gave true is
  // paired with one drop_read_hold().
  Result<bool, SysError> hold_read(std::uint32_t maxwait = 0, bool wait = true,
                                   bool deadlock_fails = false);
  Result<void, SysError> drop_read_hold();
  std::uint32_t read_holds() const { return read_holds_; }
  // Removes this process, dead processes and ids <= 0 from the request list.
  Result<void, SysError> remove_req_id();
  // Reads the change record: nothing when there is none (or for a
  // placeholder), an error text when it cannot be parsed.
  Result<std::optional<TableSyncData>, std::string> get_info() const;
  static Result<std::optional<TableSyncData>, std::string> get_info(int fd, bool placeholder);
  // Writes the length word and the record at offset 260, then (with `sync`)
  // fsync. Writes nothing for a placeholder or when write locks are
  // unusable.
  Result<void, SysError> put_info(const TableSyncData& record, bool sync = true);

  // Whether another process has the file open (holds a read lock on the
  // in-use range, as every user does): a write lock tried there and, when
  // granted, taken back to this process's read lock. False for a
  // placeholder and where write locks are unusable.
  Result<bool, SysError> others_in_use();
  // The number of waiting processes in the request list (0 when unreadable).
  std::uint32_t request_count() const;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  const FileLocker& table_locker() const { return table_locker_; }
  const FileLocker& inuse_locker() const { return inuse_locker_; }
  std::uint32_t interval() const { return interval_; }
  bool placeholder() const { return placeholder_; }
  bool write_locks_unusable() const { return write_locks_unusable_; }
  LockState lock_state() const { return state_; }
  void set_lock_state(LockState s) { state_ = s; }

  // State of the automatic-lock check (used by the Python table object).
  std::optional<std::chrono::steady_clock::time_point> last_check() const { return last_check_; }
  void set_last_check(std::chrono::steady_clock::time_point t) { last_check_ = t; }
  std::uint32_t check_calls() const { return check_calls_; }
  void set_check_calls(std::uint32_t n) { check_calls_ = n; }

 private:
  friend struct LockFileMaker;
  LockFile() = default;

  void add_req_id();
  // acquire(), or with `hold` hold_read(): the same wait, ending in a read
  // hold instead of a lock state.
  Result<bool, SysError> take(bool write, std::uint32_t nattempts, std::uint32_t maxwait,
                              bool hold, bool deadlock_fails);
  // Whether a live process other than this one is in the request list.
  bool others_waiting() const;
  // Waits (mutex given up) while others_waiting(), at most `limit`.
  void yield_to_waiters(std::chrono::milliseconds limit);
  // Sleeps `pause` with the mutex given up.
  void pause_unlocked(std::chrono::milliseconds pause);

  mutable std::mutex mu_;
  std::filesystem::path path_;
  // When a writer of this process last let waiting processes in (acquire).
  std::optional<std::chrono::steady_clock::time_point> writer_yielded_;
  std::optional<std::chrono::steady_clock::time_point> last_check_;
  FileLocker inuse_locker_;
  FileLocker table_locker_;
  UniqueFd fd_;
  std::uint32_t interval_ = 0;
  std::uint32_t check_calls_ = 0;
  bool write_locks_unusable_ = false;
  bool placeholder_ = false;
  LockState state_ = LockState::None;
  std::uint32_t read_holds_ = 0;
};

namespace posix {

// The process's LockFile of `dir`, made on first use (see the registry rules
// in lock_file.cpp). Null for mode NoLock. With `create`, creates dir and
// table.lock (260 zero bytes) when missing; without it, a missing table.lock
// gives a placeholder object and creates nothing. Thread-safe.
Result<std::shared_ptr<LockFile>, SysError> attach(const std::filesystem::path& dir,
                                                   std::uint32_t interval, LockMode mode,
                                                   bool create);

// The registered, live and current LockFile of `dir`, or null. Never opens,
// creates or locks anything. Thread-safe.
std::shared_ptr<LockFile> lookup(const std::filesystem::path& dir);

// Runs `fn` on dir/table.lock so that no attach of `dir` comes in between:
// with the registered, live and current LockFile when there is one, under
// its mutex (fn gets it and its descriptor); else with a descriptor opened
// with `open_flags` (O_RDONLY or O_RDWR) for this call alone and closed
// before any attach of the directory can go on, so that its close cannot
// drop a lock of this process (fn gets null and that descriptor). An error
// (nothing run) when that open fails: ENOENT when there is no table.lock.
// fn must not attach or look up a lock file. Thread-safe.
Result<void, SysError> with_lock_file(const std::filesystem::path& dir, int open_flags,
                                      const std::function<void(LockFile* file, int fd)>& fn);

}  // namespace posix

// The bytes of the table.lock open at `fd`, from the start: the whole file,
// or its first kMaxScanBytes (lock_format.hpp) when it is longer.
Result<std::vector<std::byte>, SysError> read_scan_bytes(int fd);

namespace enolck_note {
// Set once the ENOLCK note has been printed; keeps it to one line per process.
inline std::atomic<bool> NOTED{false};
// Prints the note on stderr unless it was printed before.
void note();
}  // namespace enolck_note

// Seams for tests only: every record-lock request goes through fcntl_fn,
// every wait between attempts through sleep_fn, and closing_fn runs right
// before a LockFile closes its descriptor. Set them before any concurrent
// use; nullptr restores the real calls (no call for closing_fn).
namespace test_hooks {
using FcntlFn = int (*)(int fd, int cmd, struct ::flock* lock);
using SleepFn = void (*)();
using ClosingFn = void (*)();
void set_fcntl(FcntlFn fn);
void set_sleep(SleepFn fn);
void set_closing(ClosingFn fn);
}  // namespace test_hooks

}  // namespace tessaryl::lockfile
