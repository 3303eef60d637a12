/*
 * Numbers the calls of check() with one process-wide counter and compares each number with an
 * armed target; arm() restarts the numbering, and calls are counted even while nothing is armed.
 */
#include "core/datafile/write_fault.hpp"

#include <atomic>
#include <cerrno>

namespace tessaryl::datafile::write_fault {
namespace {

std::atomic<bool> ARMED{false};
std::atomic<bool> STICKY{false};
std::atomic<std::uint64_t> TARGET{0};
std::atomic<std::uint64_t> CALLS{0};

}  // namespace

std::optional<SysError> check() {
  // fetch_add gives the count before this call: after arm(2) the third call gets 2 and fails, and
  // with sticky so do the fourth and later ones.
  const std::uint64_t n = CALLS.fetch_add(1, std::memory_order_relaxed);
  if (!ARMED.load(std::memory_order_relaxed)) return std::nullopt;
  const std::uint64_t k = TARGET.load(std::memory_order_relaxed);
  if (n == k || (n > k && STICKY.load(std::memory_order_relaxed))) {
    return SysError::from_errno(EIO);
  }
  return std::nullopt;
}

void arm(std::uint64_t k, bool sticky) {
  CALLS.store(0, std::memory_order_relaxed);
  TARGET.store(k, std::memory_order_relaxed);
  STICKY.store(sticky, std::memory_order_relaxed);
  ARMED.store(true, std::memory_order_release);
}

void disarm() { ARMED.store(false, std::memory_order_release); }

std::uint64_t calls() { return CALLS.load(std::memory_order_relaxed); }

}  // namespace tessaryl::datafile::write_fault
