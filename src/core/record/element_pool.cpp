#include "core/record/element_pool.hpp"


#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/fork_safe.hpp"
#include "core/base/huge_pages.hpp"

namespace tessaryl::record {

namespace {

// Bytes of storage of `d` (its capacity); 0 for String elements, which are
// never kept.
std::uint64_t storage_bytes(const ArrayData& d) {
  return std::visit(
      [](const auto& v) -> std::uint64_t {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          return (std::uint64_t{v.capacity()} + 7) / 8;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return 0;
        } else {
          return std::uint64_t{v.capacity()} * sizeof(T);
        }
      },
      d.items);
}

std::uint64_t capacity_of(const ArrayData& d) {
  return std::visit([](const auto& v) -> std::uint64_t { return v.capacity(); }, d.items);
}

bool kept_size(std::uint64_t bytes) { return bytes >= kPoolMinBytes && bytes <= kPoolEntryBytes; }

// Bytes of `n` elements of `kind`; 0 for String.
std::uint64_t bytes_for(ArrayKind kind, std::uint64_t n) {
  if (kind == ArrayKind::Bool) return (n + 7) / 8;
  const std::uint64_t size = element_size(kind);
  // Room for more than fits in memory is refused by reserve() anyway.
  return size != 0 && n > UINT64_MAX / size ? UINT64_MAX : n * size;
}

constexpr std::size_t kSlots = 64;

struct Pool {
  std::mutex mutex;
  std::array<ArrayData, kSlots> slots;  // [0, count) kept, oldest first
  std::size_t count = 0;
  std::uint64_t bytes = 0;
};

// Vectors may be handed back, and buffers freed, during exit.
Pool& pool() { return fork_safe_instance<Pool>(); }

// Removes slot i, keeping the order of the others; its vector.
// REQUIRES: the pool's mutex is held; i < count.
ArrayData take_slot(Pool& p, std::size_t i) {
  ArrayData out = std::move(p.slots[i]);
  p.bytes -= storage_bytes(out);
  for (std::size_t j = i + 1; j < p.count; ++j) p.slots[j - 1] = std::move(p.slots[j]);
  --p.count;
  p.slots[p.count] = ArrayData();
  return out;
}

}  // namespace

ArrayData pooled_elements(ArrayKind kind, std::uint64_t n) {
  const std::uint64_t bytes = bytes_for(kind, n);
  if (kept_size(bytes)) {
    ArrayData found;
    bool hit = false;
    {
      Pool& p = pool();
      std::lock_guard hold(p.mutex);
      for (std::size_t i = p.count; i-- > 0;) {
        const std::uint64_t cap = capacity_of(p.slots[i]);
        if (p.slots[i].kind() != kind || cap < n || cap / 2 > n) continue;
        found = take_slot(p, i);
        hit = true;
        break;
      }
    }
    if (hit) {
      std::visit([](auto& v) { v.clear(); }, found.items);
      return found;
    }
  }
  ArrayData out = ArrayData::empty(kind);
  std::visit(
      [&](auto& v) {
        v.reserve(n);
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
#if defined(__GLIBCXX__)
          // libstdc++ keeps the bits in words from begin()._M_p on.
          if (bytes >= kPoolMinBytes) prefault(v.begin()._M_p, bytes);
#endif
        } else if constexpr (!std::is_same_v<T, std::string>) {
          if (bytes >= kPoolMinBytes) prefault(v.data(), bytes);
        }
      },
      out.items);
  return out;
}

void recycle_elements(ArrayData&& data) noexcept {
  ArrayData held = std::move(data);
  const std::uint64_t bytes = storage_bytes(held);
  if (!kept_size(bytes)) return;
  // Vectors dropped to make room are freed after the mutex is let go.
  std::array<ArrayData, kSlots> dropped;
  std::size_t ndropped = 0;
  {
    Pool& p = pool();
    std::lock_guard hold(p.mutex);
    while (p.count > 0 && (p.count == kSlots || p.bytes + bytes > kPoolBytes))
      dropped[ndropped++] = take_slot(p, 0);
    p.slots[p.count++] = std::move(held);
    p.bytes += bytes;
  }
}

PoolStats element_pool_stats() {
  Pool& p = pool();
  std::lock_guard hold(p.mutex);
  return PoolStats{p.count, p.bytes};
}

void drain_element_pool() noexcept {
  std::array<ArrayData, kSlots> dropped;
  Pool& p = pool();
  std::lock_guard hold(p.mutex);
  for (std::size_t i = 0; i < p.count; ++i) dropped[i] = std::move(p.slots[i]);
  p.count = 0;
  p.bytes = 0;
}

}  // namespace tessaryl::record
