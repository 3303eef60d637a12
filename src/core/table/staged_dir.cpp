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
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/datafile/durable.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> g_staging_seq{0};

constexpr std::string_view kStaging = ".staging-";
// Trees nested deeper than this are not swept (ours are two levels deep).
constexpr int kMaxSweepDepth = 16;

bool something_at(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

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

// Removes everything inside the open directory `dir`, never following
// symbolic links; false when something could not be removed.
bool remove_contents(int dir, int depth) {
  if (depth > kMaxSweepDepth) return false;
  const int listing = ::dup(dir);
  if (listing < 0) return false;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  bool all = true;
  for (const std::string& n : names) {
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

Result<StagedDir, SysError> StagedDir::begin(const fs::path& target) {
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..") return Err(SysError::from_errno(EINVAL));
  if (something_at(target)) return Err(SysError::from_errno(EEXIST));
  (void)sweep_stale_staging(target);
  const fs::path staging = new_staging_path(target);
  if (::mkdir(staging.c_str(), 0777) != 0) return Err(SysError::from_errno(errno));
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

Result<void, SysError> StagedDir::publish() {
  // Everything in the tree is on disk before the tree has its name, so a
  // crash after the rename cannot show a table with missing or empty files.
  TRY(datafile::sync_tree(staging_));
  if (datafile::rename_no_replace(staging_, target_) != 0) {
    const int code = errno;
    return Err(SysError::from_errno(code == ENOTEMPTY ? EEXIST : code));
  }
  published_ = true;
  datafile::sync_dir(target_.parent_path());
  return ok;
}

}  // namespace tessaryl::table
