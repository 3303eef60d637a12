#include "core/base/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <limits>

namespace tessaryl {

namespace {

// The size of a transparent huge page on x86-64 and arm64 (4 KiB pages).
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mapped_length(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* map_huge(std::size_t bytes) {
  if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage)
    return nullptr;
  // Mapped with one huge page of slack, then trimmed to a huge-page aligned
  // start, so that every huge page of the buffer can be backed whole.
  const std::size_t length = mapped_length(bytes);
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > base) ::munmap(raw, aligned - base);
  if (const std::size_t tail = kHugePage - (aligned - base); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  // Without huge pages the buffer still works, only slower to fault in.
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_huge(void* p, std::size_t bytes) {
  if (p) ::munmap(p, mapped_length(bytes));
}

}  // namespace tessaryl
