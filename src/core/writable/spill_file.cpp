#include "core/writable/spill_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/positional_io.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultBudget = std::uint64_t{128} << 20;
// Small blocks share segments of this size, each one mapping; larger blocks
// get a segment of their own. Few mappings for many small blocks (a process
// may hold only some tens of thousands), and a freed block's disk space goes
// back with its segment.
constexpr std::uint64_t kSegmentBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kOwnSegmentBytes = std::uint64_t{4} << 20;
// Blocks start at this alignment inside a segment, enough for any element.
constexpr std::uint64_t kBlockAlign = 64;
// Segments of at least this many bytes are released off the caller's thread.
constexpr std::uint64_t kBackgroundReleaseBytes = std::uint64_t{16} << 20;

std::atomic<std::uint64_t> SPILL_FILE_SEQ{0};

std::uint64_t round_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

std::uint64_t page_size() {
  static const std::uint64_t size = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::uint64_t>(p) : std::uint64_t{4096};
  }();
  return size;
}

// A file in `dir` without a name: O_TMPFILE, or where the file system has
// none, a hidden name ".tessaryl-tmp-{pid}-buffer{n}" removed as soon as the
// file is open (the litter sweep removes one left by a process killed in
// between).
UniqueFd unnamed_file(const fs::path& dir) {
  if (datafile::has_nul(dir)) return {};
  UniqueFd fd = open_fd(dir, O_TMPFILE | O_RDWR | O_EXCL, 0600);
  if (fd.valid()) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return {};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path path =
        dir / fmt::format(".tessaryl-tmp-{}-buffer{}", static_cast<long long>(::getpid()),
                          SPILL_FILE_SEQ.fetch_add(1, std::memory_order_relaxed));
    fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd.valid()) {
      (void)::unlink(path.c_str());
      return fd;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

fs::path temporary_dir() {
  const char* env = std::getenv("TMPDIR");
  return fs::path(env && *env ? env : "/tmp");
}

}  // namespace

std::uint64_t write_buffer_budget() {
  const char* env = std::getenv("TESSARYL_WRITE_BUFFER_BYTES");
  if (!env || !*env) return kDefaultBudget;
  const std::string_view text(env);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultBudget;
  return n;
}

// One mapped stretch of the file. Its disk space is given back (a hole
// punched) when the last block in it goes; the file itself closes with the
// last segment.
struct SpillFile::Segment {
  std::shared_ptr<const int> fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::byte* map = nullptr;

  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    std::function<void()> release = [fd = fd, map = map, offset = offset, length = length] {
      ::munmap(map, static_cast<std::size_t>(length));
      (void)::fallocate(*fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                        static_cast<off_t>(length));
    };
    // Unmapping and freeing many pages takes a while; the last holder is
    // usually a flush that has just written them to their data file.
    if (length >= kBackgroundReleaseBytes) {
      try {
        std::thread(release).detach();
        return;
      } catch (const std::system_error&) {
      }
    }
    release();
  }
};

SpillFile::SpillFile(fs::path dir, int fd)
    : dir_(std::move(dir)), fd_(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
      }) {}

std::shared_ptr<SpillFile> SpillFile::open(const fs::path& dir) {
  for (const fs::path& where : {dir, temporary_dir()}) {
    if (where.empty()) continue;
    UniqueFd fd = unnamed_file(where);
    if (fd.valid()) return std::shared_ptr<SpillFile>(new SpillFile(where, fd.release()));
  }
  return nullptr;
}

std::shared_ptr<SpillFile::Segment> SpillFile::add_segment(std::uint64_t length) {
  if (end_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - length) return nullptr;
  // The file reaches past the segment (a hole until written), so that the
  // mapping covers file pages; a full disk shows when a block is written.
  if (::ftruncate(*fd_, static_cast<off_t>(end_ + length)) != 0) return nullptr;
  void* map = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, *fd_,
                     static_cast<off_t>(end_));
  if (map == MAP_FAILED) return nullptr;
  auto seg = std::make_shared<Segment>();
  seg->fd = fd_;
  seg->offset = end_;
  seg->length = length;
  seg->map = static_cast<std::byte*>(map);
  end_ += length;
  return seg;
}

std::shared_ptr<const SpilledElements> SpillFile::append(record::ArrayKind kind,
                                                         std::span<const std::byte> bytes) {
  return append_by(kind, bytes.size(), [&](int fd, std::uint64_t at) {
    return datafile::pwrite_full(fd, at, bytes).has_value();
  });
}

std::shared_ptr<const SpilledElements> SpillFile::append(record::ArrayKind kind,
                                                         std::uint64_t bytes, std::uint64_t piece,
                                                         const FillPieces& fill) {
  if (piece == 0) return nullptr;
  return append_by(kind, bytes, [&](int fd, std::uint64_t at) {
    return write_filled(fd, at, bytes, piece, fill);
  });
}

std::shared_ptr<const SpilledElements> SpillFile::append_by(
    record::ArrayKind kind, std::uint64_t n,
    const std::function<bool(int fd, std::uint64_t at)>& put) {
  const std::uint64_t elem = record::element_size(kind);
  if (elem == 0 || n == 0 || n % elem != 0) return nullptr;
  std::lock_guard<std::mutex> hold(mu_);
  std::shared_ptr<Segment> seg;
  std::uint64_t at = 0;
  if (n >= kOwnSegmentBytes) {
    seg = add_segment(round_up(n, page_size()));
  } else {
    if (!open_ || open_used_ + n > open_->length) {
      open_ = add_segment(kSegmentBytes);
      open_used_ = 0;
    }
    seg = open_;
    at = open_used_;
  }
  if (!seg) return nullptr;
  // A large block's room allocated first, as ndarray.tofile does (a tenth
  // of the write on ext4).
  if (n >= kOwnSegmentBytes) datafile::allocate_room(*fd_, seg->offset, n);
  if (!put(*fd_, seg->offset + at)) {
    // What the failed write left is never read; the segment goes with its
    // last block.
    if (seg == open_) open_.reset();
    return nullptr;
  }
  if (seg == open_) open_used_ = round_up(at + n, kBlockAlign);
  return SpilledElements::borrowed(kind, seg->map + at, n, seg);
}

}  // namespace tessaryl::table
