/*
 * Runs queued jobs on detached threads that share one queue under one mutex. A caller adds its
 * job, then wakes a waiting thread or starts another; each thread loops, taking the oldest job and
 * running it with the mutex released. The pool is made on first use and reached through an atomic
 * pointer, which a forked child clears because the pool's threads do not exist there.
 */
#include "core/datafile/saving_threads.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/datafile/journal_ahead.hpp"

namespace tessaryl::datafile {
namespace {

// Jobs beyond this many at once wait for a thread to be free.
constexpr std::size_t kMaxThreads = 4 * journal_ahead::kAheadThreads;

class Pool {
 public:
  bool run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // A woken thread counts in idle_ until it has the mutex again, and its job stays queued as
    // long: with one idle, a second quick job makes 2 > 1 and needs another thread.
    if (jobs_.size() <= idle_) {
      wake_.notify_one();
      return true;
    }
    if (threads_ < kMaxThreads) {
      try {
        std::thread([this] { work(); }).detach();
        ++threads_;
        return true;
      } catch (const std::system_error&) {
      }
    }
    // A busy thread checks the queue before it waits, so no wake is needed.
    if (threads_ > 0) return true;
    jobs_.pop_back();
    return false;
  }

  static Pool& get() {
    static std::once_flag registered;
    std::call_once(registered,
                   [] { (void)::pthread_atfork(nullptr, nullptr, [] { current() = nullptr; }); });
    // A pool is never freed: its threads live on.
    std::atomic<Pool*>& at = current();
    Pool* pool = at.load(std::memory_order_acquire);
    if (pool) return *pool;
    auto made = std::make_unique<Pool>();
    // On a lost race `pool` receives the winner's pointer and `made` frees the spare, which has no
    // threads yet.
    if (at.compare_exchange_strong(pool, made.get(), std::memory_order_acq_rel))
      pool = made.release();
    return *pool;
  }

 private:
  static std::atomic<Pool*>& current() {
    static std::atomic<Pool*> pool{nullptr};
    return pool;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        wake_.wait(lock);
        --idle_;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys what the job captured before the mutex is taken again.
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

}  // namespace

bool SavingThreads::run(std::function<void()> job) { return Pool::get().run(std::move(job)); }

}  // namespace tessaryl::datafile
