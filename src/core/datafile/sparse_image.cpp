/*
 * Builds a file image from pieces over zeros and turns it into a buffer or a file. add() collects
 * the pieces and keeps the length; flatten() lays them over a zeroed vector, while write_sparse()
 * sizes the file and writes just the pieces, leaving the gaps as holes. Both expand repeats with
 * fill_repeated(), the file path one bounded buffer at a time. The atomic variant passes
 * write_sparse() as the content writer.
 */
#include "core/datafile/sparse_image.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_fault.hpp"

namespace tessaryl::datafile {
namespace {

// Repeated pieces are written from a buffer of whole copies of about this
// size.
constexpr std::size_t kRepeatBuffer = std::size_t{4} << 20;

bool all_zero(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

Result<void, SysError> pwrite_all(int fd, std::span<const std::byte> bytes, std::uint64_t at) {
  if (bytes.empty()) return ok;
  if (auto fault = write_fault::check()) return Err(std::move(*fault));
  return pwrite_full(fd, at, bytes);
}

// `count` copies of `one` as a buffer.
void repeat_into(std::vector<std::byte>& out, std::span<const std::byte> one, std::uint64_t count) {
  out.resize(one.size() * count);
  fill_repeated(out.data(), one, count);
}

Result<void, SysError> write_piece(int fd, const ImagePiece& p) {
  if (p.repeat == 1 || p.bytes.empty()) return pwrite_all(fd, p.bytes, p.offset);
  // Needs a repeat of at least 1, which add() ensures. An 8-byte piece gives 524288 copies per
  // buffer, so 1000000 repeats go out as 524288 and then 475712; a piece above 4 MiB divides to 0
  // and is raised to one copy.
  const std::uint64_t per_buffer =
      std::clamp<std::uint64_t>(kRepeatBuffer / p.bytes.size(), 1, p.repeat);
  std::vector<std::byte> buffer;
  repeat_into(buffer, p.bytes, per_buffer);
  std::uint64_t at = p.offset;
  for (std::uint64_t left = p.repeat; left != 0;) {
    const std::uint64_t n = std::min(left, per_buffer);
    TRY(pwrite_all(fd, std::span(buffer).first(n * p.bytes.size()), at));
    at += n * p.bytes.size();
    left -= n;
  }
  return ok;
}

}  // namespace

void SparseImage::add(std::uint64_t offset, std::vector<std::byte> bytes, std::uint64_t repeat) {
  if (bytes.empty() || repeat == 0) return;
  ImagePiece p{offset, std::move(bytes), repeat};
  // Taken before the zero test, so that a dropped run of zeros at the end still counts towards the
  // file size.
  length = std::max(length, p.end());
  if (!all_zero(p.bytes)) pieces.push_back(std::move(p));
}

void fill_repeated(std::byte* out, std::span<const std::byte> one, std::uint64_t count) {
  const std::size_t total = one.size() * count;
  if (total == 0) return;
  std::memcpy(out, one.data(), one.size());
  // Doubling: each copy takes as much as is filled already.
  for (std::size_t filled = one.size(); filled < total;) {
    // Never more than is filled, so source and destination do not overlap: 5 copies of 3 bytes
    // grow 3, 6, 12, 15.
    const std::size_t n = std::min(filled, total - filled);
    std::memcpy(out + filled, out, n);
    filled += n;
  }
}

std::vector<std::byte> flatten(const SparseImage& image) {
  // The vector starts zeroed, which supplies the gaps; every piece must end within `length`, as
  // add() arranges.
  std::vector<std::byte> out(image.length);
  for (const ImagePiece& p : image.pieces) fill_repeated(out.data() + p.offset, p.bytes, p.repeat);
  return out;
}

Result<void, SysError> write_sparse(int fd, const SparseImage& image) {
  if (auto fault = write_fault::check()) return Err(std::move(*fault));
  // Gives the file its trailing zeros too, which no piece would write.
  if (::ftruncate(fd, static_cast<off_t>(image.length)) != 0)
    return Err(SysError::from_errno(errno));
  for (const ImagePiece& p : image.pieces) TRY(write_piece(fd, p));
  return ok;
}

Result<void, SysError> write_atomic(const std::filesystem::path& path, const SparseImage& image,
                                    Durability durability) {
  return write_atomic(path, WriteContent([&](int fd) { return write_sparse(fd, image); }),
                      durability);
}

}  // namespace tessaryl::datafile
