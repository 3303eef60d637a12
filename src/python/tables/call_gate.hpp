// The call gate: a reader/writer lock that one call of a table object holds
// from start to end, so that another thread's call on the same table falls
// wholly before or after it. Calls that read share the gate; a call that
// writes (cells, columns, rows, keywords, a flush, a reload) holds it alone.
// A call therefore resolves a column name and acts on that column under one
// hold, and never sees part of another thread's write call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/table/read_lease.hpp"

namespace tessaryl::python {

// Writers go first: a new reader waits while a writer waits, so that
// threads reading in a loop never starve a writer.
class CallGate {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  bool try_lock();
  bool try_lock_shared();
  // From held alone to shared, letting no writer in between.
  void downgrade();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t readers_ = 0;
  std::uint32_t writers_waiting_ = 0;
  bool writer_ = false;
};

// One hold of a gate by the calling thread. A thread that already holds the
// gate takes it again without waiting (a call made from inside another, such
// as table[name] calling getcol); a thread that holds it shared cannot also
// hold it alone, and is refused with a RuntimeError instead of waiting for
// itself. The interpreter lock, when held, is released while the gate is
// waited for, and taken back after. Movable, not copyable.
class GateHold {
 public:
  enum class Mode { Read, Write };

  GateHold() = default;
  // `owner` keeps the gate alive for as long as the hold lasts.
  GateHold(std::shared_ptr<void> owner, CallGate& gate, Mode mode);
  GateHold(GateHold&& o) noexcept;
  GateHold& operator=(GateHold&& o) noexcept;
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold();

  // A hold taken alone becomes shared (nothing for a nested or shared
  // hold).
  void downgrade();
  // Gives the gate back now (and the read lease it keeps, first).
  void release();
  // Whether the thread held the gate already when this hold was taken.
  bool nested() const { return nested_; }
  // Keeps a use of a table's read lease for as long as the hold lasts.
  void keep(table::ReadLease::Use use) { lease_ = std::move(use); }

  // A hold taken only if it needs no wait: the gate is free for `mode` now,
  // or the calling thread holds it already (as the constructor takes it
  // again); none otherwise.
  static std::optional<GateHold> try_take(std::shared_ptr<void> owner, CallGate& gate,
                                          Mode mode);

  // How the calling thread holds `gate`: none, shared or alone.
  static std::optional<Mode> held(const CallGate& gate);
  // Whether the calling thread holds any gate. A thread that holds none may
  // wait for one without risk of a cycle of threads waiting for each other.
  static bool holds_any();

 private:
  std::shared_ptr<void> owner_;
  table::ReadLease::Use lease_;
  CallGate* gate_ = nullptr;
  bool exclusive_ = false;
  bool nested_ = false;
};

}  // namespace tessaryl::python
