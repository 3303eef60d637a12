#include "core/datafile/journal_ahead.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/datafile/journal_format.hpp"
#include "core/datafile/journal_io.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/saving_threads.hpp"

namespace tessaryl::datafile {

namespace fs = std::filesystem;
using namespace journal_ahead;
using namespace journal_io;

namespace {

// A pause in a spinning wait.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Result<void, FileIoError> Journal::await_ahead(std::unique_lock<std::mutex>& lock,
                                               const std::string& name, std::uint64_t from,
                                               std::uint64_t to) {
  while (ahead_) {
    const Ahead& a = *ahead_;
    const auto p = a.pending.find(name);
    if (p == a.pending.end() || !overlaps(p->second, from, to)) return ok;
    if (a.error) return Err(*a.error);
    if (a.running == 0) return ok;
    // The thread bumps progress_ after every piece, and when it ends.
    const std::uint32_t seen = progress_.load();
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kAheadSpin;
    while (progress_.load() == seen && std::chrono::steady_clock::now() < until) relax();
    progress_.wait(seen);
    lock = hold();
  }
  return ok;
}

Result<void, FileIoError> Journal::prepare_saved(
    std::vector<Prepared>& out, Side& side, int fd, const fs::path& path, std::uint64_t a,
    std::uint64_t b, std::span<const std::byte> period, std::uint64_t period_at, bool known,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> holding, Scratch& scratch) const {
  // As put_saved() decides, with the data copied into the side file.
  TRY_ASSIGN(auto pattern, held_pattern(scratch.period, fd, path, a, b, period, period_at, known));
  if (pattern) {
    out.push_back({'P', a, std::move(*pattern)});
    return ok;
  }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches = holding_in(holding, a, b);
  if (b - a <= 65536 && !stretches.empty()) {
    std::vector<std::byte> bytes(static_cast<std::size_t>(b - a));
    TRY_ASSIGN(const bool got, read_all_at(fd, path, a, bytes));
    if (!got) return Err(errno_error(path, EIO));
    out.push_back({'B', a, std::move(bytes)});
    return ok;
  }
  const auto note_zeros = [&](std::uint64_t x, std::uint64_t y) {
    if (y <= x) return;
    out.push_back({'Z', x, journal_format::zeros_payload(y - x)});
  };
  std::uint64_t x = a;
  for (const auto& [d, h] : stretches) {
    note_zeros(x, d);
    if (!side.fd.valid()) {
      side.name = journal_format::side_file_name();
      side.fd = open_fd(dir_ / side.name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
      if (!side.fd.valid()) return Err(errno_error(dir_ / side.name, errno));
    }
    TRY(copy_through(scratch.copy, fd, path, d, h - d, side.fd.get(), dir_ / side.name, side.end));
    out.push_back({'E', d, journal_format::side_payload(h - d, side.end, side.name)});
    side.end += h - d;
    x = h;
  }
  note_zeros(x, b);
  return ok;
}

void Journal::run_ahead(std::size_t k) {
  Ahead& a = *ahead_;
  Side& side = a.sides[k];  // this job's alone
  // Kept by the pool's thread from job to job.
  thread_local Scratch scratch;
  struct Gap {
    std::uint64_t from, to;
    bool known;
  };
  std::vector<Gap> todo;
  std::vector<Prepared> out;
  std::unique_lock lock(mutex_, std::defer_lock);
  for (;;) {
    for (std::uint32_t w = wanting_.load(); w != 0; w = wanting_.load()) wanting_.wait(w);
    lock.lock();
    if (a.stop || a.error || a.queue.empty()) break;
    Ahead::Item& it = a.queue.front();
    const std::shared_ptr<const Ahead::Plan> plan = it.plan;
    // Pieces grow from the start of a range on, so that its first writes
    // wait little.
    const std::uint64_t from = it.from;
    const std::uint64_t piece = std::clamp(from - it.start, kAheadPieceMin, plan->piece);
    const std::uint64_t to = it.to - from > piece ? from + piece : it.to;
    if (to == it.to)
      a.queue.pop_front();
    else
      it.from = to;
    // The piece stays pending, so that no hook writes its bytes, until its
    // records are in the journal.
    const auto f = files_.find(plan->name);
    Result<void, FileIoError> saved = ok;
    if (f != files_.end() && f->second.state == State::Known) {
      todo.clear();
      for (const auto& [x, y] : gaps(f->second, from, to))
        todo.push_back({x, y, known_pattern(plan->name, x, y, plan->period, plan->period_at)});
      out.clear();
      lock.unlock();
      for (const Gap& g : todo) {
        saved = prepare_saved(out, side, plan->fd.get(), plan->path, g.from, g.to, plan->period,
                              plan->period_at, g.known, plan->holding, scratch);
        if (!saved) break;
      }
      lock.lock();
      for (std::size_t i = 0; saved && i < out.size(); ++i) {
        saved = append(out[i].kind, plan->name, out[i].arg, out[i].payload);
        if (saved && out[i].kind == 'E') side.named = true;
      }
      if (saved) add_range(f->second.saved, from, std::min(to, f->second.length));
    }
    if (!saved) {
      // The hooks of what is left fail with this error: those bytes must
      // not be written unsaved.
      if (!a.error) a.error = std::move(saved).error();
      break;
    }
    remove_range(a.pending[plan->name], from, to);
    lock.unlock();
    progress_.fetch_add(1);
    progress_.notify_all();
  }
  // The last touch of the journal is the lock's release: stop_ahead()
  // returns once it sees no job running, and the journal may go then.
  --a.running;
  progress_.fetch_add(1);
  progress_.notify_all();
  lock.unlock();
}

void Journal::stop_ahead() {
  if (!ahead_) return;
  {
    auto lock = hold();
    ahead_->stop = true;
    while (ahead_->running > 0) {
      const std::uint32_t seen = progress_.load();
      lock.unlock();
      progress_.wait(seen);
      lock = hold();
    }
  }
  for (Side& side : ahead_->sides)
    if (side.fd.valid()) sides_.push_back(std::move(side));
  ahead_.reset();
}

Result<void, FileIoError> Journal::save_ahead(
    int fd, const fs::path& path, std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges,
    std::span<const std::byte> period, std::uint64_t period_at) {
  auto lock = hold();
  TRY_ASSIGN(FileState * f, touch(fd, path));
  if (f->state != State::Known) return ok;
  if (period.size() > kMaxPatternBytes) period = {};
  // Only bytes the file held are saved.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> plan;
  std::uint64_t total = 0;
  for (auto [lo, hi] : ranges) {
    hi = std::min(hi, f->length);
    if (lo >= hi) continue;
    plan.emplace_back(lo, hi);
    total += hi - lo;
  }
  // A short plan is worth threads of its own, but not ones already at work.
  if (total == 0 || (total < kAheadMin && !(ahead_ && ahead_->running > 0))) return ok;
  if (!ahead_) {
    ahead_ = std::make_unique<Ahead>();
    // Half the cores at most: the flushing thread writes meanwhile, and the
    // machine may have other work.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    ahead_->sides.resize(std::clamp<std::size_t>(cores / 2, 1, kAheadThreads));
  }
  Ahead& a = *ahead_;
  if (a.error || a.stop) return ok;
  auto own = std::make_shared<Ahead::Plan>();
  own->fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own->fd.valid()) return ok;  // left to the hooks
  own->name = path.filename().native();
  own->path = path;
  own->piece = std::clamp(total / kAheadPieces, kAheadPieceMin, kAheadPieceMax);
  own->period.assign(period.begin(), period.end());
  own->period_at = period_at;
  for (const auto& [lo, hi] : plan) {
    const auto held = data_stretches(fd, lo, hi);
    own->holding.insert(own->holding.end(), held.begin(), held.end());
  }
  // Ranges given out of order (or overlapping) are saved in that order,
  // looked up in file order.
  std::sort(own->holding.begin(), own->holding.end());
  std::size_t kept = 0;
  for (const auto& r : own->holding) {
    if (kept > 0 && r.first <= own->holding[kept - 1].second)
      own->holding[kept - 1].second = std::max(own->holding[kept - 1].second, r.second);
    else
      own->holding[kept++] = r;
  }
  own->holding.resize(kept);
  const std::shared_ptr<const Ahead::Plan> shared = std::move(own);
  for (const auto& [lo, hi] : plan) {
    a.queue.push_back({shared, lo, lo, hi});
    add_range(a.pending[shared->name], lo, hi);
  }
  if (a.running == 0) {
    // Jobs that ran out of work have let the lock go for good.
    for (std::size_t k = 0; k < a.sides.size(); ++k) {
      if (!SavingThreads::run([this, k] { run_ahead(k); })) break;
      ++a.running;
    }
    if (a.running == 0) {
      a.queue.clear();
      a.pending.clear();
    }
  }
  return ok;
}

}  // namespace tessaryl::datafile
