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

}  // namespace tessaryl::objstream
