// StreamWriter: writes a new file front to back through a buffer of its own,
// so that a writer producing a large file piece by piece holds a few hundred
// KiB of it at a time rather than the whole image. Large pieces are written
// as they are. Every write asks
// write_fault::check() first. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"

namespace tessaryl::datafile {

class StreamWriter {
 public:
  // Bytes held before they are written out.
  static constexpr std::size_t kBufferBytes = std::size_t{256} << 10;
  // Writes of large pieces end at multiples of this.
  static constexpr std::size_t kAlign = 4096;

  // Writes from offset 0 of `fd` (open for writing) on.
  explicit StreamWriter(int fd) : fd_(fd) {}
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // The next n bytes of the file, for the caller to fill before its next
  // call; valid until then.
  Result<std::span<std::byte>, SysError> next(std::size_t n);
  Result<void, SysError> put(std::span<const std::byte> bytes);
  // Bytes [from, from + n) of the open file `src`, copied by the kernel where
  // it can (copy_file_range), else through a buffer. A file that ends first
  // is EIO.
  Result<void, SysError> copy_from(int src, std::uint64_t from, std::uint64_t n);
  // Leaves the next n bytes of the file unwritten (a hole, read as zeros,
  // unless the file already holds bytes there).
  Result<void, SysError> skip(std::uint64_t n);
  // Where the next byte put goes.
  std::uint64_t position() const { return pos_ + used_; }
  // Writes out what is held. Call it before closing the file.
  Result<void, SysError> finish();
  // For a file that will be synced when it is complete: the kernel is asked
  // to start writing out every kWriteBehindBytes written, so that the sync
  // finds little left to write. Advisory; its errors are the sync's.
  void write_behind() { write_behind_ = true; }
  static constexpr std::uint64_t kWriteBehindBytes = std::uint64_t{16} << 20;

 private:
  // Starts the writing out of what was written since the last start, once
  // that is kWriteBehindBytes or more.
  void start_write_out();
  // Writes what is held, then `tail`.
  Result<void, SysError> write_out(std::span<const std::byte> tail);

  int fd_;
  std::uint64_t pos_ = 0;  // where the bytes held go
  // Left uninitialised: only the pages that pieces pass through are touched.
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  bool write_behind_ = false;
  std::uint64_t started_ = 0;  // where the last write-out that was started ended
};

}  // namespace tessaryl::datafile
