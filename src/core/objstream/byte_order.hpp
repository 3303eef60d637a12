// Loads and stores of fixed-width numbers in a chosen byte order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tessaryl::objstream {

template <class T>
T byteswap(T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (sizeof(T) == 1) {
    return v;
  } else {
    using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
    static_assert(sizeof(U) == sizeof(T));
    U u;
    std::memcpy(&u, &v, sizeof u);
    if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
    if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
    if constexpr (sizeof(T) == 8) u = __builtin_bswap64(u);
    T out;
    std::memcpy(&out, &u, sizeof out);
    return out;
  }
}

// Reads a T stored at p in little- or big-endian order.
template <class T>
T load(const std::byte* p, bool little_endian) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if (little_endian != (std::endian::native == std::endian::little)) v = byteswap(v);
  return v;
}

// Writes v at p in little- or big-endian order.
template <class T>
void store(std::byte* p, T v, bool little_endian) {
  if (little_endian != (std::endian::native == std::endian::little)) v = byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

// Copies `nbytes` from src to dst with the bytes of every `unit`-byte number
// (2, 4 or 8) reversed; a plain copy for other units. src and dst may be the
// same place (not otherwise overlapping).
inline void copy_swapped(const std::byte* src, std::byte* dst, std::size_t nbytes,
                         std::uint32_t unit) {
  const auto swap = [&]<class U>(U) {
    for (std::size_t i = 0; i + sizeof(U) <= nbytes; i += sizeof(U)) {
      U v;
      std::memcpy(&v, src + i, sizeof(U));
      v = byteswap(v);
      std::memcpy(dst + i, &v, sizeof(U));
    }
  };
  switch (unit) {
    case 2:
      return swap(std::uint16_t{});
    case 4:
      return swap(std::uint32_t{});
    case 8:
      return swap(std::uint64_t{});
    default:
      if (nbytes != 0 && src != dst) std::memmove(dst, src, nbytes);
  }
}

}  // namespace tessaryl::objstream
