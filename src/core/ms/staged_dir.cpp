#include "core/ms/staged_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace tessaryl::ms {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> g_staging_seq{0};

std::string errno_text(int code) { return std::generic_category().message(code); }

bool something_at(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// rename(2) that refuses to replace: renameat2 with RENAME_NOREPLACE, or,
// on file systems without it, a link-free check just before a plain rename.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (something_at(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// Makes the entries of a directory durable; a failure only weakens what a
// crash leaves, so it is not reported.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<StagedDir, MsError> StagedDir::begin(const fs::path& target) {
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") {
    return Err(MsError::file_system(target.native(), "not a path a table can be created at"));
  }
  if (something_at(target)) return Err(MsError::exists(target.native()));
  const fs::path staging =
      target.parent_path() / fmt::format(".{}.staging-{}-{}", name, ::getpid(), ++g_staging_seq);
  if (::mkdir(staging.c_str(), 0777) != 0) {
    const int code = errno;
    return Err(MsError::file_system(target.native(), errno_text(code)));
  }
  return StagedDir(target, staging);
}

StagedDir::StagedDir(StagedDir&& o) noexcept
    : target_(std::move(o.target_)), staging_(std::move(o.staging_)), published_(o.published_) {
  o.published_ = true;  // the moved-from object owns nothing
}

StagedDir::~StagedDir() {
  if (published_) return;
  std::error_code ec;
  fs::remove_all(staging_, ec);
}

Result<void, MsError> StagedDir::publish() {
  // The tree's own entries first, so that a crash after the rename cannot
  // show the table without its subtables.
  sync_dir(staging_);
  if (rename_no_replace(staging_, target_) != 0) {
    const int code = errno;
    if (code == EEXIST || code == ENOTEMPTY) return Err(MsError::exists(target_.native()));
    return Err(MsError::file_system(target_.native(), errno_text(code)));
  }
  published_ = true;
  sync_dir(target_.parent_path());
  return {};
}

}  // namespace tessaryl::ms
