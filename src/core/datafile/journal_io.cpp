/*
 * Wraps positional reads, writes and copies so that their failures carry the path of the file
 * concerned, and answers the journal's questions about sizes and holes. Positions are passed in
 * with each call and no state is kept here; copy_through builds on the read, write and reserve
 * helpers and works in the caller's buffer.
 */
#include "core/datafile/journal_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/base/unique_fd.hpp"
#include "core/datafile/positional_io.hpp"

namespace tessaryl::datafile::journal_io {

namespace fs = std::filesystem;

FileIoError errno_error(const fs::path& path, int code) {
  return FileIoError(path, SysError::from_errno(code));
}

Result<void, FileIoError> write_all_at(int fd, const fs::path& path, std::uint64_t at,
                                       std::span<const std::byte> bytes) {
  if (auto w = pwrite_full(fd, at, bytes); !w) return Err(FileIoError(path, w.error()));
  return ok;
}

Result<bool, FileIoError> read_all_at(int fd, const fs::path& path, std::uint64_t at,
                                      std::span<std::byte> out) {
  auto r = pread_full(fd, at, out);
  if (!r) return Err(FileIoError(path, r.error()));
  return *r;
}

Result<void, FileIoError> copy_range(int src, const fs::path& src_path, std::uint64_t from,
                                     std::uint64_t length, int dst, const fs::path& dst_path,
                                     std::uint64_t at) {
  // The qualifier is needed: inside this namespace the plain name finds this function and hides
  // the outer one.
  if (auto c = datafile::copy_range(src, from, dst, at, length); !c) {
    const int code = c.error().code;
    return Err(
        FileIoError(code == EFBIG || code == ENOSPC ? dst_path : src_path, std::move(c.error())));
  }
  return ok;
}

Result<void, FileIoError> copy_through(std::vector<std::byte>& buffer, int src,
                                       const fs::path& src_path, std::uint64_t offset,
                                       std::uint64_t length, int dst, const fs::path& dst_path,
                                       std::uint64_t at) {
  reserve(dst, at, length);
  // Grows the buffer but never shrinks it, so a caller can pass the same one again without a new
  // allocation.
  buffer.resize(std::max<std::size_t>(buffer.size(), kCopyBuffer));
  for (std::uint64_t done = 0; done < length;) {
    // At most kCopyBuffer bytes a round, even in a larger buffer: 1300 KiB go as 512, 512 and 276.
    const std::span<std::byte> bytes(
        buffer.data(),
        static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, length - done)));
    TRY_ASSIGN(const bool got, read_all_at(src, src_path, offset + done, bytes));
    // The source ended before `length` bytes were read. No system call failed, so EIO stands in
    // for an error code.
    if (!got) return Err(errno_error(src_path, EIO));
    TRY(write_all_at(dst, dst_path, at + done, bytes));
    done += bytes.size();
  }
  return ok;
}

Result<std::uint64_t, FileIoError> file_size(int fd, const fs::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(errno_error(path, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Best effort: a directory that can't be opened or synced is passed over silently, and the caller
// isn't told.
void fsync_dir(const fs::path& dir) {
  UniqueFd d = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (d.valid()) (void)::fsync(d.get());
}

void reserve(int fd, std::uint64_t at, std::uint64_t length) {
  if (length >= kReserveMin) allocate_room(fd, at, length);
}

bool holds_data(int fd, std::uint64_t from, std::uint64_t to) {
  // SEEK_DATA gives the first data at or after `from`. ENXIO means there is none up to the file's
  // end; other errors count as "may hold data", so that a file system that can't answer never
  // makes data pass for a hole. For [4096, 8192), data first found at 8192 gives false.
  const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0) return errno != ENXIO;
  return static_cast<std::uint64_t>(data) < to;
}

}  // namespace tessaryl::datafile::journal_io
