#include "core/record/element_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>


namespace tessaryl::record {
namespace {

const void* storage(const ArrayData& d) {
  return std::visit(
      [](const auto& v) -> const void* {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          return v.begin()._M_p;
        } else {
          return v.data();
        }
      },
      d.items);
}

std::uint64_t capacity(const ArrayData& d) {
  return std::visit([](const auto& v) -> std::uint64_t { return v.capacity(); }, d.items);
}

// A vector handed back comes again for its kind and about its size (at most
// twice the room asked for), empty; never for another kind or a size it
// does not fit.
TEST(ElementPool, VectorsComeBackForTheirKindAndSize) {
  struct Case {
    ArrayKind kind;
    std::uint64_t n;  // elements of about 256 KiB
  };
  for (const Case c : {Case{ArrayKind::Double, 32768}, Case{ArrayKind::Bool, 2097153},
                       Case{ArrayKind::Int, 65537}, Case{ArrayKind::Complex, 32768}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    drain_element_pool();
    ArrayData first = pooled_elements(c.kind, c.n);
    EXPECT_EQ(first.kind(), c.kind);
    EXPECT_EQ(first.size(), 0u);
    EXPECT_GE(capacity(first), c.n);
    std::visit([&](auto& v) { v.resize(c.n); }, first.items);
    const void* kept = storage(first);
    recycle_elements(std::move(first));
    EXPECT_EQ(element_pool_stats().entries, 1u);

    // Another kind, more room than it has, or less than half of it: new.
    const ArrayKind other = c.kind == ArrayKind::Int64 ? ArrayKind::Int : ArrayKind::Int64;
    for (const auto& [kind, n] : {std::pair{other, c.n}, std::pair{c.kind, c.n + c.n / 2 + 64},
                                  std::pair{c.kind, c.n / 2 - 64}}) {
      const ArrayData fresh = pooled_elements(kind, n);
      EXPECT_NE(storage(fresh), kept);
      EXPECT_GE(capacity(fresh), n);
    }
    EXPECT_EQ(element_pool_stats().entries, 1u);

    const ArrayData again = pooled_elements(c.kind, c.n / 2 + 64);
    EXPECT_EQ(storage(again), kept);
    EXPECT_EQ(again.size(), 0u);
    EXPECT_EQ(element_pool_stats().entries, 0u);
  }
}

// Small, huge and String vectors are never kept; the pool never holds more
// than its bytes, the most recently handed back kept.
TEST(ElementPool, KeepsOnlyVectorsOfKeptSizesWithinItsBytes) {
  drain_element_pool();
  recycle_vector(std::vector<double>(kPoolMinBytes / 8 - 1));
  recycle_vector(std::vector<std::uint8_t>(kPoolEntryBytes + 1));
  recycle_vector(std::vector<std::string>(100000));
  EXPECT_EQ(element_pool_stats().entries, 0u);

  const std::uint64_t n = (std::uint64_t{3} << 20) / 8;
  std::vector<const void*> handed;
  for (int k = 0; k < 20; ++k) {
    std::vector<double> v(n, k);
    handed.push_back(v.data());
    recycle_vector(std::move(v));
    const PoolStats s = element_pool_stats();
    EXPECT_LE(s.bytes, kPoolBytes);
    EXPECT_EQ(s.bytes, s.entries * n * 8);
  }
  EXPECT_EQ(element_pool_stats().entries, kPoolBytes / (n * 8));
  EXPECT_EQ(pooled_vector<double>(n).data(), handed.back());
  drain_element_pool();
  EXPECT_EQ(element_pool_stats().bytes, 0u);
}

// Elements from any address, aligned or not, equal their bytes.
TEST(ElementPool, ElementsCopiedFromAnyAlignment) {
  std::vector<unsigned char> bytes(8 * 1000 + 16);
  std::iota(bytes.begin(), bytes.end(), static_cast<unsigned char>(1));
  for (const std::size_t offset : {0u, 1u, 3u, 8u}) {
    SCOPED_TRACE(offset);
    std::vector<double> d = {1.0, 2.0};  // replaced, not appended to
    assign_elements(d, bytes.data() + offset, 1000);
    ASSERT_EQ(d.size(), 1000u);
    EXPECT_EQ(std::memcmp(d.data(), bytes.data() + offset, 8000), 0);
    std::vector<Complex> c(3);
    assign_elements(c, bytes.data() + offset, 999);
    ASSERT_EQ(c.size(), 999u);
    EXPECT_EQ(std::memcmp(c.data(), bytes.data() + offset, 999 * sizeof(Complex)), 0);
  }
}

}  // namespace
}  // namespace tessaryl::record
