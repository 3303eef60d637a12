#include "core/base/parallel_copy.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/base/run_parts.hpp"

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

  run_parts((n + step - 1) / step, [d, s, n, step](std::size_t i) {
    const std::size_t at = i * step;
    std::memcpy(d + at, s + at, std::min(step, n - at));
  });
}

}  // namespace tessaryl
