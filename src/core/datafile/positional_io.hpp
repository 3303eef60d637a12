// Positional reads and writes of whole spans, retried after EINTR and short
// transfers. No fault injection and no journal: callers add those.
// Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <sys/uio.h>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"

namespace tessaryl::datafile {

// Writes all of `bytes` at `offset` of `fd`, at most 1 GiB a call. An
// offset beyond off_t is EFBIG; a write that takes nothing is EIO.
Result<void, SysError> pwrite_full(int fd, std::uint64_t offset, std::span<const std::byte> bytes);

// Writes all bytes of `iov`, in order, at `offset` of `fd`: one pwritev per
// 1,024 buffers, retried after EINTR and short writes. `iov` is consumed
// (its entries are advanced past what was written).
Result<void, SysError> pwritev_full(int fd, std::uint64_t offset, std::span<iovec> iov);

// The stretches of [from, to) of `fd` that hold data, in ascending order
// (whole pages as the file system reports them); the rest reads as zeros
// from holes. All of what is left from where the file system cannot tell.
std::vector<std::pair<std::uint64_t, std::uint64_t>> data_stretches(int fd, std::uint64_t from,
                                                                    std::uint64_t to);

// Copies `n` bytes at `from` of `src` to `at` of `dst`: in the kernel where it
// can (copy_file_range, which may share blocks), through a buffer of at most
// 1 MiB where the pair of files does not allow it. A source that ends first
// is EIO. The error does not say which side failed; ENOSPC and EFBIG are the
// destination's.
Result<void, SysError> copy_range(int src, std::uint64_t from, int dst, std::uint64_t at,
                                  std::uint64_t n);

// Allocates bytes [at, at + n) of `fd` without changing its size, ahead of
// writes that fill them: writes into allocated room skip the file system's
// block reservation, block by block. Only a help: where it fails (no room,
// no support), the writes find out.
void allocate_room(int fd, std::uint64_t at, std::uint64_t n);

// Fills `out` from `offset` of `fd`; false when the file ends first.
Result<bool, SysError> pread_full(int fd, std::uint64_t offset, std::span<std::byte> out);

}  // namespace tessaryl::datafile
