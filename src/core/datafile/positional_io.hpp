// Positional reads and writes of whole spans, retried after EINTR and short
// transfers. No fault injection and no journal: callers add those.
// Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"

namespace tessaryl::datafile {

// Writes all of `bytes` at `offset` of `fd`, at most 1 GiB a call. An
// offset beyond off_t is EFBIG; a write that takes nothing is EIO.
Result<void, SysError> pwrite_full(int fd, std::uint64_t offset, std::span<const std::byte> bytes);

// Fills `out` from `offset` of `fd`; false when the file ends first.
Result<bool, SysError> pread_full(int fd, std::uint64_t offset, std::span<std::byte> out);

}  // namespace tessaryl::datafile
