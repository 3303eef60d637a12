// A memcpy of large buffers spread over a few threads. One thread copies at
// well under the machine's memory bandwidth, and a fresh destination also
// pays its page faults on the copying thread: a whole-column write copies
// the caller's array about twice as fast on four threads.
#pragma once

#include <cstddef>

namespace tessaryl {

// Buffers of at least this many bytes are copied on several threads.
inline constexpr std::size_t kParallelCopyBytes = std::size_t{32} << 20;

// memcpy(dst, src, n) on up to four threads (the caller's among them) when
// n >= kParallelCopyBytes and the machine has several cores; the caller's
// thread copies whatever no thread could be started for.
// REQUIRES: the ranges do not overlap.
void parallel_copy(void* dst, const void* src, std::size_t n);

}  // namespace tessaryl
