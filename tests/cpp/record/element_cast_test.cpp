/*
 * Pins element_cast to the results of NumPy's astype, after testing two numeric helpers by
 * themselves. Integers that do not fit wrap to their low bits, and floating values truncate toward
 * zero and then wrap. This differs from convert_array_data, where doubles saturate, so the two
 * sets of expectations must not be merged.
 */
#include "core/record/element_cast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessaryl::record {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// All 64 bits set, the two's complement form of -1; the form of -n is therefore kMinus1 - (n - 1),
// as in the -2.9 case, which truncates to -2.
constexpr std::uint64_t kMinus1 = ~std::uint64_t{0};

// A direct cast to a 64-bit integer is undefined for values out of its range, so the large cases
// need bit work. 2^64 + 2^12 leaves 4096, and doubles big enough to be multiples of 2^64 leave 0.
// NaN and the infinities are defined as 0.
TEST(TruncatedLowBits, WrapsTheTruncatedValueModulo2To64) {
  struct Case {
    double in;
    std::uint64_t out;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, kMinus1 - 1},
      {-0.7, 0},
      {-1.0, kMinus1},
      {70000.0, 70000},
      {0x1p62, std::uint64_t{1} << 62},
      {-0x1p63, std::uint64_t{1} << 63},
      // At and past 2^63: the low 64 bits of the exact integer.
      {0x1p63, std::uint64_t{1} << 63},
      {0x1p64 - 0x1p11, kMinus1 - 2047},
      {0x1p64, 0},
      {0x1p64 + 0x1p12, 4096},
      {-0x1p64 - 0x1p12, kMinus1 - 4095},
      {-0x1p63 - 0x1p11, (std::uint64_t{1} << 63) - 2048},
      {0x1p70 + 0x1p20, std::uint64_t{1} << 20},
      {1e300, 0},  // a multiple of 2^64
      {std::numeric_limits<double>::max(), 0},
      {NAN, 0},
      {kInf, 0},
      {-kInf, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(truncated_low_bits(c.in), c.out) << c.in;
}

// The largest float is 2^128 - 2^104, so the midpoint to 2^128 is 2^128 - 2^103. A value on that
// midpoint goes to infinity, and one 2^80 below it still rounds down to the largest float.
TEST(NarrowToFloat, RoundsToNearestAndOverflowsToInfinity) {
  constexpr float fmax = std::numeric_limits<float>::max();
  constexpr float finf = std::numeric_limits<float>::infinity();
  struct Case {
    double in;
    float out;
  };
  const Case cases[] = {
      {1.5, 1.5f},
      {0.1, 0.1f},
      {16777217.0, 16777216.0f},  // ties to even
      {fmax, fmax},
      {-static_cast<double>(fmax), -fmax},
      {0x1p128 - 0x1p103 - 0x1p80, fmax},  // below halfway: rounds down
      {0x1p128 - 0x1p103, finf},           // halfway: ties to even
      {1e300, finf},
      {-1e300, -finf},
      {kInf, finf},
      {-kInf, -finf},
  };
  for (const Case& c : cases) EXPECT_EQ(narrow_to_float(c.in), c.out) << c.in;
  // NaN is unequal to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(narrow_to_float(NAN)));
}

TEST(ElementCast, FollowsNumPyAstype) {
  // Integer narrowing keeps the low bits; widening extends by signedness.
  EXPECT_EQ((element_cast<std::int32_t, std::int64_t>((std::int64_t{1} << 33) + 5)), 5);
  // 40000 - 65536 = -25536. The extra parentheses keep the macro from splitting its arguments at
  // the template's comma.
  EXPECT_EQ((element_cast<std::int16_t, std::int32_t>(40000)), -25536);
  EXPECT_EQ((element_cast<std::uint8_t, std::int16_t>(-1)), 255);
  // The sign of the source decides the widening: -1 fills the upper bits with ones, while the
  // unsigned 4294967295 below fills them with zeros.
  EXPECT_EQ((element_cast<std::uint64_t, std::int32_t>(-1)), kMinus1);
  EXPECT_EQ((element_cast<std::int64_t, std::uint32_t>(4294967295u)), 4294967295);
  EXPECT_EQ((element_cast<std::int32_t, std::uint32_t>(4294967295u)), -1);
  // Floating values truncate toward zero, then wrap.
  EXPECT_EQ((element_cast<std::int16_t, double>(-70000.9)), -4464);
  EXPECT_EQ((element_cast<std::uint8_t, float>(-1.0f)), 255);
  EXPECT_EQ((element_cast<std::int64_t, double>(NAN)), 0);
  EXPECT_EQ((element_cast<std::uint32_t, double>(-kInf)), 0u);
  EXPECT_EQ((element_cast<float, double>(1e300)), std::numeric_limits<float>::infinity());
  EXPECT_EQ((element_cast<float, std::int64_t>((std::int64_t{1} << 33) + 1)), 0x1p33f);
  // Bool in and out.
  EXPECT_EQ((element_cast<double, bool>(true)), 1.0);
  EXPECT_EQ((element_cast<std::uint64_t, bool>(true)), 1u);
  EXPECT_TRUE((element_cast<bool, double>(NAN)));
  // 256 has a zero low byte, so the test for nonzero must come before any narrowing.
  EXPECT_TRUE((element_cast<bool, std::int32_t>(256)));
  EXPECT_FALSE((element_cast<bool, double>(-0.0)));
  // Complex values: parts cast one by one; reals get imaginary part 0.
  EXPECT_EQ((element_cast<std::complex<float>, std::complex<double>>({1e300, -2.5})),
            std::complex<float>(std::numeric_limits<float>::infinity(), -2.5f));
  EXPECT_EQ((element_cast<std::complex<double>, std::int16_t>(-3)), std::complex<double>(-3, 0));
  EXPECT_EQ((element_cast<std::complex<float>, bool>(true)), std::complex<float>(1, 0));
  // These are checked at compile time: a pair that becomes castable by mistake breaks the build
  // instead of failing a test.
  static_assert(!kElementCastable<double, std::complex<float>>);
  static_assert(!kElementCastable<bool, std::complex<double>>);
  static_assert(!kElementCastable<std::int32_t, std::string>);
  static_assert(kElementCastable<std::string, std::string>);
}

}  // namespace
}  // namespace tessaryl::record
