#include "core/datafile/checked_periods.hpp"

#include <algorithm>
#include <iterator>

#include "core/datafile/period_match.hpp"

namespace tessaryl::datafile {

void CheckedPeriods::note(const std::string& name, std::span<const std::byte> period,
                          std::uint64_t at, std::uint64_t length, std::uint64_t period_at) {
  if (length == 0) return;
  const std::uint64_t p = period.size();
  Checked& c = files_[name];
  if (!same_bytes(period, c.period)) {
    c.period.assign(period.begin(), period.end());
    c.ranges.clear();
  }
  // Only a help: a file read in no order gives up what it found.
  if (c.ranges.size() > 4096) c.ranges.clear();
  std::uint64_t lo = at, hi = at + length;
  const std::uint64_t origin = period_at % p;
  // Merged with the ranges it overlaps or touches of the same origin; those
  // of another one that it overlaps go.
  auto it = c.ranges.upper_bound(lo);
  if (it != c.ranges.begin() && std::prev(it)->second.first >= lo) --it;
  while (it != c.ranges.end() && it->first <= hi) {
    if (it->second.second == origin) {
      lo = std::min(lo, it->first);
      hi = std::max(hi, it->second.first);
    } else if (it->first == hi || it->second.first == lo) {
      ++it;
      continue;
    }
    it = c.ranges.erase(it);
  }
  c.ranges.emplace(lo, std::make_pair(hi, origin));
}

void CheckedPeriods::forget(const std::string& name, std::uint64_t from, std::uint64_t to) {
  const auto c = files_.find(name);
  if (c == files_.end() || from >= to) return;
  auto& ranges = c->second.ranges;
  auto it = ranges.upper_bound(from);
  if (it != ranges.begin() && std::prev(it)->second.first > from) --it;
  std::vector<std::pair<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>> kept;
  while (it != ranges.end() && it->first < to) {
    const auto [start, range] = *it;
    const auto [end, origin] = range;
    if (start < from) kept.push_back({start, {from, origin}});
    if (end > to) kept.push_back({to, {end, origin}});
    it = ranges.erase(it);
  }
  ranges.insert(kept.begin(), kept.end());
}

bool CheckedPeriods::holds(const std::string& name, std::uint64_t from, std::uint64_t to,
                           std::span<const std::byte> period, std::uint64_t period_at) const {
  const auto c = files_.find(name);
  if (c == files_.end() || !same_bytes(period, c->second.period)) return false;
  const std::uint64_t origin = period_at % period.size();
  const auto& ranges = c->second.ranges;
  auto it = ranges.upper_bound(from);
  if (it == ranges.begin()) return false;
  --it;
  // Ranges of one origin never overlap or touch, so one range must hold it.
  return it->second.second == origin && it->second.first >= to;
}

std::uint64_t CheckedPeriods::through(const std::string& name, std::uint64_t at,
                                      std::span<const std::byte> period,
                                      std::uint64_t period_at) const {
  const auto c = files_.find(name);
  if (period.empty() || c == files_.end() || !same_bytes(period, c->second.period)) return at;
  const auto& ranges = c->second.ranges;
  auto it = ranges.upper_bound(at);
  if (it == ranges.begin()) return at;
  --it;
  // No two ranges overlap, so only this one may hold `at`.
  if (it->second.second != period_at % period.size() || it->second.first <= at) return at;
  return it->second.first;
}

}  // namespace tessaryl::datafile
