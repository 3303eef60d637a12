// FreshDir: a directory made for one run of the self-test or the benchmark
// under the temporary directory, owned by this object and removed with
// everything in it when the object goes. Created exclusively (mkdir, never an
// existing path reused) and removed without following symbolic links, so a
// link planted inside it, or in its place, never leads the removal out of it.
// Not copyable; movable; one owner at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"
#include "core/selftest/selftest_error.hpp"

namespace tessaryl::selftest {

class FreshDir {
 public:
  FreshDir() = default;
  explicit FreshDir(std::filesystem::path path) : path_(std::move(path)) {}
  FreshDir(FreshDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  FreshDir& operator=(FreshDir&& o) noexcept;
  FreshDir(const FreshDir&) = delete;
  FreshDir& operator=(const FreshDir&) = delete;
  // Removes the directory tree; failures are ignored.
  ~FreshDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Removes the tree now (failures ignored); afterwards the object owns
  // nothing.
  void remove();

 private:
  std::filesystem::path path_;
};

// The temporary directory: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// The directory name "{prefix}{pid}-{ns}-{label}": the process id, `ns` the
// nanoseconds within the current second (0 for a negative clock reading).
std::string stamped_name(std::string_view prefix, std::int64_t pid, std::int64_t ns,
                         std::string_view label);

// The nanoseconds within the current second of the wall clock; 0 when the
// clock reads before 1970-01-01.
std::int64_t wall_clock_subsecond_ns();

// Creates `base`/`name` with mode 0700; when that name is taken (by anything,
// a symbolic link included) tries "{name}-1", "{name}-2", ... instead. Never
// creates `base` itself. Fails with the path and the system's text.
Result<FreshDir, SelftestError> make_fresh_dir(const std::filesystem::path& base,
                                               const std::string& name);

}  // namespace tessaryl::selftest
