// GrowingBuffer: the bytes of a data file that writers of this process append
// to in place (and cut back when they roll a flush back), as read-only shared
// mappings whose readable length follow() brings up to the file's length.
// A file that outgrows its mapping is mapped anew with as much room again;
// every mapping stays until the object is dropped, so bytes handed out stay
// valid, and a file that grows often gets few mappings. Keeps one
// descriptor of the file it maps, which its mappings read through.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/file_io_error.hpp"

namespace tessaryl::datafile {

class GrowingBuffer {
 public:
  // A buffer of no file: has_file() is false until attach().
  GrowingBuffer();
  // The source is left without a file, and attach() does nothing on it.
  GrowingBuffer(GrowingBuffer&&) noexcept = default;
  GrowingBuffer& operator=(GrowingBuffer&&) noexcept = default;
  ~GrowingBuffer();

  // Opens `path` read-only and maps it; errors name the path. A file of
  // Buffer::kReadableBytes or more is read through a descriptor as
  // Buffer::open_readable does.
  static Result<GrowingBuffer, FileIoError> open(const std::filesystem::path& path);

  bool has_file() const { return buffer() != nullptr; }
  // The file's bytes up to its length when it was mapped or last followed;
  // empty without a file. Two atomic loads, no system call.
  std::span<const std::byte> bytes() const;
  // The mapping bytes() lies in, for copy_out and read_pieces of bytes
  // within bytes(); its own bytes() may reach past the file's end. None
  // without a file.
  const Buffer* buffer() const {
    return state_ ? state_->current.load(std::memory_order_acquire) : nullptr;
  }

  // Brings bytes() to the file's current length, longer or shorter; nothing
  // without a file. On failure bytes() stays as it was.
  Result<void, SysError> follow() const;
  // Maps the open file `fd` (taken over) into a buffer that has no file yet;
  // false, leaving the buffer as it is, when it has one.
  Result<bool, SysError> attach(UniqueFd fd) const;

 private:
  struct State {
    std::mutex mu;  // serialises follow() and attach()
    UniqueFd fd;
    std::vector<std::unique_ptr<Buffer>> maps;  // every mapping made, the last current
    std::atomic<const Buffer*> current{nullptr};
    // Readable bytes of `current`. Stored after `current`, and loaded before
    // it, so that a reader never pairs it with a shorter mapping.
    std::atomic<std::size_t> len{0};
  };

  // Maps at least `size` bytes of the file (state_->mu held) and makes that
  // mapping current, with `size` readable bytes.
  Result<void, SysError> map_to(std::size_t size) const;

  std::unique_ptr<State> state_;
};

}  // namespace tessaryl::datafile
