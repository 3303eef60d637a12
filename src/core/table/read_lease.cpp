#include "core/table/read_lease.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/fork_safe.hpp"

namespace tessaryl::table {

namespace {

using Clock = std::chrono::steady_clock;

// Counts the fork() calls that made this process from the one that loaded
// the module: a child's leases and lease thread start afresh, since the
// parent's threads (which may have held their mutexes or waited on their
// condition variables) are not in the child.
std::atomic<std::uint64_t> g_forks{0};
const int g_fork_counter = ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); });

// The process's lease thread: it gives back the leases of tables that lie
// idle. Started by the first lease taken in a process (a child of fork()
// starts its own, over a registry of its own).
struct Reaper {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::weak_ptr<ReadLease>> leases;
  // Bumped by every lease taken: one taken while the thread looked at the
  // leases without the lock (its wake-up then lost) is looked at again.
  std::uint64_t taken = 0;
};
struct Reapers {
  std::mutex mutex;
  Reaper* current = nullptr;  // never freed: its thread runs to the process's end
  std::uint64_t forks = 0;
};

void reap_loop(Reaper* r) {
  std::unique_lock<std::mutex> lock(r->mutex);
  for (;;) {
    std::vector<std::weak_ptr<ReadLease>> leases = r->leases;
    const std::uint64_t taken = r->taken;
    lock.unlock();
    // A lease is looked at without the registry's lock: reap takes the
    // lease's, which its holders keep while they note it here.
    std::optional<Clock::time_point> next;
    bool gone = false;
    for (const auto& weak : leases) {
      std::shared_ptr<ReadLease> lease = weak.lock();
      if (!lease) {
        gone = true;
        continue;
      }
      if (auto again = lease->reap(Clock::now())) next = next ? std::min(*next, *again) : *again;
    }
    lock.lock();
    if (gone) std::erase_if(r->leases, [](const auto& w) { return w.expired(); });
    const auto noted = [&] { return r->taken != taken; };
    if (next) {
      r->wake.wait_until(lock, *next, noted);
    } else {
      r->wake.wait(lock, noted);
    }
  }
}

// The process's lease thread, started on first use.
Reaper& reaper() {
  Reapers& all = fork_safe_instance<Reapers>();
  std::lock_guard<std::mutex> lock(all.mutex);
  const std::uint64_t forks = g_forks.load();
  if (!all.current || all.forks != forks) {
    all.current = new Reaper();
    all.forks = forks;
    std::thread(reap_loop, all.current).detach();
  }
  return *all.current;
}

// Lists `lease` with the lease thread (once) and wakes it for its span.
void note_held(const std::shared_ptr<ReadLease>& lease) {
  Reaper& r = reaper();
  std::lock_guard<std::mutex> lock(r.mutex);
  const bool listed = std::any_of(r.leases.begin(), r.leases.end(), [&](const auto& w) {
    return !w.owner_before(lease) && !lease.owner_before(w);
  });
  if (!listed) r.leases.push_back(lease);
  ++r.taken;
  r.wake.notify_one();
}

std::atomic<std::int64_t> g_span_us{4000};

}  // namespace

std::chrono::microseconds ReadLease::span() {
  return std::chrono::microseconds(g_span_us.load(std::memory_order_relaxed));
}

std::chrono::microseconds ReadLease::set_span(std::chrono::microseconds span) {
  return std::chrono::microseconds(g_span_us.exchange(std::max<std::int64_t>(span.count(), 1)));
}

ReadLease::ReadLease(std::shared_ptr<lockfile::LockFile> file)
    : file_(std::move(file)), forks_(g_forks.load()) {
  (void)g_fork_counter;
}

void ReadLease::adopt_after_fork() {
  std::uint64_t seen = forks_.load(std::memory_order_relaxed);
  const std::uint64_t now = g_forks.load(std::memory_order_relaxed);
  if (seen == now || !forks_.compare_exchange_strong(seen, now)) return;
  // The parent's threads are gone: their holds of the mutex and waits on
  // the condition variable with them. The old objects are left as they are.
  new (&mu_) std::mutex();
  new (&idle_) std::condition_variable();
  uses_ = 0;
  waiting_ = 0;
  // The child holds no record lock, but its lock file counts the parent's
  // hold, which is given back so that the count is the child's own.
  give_back_locked();
}

std::shared_ptr<ReadLease> ReadLease::make(std::shared_ptr<lockfile::LockFile> file) {
  return std::shared_ptr<ReadLease>(new ReadLease(std::move(file)));
}

ReadLease::~ReadLease() {
  adopt_after_fork();
  std::lock_guard<std::mutex> lock(mu_);
  give_back_locked();
}

ReadLease::Use& ReadLease::Use::operator=(Use&& o) noexcept {
  if (this != &o) {
    leave();
    lease_ = std::exchange(o.lease_, nullptr);
  }
  return *this;
}

void ReadLease::Use::leave() {
  if (lease_) std::exchange(lease_, nullptr)->leave();
}

bool ReadLease::give_back_locked(bool wait) {
  if (!held_) return true;
  std::unique_lock<std::mutex> lock(file_->mutex(), std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return false;
  }
  held_ = false;
  // A failing unlock leaves a read lock that the next release retries.
  (void)file_->drop_read_hold();
  return true;
}

Result<void, SysError> ReadLease::take_locked() {
  {
    std::lock_guard<std::mutex> lock(file_->mutex());
    TRY_ASSIGN(const bool got, file_->hold_read(0, true, false));
    if (!got) return Err(SysError::from_errno(EAGAIN));
  }
  held_ = true;
  ending_ = false;
  until_ = Clock::now() + span();
  note_held(shared_from_this());
  return ok;
}

std::optional<ReadLease::Use> ReadLease::try_enter() {
  adopt_after_fork();
  // No look at the clock: a lease whose span ended is given back by the
  // last use to leave, or by the lease thread when none is left; uses that
  // leave while others remain, and the lease thread, mark it ending.
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock || !held_ || ending_) return std::nullopt;
  ++uses_;
  return Use(this);
}

Result<ReadLease::Use, SysError> ReadLease::enter(const std::function<void()>& renewed) {
  adopt_after_fork();
  std::unique_lock<std::mutex> lock(mu_);
  // An ended span is not lengthened by calls that come while others still
  // use it: they wait, so that a writer of another process gets its turn.
  ++waiting_;
  const auto lasts = [&] { return held_ && !ending_ && Clock::now() < until_; };
  idle_.wait(lock, [&] { return uses_ == 0 || lasts(); });
  --waiting_;
  if (lasts()) {
    ++uses_;
    return Use(this);
  }
  give_back_locked();
  TRY(take_locked());
  if (renewed) renewed();
  ++uses_;
  return Use(this);
}

bool ReadLease::writer_waits(Clock::time_point now) {
  if (now - looked_ < kLookEvery) return false;
  looked_ = now;
  // Not behind a thread of this process that waits for the table's lock.
  std::unique_lock<std::mutex> lock(file_->mutex(), std::try_to_lock);
  return lock && file_->request_count() != 0;
}

void ReadLease::leave() {
  adopt_after_fork();
  std::lock_guard<std::mutex> lock(mu_);
  if (uses_ > 0) --uses_;
  if (uses_ != 0) {
    if (!ending_ && Clock::now() >= until_) ending_ = true;
    return;
  }
  const auto now = Clock::now();
  if (held_ && (now >= until_ || writer_waits(now))) give_back_locked();
  if (waiting_ != 0) idle_.notify_all();
}

void ReadLease::suspend() {
  adopt_after_fork();
  std::lock_guard<std::mutex> lock(mu_);
  give_back_locked();
}

Result<void, SysError> ReadLease::resume() {
  adopt_after_fork();
  std::lock_guard<std::mutex> lock(mu_);
  if (uses_ == 0 || held_) return ok;
  return take_locked();
}

std::optional<Clock::time_point> ReadLease::reap(Clock::time_point now) {
  adopt_after_fork();
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  // Busy: a call is taking or leaving it; look again shortly.
  if (!lock) return now + span();
  if (!held_) return std::nullopt;
  if (now < until_) return until_;
  // Its last call gives it back as it leaves; no new one joins it.
  if (uses_ > 0) {
    ending_ = true;
    return now + span();
  }
  // Never waits behind a thread of ours that waits for the table's lock
  // (under the file's mutex): the leases of other tables would wait too.
  if (!give_back_locked(false)) return now + kLookEvery;
  if (waiting_ != 0) idle_.notify_all();
  return std::nullopt;
}

}  // namespace tessaryl::table
