#include "core/datafile/sparse_image.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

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
  while (!bytes.empty()) {
    if (auto fault = write_fault::check()) return Err(std::move(*fault));
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(SysError::from_errno(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return ok;
}

// `count` copies of `one` filled into `out` by doubling.
void repeat_into(std::vector<std::byte>& out, std::span<const std::byte> one, std::uint64_t count) {
  out.resize(one.size() * count);
  if (out.empty()) return;
  std::memcpy(out.data(), one.data(), one.size());
  std::size_t filled = one.size();
  while (filled < out.size()) {
    const std::size_t n = std::min(filled, out.size() - filled);
    std::memcpy(out.data() + filled, out.data(), n);
    filled += n;
  }
}

Result<void, SysError> write_piece(int fd, const ImagePiece& p) {
  if (p.repeat == 1 || p.bytes.empty()) return pwrite_all(fd, p.bytes, p.offset);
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
  length = std::max(length, p.end());
  if (!all_zero(p.bytes)) pieces.push_back(std::move(p));
}

std::vector<std::byte> flatten(const SparseImage& image) {
  std::vector<std::byte> out(image.length);
  for (const ImagePiece& p : image.pieces) {
    std::byte* at = out.data() + p.offset;
    for (std::uint64_t k = 0; k < p.repeat; ++k, at += p.bytes.size())
      std::memcpy(at, p.bytes.data(), p.bytes.size());
  }
  return out;
}

Result<void, SysError> write_atomic(const std::filesystem::path& path, const SparseImage& image,
                                    Durability durability) {
  return write_atomic(
      path,
      WriteContent([&](int fd) -> Result<void, SysError> {
        if (auto fault = write_fault::check()) return Err(std::move(*fault));
        if (::ftruncate(fd, static_cast<off_t>(image.length)) != 0)
          return Err(SysError::from_errno(errno));
        for (const ImagePiece& p : image.pieces) TRY(write_piece(fd, p));
        return ok;
      }),
      durability);
}

}  // namespace tessaryl::datafile
