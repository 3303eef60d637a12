#include "core/base/parallel_copy.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace tessaryl {

namespace {

constexpr unsigned kMaxThreads = 4;
// Parts start at multiples of this, so that no two threads fault in the same
// huge page of the destination.
constexpr std::size_t kPartAlign = std::size_t{2} << 20;

}  // namespace

void parallel_copy(void* dst, const void* src, std::size_t n) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned parts = std::min(kMaxThreads, cores);
  if (n < kParallelCopyBytes || parts < 2) {
    if (n > 0) std::memcpy(dst, src, n);
    return;
  }
  auto* d = static_cast<std::byte*>(dst);
  const auto* s = static_cast<const std::byte*>(src);
  std::size_t step = (n + parts - 1) / parts;
  step = (step + kPartAlign - 1) / kPartAlign * kPartAlign;

  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  // The first part is the caller's; each other part gets a thread, or falls
  // back to the caller when none can be started.
  std::size_t mine_end = std::min(n, step);
  std::size_t at = mine_end;
  for (; at < n; at += step) {
    const std::size_t len = std::min(step, n - at);
    try {
      threads.emplace_back([d, s, at, len] { std::memcpy(d + at, s + at, len); });
    } catch (const std::system_error&) {
      break;
    }
  }
  std::memcpy(d, s, mine_end);
  if (at < n) std::memcpy(d + at, s + at, n - at);
  for (std::thread& t : threads) t.join();
}

}  // namespace tessaryl
