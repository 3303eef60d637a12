#include "core/base/huge_pages.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <mutex>

#include "core/base/fork_safe.hpp"

namespace tessaryl {

namespace {

// The size of a transparent huge page on x86-64 and arm64 (4 KiB pages).
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mapped_length(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// Freed buffers of up to kPoolEntryBytes kept for reuse, kPoolBytes at most
// in all: their pages are backed already, so handing them out again faults
// in nothing. A fixed table: freeing never allocates.
constexpr std::size_t kPoolEntryBytes = std::size_t{16} << 20;
constexpr std::size_t kPoolBytes = std::size_t{32} << 20;

struct Pool {
  struct Entry {
    void* start;
    std::size_t length;  // mapped
  };
  std::mutex mutex;
  std::array<Entry, kPoolBytes / kHugePage> entries{};  // [0, count) in use, oldest first
  std::size_t count = 0;
  std::size_t total = 0;
};

// Buffers may be freed during exit.
Pool& pool() { return fork_safe_instance<Pool>(); }

// Advises huge pages for the mapping of `length` bytes at `p` made for
// `bytes`: the huge pages it fills whole; its last, partial one is left to
// 4 KiB pages, which back only what is touched, where a huge page would hold
// up to 2 MiB more than asked for. A buffer smaller than one huge page gets
// one.
void advise_mapping(void* p, std::size_t bytes, std::size_t length) {
  const std::size_t whole = bytes < kHugePage ? length : bytes / kHugePage * kHugePage;
  ::madvise(p, whole, MADV_HUGEPAGE);
}

}  // namespace

void* map_huge(std::size_t bytes) {
  if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage)
    return nullptr;
  const std::size_t length = mapped_length(bytes);
  if (length <= kPoolEntryBytes) {
    Pool& p = pool();
    std::lock_guard hold(p.mutex);
    // The most recently freed first: its pages are the likeliest to be cached.
    for (std::size_t i = p.count; i-- > 0;) {
      if (p.entries[i].length != length) continue;
      void* reused = p.entries[i].start;
      p.total -= p.entries[i].length;
      std::copy(p.entries.begin() + i + 1, p.entries.begin() + p.count, p.entries.begin() + i);
      --p.count;
      return reused;
    }
  }
  // Linux places anonymous mappings of whole huge pages at a huge-page
  // boundary itself (since 6.7): one call then, as each call that maps or
  // unmaps stops the page faults of the process's other threads.
  void* exact = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (exact == MAP_FAILED) return nullptr;
  if (reinterpret_cast<std::uintptr_t>(exact) % kHugePage == 0) {
    advise_mapping(exact, bytes, length);
    return exact;
  }
  ::munmap(exact, length);
  // Else mapped with one huge page of slack, then trimmed to a huge-page
  // aligned start, so that every huge page of the buffer can be backed whole.
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > base) ::munmap(raw, aligned - base);
  if (const std::size_t tail = kHugePage - (aligned - base); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  // Without huge pages the buffer still works, only slower to fault in.
  advise_mapping(reinterpret_cast<void*>(aligned), bytes, length);
  return reinterpret_cast<void*>(aligned);
}

namespace {

// Gives `advice` for the whole units of `unit` bytes (aligned to it) inside
// [p, p + bytes); nothing when there are none. The advice may be refused.
void advise_whole(void* p, std::size_t bytes, std::uintptr_t unit, int advice) {
  if (!p) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + unit - 1) / unit * unit;
  const std::uintptr_t last = (start + bytes) / unit * unit;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void advise_huge(void* p, std::size_t bytes) { advise_whole(p, bytes, kHugePage, MADV_HUGEPAGE); }

void prefault(void* p, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  constexpr int kPopulateWrite = 23;  // since Linux 5.14
#endif
  advise_huge(p, bytes);
  // Older kernels refuse the advice; the pages then fault in as they are
  // first written.
  advise_whole(p, bytes, 4096, kPopulateWrite);
}

void unmap_huge(void* p, std::size_t bytes) {
  if (!p) return;
  const std::size_t length = mapped_length(bytes);
  if (length <= kPoolEntryBytes) {
    Pool& pl = pool();
    std::lock_guard hold(pl.mutex);
    if (pl.total + length <= kPoolBytes && pl.count < pl.entries.size()) {
      pl.entries[pl.count++] = {p, length};
      pl.total += length;
      return;
    }
  }
  ::munmap(p, length);
}

}  // namespace tessaryl
