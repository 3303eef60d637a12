/*
 * Reads and writes data files at given offsets, sending each access to wherever the file's bytes
 * currently live. A path with a fresh file is served by that file and `fd` is not touched;
 * otherwise a write is first announced to the path's journal, if it has one, and then made through
 * `fd`. Failures come back as texts that begin with the path.
 */
#include "core/datafile/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/base/sys_error.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/fresh_file.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_fault.hpp"

namespace tessaryl::grow {
namespace {

// Borrows FileIoError's wording, so errors raised here read like those the fresh file and the
// journal return.
std::string file_error(const std::filesystem::path& path, SysError e) {
  return datafile::FileIoError(path, std::move(e)).message();
}

}  // namespace

Result<void, std::string> write_at(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                   std::span<const std::byte> bytes) {
  // A file written anew takes its writes in its new file, unjournalled.
  if (datafile::FreshFile* f = datafile::fresh_for(path)) {
    if (auto w = f->write(offset, bytes); !w) return Err(w.error().message());
    return ok;
  }
  if (datafile::Journal* j = datafile::journal_for(path)) {
    // The journal must see the range while the file still holds its old bytes; if it fails, the
    // write is not made.
    if (auto saved = j->before_write(fd, path, offset, bytes.size()); !saved)
      return Err(saved.error().message());
  }
  // An empty write skips the fault check, which can make a write fail before it reaches the file.
  if (!bytes.empty()) {
    if (auto fault = datafile::write_fault::check()) return Err(file_error(path, *fault));
  }
  if (auto w = datafile::pwrite_full(fd, offset, bytes); !w) return Err(file_error(path, w.error()));
  return ok;
}

Result<void, std::string> write_gathered_at(int fd, const std::filesystem::path& path,
                                            std::uint64_t offset, std::span<iovec> iov) {
  std::uint64_t n = 0;
  // Summed before writing, since the journal needs the whole length up front and the write
  // consumes `iov`: buffers of 100 and 28 bytes at offset 512 are announced as 128 bytes from 512.
  for (const iovec& v : iov) n += v.iov_len;
  if (datafile::FreshFile* f = datafile::fresh_for(path)) {
    if (auto w = f->write_gathered(offset, iov); !w) return Err(w.error().message());
    return ok;
  }
  if (datafile::Journal* j = datafile::journal_for(path)) {
    if (auto saved = j->before_write(fd, path, offset, n); !saved)
      return Err(saved.error().message());
  }
  if (n == 0) return ok;
  if (auto fault = datafile::write_fault::check()) return Err(file_error(path, *fault));
  if (auto w = datafile::pwritev_full(fd, offset, iov); !w) return Err(file_error(path, w.error()));
  return ok;
}

Result<void, std::string> read_exact_at(int fd, const std::filesystem::path& path,
                                        std::uint64_t offset, std::span<std::byte> out) {
  // Bytes that write_at put into a fresh file are found there, so reads must take the same turn.
  if (datafile::FreshFile* f = datafile::fresh_for(path)) {
    auto got = f->read(offset, out);
    if (!got) return Err(got.error().message());
    // A false result is no system error: the file ended before `out` was full.
    if (!*got) return Err(fmt::format("{}: unexpected end of file", path.native()));
    return ok;
  }
  auto got = datafile::pread_full(fd, offset, out);
  if (!got) return Err(file_error(path, got.error()));
  if (!*got) return Err(fmt::format("{}: unexpected end of file", path.native()));
  return ok;
}

Result<UniqueFd, std::string> open_rw(const std::filesystem::path& path) {
  // Checked first because open would take the path only up to the NUL and could open another file.
  if (datafile::has_nul(path)) return Err(file_error(path, datafile::nul_in_path_error()));
  UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return Err(file_error(path, SysError::from_errno(errno)));
  return fd;
}

}  // namespace tessaryl::grow
