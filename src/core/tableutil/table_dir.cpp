#include "core/tableutil/table_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/base/unique_fd.hpp"
#include "core/record/paths.hpp"
#include "core/table/staged_dir.hpp"
#include "core/table/table.hpp"

namespace fs = std::filesystem;

namespace tessaryl::tableutil {
namespace {

std::atomic<std::uint64_t> g_sibling_seq{0};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Removes the entry `name` of the open directory `at`, a directory with
// everything in it; symbolic links are removed, never followed. Works
// through descriptors, so the depth of the tree is not bounded by the
// length of a path. Returns 0 or the errno of the first failure.
int remove_at(int at, const char* name) {
  if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  int failed = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0 && failed == 0) failed = errno;
      break;
    }
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (const int r = remove_at(fd, e->d_name); r != 0 && failed == 0) failed = r;
  }
  dir.reset();
  if (::unlinkat(at, name, AT_REMOVEDIR) != 0 && failed == 0) failed = errno;
  return failed;
}

}  // namespace

bool looks_like_table(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const fs::path dat = path / "table.dat";
  return ::stat(dat.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool proves_table(const fs::path& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const fs::path dat = path / "table.dat";
  return ::lstat(dat.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path clean_absolute(const fs::path& path) {
  // absolute_dir resolves ".." against the real directories, as the system
  // would; the lexical pass then drops any trailing separator.
  return record::lexical_normalize(table::absolute_dir(path));
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path temp_sibling(const fs::path& target, const std::string& purpose) {
  const std::string name = target.filename().string();
  for (;;) {
    const std::uint64_t n = g_sibling_seq.fetch_add(1, std::memory_order_relaxed);
    fs::path candidate = target.parent_path() /
                         ("." + name + ".tessaryl-" + purpose + "-" +
                          std::to_string(::getpid()) + "-" + std::to_string(n));
    // Taken names are skipped; any other answer (free, or a parent that
    // cannot hold it) ends the search: creating it reports the failure.
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

bool free_for_table(const fs::path& path) {
  const table::Occupant at = table::occupant_of(path);
  return at == table::Occupant::Nothing || at == table::Occupant::EmptyDir;
}

Result<void, SysError> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS) return Err(SysError::from_errno(e));
  // A file system without RENAME_NOREPLACE: a directory rename still never
  // replaces a non-empty directory, and an existing path is checked first.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return Err(SysError::from_errno(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(SysError::from_errno(errno));
  return ok;
}

Result<void, SysError> remove_tree(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Err(SysError::from_errno(errno));
  if (const int e = remove_at(dir.get(), path.filename().c_str()); e != 0) {
    return Err(SysError::from_errno(e));
  }
  return ok;
}

}  // namespace tessaryl::tableutil
