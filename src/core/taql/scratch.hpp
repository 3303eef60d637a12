// Scratch directories of result tables: "tessaryl-taql-{pid}-{ns}" under the
// temporary directory ($TMPDIR, else /tmp), created exclusively, recorded in
// a process-wide set and removed when their ScratchDir goes, at cleanup_all,
// or, once their process has died and a day has passed, by the sweep of a
// later process. Thread-safe: the set is guarded by its own mutex, held only
// while a path goes in or out.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base/result.hpp"

namespace tessaryl::taql {

inline constexpr std::string_view kScratchPrefix = "tessaryl-taql-";

class ScratchDir {
 public:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Removes the directory and everything in it (failures ignored), then its
  // entry in the process's set.
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The temporary directory: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// Creates a new scratch directory (and missing parents of the temporary
// directory). Never reuses or clears an existing path: a name that exists
// already is retried with a counter. Runs the stale sweep first, once per
// process. The error is the system's message with the path.
Result<std::unique_ptr<ScratchDir>, std::string> make_scratch_dir();
// The same under `base` with the clock reading `ns` (nanoseconds since the
// epoch) and without the sweep.
Result<std::unique_ptr<ScratchDir>, std::string> make_scratch_dir(const std::filesystem::path& base,
                                                                  std::int64_t ns);

// Removes every directory still in the set; returns how many went.
std::size_t cleanup_all();

// Whether `name` has the scratch form: the prefix, a decimal process id, "-",
// decimal digits, optionally "-" and a counter; the process id when it has.
std::optional<std::uint32_t> scratch_owner_pid(std::string_view name);

// Removes entries of `dir` that are scratch directories of dead processes:
// of the scratch name form, real directories (not symbolic links) owned by
// this user, whose process id is not this process's and has no /proc entry,
// last modified more than `max_age` before `now`. Failures are ignored.
void sweep_stale(const std::filesystem::path& dir, std::chrono::system_clock::time_point now,
                 std::chrono::seconds max_age = std::chrono::seconds(86400));

}  // namespace tessaryl::taql
