// SparseImage: the bytes of a file to be written as pieces over zeros, so
// that long runs of one cell are stored once and zero regions are left as
// holes (read back as zeros) instead of being written. No state, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"
#include "core/datafile/write_atomic.hpp"

namespace tessaryl::datafile {

// `bytes` repeated `repeat` times back to back from `offset`.
struct ImagePiece {
  std::uint64_t offset = 0;
  std::vector<std::byte> bytes;
  std::uint64_t repeat = 1;

  std::uint64_t end() const { return offset + bytes.size() * repeat; }
};

// A file of `length` bytes: the pieces (in ascending, non-overlapping order)
// over zeros.
struct SparseImage {
  std::uint64_t length = 0;
  std::vector<ImagePiece> pieces;

  // Appends a piece at `offset` and extends the length over it. Pieces of
  // zeros only are dropped: the holes read as zeros.
  void add(std::uint64_t offset, std::vector<std::byte> bytes, std::uint64_t repeat = 1);
};

// The whole file as one buffer.
std::vector<std::byte> flatten(const SparseImage& image);

// Writes `count` copies of `one` one after another from `out` on.
void fill_repeated(std::byte* out, std::span<const std::byte> one, std::uint64_t count);

// Writes `image` into the empty file open as `fd`: its size set first, then
// every piece at its offset (a repeated piece from a buffer of whole copies,
// at most a few MiB).
Result<void, SysError> write_sparse(int fd, const SparseImage& image);

// Writes `image` like write_atomic: a temporary file beside `path`, its size
// set first and every piece written at its offset (a repeated piece from a
// buffer of whole copies, at most a few MiB), then renamed over `path`.
Result<void, SysError> write_atomic(const std::filesystem::path& path, const SparseImage& image,
                                    Durability durability = Durability::None);

}  // namespace tessaryl::datafile
