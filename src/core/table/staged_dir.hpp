// StagedDir: a new directory tree (a table, or a table with its subtables)
// built under a hidden sibling of its target and renamed into place when
// complete. The files are written without syncs of their own; publish()
// makes the whole tree durable in one pass just before the rename, so a
// crash or a killed creator leaves at the target either what was there or
// the whole new tree. Only nothing, an empty directory or (when the creator
// asks for it) a table is ever replaced. Owns the temporary tree until
// publish(); not synchronised.
//
// The temporary name is ".{name}.staging-{pid}-{n}". A creator that was
// killed leaves its tree behind (or, replacing a table, the old table under
// that name); begin() removes such trees beside the target when their
// process is gone (see sweep_stale_staging).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"

namespace tessaryl::table {

// What stands at the path of a new table.
enum class Occupant : std::uint8_t {
  Nothing,   // no entry at all
  EmptyDir,  // an empty directory (not a symbolic link): nothing to lose
  Table,     // a directory (not a symbolic link) whose table.dat reads as a table
  Other,     // anything else: a file, a symbolic link, a directory with other content
};

// What is at `target` now; an entry that cannot be examined is Other.
Occupant occupant_of(const std::filesystem::path& target);

// Whether a new tree may take the place of a table.
enum class Replace : bool { Never, Table };

// Renames the finished tree `tree` to `target` (its sibling), looking at what
// is there at this moment: nothing is never replaced (renameat2 without
// replace), an empty directory is replaced by a plain rename (which fails
// once it is not empty), and with Replace::Table a table trades places with
// the tree in one step (renameat2 RENAME_EXCHANGE, under the target's flush
// gate); the old table, now under the name `tree`, is then removed without
// following symbolic links. At every moment the target holds the old entry
// or the new tree. Syncs the parent after the rename; the tree itself must
// be durable already. Errors: EEXIST when anything else is at `target` (also
// when it changed while this ran); the rename's error otherwise (EINVAL on a
// file system that cannot exchange directories; the table is then kept).
Result<void, SysError> move_into_place(const std::filesystem::path& tree,
                                       const std::filesystem::path& target, Replace replace);

class StagedDir {
 public:
  // Makes the empty temporary directory beside `target` (absolute), after
  // sweeping stale ones of the same target. Errors: EEXIST when `target`
  // holds anything but nothing, an empty directory or, with Replace::Table,
  // a table (a dangling symbolic link too); the mkdir error otherwise
  // (missing parent, no permission); EINVAL for a target without a name.
  static Result<StagedDir, SysError> begin(const std::filesystem::path& target,
                                           Replace replace = Replace::Never);

  StagedDir(StagedDir&& o) noexcept;
  StagedDir& operator=(StagedDir&&) = delete;
  StagedDir(const StagedDir&) = delete;
  StagedDir& operator=(const StagedDir&) = delete;
  // Removes the temporary tree unless it was published (and only the
  // directory made by begin(), never an entry that took its name).
  ~StagedDir();

  // Where to build the tree.
  const std::filesystem::path& path() const { return staging_; }
  const std::filesystem::path& target() const { return target_; }
  // What begin() found at the target.
  Occupant occupant() const { return occupant_; }

  // Makes the tree durable (datafile::sync_tree) and moves it into place
  // with move_into_place. On any failure (EEXIST when the target changed
  // meanwhile to something not to be replaced) the tree stays staged, so the
  // destructor removes it.
  Result<void, SysError> publish();

 private:
  StagedDir(std::filesystem::path target, std::filesystem::path staging, std::uint64_t dev,
            std::uint64_t ino, Replace replace, Occupant occupant)
      : target_(std::move(target)),
        staging_(std::move(staging)),
        dev_(dev),
        ino_(ino),
        replace_(replace),
        occupant_(occupant) {}

  std::filesystem::path target_;
  std::filesystem::path staging_;
  // The temporary directory's identity: only that directory is removed.
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  Replace replace_ = Replace::Never;
  Occupant occupant_ = Occupant::Nothing;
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
