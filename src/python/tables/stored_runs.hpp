// Where the rows of a writable backing read their stored cells: after rows
// were removed (and before the flush that writes the removal), row r of the
// backing stands for stored row stored_row(r) of its snapshot. Reads split a
// range of rows into stretches of consecutive stored rows, so that each is
// read as one run. Plain functions over the backing; call with its lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/table/raw_fill.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::python {

// Stored rows start .. start + n - 1, read into n consecutive result cells.
using StoredStretch = table::StoredStretch;

// The stored row of the snapshot that row `row` of `wt` reads where it
// holds no written cell; none for a row that stands for no stored row (a
// row added here, or one past the `stored_nrow` rows of the snapshot).
std::optional<std::uint64_t> stored_row_of(const table::WritableTable& wt,
                                           std::uint64_t stored_nrow, std::uint64_t row);

// The stored rows that rows start .. start + n - 1 of `wt` read, as
// stretches of consecutive stored rows in row order. They cover a first
// part of the rows without gaps (their counts add up to that part's
// length); the rows after it stand for no stored row.
std::vector<StoredStretch> stored_stretches(const table::WritableTable& wt,
                                            std::uint64_t stored_nrow, std::uint64_t start,
                                            std::uint64_t n);

// The rows the stretches cover.
std::uint64_t stretch_rows(const std::vector<StoredStretch>& stretches);

}  // namespace tessaryl::python
