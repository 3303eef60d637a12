// StagedDir: a new directory tree (a table, or a table with its subtables)
// built under a hidden sibling of its target and renamed into place when
// complete. The files are written without syncs of their own; publish()
// makes the whole tree durable in one pass just before the rename, so a
// crash or a killed creator leaves at the target either nothing or the whole
// tree, and an existing path is never replaced. Owns the temporary tree until
// publish(); not synchronised.
//
// The temporary name is ".{name}.staging-{pid}-{n}". A creator that was
// killed leaves its tree behind; begin() removes such trees beside the
// target when their process is gone (see sweep_stale_staging).
#pragma once

#include <filesystem>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"

namespace tessaryl::table {

class StagedDir {
 public:
  // Makes the empty temporary directory beside `target` (absolute), after
  // sweeping stale ones of the same target. Errors: EEXIST when anything is
  // at `target` (also a dangling symbolic link); the mkdir error otherwise
  // (missing parent, no permission); EINVAL for a target without a name.
  static Result<StagedDir, SysError> begin(const std::filesystem::path& target);

  StagedDir(StagedDir&& o) noexcept;
  StagedDir& operator=(StagedDir&&) = delete;
  StagedDir(const StagedDir&) = delete;
  StagedDir& operator=(const StagedDir&) = delete;
  // Removes the temporary tree unless it was published.
  ~StagedDir();

  // Where to build the tree.
  const std::filesystem::path& path() const { return staging_; }
  const std::filesystem::path& target() const { return target_; }

  // Makes the tree durable (datafile::sync_tree), renames it to the target
  // without replacing anything there and syncs the parent. On any failure
  // (EEXIST when the target appeared meanwhile) the tree stays staged, so
  // the destructor removes it.
  Result<void, SysError> publish();

 private:
  StagedDir(std::filesystem::path target, std::filesystem::path staging)
      : target_(std::move(target)), staging_(std::move(staging)) {}

  std::filesystem::path target_;
  std::filesystem::path staging_;
  bool published_ = false;
};

// Removes the trees ".{name}.staging-{pid}-{n}" beside `target` (name its
// last component, pid and n decimal) that creators which were killed left:
// only when the process `pid` does not exist (kill(pid, 0) fails with
// ESRCH), and the entry is a directory (not a symbolic link) owned by this
// user. The removal never follows symbolic links and stays inside the
// entry. Failures are ignored. Answers how many trees were removed.
int sweep_stale_staging(const std::filesystem::path& target);

// A fresh temporary name ".{name}.staging-{pid}-{n}" beside `target`, for
// trees that are built there and then renamed over or exchanged with it by
// other means than publish(); sweep_stale_staging knows the name.
// REQUIRES: target has a last component other than "." and "..".
std::filesystem::path new_staging_path(const std::filesystem::path& target);

}  // namespace tessaryl::table
