/*
 * Keeps a lock file attached to the target across StagedDir::publish, or publishes directly under
 * NoLock or when no table is there.
 */
#include "core/table/publish_replacing.hpp"

#include <memory>
#include <mutex>

namespace tessaryl::table {

Result<void, SysError> publish_replacing(StagedDir& staged, const lockfile::LockOptions& options) {
  if (options.mode == lockfile::LockMode::NoLock ||
      occupant_of(staged.target()) != Occupant::Table) {
    return staged.publish();
  }
  TRY_ASSIGN(std::shared_ptr<lockfile::LockFile> file,
             lockfile::posix::attach(staged.target(), options.interval,
                                     lockfile::LockMode::Auto, false));
  bool taken = false;
  {
    // Checking the state and acquiring share one hold of the mutex, so no other holder can change
    // the state in between.
    std::lock_guard<std::mutex> hold(file->mutex());
    if (file->lock_state() != lockfile::LockState::Write) {
      TRY_ASSIGN(const bool got, file->acquire(true, 0));
      if (!got) return Err(SysError::from_text("the table to replace could not be locked"));
      taken = true;
    }
  }
  // Kept, not returned at once, so a lock taken here is released after a failure too.
  auto published = staged.publish();
  if (taken) {
    std::lock_guard<std::mutex> hold(file->mutex());
    (void)file->release();
  }
  return published;
}

}  // namespace tessaryl::table
