#include "core/ism/encode.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "core/objstream/byte_order.hpp"
#include "core/objstream/writer.hpp"

namespace tessaryl::ism {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool same_cell(std::span<const std::byte> cells, std::uint32_t width, std::uint64_t a,
               std::uint64_t b) {
  return width == 0 || std::memcmp(cells.data() + a * width, cells.data() + b * width, width) == 0;
}

}  // namespace

ByteList encode_ism_header(const IsmHeader& h) {
  objstream::Writer w(!h.big_endian);
  w.put_magic();
  w.put_object_start(kHeaderType, h.version);
  if (h.version > kLastVersionWithoutFlag) w.put_u8(h.big_endian ? 1 : 0);
  w.put_u32(h.bucket_size);
  w.put_u32(h.nr_buckets);
  w.put_u32(h.cache_size);
  w.put_u32(h.unique_nr);
  w.put_u32(h.nr_free_buckets);
  w.put_i32(h.first_free_bucket);
  w.put_object_end();
  return std::move(w).take();
}

std::optional<ByteList> encode_ism_bucket(bool big_endian, std::uint32_t bucket_size,
                                          std::uint64_t nrows,
                                          std::span<const ColumnCells> columns) {
  // Run starts per column, and the sizes they need, before anything is laid out.
  std::vector<std::vector<std::uint32_t>> runs(columns.size());
  std::uint64_t values = 0;
  std::uint64_t index = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const ColumnCells& col = columns[c];
    assert(col.cells.size() == nrows * col.width);
    for (std::uint64_t r = 0; r < nrows; ++r) {
      if (r > 0 && same_cell(col.cells, col.width, r - 1, r)) continue;
      if (r > kU32Max) return std::nullopt;
      runs[c].push_back(static_cast<std::uint32_t>(r));
    }
    values += runs[c].size() * std::uint64_t{col.width};
    index += 4 + 8 * std::uint64_t{runs[c].size()};
  }
  const std::uint64_t index_at = kBucketHead + values;
  if (index_at > kIndexOffsetMask || index_at + index > bucket_size) return std::nullopt;

  const bool le = !big_endian;
  ByteList b(bucket_size);
  objstream::store<std::uint32_t>(b.data(), static_cast<std::uint32_t>(index_at), le);

  // Values interleaved by row, then by column; offsets count from byte 4.
  std::vector<std::vector<std::uint32_t>> offsets(columns.size());
  std::vector<std::size_t> next(columns.size(), 0);
  std::uint64_t at = kBucketHead;
  for (std::uint64_t r = 0; r < nrows; ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (next[c] >= runs[c].size() || runs[c][next[c]] != r) continue;
      ++next[c];
      const std::uint32_t width = columns[c].width;
      offsets[c].push_back(static_cast<std::uint32_t>(at - kBucketHead));
      if (width != 0) std::memcpy(b.data() + at, columns[c].cells.data() + r * width, width);
      at += width;
    }
  }

  for (std::size_t c = 0; c < columns.size(); ++c) {
    objstream::store<std::uint32_t>(b.data() + at, static_cast<std::uint32_t>(runs[c].size()), le);
    at += 4;
    for (std::uint32_t r : runs[c]) {
      objstream::store<std::uint32_t>(b.data() + at, r, le);
      at += 4;
    }
    for (std::uint32_t o : offsets[c]) {
      objstream::store<std::uint32_t>(b.data() + at, o, le);
      at += 4;
    }
  }
  return b;
}

ByteList encode_ism_index(bool big_endian, std::span<const std::uint64_t> row_starts,
                          std::span<const std::uint32_t> bucket_numbers) {
  const bool wide = !row_starts.empty() && row_starts.back() > kU32Max;
  objstream::Writer w(!big_endian);
  w.put_magic();
  w.put_object_start(kIndexType, wide ? 2 : 1);
  w.put_u32(static_cast<std::uint32_t>(bucket_numbers.size()));
  w.put_object_start(kBlockType, kBlockVersion);
  w.put_u32(static_cast<std::uint32_t>(row_starts.size()));
  for (std::uint64_t s : row_starts) {
    if (wide)
      w.put_u64(s);
    else
      w.put_u32(static_cast<std::uint32_t>(s));
  }
  w.put_object_end();
  w.put_object_start(kBlockType, kBlockVersion);
  w.put_u32(static_cast<std::uint32_t>(bucket_numbers.size()));
  for (std::uint32_t b : bucket_numbers) w.put_u32(b);
  w.put_object_end();
  w.put_object_end();
  return std::move(w).take();
}

std::uint64_t rows_per_bucket(std::uint64_t bucket_size, std::uint64_t ncolumns,
                              std::uint64_t total_width) {
  const std::uint64_t fixed = 4 + 4 * ncolumns;
  const std::uint64_t numerator = fixed > bucket_size ? 0 : bucket_size - fixed;
  return std::max<std::uint64_t>(
      1, numerator / std::max<std::uint64_t>(1, total_width + 8 * ncolumns));
}

bool one_row_fits(std::uint64_t bucket_size, std::uint64_t ncolumns, std::uint64_t total_width) {
  return 4 + 12 * ncolumns + total_width <= bucket_size;
}

}  // namespace tessaryl::ism
