#include "core/lockfile/lock_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include "core/datafile/write_fault.hpp"
#include "core/lockfile/lock_format.hpp"
#include "core/objstream/byte_order.hpp"

namespace tessaryl::lockfile {

namespace fs = std::filesystem;

// ---- seams -----------------------------------------------------------------

namespace {

int real_fcntl(int fd, int cmd, struct ::flock* lock) { return ::fcntl(fd, cmd, lock); }

// Sleeps one second on the monotonic clock, resuming after interruptions.
void real_sleep() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += 1;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

std::atomic<test_hooks::FcntlFn> g_fcntl{&real_fcntl};
std::atomic<test_hooks::SleepFn> g_sleep{&real_sleep};
std::atomic<test_hooks::ClosingFn> g_closing{nullptr};

// One record-lock request through the seam; -1 with errno set on failure.
int lock_call(int fd, int cmd, FlockType type, std::int64_t start, std::int64_t length) {
  struct ::flock fl {};
  fl.l_type = type == FlockType::Read ? F_RDLCK : type == FlockType::Write ? F_WRLCK : F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return g_fcntl.load()(fd, cmd, &fl);
}

}  // namespace

namespace test_hooks {
void set_fcntl(FcntlFn fn) { g_fcntl.store(fn ? fn : &real_fcntl); }
void set_sleep(SleepFn fn) { g_sleep.store(fn ? fn : &real_sleep); }
void set_closing(ClosingFn fn) { g_closing.store(fn); }
}  // namespace test_hooks

void enolck_note::note() {
  if (!NOTED.exchange(true)) {
    std::fputs("LockFile: locks not supported on this filesystem (ENOLCK); proceeding without\n",
               stderr);
    std::fflush(stderr);
  }
}

// ---- positional I/O --------------------------------------------------------

namespace {

// Reads up to n bytes at off; fewer only at the end of the file.
Result<std::size_t, SysError> read_at(int fd, std::uint64_t off, std::byte* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(off + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(SysError::from_errno(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Exactly n bytes at off, or nothing (read failure or short file).
std::optional<std::vector<std::byte>> read_exact(int fd, std::uint64_t off, std::size_t n) {
  std::vector<std::byte> buf(n);
  auto got = read_at(fd, off, buf.data(), n);
  if (!got || *got != n) return std::nullopt;
  return buf;
}

Result<void, SysError> write_at(int fd, std::uint64_t off, std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (auto fault = datafile::write_fault::check()) return Err(std::move(*fault));
    const ssize_t put =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(off + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return Err(SysError::from_errno(errno));
    }
    done += static_cast<std::size_t>(put);
  }
  return ok;
}

std::uint32_t be32(const std::byte* p) { return objstream::load<std::uint32_t>(p, false); }

std::array<std::byte, 4> be32_bytes(std::uint32_t v) {
  std::array<std::byte, 4> b;
  objstream::store<std::uint32_t>(b.data(), v, false);
  return b;
}

// The request count at offset 0, when it can be read in full.
std::optional<std::uint32_t> read_request_count(int fd) {
  auto b = read_exact(fd, 0, 4);
  if (!b) return std::nullopt;
  return be32(b->data());
}

void fsync_retrying(int fd) {
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- LockMode --------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 8> kModeNames = {
    "permanent", "permanentwait", "auto", "user", "autonoread", "usernoread", "nolock", "default"};
}  // namespace

std::optional<LockMode> LockMode::parse(std::string_view name) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i)
    if (kModeNames[i] == name) return LockMode(static_cast<Value>(i));
  return std::nullopt;
}

std::string_view LockMode::name() const { return kModeNames.at(value); }

std::pair<LockMode, bool> LockMode::opened() const {
  switch (value) {
    case AutoNoRead:
      return {Auto, false};
    case UserNoRead:
      return {User, false};
    case Default:
      return {Auto, true};
    case NoLock:
      return {NoLock, false};
    default:
      return {*this, true};
  }
}

// ---- FileLocker ------------------------------------------------------------

Result<bool, SysError> FileLocker::try_flock(FlockType type) const {
  if (lock_call(fd, F_SETLK, type, start, length) == 0) return true;
  const int e = errno;
  if (e == EAGAIN || e == EACCES) return false;
  if (e == ENOLCK) {
    enolck_note::note();
    return true;
  }
  return Err(SysError::from_errno(e));
}

// ---- LockFile --------------------------------------------------------------

LockFile::~LockFile() {
  if (const test_hooks::ClosingFn closing = g_closing.load()) closing();
}

bool LockFile::is_current() const {
  struct ::stat at_path {};
  if (::stat(path_.c_str(), &at_path) != 0) return placeholder_;
  if (placeholder_) return false;
  struct ::stat held {};
  if (::fstat(fd_.get(), &held) != 0) return false;
  return at_path.st_dev == held.st_dev && at_path.st_ino == held.st_ino;
}

void LockFile::add_req_id() {
  const std::uint32_t count = read_request_count(fd_.get()).value_or(0);
  if (count >= kMaxRequests) return;
  std::array<std::byte, kRequestEntrySize> entry{};
  objstream::store<std::int32_t>(entry.data(), static_cast<std::int32_t>(::getpid()), false);
  // Failures are ignored: the wait goes on, others just do not yield to us.
  if (!write_at(fd_.get(), 4 + kRequestEntrySize * count, entry)) return;
  (void)write_at(fd_.get(), 0, be32_bytes(count + 1));
}

Result<void, SysError> LockFile::remove_req_id() {
  if (placeholder_ || write_locks_unusable_) return ok;
  std::array<std::byte, 4> head{};
  TRY_ASSIGN(const std::size_t got, read_at(fd_.get(), 0, head.data(), head.size()));
  if (got < head.size()) return Err(SysError::from_text("table.lock shorter than 4 bytes"));
  const std::uint32_t count = be32(head.data());
  if (count == 0 || count > kMaxRequests) return ok;

  auto list = read_exact(fd_.get(), 0, 4 + kRequestEntrySize * count);
  if (!list) return ok;
  const pid_t self = ::getpid();
  std::vector<std::byte> out(4);
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::byte* entry = list->data() + 4 + kRequestEntrySize * i;
    const auto pid = objstream::load<std::int32_t>(entry, false);
    if (pid <= 0 || pid == self) continue;
    // Only ESRCH means gone: a live process of another user gives EPERM.
    if (::kill(pid, 0) != 0 && errno == ESRCH) continue;
    out.insert(out.end(), entry, entry + kRequestEntrySize);
    ++kept;
  }
  objstream::store<std::uint32_t>(out.data(), kept, false);
  (void)write_at(fd_.get(), 0, out);
  return ok;
}

std::uint32_t LockFile::request_count() const {
  if (placeholder_) return 0;
  return read_request_count(fd_.get()).value_or(0);
}

bool LockFile::others_waiting() const {
  if (placeholder_) return false;
  const std::uint32_t count = read_request_count(fd_.get()).value_or(0);
  if (count == 0 || count > kMaxRequests) return false;
  auto list = read_exact(fd_.get(), 4, kRequestEntrySize * count);
  if (!list) return false;
  const pid_t self = ::getpid();
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto pid = objstream::load<std::int32_t>(list->data() + kRequestEntrySize * i, false);
    if (pid <= 0 || pid == self) continue;
    // Gone only on ESRCH: a live process of another user gives EPERM.
    if (::kill(pid, 0) == 0 || errno != ESRCH) return true;
  }
  return false;
}

void LockFile::pause_unlocked(std::chrono::milliseconds pause) {
  mu_.unlock();
  std::this_thread::sleep_for(pause);
  mu_.lock();
}

void LockFile::yield_to_waiters(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (others_waiting() && std::chrono::steady_clock::now() < deadline)
    pause_unlocked(std::chrono::milliseconds(2));
}

Result<bool, SysError> LockFile::acquire(bool write, std::uint32_t nattempts,
                                         std::uint32_t maxwait, bool deadlock_fails) {
  return take(write, nattempts, maxwait, false, deadlock_fails);
}

Result<bool, SysError> LockFile::take(bool write, std::uint32_t nattempts, std::uint32_t maxwait,
                                      bool hold, bool deadlock_fails) {
  const LockState wanted = write ? LockState::Write : LockState::Read;
  // What the caller asked for, once the record lock is there.
  const auto mark = [&] {
    if (hold) {
      ++read_holds_;
    } else {
      state_ = wanted;
    }
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  std::chrono::milliseconds backoff(1);
  for (;;) {
    // The record lock this process holds; a write lock is never downgraded
    // and a held lock satisfies any weaker ask.
    const LockState have = state_ != LockState::None ? state_
                           : read_holds_ > 0         ? LockState::Read
                                                     : LockState::None;
    if (have == LockState::Write) return hold ? mark() : true;
    if (have == LockState::Read && !write) return mark();
    if (placeholder_ || (write && write_locks_unusable_)) return mark();
    // A new reader lets a waiting writer go first, and a writer that holds
    // nothing lets whoever waits go first: POSIX record locks are not handed
    // to a waiter, so a writer that locks again at once after its release
    // would keep the others out. Taking the mutex back may find the state
    // changed, so the checks above are made again.
    if (nattempts != 1 && have == LockState::None) {
      if (!write) {
        if (others_waiting()) {
          yield_to_waiters(std::chrono::seconds(std::max<std::uint32_t>(interval_, 1)));
          if (state_ != LockState::None || read_holds_ > 0) continue;
        }
      } else if ((!writer_yielded_ ||
                  std::chrono::steady_clock::now() - *writer_yielded_ >= kWriterPatience) &&
                 others_waiting()) {
        yield_to_waiters(std::chrono::milliseconds(1000));
        writer_yielded_ = std::chrono::steady_clock::now();
        if (state_ != LockState::None || read_holds_ > 0) continue;
      }
    }

    const FlockType type = write ? FlockType::Write : FlockType::Read;
    TRY_ASSIGN(const bool granted, table_locker_.try_flock(type));
    if (granted) return mark();
    if (nattempts == 1) return false;

    if (!write_locks_unusable_) add_req_id();
    // Every end of the wait, an error included, takes our entry out of the
    // request list: a stale entry would make holders elsewhere yield for ever.
    auto end_wait = [&](bool held) {
      (void)remove_req_id();
      return held ? mark() : false;
    };

    if (nattempts != 0) {
      for (std::uint32_t attempt = 1; attempt <= nattempts; ++attempt) {
        auto r = table_locker_.try_flock(type);
        if (!r) {
          end_wait(false);
          return Err(std::move(r).error());
        }
        if (*r) return end_wait(true);
        if (attempt < nattempts) g_sleep.load()();
      }
      return end_wait(false);
    }

    if (lock_call(table_locker_.fd, F_SETLKW, type, table_locker_.start, table_locker_.length) == 0)
      return end_wait(true);
    const int e = errno;
    if (e == ENOLCK) {
      enolck_note::note();
      return end_wait(true);
    }
    end_wait(false);
    if (e != EDEADLK || deadlock_fails) return Err(SysError::from_errno(e));
    // Another process holding a read lock waits to upgrade it too, and the
    // kernel refused to let both wait. Our read lock goes (unless a read
    // hold keeps it) so that the other gets on; we wait again after it.
    if (maxwait != 0 && std::chrono::steady_clock::now() - started >= std::chrono::seconds(maxwait))
      return Err(SysError::from_errno(e));
    if (state_ == LockState::Read && read_holds_ == 0) {
      TRY(table_locker_.try_flock(FlockType::Unlock));
      state_ = LockState::None;
    }
    // Spread, so that two processes that met here do not meet again.
    pause_unlocked(backoff + std::chrono::milliseconds(::getpid() % 7));
    backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
  }
}

Result<bool, SysError> LockFile::others_in_use() {
  if (placeholder_ || write_locks_unusable_) return false;
  TRY_ASSIGN(const bool alone, inuse_locker_.try_flock(FlockType::Write));
  if (!alone) return true;
  TRY(inuse_locker_.try_flock(FlockType::Read));
  return false;
}

Result<void, SysError> LockFile::release_read() {
  if (state_ != LockState::Read) return ok;
  if (!placeholder_ && read_holds_ == 0) TRY(table_locker_.try_flock(FlockType::Unlock));
  state_ = LockState::None;
  return ok;
}

Result<void, SysError> LockFile::release() {
  if (!placeholder_) {
    // A read hold keeps a read lock: a write lock becomes one (always
    // granted), a read lock stays.
    if (read_holds_ == 0) {
      TRY(table_locker_.try_flock(FlockType::Unlock));
    } else if (state_ == LockState::Write) {
      TRY(table_locker_.try_flock(FlockType::Read));
    }
  }
  state_ = LockState::None;
  return ok;
}

Result<bool, SysError> LockFile::hold_read(std::uint32_t maxwait, bool wait,
                                           bool deadlock_fails) {
  return take(false, wait ? 0 : 1, maxwait, true, deadlock_fails);
}

Result<void, SysError> LockFile::drop_read_hold() {
  if (read_holds_ == 0) return ok;
  --read_holds_;
  if (read_holds_ == 0 && state_ == LockState::None && !placeholder_)
    TRY(table_locker_.try_flock(FlockType::Unlock));
  return ok;
}

Result<std::optional<TableSyncData>, std::string> LockFile::get_info() const {
  return get_info(fd_.get(), placeholder_);
}

Result<std::optional<TableSyncData>, std::string> LockFile::get_info(int fd, bool placeholder) {
  using Out = std::optional<TableSyncData>;
  if (placeholder) return Out{};
  auto word = read_exact(fd, kRecordLengthOffset, 4);
  if (!word) return Out{};
  const std::uint32_t len = be32(word->data());
  if (len == 0 || len > kMaxRecordLength) return Out{};
  auto record = read_exact(fd, kRecordOffset, len);
  if (!record) return Out{};
  TRY_ASSIGN(TableSyncData d, TableSyncData::parse(*record));
  return Out(std::move(d));
}

Result<void, SysError> LockFile::put_info(const TableSyncData& record, bool sync) {
  if (placeholder_ || write_locks_unusable_) return ok;
  const std::vector<std::byte> body = record.encode();
  std::vector<std::byte> out;
  out.reserve(4 + body.size());
  const auto len = be32_bytes(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), body.begin(), body.end());
  TRY(write_at(fd_.get(), kRecordLengthOffset, out));
  if (sync) fsync_retrying(fd_.get());
  return ok;
}

// ---- the registry and attach -----------------------------------------------

namespace {

// LOCK_REGISTRY: canonical table directory -> weak handle on its LockFile.
// Weak, so that dropping the last user closes the descriptor.
//
// A descriptor must never be closed after another LockFile of the same file
// has taken locks: the close would drop them. The last handle's deleter
// therefore closes the descriptor and then marks the object closed, and
// attach, finding the registered object expired, waits for that mark before
// it opens the file anew. The deleter runs in whatever thread drops the last
// handle, which may hold the registry mutex (attach's and lookup's own
// copies) or locks of its callers, so it takes only `closing_mu`, a leaf
// lock: nothing else is taken while it is held.
struct Entry {
  std::weak_ptr<LockFile> file;
  // Whether `file`'s descriptor is still open; guarded by closing_mu.
  std::shared_ptr<bool> open;
};

struct Registry {
  std::mutex mu;  // guards entries; taken before any LockFile's mutex
  std::map<std::string, Entry> entries;
  std::mutex closing_mu;
  std::condition_variable closed;
};

Registry& lock_registry() {
  // Never destroyed: handles may outlive static destruction order.
  static Registry* LOCK_REGISTRY = new Registry;
  return *LOCK_REGISTRY;
}

std::string registry_key(const fs::path& dir) {
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  return ec ? dir.string() : canon.string();
}

// The deleter of every LockFile: closes the descriptor, then marks it closed.
struct CloseAndMark {
  std::shared_ptr<bool> open;

  void operator()(LockFile* file) const {
    Registry& reg = lock_registry();
    std::lock_guard closing(reg.closing_mu);
    delete file;
    *open = false;
    reg.closed.notify_all();
  }
};

// Waits while the expired object of `entry` still has its descriptor open.
// REQUIRES: reg.mu is held.
void wait_closed(Registry& reg, const Entry& entry) {
  if (!entry.open) return;
  std::unique_lock closing(reg.closing_mu);
  reg.closed.wait(closing, [&] { return !*entry.open; });
}

}  // namespace

struct LockFileMaker {
  static Result<std::shared_ptr<LockFile>, SysError> make(const fs::path& dir,
                                                          std::uint32_t interval, LockMode mode,
                                                          bool create, std::shared_ptr<bool> open) {
    std::shared_ptr<LockFile> lf(new LockFile(), CloseAndMark{std::move(open)});
    lf->path_ = dir / kLockFileName;
    lf->interval_ = interval;
    const char* path = lf->path_.c_str();

    if (create) {
      lf->fd_ = open_fd(path, O_RDWR | O_CREAT, 0666);
      if (!lf->fd_.valid()) return Err(SysError::from_errno(errno));
    } else {
      lf->fd_ = open_fd(path, O_RDWR);
      if (!lf->fd_.valid()) {
        const int e = errno;
        if (e == ENOENT) {
          // Stand-in that is never written or locked; creates nothing.
          lf->fd_ = open_fd("/dev/null", O_RDONLY);
          if (!lf->fd_.valid()) return Err(SysError::from_errno(errno));
          lf->placeholder_ = true;
          lf->write_locks_unusable_ = true;
          lf->inuse_locker_ = FileLocker{kInUseStart, 1, -1};
          lf->table_locker_ = FileLocker{kTableLockStart, 1, -1};
          return lf;
        }
        if (e != EPERM && e != EACCES && e != EROFS) return Err(SysError::from_errno(e));
        lf->fd_ = open_fd(path, O_RDONLY);
        // Read-only: the probe below fails (EBADF) and disables write locks.
        if (!lf->fd_.valid()) return Err(SysError::from_errno(errno));
      }
    }
    const int fd = lf->fd_.get();

    // Probe whether write locks work here. Refused means another process
    // holds the range, which proves that they do; only an error disables them.
    const FileLocker probe{kProbeStart, 1, fd};
    auto tried = probe.try_flock(FlockType::Write);
    if (!tried) {
      lf->write_locks_unusable_ = true;
    } else if (*tried && !probe.try_flock(FlockType::Unlock)) {
      lf->write_locks_unusable_ = true;
    }

    const bool permanent = mode == LockMode::Permanent || mode == LockMode::PermanentWait;
    lf->inuse_locker_ = FileLocker{kInUseStart, permanent ? 2 : 1, fd};
    lf->table_locker_ = FileLocker{kTableLockStart, 1, fd};
    (void)lf->inuse_locker_.try_flock(FlockType::Read);

    if (create) {
      struct ::stat st {};
      if (::fstat(fd, &st) != 0) return Err(SysError::from_errno(errno));
      if (static_cast<std::uint64_t>(st.st_size) < kHeadSize) {
        const std::vector<std::byte> zeros(kHeadSize);
        TRY(write_at(fd, 0, zeros));
        fsync_retrying(fd);
      }
    }
    return lf;
  }
};

namespace posix {

Result<std::shared_ptr<LockFile>, SysError> attach(const fs::path& dir, std::uint32_t interval,
                                                   LockMode mode, bool create) {
  if (mode == LockMode::NoLock) return std::shared_ptr<LockFile>();
  if (create) {
    // Made before the key is taken, so that the key is the canonical path
    // that later attaches of the same directory compute. Failures show up
    // when table.lock is opened.
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
  const std::string key = registry_key(dir);

  Registry& reg = lock_registry();
  std::lock_guard registry_guard(reg.mu);
  Entry& entry = reg.entries[key];
  if (std::shared_ptr<LockFile> existing = entry.file.lock()) {
    std::lock_guard object_guard(existing->mutex());
    if (existing->is_current() && !(create && existing->placeholder())) return existing;
    // Replaced below. Its descriptor is of another file (table.lock was
    // replaced) or of /dev/null (a placeholder), so closing it later drops
    // no lock on the file opened now.
  } else {
    // The last handle went and its deleter may not have closed the
    // descriptor yet: a lock taken through a new one before that close
    // would be dropped by it.
    wait_closed(reg, entry);
  }
  auto open = std::make_shared<bool>(true);
  TRY_ASSIGN(std::shared_ptr<LockFile> made,
             LockFileMaker::make(dir, interval, mode, create, open));
  entry = Entry{made, std::move(open)};
  return made;
}

std::shared_ptr<LockFile> lookup(const fs::path& dir) {
  const std::string key = registry_key(dir);
  Registry& reg = lock_registry();
  std::lock_guard registry_guard(reg.mu);
  auto it = reg.entries.find(key);
  if (it == reg.entries.end()) return nullptr;
  std::shared_ptr<LockFile> lf = it->second.file.lock();
  if (!lf) return nullptr;
  std::lock_guard object_guard(lf->mutex());
  return lf->is_current() ? lf : nullptr;
}

Result<void, SysError> with_lock_file(const fs::path& dir, int open_flags,
                                      const std::function<void(LockFile* file, int fd)>& fn) {
  const std::string key = registry_key(dir);
  Registry& reg = lock_registry();
  std::unique_lock registry_guard(reg.mu);
  auto it = reg.entries.find(key);
  if (std::shared_ptr<LockFile> lf = it != reg.entries.end() ? it->second.file.lock() : nullptr) {
    std::lock_guard object_guard(lf->mutex());
    if (lf->is_current()) {
      // The handle keeps its descriptor open; the registry is not needed.
      registry_guard.unlock();
      fn(lf.get(), lf->fd());
      return ok;
    }
  }
  // No live LockFile of the file now at the path, so the process holds no
  // lock on it (an object of a replaced table.lock has another file), and
  // none can be taken before the registry is let go, as attach needs it: the
  // descriptor is closed first. An object whose last handle went may still
  // be closing; its locks are nobody's any more.
  UniqueFd fd = open_fd(dir / kLockFileName, open_flags);
  if (!fd.valid()) return Err(SysError::from_errno(errno));
  fn(nullptr, fd.get());
  fd.reset();
  return ok;
}

}  // namespace posix

Result<std::vector<std::byte>, SysError> read_scan_bytes(int fd) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return Err(SysError::from_errno(errno));
  const std::uint64_t size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  std::vector<std::byte> out(static_cast<std::size_t>(std::min(size, kMaxScanBytes)));
  TRY_ASSIGN(const std::size_t got, read_at(fd, 0, out.data(), out.size()));
  out.resize(got);
  return out;
}

}  // namespace tessaryl::lockfile
