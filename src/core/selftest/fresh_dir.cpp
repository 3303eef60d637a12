#include "core/selftest/fresh_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/tableutil/table_dir.hpp"

namespace fs = std::filesystem;

namespace tessaryl::selftest {

FreshDir& FreshDir::operator=(FreshDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

void FreshDir::remove() {
  if (path_.empty()) return;
  // Works on the entry itself (unlinkat, O_NOFOLLOW below it): should the
  // directory have been replaced by a link, only the link goes.
  (void)tableutil::remove_tree(path_);
  path_.clear();
}

fs::path temp_dir() {
  const char* env = std::getenv("TMPDIR");
  return fs::path(env && *env ? env : "/tmp");
}

std::string stamped_name(std::string_view prefix, std::int64_t pid, std::int64_t ns,
                         std::string_view label) {
  return fmt::format("{}{}-{}-{}", prefix, pid, ns < 0 ? 0 : ns, label);
}

std::int64_t wall_clock_subsecond_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : ns % 1'000'000'000;
}

Result<FreshDir, SelftestError> make_fresh_dir(const fs::path& base, const std::string& name) {
  // mkdir fails on any existing entry, a dangling link included, so the
  // directory is always one this call made; a taken name moves on.
  constexpr int kAttempts = 1000;
  fs::path path;
  for (int k = 0; k < kAttempts; ++k) {
    path = base / (k == 0 ? name : fmt::format("{}-{}", name, k));
    if (::mkdir(path.c_str(), 0700) == 0) return FreshDir(path);
    if (errno != EEXIST) return Err(SelftestError{path.native(), SysError::from_errno(errno)});
  }
  return Err(SelftestError{path.native(), SysError::from_text("no free directory name")});
}

}  // namespace tessaryl::selftest
