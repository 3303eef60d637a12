/*
 * Makes uniquely named scratch directories and sees to their removal. Each new path is entered in
 * a process-wide set; the ScratchDir destructor deletes its directory and drops the entry, while
 * cleanup_all deletes whatever is still listed. Directories left by processes that have ended are
 * swept once, before the first one is made in the default location.
 */
#include "core/taql/scratch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace tessaryl::taql {
namespace fs = std::filesystem;
namespace {

struct ScratchSet {
  std::mutex mu;
  std::set<fs::path> paths;
};

// Never destroyed, so a ScratchDir that dies during static destruction can still take the lock.
ScratchSet& scratch_set() {
  static ScratchSet* s = new ScratchSet();  // lives for the process
  return *s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Errors are dropped, as a destructor has no way to report them. After cleanup_all both steps
// simply find nothing to do.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  ScratchSet& s = scratch_set();
  std::lock_guard<std::mutex> hold(s.mu);
  s.paths.erase(path_);
}

fs::path temp_dir() {
  const char* env = std::getenv("TMPDIR");
  return fs::path(env && *env ? env : "/tmp");
}

// After the prefix, "120-55" and "120-55-3" both give 120; "120", "120-55-" and "120-5-6-7" give
// none.
std::optional<std::uint32_t> scratch_owner_pid(std::string_view name) {
  if (!name.starts_with(kScratchPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kScratchPrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash);
  std::string_view tail = rest.substr(dash + 1);
  if (!all_digits(pid)) return std::nullopt;
  const std::size_t dash2 = tail.find('-');
  if (dash2 != std::string_view::npos) {
    if (!all_digits(tail.substr(dash2 + 1))) return std::nullopt;
    tail = tail.substr(0, dash2);
  }
  if (!all_digits(tail)) return std::nullopt;
  std::uint32_t v = 0;
  // The digits are already checked, so this catches overflow: 4294967296 does not fit in 32 bits
  // and gives none.
  auto r = std::from_chars(pid.data(), pid.data() + pid.size(), v);
  if (r.ec != std::errc() || r.ptr != pid.data() + pid.size()) return std::nullopt;
  return v;
}

void sweep_stale(const fs::path& dir, std::chrono::system_clock::time_point now,
                 std::chrono::seconds max_age) {
  std::error_code ec;
  // Without /proc every owner would look dead, so nothing is swept.
  if (!fs::exists("/proc/self", ec)) return;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const uid_t uid = ::getuid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    const std::optional<std::uint32_t> pid = scratch_owner_pid(path.filename().native());
    if (!pid || *pid == self) continue;
    if (fs::exists(fs::path(fmt::format("/proc/{}", *pid)), ec)) continue;
    struct stat st {};
    // lstat: a symbolic link of the scratch form is never followed or removed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
    const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // A directory dated in the future or exactly max_age old is kept.
    if (mtime > now || now - mtime <= max_age) continue;
    std::error_code rm;
    fs::remove_all(path, rm);
  }
}

Result<std::unique_ptr<ScratchDir>, std::string> make_scratch_dir() {
  const fs::path base = temp_dir();
  static std::once_flag swept;
  std::call_once(swept, [&] { sweep_stale(base, std::chrono::system_clock::now()); });
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return make_scratch_dir(base, ns);
}

Result<std::unique_ptr<ScratchDir>, std::string> make_scratch_dir(const fs::path& base,
                                                                  std::int64_t ns) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return Err(fmt::format("{}: {}", base.native(), ec.message()));
  // A negative time becomes 0, since its minus sign would make a name that scratch_owner_pid
  // rejects.
  const std::string stem = fmt::format("{}{}-{}", kScratchPrefix, ::getpid(), ns < 0 ? 0 : ns);
  // mkdir fails on an existing name, so a live result's directory is never
  // taken over or cleared; a collision moves on to the next counter.
  for (int k = 0; k < 1000; ++k) {
    const fs::path path = base / (k == 0 ? stem : fmt::format("{}-{}", stem, k));
    if (::mkdir(path.c_str(), 0777) == 0) {
      {
        ScratchSet& s = scratch_set();
        std::lock_guard<std::mutex> hold(s.mu);
        s.paths.insert(path);
      }
      return std::make_unique<ScratchDir>(path);
    }
    // Only a taken name is worth another try; other errors would meet the next name too.
    if (errno != EEXIST) return Err(fmt::format("{}: {}", path.native(), std::strerror(errno)));
  }
  return Err(fmt::format("{}: no free scratch directory name", (base / stem).native()));
}

std::size_t cleanup_all() {
  std::set<fs::path> paths;
  {
    ScratchSet& s = scratch_set();
    std::lock_guard<std::mutex> hold(s.mu);
    // Taking the set over under the lock lets the slow deletion run without it.
    paths.swap(s.paths);
  }
  std::size_t removed = 0;
  for (const fs::path& p : paths) {
    std::error_code ec;
    // On failure remove_all returns the largest value, not 0, so the error code must be tested
    // too.
    if (fs::remove_all(p, ec) > 0 && !ec) ++removed;
  }
  return removed;
}

}  // namespace tessaryl::taql
