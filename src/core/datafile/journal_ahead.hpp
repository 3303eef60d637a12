// The journal's saving threads (see Journal::save_ahead): the plan they work
// through and its state, shared by the hooks that wait for them. Private to
// the journal's implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/datafile/byte_ranges.hpp"
#include "core/datafile/journal.hpp"

namespace tessaryl::datafile {
namespace journal_ahead {

// The saving thread saves a plan in about kAheadPieces pieces, each between
// these lengths: long pieces write the journal faster, and the caller waits
// for the first one before it writes anything.
inline constexpr std::uint64_t kAheadPieces = 8;
inline constexpr std::uint64_t kAheadPieceMin = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kAheadPieceMax = std::uint64_t{8} << 20;
// Plans shorter than this are left to the hooks: a thread costs more than
// it saves there.
inline constexpr std::uint64_t kAheadMin = 4 * kAheadPieceMin;
// Threads that save a plan at most, each into a side file of its own:
// writing fresh journal pages is what saving costs, and one file takes one
// writer at a time.
inline constexpr std::size_t kAheadThreads = 4;
// A flush waiting for a piece saved ahead spins this long before it sleeps:
// on a busy machine a sleeping flush thread can wake milliseconds after its
// piece is saved, the saving threads holding the cores meanwhile.
inline constexpr auto kAheadSpin = std::chrono::microseconds(1000);

}  // namespace journal_ahead

// The saving threads' plan: the ranges still to save, in order, and those
// not saved yet per file, so that a hook can tell whether it must wait.
struct Journal::Ahead {
  // What one call planned: the file, and how to save it.
  struct Plan {
    std::string name;
    std::filesystem::path path;
    UniqueFd fd;  // the threads' own descriptor
    std::uint64_t piece = 0;
    std::vector<std::byte> period;
    std::uint64_t period_at = 0;
    // Where the planned ranges held data when they were planned (as
    // data_stretches gives it), in ascending order. Their holes stay holes
    // until they are saved, as only the hooks' writes, which wait for that,
    // fill them; the threads look here rather than ask the file system,
    // whose answer waits for any write of the file under way.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holding;
  };
  struct Item {
    std::shared_ptr<const Plan> plan;
    std::uint64_t start = 0;         // of the range
    std::uint64_t from = 0, to = 0;  // what is left of it
  };
  std::deque<Item> queue;                 // the front one is saved from `from` on
  std::map<std::string, Ranges> pending;  // planned and not saved yet
  std::optional<FileIoError> error;       // what stopped the threads
  bool stop = false;
  int running = 0;          // jobs given to the saving threads, not ended
  std::vector<Side> sides;  // one a job, each its own
};

}  // namespace tessaryl::datafile
