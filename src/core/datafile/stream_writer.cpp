#include "core/datafile/stream_writer.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_fault.hpp"

namespace tessaryl::datafile {

Result<void, SysError> StreamWriter::write_out(std::span<const std::byte> tail) {
  std::array<iovec, 2> iov{
      {{buffer_.get(), used_}, {const_cast<std::byte*>(tail.data()), tail.size()}}};
  const std::uint64_t n = used_ + tail.size();
  if (n == 0) return ok;
  if (auto fault = write_fault::check()) return Err(std::move(*fault));
  TRY(pwritev_full(fd_, pos_, iov));
  pos_ += n;
  used_ = 0;
  start_write_out();
  return ok;
}

void StreamWriter::start_write_out() {
  if (!write_behind_ || pos_ - started_ < kWriteBehindBytes) return;
  (void)::sync_file_range(fd_, static_cast<off64_t>(started_),
                          static_cast<off64_t>(pos_ - started_), SYNC_FILE_RANGE_WRITE);
  started_ = pos_;
}

Result<std::span<std::byte>, SysError> StreamWriter::next(std::size_t n) {
  if (capacity_ - used_ < n) {
    TRY(write_out({}));
    if (capacity_ < n) {
      capacity_ = std::max(n, kBufferBytes);
      buffer_.reset(new std::byte[capacity_]);
    }
  }
  const std::span<std::byte> out(buffer_.get() + used_, n);
  used_ += n;
  return out;
}

Result<void, SysError> StreamWriter::put(std::span<const std::byte> bytes) {
  // Large pieces go out as they are, without a copy, together with what is
  // held; each such write ends at a multiple of kAlign (the rest of the
  // piece is held), so that the page cache takes whole pages and large
  // folios.
  if (bytes.size() >= kBufferBytes / 2) {
    const std::uint64_t end = pos_ + used_ + bytes.size();
    const std::uint64_t cut = end / kAlign * kAlign;
    const std::size_t head = cut > pos_ + used_ ? static_cast<std::size_t>(cut - pos_ - used_) : 0;
    TRY(write_out(bytes.first(head)));
    bytes = bytes.subspan(head);
  }
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kBufferBytes);
    TRY_ASSIGN(std::span<std::byte> out, next(n));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
    bytes = bytes.subspan(n);
  }
  return ok;
}

Result<void, SysError> StreamWriter::copy_from(int src, std::uint64_t from, std::uint64_t n) {
  TRY(write_out({}));
  if (auto fault = write_fault::check()) return Err(std::move(*fault));
  // In pieces when writing behind, so that the writing out of each starts
  // while the next is copied.
  const std::uint64_t piece = write_behind_ ? kWriteBehindBytes : n;
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t k = std::min(piece, n - done);
    TRY(copy_range(src, from + done, fd_, pos_, k));
    pos_ += k;
    done += k;
    start_write_out();
  }
  return ok;
}

Result<void, SysError> StreamWriter::skip(std::uint64_t n) {
  TRY(write_out({}));
  pos_ += n;
  return ok;
}

Result<void, SysError> StreamWriter::finish() { return write_out({}); }

}  // namespace tessaryl::datafile
