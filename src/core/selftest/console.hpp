// Writing text straight to the process's standard output (file descriptor
// 1), bypassing any buffering above it. Safe from any thread; concurrent
// writers may interleave whole chunks.
#pragma once

#include <string_view>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"

namespace tessaryl::selftest {

// Writes all of `text` to descriptor 1, resuming after partial writes and
// interruptions; fails with the first other error (a closed descriptor, a
// broken pipe).
Result<void, SysError> write_stdout(std::string_view text);

}  // namespace tessaryl::selftest
