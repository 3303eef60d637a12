// Durability in one pass for files written without a sync of their own: the
// writeback of every file is started first, then each file and directory is
// fsynced. The writeback runs for all files at once and, on ext4, only the
// first fsync waits for a journal commit; the others find their inode
// committed already. Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <span>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"

namespace tessaryl::datafile {

// Makes `files` (regular files) and then `dirs` durable. The first failure
// to open or fsync is returned after the rest were still tried; files that
// are gone (ENOENT) are skipped.
Result<void, SysError> sync_files(std::span<const std::filesystem::path> files,
                                  std::span<const std::filesystem::path> dirs);

// Makes every regular file and directory under `root` durable, `root`
// itself last. Symbolic links are not followed. Errors as sync_files.
Result<void, SysError> sync_tree(const std::filesystem::path& root);

// Starts the writeback of the regular files directly in `dir` without
// waiting for it: a writer of a large new tree calls it as it goes, so that
// the sync_tree at its end finds little left to write. Only a hint;
// failures are ignored.
void start_writeback(const std::filesystem::path& dir);

// rename(2) that never replaces what is at `to`: renameat2 with
// RENAME_NOREPLACE, or, on file systems without it, a check just before a
// plain rename. -1 with errno (EEXIST when something is at `to`) on failure.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// fsync of a directory's entries; a failure only weakens what a crash
// leaves, so it is not reported.
void sync_dir(const std::filesystem::path& dir);

}  // namespace tessaryl::datafile
