// A read lease: this process's read hold of a table's table.lock, kept from
// one call to the next for a short span, so that a loop of small reads pays
// for the lock once a span rather than once a call. While it is held no
// writer of another process commits. When no call uses it, it is given back
// once its span has ended or another process waits for the table: by the
// last call to leave, or, when the table lies idle, by the process's lease
// thread. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"
#include "core/lockfile/lock_file.hpp"

namespace tessaryl::table {

class ReadLease : public std::enable_shared_from_this<ReadLease> {
 public:
  // How long a lease lasts once taken (4 ms): what a table lying idle keeps
  // a writer of another process waiting at most, and how often a reader in
  // a loop takes the lock anew. A writer that waits is let in sooner (see
  // writer_waits). Benchmarks change it.
  static std::chrono::microseconds span();
  static std::chrono::microseconds set_span(std::chrono::microseconds span);

  // REQUIRES: `file` is not null.
  static std::shared_ptr<ReadLease> make(std::shared_ptr<lockfile::LockFile> file);
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  ~ReadLease();

  const std::shared_ptr<lockfile::LockFile>& file() const { return file_; }

  // One call's use of the lease; the lease stays held while any lasts. The
  // lease must outlive its uses.
  class Use {
   public:
    Use() = default;
    Use(Use&& o) noexcept : lease_(std::exchange(o.lease_, nullptr)) {}
    Use& operator=(Use&& o) noexcept;
    Use(const Use&) = delete;
    ~Use() { leave(); }

   private:
    friend class ReadLease;
    explicit Use(ReadLease* lease) : lease_(lease) {}
    void leave();
    ReadLease* lease_ = nullptr;
  };

  // A use of the lease while it is held and not ending; none when it is
  // not, or when another thread is busy with it. Never waits.
  std::optional<Use> try_enter();
  // A use of the lease, which is taken first when it is not held: uses of
  // an ended span are waited for (REQUIRES: the calling thread has none of
  // this lease), the old hold is given back, and a new one is taken, waiting
  // as an automatic-mode read waits (behind a writer that holds the table,
  // after writers that wait for it). `renewed` then runs
  // before any other call can use the lease, so the caller can follow what
  // other processes committed meanwhile. The interpreter lock must not be
  // held: it may wait for other processes.
  Result<Use, SysError> enter(const std::function<void()>& renewed);

  // Gives the hold back for this process's own flush of the table: another
  // process's writer may wait for a read lock of ours while we wait for
  // its, and neither would go on. REQUIRES: no call of another thread uses
  // the lease.
  void suspend();
  // Takes the hold again after suspend() when a call still uses the lease,
  // so that what it reads after its flush is one committed state.
  Result<void, SysError> resume();

  // For the lease thread: gives the hold back when its span has ended and
  // no call uses it; when it is still held, the time to look again.
  std::optional<std::chrono::steady_clock::time_point> reap(
      std::chrono::steady_clock::time_point now);

 private:
  explicit ReadLease(std::shared_ptr<lockfile::LockFile> file);
  // In the child of a fork() since the lease was last used: the lease
  // starts afresh (the child holds no record lock, and no other thread of
  // the parent's that may have held the lease's mutex).
  void adopt_after_fork();
  // Whether a process waits for the table's lock (its request list is not
  // empty), looked at no more often than kLookEvery: a lease whose last use
  // leaves then goes before its span ends. REQUIRES: mu_ is held.
  bool writer_waits(std::chrono::steady_clock::time_point now);
  static constexpr std::chrono::microseconds kLookEvery{100};
  // Gives the hold back (true), or, without `wait`, nothing when the lock
  // file's mutex is busy (false). REQUIRES: mu_ is held.
  bool give_back_locked(bool wait = true);
  Result<void, SysError> take_locked();
  void leave();

  std::shared_ptr<lockfile::LockFile> file_;
  // The process's fork count when the lease was made or adopted.
  std::atomic<std::uint64_t> forks_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool held_ = false;
  bool ending_ = false;  // its span ended while uses lasted: none joins it
  std::chrono::steady_clock::time_point until_{};
  std::chrono::steady_clock::time_point looked_{};
  std::uint32_t uses_ = 0;
  std::uint32_t waiting_ = 0;  // calls that wait for the uses of an ended span
};

}  // namespace tessaryl::table
