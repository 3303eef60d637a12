/*
 * Carries begin and publish over to table::StagedDir and table::publish_replacing, and turns their
 * system errors into MsError values that name the target.
 */
#include "core/ms/staged_dir.hpp"

#include <cerrno>

#include "core/table/publish_replacing.hpp"

namespace tessaryl::ms {

namespace fs = std::filesystem;

namespace {

MsError staging_error(const fs::path& target, const SysError& e) {
  // EEXIST alone maps to Exists; every other code ends as a file_system error.
  if (e.code == EEXIST) return MsError::exists(target.native());
  if (e.code == EINVAL) {
    return MsError::file_system(target.native(), "not a path a table can be created at");
  }
  return MsError::file_system(target.native(), e.message());
}

}  // namespace

Result<StagedDir, MsError> StagedDir::begin(const fs::path& target) {
  auto staged = table::StagedDir::begin(target, table::Replace::Table);
  if (!staged) return Err(staging_error(target, staged.error()));
  return StagedDir(std::move(staged).value());
}

Result<void, MsError> StagedDir::publish() {
  auto published = table::publish_replacing(staged_, lockfile::LockOptions{});
  // staged_ is still held after a failure, so its target can name the path here.
  if (!published) return Err(staging_error(staged_.target(), published.error()));
  return {};
}

}  // namespace tessaryl::ms
