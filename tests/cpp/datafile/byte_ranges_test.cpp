#include "core/datafile/byte_ranges.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tessaryl::datafile {
namespace {

// Ranges against a byte map as oracle: every add and removal of random
// ranges leaves the set covering exactly the bytes the map holds, no two
// ranges overlapping or touching; overlaps and uncovered agree with it.
TEST(ByteRanges, AgreeWithAByteMap) {
  constexpr std::uint64_t kBytes = 200;
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint64_t> at(0, kBytes);
  Ranges r;
  std::vector<bool> held(kBytes, false);
  for (int step = 0; step < 2000; ++step) {
    std::uint64_t lo = at(rng), hi = at(rng);
    if (lo > hi) std::swap(lo, hi);
    const bool add = rng() % 3 != 0;
    if (add) {
      add_range(r, lo, hi);
    } else {
      remove_range(r, lo, hi);
    }
    for (std::uint64_t i = lo; i < hi; ++i) held[i] = add;

    std::vector<bool> got(kBytes, false);
    std::uint64_t last_end = 0;
    bool first = true;
    for (const auto& [a, b] : r) {
      ASSERT_LT(a, b);
      if (!first) ASSERT_GT(a, last_end);  // neither overlapping nor touching
      first = false;
      last_end = b;
      for (std::uint64_t i = a; i < b; ++i) got[i] = true;
    }
    ASSERT_EQ(got, held) << step;

    std::uint64_t x = at(rng), y = at(rng);
    if (x > y) std::swap(x, y);
    bool any = false;
    std::vector<bool> gap(kBytes, false);
    for (std::uint64_t i = x; i < y; ++i) {
      any = any || held[i];
      gap[i] = !held[i];
    }
    EXPECT_EQ(overlaps(r, x, y), any);
    std::vector<bool> from_uncovered(kBytes, false);
    std::uint64_t prev = 0;
    for (const auto& [a, b] : uncovered(r, x, y)) {
      ASSERT_LT(a, b);
      ASSERT_GE(a, prev);
      prev = b;
      for (std::uint64_t i = a; i < b; ++i) from_uncovered[i] = true;
    }
    EXPECT_EQ(from_uncovered, gap);
  }
}

TEST(ByteRanges, HoldingInClipsTheStretchesToTheRange) {
  const std::vector<Range> holding{{0, 10}, {20, 30}, {40, 50}};
  EXPECT_EQ(holding_in(holding, 5, 45), (std::vector<Range>{{5, 10}, {20, 30}, {40, 45}}));
  EXPECT_EQ(holding_in(holding, 10, 20), std::vector<Range>{});
  EXPECT_EQ(holding_in(holding, 25, 26), (std::vector<Range>{{25, 26}}));
  EXPECT_EQ(holding_in(holding, 50, 60), std::vector<Range>{});
}

}  // namespace
}  // namespace tessaryl::datafile
