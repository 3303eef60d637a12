// Buffer: the bytes of one data file, either empty (the file had length 0) or
// a read-only shared mapping of the whole file. Owns the mapping and, when
// opened with open_readable, the file's descriptor for positional reads (a
// buffer made by map_ahead may read through its maker's). Immutable after
// creation, so concurrent readers are safe.
//
// Because the mapping is shared, bytes later written in place into the file
// show through it; a file replaced by rename (write_atomic) does not, the
// mapping keeping the old content until the buffer is dropped. A file cut back
// in place by this process (a rolled-back growth) below the mapping leaves
// the mapping readable: its pages past the file's new end read zeros (see
// live_maps.hpp), and intact_size() tells how much still shows the file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/live_maps.hpp"

namespace tessaryl::datafile {

// Which file is meant: its device and inode numbers.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;

  bool operator==(const FileId&) const = default;
};

class Buffer {
 public:
  Buffer() = default;  // empty
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // Maps the whole file read-only with sequential-access advice. `file` is
  // closed before returning, whether or not mapping succeeded.
  static Result<Buffer, SysError> from_file(UniqueFd file);
  // Maps `length` bytes of the open file `fd` from offset 0, read-only with
  // sequential-access advice, however long the file is now: bytes() then
  // reaches past the file's end, and bytes there must not be read before the
  // file has grown over them (a read of a page past the end faults). `fd`
  // stays the caller's; with `read_through` copy_out and read_pieces read
  // through it, and it must stay open as long as the buffer. length 0 gives
  // an empty buffer. `valid`: the file's length, as the caller found it.
  static Result<Buffer, SysError> map_ahead(int fd, std::size_t length, std::size_t valid,
                                            bool read_through);

  // Opens `path` read-only and maps it; errors name the path.
  static Result<Buffer, FileIoError> open(const std::filesystem::path& path);
  // Like open, and keeps the descriptor of a file of kReadableBytes or more
  // for copy_out: large reads of data files copy from the page cache with
  // positional reads instead of faulting in, and later releasing, pages of
  // the mapping.
  static Result<Buffer, FileIoError> open_readable(const std::filesystem::path& path);
  static constexpr std::size_t kReadableBytes = std::size_t{1} << 20;

  // The file's content as it was sized at mapping time.
  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(addr_), len_}; }
  std::size_t size() const { return len_; }
  // The bytes from the start that still show the file: size(), unless this
  // process cut the file back below the mapping since it was made.
  std::size_t intact_size() const { return live_ ? std::min(len_, live_->intact()) : len_; }
  bool empty() const { return len_ == 0; }

  // Copies `out.size()` bytes from `offset` of the file into `out`: with
  // positional reads of the kept descriptor (the same file as the mapping,
  // whose pages it leaves alone) when there is one, else (or when a read
  // fails or the file is found shorter) from the mapping. Gives whether the
  // mapping was read.
  // REQUIRES: offset + out.size() <= size().
  bool copy_out(std::uint64_t offset, std::span<std::byte> out) const;
  // Fills `pieces` one after another with the bytes from `offset` of the
  // file on, in one positional read of the kept descriptor (readv-style),
  // else from the mapping. False when a read fails or comes short.
  // REQUIRES: offset + the pieces' total size <= size(); at most
  // kMaxPieces pieces.
  bool read_pieces(std::uint64_t offset, std::span<const std::span<std::byte>> pieces) const;
  static constexpr std::size_t kMaxPieces = 1024;
  // The file that from_file (or open) mapped, as it was found then; zeros
  // for a buffer made otherwise.
  FileId file_id() const { return id_; }
  // Whether copy_out reads through a descriptor.
  bool readable() const { return read_fd() >= 0; }
  // The kept descriptor (the file that is mapped), for in-kernel copies of
  // its bytes; -1 when there is none.
  int descriptor() const { return read_fd(); }

  // Tells the kernel the resident pages are not needed now; they are re-read
  // from the file on next access. Callers may ignore the result.
  Result<void, SysError> drop_pages() const;

 private:
  Buffer(void* addr, std::size_t len) : addr_(addr), len_(len) {}
  void unmap();
  static Result<Buffer, FileIoError> open_with(const std::filesystem::path& path, bool keep_fd);

  int read_fd() const { return fd_.valid() ? fd_.get() : borrowed_fd_; }

  void* addr_ = nullptr;  // null exactly when empty
  std::size_t len_ = 0;
  UniqueFd fd_;           // kept by open_readable for large files
  int borrowed_fd_ = -1;  // read through, owned by the caller (map_ahead)
  FileId id_;
  std::unique_ptr<LiveMap> live_;  // the mapping's registration
};

}  // namespace tessaryl::datafile
