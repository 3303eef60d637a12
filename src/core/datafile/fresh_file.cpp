#include "core/datafile/fresh_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <utility>

#include "core/datafile/byte_ranges.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/journal_io.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_fault.hpp"

namespace tessaryl::datafile {
namespace {

namespace fs = std::filesystem;
using journal_io::errno_error;

thread_local std::span<const std::unique_ptr<FreshFile>> ACTIVE;
std::atomic<std::uint64_t> FRESH_SEQ{0};

}  // namespace

FreshFile::FreshFile(fs::path path, fs::path tmp, UniqueFd old_fd, UniqueFd new_fd,
                     std::uint64_t old_length)
    : path_(std::move(path)),
      tmp_(std::move(tmp)),
      old_fd_(std::move(old_fd)),
      new_fd_(std::move(new_fd)),
      old_length_(old_length) {}

FreshFile::~FreshFile() {
  if (!committed_ && (!prepared_ || named_here_)) (void)::unlink(tmp_.c_str());
}

namespace {

// The name of a new file beside `path`: ".{name}.tessaryl-tmp-{pid}-fresh{n}".
fs::path fresh_name(const fs::path& path) {
  return path.parent_path() / fmt::format(".{}.tessaryl-tmp-{}-fresh{}", path.filename().native(),
                                          static_cast<long long>(::getpid()),
                                          FRESH_SEQ.fetch_add(1, std::memory_order_relaxed));
}

// Gives the file without a name open as `fd` a fresh name beside `path`;
// none when it cannot be named (no /proc, a file that had a name before).
std::optional<fs::path> name_unnamed(int fd, const fs::path& path) {
  // A file that has a name already (a data file now) is never given another.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string from = fmt::format("/proc/self/fd/{}", fd);
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path name = fresh_name(path);
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
      return name;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool FreshFile::prepared_at(std::uint64_t at, const void* bytes, std::uint64_t n) const {
  return prepared_ && at <= prepared_->length && n <= prepared_->length - at &&
         static_cast<const std::byte*>(bytes) == prepared_->base + at;
}

Result<std::unique_ptr<FreshFile>, FileIoError> FreshFile::open(const fs::path& path,
                                                                const Prepared* prepared) {
  if (has_nul(path)) return Err(FileIoError(path, nul_in_path_error()));
  UniqueFd old_fd = open_fd(path, O_RDONLY | O_NOFOLLOW);
  if (!old_fd.valid()) return Err(errno_error(path, errno));
  struct stat st {};
  if (::fstat(old_fd.get(), &st) != 0) return Err(errno_error(path, errno));
  if (!S_ISREG(st.st_mode)) return Err(errno_error(path, EINVAL));
  std::optional<fs::path> named_here;
  if (prepared && prepared->length <= static_cast<std::uint64_t>(st.st_size) &&
      prepared->path.empty())
    named_here = name_unnamed(prepared->fd, path);
  const fs::path prepared_path = named_here ? *named_here : prepared ? prepared->path : fs::path();
  if (prepared && prepared->length <= static_cast<std::uint64_t>(st.st_size) &&
      !prepared_path.empty() && prepared_path.parent_path() == path.parent_path()) {
    // Taken only while its name still leads to it.
    struct stat named {};
    struct stat held {};
    if (::stat(prepared_path.c_str(), &named) == 0 && ::fstat(prepared->fd, &held) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino && S_ISREG(held.st_mode)) {
      auto f = std::unique_ptr<FreshFile>(new FreshFile(path, prepared_path, std::move(old_fd),
                                                        UniqueFd(),
                                                        static_cast<std::uint64_t>(st.st_size)));
      f->prepared_ = *prepared;
      f->prepared_->path = prepared_path;
      f->named_here_ = named_here.has_value();
      f->new_fd_ = UniqueFd(::fcntl(prepared->fd, F_DUPFD_CLOEXEC, 0));
      if (!f->new_fd_.valid()) return Err(errno_error(prepared_path, errno));
      if (held.st_size < st.st_size && ::ftruncate(f->new_fd_.get(), st.st_size) != 0)
        return Err(errno_error(prepared_path, errno));
      return f;
    }
  }
  if (named_here) (void)::unlink(named_here->c_str());
  UniqueFd new_fd;
  fs::path tmp;
  // A name left by a dead process (or planted) is skipped, never opened.
  for (int attempt = 0; attempt < 16 && !new_fd.valid(); ++attempt) {
    tmp = fresh_name(path);
    new_fd = open_fd(tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, st.st_mode & 07777);
    if (!new_fd.valid() && errno != EEXIST) return Err(errno_error(tmp, errno));
  }
  if (!new_fd.valid()) return Err(errno_error(tmp, EEXIST));
  if (::ftruncate(new_fd.get(), st.st_size) != 0) {
    const int err = errno;
    (void)::unlink(tmp.c_str());
    return Err(errno_error(tmp, err));
  }
  return std::unique_ptr<FreshFile>(new FreshFile(path, std::move(tmp), std::move(old_fd),
                                                  std::move(new_fd),
                                                  static_cast<std::uint64_t>(st.st_size)));
}

Result<void, FileIoError> FreshFile::write(std::uint64_t at, std::span<const std::byte> bytes) {
  if (bytes.empty()) return ok;
  if (auto fault = write_fault::check()) return Err(FileIoError(path_, *fault));
  if (!prepared_at(at, bytes.data(), bytes.size())) {
    if (auto w = pwrite_full(new_fd_.get(), at, bytes); !w)
      return Err(FileIoError(path_, w.error()));
  }
  add_range(written_, at, at + bytes.size());
  return ok;
}

Result<void, FileIoError> FreshFile::write_gathered(std::uint64_t at, std::span<iovec> iov) {
  std::uint64_t n = 0;
  for (const iovec& v : iov) n += v.iov_len;
  if (n == 0) return ok;
  if (auto fault = write_fault::check()) return Err(FileIoError(path_, *fault));
  if (!prepared_) {
    if (auto w = pwritev_full(new_fd_.get(), at, iov); !w)
      return Err(FileIoError(path_, w.error()));
    add_range(written_, at, at + n);
    return ok;
  }
  // Buffers already in the prepared file where they go are skipped; runs of
  // the others are written together.
  std::uint64_t pos = at;
  std::size_t i = 0;
  while (i < iov.size()) {
    if (prepared_at(pos, iov[i].iov_base, iov[i].iov_len)) {
      pos += iov[i].iov_len;
      ++i;
      continue;
    }
    std::size_t j = i;
    std::uint64_t len = 0;
    while (j < iov.size() && !prepared_at(pos + len, iov[j].iov_base, iov[j].iov_len))
      len += iov[j++].iov_len;
    if (auto w = pwritev_full(new_fd_.get(), pos, iov.subspan(i, j - i)); !w)
      return Err(FileIoError(path_, w.error()));
    pos += len;
    i = j;
  }
  add_range(written_, at, at + n);
  return ok;
}

Result<bool, FileIoError> FreshFile::read(std::uint64_t at, std::span<std::byte> out) {
  const std::uint64_t end = at + out.size();
  std::uint64_t pos = at;
  auto it = written_.upper_bound(at);
  if (it != written_.begin() && std::prev(it)->second > at) --it;
  while (pos < end) {
    // From the new file where this flush wrote, from the old one up to the
    // next written range otherwise.
    const bool fresh = it != written_.end() && it->first <= pos;
    const std::uint64_t stop =
        fresh ? std::min(end, it->second)
              : std::min(end, it != written_.end() ? it->first : end);
    const int fd = fresh ? new_fd_.get() : old_fd_.get();
    auto got = pread_full(fd, pos, out.subspan(pos - at, stop - pos));
    if (!got) return Err(FileIoError(path_, got.error()));
    if (!*got) return false;
    if (fresh) ++it;
    pos = stop;
  }
  return true;
}

Result<void, FileIoError> FreshFile::copy_from_old(std::uint64_t from, std::uint64_t to) {
  // Only where the old file holds data: its holes stay holes.
  for (const auto& [a, b] : data_stretches(old_fd_.get(), from, to)) {
    if (auto c = copy_range(old_fd_.get(), a, new_fd_.get(), a, b - a); !c)
      return Err(FileIoError(path_, std::move(c.error())));
  }
  return ok;
}

Result<void, FileIoError> FreshFile::commit() {
  TRY(complete());
  return put();
}

Result<void, FileIoError> FreshFile::complete() {
  for (const auto& [a, b] : uncovered(written_, 0, old_length_)) TRY(copy_from_old(a, b));
  return ok;
}

Result<void, FileIoError> FreshFile::put() {
  if (auto fault = write_fault::check()) return Err(FileIoError(path_, *fault));
  if (Journal* j = journal_for(path_)) TRY(j->before_replace(path_));
  // Exchanged rather than renamed over: ext4 writes out the data of a file
  // renamed over another before the next commit of its own journal, which
  // the next sync of any file then waits for; a flush in place is not synced.
  // The old file, now under the temporary name, is removed (the journal
  // keeps its own link to it until the flush commits).
  if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) {
    committed_ = true;
    (void)::unlink(tmp_.c_str());
    return ok;
  }
  if (errno != EINVAL && errno != ENOSYS) return Err(errno_error(path_, errno));
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return Err(errno_error(path_, errno));
  committed_ = true;
  return ok;
}

FreshScope::FreshScope(std::span<const std::unique_ptr<FreshFile>> files)
    : previous_(std::exchange(ACTIVE, files)) {}
FreshScope::~FreshScope() { ACTIVE = previous_; }

FreshFile* fresh_for(const fs::path& path) {
  for (const auto& f : ACTIVE)
    if (f && f->path() == path) return f.get();
  return nullptr;
}

}  // namespace tessaryl::datafile
