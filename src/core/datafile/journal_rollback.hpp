// Rolling a journal back: its records undone newest first, the files it
// names restored to what they held before the flush, then the journal, its
// side files and the backups it names removed. Serves a flush that failed
// and the hot journal of a writer that died.
#pragma once

#include <filesystem>

#include "core/base/result.hpp"
#include "core/datafile/file_io_error.hpp"

namespace tessaryl::datafile {

// Rolls back the hot journal of `dir`, if there is one: answers true when a
// journal was rolled back, false when there is none or a live writer holds
// it. Takes the directory's flush gate for writing while it restores files.
Result<bool, FileIoError> recover_journal(const std::filesystem::path& dir);

namespace journal_rollback {

// Undoes the records of the journal at `fd` (newest first), syncs what it
// restored and removes the journal and the backups it names. The caller
// holds the directory's flush gate for writing.
Result<void, FileIoError> undo(const std::filesystem::path& dir, int fd,
                               const std::filesystem::path& journal_path);

}  // namespace journal_rollback
}  // namespace tessaryl::datafile
