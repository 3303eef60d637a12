// Fault injection over the write calls of table files, for tests: every
// write, positional write, truncation and rename that puts table data on disk
// asks check() first, and a test can make the k-th such call fail as if the
// disk had refused it. Process-wide and thread-safe (atomics only); costs one
// relaxed atomic load per call while no fault is armed.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/sys_error.hpp"

namespace tessaryl::datafile::write_fault {

// The error the caller reports instead of making its call, when the armed
// fault falls on this call; none otherwise.
std::optional<SysError> check();

// From now on, the calls numbered k (0 for the next one) fail with EIO; with
// `sticky`, every later call fails too.
void arm(std::uint64_t k, bool sticky = false);
void disarm();
// Calls counted since the last arm() (or since the start when never armed).
std::uint64_t calls();

}  // namespace tessaryl::datafile::write_fault
