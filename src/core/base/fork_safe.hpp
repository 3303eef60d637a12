// A process-wide object guarded by its own mutex, safe across fork().
#pragma once

#include <pthread.h>

namespace tessaryl {

// The one T of the process (T has a member `mutex`), made on first use and
// never destroyed, so that it can still be used during exit. Its mutex is
// held across fork(), so that a child never inherits it locked by a thread
// the child does not have. Thread-safe.
template <class T>
T& fork_safe_instance() {
  static T* p = [] {
    auto* made = new T;
    ::pthread_atfork([] { fork_safe_instance<T>().mutex.lock(); },
                     [] { fork_safe_instance<T>().mutex.unlock(); },
                     [] { fork_safe_instance<T>().mutex.unlock(); });
    return made;
  }();
  return *p;
}

}  // namespace tessaryl
