// Bulk conversions of Bool elements held as std::vector<bool>: from bytes
// (NumPy's bool arrays) and to bit strings (least significant bit first, as
// the files keep them), a machine word at a time where the standard library
// lets its words be reached, element by element elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaryl::record {

// Bit j of the result tells whether byte j of p[0 .. 63] is nonzero.
inline std::uint64_t nonzero_bits64(const std::uint8_t* p) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const auto z = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    m |= std::uint64_t{~z & 0xffffu} << (16 * k);
  }
  return m;
#else
  std::uint64_t m = 0;
  for (int j = 0; j < 64; ++j) m |= std::uint64_t{p[j] != 0} << j;
  return m;
#endif
}

#if defined(__GLIBCXX__)
// libstdc++ keeps the elements of a std::vector<bool> in words of
// _Bit_type, element k at bit k % W of word k / W.
inline constexpr bool kBoolWords = sizeof(std::_Bit_type) == 8;
#else
inline constexpr bool kBoolWords = false;
#endif

// Sets elements [k, k + 64) of `out` to the bits of `bits`, element k + j
// to bit j. REQUIRES: k % 64 == 0; k + 64 <= out.size().
inline void set_bits64(std::vector<bool>& out, std::uint64_t k, std::uint64_t bits) {
#if defined(__GLIBCXX__)
  if constexpr (kBoolWords) {
    out.begin()._M_p[k / 64] = bits;
    return;
  }
#endif
  for (std::uint64_t j = 0; j < 64; ++j) out[k + j] = ((bits >> j) & 1u) != 0;
}

// Sets `out` to the `n` bytes from `src` as Bool elements, nonzero ones
// true, in the storage `out` has when it has room.
inline void assign_bools_from_bytes(std::vector<bool>& out, const std::uint8_t* src,
                                    std::uint64_t n) {
  out.clear();
  out.resize(n);
  std::uint64_t k = 0;
  for (; n - k >= 64; k += 64) set_bits64(out, k, nonzero_bits64(src + k));
  for (; k < n; ++k) out[k] = src[k] != 0;
}

// The `n` bytes from `src` as Bool elements, nonzero ones true.
inline std::vector<bool> bools_from_bytes(const std::uint8_t* src, std::uint64_t n) {
  std::vector<bool> out;
  assign_bools_from_bytes(out, src, n);
  return out;
}

// Up to 64 elements of `bits` from element `from` on (fewer when the vector
// ends first), element from + j as bit j.
inline std::uint64_t load_bits64(const std::vector<bool>& bits, std::uint64_t from) {
  std::uint64_t w = 0;
#if defined(__GLIBCXX__)
  if constexpr (kBoolWords) {
    const std::_Bit_type* words = bits.begin()._M_p;
    const std::uint64_t nwords = (bits.size() + 63) / 64;
    const std::uint64_t i = from / 64, s = from % 64;
    if (i < nwords) w = words[i] >> s;
    if (s != 0 && i + 1 < nwords) w |= std::uint64_t{words[i + 1]} << (64 - s);
    // Bits beyond the last element are unspecified in the last word.
    const std::uint64_t left = bits.size() > from ? bits.size() - from : 0;
    if (left < 64) w &= (std::uint64_t{1} << left) - 1;
    return w;
  }
#endif
  for (std::uint64_t j = 0; j < 64 && from + j < bits.size(); ++j)
    w |= std::uint64_t{bits[from + j]} << j;
  return w;
}

// Sets bits at .. at + n - 1 of `out` (least significant bit of a byte
// first) to elements from .. from + n - 1 of `bits`, leaving the other
// bits of `out` as they are; 56 bits at a time.
// REQUIRES: from + n <= bits.size(); `out` holds bit at + n - 1.
inline void put_bits(const std::vector<bool>& bits, std::uint64_t from, std::uint64_t n,
                     std::byte* out, std::uint64_t at) {
  while (n > 0) {
    const std::uint64_t s = at % 8;
    const std::uint64_t take = n < 56 ? n : 56;
    const std::uint64_t ones = (std::uint64_t{1} << take) - 1;
    const std::uint64_t w = (load_bits64(bits, from) & ones) << s;
    const std::uint64_t mask = ones << s;
    std::byte* o = out + at / 8;
    for (std::uint64_t j = 0; j < (s + take + 7) / 8; ++j) {
      const auto m = static_cast<std::byte>((mask >> (8 * j)) & 0xffu);
      o[j] = (o[j] & ~m) | static_cast<std::byte>((w >> (8 * j)) & 0xffu);
    }
    from += take;
    at += take;
    n -= take;
  }
}

}  // namespace tessaryl::record
