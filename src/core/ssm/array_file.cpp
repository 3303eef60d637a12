#include "core/ssm/array_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/run_parts.hpp"
#include "core/base/sys_error.hpp"
#include "core/datafile/file_io.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/fresh_file.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/ssm_format.hpp"

namespace tessaryl::ssm {
namespace {

std::string file_error(const std::filesystem::path& path, SysError e) {
  return datafile::FileIoError(path, std::move(e)).message();
}

std::string errno_error(const std::filesystem::path& path, int code) {
  return file_error(path, SysError::from_errno(code));
}

// Reads exactly out.size() bytes at offset 0.
Result<void, std::string> read_head(int fd, const std::filesystem::path& path,
                                    std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(errno_error(path, errno));
    }
    if (n == 0) return Err(file_error(path, SysError::from_text("unexpected end of file")));
    done += static_cast<std::size_t>(n);
  }
  return ok;
}

// Copies `n` bytes of numbers `width` bytes wide, each reversed when `swap`.
void copy_numbers(std::byte* out, const std::byte* in, std::uint64_t n, std::uint32_t width,
                  bool swap) {
  if (!swap || width <= 1) {
    if (n != 0) std::memcpy(out, in, n);
    return;
  }
  for (std::uint64_t i = 0; i + width <= n; i += width)
    for (std::uint32_t j = 0; j < width; ++j) out[i + j] = in[i + width - 1 - j];
}

// Buffers per gathering write (Linux's limit).
constexpr std::size_t kIovMax = 1024;

// StoredRecords reads a small window, reused: fresh pages cost more to
// fault in than the copies into a cached one.
constexpr std::uint64_t kWindow = std::uint64_t{256} << 10;
// Its room for that window and the windows of the threads that check many
// records at once.
constexpr std::size_t kScratchBytes = std::size_t{2} << 20;
// Ranges of default records checked ahead grow fourfold after each one
// found whole, up to kMostAhead: a range that is not wastes at most about
// what the ones before it found. The first is tried at the first record
// checked, and after each window found whole.
constexpr std::uint64_t kFirstAhead = std::uint64_t{1} << 20;
constexpr std::uint64_t kMostAhead = std::uint64_t{64} << 20;

}  // namespace

std::vector<std::byte> record_head(bool big_endian, std::span<const std::uint32_t> shape) {
  std::vector<std::byte> head(4 + 4 * shape.size());
  objstream::store<std::uint32_t>(head.data(), static_cast<std::uint32_t>(shape.size()),
                                  !big_endian);
  for (std::size_t i = 0; i < shape.size(); ++i)
    objstream::store<std::uint32_t>(head.data() + 4 + 4 * i, shape[shape.size() - 1 - i],
                                    !big_endian);
  return head;
}

std::vector<std::byte> default_record(bool big_endian, bool counted,
                                      std::span<const std::byte> head, std::uint64_t elem_bytes) {
  const std::uint64_t n = (counted ? 4 : 0) + head.size() + elem_bytes;
  if (elem_bytes > datafile::kMaxPatternBytes || n > datafile::kMaxPatternBytes) return {};
  std::vector<std::byte> out(static_cast<std::size_t>(n), std::byte{0});
  if (counted) objstream::store<std::uint32_t>(out.data(), 1, !big_endian);
  std::copy(head.begin(), head.end(), out.begin() + (counted ? 4 : 0));
  return out;
}

bool record_fits(std::span<const std::byte> file, bool big_endian, std::int64_t r,
                 std::span<const std::byte> head, std::uint64_t elem_bytes) {
  if (r <= 0 || file.size() < 4) return false;
  std::uint64_t start = static_cast<std::uint64_t>(r);
  if (objstream::load<std::uint32_t>(file.data(), !big_endian) != 0) {
    if (start > file.size() || file.size() - start < 4 ||
        objstream::load<std::uint32_t>(file.data() + start, !big_endian) != 1)
      return false;
    start += 4;
  }
  if (start > file.size() || file.size() - start < head.size() ||
      file.size() - start - head.size() < elem_bytes)
    return false;
  return std::equal(head.begin(), head.end(), file.begin() + static_cast<std::ptrdiff_t>(start));
}

StoredRecords::StoredRecords(std::span<const std::byte> file, bool big_endian,
                             const std::filesystem::path& path)
    : file_(file),
      big_endian_(big_endian),
      path_(path),
      // A file written anew keeps its old bytes: the journal notes nothing
      // of them, default records or others.
      journal_(datafile::fresh_for(path) ? nullptr : datafile::journal_for(path)),
      scratch_(huge_bytes(kScratchBytes)) {
  // Faulted in whole now, at the first flush of the process: the pool hands
  // the same pages to the flushes after it.
  prefault(scratch_.get(), kScratchBytes);
  // The version word read rather than touched in the mapping: a first
  // touch maps a whole large folio of the page cache, a megabyte or more.
  std::array<std::byte, 4> version{};
  bool read = false;
  if (!datafile::has_nul(path)) {
    do {
      fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    } while (!fd_.valid() && errno == EINTR);
    if (fd_.valid() && file_.size() >= 4) {
      auto got = datafile::pread_full(fd_.get(), 0, version);
      read = got && *got;
    }
  }
  if (!read && file_.size() >= 4) std::memcpy(version.data(), file_.data(), 4);
  counted_ = objstream::load<std::uint32_t>(version.data(), !big_endian_) != 0;
}

const std::byte* StoredRecords::bytes_at(std::uint64_t at, std::uint64_t n) {
  const std::uint64_t p = fresh_.size();
  // Bytes found to hold the default record are the default record's.
  if (p != 0 && n <= p && at >= known_from_ && at < known_to_ && known_to_ - at >= n &&
      at % p == known_origin_)
    return fresh_.data();
  if (at >= window_at_ && n <= window_.size() && at - window_at_ <= window_.size() - n)
    return window_.data() + (at - window_at_);
  // The first record, and the records that follow a range of default
  // ones, checked ahead.
  const bool follows =
      p != 0 && (known_to_ == 0 || (at % p == known_origin_ && at >= known_from_ &&
                                    at <= known_to_ + kWindow / 2));
  if (fd_.valid() && journal_ && n <= p && ahead_ != 0 && follows) {
    const std::uint64_t asked = std::min(ahead_, file_.size() - at);
    auto held = journal_->check_expecting(fd_.get(), path_, at, asked, fresh_, at);
    const std::uint64_t m = held ? *held : 0;
    ahead_ = m == ahead_ ? std::min(4 * ahead_, kMostAhead) : 0;
    if (m >= n) {
      if (at > known_to_ || known_to_ == 0) known_from_ = at;
      known_to_ = at + m;
      known_origin_ = at % p;
      return fresh_.data();
    }
  }
  if (fd_.valid() && n <= kWindow) {
    // Records checked in ascending order are read in windows that follow
    // one another, so that the journal sees their elements too.
    const std::uint64_t end = window_at_ + window_.size();
    const std::uint64_t from =
        !window_.empty() && at >= end && at - end < kWindow / 2 && n <= kWindow / 2 ? end : at;
    window_ =
        std::span(reinterpret_cast<std::byte*>(scratch_.get()),
                  static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, file_.size() - from)));
    window_at_ = from;
    bool got = false;
    if (journal_) {
      auto r = journal_->read_expecting(fd_.get(), path_, from, window_, fresh_, at);
      got = r && *r;
    } else {
      auto r = datafile::pread_full(fd_.get(), from, window_);
      got = r && *r;
    }
    if (got) {
      // A window holding default records from this one to its end starts
      // the ranges checked ahead.
      ahead_ = 0;
      if (journal_ && p != 0) {
        const std::uint64_t to = journal_->checked_through(path_, at, fresh_, at);
        if (to > at) {
          known_from_ = at;
          known_to_ = to;
          known_origin_ = at % p;
          if (to >= from + window_.size()) ahead_ = kFirstAhead;
        }
      }
      return window_.data() + (at - from);
    }
    window_ = {};
    fd_.reset();
  }
  return file_.data() + at;
}

bool StoredRecords::fits(std::int64_t r, std::span<const std::byte> head,
                         std::uint64_t elem_bytes) {
  const std::uint64_t size = file_.size();
  if (r <= 0 || size < 4) return false;
  const bool counted = counted_;
  const std::uint64_t start = static_cast<std::uint64_t>(r);
  const std::uint64_t words = (counted ? 4 : 0) + head.size();
  if (start > size || size - start < words || size - start - words < elem_bytes) return false;
  if (journal_ && (fresh_.size() != words + elem_bytes ||
                   !std::equal(head.begin(), head.end(), fresh_.begin() + (counted ? 4 : 0)))) {
    fresh_ = default_record(big_endian_, counted, head, elem_bytes);
    known_from_ = known_to_ = 0;
    ahead_ = kFirstAhead;
  }
  const std::byte* p = bytes_at(start, words);
  if (counted) {
    if (objstream::load<std::uint32_t>(p, !big_endian_) != 1) return false;
    p += 4;
  }
  return std::equal(head.begin(), head.end(), p);
}

namespace {

// Lists of at least this many record bytes to check are split among
// threads, parts of at least kPartBytes each: starting a thread costs more
// than checking a few records.
constexpr std::uint64_t kThreadedBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kPartBytes = std::uint64_t{4} << 20;
constexpr unsigned kCheckThreads = 4;

// One thread's part of StoredRecords::keep_fitting: references [from, to)
// checked through windows of the file read into `buf`.
struct CheckLane {
  std::size_t from = 0, to = 0;
  std::span<std::byte> buf;
  bool failed = false;  // a read failed: the part is left to the caller
};

void check_lane(CheckLane& lane, std::span<std::int64_t> refs, int fd, std::uint64_t size,
                bool big_endian, bool counted, std::span<const std::byte> head,
                std::uint64_t elem_bytes) {
  const std::uint64_t words = (counted ? 4 : 0) + head.size();
  std::uint64_t window_at = 0, window_len = 0;
  for (std::size_t k = lane.from; k < lane.to; ++k) {
    const std::int64_t r = refs[k];
    const auto start = static_cast<std::uint64_t>(r);
    if (r <= 0 || start > size || size - start < words || size - start - words < elem_bytes) {
      refs[k] = 0;
      continue;
    }
    if (start < window_at || start - window_at + words > window_len) {
      // The window from this record on; it holds the record's words (the
      // lane is longer than they are, and so is the rest of the file).
      window_at = start;
      window_len = std::min<std::uint64_t>(lane.buf.size(), size - start);
      auto got =
          datafile::pread_full(fd, window_at, lane.buf.first(static_cast<std::size_t>(window_len)));
      if (!got || !*got) {
        lane.failed = true;
        return;
      }
    }
    const std::byte* p = lane.buf.data() + (start - window_at);
    bool fits = true;
    if (counted) {
      fits = objstream::load<std::uint32_t>(p, !big_endian) == 1;
      p += 4;
    }
    if (!fits || !std::equal(head.begin(), head.end(), p)) refs[k] = 0;
  }
}

}  // namespace

void StoredRecords::keep_fitting(std::span<std::int64_t> refs, std::span<const std::byte> head,
                                 std::uint64_t elem_bytes) {
  const std::uint64_t record = 4 + head.size() + elem_bytes;
  std::size_t k = 0;
  for (; k < refs.size(); ++k) {
    // The first record goes through fits(), which lets the journal look for
    // default records from there on.
    if (k > 0 && fd_.valid() && !(journal_ && known_to_ != 0) &&
        (refs.size() - k) * record >= kThreadedBytes)
      break;
    if (!fits(refs[k], head, elem_bytes)) refs[k] = 0;
  }
  if (k == refs.size()) return;

  const std::uint64_t size = file_.size();
  const bool counted = counted_;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      (refs.size() - k) * record / kPartBytes, 1, std::min(kCheckThreads, cores)));
  const std::size_t step = (refs.size() - k + parts - 1) / parts;
  // Each part's window in the scratch room behind the caller's window;
  // parts whose records' words are longer than that are left to fits().
  const std::size_t lane_bytes = (kScratchBytes - kWindow) / parts;
  std::vector<CheckLane> lanes(parts);
  for (std::size_t i = 0; i < parts; ++i) {
    lanes[i].from = std::min(refs.size(), k + i * step);
    lanes[i].to = std::min(refs.size(), lanes[i].from + step);
    lanes[i].buf = std::span(
        reinterpret_cast<std::byte*>(scratch_.get()) + kWindow + i * lane_bytes, lane_bytes);
    lanes[i].failed = lane_bytes < (counted ? 4 : 0) + head.size();
  }
  const int fd = fd_.get();
  const auto check = [&, fd, size, counted](std::size_t i) {
    if (!lanes[i].failed)
      check_lane(lanes[i], refs, fd, size, big_endian_, counted, head, elem_bytes);
  };
  run_parts(parts, check);
  // Parts whose reads failed are checked as fits() checks them.
  for (const CheckLane& lane : lanes) {
    if (!lane.failed) continue;
    for (std::size_t j = lane.from; j < lane.to; ++j)
      if (refs[j] != 0 && !fits(refs[j], head, elem_bytes)) refs[j] = 0;
  }
}

Result<ArrayFile, std::string> ArrayFile::open(const std::filesystem::path& dir, std::uint32_t seq,
                                               bool big_endian) {
  ArrayFile f;
  f.dir_ = dir;
  f.path_ = dir / fmt::format("table.f{}i", seq);
  f.big_endian_ = big_endian;
  if (datafile::has_nul(f.path_)) return Err(file_error(f.path_, datafile::nul_in_path_error()));

  UniqueFd fd;
  do {
    // O_NONBLOCK keeps a FIFO at this name from blocking the open; it is
    // refused below as not a regular file.
    fd.reset(::open(f.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) {
    // Only a missing file is a new one: anything else may hide records that
    // cells refer to, and starting over at offset 16 would overwrite them.
    if (errno == ENOENT) return f;
    return Err(errno_error(f.path_, errno));
  }

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(errno_error(f.path_, errno));
  if (S_ISDIR(st.st_mode)) return Err(errno_error(f.path_, EISDIR));
  if (!S_ISREG(st.st_mode))
    return Err(file_error(f.path_, SysError::from_text("not a regular file")));

  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint32_t version = 0;  // a file shorter than its head counts as version 0
  if (size >= kArrayFileHead) {
    std::array<std::byte, 4> head;
    TRY(read_head(fd.get(), f.path_, head));
    version = objstream::load<std::uint32_t>(head.data(), !big_endian);
  }
  f.ref_counts_ = version != 0;
  f.logical_end_ = f.written_end_ = std::max<std::uint64_t>(kArrayFileHead, size);
  f.existed_ = true;
  return f;
}

Result<std::uint64_t, std::string> ArrayFile::push(std::span<const std::byte> record) {
  const std::uint64_t offset = logical_end_;
  if (ref_counts_) {
    const std::size_t at = buffer_.size();
    buffer_.resize(at + 4);
    objstream::store<std::uint32_t>(buffer_.data() + at, 1, !big_endian_);
  }
  buffer_.insert(buffer_.end(), record.begin(), record.end());
  logical_end_ = written_end_ + buffer_.size();
  if (buffer_.size() > kArrayFileFlushBytes) TRY(write_appended());
  return offset;
}

void ArrayFile::put_record(std::byte* out, const RecordRun& run, std::uint64_t k) const {
  if (ref_counts_) {
    objstream::store<std::uint32_t>(out, 1, !big_endian_);
    out += 4;
  }
  if (!run.head.empty()) std::memcpy(out, run.head.data(), run.head.size());
  const bool swap = big_endian_ != (std::endian::native == std::endian::big);
  copy_numbers(out + run.head.size(), run.elements + k * run.elem_bytes, run.elem_bytes,
               run.number_width, swap);
}

bool ArrayFile::direct(const RecordRun& run) const {
  return run.elem_bytes >= kArrayFileDirectElemBytes &&
         (big_endian_ == (std::endian::native == std::endian::big) || run.number_width <= 1);
}

Result<void, std::string> ArrayFile::write_direct(int fd, std::uint64_t at,
                                                  const RecordRun& run) const {
  const std::filesystem::path& path = path_;
  const std::uint64_t count = run.count;
  std::vector<std::byte> prefix(ref_counts_ ? 4 : 0);
  if (ref_counts_) objstream::store<std::uint32_t>(prefix.data(), 1, !big_endian_);
  prefix.insert(prefix.end(), run.head.begin(), run.head.end());
  const std::uint64_t n = stride(run);
  // Records rewritten in place that still hold their default (the records
  // of a table made with its rows) are journalled as that record rather
  // than copied.
  const std::vector<std::byte> fresh = default_record(run);
  // A few hundred records a call; every record is a prefix and its elements.
  constexpr std::uint64_t kPerCall = kIovMax / 2;
  std::vector<iovec> iov;
  iov.reserve(2 * kPerCall);
  for (std::uint64_t k = 0; k < count;) {
    const std::uint64_t m = std::min(kPerCall, count - k);
    iov.clear();
    for (std::uint64_t i = 0; i < m; ++i) {
      if (!prefix.empty()) iov.push_back({const_cast<std::byte*>(prefix.data()), prefix.size()});
      iov.push_back({const_cast<std::byte*>(run.elements + (k + i) * run.elem_bytes),
                     static_cast<std::size_t>(run.elem_bytes)});
    }
    const std::uint64_t pos = at + k * n;
    if (datafile::FreshFile* f = datafile::fresh_for(path)) {
      if (auto w = f->write_gathered(pos, iov); !w) return Err(w.error().message());
      k += m;
      continue;
    }
    if (datafile::Journal* j = datafile::journal_for(path)) {
      if (auto saved = j->before_write_expecting(fd, path, pos, m * n, fresh); !saved)
        return Err(saved.error().message());
    }
    if (auto fault = datafile::write_fault::check()) return Err(file_error(path, *fault));
    if (auto w = datafile::pwritev_full(fd, pos, iov); !w) return Err(file_error(path, w.error()));
    k += m;
  }
  return ok;
}

Result<std::uint64_t, std::string> ArrayFile::push_run(const RecordRun& run) {
  const std::uint64_t offset = logical_end_;
  const std::uint64_t n = stride(run);
  if (direct(run) && run.count != 0) {
    // Pending records first, then the run behind them.
    TRY(write_appended());
    TRY_ASSIGN(UniqueFd fd, file());
    TRY(write_direct(fd.get(), written_end_, run));
    written_end_ += run.count * n;
    logical_end_ = written_end_;
    grown_ = true;
    return offset;
  }
  buffer_.reserve(std::max<std::uint64_t>(buffer_.capacity(), kArrayFileFlushBytes + n));
  for (std::uint64_t k = 0; k < run.count; ++k) {
    const std::size_t at = buffer_.size();
    buffer_.resize(at + n);
    put_record(buffer_.data() + at, run, k);
    logical_end_ = written_end_ + buffer_.size();
    if (buffer_.size() > kArrayFileFlushBytes) TRY(write_appended());
  }
  return offset;
}

void ArrayFile::rewrite(std::uint64_t offset, std::vector<std::byte> bytes) {
  rewrites_.push_back({ref_counts_ ? offset + 4 : offset, std::move(bytes), {}});
}

void ArrayFile::rewrite_run(std::uint64_t first, RecordRun run) {
  if (run.count != 0) rewrites_.push_back({first, {}, std::move(run)});
}

// Writes the queued rewrites in their order, pieces that lie back to back
// in the file gathered into one write of up to kArrayFileChunkBytes.
Result<void, std::string> ArrayFile::write_rewrites(int fd) {
  std::vector<std::byte> chunk;
  std::uint64_t chunk_at = 0;
  const auto write_chunk = [&]() -> Result<void, std::string> {
    if (chunk.empty()) return ok;
    TRY(grow::write_at(fd, path_, chunk_at, chunk));
    chunk.clear();
    return ok;
  };
  // Room for `n` bytes at file position `at`, after the chunk's bytes.
  const auto room = [&](std::uint64_t at, std::uint64_t n) -> Result<std::byte*, std::string> {
    if (!chunk.empty() && (at != chunk_at + chunk.size() || chunk.size() + n > kArrayFileChunkBytes))
      TRY(write_chunk());
    if (chunk.empty()) {
      chunk_at = at;
      chunk.reserve(std::max<std::uint64_t>(n, kArrayFileChunkBytes));
    }
    const std::size_t used = chunk.size();
    chunk.resize(used + n);
    return chunk.data() + used;
  };
  // Runs written through the chunk are journalled first as runs, so that
  // default records among them are noted as their pattern (the chunk's
  // writes then find them saved). A file written anew keeps its old bytes.
  datafile::Journal* const j = datafile::fresh_for(path_) ? nullptr : datafile::journal_for(path_);
  if (j) {
    for (const Rewrite& r : rewrites_) {
      if (r.run.count == 0 || direct(r.run)) continue;
      const std::uint64_t n = stride(r.run);
      if (auto saved = j->before_write_expecting(fd, path_, r.offset, r.run.count * n,
                                                 default_record(r.run));
          !saved)
        return Err(saved.error().message());
    }
  }
  for (const Rewrite& r : rewrites_) {
    if (r.run.count == 0) {
      TRY_ASSIGN(std::byte* out, room(r.offset, r.bytes.size()));
      if (!r.bytes.empty()) std::memcpy(out, r.bytes.data(), r.bytes.size());
      continue;
    }
    const std::uint64_t n = stride(r.run);
    if (direct(r.run)) {
      TRY(write_chunk());
      TRY(write_direct(fd, r.offset, r.run));
      continue;
    }
    for (std::uint64_t k = 0; k < r.run.count; ++k) {
      TRY_ASSIGN(std::byte* out, room(r.offset + k * n, n));
      put_record(out, r.run, k);
    }
  }
  return write_chunk();
}

Result<void, std::string> ArrayFile::write_buffer(int fd) {
  if (buffer_.empty()) return ok;
  TRY(grow::write_at(fd, path_, written_end_, buffer_));
  written_end_ += buffer_.size();
  buffer_.clear();
  grown_ = true;
  return ok;
}

Result<void, std::string> ArrayFile::write_appended() {
  if (buffer_.empty()) return ok;
  TRY_ASSIGN(UniqueFd fd, file());
  return write_buffer(fd.get());
}

Result<UniqueFd, std::string> ArrayFile::file() {
  if (existed_) return grow::open_rw(path_);
  // Exclusive creation: whatever appeared at the path since open() is left
  // alone rather than truncated.
  if (datafile::Journal* j = datafile::journal_for(path_)) {
    if (auto noted = j->before_create(path_); !noted) return Err(noted.error().message());
  }
  UniqueFd fd;
  do {
    fd.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return Err(errno_error(path_, errno));
  const std::array<std::byte, kArrayFileHead> head{};  // version 0, logical length 0
  TRY(grow::write_at(fd.get(), path_, 0, head));
  existed_ = true;
  return fd;
}

Result<void, std::string> ArrayFile::finish() && {
  if (buffer_.empty() && rewrites_.empty() && existed_ && !grown_) return ok;
  const auto gate = flushgate::gate(dir_);
  std::unique_lock lock(*gate);
  return std::move(*this).finish_held();
}

Result<void, std::string> ArrayFile::finish_held() && {
  if (buffer_.empty() && rewrites_.empty() && existed_ && !grown_) return ok;
  TRY_ASSIGN(UniqueFd fd, file());
  TRY(write_buffer(fd.get()));
  TRY(write_rewrites(fd.get()));
  std::array<std::byte, 8> length;
  objstream::store<std::uint64_t>(length.data(), logical_end_, !big_endian_);
  return grow::write_at(fd.get(), path_, 4, length);
}

}  // namespace tessaryl::ssm
