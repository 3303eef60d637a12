// The flush gate: one process-wide reader/writer lock per table directory, so
// that threads of this process never read a table's files while another thread
// patches them in place or writes a new table there. Gates are created on
// first use and live until the process ends. Thread-safe.
//
// The gate protects in-place writes only; files replaced by rename need none,
// since a reader's mapping keeps the old content. Locking against other
// processes is table.lock's business.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>

namespace tessaryl::flushgate {

// The gate of directory `path`, keyed by its canonical path, or by the path as
// given when it cannot be canonicalised (e.g. it does not exist yet). Keys
// ignore repeated and trailing slashes and "." components. Takes no lock on
// the gate itself; the caller locks the read or write side.
std::shared_ptr<std::shared_mutex> gate(const std::filesystem::path& path);

}  // namespace tessaryl::flushgate
