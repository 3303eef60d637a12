// Large buffers backed by transparent huge pages where the system has them.
// Faulting in fresh 4 KiB pages can cost more than filling them (several
// times more on virtual machines); a buffer of many megabytes faults in
// 2 MiB at a time instead. Smaller buffers come from the usual heap.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tessaryl {

// Buffers of at least this many bytes are mapped on their own.
inline constexpr std::size_t kHugeBufferBytes = std::size_t{2} << 20;

// `bytes` (> 0) of uninitialised memory at a huge-page boundary, advised
// for huge pages; nullptr when it cannot be mapped. Freed by unmap_huge with
// the same size. Buffers of up to 16 MiB are kept after they are freed, up
// to 32 MiB in all, and handed out again for the same size rounded up to
// whole huge pages: their pages need no faulting in. Thread-safe.
void* map_huge(std::size_t bytes);
void unmap_huge(void* p, std::size_t bytes);

// Advises huge pages for the whole huge pages inside [p, p + bytes) of
// memory not yet touched, such as a large std::vector just reserved, so
// that filling it faults in 2 MiB at a time. Only advice: nothing when the
// region holds no whole huge page or the system has none.
void advise_huge(void* p, std::size_t bytes);

// Faults in the whole pages inside [p, p + bytes) of memory not yet
// touched with one call rather than one fault per page, huge pages where
// advise_huge gets them. Only advice: nothing where the system cannot.
void prefault(void* p, std::size_t bytes);

// A vector of `n` value-initialised elements whose storage was advised for
// huge pages before it was filled (see advise_huge). Throws as the vector
// constructor does.
template <class T>
std::vector<T> huge_advised_vector(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  advise_huge(v.data(), n * sizeof(T));
  v.resize(n);
  return v;
}

// Frees what huge_bytes gave.
struct HugeDeleter {
  std::size_t bytes = 0;
  bool mapped = false;
  void operator()(unsigned char* p) const noexcept {
    if (mapped) {
      unmap_huge(p, bytes);
    } else {
      delete[] p;
    }
  }
};

// `bytes` of uninitialised memory: from map_huge when that can map them,
// from the heap otherwise (and for small sizes). Throws std::bad_alloc.
inline std::unique_ptr<unsigned char[], HugeDeleter> huge_bytes(std::size_t bytes) {
  if (bytes >= kHugeBufferBytes) {
    if (void* p = map_huge(bytes))
      return {static_cast<unsigned char*>(p), HugeDeleter{bytes, true}};
  }
  return {new unsigned char[bytes], HugeDeleter{bytes, false}};
}

// Vectors of at least this many bytes are mapped on their own: one huge
// page is faulted in far faster than 256 small ones, at the cost of at most
// half of it unused.
inline constexpr std::size_t kHugeVectorBytes = std::size_t{1} << 20;

// An allocator that maps buffers of kHugeVectorBytes or more with map_huge.
// Its vectors are filled by their owner after a resize: construct() without
// a value leaves numbers uninitialised instead of zeroing them first.
template <class T>
struct HugeAllocator {
  using value_type = T;

  HugeAllocator() = default;
  template <class U>
  HugeAllocator(const HugeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > max_size()) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugeVectorBytes) return std::allocator<T>().allocate(n);
    void* p = map_huge(bytes);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugeVectorBytes) {
      std::allocator<T>().deallocate(p, n);
    } else {
      unmap_huge(p, bytes);
    }
  }
  static constexpr std::size_t max_size() noexcept { return std::size_t(-1) / 2 / sizeof(T); }

  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const HugeAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using HugeVector = std::vector<T, HugeAllocator<T>>;

}  // namespace tessaryl
