/*
 * Reads and writes byte ranges of open files at explicit offsets, looping until the whole range is
 * done, and opens files for such use. Failures come back as text naming the path. A failed
 * transfer may have done part of its range.
 */
#include "core/grow/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/base/sys_error.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/write_fault.hpp"

namespace tessaryl::grow {
namespace {

std::string file_error(const std::filesystem::path& path, SysError e) {
  return datafile::FileIoError(path, std::move(e)).message();
}

}  // namespace

Result<void, std::string> write_at(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                   std::span<const std::byte> bytes) {
  // The journal is given the whole range before the first byte changes; if that fails, this call
  // writes nothing.
  if (datafile::Journal* j = datafile::journal_for(path)) {
    if (auto saved = j->before_write(fd, path, offset, bytes.size()); !saved)
      return Err(saved.error().message());
  }
  while (!bytes.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return Err(file_error(path, SysError::from_errno(EFBIG)));
    // Asked once per pwrite, so a write that is taken in pieces or retried after EINTR counts more
    // than once.
    if (auto fault = datafile::write_fault::check()) return Err(file_error(path, *fault));
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(file_error(path, SysError::from_errno(errno)));
    }
    // A regular file never takes zero bytes of a non-empty write; retrying
    // would spin.
    if (n == 0) return Err(file_error(path, SysError::from_errno(EIO)));
    // Of 100 bytes at offset 40, a pwrite that takes 60 leaves 40 bytes to go at offset 100.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ok;
}

Result<void, std::string> read_exact_at(int fd, const std::filesystem::path& path,
                                        std::uint64_t offset, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return Err(file_error(path, SysError::from_errno(EFBIG)));
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(file_error(path, SysError::from_errno(errno)));
    }
    // The caller asked for exactly out.size() bytes, so a file that ends early is an error, not a
    // short result.
    if (n == 0) return Err(fmt::format("{}: unexpected end of file", path.native()));
    done += static_cast<std::size_t>(n);
  }
  return ok;
}

Result<UniqueFd, std::string> open_rw(const std::filesystem::path& path) {
  // c_str() would end at an embedded NUL and open a different path.
  if (datafile::has_nul(path)) return Err(file_error(path, datafile::nul_in_path_error()));
  UniqueFd fd;
  do {
    // Without O_CREAT or O_TRUNC, a file that doesn't exist is an error and an existing one keeps
    // its content.
    fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return Err(file_error(path, SysError::from_errno(errno)));
  return fd;
}

}  // namespace tessaryl::grow
