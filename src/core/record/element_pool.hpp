// Element vectors kept for reuse. A whole-column write copies the caller's
// elements into a vector of its own, which a flush drops; the next write of
// a column of that size then needs as many fresh pages, and faulting in a
// fresh 4 KiB page can cost more than filling it (many times more on virtual
// machines). Vectors handed back here keep their pages: the next vector
// asked for of about their size is one of them. Thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/record/value.hpp"

namespace tessaryl::record {

// Vectors of at least this many bytes are kept (smaller ones come from the
// heap's pages in use), at most kPoolEntryBytes each and kPoolBytes in all.
inline constexpr std::uint64_t kPoolMinBytes = std::uint64_t{64} << 10;
inline constexpr std::uint64_t kPoolEntryBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kPoolBytes = std::uint64_t{32} << 20;

// An empty vector of kind `kind` with room for at least `n` elements: a kept
// one whose room is at most twice that, when there is one (the most recently
// kept first), else a new one whose pages are faulted in at once where the
// system allows it. Throws std::bad_alloc as reserve() does.
// REQUIRES: `kind` is not String.
ArrayData pooled_elements(ArrayKind kind, std::uint64_t n);

template <class T>
std::vector<T> pooled_vector(std::uint64_t n) {
  return std::move(pooled_elements(ArrayData(std::vector<T>{}).kind(), n).as<T>());
}

// Sets `v` to the `n` elements of type T stored from `src` on (in memory
// order, not necessarily aligned), in one block copy.
template <class T>
void assign_elements(std::vector<T>& v, const void* src, std::uint64_t n) {
  static_assert(std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_arithmetic_v<T>) {
    // Copied without filling the vector with zeros first.
    if (reinterpret_cast<std::uintptr_t>(src) % alignof(T) == 0) {
      const auto* p = static_cast<const T*>(src);
      v.assign(p, p + n);
      return;
    }
  }
  v.resize(n);
  if (n > 0) std::memcpy(v.data(), src, n * sizeof(T));
}

// Keeps the storage of `data` for reuse when it is of a kept size and there
// is room (dropping the least recently kept vectors to make room); frees it
// otherwise. Its elements are dropped either way. Never throws.
void recycle_elements(ArrayData&& data) noexcept;

template <class T>
void recycle_vector(std::vector<T>&& v) noexcept {
  recycle_elements(ArrayData(std::move(v)));
}

// The vectors kept and their bytes, for tests.
struct PoolStats {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};
PoolStats element_pool_stats();
// Frees every kept vector.
void drain_element_pool() noexcept;

}  // namespace tessaryl::record
