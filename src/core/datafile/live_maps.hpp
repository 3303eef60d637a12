// The shared mappings of files that this process holds, kept so that cutting
// a file back below one of them (a rolled-back growth) never leaves a reader
// of this process a page past the file's end, where a read faults (SIGBUS)
// and kills the process. Such pages are swapped for zero pages before the
// file is cut: the file on disk ends where it ended before, as every other
// process expects, while the mapping stays readable, its cut part reading
// zeros, and tells its owner how much of it still shows the file.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"

namespace tessaryl::datafile {

// The page-aligned length covering `len` bytes from a page-aligned start.
std::size_t page_span(std::uint64_t len);

// One mapping, registered while it lives. Dropped before it is unmapped.
class LiveMap {
 public:
  LiveMap(const LiveMap&) = delete;
  LiveMap& operator=(const LiveMap&) = delete;
  ~LiveMap();

  // The bytes from the mapping's start that still show the file: all of the
  // mapping until the file is cut back below it, then the file's length
  // after the cut.
  std::size_t intact() const { return intact_.load(std::memory_order_acquire); }

 private:
  friend std::unique_ptr<LiveMap> register_map(int fd, void* addr, std::size_t length,
                                               std::size_t valid);
  friend Result<void, SysError> cut_file(int fd, std::uint64_t length);
  LiveMap() = default;
  // Makes the whole pages past `length` zero pages (the registry's lock held).
  void cut_to(std::uint64_t length);

  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  std::byte* addr_ = nullptr;
  std::size_t length_ = 0;
  std::atomic<std::size_t> intact_{0};
};

// Registers the mapping of `length` bytes at `addr` (page-aligned) of the
// open file `fd`, of which its owner reads the first `valid` bytes (the
// file's length when it was mapped). A file found shorter than that (cut
// since it was mapped) is cut in the mapping at once. None when the file
// cannot be told (it is then not protected).
std::unique_ptr<LiveMap> register_map(int fd, void* addr, std::size_t length, std::size_t valid);

// Cuts the open file `fd` to `length` bytes (or extends it), as ftruncate
// does; before a cut, every mapping of the file in this process that reaches
// past the page holding its new end is given zero pages there. No mapping of
// the file is made or dropped meanwhile.
Result<void, SysError> cut_file(int fd, std::uint64_t length);

}  // namespace tessaryl::datafile
