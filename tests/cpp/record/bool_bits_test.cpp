/*
 * Checks the moves between std::vector<bool>, which packs its elements into bits, and byte
 * buffers, 64-bit words and bit runs at arbitrary offsets. Each result is compared with a plain
 * loop over single elements. Lengths and offsets lie around multiples of 8 and 64, where
 * whole-word work meets the leftover bits, and fixed seeds make a failure repeatable.
 */
#include "core/record/bool_bits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tessaryl::record {
namespace {

// Bytes of every kind NumPy may hold in a bool array's buffer (views of
// other types included): zero, one and other nonzero values.
std::vector<std::uint8_t> sample_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) {
    const unsigned r = rng() % 4;
    // 0x80 is nonzero with its lowest bit clear, so a conversion that looked only at bit 0 would
    // get it wrong.
    b = r == 0 ? 0 : r == 1 ? 1 : r == 2 ? 0x80 : static_cast<std::uint8_t>(rng());
  }
  return out;
}

TEST(BoolBits, BytesBecomeBoolsOfEveryLength) {
  for (const std::size_t n : {0u, 1u, 7u, 8u, 63u, 64u, 65u, 127u, 128u, 1000u, 4099u}) {
    SCOPED_TRACE(n);
    const auto bytes = sample_bytes(n, static_cast<unsigned>(n));
    const std::vector<bool> got = bools_from_bytes(bytes.data(), n);
    ASSERT_EQ(got.size(), n);
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(got[k], bytes[k] != 0) << k;
  }
}

// Bytes packed into a vector that held other elements (more, fewer, all
// true) replace them all; words set 64 elements at a time read back as the
// bits they were given.
TEST(BoolBits, BytesReplaceTheElementsOfAReusedVector) {
  // The one vector is reused by every pass and starts all true, so stale bits or a wrong size
  // after shrinking (4099 to 1) or growing (1 to 65) would show.
  std::vector<bool> out(5000, true);
  for (const std::size_t n : {4099u, 1u, 65u, 0u, 127u, 4096u, 63u}) {
    SCOPED_TRACE(n);
    const auto bytes = sample_bytes(n, static_cast<unsigned>(n) + 17);
    assign_bools_from_bytes(out, bytes.data(), n);
    ASSERT_EQ(out.size(), n);
    for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(out[k], bytes[k] != 0) << k;
  }
  std::vector<bool> words(192, true);
  // The position counts elements, not words: bit 0 lands on element 64 and bit 63 on element 127.
  // Both outer words must stay true.
  set_bits64(words, 64, 0x8000'0000'0000'0001u);
  for (std::size_t k = 0; k < words.size(); ++k)
    EXPECT_EQ(words[k], k < 64 || k >= 128 || k == 64 || k == 127) << k;
}

TEST(BoolBits, SixtyFourBitsFromAnyElementOn) {
  std::mt19937 rng(5);
  for (const std::size_t n : {1u, 63u, 64u, 65u, 130u, 1001u}) {
    std::vector<bool> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = rng() % 2 != 0;
    // Starting at n itself is allowed and gives 0; positions past the end read as zero bits.
    for (std::size_t from = 0; from <= n; ++from) {
      std::uint64_t want = 0;
      for (std::size_t j = 0; j < 64 && from + j < n; ++j) want |= std::uint64_t{v[from + j]} << j;
      ASSERT_EQ(load_bits64(v, from), want) << n << " from " << from;
    }
  }
}

TEST(BoolBits, BitsPutAnywhereLeaveTheirNeighbours) {
  std::mt19937 rng(11);
  std::vector<bool> v(300);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = rng() % 2 != 0;
  // The largest read ends at element 131 + 150 = 281 of 300, and the largest write at bit 13 + 150
  // = 163 of 384. Larger cases need larger buffers. A run of 64 bits from bit 7 touches nine
  // bytes, more than one word holds.
  for (const std::uint64_t n : {0u, 1u, 7u, 8u, 55u, 56u, 57u, 64u, 150u})
    for (const std::uint64_t from : {0u, 3u, 64u, 131u})
      for (const std::uint64_t at : {0u, 1u, 7u, 8u, 13u}) {
        SCOPED_TRACE(testing::Message() << n << " from " << from << " at " << at);
        std::vector<std::byte> out(48);
        // Random filling lets the check notice neighbouring bits that were wrongly set as well as
        // wrongly cleared.
        for (auto& b : out) b = static_cast<std::byte>(rng());
        const std::vector<std::byte> before = out;
        put_bits(v, from, n, out.data(), at);
        for (std::uint64_t bit = 0; bit < out.size() * 8; ++bit) {
          const auto get = [&](const std::vector<std::byte>& b) {
            return (std::to_integer<unsigned>(b[bit / 8]) >> (bit % 8)) & 1u;
          };
          const unsigned want = bit >= at && bit < at + n ? unsigned{v[from + bit - at]} : get(before);
          ASSERT_EQ(get(out), want) << bit;
        }
      }
}

}  // namespace
}  // namespace tessaryl::record
