// Encoders of the IncrementalStMan byte forms (ism_format.hpp): the header
// object, one bucket and the index object; plus the rows-per-bucket rule the
// writers share. Pure functions; results are fresh byte lists. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/ism/ism_format.hpp"

namespace tessaryl::ism {

using ByteList = std::vector<std::byte>;

// The header object, unpadded; the flag byte only for versions above 4. Words
// in the byte order `h.big_endian` names.
ByteList encode_ism_header(const IsmHeader& h);

// One column's cells for a bucket: `cells` holds one `width`-byte cell per
// row; or, for a column whose values are carried as stored (of any length),
// `carried` holds one value per row and `cells` and `width` are unused.
struct ColumnCells {
  std::span<const std::byte> cells;
  std::uint32_t width = 0;
  std::span<const std::span<const std::byte>> carried = {};
};

// A bucket of exactly `bucket_size` bytes for `nrows` rows: a run starts at
// row 0 and wherever a cell differs from the previous row's; values are
// interleaved by row, then by column; uint32 row numbers. None when values
// and index need more than the bucket (or an index offset beyond 28 bits, or
// a run row beyond uint32).
// REQUIRES: columns[i].cells.size() == nrows * columns[i].width, or
// columns[i].carried.size() == nrows.
std::optional<ByteList> encode_ism_bucket(bool big_endian, std::uint32_t bucket_size,
                                          std::uint64_t nrows,
                                          std::span<const ColumnCells> columns);

// Lists encode_ism_bucket_into keeps from call to call.
struct BucketScratch {
  // A column's run start rows: the first `count` of `rows`, whose room
  // only grows.
  struct Runs {
    std::vector<std::uint32_t> rows;
    std::size_t count = 0;
  };
  std::vector<Runs> runs;  // per column
};

// encode_ism_bucket into `out` (the bucket's bytes, all of them written)
// instead of a fresh list; false, with `out` undefined, when the bucket does
// not fit.
// REQUIRES: as encode_ism_bucket; out.size() is the bucket size.
bool encode_ism_bucket_into(bool big_endian, std::span<std::byte> out, std::uint64_t nrows,
                            std::span<const ColumnCells> columns, BucketScratch& scratch);

// The "ISMIndex" object: version 2 (uint64 row starts) when the last row
// start is 2^32 or more, else 1; nused is the number of bucket numbers.
// REQUIRES: both counts fit uint32.
ByteList encode_ism_index(bool big_endian, std::span<const std::uint64_t> row_starts,
                          std::span<const std::uint32_t> bucket_numbers);

// Rows that always fit a bucket of `bucket_size` bytes whatever the runs:
// max(1, (S - 4 - 4N) / max(1, W + 8N)) for N columns of total cell width W,
// the numerator 0 when 4 + 4N exceeds S.
std::uint64_t rows_per_bucket(std::uint64_t bucket_size, std::uint64_t ncolumns,
                              std::uint64_t total_width);

// Whether one row, every cell a run of its own, fits: 4 + 12N + W <= S.
bool one_row_fits(std::uint64_t bucket_size, std::uint64_t ncolumns, std::uint64_t total_width);

}  // namespace tessaryl::ism
