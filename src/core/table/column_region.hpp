// column_region: where every cell of a column lies as one stretch of one data
// file, row after row, in this machine's byte order: the cell of row r at
// offset + r * cell_bytes. A whole-column write can then be laid into a new
// file exactly as the data file holds it (SpilledElements::make_in_file), and
// a flush takes that file as the data file instead of copying it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/table/table_dat.hpp"

namespace tessaryl::table {

struct ColumnRegion {
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t cell_bytes = 0;

  bool operator==(const ColumnRegion&) const = default;
};

// The region of column `column` of the table in `dir` as `dat` describes
// it, for the `nrow` rows its files hold: a numeric column (not Bool, not
// String) of fixed cell size that is the only column of its StandardStMan
// or tiled manager, stored little-endian on a little-endian machine, whose
// cells lie back to back (StandardStMan buckets that hold nothing but the
// column's cells, in row order; one hypercube whose tiles hold whole cells,
// rows in order). None for any other column, or when the files cannot be
// read. Proves the layout from the files' structure, not from samples.
std::optional<ColumnRegion> column_region(const std::filesystem::path& dir, const TableDat& dat,
                                          std::size_t column, std::uint64_t nrow);

// column_region of the column named `name` as the table.dat in `dir` now
// describes it; none when it cannot be read or has no such column.
std::optional<ColumnRegion> column_region_named(const std::filesystem::path& dir,
                                                std::string_view name, std::uint64_t nrow);

}  // namespace tessaryl::table
