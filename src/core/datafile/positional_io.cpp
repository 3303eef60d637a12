/*
 * Moves whole spans between memory and files at explicit offsets, looping until everything is
 * transferred or an error ends the call. Each loop advances its own offset and checks it against
 * off_t before the next system call, because a short transfer moves it. copy_range tries the
 * kernel first and falls back on pread_full and pwrite_full for the rest. data_stretches is the
 * exception to positional access: its lseek calls move the descriptor's file offset, so nothing
 * else may rely on that offset meanwhile.
 */
#include "core/datafile/positional_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace tessaryl::datafile {

namespace {

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
// Linux moves less than 2 GiB a call anyway.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;
// Buffers per gathering write (Linux's UIO_MAXIOV).
constexpr std::size_t kIovMax = 1024;
// Buffer of a copy between files the kernel cannot join.
constexpr std::uint64_t kCopyBuffer = std::uint64_t{1} << 20;

}  // namespace

Result<void, SysError> pwrite_full(int fd, std::uint64_t offset, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (offset > kMaxOffset) return Err(SysError::from_errno(EFBIG));
    const ssize_t n = ::pwrite(fd, bytes.data(), std::min(bytes.size(), kMaxCall),
                               static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError::from_errno(errno));
    }
    // A regular file never takes zero bytes of a non-empty write; retrying
    // would spin.
    if (n == 0) return Err(SysError::from_errno(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ok;
}

// The entries themselves are edited to record progress, so after an error the caller's array no
// longer describes the full original write.
Result<void, SysError> pwritev_full(int fd, std::uint64_t offset, std::span<iovec> iov) {
  while (!iov.empty()) {
    if (offset > kMaxOffset) return Err(SysError::from_errno(EFBIG));
    const int n = static_cast<int>(std::min(iov.size(), kIovMax));
    const ssize_t w = ::pwritev(fd, iov.data(), n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(SysError::from_errno(errno));
    }
    if (w == 0) return Err(SysError::from_errno(EIO));
    offset += static_cast<std::uint64_t>(w);
    auto left = static_cast<std::size_t>(w);
    // Drops the buffers written in full, then trims the one the write stopped in. With buffers of
    // 100 and 50 bytes and 120 written, the first goes and the second moves on by 20, leaving 30.
    // The >= also drops empty buffers that follow.
    while (!iov.empty() && left >= iov.front().iov_len) {
      left -= iov.front().iov_len;
      iov = iov.subspan(1);
    }
    if (left > 0) {
      iov.front().iov_base = static_cast<std::byte*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
  return ok;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> data_stretches(int fd, std::uint64_t from,
                                                                    std::uint64_t to) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (from >= to) return out;
  if (to > kMaxOffset) return {{from, to}};
  for (std::uint64_t at = from; at < to;) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      // ENXIO means no data lies at or after `at`, so the rest is a hole. Other errors leave that
      // unknown, and the rest is reported as data so that no bytes are missed.
      if (errno != ENXIO) out.emplace_back(at, to);
      return out;
    }
    const auto d = static_cast<std::uint64_t>(data);
    if (d >= to) return out;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    // A failed or non-advancing answer takes the stretch to `to`; `h` is thus always past `d`, and
    // the loop moves forward.
    const std::uint64_t h = hole < 0 || static_cast<std::uint64_t>(hole) <= d
                                ? to
                                : std::min(to, static_cast<std::uint64_t>(hole));
    out.emplace_back(d, h);
    at = h;
  }
  return out;
}

void allocate_room(int fd, std::uint64_t at, std::uint64_t n) {
  // Comparing with kMaxOffset - n rather than adding at + n keeps the test free of wraparound; `n`
  // has been bounded first, so the subtraction cannot wrap either.
  if (n == 0 || n > kMaxOffset || at > kMaxOffset - n) return;
  int rc;
  do {
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(n));
  } while (rc != 0 && errno == EINTR);
}

Result<bool, SysError> pread_full(int fd, std::uint64_t offset, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset + done > kMaxOffset) return Err(SysError::from_errno(EFBIG));
    const ssize_t n = ::pread(fd, out.data() + done, std::min(out.size() - done, kMaxCall),
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError::from_errno(errno));
    }
    // The file ended early; the front of `out` may already hold the bytes that came before its
    // end.
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}


Result<void, SysError> copy_range(int src, std::uint64_t from, int dst, std::uint64_t at,
                                  std::uint64_t n) {
  while (n > 0) {
    if (from > kMaxOffset || at > kMaxOffset) return Err(SysError::from_errno(EFBIG));
    // The kernel gets copies of the offsets, so neither descriptor's file offset is used or moved.
    // Only a positive result advances from, at and n.
    auto in = static_cast<loff_t>(from);
    auto out = static_cast<loff_t>(at);
    const ssize_t got = ::copy_file_range(src, &in, dst, &out, std::min<std::uint64_t>(n, kMaxCall), 0);
    if (got > 0) {
      from += static_cast<std::uint64_t>(got);
      at += static_cast<std::uint64_t>(got);
      n -= static_cast<std::uint64_t>(got);
      continue;
    }
    if (got == 0) return Err(SysError::from_errno(EIO));
    if (errno == EINTR) continue;
    // Kernels and file systems without it, or pairs of files it cannot join,
    // leave the copy to reads and writes.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EBADF)
      return Err(SysError::from_errno(errno));
    // The fallback takes up where the kernel stopped. If 1 MiB of 3 MiB was already copied, two
    // rounds of the 1 MiB buffer do the rest. A descriptor that is really bad fails again there,
    // and its error is returned.
    break;
  }
  std::vector<std::byte> buf(static_cast<std::size_t>(std::min<std::uint64_t>(n, kCopyBuffer)));
  while (n > 0) {
    const auto part = std::span(buf).first(static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size())));
    TRY_ASSIGN(const bool whole, pread_full(src, from, part));
    if (!whole) return Err(SysError::from_errno(EIO));
    TRY(pwrite_full(dst, at, part));
    from += part.size();
    at += part.size();
    n -= part.size();
  }
  return ok;
}

}  // namespace tessaryl::datafile
