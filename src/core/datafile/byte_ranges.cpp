/*
 * Keeps sets of half-open byte ranges in an ordered map and cuts query windows against them. The
 * map functions find their place with upper_bound and then look one entry back, because the range
 * starting at or before `lo` may reach into the window.
 */
#include "core/datafile/byte_ranges.hpp"

#include <algorithm>
#include <iterator>

namespace tessaryl::datafile {

void add_range(Ranges& r, std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return;
  auto first = r.upper_bound(lo);
  // `>=` also takes in a range that only touches: adding [20, 30) to {10-20, 30-40} gives 10-40.
  if (first != r.begin() && std::prev(first)->second >= lo) --first;
  auto last = first;
  while (last != r.end() && last->first <= hi) {
    lo = std::min(lo, last->first);
    hi = std::max(hi, last->second);
    ++last;
  }
  r.erase(first, last);
  r.emplace(lo, hi);
}

void remove_range(Ranges& r, std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return;
  auto it = r.upper_bound(lo);
  if (it != r.begin() && std::prev(it)->second > lo) --it;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  while (it != r.end() && it->first < hi) {
    // A range reaching past both ends leaves two pieces: 10-40 without [20, 30) becomes 10-20 and
    // 30-40.
    if (it->first < lo) kept.emplace_back(it->first, lo);
    if (it->second > hi) kept.emplace_back(hi, it->second);
    it = r.erase(it);
  }
  r.insert(kept.begin(), kept.end());
}

bool overlaps(const Ranges& r, std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return false;
  auto it = r.upper_bound(lo);
  if (it != r.begin() && std::prev(it)->second > lo) return true;
  return it != r.end() && it->first < hi;
}

std::vector<Range> uncovered(const Ranges& r, std::uint64_t from, std::uint64_t to) {
  std::vector<Range> out;
  if (from >= to) return out;
  std::uint64_t at = from;
  auto it = r.upper_bound(from);
  if (it != r.begin()) {
    auto prev = std::prev(it);
    if (prev->second > at) at = prev->second;
  }
  // With {10-20, 30-40} and [15, 35), `at` starts at 20, [20, 30) is put out, and `at` moves to
  // 40, which ends the loop.
  for (; at < to && it != r.end() && it->first < to; ++it) {
    if (it->first > at) out.emplace_back(at, it->first);
    at = std::max(at, it->second);
  }
  if (at < to) out.emplace_back(at, to);
  return out;
}

std::vector<Range> holding_in(std::span<const Range> holding, std::uint64_t a, std::uint64_t b) {
  std::vector<Range> out;
  // Ends ascend along with starts in disjoint ranges, so the search can go by end to the first
  // range reaching past `a`.
  auto it = std::upper_bound(holding.begin(), holding.end(), a,
                             [](std::uint64_t x, const auto& r) { return x < r.second; });
  for (; it != holding.end() && it->first < b; ++it)
    out.emplace_back(std::max(a, it->first), std::min(b, it->second));
  return out;
}

}  // namespace tessaryl::datafile
