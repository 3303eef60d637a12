// StagedDir: a new table directory built under a temporary sibling of its
// target and renamed into place when complete, so that a failure part way
// leaves the target as it was and nothing beside it. Nothing, an empty
// directory or a table (which the new tree replaces whole, as the table
// factory replaces one) is ever replaced. table::StagedDir with this layer's
// errors. Owns the temporary tree until publish(); not synchronised.
#pragma once

#include <filesystem>

#include "core/base/result.hpp"
#include "core/ms/ms_error.hpp"
#include "core/table/staged_dir.hpp"

namespace tessaryl::ms {

class StagedDir {
 public:
  // Makes the empty temporary directory "." + name + ".staging-{pid}-{n}"
  // beside `target` (absolute). Errors: Exists when anything but nothing, an
  // empty directory or a table is at `target` (also a dangling symbolic
  // link); FileSystem when the temporary directory cannot be made (missing
  // parent, no permission).
  static Result<StagedDir, MsError> begin(const std::filesystem::path& target);

  StagedDir(StagedDir&& o) noexcept = default;
  StagedDir& operator=(StagedDir&&) = delete;
  StagedDir(const StagedDir&) = delete;
  StagedDir& operator=(const StagedDir&) = delete;
  // Removes the temporary tree unless it was published.
  ~StagedDir() = default;

  // Where to build the tree.
  const std::filesystem::path& path() const { return staged_.path(); }

  // Makes the tree durable in one pass and moves it to the target: renamed
  // there when nothing or an empty directory is there, exchanged with a
  // table there under that table's write lock, after which the former
  // table, its subtables with it, is removed. On any failure (Exists when
  // something else appeared there meanwhile) the tree stays staged, so the
  // destructor removes it, and the target keeps what it held.
  Result<void, MsError> publish();

 private:
  explicit StagedDir(table::StagedDir staged) : staged_(std::move(staged)) {}

  table::StagedDir staged_;
};

}  // namespace tessaryl::ms
