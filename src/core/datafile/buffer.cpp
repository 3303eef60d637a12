/*
 * Maps data files read-only and shared, and serves their bytes either from that mapping or by
 * positional reads. The opening functions meet in open_with, which has from_file build the mapping
 * and then hands the buffer a duplicate descriptor if the file is large enough; map_ahead borrows
 * its caller's descriptor instead. A non-empty mapping is registered with the live maps as soon as
 * it exists, and unmap takes registration, mapping and descriptor down in that order. Readers pick
 * their source by read_fd(), so a buffer without a descriptor still answers from memory.
 */
#include "core/datafile/buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/datafile/live_maps.hpp"
#include "core/datafile/positional_io.hpp"

namespace tessaryl::datafile {

// Leaves `o` as an empty buffer with a null address, so its destructor unmaps nothing and the
// range has one owner.
Buffer::Buffer(Buffer&& o) noexcept
    : addr_(std::exchange(o.addr_, nullptr)),
      len_(std::exchange(o.len_, 0)),
      fd_(std::move(o.fd_)),
      borrowed_fd_(std::exchange(o.borrowed_fd_, -1)),
      id_(std::exchange(o.id_, FileId{})),
      live_(std::move(o.live_)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // The old mapping goes before the fields are overwritten; otherwise its address would be lost
    // and the range never given back.
    unmap();
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
    fd_ = std::move(o.fd_);
    borrowed_fd_ = std::exchange(o.borrowed_fd_, -1);
    id_ = std::exchange(o.id_, FileId{});
    live_ = std::move(o.live_);
  }
  return *this;
}

Buffer::~Buffer() { unmap(); }

void Buffer::unmap() {
  // Unregistered first, so that no cut swaps pages of a range given back.
  live_.reset();
  if (addr_ != nullptr) ::munmap(addr_, len_);
  addr_ = nullptr;
  len_ = 0;
  // An owned descriptor is closed here, while a borrowed one is only forgotten, since its caller
  // closes it.
  fd_.reset();
  borrowed_fd_ = -1;
}

Result<Buffer, SysError> Buffer::from_file(UniqueFd file) {
  // Close the descriptor on every path; the mapping does not need it.
  const UniqueFd fd = std::move(file);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(SysError::from_errno(errno));
  const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  // mmap refuses a length of 0, so an empty file becomes a buffer with a null address that still
  // carries the file's id.
  if (st.st_size == 0) {
    Buffer empty;
    empty.id_ = id;
    return empty;
  }
  const auto len = static_cast<std::size_t>(st.st_size);
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return Err(SysError::from_errno(errno));
  // Advice only; a refusal changes nothing about correctness.
  (void)::madvise(addr, page_span(len), MADV_SEQUENTIAL);
  Buffer b(addr, len);
  b.id_ = id;
  b.live_ = register_map(fd.get(), addr, len, len);
  return b;
}

Result<Buffer, SysError> Buffer::map_ahead(int fd, std::size_t length, std::size_t valid,
                                           bool read_through) {
  if (length == 0) return Buffer();
  void* addr = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return Err(SysError::from_errno(errno));
  (void)::madvise(addr, page_span(length), MADV_SEQUENTIAL);
  Buffer b(addr, length);
  b.live_ = register_map(fd, addr, length, valid);
  if (read_through) b.borrowed_fd_ = fd;
  return b;
}

Result<Buffer, FileIoError> Buffer::open(const std::filesystem::path& path) {
  return open_with(path, false);
}

Result<Buffer, FileIoError> Buffer::open_readable(const std::filesystem::path& path) {
  return open_with(path, true);
}

Result<Buffer, FileIoError> Buffer::open_with(const std::filesystem::path& path, bool keep_fd) {
  if (has_nul(path)) return Err(FileIoError(path, nul_in_path_error()));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err(FileIoError(path, SysError::from_errno(errno)));
  // A second descriptor of the same open file: the mapping's own is closed
  // by from_file. Without one the buffer reads from its mapping.
  UniqueFd kept;
  if (keep_fd) kept = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  auto buf = from_file(std::move(fd));
  if (!buf) return Err(FileIoError(path, std::move(buf).error()));
  // Below 1 MiB the duplicate is closed on return: a file of 1,048,575 bytes reads from its
  // mapping, one of 1,048,576 through the descriptor.
  if (buf->size() >= kReadableBytes) buf->fd_ = std::move(kept);
  return std::move(buf).value();
}

bool Buffer::copy_out(std::uint64_t offset, std::span<std::byte> out) const {
  if (out.empty()) return false;
  if (read_fd() >= 0) {
    // A read error and an early end of file both fall through to the memcpy, which rewrites `out`
    // from its start, so a partial read leaves nothing behind.
    const auto got = pread_full(read_fd(), offset, out);
    if (got && *got) return false;
  }
  std::memcpy(out.data(), static_cast<const std::byte*>(addr_) + offset, out.size());
  return true;
}

bool Buffer::read_pieces(std::uint64_t offset, std::span<const std::span<std::byte>> pieces) const {
  if (pieces.size() > kMaxPieces) return false;
  if (read_fd() < 0) {
    for (const std::span<std::byte> p : pieces) {
      if (!p.empty())
        std::memcpy(p.data(), static_cast<const std::byte*>(addr_) + offset, p.size());
      offset += p.size();
    }
    return true;
  }
  // Fixed room for kMaxPieces entries, which is why longer lists are turned away above; 1024 is
  // also the most preadv takes in one call on Linux.
  iovec iov[kMaxPieces];
  std::size_t total = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    iov[i] = iovec{pieces[i].data(), pieces[i].size()};
    total += pieces[i].size();
  }
  ssize_t got;
  do {
    got = ::preadv(read_fd(), iov, static_cast<int>(pieces.size()), static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  // A short read is reported and not resumed, so on false the pieces may be partly filled and
  // their content must not be used.
  return got >= 0 && static_cast<std::size_t>(got) == total;
}

Result<void, SysError> Buffer::drop_pages() const {
  if (addr_ == nullptr) return ok;
  if (::madvise(addr_, page_span(len_), MADV_DONTNEED) != 0) {
    return Err(SysError::from_errno(errno));
  }
  return ok;
}

}  // namespace tessaryl::datafile
