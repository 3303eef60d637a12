/*
 * Turns rows of a backing into rows of its snapshot, one at a time or as whole ranges cut wherever
 * a removed row interrupts them.
 */
#include "python/tables/stored_runs.hpp"

#include <algorithm>

namespace tessaryl::python {

std::optional<std::uint64_t> stored_row_of(const table::WritableTable& wt,
                                           std::uint64_t stored_nrow, std::uint64_t row) {
  if (row >= wt.surviving_stored()) return std::nullopt;
  const std::uint64_t stored = wt.stored_row(row);
  if (stored >= stored_nrow) return std::nullopt;
  return stored;
}

// Looks up only the first row, then walks the removed rows, which must be in ascending order. With
// stored rows 3 and 4 removed, start 2 and n 3 give {2, 1} and {5, 2}.
std::vector<StoredStretch> stored_stretches(const table::WritableTable& wt,
                                            std::uint64_t stored_nrow, std::uint64_t start,
                                            std::uint64_t n) {
  std::vector<StoredStretch> out;
  const std::uint64_t surviving = wt.surviving_stored();
  if (start >= surviving || n == 0) return out;
  // Compared by subtraction, as start + n could overflow for a huge n.
  const std::uint64_t end = n > surviving - start ? surviving : start + n;
  const std::vector<std::uint64_t>& removed = wt.removed_stored();
  std::uint64_t stored = wt.stored_row(start);
  // The removed rows above `stored`: each ends a stretch.
  auto next = std::upper_bound(removed.begin(), removed.end(), stored);
  for (std::uint64_t row = start; row < end && stored < stored_nrow;) {
    std::uint64_t len = std::min(end - row, stored_nrow - stored);
    if (next != removed.end()) len = std::min(len, *next - stored);
    out.push_back({stored, len});
    row += len;
    stored += len;
    // Adjacent removed rows are skipped together; stopping after one would push an empty stretch.
    while (next != removed.end() && *next == stored) {
      ++next;
      ++stored;
    }
  }
  return out;
}

std::uint64_t stretch_rows(const std::vector<StoredStretch>& stretches) {
  std::uint64_t rows = 0;
  for (const StoredStretch& s : stretches) rows += s.n;
  return rows;
}

}  // namespace tessaryl::python
