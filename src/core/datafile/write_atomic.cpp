#include "core/datafile/write_atomic.hpp"

#include "core/datafile/journal.hpp"
#include "core/datafile/write_fault.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "core/base/unique_fd.hpp"
#include "core/base/utf8.hpp"
#include "core/datafile/file_io_error.hpp"

namespace tessaryl::datafile {
namespace {

// Only keeps concurrent temporary names in this process distinct, so relaxed
// ordering suffices.
std::atomic<std::uint64_t> WRITE_ATOMIC_SEQ{0};

// The last component as text, each invalid UTF-8 byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = utf8::decode(s, i, cp);
    if (n == 0) {
      utf8::append(out, 0xfffd);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

struct Split {
  std::filesystem::path dir;
  std::string name;
};

// Splits lexically, ignoring trailing slashes: "a/b/" -> ("a", "b"),
// "b" -> (".", "b"), "/" -> ("/", "file"), "a/.." -> ("a", "file").
Split split_target(const std::string& s) {
  const std::size_t end = s.find_last_not_of('/');
  if (end == std::string::npos) return {s.empty() ? "." : "/", "file"};
  const std::size_t slash = s.rfind('/', end);
  const std::string_view last = std::string_view(s).substr(slash + 1, end - slash);
  Split out;
  if (slash == std::string::npos) {
    out.dir = ".";
  } else {
    const std::size_t dir_end = s.find_last_not_of('/', slash);
    out.dir = dir_end == std::string::npos ? "/" : s.substr(0, dir_end + 1);
  }
  out.name = (last == "." || last == "..") ? "file" : lossy_utf8(last);
  return out;
}


Result<void, SysError> fill_and_close(UniqueFd fd, const WriteContent& fill,
                                      Durability durability) {
  TRY(fill(fd.get()));
  if (durability == Durability::Fsync && ::fsync(fd.get()) != 0) {
    return Err(SysError::from_errno(errno));
  }
  // close() can report a deferred write error (e.g. on NFS). Linux releases
  // the descriptor even on EINTR, so it is not retried.
  if (::close(fd.release()) != 0 && errno != EINTR) return Err(SysError::from_errno(errno));
  return ok;
}

}  // namespace

Result<void, SysError> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (auto fault = write_fault::check()) return Err(std::move(*fault));
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError::from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok;
}

std::uint64_t next_write_seq() { return WRITE_ATOMIC_SEQ.load(std::memory_order_relaxed); }

Result<void, SysError> write_atomic(const std::filesystem::path& path,
                                    std::span<const std::byte> bytes, Durability durability) {
  return write_atomic(path, WriteContent([&](int fd) { return write_all(fd, bytes); }),
                      durability);
}

namespace {

// Puts the new file `tmp` in place of `path`: renamed over it, or, when
// `exchange` and `path` is a regular file, exchanged with it and the old
// file then removed (anything else at `path` meets the rename's checks).
Result<void, SysError> replace(const std::filesystem::path& tmp, const std::filesystem::path& path,
                               bool exchange) {
  struct stat st;
  if (exchange && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      (void)::unlink(tmp.c_str());
      return ok;
    }
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS)
      return Err(SysError::from_errno(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Err(SysError::from_errno(errno));
  return ok;
}

Result<void, SysError> write_replacing(const std::filesystem::path& path, const WriteContent& fill,
                                       Durability durability, bool exchange) {
  TRY_ASSIGN(const std::filesystem::path tmp, write_beside(path, fill, durability));
  return put_in_place(tmp, path, exchange);
}

}  // namespace

Result<std::filesystem::path, SysError> write_beside(const std::filesystem::path& path,
                                                     const WriteContent& fill,
                                                     Durability durability) {
  if (has_nul(path)) return Err(nul_in_path_error());
  const Split target = split_target(path.native());
  const auto pid = static_cast<long long>(::getpid());

  // Exclusive creation never truncates or follows whatever already sits at a
  // temporary name (a stale file or a planted symlink); such a name is skipped.
  std::filesystem::path tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kWriteAtomicAttempts && !fd.valid(); ++attempt) {
    const std::uint64_t n = WRITE_ATOMIC_SEQ.fetch_add(1, std::memory_order_relaxed);
    tmp = target.dir / fmt::format(".{}.tessaryl-tmp-{}-{}", target.name, pid, n);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) return Err(SysError::from_errno(errno));
  }
  if (!fd.valid()) return Err(SysError::from_errno(EEXIST));

  if (auto written = fill_and_close(std::move(fd), fill, durability); !written) {
    (void)::unlink(tmp.c_str());
    return Err(std::move(written).error());
  }
  return tmp;
}

Result<void, SysError> put_in_place(const std::filesystem::path& tmp,
                                    const std::filesystem::path& path, bool exchange) {
  Result<void, SysError> written = ok;
  Journal* journal = journal_for(path);
  if (auto fault = write_fault::check()) {
    written = Err(std::move(*fault));
  } else if (auto kept = journal ? journal->before_replace(path) : Result<void, FileIoError>(ok);
             !kept) {
    written = Err(kept.error().sys());
  } else {
    written = replace(tmp, path, exchange);
  }
  if (!written) (void)::unlink(tmp.c_str());
  return written;
}

Result<void, SysError> write_atomic(const std::filesystem::path& path, const WriteContent& fill,
                                    Durability durability) {
  return write_replacing(path, fill, durability, false);
}

Result<void, SysError> write_atomic_unsynced(const std::filesystem::path& path,
                                             const WriteContent& fill) {
  return write_replacing(path, fill, Durability::None, true);
}

}  // namespace tessaryl::datafile
