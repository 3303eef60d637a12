// Work cut into parts run side by side on threads that may not be had.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace tessaryl {

// Runs part(i) for every i in [0, parts): part 0 on the caller's thread, the
// others each on a thread of its own, or on the caller's thread once no more
// threads can be started. Returns when all are done.
template <class F>
void run_parts(std::size_t parts, const F& part) {
  std::vector<std::thread> threads;
  if (parts > 1) threads.reserve(parts - 1);
  std::size_t started = 1;
  for (; started < parts; ++started) {
    try {
      threads.emplace_back([&part, started] { part(started); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (parts > 0) part(0);
  for (std::size_t i = started; i < parts; ++i) part(i);
  for (std::thread& t : threads) t.join();
}

}  // namespace tessaryl
