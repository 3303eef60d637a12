// Deleting a table directory. Stateless; callers serialise deletes of one
// path themselves.
#pragma once

#include <string>

#include "core/base/result.hpp"
#include "core/tableutil/util_error.hpp"

namespace tessaryl::tableutil {

// Removes the table at `path` (as given by the caller, relative to the
// current directory). Only a table is ever removed: `path` itself must be a
// directory (not a symbolic link) holding a regular file table.dat,
// otherwise NoTable "Table {path} does not exist" and nothing is touched.
// The directory is first renamed to a hidden sibling, so the name is free at
// once and no half-removed table stays under it, then removed without
// following symbolic links. Failures: Io "cannot delete {path}: {system
// text}" (after the rename, the hidden sibling may remain).
Result<void, UtilError> delete_table(const std::string& path);

}  // namespace tessaryl::tableutil
