// The threads that save ahead for the journals of this process, started as
// jobs need them and kept, waiting for the next job, from flush to flush:
// threads started for each flush, each faulting in its stack and buffers,
// held back the first piece saved by most of a millisecond. A child made by
// fork() gets a pool of its own; the parent's is left as the fork found it.
#pragma once

#include <functional>

namespace tessaryl::datafile {

class SavingThreads {
 public:
  // Runs `job` on a thread of the pool, one that waits or a new one while
  // the pool is below its size limit, or else after the job of a busy one;
  // false when there is no thread.
  static bool run(std::function<void()> job);
};

}  // namespace tessaryl::datafile
