#include "core/datafile/period_match.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/datafile/checked_periods.hpp"

namespace tessaryl::datafile {
namespace {

std::span<const std::byte> as_bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// The longest start of `bytes` holding `period` from its byte `phase` on,
// byte by byte.
std::uint64_t oracle_prefix(const std::string& bytes, const std::string& period,
                            std::uint64_t phase) {
  std::uint64_t n = 0;
  while (n < bytes.size() && bytes[n] == period[(phase + n) % period.size()]) ++n;
  return n;
}

// pattern_prefix finds all of a run of the period, or stops short of its
// first differing byte by less than a reference length (128 KiB) past the
// first period: never past that byte.
TEST(PeriodMatch, PatternPrefixStopsAtOrBeforeTheFirstDifferingByte) {
  std::mt19937 rng(3);
  PeriodBuffers buffers;
  for (const std::size_t p : {std::size_t{1}, std::size_t{7}, std::size_t{1036}}) {
    std::string period(p, '\0');
    for (char& c : period) c = static_cast<char>(rng());
    for (int round = 0; round < 40; ++round) {
      const std::uint64_t phase = rng() % p;
      std::string bytes(300000 + rng() % 1000, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = period[(phase + i) % p];
      if (round % 4 != 0) bytes[rng() % bytes.size()] ^= 0x40;
      const std::uint64_t want = oracle_prefix(bytes, period, phase);
      const std::uint64_t got = pattern_prefix(buffers, as_bytes(bytes), as_bytes(period), phase);
      EXPECT_LE(got, want);
      if (want == bytes.size()) EXPECT_EQ(got, want);
      EXPECT_LT(want - got, (std::uint64_t{128} << 10) + p);
    }
  }
}

TEST(PeriodMatch, PhaseIsWhereThePeriodIsAtAByte) {
  EXPECT_EQ(phase_at(10, 10, 4), 0u);
  EXPECT_EQ(phase_at(13, 10, 4), 3u);
  EXPECT_EQ(phase_at(9, 10, 4), 3u);  // before the period's start
  EXPECT_EQ(phase_at(0, 5, 7), 2u);
}

// Ranges noted as holding a period are found holding it only whole, for the
// same period and origin; a write forgets its bytes.
TEST(CheckedPeriods, HoldOnlyWhatWasNotedAndNotWrittenSince) {
  const std::string period = "abcd";
  const std::string other = "abce";
  CheckedPeriods c;
  c.note("f", as_bytes(period), 100, 400, 100);
  c.note("f", as_bytes(period), 500, 100, 100);  // touching: merged
  EXPECT_TRUE(c.holds("f", 100, 600, as_bytes(period), 100));
  EXPECT_TRUE(c.holds("f", 200, 300, as_bytes(period), 4));  // the same origin modulo 4
  EXPECT_FALSE(c.holds("f", 100, 601, as_bytes(period), 100));
  EXPECT_FALSE(c.holds("f", 100, 600, as_bytes(period), 101));
  EXPECT_FALSE(c.holds("f", 100, 600, as_bytes(other), 100));
  EXPECT_FALSE(c.holds("g", 100, 600, as_bytes(period), 100));
  EXPECT_EQ(c.through("f", 300, as_bytes(period), 100), 600u);
  EXPECT_EQ(c.through("f", 700, as_bytes(period), 100), 700u);

  c.forget("f", 300, 310);
  EXPECT_FALSE(c.holds("f", 100, 600, as_bytes(period), 100));
  EXPECT_TRUE(c.holds("f", 100, 300, as_bytes(period), 100));
  EXPECT_TRUE(c.holds("f", 310, 600, as_bytes(period), 100));
  EXPECT_EQ(c.through("f", 100, as_bytes(period), 100), 300u);
  c.drop("f");
  EXPECT_FALSE(c.holds("f", 100, 300, as_bytes(period), 100));
}

}  // namespace
}  // namespace tessaryl::datafile
