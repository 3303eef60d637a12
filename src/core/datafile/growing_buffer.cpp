/*
 * Publishes a file's bytes to readers that take no lock, while the file's length changes. follow()
 * and attach() work under the state's mutex and reach the file through map_to(), whose release
 * stores pair with the acquire loads in bytes(). open() is an empty buffer plus attach().
 */
#include "core/datafile/growing_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tessaryl::datafile {
namespace {

Result<std::size_t, SysError> file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(SysError::from_errno(errno));
  return static_cast<std::size_t>(st.st_size);
}

}  // namespace

GrowingBuffer::GrowingBuffer() : state_(std::make_unique<State>()) {}

GrowingBuffer::~GrowingBuffer() = default;

Result<GrowingBuffer, FileIoError> GrowingBuffer::open(const std::filesystem::path& path) {
  // c_str() ends at the first NUL, so such a path would open another file.
  if (has_nul(path)) return Err(FileIoError(path, nul_in_path_error()));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Err(FileIoError(path, SysError::from_errno(errno)));
  GrowingBuffer b;
  auto attached = b.attach(std::move(fd));
  if (!attached) return Err(FileIoError(path, std::move(attached).error()));
  return b;
}

std::span<const std::byte> GrowingBuffer::bytes() const {
  if (!state_) return {};
  const std::size_t len = state_->len.load(std::memory_order_acquire);
  const Buffer* map = state_->current.load(std::memory_order_acquire);
  if (map == nullptr) return {};
  return {map->bytes().data(), len};
}

Result<void, SysError> GrowingBuffer::map_to(std::size_t size) const {
  State& s = *state_;
  const Buffer* current = s.current.load(std::memory_order_relaxed);
  // Room for as much again as the mapping that was outgrown.
  const std::size_t room = current == nullptr ? size : std::max(size, 2 * current->size());
  // Outgrowing a mapping of size 100 with a file of 130 asks for room 200; with a file of 500, for
  // 500.
  TRY_ASSIGN(Buffer map, Buffer::map_ahead(s.fd.get(), room, size, size >= Buffer::kReadableBytes));
  // Held by pointer, so a mapping readers already use stays put when the vector reallocates.
  s.maps.push_back(std::make_unique<Buffer>(std::move(map)));
  s.current.store(s.maps.back().get(), std::memory_order_release);
  s.len.store(size, std::memory_order_release);
  return ok;
}

Result<void, SysError> GrowingBuffer::follow() const {
  if (!state_) return ok;
  State& s = *state_;
  std::lock_guard hold(s.mu);
  if (!s.fd.valid()) return ok;
  TRY_ASSIGN(const std::size_t size, file_size(s.fd.get()));
  // Not null here: attach() leaves a descriptor behind only when its mapping succeeded. The mutex
  // orders this load, so relaxed is enough.
  const Buffer* current = s.current.load(std::memory_order_relaxed);
  // A mapping that a cut of the file left zero pages in is not grown into:
  // the file's bytes there show through a new one.
  if (size <= current->intact_size()) {
    s.len.store(size, std::memory_order_release);
    return ok;
  }
  return map_to(size);
}

Result<bool, SysError> GrowingBuffer::attach(UniqueFd fd) const {
  if (!state_) return false;
  State& s = *state_;
  std::lock_guard hold(s.mu);
  if (s.fd.valid()) return false;
  TRY_ASSIGN(const std::size_t size, file_size(fd.get()));
  // Stored first because map_to() maps from the state's descriptor.
  s.fd = std::move(fd);
  if (auto mapped = map_to(size); !mapped) {
    // Otherwise follow() would find a descriptor but no current mapping.
    s.fd.reset();
    return Err(std::move(mapped).error());
  }
  return true;
}

}  // namespace tessaryl::datafile
