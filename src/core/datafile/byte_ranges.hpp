// Sets of byte ranges of a file, as the journal keeps them: what it saved,
// what its saving threads have still to save, where a file holds data.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace tessaryl::datafile {

// Byte ranges, start -> end, none overlapping or touching.
using Ranges = std::map<std::uint64_t, std::uint64_t>;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// Adds [lo, hi), merged with the ranges it overlaps or touches.
void add_range(Ranges& r, std::uint64_t lo, std::uint64_t hi);
// Removes [lo, hi), cutting the ranges it overlaps.
void remove_range(Ranges& r, std::uint64_t lo, std::uint64_t hi);
// Whether any byte of [lo, hi) lies in `r`.
bool overlaps(const Ranges& r, std::uint64_t lo, std::uint64_t hi);
// The parts of [from, to) that lie in no range of `r`, ascending.
std::vector<Range> uncovered(const Ranges& r, std::uint64_t from, std::uint64_t to);
// The parts of [a, b) that lie in `holding` (ascending, disjoint ranges).
std::vector<Range> holding_in(std::span<const Range> holding, std::uint64_t a, std::uint64_t b);

}  // namespace tessaryl::datafile
