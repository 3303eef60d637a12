// The flush gate: one process-wide reader/writer lock per table directory, so
// that threads of this process never read a table's files while another thread
// patches them in place or writes a new table there. Gates are created on
// first use and live until the process ends. Thread-safe.
//
// The gate protects in-place writes only; files replaced by rename need none,
// since a reader's mapping keeps the old content. A reader of several files
// that must see one commit of them takes the directory's commit gate
// (commits()). Locking against other processes is table.lock's business.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "core/flushgate/commit_gate.hpp"

namespace tessaryl::flushgate {

// A reader/writer lock (std::shared_lock and std::unique_lock take it) that
// counts the holds of its write side, so that a reader can tell whether the
// files may have changed in place since it last looked, without a system
// call.
class Gate {
 public:
  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  // Counted before the write side is given up: a reader that takes the read
  // side afterwards sees the new count.
  void unlock() {
    writes_.fetch_add(1, std::memory_order_relaxed);
    mu_.unlock();
  }
  void lock_shared() { mu_.lock_shared(); }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

  // The number of holds of the write side given up so far. Exact while the
  // caller holds either side.
  std::uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }

  // The directory's commit gate (commit_gate.hpp). Lock order: the commit
  // gate before this gate's own sides.
  CommitGate& commits() { return commits_; }

 private:
  std::shared_mutex mu_;
  CommitGate commits_;
  std::atomic<std::uint64_t> writes_{0};
};

// The gate of directory `path`, keyed by its canonical path, or by the path as
// given when it cannot be canonicalised (e.g. it does not exist yet). Keys
// ignore repeated and trailing slashes and "." components. Takes no lock on
// the gate itself; the caller locks the read or write side.
std::shared_ptr<Gate> gate(const std::filesystem::path& path);

}  // namespace tessaryl::flushgate
