// The commit gate of a table directory: held alone by a writer of this
// process from its first change of the table's files to its commit (the
// change record written), and shared by readers that copy the files, which
// then copy one committed state. The in-place side of the flush gate covers
// single patches only; this one covers a whole flush, or a run of flush
// rounds committed together.
//
// Unlike std::shared_mutex, it may be given back by another thread than the
// one that took it (rounds live in an object that any thread may drop), and
// the thread that holds it alone may take it alone again (a flush within
// rounds). Writers go first: a new reader waits while a writer waits, so
// that copies in a loop never starve a flushing thread. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tessaryl::flushgate {

class CommitGate {
 public:
  // Alone; again without waiting when the calling thread holds it alone.
  void lock();
  void unlock();
  // Shared. REQUIRES: the calling thread does not hold it alone.
  void lock_shared();
  // Shared when no writer holds it or waits for it; false otherwise.
  bool try_lock_shared();
  void unlock_shared();
  // Whether the calling thread holds it alone.
  bool held_alone_here();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t readers_ = 0;
  std::uint32_t writers_waiting_ = 0;
  std::uint32_t depth_ = 0;  // holds of the writer, nested ones counted
  std::thread::id owner_;
};

}  // namespace tessaryl::flushgate
