// Copying a table directory as files, optionally following the subtables its
// keywords reference. It flushes nothing and copies what is on disk: each
// table directory as one committed state, under a read hold of its
// table.lock against writers of other processes (waiting as an open waits)
// and its commit gate against flushes of this process. The copy is built in
// a hidden sibling of the destination and renamed into place at the end, so
// the destination shows either nothing or the whole copy. Stateless; safe
// from several threads for different destinations.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/value.hpp"
#include "core/tableutil/util_error.hpp"

namespace tessaryl::tableutil {

// Copies the directory `source` to `dest` (both as the caller gave them).
//  - `source` must be a directory (following symbolic links), else NoTable
//    "Table {source} does not exist"; anything at `dest` but an empty
//    directory, even a dangling link, is Exists "Table {dest} already
//    exists": nothing is overwritten.
//  - `dest` equal to `source` or inside it (lexically or after resolving
//    its parent's links) is Invalid; nothing is written.
//  - Missing parents of `dest` are created (and removed again on failure).
// Regular files are copied with copy_file_range and their permission bits;
// subdirectories recursively; entries whose name begins with "." or ends
// in ".lock", symbolic links, special files and a live writer's journal are
// left out. Each copied directory holding table.dat is one committed state
// of that table (its subtables each one of their own) and gets the row
// count its source reports on opening written into its table.dat header
// (best effort).
// With `deep`, the table keywords and private keywords of each copied table
// are walked for subtable references; a reference whose target ("..", "./"
// and "././" resolved and folded) lies inside the source table and is not
// yet in the copy (a subtable reached through a symbolic link) is copied to
// the same place inside the copy and walked in turn. References that leave
// the source table are not followed: the copy never writes outside `dest`.
// Failures: Io with "cannot create {}: {}", "cannot read {}: {}", "cannot
// copy to {}: {}" (paths quoted); no trace of the copy stays behind.
Result<void, UtilError> copy_table(const std::string& source, const std::string& dest, bool deep);

// The stored texts of the Table values of `rec`, nested records walked in
// field order; other values (arrays included) contribute nothing.
void subtable_paths(const record::TableRecord& rec, std::vector<std::string>& out);

// Writes `nrow` over the row-count field of the table.dat at `path` when its
// header is a "Table" object of version 2 (low 32 bits) or 3; false, the
// file untouched, when the header is anything else or the file cannot be
// read or written.
bool patch_row_count(const std::filesystem::path& table_dat, std::uint64_t nrow);

}  // namespace tessaryl::tableutil
