// File access for the journal: whole reads and writes that fail with the
// file's path, copies from file to file, sizes, and the questions the
// journal asks the file system about holes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/datafile/file_io_error.hpp"

namespace tessaryl::datafile::journal_io {

// Pieces that restoring and reading records work through.
inline constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;
// Old bytes are copied into the journal through a buffer this long, small
// enough to stay in the processor's cache between its read and its write.
// (copy_file_range cannot share blocks at a record's unaligned offset, and
// its page-by-page splice took twice as long as a write of the same bytes.)
inline constexpr std::size_t kCopyBuffer = std::size_t{512} << 10;
// Copies at least this long have their room in the journal allocated first
// (see reserve).
inline constexpr std::uint64_t kReserveMin = std::uint64_t{1} << 20;

FileIoError errno_error(const std::filesystem::path& path, int code);

Result<void, FileIoError> write_all_at(int fd, const std::filesystem::path& path, std::uint64_t at,
                                       std::span<const std::byte> bytes);

// Reads exactly `out.size()` bytes; false at the end of the file.
Result<bool, FileIoError> read_all_at(int fd, const std::filesystem::path& path, std::uint64_t at,
                                      std::span<std::byte> out);

// Copies `length` bytes from `from` of `src` to `at` of `dst`; a full or
// limited disk is the destination's failure, others the source's.
Result<void, FileIoError> copy_range(int src, const std::filesystem::path& src_path,
                                     std::uint64_t from, std::uint64_t length, int dst,
                                     const std::filesystem::path& dst_path, std::uint64_t at);

// Copies bytes [offset, offset + length) of `src` to `at` of `dst` through
// `buffer` (grown to kCopyBuffer), the room for them in `dst` allocated
// first.
Result<void, FileIoError> copy_through(std::vector<std::byte>& buffer, int src,
                                       const std::filesystem::path& src_path, std::uint64_t offset,
                                       std::uint64_t length, int dst,
                                       const std::filesystem::path& dst_path, std::uint64_t at);

Result<std::uint64_t, FileIoError> file_size(int fd, const std::filesystem::path& path);

void fsync_dir(const std::filesystem::path& dir);

// Allocates room for a long copy into the journal open at `fd`.
void reserve(int fd, std::uint64_t at, std::uint64_t length);

// Whether [from, to) of `fd` may hold data: false only when the file system
// says the range lies in a hole.
bool holds_data(int fd, std::uint64_t from, std::uint64_t to);

}  // namespace tessaryl::datafile::journal_io
