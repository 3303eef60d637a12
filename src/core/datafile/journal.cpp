#include "core/datafile/journal.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/run_parts.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/unlink_later.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/objstream/byte_order.hpp"

namespace tessaryl::datafile {

namespace fs = std::filesystem;
namespace {

// The journal's own byte format: "TSYJRNL1", the writer's process id
// (uint64, for file systems without flock), then records of kind (one
// letter), name length (uint32), argument (uint64), payload length (uint64),
// name, payload and a hash (uint64) of all that, little-endian.
//   L name length     the file's length when the flush first touched it
//   B name offset     bytes the file held at offset (payload)
//   C name offset     the same for a large payload, copied file to file by
//                     the kernel; its hash covers the record but the payload,
//                     which is whole once the hash that follows it is there
//   Z name offset     the file held zeros (a hole) at offset; payload: the
//                     length (uint64), so that no zeros are copied
//   P name offset     the file held a pattern over and over from offset on;
//                     payload: the length (uint64) and the pattern (at most
//                     kMaxPatternBytes), inside the file's length noted by
//                     the file's L record before it
//   E name offset     the same, the bytes kept in a side file of the
//                     journal; payload: their length and where they lie in
//                     the side file (uint64 each), and the side file's name.
//                     Written once the bytes are whole in the side file.
//   N name            the file did not exist
//   R name            the file was replaced; payload: the hidden backup's name
constexpr std::string_view kMagic = "TSYJRNL1";
constexpr std::uint64_t kJournalHead = 16;
constexpr std::size_t kHead = 1 + 4 + 8 + 8;
constexpr std::size_t kMaxName = 4096;
constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;
// Old bytes are copied into the journal through a buffer this long, small
// enough to stay in the processor's cache between its read and its write.
// (copy_file_range cannot share blocks at a record's unaligned offset, and
// its page-by-page splice took twice as long as a write of the same bytes.)
constexpr std::size_t kCopyBuffer = std::size_t{512} << 10;
// The saving thread saves a plan in about kAheadPieces pieces, each between
// these lengths: long pieces write the journal faster, and the caller waits
// for the first one before it writes anything.
constexpr std::uint64_t kAheadPieces = 8;
constexpr std::uint64_t kAheadPieceMin = std::uint64_t{1} << 20;
constexpr std::uint64_t kAheadPieceMax = std::uint64_t{8} << 20;
// Plans shorter than this are left to the hooks: a thread costs more than
// it saves there.
constexpr std::uint64_t kAheadMin = 4 * kAheadPieceMin;
// Threads that save a plan at most, each into a side file of its own:
// writing fresh journal pages is what saving costs, and one file takes one
// writer at a time.
constexpr std::size_t kAheadThreads = 4;
// A flush waiting for a piece saved ahead spins this long before it sleeps:
// on a busy machine a sleeping flush thread can wake milliseconds after its
// piece is saved, the saving threads holding the cores meanwhile.
constexpr auto kAheadSpin = std::chrono::microseconds(1000);
// A committed journal at least this long is closed on a thread of its own:
// closing its last descriptor frees its page cache, milliseconds for tens
// of MiB, which the committed flush need not wait for.
constexpr std::uint64_t kCloseAside = std::uint64_t{16} << 20;
// Copies at least this long have their room in the journal allocated first
// (see Journal::reserve).
constexpr std::uint64_t kReserveMin = std::uint64_t{1} << 20;

thread_local Journal* ACTIVE = nullptr;

// The threads that save ahead for the journals of this process, started as
// jobs need them and kept, waiting for the next job, from flush to flush:
// threads started for each flush, each faulting in its stack and buffers,
// held back the first piece saved by most of a millisecond. A child made by
// fork() gets a pool of its own; the parent's is left as the fork found it.
class SavingThreads {
 public:
  // Runs `job` on a thread of the pool, one that waits or a new one, or
  // else after the job of a busy one; false when there is no thread.
  static bool run(std::function<void()> job) {
    SavingThreads& pool = get();
    std::unique_lock lock(pool.mutex_);
    pool.jobs_.push_back(std::move(job));
    if (pool.jobs_.size() <= pool.idle_) {
      pool.wake_.notify_one();
      return true;
    }
    if (pool.threads_ < kMaxThreads) {
      try {
        std::thread([&pool] { pool.work(); }).detach();
        ++pool.threads_;
        return true;
      } catch (const std::system_error&) {
      }
    }
    if (pool.threads_ > 0) return true;
    pool.jobs_.pop_back();
    return false;
  }

 private:
  // Jobs beyond this many at once wait for a thread to be free.
  static constexpr std::size_t kMaxThreads = 4 * kAheadThreads;

  static SavingThreads& get() {
    static std::once_flag registered;
    std::call_once(registered, [] {
      (void)::pthread_atfork(nullptr, nullptr, [] { current() = nullptr; });
    });
    // A pool is never freed: its threads live on.
    std::atomic<SavingThreads*>& at = current();
    SavingThreads* pool = at.load(std::memory_order_acquire);
    if (pool) return *pool;
    auto made = std::make_unique<SavingThreads>();
    if (at.compare_exchange_strong(pool, made.get(), std::memory_order_acq_rel)) pool = made.release();
    return *pool;
  }
  static std::atomic<SavingThreads*>& current() {
    static std::atomic<SavingThreads*> pool{nullptr};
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
std::atomic<std::uint64_t> BACKUP_SEQ{0};

// A pause in a spinning wait.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <typename T>
void put_le(std::byte* at, T v) {
  objstream::store<T>(at, v, true);
}
template <typename T>
T get_le(const std::byte* at) {
  return objstream::load<T>(at, true);
}

// A word-at-a-time 64-bit hash: only tells a whole record from one cut short
// or overwritten, so speed matters more than quality; no library on the
// build's list offers one.
class Hasher {
 public:
  void update(const std::byte* p, std::size_t n) {
    total_ += n;
    while (n > 0 && fill_ != 0) {
      take(*p++);
      --n;
    }
    while (n >= 8) {
      mix(get_le<std::uint64_t>(p));
      p += 8;
      n -= 8;
    }
    while (n > 0) {
      take(*p++);
      --n;
    }
  }
  std::uint64_t digest() const {
    std::uint64_t h = h_ ^ total_;
    h = (h ^ word_) * 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 29);
  }

 private:
  void take(std::byte b) {
    word_ |= std::uint64_t(std::to_integer<std::uint8_t>(b)) << (8 * fill_);
    if (++fill_ == 8) {
      mix(word_);
      word_ = 0;
      fill_ = 0;
    }
  }
  void mix(std::uint64_t w) {
    h_ = (h_ ^ w) * 0x9E3779B97F4A7C15ULL;
    h_ ^= h_ >> 31;
  }
  std::uint64_t h_ = 0x6A09E667F3BCC909ULL;
  std::uint64_t word_ = 0;
  unsigned fill_ = 0;
  std::uint64_t total_ = 0;
};

FileIoError errno_error(const fs::path& path, int code) {
  return FileIoError(path, SysError::from_errno(code));
}

Result<void, FileIoError> write_all_at(int fd, const fs::path& path, std::uint64_t at,
                                       std::span<const std::byte> bytes) {
  if (auto w = pwrite_full(fd, at, bytes); !w) return Err(FileIoError(path, w.error()));
  return ok;
}

// Reads exactly `out.size()` bytes; false at the end of the file.
Result<bool, FileIoError> read_all_at(int fd, const fs::path& path, std::uint64_t at,
                                      std::span<std::byte> out) {
  auto r = pread_full(fd, at, out);
  if (!r) return Err(FileIoError(path, r.error()));
  return *r;
}

// Copies `length` bytes from `from` of `src` to `at` of `dst`; a full or
// limited disk is the destination's failure, others the source's.
Result<void, FileIoError> copy_range(int src, const fs::path& src_path, std::uint64_t from,
                                     std::uint64_t length, int dst, const fs::path& dst_path,
                                     std::uint64_t at) {
  if (auto c = datafile::copy_range(src, from, dst, at, length); !c) {
    const int code = c.error().code;
    return Err(FileIoError(code == EFBIG || code == ENOSPC ? dst_path : src_path,
                           std::move(c.error())));
  }
  return ok;
}

Result<std::uint64_t, FileIoError> file_size(int fd, const fs::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(errno_error(path, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

void fsync_dir(const fs::path& dir) {
  UniqueFd d = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (d.valid()) (void)::fsync(d.get());
}

// Allocates room for a long copy into the journal open at `fd`.
void reserve(int fd, std::uint64_t at, std::uint64_t length) {
  if (length >= kReserveMin) allocate_room(fd, at, length);
}

// Sets of byte ranges, start -> end, none overlapping or touching.
using Ranges = std::map<std::uint64_t, std::uint64_t>;

void add_range(Ranges& r, std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return;
  auto first = r.upper_bound(lo);
  if (first != r.begin() && std::prev(first)->second >= lo) --first;
  auto last = first;
  while (last != r.end() && last->first <= hi) {
    lo = std::min(lo, last->first);
    hi = std::max(hi, last->second);
    ++last;
  }
  r.erase(first, last);
  r.emplace(lo, hi);
}

void remove_range(Ranges& r, std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return;
  auto it = r.upper_bound(lo);
  if (it != r.begin() && std::prev(it)->second > lo) --it;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  while (it != r.end() && it->first < hi) {
    if (it->first < lo) kept.emplace_back(it->first, lo);
    if (it->second > hi) kept.emplace_back(hi, it->second);
    it = r.erase(it);
  }
  r.insert(kept.begin(), kept.end());
}

bool overlaps(const Ranges& r, std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return false;
  auto it = r.upper_bound(lo);
  if (it != r.begin() && std::prev(it)->second > lo) return true;
  return it != r.end() && it->first < hi;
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

struct Record {
  char kind;
  std::string name;
  std::uint64_t arg;
  std::uint64_t payload_at;
  std::uint64_t payload_len;
  std::string backup;    // R records: the kept file's name; E: the side file's
  std::uint64_t side_at = 0;       // E records: where the bytes lie in the side file
  std::uint64_t zeros = 0;         // Z records: the length of the zeros; P: of the range
  std::vector<std::byte> pattern;  // P records
};

FileIoError corrupt(const fs::path& journal, std::uint64_t at, char kind, std::string_view what) {
  return FileIoError(journal, SysError::from_text(fmt::format(
                                  "corrupt journal: the {} at byte {} {}",
                                  kind == 'P' ? "pattern record" : "record", at, what)));
}

// Writes `pattern` over and over into [at, at + length) of `fd`, through a
// buffer of a few MiB at most.
Result<void, FileIoError> restore_pattern(int fd, const fs::path& path, std::uint64_t at,
                                          std::uint64_t length,
                                          std::span<const std::byte> pattern) {
  const std::uint64_t p = pattern.size();
  const std::uint64_t per = std::max<std::uint64_t>(1, kChunk / 2 / p);
  std::vector<std::byte> buf(static_cast<std::size_t>(std::min(length, per * p)));
  for (std::size_t k = 0; k < buf.size(); k += p)
    std::memcpy(buf.data() + k, pattern.data(), std::min<std::size_t>(p, buf.size() - k));
  // Every piece but the last is a whole number of periods, so each starts
  // with the pattern's first byte.
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    TRY(write_all_at(fd, path, at + done, std::span(buf.data(), n)));
    done += n;
  }
  return ok;
}

// Makes [at, at + length) of `fd` zeros again: a hole where the file system
// punches one (which needs no space on a full disk), written zeros where not.
Result<void, FileIoError> restore_zeros(int fd, const fs::path& path, std::uint64_t at,
                                        std::uint64_t length) {
  if (length == 0) return ok;
  TRY_ASSIGN(const std::uint64_t size, file_size(fd, path));
  if (at >= size) return ok;
  length = std::min(length, size - at);
  int rc;
  do {
    rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                     static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return ok;
  if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return Err(errno_error(path, errno));
  const std::vector<std::byte> zeros(static_cast<std::size_t>(std::min(length, kChunk)));
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - done));
    TRY(write_all_at(fd, path, at + done, std::span(zeros.data(), n)));
    done += n;
  }
  return ok;
}

// The whole records of the journal open at `fd`, in order; a record cut
// short or naming a file that is not a table file ends the list, and a
// whole record with a wrong hash is an error.
Result<std::vector<Record>, FileIoError> read_records(int fd, const fs::path& path) {
  std::vector<Record> out;
  TRY_ASSIGN(const std::uint64_t size, file_size(fd, path));
  std::array<std::byte, 8> magic;
  TRY_ASSIGN(const bool whole, read_all_at(fd, path, 0, magic));
  if (!whole || std::memcmp(magic.data(), kMagic.data(), 8) != 0) return out;
  std::uint64_t at = kJournalHead;
  std::vector<std::byte> buf;
  std::map<std::string, std::uint64_t> lengths;  // as the L records note them
  while (at + kHead + 8 <= size) {
    std::array<std::byte, kHead> head;
    TRY_ASSIGN(const bool got, read_all_at(fd, path, at, head));
    if (!got) break;
    Record r;
    r.kind = static_cast<char>(head[0]);
    const auto name_len = get_le<std::uint32_t>(head.data() + 1);
    r.arg = get_le<std::uint64_t>(head.data() + 5);
    r.payload_len = get_le<std::uint64_t>(head.data() + 13);
    if (name_len == 0 || name_len > kMaxName) break;
    if (r.payload_len > size || at + kHead + name_len + r.payload_len + 8 > size) break;
    Hasher h;
    h.update(head.data(), head.size());
    r.name.resize(name_len);
    TRY_ASSIGN(const bool named,
               read_all_at(fd, path, at + kHead,
                           std::as_writable_bytes(std::span(r.name.data(), r.name.size()))));
    if (!named) break;
    h.update(reinterpret_cast<const std::byte*>(r.name.data()), r.name.size());
    r.payload_at = at + kHead + name_len;
    for (std::uint64_t done = 0; r.kind != 'C' && done < r.payload_len;) {
      const auto n = static_cast<std::size_t>(std::min(kChunk, r.payload_len - done));
      buf.resize(n);
      TRY_ASSIGN(const bool read, read_all_at(fd, path, r.payload_at + done, buf));
      if (!read) return out;
      h.update(buf.data(), n);
      done += n;
    }
    std::array<std::byte, 8> sum;
    TRY_ASSIGN(const bool summed, read_all_at(fd, path, r.payload_at + r.payload_len, sum));
    if (!summed || get_le<std::uint64_t>(sum.data()) != h.digest()) {
      // A record cut short by a kill or a full disk is the journal's last
      // bytes; a record lying whole in the file was damaged since. Rolling
      // back only the records before it would leave a mix of the former and
      // the new table, reported as restored: refused instead.
      if (summed) return Err(corrupt(path, at, r.kind, "is damaged"));
      break;
    }
    if (!journalled_name(r.name)) break;
    if (r.kind == 'R') {
      if (r.payload_len == 0 || r.payload_len > kMaxName) break;
      r.backup.resize(r.payload_len);
      TRY_ASSIGN(const bool b, read_all_at(fd, path, r.payload_at,
                                           std::as_writable_bytes(std::span(r.backup))));
      if (!b || !backup_name(r.backup)) break;
    } else if (r.kind == 'Z') {
      if (r.payload_len != 8) break;
      std::array<std::byte, 8> len;
      TRY_ASSIGN(const bool got_len, read_all_at(fd, path, r.payload_at, len));
      if (!got_len) break;
      r.zeros = get_le<std::uint64_t>(len.data());
    } else if (r.kind == 'P') {
      // Whole and hashed, yet naming what no writer notes: refused rather
      // than restored from or skipped.
      if (r.payload_len <= 8 || r.payload_len - 8 > kMaxPatternBytes)
        return Err(corrupt(path, at, r.kind, "has a pattern of a wrong length"));
      r.pattern.resize(static_cast<std::size_t>(r.payload_len));
      TRY_ASSIGN(const bool got, read_all_at(fd, path, r.payload_at, r.pattern));
      if (!got) break;
      r.zeros = get_le<std::uint64_t>(r.pattern.data());
      r.pattern.erase(r.pattern.begin(), r.pattern.begin() + 8);
      const auto noted = lengths.find(r.name);
      if (noted == lengths.end() || r.zeros == 0 || r.arg > noted->second ||
          r.zeros > noted->second - r.arg)
        return Err(corrupt(path, at, r.kind, "names a range the file did not hold"));
    } else if (r.kind == 'E') {
      if (r.payload_len <= 16 || r.payload_len - 16 > kMaxName) break;
      std::vector<std::byte> payload(static_cast<std::size_t>(r.payload_len));
      TRY_ASSIGN(const bool got, read_all_at(fd, path, r.payload_at, payload));
      if (!got) break;
      r.zeros = get_le<std::uint64_t>(payload.data());
      r.side_at = get_le<std::uint64_t>(payload.data() + 8);
      r.backup.assign(reinterpret_cast<const char*>(payload.data()) + 16, payload.size() - 16);
      if (!side_name(r.backup)) break;
    } else if (r.kind == 'L') {
      lengths.try_emplace(r.name, r.arg);
    } else if (r.kind != 'B' && r.kind != 'C' && r.kind != 'N') {
      break;
    }
    at = r.payload_at + r.payload_len + 8;
    out.push_back(std::move(r));
  }
  return out;
}

// Undoes the records of the journal at `fd` (newest first), syncs what it
// restored and removes the journal and the backups it names.
Result<void, FileIoError> undo(const fs::path& dir, int fd, const fs::path& journal_path) {
  TRY_ASSIGN(std::vector<Record> records, read_records(fd, journal_path));
  std::map<std::string, UniqueFd> open;
  std::map<std::string, UniqueFd> sides;
  const auto target = [&](const std::string& name) -> Result<int, FileIoError> {
    if (auto it = open.find(name); it != open.end()) return it->second.get();
    const fs::path p = dir / name;
    UniqueFd f = open_fd(p, O_RDWR | O_NOFOLLOW);
    if (!f.valid()) {
      if (errno == ENOENT) return -1;
      return Err(errno_error(p, errno));
    }
    const int raw = f.get();
    open.emplace(name, std::move(f));
    return raw;
  };
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    const fs::path p = dir / r->name;
    switch (r->kind) {
      case 'B':
      case 'C': {
        TRY_ASSIGN(const int f, target(r->name));
        if (f < 0) break;
        TRY(copy_range(fd, journal_path, r->payload_at, r->payload_len, f, p, r->arg));
        break;
      }
      case 'E': {
        TRY_ASSIGN(const int f, target(r->name));
        if (f < 0) break;
        auto side = sides.find(r->backup);
        if (side == sides.end()) {
          const fs::path sp = dir / r->backup;
          UniqueFd sf = open_fd(sp, O_RDONLY | O_NOFOLLOW);
          // Written before the record that names it: gone only when removed
          // by hand, and then the former bytes are lost.
          if (!sf.valid()) return Err(errno_error(sp, errno));
          side = sides.emplace(r->backup, std::move(sf)).first;
        }
        TRY(copy_range(side->second.get(), dir / r->backup, r->side_at, r->zeros, f, p, r->arg));
        break;
      }
      case 'Z': {
        TRY_ASSIGN(const int f, target(r->name));
        if (f < 0) break;
        TRY(restore_zeros(f, p, r->arg, r->zeros));
        break;
      }
      case 'P': {
        TRY_ASSIGN(const int f, target(r->name));
        if (f < 0) break;
        TRY(restore_pattern(f, p, r->arg, r->zeros, r->pattern));
        break;
      }
      case 'L': {
        TRY_ASSIGN(const int f, target(r->name));
        if (f < 0) break;
        TRY_ASSIGN(const std::uint64_t now, file_size(f, p));
        if (now != r->arg) {
          int rc;
          do {
            rc = ::ftruncate(f, static_cast<off_t>(r->arg));
          } while (rc != 0 && errno == EINTR);
          if (rc != 0) return Err(errno_error(p, errno));
        }
        break;
      }
      case 'N':
        open.erase(r->name);
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Err(errno_error(p, errno));
        break;
      case 'R': {
        open.erase(r->name);
        const fs::path b = dir / r->backup;
        if (::rename(b.c_str(), p.c_str()) != 0 && errno != ENOENT)
          return Err(errno_error(p, errno));
        break;
      }
      default:
        break;
    }
  }
  for (auto& [name, f] : open) {
    if (::fsync(f.get()) != 0 && errno != EINVAL) return Err(errno_error(dir / name, errno));
  }
  open.clear();
  if (::unlink(journal_path.c_str()) != 0 && errno != ENOENT)
    return Err(errno_error(journal_path, errno));
  // Side files the journal names go with it; others its writer made are
  // litter of a dead process, swept as such.
  sides.clear();
  for (const Record& r : records)
    if (r.kind == 'E') (void)::unlink((dir / r.backup).c_str());
  fsync_dir(dir);
  return ok;
}

}  // namespace

std::uint64_t journal_record_hash(std::span<const std::byte> record) {
  Hasher h;
  h.update(record.data(), record.size());
  return h.digest();
}

bool journalled_name(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return name == "table.dat" || (name.size() > 7 && name.starts_with("table.f"));
}

bool side_name(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return name.starts_with(std::string(".") + kJournalFile + ".tessaryl-tmp-");
}

bool backup_name(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  return name.size() > 1 && name.front() == '.' &&
         name.find(".tessaryl-backup-") != std::string::npos;
}

// The saving threads' plan: the ranges still to save, in order, and those
// not saved yet per file, so that a hook can tell whether it must wait.
struct Journal::Ahead {
  // What one call planned: the file, and how to save it.
  struct Plan {
    std::string name;
    fs::path path;
    UniqueFd fd;  // the threads' own descriptor
    std::uint64_t piece = 0;
    std::vector<std::byte> period;
    std::uint64_t period_at = 0;
    // Where the planned ranges held data when they were planned (as
    // data_stretches gives it), in ascending order. Their holes stay holes
    // until they are saved, as only the hooks' writes, which wait for that,
    // fill them; the threads look here rather than ask the file system,
    // whose answer waits for any write of the file under way.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holding;
  };
  struct Item {
    std::shared_ptr<const Plan> plan;
    std::uint64_t start = 0;        // of the range
    std::uint64_t from = 0, to = 0;  // what is left of it
  };
  std::deque<Item> queue;                 // the front one is saved from `from` on
  std::map<std::string, Ranges> pending;  // planned and not saved yet
  std::optional<FileIoError> error;       // what stopped the threads
  bool stop = false;
  int running = 0;                        // jobs given to the saving threads, not ended
  std::vector<Side> sides;                // one a job, each its own
};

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
  const fs::path tmp =
      dir_ / fmt::format(".{}.tessaryl-tmp-{}-j{}", kJournalFile, static_cast<long long>(::getpid()),
                         BACKUP_SEQ.fetch_add(1, std::memory_order_relaxed));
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
  std::array<std::byte, kJournalHead> head;
  std::memcpy(head.data(), kMagic.data(), kMagic.size());
  put_le<std::uint64_t>(head.data() + 8, static_cast<std::uint64_t>(::getpid()));
  if (auto w = write_all_at(fd.get(), tmp, 0, head); !w) return fail(w.error());
  // A journal that is there already belongs to a writer that runs without
  // the table lock (a dead writer's was rolled back before the flush began):
  // this flush gives up rather than journal beside it.
  if (::link(tmp.c_str(), path.c_str()) != 0) return fail(errno_error(path, errno));
  (void)::unlink(tmp.c_str());
  fd_ = std::move(fd);
  end_ = kJournalHead;
  return ok;
}

// The head and file name of a record.
std::vector<std::byte> Journal::record_head(char kind, const std::string& name, std::uint64_t a,
                                            std::uint64_t length) {
  std::vector<std::byte> rec(kHead + name.size());
  rec[0] = static_cast<std::byte>(kind);
  put_le<std::uint32_t>(rec.data() + 1, static_cast<std::uint32_t>(name.size()));
  put_le<std::uint64_t>(rec.data() + 5, a);
  put_le<std::uint64_t>(rec.data() + 13, length);
  std::memcpy(rec.data() + kHead, name.data(), name.size());
  return rec;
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

// Copies bytes [offset, offset + length) of `src` to `at` of `dst` through
// scratch.copy, the room for them in `dst` allocated first.
Result<void, FileIoError> Journal::copy_through(Scratch& scratch, int src,
                                                const fs::path& src_path, std::uint64_t offset,
                                                std::uint64_t length, int dst,
                                                const fs::path& dst_path, std::uint64_t at) {
  reserve(dst, at, length);
  scratch.copy.resize(std::max<std::size_t>(scratch.copy.size(), kCopyBuffer));
  for (std::uint64_t done = 0; done < length;) {
    const std::span<std::byte> bytes(
        scratch.copy.data(),
        static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, length - done)));
    TRY_ASSIGN(const bool got, read_all_at(src, src_path, offset + done, bytes));
    if (!got) return Err(errno_error(src_path, EIO));
    TRY(write_all_at(dst, dst_path, at + done, bytes));
    done += bytes.size();
  }
  return ok;
}

Result<void, FileIoError> Journal::put_record(std::uint64_t& at, char kind,
                                              const std::string& name, std::uint64_t a,
                                              std::span<const std::byte> payload) const {
  const fs::path path = dir_ / kJournalFile;
  std::vector<std::byte> rec = record_head(kind, name, a, payload.size());
  Hasher h;
  h.update(rec.data(), rec.size());
  h.update(payload.data(), payload.size());
  std::array<std::byte, 8> sum;
  put_le<std::uint64_t>(sum.data(), h.digest());
  const std::uint64_t head = rec.size();
  if (payload.size() <= 65536) {
    rec.insert(rec.end(), payload.begin(), payload.end());
    rec.insert(rec.end(), sum.begin(), sum.end());
    TRY(write_all_at(fd_.get(), path, at, rec));
  } else {
    TRY(write_all_at(fd_.get(), path, at, rec));
    TRY(write_all_at(fd_.get(), path, at + head, payload));
    TRY(write_all_at(fd_.get(), path, at + head + payload.size(), sum));
  }
  at += head + payload.size() + sum.size();
  return ok;
}

Result<void, FileIoError> Journal::put_copy(std::uint64_t& at, const std::string& name, int src,
                                            const fs::path& src_path, std::uint64_t offset,
                                            std::uint64_t length, Scratch& scratch) const {
  const fs::path path = dir_ / kJournalFile;
  const std::vector<std::byte> rec = record_head('C', name, offset, length);
  Hasher h;
  h.update(rec.data(), rec.size());
  std::array<std::byte, 8> sum;
  put_le<std::uint64_t>(sum.data(), h.digest());
  TRY(write_all_at(fd_.get(), path, at, rec));
  TRY(copy_through(scratch, src, src_path, offset, length, fd_.get(), path, at + rec.size()));
  TRY(write_all_at(fd_.get(), path, at + rec.size() + length, sum));
  at += rec.size() + length + sum.size();
  return ok;
}

Result<void, FileIoError> Journal::append(char kind, const std::string& name, std::uint64_t a,
                                          std::span<const std::byte> payload) {
  TRY_ASSIGN(std::uint64_t at, claim_end());
  TRY(put_record(at, kind, name, a, payload));
  end_ = at;
  return ok;
}

namespace {

// Whether two byte strings are equal, a word at a time.
bool same_bytes(std::span<const std::byte> a, std::span<const std::byte> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Whether [from, to) of `fd` may hold data: false only when the file system
// says the range lies in a hole.
bool holds_data(int fd, std::uint64_t from, std::uint64_t to) {
  const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0) return errno != ENXIO;
  return static_cast<std::uint64_t>(data) < to;
}

// The parts of [a, b) that lie in `holding` (ascending, disjoint ranges).
std::vector<std::pair<std::uint64_t, std::uint64_t>> holding_in(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> holding, std::uint64_t a,
    std::uint64_t b) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  auto it = std::upper_bound(holding.begin(), holding.end(), a,
                             [](std::uint64_t x, const auto& r) { return x < r.second; });
  for (; it != holding.end() && it->first < b; ++it)
    out.emplace_back(std::max(a, it->first), std::min(b, it->second));
  return out;
}

// The payload of a "P" record for [a, b): its length, then `period` turned
// to start at `a` (the period begins at `period_at`).
std::vector<std::byte> pattern_payload(std::span<const std::byte> period, std::uint64_t a,
                                       std::uint64_t b, std::uint64_t period_at) {
  const auto phase = static_cast<std::size_t>((a - period_at) % period.size());
  std::vector<std::byte> pattern(8);
  put_le<std::uint64_t>(pattern.data(), b - a);
  pattern.insert(pattern.end(), period.begin() + phase, period.end());
  pattern.insert(pattern.end(), period.begin(), period.begin() + phase);
  return pattern;
}

}  // namespace

Result<void, FileIoError> Journal::put_saved(std::uint64_t& at, const std::string& name, int fd,
                                             const fs::path& path, std::uint64_t a,
                                             std::uint64_t b, std::span<const std::byte> period,
                                             std::uint64_t period_at, bool known,
                                             Scratch& scratch) const {
  // A range of two periods or more that holds the period from period_at on
  // is noted as the period turned to start at the range.
  TRY_ASSIGN(auto pattern, held_pattern(scratch, fd, path, a, b, period, period_at, known));
  if (pattern) return put_record(at, 'P', name, a, *pattern);
  // Large ranges, and small ones lying in a hole (one lseek tells), are
  // saved hole-aware: holes (a table just made with its rows is mostly
  // holes) noted as zeros, data copied; a file system that cannot tell
  // reports data. Small ones holding data are copied into their records.
  if (b - a > 65536 || !holds_data(fd, a, b)) {
    const auto note_zeros = [&](std::uint64_t x, std::uint64_t y) -> Result<void, FileIoError> {
      if (y <= x) return ok;
      std::array<std::byte, 8> len;
      put_le<std::uint64_t>(len.data(), y - x);
      return put_record(at, 'Z', name, x, len);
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

namespace {

// The length of the longest start of `bytes` that holds `pattern` over and
// over from its byte `phase` on, compared against `reference` (`pattern`
// over and over, a whole number of periods) a reference length at a time:
// all of them, or the rest of the first period and a whole number of
// reference lengths. Reads only its arguments, so that threads can share
// them.
std::uint64_t prefix_holding(std::span<const std::byte> bytes, std::span<const std::byte> pattern,
                             std::span<const std::byte> reference, std::uint64_t phase) {
  std::uint64_t done = 0;
  if (phase != 0) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), pattern.size() - phase));
    if (std::memcmp(bytes.data(), pattern.data() + phase, n) != 0) return 0;
    done = n;
  }
  while (done < bytes.size()) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(reference.size(), bytes.size() - done));
    if (std::memcmp(bytes.data() + done, reference.data(), n) != 0) break;
    done += n;
  }
  return done;
}

// Where a period beginning at `period_at` is at byte `at`.
std::uint64_t phase_at(std::uint64_t at, std::uint64_t period_at, std::uint64_t p) {
  return (at % p + p - period_at % p) % p;
}

}  // namespace

void Journal::make_reference(Scratch& scratch, std::span<const std::byte> pattern) {
  // A reference length is a whole number of periods, so that each piece
  // compares with the reference from its start.
  const std::uint64_t p = pattern.size();
  constexpr std::uint64_t kReference = std::uint64_t{128} << 10;
  const std::uint64_t length = std::max<std::uint64_t>(1, kReference / p) * p;
  if (scratch.reference.size() == length && same_bytes(pattern, scratch.pattern)) return;
  scratch.pattern.assign(pattern.begin(), pattern.end());
  scratch.reference.resize(static_cast<std::size_t>(length));
  for (std::uint64_t k = 0; k < length; k += p)
    std::memcpy(scratch.reference.data() + k, pattern.data(), static_cast<std::size_t>(p));
}

std::uint64_t Journal::pattern_prefix(Scratch& scratch, std::span<const std::byte> bytes,
                                      std::span<const std::byte> pattern, std::uint64_t phase) {
  make_reference(scratch, pattern);
  return prefix_holding(bytes, pattern, scratch.reference, phase);
}

Result<std::optional<std::vector<std::byte>>, FileIoError> Journal::held_pattern(
    Scratch& scratch, int fd, const fs::path& path, std::uint64_t a, std::uint64_t b,
    std::span<const std::byte> period, std::uint64_t period_at, bool known) {
  const std::uint64_t p = period.size();
  if (p == 0 || a < period_at || b - a < 2 * p) return std::nullopt;
  std::vector<std::byte> pattern = pattern_payload(period, a, b, period_at);
  if (!known) {
    TRY_ASSIGN(const bool holds,
               holds_pattern(scratch, fd, path, a, b, std::span(pattern).subspan(8)));
    if (!holds) return std::nullopt;
  }
  return pattern;
}

Result<bool, FileIoError> Journal::holds_pattern(Scratch& scratch, int fd, const fs::path& path,
                                                 std::uint64_t from, std::uint64_t to,
                                                 std::span<const std::byte> pattern) {
  const std::uint64_t p = pattern.size();
  constexpr std::uint64_t kWindow = std::uint64_t{128} << 10;
  const std::uint64_t window = std::max<std::uint64_t>(1, kWindow / p) * p;
  scratch.window.resize(static_cast<std::size_t>(window));
  for (std::uint64_t at = from; at < to;) {
    const auto n = static_cast<std::size_t>(std::min(window, to - at));
    const std::span<std::byte> bytes(scratch.window.data(), n);
    TRY_ASSIGN(const bool got, read_all_at(fd, path, at, bytes));
    if (!got || pattern_prefix(scratch, bytes, pattern) != n) return false;
    at += n;
  }
  return true;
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
      pattern_prefix(scratch_, out, period, phase_at(at, period_at, period.size()));
  note_checked(path.filename().native(), period, at, n, period_at);
  return true;
}

void Journal::note_checked(const std::string& name, std::span<const std::byte> period,
                           std::uint64_t at, std::uint64_t length, std::uint64_t period_at) {
  if (length == 0) return;
  const std::uint64_t p = period.size();
  Checked& c = checked_[name];
  if (!same_bytes(period, c.period)) {
    c.period.assign(period.begin(), period.end());
    c.ranges.clear();
  }
  // Only a help: a file read in no order gives up what it found.
  if (c.ranges.size() > 4096) c.ranges.clear();
  std::uint64_t lo = at, hi = at + length;
  const std::uint64_t origin = period_at % p;
  // Merged with the ranges it overlaps or touches of the same origin; those
  // of another one that it overlaps go.
  auto it = c.ranges.upper_bound(lo);
  if (it != c.ranges.begin() && std::prev(it)->second.first >= lo) --it;
  while (it != c.ranges.end() && it->first <= hi) {
    if (it->second.second == origin) {
      lo = std::min(lo, it->first);
      hi = std::max(hi, it->second.first);
    } else if (it->first == hi || it->second.first == lo) {
      ++it;
      continue;
    }
    it = c.ranges.erase(it);
  }
  c.ranges.emplace(lo, std::make_pair(hi, origin));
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
  make_reference(scratch_, period);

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
  const std::span<const std::byte> reference(scratch_.reference);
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
      if (held > 0) note_checked(path.filename().native(), period, at, held, period_at);
      return Err(FileIoError(path, *q.error));
    }
    held += q.held;
    if (q.held < q.to - q.from) break;
  }
  note_checked(path.filename().native(), period, at, held, period_at);
  return held;
}

std::uint64_t Journal::checked_through(const fs::path& path, std::uint64_t at,
                                       std::span<const std::byte> period,
                                       std::uint64_t period_at) const {
  auto lock = hold();
  const auto c = checked_.find(path.filename().native());
  if (period.empty() || c == checked_.end() || !same_bytes(period, c->second.period)) return at;
  const auto& ranges = c->second.ranges;
  auto it = ranges.upper_bound(at);
  if (it == ranges.begin()) return at;
  --it;
  // No two ranges overlap, so only this one may hold `at`.
  if (it->second.second != period_at % period.size() || it->second.first <= at) return at;
  return it->second.first;
}

bool Journal::checked(const std::string& name, std::uint64_t from, std::uint64_t to,
                      std::span<const std::byte> period, std::uint64_t period_at) const {
  const auto c = checked_.find(name);
  if (c == checked_.end() || !same_bytes(period, c->second.period)) return false;
  const std::uint64_t origin = period_at % period.size();
  const auto& ranges = c->second.ranges;
  auto it = ranges.upper_bound(from);
  if (it == ranges.begin()) return false;
  --it;
  // Ranges of one origin never overlap or touch, so one range must hold it.
  return it->second.second == origin && it->second.first >= to;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Journal::gaps(const FileState& f,
                                                                  std::uint64_t from,
                                                                  std::uint64_t to) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  to = std::min(to, f.length);
  if (from >= to) return out;
  std::uint64_t at = from;
  auto it = f.saved.upper_bound(from);
  if (it != f.saved.begin()) {
    auto prev = std::prev(it);
    if (prev->second > at) at = prev->second;
  }
  for (; at < to && it != f.saved.end() && it->first < to; ++it) {
    if (it->first > at) out.emplace_back(at, it->first);
    at = std::max(at, it->second);
  }
  if (at < to) out.emplace_back(at, to);
  return out;
}

bool Journal::known_pattern(const std::string& name, std::uint64_t a, std::uint64_t b,
                            std::span<const std::byte> period, std::uint64_t period_at) const {
  const std::uint64_t p = period.size();
  return p > 0 && a >= period_at && b - a >= 2 * p && checked(name, a, b, period, period_at);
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

void Journal::forget_checked(const std::string& name, std::uint64_t from, std::uint64_t to) {
  const auto c = checked_.find(name);
  if (c == checked_.end() || from >= to) return;
  auto& ranges = c->second.ranges;
  auto it = ranges.upper_bound(from);
  if (it != ranges.begin() && std::prev(it)->second.first > from) --it;
  std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>> kept;
  while (it != ranges.end() && it->first < to) {
    const auto [start, range] = *it;
    const auto [end, origin] = range;
    if (start < from) kept.push_back({start, {from, origin}});
    if (end > to) kept.push_back({to, {end, origin}});
    it = ranges.erase(it);
  }
  ranges.insert(kept.begin(), kept.end());
}

std::unique_lock<std::mutex> Journal::hold() const {
  // The saving thread takes the lock again right after it lets it go; it
  // waits while a caller is announced here, so that the caller gets in.
  wanting_.fetch_add(1);
  std::unique_lock lock(mutex_);
  if (wanting_.fetch_sub(1) == 1) wanting_.notify_all();
  return lock;
}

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
  TRY_ASSIGN(auto pattern, held_pattern(scratch, fd, path, a, b, period, period_at, known));
  if (pattern) {
    out.push_back({'P', a, std::move(*pattern)});
    return ok;
  }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches =
      holding_in(holding, a, b);
  if (b - a <= 65536 && !stretches.empty()) {
    std::vector<std::byte> bytes(static_cast<std::size_t>(b - a));
    TRY_ASSIGN(const bool got, read_all_at(fd, path, a, bytes));
    if (!got) return Err(errno_error(path, EIO));
    out.push_back({'B', a, std::move(bytes)});
    return ok;
  }
  const auto note_zeros = [&](std::uint64_t x, std::uint64_t y) {
    if (y <= x) return;
    std::vector<std::byte> len(8);
    put_le<std::uint64_t>(len.data(), y - x);
    out.push_back({'Z', x, std::move(len)});
  };
  std::uint64_t x = a;
  for (const auto& [d, h] : stretches) {
    note_zeros(x, d);
    if (!side.fd.valid()) {
      side.name = fmt::format(".{}.tessaryl-tmp-{}-s{}", kJournalFile,
                              static_cast<long long>(::getpid()),
                              BACKUP_SEQ.fetch_add(1, std::memory_order_relaxed));
      side.fd = open_fd(dir_ / side.name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
      if (!side.fd.valid()) return Err(errno_error(dir_ / side.name, errno));
    }
    TRY(copy_through(scratch, fd, path, d, h - d, side.fd.get(), dir_ / side.name, side.end));
    std::vector<std::byte> where(16);
    put_le<std::uint64_t>(where.data(), h - d);
    put_le<std::uint64_t>(where.data() + 8, side.end);
    const auto* n = reinterpret_cast<const std::byte*>(side.name.data());
    where.insert(where.end(), n, n + side.name.size());
    out.push_back({'E', d, std::move(where)});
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
        saved = prepare_saved(out, side, plan->fd.get(), plan->path, g.from, g.to,
                              plan->period, plan->period_at, g.known, plan->holding, scratch);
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

Result<void, FileIoError> Journal::before_write(int fd, const fs::path& path,
                                                std::uint64_t offset, std::uint64_t length) {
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
  forget_checked(path.filename().native(), offset, offset + length);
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
  forget_checked(path.filename().native(), offset, offset + length);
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
  forget_checked(path.filename().native(), length, UINT64_MAX);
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
  const std::string backup =
      fmt::format(".{}.tessaryl-backup-{}-{}", name, static_cast<long long>(::getpid()),
                  BACKUP_SEQ.fetch_add(1, std::memory_order_relaxed));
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
  checked_.erase(name);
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
  TRY(undo(dir_, fd_.get(), dir_ / kJournalFile));
  fd_.reset();
  sides_.clear();  // removed by undo() with the journal
  backups_.clear();
  files_.clear();
  return ok;
}

JournalScope::JournalScope(Journal& journal) : previous_(std::exchange(ACTIVE, &journal)) {}
JournalScope::~JournalScope() { ACTIVE = previous_; }

Journal* journal_for(const fs::path& path) {
  if (!ACTIVE || path.parent_path() != ACTIVE->dir()) return nullptr;
  return journalled_name(path.filename().native()) ? ACTIVE : nullptr;
}

Result<bool, FileIoError> recover_journal(const fs::path& dir) {
  const fs::path path = dir / kJournalFile;
  UniqueFd fd = open_fd(path, O_RDONLY | O_NOFOLLOW);
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Err(errno_error(path, errno));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;  // a live writer's
    if (errno != ENOLCK) return Err(errno_error(path, errno));
    std::array<std::byte, kJournalHead> head;
    TRY_ASSIGN(const bool whole, read_all_at(fd.get(), path, 0, head));
    if (whole) {
      const auto pid = get_le<std::uint64_t>(head.data() + 8);
      if (pid == static_cast<std::uint64_t>(::getpid())) return false;
      if (pid > 0 && pid <= static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) &&
          (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
        return false;
    }
  }
  // Still the journal at that name: not rolled back and removed meanwhile.
  struct stat held, named;
  if (::fstat(fd.get(), &held) != 0) return Err(errno_error(path, errno));
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return Err(errno_error(path, errno));
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
  const auto gate = flushgate::gate(dir);
  std::unique_lock hold(*gate);
  TRY(undo(dir, fd.get(), path));
  return true;
}

}  // namespace tessaryl::datafile
