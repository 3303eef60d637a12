#include "core/datafile/live_maps.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace tessaryl::datafile {
namespace {

using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// Every live mapping by file. Never freed: mappings may outlive static
// destruction.
struct Registry {
  std::mutex mu;
  std::multimap<Key, LiveMap*> maps;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::size_t page_span(std::uint64_t len) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return static_cast<std::size_t>((len + page - 1) / page * page);
}

LiveMap::~LiveMap() {
  Registry& r = registry();
  std::lock_guard hold(r.mu);
  auto [lo, hi] = r.maps.equal_range({dev_, ino_});
  for (auto it = lo; it != hi; ++it) {
    if (it->second == this) {
      r.maps.erase(it);
      break;
    }
  }
}

void LiveMap::cut_to(std::uint64_t length) {
  if (intact_.load(std::memory_order_relaxed) <= length) return;
  const std::size_t from = page_span(length);
  const std::size_t to = page_span(length_);
  // Private anonymous pages read as zeros; MAP_FIXED swaps them in place of
  // the file's in one step, so the range is never unmapped.
  if (from < to) {
    void* at =
        ::mmap(addr_ + from, to - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    // Failing leaves the file's pages, which fault past its end: nothing
    // better is at hand, and mmap over a range this process holds only
    // fails when memory runs out.
    (void)at;
  }
  intact_.store(static_cast<std::size_t>(length), std::memory_order_release);
}

std::unique_ptr<LiveMap> register_map(int fd, void* addr, std::size_t length, std::size_t valid) {
  Registry& r = registry();
  std::lock_guard hold(r.mu);
  struct stat st;
  if (::fstat(fd, &st) != 0) return nullptr;
  std::unique_ptr<LiveMap> m(new LiveMap);
  m->dev_ = static_cast<std::uint64_t>(st.st_dev);
  m->ino_ = static_cast<std::uint64_t>(st.st_ino);
  m->addr_ = static_cast<std::byte*>(addr);
  m->length_ = length;
  m->intact_.store(length, std::memory_order_relaxed);
  if (static_cast<std::uint64_t>(st.st_size) < valid)
    m->cut_to(static_cast<std::uint64_t>(st.st_size));
  r.maps.emplace(Key{m->dev_, m->ino_}, m.get());
  return m;
}

Result<void, SysError> cut_file(int fd, std::uint64_t length) {
  Registry& r = registry();
  std::lock_guard hold(r.mu);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(SysError::from_errno(errno));
  if (length < static_cast<std::uint64_t>(st.st_size)) {
    auto [lo, hi] = r.maps.equal_range(
        {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    for (auto it = lo; it != hi; ++it) it->second->cut_to(length);
  }
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Err(SysError::from_errno(errno));
  return ok;
}

}  // namespace tessaryl::datafile
