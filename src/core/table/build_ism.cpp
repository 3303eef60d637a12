/*
 * Turns the value lists of the selected columns into one image: header area, fixed-size buckets of
 * rows, then the index. Each column is first flattened into an array of equal-width cells, so a
 * bucket is made by cutting the same row range out of every array. The widths decide the rows per
 * bucket and so the bucket count, which the header needs before any bucket is encoded. Row starts
 * and bucket numbers gathered while buckets are appended feed the index, and a failure at any step
 * returns an error instead of a partial image.
 */
#include "core/table/build_ism.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/ism/encode.hpp"
#include "core/ism/ism_file.hpp"
#include "core/ism/ism_format.hpp"
#include "core/ssm/encode.hpp"
#include "core/table/build_group.hpp"

namespace tessaryl::table {

using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

namespace {

// The index holds bucket count + 1 row starts in a uint32 count.
constexpr std::uint64_t kMaxBuckets = std::numeric_limits<std::uint32_t>::max() - 1;

// Cell r fills bytes r * width up to (r + 1) * width, so row ranges can be cut out by arithmetic
// alone.
struct Column {
  std::uint32_t width = 0;
  std::vector<std::byte> cells;  // nrow cells of `width` bytes
};

Result<Column, TableCreateError> encode_column(std::uint64_t nrow, const tabledesc::TableDesc& desc,
                                               const ColumnDesc& c,
                                               const std::vector<RecordValue>& values) {
  if (!c.kind.is_scalar()) return Err(TableCreateError::not_scalar(c.name));
  if (c.data_type == DataType::String) {
    return Err(TableCreateError::io(
        fmt::format("IncrementalStMan string column {} is not writable yet", c.name)));
  }
  // build_ism_data slices by nrow, so a shorter list would make its subspans run past the end of
  // the cells.
  if (values.size() != nrow)
    return Err(TableCreateError::row_count_mismatch(c.name, values.size(), nrow));
  Column col;
  col.width = ism::cell_width(c.data_type);
  col.cells.reserve(values.size() * col.width);
  for (const RecordValue& v : values) {
    auto cell = ssm::encode_scalar_cell(false, c.maxlen, c.data_type, v);
    if (!cell) {
      return Err(TableCreateError::io(
          fmt::format("encode {}.{}: {}", desc.name, c.name, cell.error().message())));
    }
    // One cell of another size would shift every later row of the column, because positions are
    // computed from the width.
    if (cell->size() != col.width) {
      return Err(TableCreateError::io(fmt::format("encode {}.{}: a cell of {} bytes, want {}",
                                                  desc.name, c.name, cell->size(), col.width)));
    }
    col.cells.insert(col.cells.end(), cell->begin(), cell->end());
  }
  return col;
}

}  // namespace

Result<std::vector<std::byte>, TableCreateError> build_ism_data(
    std::uint64_t nrow, const tabledesc::TableDesc& desc,
    std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> group) {
  // 1. Every column's cells, little-endian.
  std::vector<Column> cols;
  cols.reserve(group.size());
  std::uint64_t total_width = 0;
  for (const std::size_t pos : group) {
    TRY_ASSIGN(const GroupColumn gc, group_column(desc, values, pos));
    const ColumnDesc& c = *gc.desc;
    TRY_ASSIGN(Column col, encode_column(nrow, desc, c, *gc.values));
    total_width += col.width;
    cols.push_back(std::move(col));
  }

  // 2. Rows per bucket and the bucket count.
  constexpr std::uint64_t kBucketSize = ism::kWrittenBucketSize;
  // This must come before the division below, which needs at least one row per bucket. Two columns
  // of 4 and 8 bytes need 4 + 24 + 12 = 40 bytes for one row.
  if (!ism::one_row_fits(kBucketSize, cols.size(), total_width)) {
    return Err(TableCreateError::io(fmt::format(
        "{}: one row of the {} IncrementalStMan columns needs {} bytes, more than a bucket of {} "
        "holds",
        desc.name, cols.size(), 4 + 12 * cols.size() + total_width, kBucketSize)));
  }
  const std::uint64_t rows_per_bucket = ism::rows_per_bucket(kBucketSize, cols.size(), total_width);
  // Rounds up without adding to nrow, so huge counts cannot overflow. At 100 rows per bucket, 250
  // rows give 2 + 1 = 3 buckets, and 0 rows give none.
  const std::uint64_t nbuckets = nrow / rows_per_bucket + (nrow % rows_per_bucket != 0);
  if (nbuckets > kMaxBuckets) {
    return Err(TableCreateError::io(
        fmt::format("{}: {} rows need {} IncrementalStMan buckets, more than its header can count",
                    desc.name, nrow, nbuckets)));
  }

  // 3. Header, padded to the header area.
  ism::IsmHeader h;
  h.version = ism::kWrittenVersion;
  h.big_endian = false;
  h.bucket_size = ism::kWrittenBucketSize;
  h.nr_buckets = static_cast<std::uint32_t>(nbuckets);
  std::vector<std::byte> image = ism::encode_ism_header(h);
  image.resize(ism::kHeaderArea);
  image.reserve(ism::kHeaderArea + nbuckets * kBucketSize);

  // 4. Buckets of rows_per_bucket rows, the last one shorter.
  std::vector<std::uint64_t> row_starts;
  std::vector<std::uint32_t> bucket_numbers;
  row_starts.reserve(nbuckets + 1);
  bucket_numbers.reserve(nbuckets);
  std::vector<ism::ColumnCells> parts(cols.size());
  for (std::uint64_t b = 0; b < nbuckets; ++b) {
    const std::uint64_t first = b * rows_per_bucket;
    // With 250 rows and 100 per bucket, bucket 2 starts at row 200 and takes min(50, 100) = 50
    // rows.
    const std::uint64_t n = std::min(nrow - first, rows_per_bucket);
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const std::uint32_t w = cols[c].width;
      // The parts are views into the column arrays, which stay unchanged until the last bucket is
      // encoded.
      parts[c] = {std::span(cols[c].cells).subspan(first * w, n * w), w};
    }
    auto bucket = ism::encode_ism_bucket(false, ism::kWrittenBucketSize, n, parts);
    // The rows-per-bucket rule leaves room for a run per cell.
    if (!bucket) {
      return Err(TableCreateError::io(
          fmt::format("{}: an IncrementalStMan bucket of {} rows does not fit", desc.name, n)));
    }
    image.insert(image.end(), bucket->begin(), bucket->end());
    row_starts.push_back(first);
    bucket_numbers.push_back(static_cast<std::uint32_t>(b));
  }
  // The closing entry makes one more row start than buckets, so bucket b covers row_starts[b] up
  // to row_starts[b + 1]. In the 250-row case the starts are 0, 100, 200, 250.
  row_starts.push_back(nrow);

  // 5. The index after the last bucket.
  const auto index = ism::encode_ism_index(false, row_starts, bucket_numbers);
  image.insert(image.end(), index.begin(), index.end());
  return image;
}

}  // namespace tessaryl::table
