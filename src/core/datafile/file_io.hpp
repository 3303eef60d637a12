// Positional file access for writers that change data files in place. Errors
// are texts "{path}: {system text}". Thread-safe (no shared state).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"

namespace tessaryl::grow {

// Writes all of `bytes` at `offset` of `fd` (pwrite, retried after EINTR and
// short writes). `path` only names the file in the message.
Result<void, std::string> write_at(int fd, const std::filesystem::path& path, std::uint64_t offset,
                                   std::span<const std::byte> bytes);

// write_at for the bytes of `iov` in order, from `offset` on: journalled as
// one range and written with one call per 1,024 buffers. `iov` is consumed.
Result<void, std::string> write_gathered_at(int fd, const std::filesystem::path& path,
                                            std::uint64_t offset, std::span<iovec> iov);

// Fills `out` from `offset` of `fd` (pread, retried after EINTR and short
// reads); the end of the file before `out` is full is "{path}: unexpected
// end of file".
Result<void, std::string> read_exact_at(int fd, const std::filesystem::path& path,
                                        std::uint64_t offset, std::span<std::byte> out);

// Opens an existing file for reading and writing; never creates it.
Result<UniqueFd, std::string> open_rw(const std::filesystem::path& path);

}  // namespace tessaryl::grow
