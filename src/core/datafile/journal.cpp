#include "core/datafile/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/run_parts.hpp"
#include "core/datafile/journal_ahead.hpp"
#include "core/datafile/journal_io.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/unlink_later.hpp"
#include "core/flushgate/flush_gate.hpp"

namespace tessaryl::datafile {

namespace fs = std::filesystem;
using namespace journal_io;

namespace {

// A committed journal at least this long is closed on a thread of its own:
// closing its last descriptor frees its page cache, milliseconds for tens
// of MiB, which the committed flush need not wait for.
constexpr std::uint64_t kCloseAside = std::uint64_t{16} << 20;

thread_local Journal* ACTIVE = nullptr;

// The journals this process holds open, by file identity: a reader of this
// process that finds one of them is not looking at another writer's flush.
std::mutex held_mu;
std::set<std::pair<dev_t, ino_t>> held_journals;

std::optional<std::pair<dev_t, ino_t>> identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

void forget_held(int fd) {
  if (const auto id = identity(fd)) {
    std::lock_guard g(held_mu);
    held_journals.erase(*id);
  }
}

// Closes the descriptors of a committed journal and its side files, all
// removed: where the flush holds an UnlinkScope, with the files it frees
// after its change record (closing the last descriptor of a removed file
// has ext4 free it, which often waits milliseconds for the file system's
// own journal, even for a journal of one record), else on a thread of
// their own when they hold much (see kCloseAside).
void close_committed(std::vector<UniqueFd> fds, std::uint64_t length) {
  if (std::all_of(fds.begin(), fds.end(), [](UniqueFd& fd) { return close_later(fd); })) return;
  if (length >= kCloseAside) {
    try {
      std::thread([f = std::move(fds)]() mutable { f.clear(); }).detach();
      return;
    } catch (const std::system_error&) {
      // The lambda, and with it the descriptors, is gone: closed here.
    }
  }
  fds.clear();
}

}  // namespace

Journal::Journal(fs::path dir) : dir_(std::move(dir)) {}

Journal::~Journal() {
  if (!done_ && fd_.valid()) (void)roll_back();
  stop_ahead();
}

Result<void, FileIoError> Journal::open_journal() {
  if (fd_.valid()) return ok;
  const fs::path path = dir_ / kJournalFile;
  // Created under a hidden name and locked there, so that the journal never
  // shows without its lock.
  const fs::path tmp = dir_ / journal_format::journal_temp_name();
  UniqueFd fd = open_fd(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd.valid()) return Err(errno_error(tmp, errno));
  const auto fail = [&](FileIoError e) -> Result<void, FileIoError> {
    (void)::unlink(tmp.c_str());
    return Err(std::move(e));
  };
  // Without flock (ENOLCK, some network file systems) the process id tells
  // a recoverer whether the writer lives.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK)
    return fail(errno_error(tmp, errno));
  const auto head = journal_format::journal_head();
  if (auto w = write_all_at(fd.get(), tmp, 0, head); !w) return fail(w.error());
  // A journal that is there already belongs to a writer that runs without
  // the table lock (a dead writer's was rolled back before the flush began):
  // this flush gives up rather than journal beside it.
  if (::link(tmp.c_str(), path.c_str()) != 0) return fail(errno_error(path, errno));
  (void)::unlink(tmp.c_str());
  if (const auto id = identity(fd.get())) {
    std::lock_guard g(held_mu);
    held_journals.insert(*id);
  }
  fd_ = std::move(fd);
  end_ = journal_format::kJournalHead;
  return ok;
}

Result<std::uint64_t, FileIoError> Journal::claim_end() {
  TRY(open_journal());
  // A record cut short leaves end_ unknown: the next one would follow
  // garbage, so the journal takes no more until this one is whole.
  const std::uint64_t end = std::exchange(end_, UINT64_MAX);
  if (end == UINT64_MAX) {
    // The saving thread's failure, when it left the record, says why.
    if (ahead_ && ahead_->error) return Err(*ahead_->error);
    return Err(errno_error(dir_ / kJournalFile, EIO));
  }
  return end;
}

Result<void, FileIoError> Journal::put_record(std::uint64_t& at, char kind, const std::string& name,
                                              std::uint64_t a,
                                              std::span<const std::byte> payload) const {
  return journal_format::write_record(fd_.get(), dir_ / kJournalFile, at, kind, name, a, payload);
}

Result<void, FileIoError> Journal::put_copy(std::uint64_t& at, const std::string& name, int src,
                                            const fs::path& src_path, std::uint64_t offset,
                                            std::uint64_t length, Scratch& scratch) const {
  return journal_format::write_copy_record(fd_.get(), dir_ / kJournalFile, at, name, src, src_path,
                                           offset, length, scratch.copy);
}

Result<void, FileIoError> Journal::append(char kind, const std::string& name, std::uint64_t a,
                                          std::span<const std::byte> payload) {
  TRY_ASSIGN(std::uint64_t at, claim_end());
  TRY(put_record(at, kind, name, a, payload));
  end_ = at;
  return ok;
}

Result<void, FileIoError> Journal::put_saved(std::uint64_t& at, const std::string& name, int fd,
                                             const fs::path& path, std::uint64_t a, std::uint64_t b,
                                             std::span<const std::byte> period,
                                             std::uint64_t period_at, bool known,
                                             Scratch& scratch) const {
  // A range of two periods or more that holds the period from period_at on
  // is noted as the period turned to start at the range.
  TRY_ASSIGN(auto pattern, held_pattern(scratch.period, fd, path, a, b, period, period_at, known));
  if (pattern) return put_record(at, 'P', name, a, *pattern);
  // Large ranges, and small ones lying in a hole (one lseek tells), are
  // saved hole-aware: holes (a table just made with its rows is mostly
  // holes) noted as zeros, data copied; a file system that cannot tell
  // reports data. Small ones holding data are copied into their records.
  if (b - a > 65536 || !holds_data(fd, a, b)) {
    const auto note_zeros = [&](std::uint64_t x, std::uint64_t y) -> Result<void, FileIoError> {
      if (y <= x) return ok;
      return put_record(at, 'Z', name, x, journal_format::zeros_payload(y - x));
    };
    std::uint64_t x = a;
    for (const auto& [d, h] : data_stretches(fd, a, b)) {
      TRY(note_zeros(x, d));
      TRY(put_copy(at, name, fd, path, d, h - d, scratch));
      x = h;
    }
    return note_zeros(x, b);
  }
  for (std::uint64_t x = a; x < b;) {
    const auto n = static_cast<std::size_t>(std::min(kChunk, b - x));
    scratch.copy.resize(std::max(scratch.copy.size(), n));
    const std::span<std::byte> bytes(scratch.copy.data(), n);
    TRY_ASSIGN(const bool got, read_all_at(fd, path, x, bytes));
    if (!got) return Err(errno_error(path, EIO));
    TRY(put_record(at, 'B', name, x, bytes));
    x += n;
  }
  return ok;
}

Result<Journal::FileState*, FileIoError> Journal::touch(int fd, const fs::path& path) {
  const std::string name = path.filename().native();
  auto it = files_.find(name);
  if (it != files_.end()) return &it->second;
  FileState f;
  TRY_ASSIGN(f.length, file_size(fd, path));
  TRY(append('L', name, f.length, {}));
  return &files_.emplace(name, std::move(f)).first->second;
}

Result<bool, FileIoError> Journal::read_expecting(int fd, const fs::path& path, std::uint64_t at,
                                                  std::span<std::byte> out,
                                                  std::span<const std::byte> period,
                                                  std::uint64_t period_at) {
  auto lock = hold();
  TRY_ASSIGN(const bool got, read_all_at(fd, path, at, out));
  if (!got || period.empty() || period.size() > kMaxPatternBytes || journal_for(path) != this)
    return got;
  const std::uint64_t n =
      pattern_prefix(scratch_.period, out, period, phase_at(at, period_at, period.size()));
  checked_.note(path.filename().native(), period, at, n, period_at);
  return true;
}

Result<std::uint64_t, FileIoError> Journal::check_expecting(int fd, const fs::path& path,
                                                            std::uint64_t at, std::uint64_t length,
                                                            std::span<const std::byte> period,
                                                            std::uint64_t period_at) {
  if (length == 0 || period.empty() || period.size() > kMaxPatternBytes ||
      journal_for(path) != this)
    return 0;
  auto lock = hold();
  TRY_ASSIGN(const std::uint64_t size, file_size(fd, path));
  if (at >= size) return 0;
  length = std::min(length, size - at);
  const std::uint64_t p = period.size();
  make_reference(scratch_.period, period);

  // Parts of at least kPart bytes, one a thread: starting a thread costs
  // more than checking a small range.
  constexpr std::uint64_t kPart = std::uint64_t{2} << 20;
  constexpr unsigned kMaxThreads = 4;
  constexpr std::size_t kLane = std::size_t{64} << 10;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(length / kPart, 1, std::min(kMaxThreads, cores)));
  const std::uint64_t step = (length + parts - 1) / parts;
  // Kept from call to call: first touches of fresh pages cost more than the
  // reads they serve.
  if (lanes_.size() < parts) lanes_.resize(parts);
  for (std::size_t i = 0; i < parts; ++i) lanes_[i].resize(kLane);

  struct Part {
    std::uint64_t from = 0, to = 0;
    std::uint64_t held = 0;  // bytes from `from` on found to hold the period
    std::optional<SysError> error;
  };
  std::vector<Part> part(parts);
  for (std::size_t i = 0; i < parts; ++i) {
    part[i].from = at + i * step;
    part[i].to = std::min(at + length, part[i].from + step);
  }
  // The first part found not to hold the period whole: the parts after it
  // cannot lengthen the prefix, so they stop.
  std::atomic<std::size_t> first_short{parts};
  const auto mark_short = [&](std::size_t i) {
    std::size_t seen = first_short.load(std::memory_order_relaxed);
    while (i < seen && !first_short.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  };
  const std::span<const std::byte> reference(scratch_.period.reference);
  const auto check = [&, fd, p, period_at, period, reference](std::size_t i) {
    Part& q = part[i];
    std::vector<std::byte>& buf = lanes_[i];
    for (std::uint64_t x = q.from; x < q.to;) {
      if (first_short.load(std::memory_order_relaxed) < i) return;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), q.to - x));
      const std::span<std::byte> bytes(buf.data(), n);
      auto got = pread_full(fd, x, bytes);
      if (!got) q.error = got.error();
      if (!got || !*got) return mark_short(i);
      const std::uint64_t k = prefix_holding(bytes, period, reference, phase_at(x, period_at, p));
      q.held += k;
      if (k < n) return mark_short(i);
      x += n;
    }
  };
  run_parts(parts, check);

  // The prefix ends in the first part that does not hold the period whole.
  std::uint64_t held = 0;
  for (const Part& q : part) {
    if (q.error) {
      if (held > 0) checked_.note(path.filename().native(), period, at, held, period_at);
      return Err(FileIoError(path, *q.error));
    }
    held += q.held;
    if (q.held < q.to - q.from) break;
  }
  checked_.note(path.filename().native(), period, at, held, period_at);
  return held;
}

std::uint64_t Journal::checked_through(const fs::path& path, std::uint64_t at,
                                       std::span<const std::byte> period,
                                       std::uint64_t period_at) const {
  auto lock = hold();
  return checked_.through(path.filename().native(), at, period, period_at);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Journal::gaps(const FileState& f,
                                                                   std::uint64_t from,
                                                                   std::uint64_t to) {
  return uncovered(f.saved, from, std::min(to, f.length));
}

bool Journal::known_pattern(const std::string& name, std::uint64_t a, std::uint64_t b,
                            std::span<const std::byte> period, std::uint64_t period_at) const {
  const std::uint64_t p = period.size();
  return p > 0 && a >= period_at && b - a >= 2 * p && checked_.holds(name, a, b, period, period_at);
}

Result<void, FileIoError> Journal::save_range(int fd, const fs::path& path, FileState& f,
                                              std::uint64_t from, std::uint64_t to,
                                              std::span<const std::byte> period,
                                              std::uint64_t period_at) {
  const std::string name = path.filename().native();
  for (const auto& [a, b] : gaps(f, from, to)) {
    const bool known = known_pattern(name, a, b, period, period_at);
    TRY_ASSIGN(std::uint64_t at, claim_end());
    TRY(put_saved(at, name, fd, path, a, b, period, period_at, known, scratch_));
    end_ = at;
  }
  add_range(f.saved, from, std::min(to, f.length));
  return ok;
}

std::unique_lock<std::mutex> Journal::hold() const {
  // The saving thread takes the lock again right after it lets it go; it
  // waits while a caller is announced here, so that the caller gets in.
  wanting_.fetch_add(1);
  std::unique_lock lock(mutex_);
  if (wanting_.fetch_sub(1) == 1) wanting_.notify_all();
  return lock;
}

Result<void, FileIoError> Journal::before_write(int fd, const fs::path& path, std::uint64_t offset,
                                                std::uint64_t length) {
  auto lock = hold();
  TRY(await_ahead(lock, path.filename().native(), offset, offset + length));
  auto r = write_hook(fd, path, offset, length);
  return r;
}

Result<void, FileIoError> Journal::write_hook(int fd, const fs::path& path, std::uint64_t offset,
                                              std::uint64_t length) {
  TRY_ASSIGN(FileState * f, touch(fd, path));
  if (length == 0) return ok;
  if (f->state == State::Known) TRY(save_range(fd, path, *f, offset, offset + length));
  checked_.forget(path.filename().native(), offset, offset + length);
  return ok;
}

Result<void, FileIoError> Journal::before_write_expecting(int fd, const fs::path& path,
                                                          std::uint64_t offset,
                                                          std::uint64_t length,
                                                          std::span<const std::byte> period) {
  auto lock = hold();
  TRY(await_ahead(lock, path.filename().native(), offset, offset + length));
  TRY_ASSIGN(FileState * f, touch(fd, path));
  if (length == 0) return ok;
  if (period.size() > kMaxPatternBytes) period = {};
  if (f->state == State::Known)
    TRY(save_range(fd, path, *f, offset, offset + length, period, offset));
  checked_.forget(path.filename().native(), offset, offset + length);
  return ok;
}

Result<void, FileIoError> Journal::before_writes_into_holes(int fd, const fs::path& path,
                                                            std::uint64_t offset,
                                                            std::uint64_t length) {
  const std::uint64_t to = offset + length;
  if (length == 0 || to < offset) return ok;
  auto lock = hold();
  TRY(await_ahead(lock, path.filename().native(), offset, to));
  // Where holes cannot be told, data_stretches gives the rest as data.
  std::uint64_t at = offset;
  for (const auto& [d, h] : data_stretches(fd, offset, to)) {
    if (d > at) TRY(write_hook(fd, path, at, d - at));
    at = h;
  }
  if (to > at) TRY(write_hook(fd, path, at, to - at));
  return ok;
}

Result<void, FileIoError> Journal::before_resize(int fd, const fs::path& path,
                                                 std::uint64_t length) {
  auto lock = hold();
  TRY(await_ahead(lock, path.filename().native(), length, UINT64_MAX));
  TRY_ASSIGN(FileState * f, touch(fd, path));
  checked_.forget(path.filename().native(), length, UINT64_MAX);
  if (f->state != State::Known) return ok;
  return save_range(fd, path, *f, length, f->length);
}

Result<void, FileIoError> Journal::before_create(const fs::path& path) {
  const std::string name = path.filename().native();
  auto lock = hold();
  if (files_.contains(name)) return ok;
  UniqueFd fd = open_fd(path, O_RDONLY | O_NOFOLLOW);
  if (fd.valid()) {
    TRY(touch(fd.get(), path));
    return ok;
  }
  if (errno != ENOENT) return Err(errno_error(path, errno));
  TRY(append('N', name, 0, {}));
  files_[name].state = State::New;
  return ok;
}

Result<void, FileIoError> Journal::before_replace(const fs::path& path) {
  const std::string name = path.filename().native();
  auto lock = hold();
  TRY(await_ahead(lock, name, 0, UINT64_MAX));
  auto it = files_.find(name);
  if (it != files_.end() && it->second.state != State::Known) return ok;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Err(errno_error(path, errno));
    TRY(append('N', name, 0, {}));
    files_[name].state = State::New;
    return ok;
  }
  const std::string backup = journal_format::backup_file_name(name);
  // Not synced, as no record is: the record is in the page cache before the
  // file is replaced, which is what a killed flush needs; a flush in place
  // makes no promise across a power loss (the new file's data is not synced
  // either).
  TRY(append('R', name, 0, std::as_bytes(std::span(backup))));
  const fs::path b = dir_ / backup;
  (void)::unlink(b.c_str());
  if (::link(path.c_str(), b.c_str()) != 0) return Err(errno_error(path, errno));
  backups_[name] = backup;
  files_[name].state = State::Replaced;
  checked_.drop(name);
  return ok;
}

void Journal::remove_backups() {
  for (const auto& [name, backup] : backups_) unlink_later(dir_ / backup);
  backups_.clear();
}

Result<void, FileIoError> Journal::commit() {
  stop_ahead();
  done_ = true;
  if (!fd_.valid()) return ok;
  const fs::path path = dir_ / kJournalFile;
  if (::unlink(path.c_str()) != 0) return Err(errno_error(path, errno));
  forget_held(fd_.get());
  std::vector<UniqueFd> fds;
  fds.push_back(std::move(fd_));
  std::uint64_t held = end_;
  for (Side& side : sides_) {
    (void)::unlink((dir_ / side.name).c_str());
    fds.push_back(std::move(side.fd));
    held += side.end;
  }
  sides_.clear();
  close_committed(std::move(fds), held);
  remove_backups();
  files_.clear();
  return ok;
}

Result<void, FileIoError> Journal::roll_back() {
  stop_ahead();
  done_ = true;
  // Side files that no record names hold nothing to restore.
  std::erase_if(sides_, [&](const Side& side) {
    if (side.named) return false;
    (void)::unlink((dir_ / side.name).c_str());
    return true;
  });
  if (!fd_.valid()) return ok;
  const auto gate = flushgate::gate(dir_);
  std::unique_lock hold(*gate);
  TRY(journal_rollback::undo(dir_, fd_.get(), dir_ / kJournalFile));
  forget_held(fd_.get());
  fd_.reset();
  sides_.clear();  // removed by undo() with the journal
  backups_.clear();
  files_.clear();
  return ok;
}

bool held_by_this_process(int fd) {
  const auto id = identity(fd);
  if (!id) return false;
  std::lock_guard g(held_mu);
  return held_journals.count(*id) != 0;
}

JournalScope::JournalScope(Journal& journal) : previous_(std::exchange(ACTIVE, &journal)) {}
JournalScope::~JournalScope() { ACTIVE = previous_; }

Journal* journal_for(const fs::path& path) {
  if (!ACTIVE || path.parent_path() != ACTIVE->dir()) return nullptr;
  return journalled_name(path.filename().native()) ? ACTIVE : nullptr;
}

}  // namespace tessaryl::datafile
