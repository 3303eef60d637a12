// walk_row_runs: rows of one IncrementalStMan column, a stretch of rows that
// share one stored value at a time, with one run-list lookup per bucket
// rather than per row. Shared by the readers that decode cells and by the
// one that carries stored bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/base/result.hpp"
#include "core/ism/error.hpp"
#include "core/ism/ism_file.hpp"

namespace tessaryl::ism {

// Visits rows start .. start + count - 1 of column `column`, the end
// saturating at 2^64 - 1. For each bucket met, `load(bucket)` reads what the
// caller needs of it into a Result of a type with a ColumnIndex `index` (the
// column's runs in that bucket); then visit(loaded, run, row, n) is called
// for each stretch of n rows from `row` on that run `run` holds, in row
// order. A row that no index entry holds ends the walk with RowNotCovered, a
// bucket whose runs start after the row with NoData.
template <class Load, class Visit>
Result<void, IsmError> walk_row_runs(const IsmFile& file, std::uint32_t column,
                                     std::uint64_t start, std::uint64_t count, Load&& load,
                                     Visit&& visit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t end = count > kMax - start ? kMax : start + count;
  std::uint64_t row = start;
  while (row < end) {
    const auto entry = file.index().bucket_for(row);
    if (!entry) return Err(IsmError::row_not_covered(row));
    TRY_ASSIGN(const auto loaded, load(entry->bucket));
    const ColumnIndex& ci = loaded.index;
    auto run = ci.run_for(entry->offset);
    if (!run) return Err(IsmError::no_data(column, row));
    std::uint64_t offset = entry->offset;
    std::uint64_t remain = std::min(entry->rows - entry->offset, end - row);
    while (remain > 0) {
      // Runs are non-decreasing: take the last one that has started by now,
      // so the next one starts after `offset` and every stretch is non-empty.
      while (*run + 1 < ci.rows.size() && ci.rows[*run + 1] <= offset) ++*run;
      const std::uint64_t next = *run + 1 < ci.rows.size() ? ci.rows[*run + 1] : kMax;
      const std::uint64_t n = std::min(remain, next - offset);
      TRY(visit(loaded, *run, row, n));
      offset += n;
      row += n;
      remain -= n;
    }
  }
  return ok;
}

}  // namespace tessaryl::ism
