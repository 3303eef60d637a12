// Stopwatch: wall-to-wall timing of one call on the monotonic clock. Plain
// value; one per timing.
#pragma once

#include <algorithm>
#include <chrono>

namespace tessaryl::selftest {

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  // Milliseconds since construction, with the fraction; 0 when the clock
  // did not advance.
  double elapsed_ms() const {
    const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start_;
    return std::max(d.count(), 0.0);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tessaryl::selftest
