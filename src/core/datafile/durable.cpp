/*
 * Makes files and directories durable, and renames without replacing. sync_tree collects the paths
 * under a root and passes them to sync_files, which starts writeback on the files, fsyncs them,
 * and then turns to the directories, so that entries are synced after the content they name.
 * start_writeback gives the same early push to a single directory and waits for nothing.
 */
#include "core/datafile/durable.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "core/base/unique_fd.hpp"

namespace tessaryl::datafile {

namespace fs = std::filesystem;

namespace {

UniqueFd open_for_sync(const fs::path& p, bool dir) {
  // With O_NOFOLLOW a symbolic link as the last part of the path fails to open, so its target is
  // not synced in its place.
  return open_fd(p, O_RDONLY | O_NOFOLLOW | (dir ? O_DIRECTORY : 0));
}

int fsync_retrying(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

void note(std::optional<SysError>& first, int code) {
  // Later failures are dropped, so the caller sees the one that came first while the loops go on.
  if (!first) first = SysError::from_errno(code);
}

}  // namespace

Result<void, SysError> sync_files(std::span<const fs::path> files, std::span<const fs::path> dirs) {
  std::optional<SysError> first;
  std::vector<UniqueFd> open;
  open.reserve(files.size());
  for (const fs::path& f : files) {
    UniqueFd fd = open_for_sync(f, false);
    if (!fd.valid()) {
      if (errno != ENOENT) note(first, errno);
      continue;
    }
    // Only a hint: the fsync below is what makes the data durable.
    (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // The descriptor stays open until the fsync loop, so that loop syncs the same file even if its
    // name has changed meanwhile.
    open.push_back(std::move(fd));
  }
  for (UniqueFd& fd : open) {
    if (fsync_retrying(fd.get()) != 0) note(first, errno);
  }
  for (const fs::path& d : dirs) {
    UniqueFd fd = open_for_sync(d, true);
    if (!fd.valid()) {
      // Unlike a file, a directory that is gone counts as a failure.
      note(first, errno);
      continue;
    }
    // Some file systems do not sync directories (EINVAL); nothing to do there.
    if (fsync_retrying(fd.get()) != 0 && errno != EINVAL) note(first, errno);
  }
  if (first) return Err(std::move(*first));
  return ok;
}

Result<void, SysError> sync_tree(const fs::path& root) {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return Err(SysError::from_errno(ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Err(SysError::from_errno(ec.value()));
    // Looks at the entry itself, so a symbolic link is neither a regular file nor a directory here
    // and is left out.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return Err(SysError::from_errno(ec.value()));
    if (fs::is_regular_file(st)) {
      files.push_back(it->path());
    } else if (fs::is_directory(st)) {
      dirs.push_back(it->path());
    }
  }
  // Deepest first, so that a directory is synced after what it holds.
  std::reverse(dirs.begin(), dirs.end());
  // The iterator does not list the root, so it is added after the reversal to come last: a, a/b is
  // synced as a/b, a, root.
  dirs.push_back(root);
  return sync_files(files, dirs);
}

void start_writeback(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || ec) continue;
    UniqueFd fd = open_for_sync(it->path(), false);
    if (fd.valid()) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two codes mean that the flag or the call is not supported; another one, such as
  // EEXIST, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  // lstat also finds a symbolic link whose target is missing, which a plain rename would replace.
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

void sync_dir(const fs::path& dir) {
  UniqueFd fd = open_for_sync(dir, true);
  if (fd.valid()) (void)fsync_retrying(fd.get());
}

}  // namespace tessaryl::datafile
