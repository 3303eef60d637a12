#include "core/base/parallel_copy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace tessaryl {
namespace {

// Sizes below, at and above the threshold, ones that do not split evenly
// into parts or huge pages, and an empty copy.
TEST(ParallelCopy, CopiesEveryByteOnceAndNothingElse) {
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, kParallelCopyBytes - 1, kParallelCopyBytes,
        kParallelCopyBytes + 4097, std::size_t{3} * kParallelCopyBytes + 12345}) {
    std::vector<std::uint32_t> src((n + 3) / 4);
    std::iota(src.begin(), src.end(), 7u);
    // A guard word after the destination range must stay untouched.
    std::vector<std::byte> dst(n + 8, std::byte{0xAB});
    parallel_copy(dst.data(), src.data(), n);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), n), 0) << n;
    for (std::size_t i = n; i < n + 8; ++i) ASSERT_EQ(dst[i], std::byte{0xAB}) << n;
  }
}

}  // namespace
}  // namespace tessaryl
