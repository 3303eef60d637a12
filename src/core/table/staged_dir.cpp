#include "core/table/staged_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/durable.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/table/table_dat.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> g_staging_seq{0};

constexpr std::string_view kStaging = ".staging-";
// Trees nested deeper than this are not swept (ours are two levels deep).
constexpr int kMaxSweepDepth = 16;

// A non-empty run of decimal digits that fits `T`.
template <class T>
bool parse_decimal(std::string_view s, T& out) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The pid of a staging name ".{name}.staging-{pid}-{n}" of `name`; 0 when
// `entry` does not have exactly that form.
pid_t staging_pid(std::string_view entry, std::string_view name) {
  const std::string prefix = fmt::format(".{}{}", name, kStaging);
  if (!entry.starts_with(prefix)) return 0;
  const std::string_view rest = entry.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return 0;
  pid_t pid = 0;
  unsigned long long n = 0;
  if (!parse_decimal(rest.substr(0, dash), pid) || !parse_decimal(rest.substr(dash + 1), n))
    return 0;
  return pid > 0 ? pid : 0;
}

// The names in the open directory `dir` but "." and "..", at most `limit`
// of them; none when it cannot be listed.
std::optional<std::vector<std::string>> entry_names(int dir, std::size_t limit) {
  const int listing = ::dup(dir);
  if (listing < 0) return std::nullopt;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return std::nullopt;
  }
  // The duplicate shares the directory's read position: start from the top.
  ::rewinddir(d);
  std::vector<std::string> names;
  while (names.size() < limit) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Removes everything inside the open directory `dir`, never following
// symbolic links; false when something could not be removed.
bool remove_contents(int dir, int depth) {
  if (depth > kMaxSweepDepth) return false;
  const auto names = entry_names(dir, std::numeric_limits<std::size_t>::max());
  if (!names) return false;
  bool all = true;
  for (const std::string& n : *names) {
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid() || !remove_contents(sub.get(), depth + 1) ||
          ::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0) {
        all = false;
      }
    } else if (::unlinkat(dir, n.c_str(), 0) != 0) {
      all = false;
    }
  }
  return all;
}

// Whether the open directory `dir` has no entries; false when it cannot
// be listed.
bool is_empty(int dir) {
  const auto names = entry_names(dir, 1);
  return names && names->empty();
}

// Whether the open directory `dir` holds a regular table.dat that parses as
// a table.
bool holds_table(int dir) {
  // Non-blocking, so that a FIFO of that name cannot hold the caller.
  UniqueFd dat(::openat(dir, kTableDatFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!dat.valid() || ::fstat(dat.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto bytes = datafile::Buffer::from_file(std::move(dat));
  return bytes && parse_table_dat(bytes->bytes()).has_value();
}

// What is at `target`; a directory is examined through its descriptor,
// which `opened` receives. A path whose status cannot be taken counts as
// nothing: creating there reports why.
Occupant examine(const fs::path& target, UniqueFd* opened) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return Occupant::Nothing;
  if (!S_ISDIR(st.st_mode)) return Occupant::Other;
  UniqueFd dir(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Occupant::Other;
  const Occupant found = is_empty(dir.get())      ? Occupant::EmptyDir
                         : holds_table(dir.get()) ? Occupant::Table
                                                  : Occupant::Other;
  if (opened) *opened = std::move(dir);
  return found;
}

// Trades `tree` for the table at `target`, whose directory `old` is open.
// Afterwards the old table is at `tree`.
Result<void, SysError> exchange_with_table(const fs::path& tree, const fs::path& target, int old) {
  struct stat held;
  if (::fstat(old, &held) != 0) return Err(SysError::from_errno(errno));
  {
    // Readers of this process never open table.dat of one tree and the
    // data files of the other, and copies take one tree whole.
    const auto gate = flushgate::gate(target);
    const std::unique_lock<flushgate::CommitGate> commit(gate->commits());
    std::unique_lock<flushgate::Gate> hold(*gate);
    if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      return Err(SysError::from_errno(errno));
    }
  }
  // What left the target must be the table examined, not an entry put there
  // since; such an entry goes back.
  struct stat moved;
  if (::lstat(tree.c_str(), &moved) != 0 || moved.st_dev != held.st_dev ||
      moved.st_ino != held.st_ino) {
    (void)::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
    return Err(SysError::from_errno(EEXIST));
  }
  return ok;
}

}  // namespace

int sweep_stale_staging(const fs::path& target) {
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return 0;
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return 0;
  std::vector<std::string> candidates;
  {
    const int listing = ::dup(dir.get());
    if (listing < 0) return 0;
    DIR* d = ::fdopendir(listing);
    if (!d) {
      ::close(listing);
      return 0;
    }
    while (const dirent* e = ::readdir(d)) {
      if (staging_pid(e->d_name, name) != 0) candidates.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  const uid_t me = ::geteuid();
  int removed = 0;
  for (const std::string& entry : candidates) {
    const pid_t pid = staging_pid(entry, name);
    if (pid == ::getpid()) continue;  // another thread's tree in the making
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    UniqueFd tree(
        ::openat(dir.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tree.valid()) continue;
    // The directory opened is the one examined, not one swapped in since.
    struct stat opened;
    if (::fstat(tree.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      continue;
    }
    if (remove_contents(tree.get(), 0) &&
        ::unlinkat(dir.get(), entry.c_str(), AT_REMOVEDIR) == 0) {
      ++removed;
    }
  }
  return removed;
}

fs::path new_staging_path(const fs::path& target) {
  return target.parent_path() / fmt::format(".{}{}{}-{}", target.filename().native(), kStaging,
                                            ::getpid(), ++g_staging_seq);
}

Occupant occupant_of(const fs::path& target) { return examine(target, nullptr); }

Result<void, SysError> move_into_place(const fs::path& tree, const fs::path& target,
                                       Replace replace) {
  UniqueFd old;
  const Occupant found = examine(target, &old);
  switch (found) {
    case Occupant::Nothing:
      if (datafile::rename_no_replace(tree, target) != 0) {
        const int code = errno;
        return Err(SysError::from_errno(code == ENOTEMPTY ? EEXIST : code));
      }
      break;
    case Occupant::EmptyDir:
      // rename(2) replaces a directory only while it is empty, and never a
      // file or a symbolic link.
      if (::rename(tree.c_str(), target.c_str()) != 0) {
        const int code = errno;
        const bool taken = code == ENOTEMPTY || code == EEXIST || code == ENOTDIR;
        return Err(SysError::from_errno(taken ? EEXIST : code));
      }
      break;
    case Occupant::Table:
      if (replace != Replace::Table) return Err(SysError::from_errno(EEXIST));
      TRY(exchange_with_table(tree, target, old.get()));
      break;
    case Occupant::Other:
      return Err(SysError::from_errno(EEXIST));
  }
  datafile::sync_dir(target.has_parent_path() ? target.parent_path() : fs::path("."));
  if (found == Occupant::Table) {
    // Left behind by a failure or a kill, it is a staging tree that a later
    // creation sweeps once this process is gone.
    if (remove_contents(old.get(), 0)) (void)::rmdir(tree.c_str());
  }
  return ok;
}

Result<StagedDir, SysError> StagedDir::begin(const fs::path& target, Replace replace) {
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return Err(SysError::from_errno(EINVAL));
  const Occupant found = occupant_of(target);
  if (found == Occupant::Other || (found == Occupant::Table && replace != Replace::Table)) {
    return Err(SysError::from_errno(EEXIST));
  }
  (void)sweep_stale_staging(target);
  const fs::path staging = new_staging_path(target);
  if (::mkdir(staging.c_str(), 0777) != 0) return Err(SysError::from_errno(errno));
  struct stat st;
  if (::lstat(staging.c_str(), &st) != 0) {
    const int code = errno;
    (void)::rmdir(staging.c_str());
    return Err(SysError::from_errno(code));
  }
  return StagedDir(target, staging, st.st_dev, st.st_ino, replace, found);
}

StagedDir::StagedDir(StagedDir&& o) noexcept
    : target_(std::move(o.target_)),
      staging_(std::move(o.staging_)),
      dev_(o.dev_),
      ino_(o.ino_),
      replace_(o.replace_),
      occupant_(o.occupant_),
      published_(o.published_) {
  o.published_ = true;  // the moved-from object owns nothing
}

StagedDir::~StagedDir() {
  if (published_) return;
  struct stat st;
  if (::lstat(staging_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dev_ ||
      st.st_ino != ino_) {
    return;
  }
  std::error_code ec;
  fs::remove_all(staging_, ec);
}

Result<void, SysError> StagedDir::publish() {
  // Everything in the tree is on disk before the tree has its name, so a
  // crash after the rename cannot show a table with missing or empty files.
  TRY(datafile::sync_tree(staging_));
  TRY(move_into_place(staging_, target_, replace_));
  published_ = true;
  return ok;
}

}  // namespace tessaryl::table
