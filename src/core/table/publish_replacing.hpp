// Publishing a staged table tree in place of a table that other processes
// may have open: the table being replaced is write-locked for the exchange,
// so that no writer is in the middle of a flush when the two trade places.
// Stateless; call from any thread.
#pragma once

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"
#include "core/lockfile/lock_file.hpp"
#include "core/table/staged_dir.hpp"

namespace tessaryl::table {

// Publishes `staged` (StagedDir::publish). When a table is at its target,
// takes that table's write lock first, waiting while another process holds
// a lock on it (unless `options` say nolock, or this process holds the write
// lock already), and releases it after. Errors: those of publish; the lock
// file's errors. The tree stays staged on any failure.
Result<void, SysError> publish_replacing(StagedDir& staged, const lockfile::LockOptions& options);

}  // namespace tessaryl::table
