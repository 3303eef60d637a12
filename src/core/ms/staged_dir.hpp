// StagedDir: a new table directory built under a temporary sibling of its
// target and renamed into place when complete, so that a failure part way
// leaves nothing at the target and nothing beside it, and an existing path is
// never replaced. Owns the temporary tree until publish(); not synchronised.
#pragma once

#include <filesystem>

#include "core/base/result.hpp"
#include "core/ms/ms_error.hpp"

namespace tessaryl::ms {

class StagedDir {
 public:
  // Makes the empty temporary directory "." + name + ".staging-{pid}-{n}"
  // beside `target` (absolute). Errors: Exists when anything is at `target`
  // (also a dangling symbolic link); FileSystem when the temporary directory
  // cannot be made (missing parent, no permission).
  static Result<StagedDir, MsError> begin(const std::filesystem::path& target);

  StagedDir(StagedDir&& o) noexcept;
  StagedDir& operator=(StagedDir&&) = delete;
  StagedDir(const StagedDir&) = delete;
  StagedDir& operator=(const StagedDir&) = delete;
  // Removes the temporary tree unless it was published.
  ~StagedDir();

  // Where to build the tree.
  const std::filesystem::path& path() const { return staging_; }

  // Renames the tree to the target without replacing anything there, its
  // directory entries synced before and the parent's after; on any
  // failure (Exists when the target appeared meanwhile) the tree stays
  // staged, so the destructor removes it.
  Result<void, MsError> publish();

 private:
  StagedDir(std::filesystem::path target, std::filesystem::path staging)
      : target_(std::move(target)), staging_(std::move(staging)) {}

  std::filesystem::path target_;
  std::filesystem::path staging_;
  bool published_ = false;
};

}  // namespace tessaryl::ms
