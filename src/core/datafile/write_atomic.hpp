// write_atomic: replaces a whole file so that readers see either the old file
// or the complete new one. Safe to call from several threads at once, also for
// one target: each call writes a temporary file of its own and the later
// rename wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"

namespace tessaryl::datafile {

enum class Durability {
  None,   // no fsync at all
  Fsync,  // fsync the new content before the rename, so a crash can leave the
          // old file or the new one but never an empty or partial one
};

// Attempts at a fresh temporary name before giving up with EEXIST.
inline constexpr int kWriteAtomicAttempts = 16;

// Writes `bytes` to ".{name}.tessaryl-tmp-{pid}-{n}" beside `path` (created
// exclusively, mode 0666 less the umask; n from a process-wide counter, the
// next n taken when the name is occupied) and renames it over `path`. `name`
// is the path's last component, or "file" when that is not an ordinary name.
// On failure the target is unchanged and the temporary file is removed.
Result<void, SysError> write_atomic(const std::filesystem::path& path,
                                    std::span<const std::byte> bytes,
                                    Durability durability = Durability::None);

// Writes the content of a new file through its descriptor (open for
// writing, empty).
using WriteContent = std::function<Result<void, SysError>(int fd)>;

// Writes all of `bytes` at the descriptor's position, retrying after EINTR
// and short writes; the test hook of write_fault applies.
Result<void, SysError> write_all(int fd, std::span<const std::byte> bytes);

// write_atomic with the content written by `fill` instead of from a buffer.
Result<void, SysError> write_atomic(const std::filesystem::path& path, const WriteContent& fill,
                                    Durability durability = Durability::None);

// write_atomic(path, fill) for a data file that a flush under a journal
// replaces: never synced, and the new file is exchanged with the old one
// (RENAME_EXCHANGE), which is then removed, instead of renamed over it. ext4
// starts writing out a file renamed over another at once, and the flush's
// next sync would wait for that; a flush in place is not synced, and its
// journal keeps the old file until the flush commits. A plain rename where
// there is no old file or no exchange.
Result<void, SysError> write_atomic_unsynced(const std::filesystem::path& path,
                                             const WriteContent& fill);

// The two halves of write_atomic, for callers that put several new files in
// place together (see replace_batch.hpp). write_beside writes the new
// content to a temporary file beside `path`, named as write_atomic names it,
// and gives its path; nothing is left behind on failure. put_in_place
// renames that file over `path` (exchanged with it, as write_atomic_unsynced
// does, when `exchange`), after the calling thread's journal kept the old
// file; on failure the temporary file is removed and the target unchanged.
Result<std::filesystem::path, SysError> write_beside(const std::filesystem::path& path,
                                                     const WriteContent& fill,
                                                     Durability durability);
Result<void, SysError> put_in_place(const std::filesystem::path& tmp,
                                    const std::filesystem::path& path, bool exchange);

// The sequence number the next temporary name will use (does not take it).
std::uint64_t next_write_seq();

}  // namespace tessaryl::datafile
