// Row-count patching of table.lock's change record. Goes through this
// process's LockFile of the directory when there is one; otherwise patches
// the file's bytes directly. Thread-safe (the LockFile's mutex is taken).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/base/result.hpp"

namespace tessaryl::grow {

// Sets the row count of the change record in dir/table.lock; every other
// field keeps its value. A missing file or record is left alone (success).
// Errors are texts "{table.lock path}: {reason}".
Result<void, std::string> patch_lock_nrrow(const std::filesystem::path& dir, std::uint64_t nrow);

}  // namespace tessaryl::grow
