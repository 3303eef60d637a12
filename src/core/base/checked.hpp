// Overflow-checked arithmetic for sizes, counts and offsets read from files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tessaryl {

inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Product of extents; negative extents count as 0. None on overflow.
template <class Int>
std::optional<std::uint64_t> checked_product(std::span<const Int> extents) {
  std::uint64_t n = 1;
  for (Int e : extents) {
    if (e <= 0) return 0;
    auto m = checked_mul(n, static_cast<std::uint64_t>(e));
    if (!m) return std::nullopt;
    n = *m;
  }
  return n;
}

}  // namespace tessaryl
