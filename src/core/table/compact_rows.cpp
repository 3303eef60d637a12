/*
 * Turns ascending removed row numbers into the half-open ranges that stay, and counts rows in such
 * ranges.
 */
#include "core/table/compact_rows.hpp"

namespace tessaryl::table {

std::uint64_t kept_rows(std::span<const RowRange> kept) {
  std::uint64_t n = 0;
  for (const RowRange& r : kept) n += r.end - r.first;
  return n;
}

std::vector<RowRange> kept_ranges(std::uint64_t nrow, std::span<const std::uint64_t> removed) {
  std::vector<RowRange> out;
  std::uint64_t from = 0;
  for (const std::uint64_t r : removed) {
    if (r >= nrow) break;
    if (r > from) out.push_back({from, r});
    // With nrow 6, removing 1, 2, 4 leaves [0,1), [3,4), [5,6).
    from = r + 1;
  }
  if (from < nrow) out.push_back({from, nrow});
  return out;
}

}  // namespace tessaryl::table
