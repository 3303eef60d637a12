#include "core/base/huge_pages.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

namespace tessaryl {
namespace {

// Buffers freed and asked for again (the same size, another size, more of
// them than are kept) are whole, writable and at huge-page boundaries.
TEST(HugePages, BuffersAreReusedWhole) {
  EXPECT_EQ(map_huge(0), nullptr);
  for (const std::size_t bytes : {std::size_t{3} << 20, std::size_t{5} << 20,
                                  std::size_t{40} << 20, std::size_t{1} << 20}) {
    SCOPED_TRACE(bytes);
    std::vector<void*> held;
    for (int k = 0; k < 20; ++k) {
      void* p = map_huge(bytes);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (std::uintptr_t{2} << 20), 0u);
      auto* b = static_cast<unsigned char*>(p);
      std::memset(b, k, bytes);
      EXPECT_EQ(b[bytes - 1], static_cast<unsigned char>(k));
      held.push_back(p);
      if (k % 3 == 2) {
        for (void* q : held) unmap_huge(q, bytes);
        held.clear();
      }
    }
    for (void* q : held) unmap_huge(q, bytes);
  }
}

// Faulting in pages ahead leaves what they hold, at any address and size.
TEST(HugePages, PrefaultKeepsTheBytes) {
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{100}, std::size_t{70000},
                                  std::size_t{5} << 20}) {
    SCOPED_TRACE(bytes);
    std::vector<unsigned char> v(bytes + 3);
    std::iota(v.begin(), v.end(), static_cast<unsigned char>(5));
    const std::vector<unsigned char> before = v;
    prefault(v.data() + 3, bytes);
    EXPECT_EQ(v, before);
    std::vector<std::uint64_t> fresh;
    fresh.reserve(bytes / 8 + 1);
    prefault(fresh.data(), bytes);
    fresh.assign(bytes / 8 + 1, 9);
    EXPECT_EQ(fresh.back(), 9u);
  }
  prefault(nullptr, 4096);
}

TEST(HugePages, VectorsAcrossTheThresholdKeepTheirElements) {
  for (const std::size_t n : {std::size_t{10}, kHugeBufferBytes / 8 - 1, kHugeBufferBytes / 8,
                              kHugeBufferBytes}) {
    SCOPED_TRACE(n);
    HugeVector<std::uint64_t> v(n);
    std::iota(v.begin(), v.end(), std::uint64_t{7});
    v.resize(n * 2 + 1, 3);  // moves between the heap and a mapping
    EXPECT_EQ(v[0], 7u);
    EXPECT_EQ(v[n - 1], n + 6);
    EXPECT_EQ(v[n * 2], 3u);
    HugeVector<std::uint64_t> w = v;
    v.clear();
    v.shrink_to_fit();
    EXPECT_EQ(w[n - 1], n + 6);
  }
}

// A child forked while another thread uses the kept buffers can use them
// too: it never inherits their lock held.
TEST(HugePages, ForkWhileAnotherThreadFreesBuffers) {
  constexpr std::size_t kBytes = std::size_t{3} << 20;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) unmap_huge(map_huge(kBytes), kBytes);
  });
  for (int k = 0; k < 30; ++k) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(10);  // a deadlock ends the child by signal
      void* p = map_huge(kBytes);
      unmap_huge(p, kBytes);
      ::_exit(p ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace tessaryl
