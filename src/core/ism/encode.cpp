/*
 * Builds the header object, the buckets and the index object in the layout that IsmFile reads
 * back. A bucket takes two passes: the first finds each column's runs and adds up their sizes, so
 * one that cannot fit is refused before a byte is written; the second writes word 0, the run lists
 * and the values. Run starts pass between the two in BucketScratch, which callers may reuse for
 * bucket after bucket but not from two threads at once. The row-count rules at the end use the
 * same size arithmetic and must change with the layout.
 */
#include "core/ism/encode.hpp"

#include <algorithm>
#include <bit>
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
  // Cells are compared as bytes, not as numbers: 0.0 and -0.0 start separate runs, while equal NaN
  // bit patterns share one. Cells of width 0 are all equal, which gives a single run.
  return width == 0 || std::memcmp(cells.data() + a * width, cells.data() + b * width, width) == 0;
}

// Makes `runs` the rows 0 .. nrows - 1 that start a run: row 0 and every row
// r for which same(r - 1, r) is false. False when a run starts at a row
// beyond uint32.
template <class Same>
bool find_runs_by(std::uint64_t nrows, Same&& same, BucketScratch::Runs& runs) {
  runs.count = 0;
  for (std::uint64_t r = 0; r < nrows; ++r) {
    // Only the row just before is compared, so a value that comes back starts a new run: 5, 5, 7,
    // 5 gives runs at rows 0, 2 and 3.
    if (r > 0 && same(r - 1, r)) continue;
    // Tested after the skip above, so rows beyond uint32 are accepted as long as they merely
    // continue a run.
    if (r > kU32Max) return false;
    // The list is never shrunk and may hold entries of an earlier bucket past `count`; read
    // `count`, not rows.size().
    if (runs.count == runs.rows.size()) runs.rows.resize(std::max<std::size_t>(16, 2 * runs.count));
    runs.rows[runs.count++] = static_cast<std::uint32_t>(r);
  }
  return true;
}

// find_runs_by for `cells` (nrows cells of `width` bytes): a run starts where
// a cell differs from the one before.
bool find_runs_any(std::span<const std::byte> cells, std::uint32_t width, std::uint64_t nrows,
                   BucketScratch::Runs& runs) {
  return find_runs_by(
      nrows, [&](std::uint64_t a, std::uint64_t b) { return same_cell(cells, width, a, b); }, runs);
}

// find_runs_any for cells of W bytes.
template <std::size_t W>
bool find_runs(const std::byte* cells, std::uint64_t nrows, BucketScratch::Runs& runs) {
  runs.count = 0;
  if (nrows == 0) return true;
  // The loop below casts every row number to uint32, so longer inputs take the general path, which
  // fails only if a run really starts too far out.
  if (nrows - 1 > kU32Max) return find_runs_any(std::span(cells, nrows * W), W, nrows, runs);
  // Room for a run per row, kept from bucket to bucket.
  if (runs.rows.size() < nrows) runs.rows.resize(nrows);
  std::uint32_t* out = runs.rows.data();
  std::size_t n = 0;
  out[n++] = 0;
  for (std::uint64_t r = 1; r < nrows; ++r) {
    // Each row is written as a candidate and kept only if n then advances, which avoids a branch.
    // For cells 5, 5, 7, row 1 is written but n stays 1, then row 2 overwrites it and n becomes 2,
    // leaving runs 0 and 2. The write stays in bounds because n never exceeds r.
    out[n] = static_cast<std::uint32_t>(r);
    n += std::memcmp(cells + (r - 1) * W, cells + r * W, W) != 0;
  }
  runs.count = n;
  return true;
}

// find_runs_by for values carried as stored: a run starts where a value's
// bytes differ from the previous row's.
bool find_carried_runs(std::span<const std::span<const std::byte>> values,
                       BucketScratch::Runs& runs) {
  const auto same = [&](std::uint64_t r, std::uint64_t next) {
    const auto a = values[r], b = values[next];
    // Rows of one stored run may share a span, so equal pointers settle the question without
    // comparing bytes.
    return a.size() == b.size() &&
           (a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  };
  return find_runs_by(values.size(), same, runs);
}

// Stores n words in the chosen byte order.
void store_words(std::byte* out, const std::uint32_t* words, std::size_t n, bool le) {
  if (le == (std::endian::native == std::endian::little)) {
    std::memcpy(out, words, 4 * n);
    return;
  }
  for (std::size_t k = 0; k < n; ++k) objstream::store<std::uint32_t>(out + 4 * k, words[k], le);
}

}  // namespace

ByteList encode_ism_header(const IsmHeader& h) {
  objstream::Writer w(!h.big_endian);
  w.put_magic();
  w.put_object_start(kHeaderType, h.version);
  // IsmFile::open reads the flag under the same version test and the fields below in the same
  // order, so both sides have to change together.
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
  // This scratch lasts for one call; a writer of many buckets saves the allocations by keeping its
  // own and calling encode_ism_bucket_into.
  BucketScratch scratch;
  ByteList b(bucket_size);
  if (!encode_ism_bucket_into(big_endian, b, nrows, columns, scratch)) return std::nullopt;
  return b;
}

bool encode_ism_bucket_into(bool big_endian, std::span<std::byte> out, std::uint64_t nrows,
                            std::span<const ColumnCells> columns, BucketScratch& scratch) {
  // Run starts per column, and the sizes they need, before anything is laid out.
  scratch.runs.resize(columns.size());
  std::uint64_t values = 0;
  std::uint64_t index = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const ColumnCells& col = columns[c];
    BucketScratch::Runs& runs = scratch.runs[c];
    // With nrows 0 a carried column also has an empty span and takes the fixed-width path, where
    // it gets zero runs just the same.
    if (!col.carried.empty()) {
      assert(col.carried.size() == nrows);
      if (!find_carried_runs(col.carried, runs)) return false;
      // Carried values differ in length, so their sizes are summed run by run instead of
      // multiplied.
      for (std::size_t k = 0; k < runs.count; ++k) values += col.carried[runs.rows[k]].size();
      index += 4 + 8 * std::uint64_t{runs.count};
      continue;
    }
    assert(col.cells.size() == nrows * col.width);
    bool fits = true;
    // For these widths the comparison has a size known at compile time; the default case handles
    // any other width, 0 included.
    switch (col.width) {
      case 1:
        fits = find_runs<1>(col.cells.data(), nrows, runs);
        break;
      case 2:
        fits = find_runs<2>(col.cells.data(), nrows, runs);
        break;
      case 4:
        fits = find_runs<4>(col.cells.data(), nrows, runs);
        break;
      case 8:
        fits = find_runs<8>(col.cells.data(), nrows, runs);
        break;
      case 16:
        fits = find_runs<16>(col.cells.data(), nrows, runs);
        break;
      default:
        fits = find_runs_any(col.cells, col.width, nrows, runs);
        break;
    }
    if (!fits) return false;
    values += runs.count * std::uint64_t{col.width};
    index += 4 + 8 * std::uint64_t{runs.count};
  }
  const std::uint64_t index_at = kBucketHead + values;
  // For columns of widths 4 and 8 with 3 and 1 runs, the values take 12 + 8 = 20 bytes and the
  // index (4 + 24) + (4 + 8) = 40. The index then starts at byte 24 and the bucket needs 64 bytes.
  // An offset above the mask would spill into bits that readers do not take as part of it.
  if (index_at > kIndexOffsetMask || index_at + index > out.size()) return false;

  const bool le = !big_endian;
  std::byte* b = out.data();
  objstream::store<std::uint32_t>(b, static_cast<std::uint32_t>(index_at), le);

  // The index: per column its run count, run rows, then value offsets
  // (filled in with the values below).
  std::uint64_t at = index_at;
  std::vector<std::byte*> offsets_at(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const BucketScratch::Runs& runs = scratch.runs[c];
    objstream::store<std::uint32_t>(b + at, static_cast<std::uint32_t>(runs.count), le);
    at += 4;
    store_words(b + at, runs.rows.data(), runs.count, le);
    at += 4 * runs.count;
    // Offsets are known only once the values are placed, so their position is remembered for the
    // passes below.
    offsets_at[c] = b + at;
    at += 4 * runs.count;
  }
  // Clears the tail so that a reused output buffer leaves no bytes of an earlier bucket behind.
  std::memset(b + at, 0, out.size() - at);

  // Values interleaved by row, then by column; offsets count from byte 4.
  if (columns.size() == 1 && columns[0].carried.empty()) {
    const std::uint32_t* runs = scratch.runs[0].rows.data();
    const std::size_t nruns = scratch.runs[0].count;
    const std::uint32_t width = columns[0].width;
    const std::byte* cells = columns[0].cells.data();
    std::byte* dst = b + kBucketHead;
    // When every row starts a run, the input cells already are the value area and one copy does.
    if (nruns == nrows) {
      if (width != 0) std::memcpy(dst, cells, nrows * width);
    } else {
      for (std::size_t k = 0; k < nruns; ++k)
        if (width != 0) std::memcpy(dst + k * width, cells + std::uint64_t{runs[k]} * width, width);
    }
    std::byte* off = offsets_at[0];
    if (le == (std::endian::native == std::endian::little)) {
      for (std::size_t k = 0; k < nruns; ++k) {
        const auto o = static_cast<std::uint32_t>(k * width);
        // Copied with memcpy because the index follows values of any length and need not be
        // aligned to 4 bytes.
        std::memcpy(off + 4 * k, &o, 4);
      }
    } else {
      for (std::size_t k = 0; k < nruns; ++k)
        objstream::store<std::uint32_t>(off + 4 * k, static_cast<std::uint32_t>(k * width), le);
    }
    return true;
  }
  // Per column, the position in its run list of the run still to be written.
  std::vector<std::size_t> next(columns.size(), 0);
  at = kBucketHead;
  for (std::uint64_t r = 0; r < nrows; ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const BucketScratch::Runs& runs = scratch.runs[c];
      // A column adds a value only at a row where its next run starts. With runs at rows 0 and 2
      // for a 4-byte column and at row 0 for an 8-byte one, the offsets are 0 and 12 for the first
      // and 4 for the second.
      if (next[c] >= runs.count || runs.rows[next[c]] != r) continue;
      objstream::store<std::uint32_t>(offsets_at[c] + 4 * next[c],
                                      static_cast<std::uint32_t>(at - kBucketHead), le);
      ++next[c];
      if (!columns[c].carried.empty()) {
        const auto v = columns[c].carried[r];
        // An empty value copies nothing and leaves `at` in place, so it shares its offset with
        // whatever value follows.
        if (!v.empty()) std::memcpy(b + at, v.data(), v.size());
        at += v.size();
        continue;
      }
      const std::uint32_t width = columns[c].width;
      if (width != 0) std::memcpy(b + at, columns[c].cells.data() + r * width, width);
      at += width;
    }
  }
  return true;
}

ByteList encode_ism_index(bool big_endian, std::span<const std::uint64_t> row_starts,
                          std::span<const std::uint32_t> bucket_numbers) {
  // Only the last start is examined, so the starts must ascend; a larger one before it would be
  // cut off by the uint32 cast. Lookups expect one start more than there are buckets, the last
  // being the end row: 0, 100, 200 for two buckets of 100 rows.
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
  // The fixed part is word 0 and one run count per column; each row then costs at most its cells
  // plus 8 bytes of run row and offset per column. For S = 1024, N = 2 and W = 12 that is (1024 -
  // 12) / 28 = 36 rows.
  const std::uint64_t fixed = 4 + 4 * ncolumns;
  const std::uint64_t numerator = fixed > bucket_size ? 0 : bucket_size - fixed;
  // The result is 1 even when a single row is too big, so that case has to be ruled out with
  // one_row_fits.
  return std::max<std::uint64_t>(
      1, numerator / std::max<std::uint64_t>(1, total_width + 8 * ncolumns));
}

bool one_row_fits(std::uint64_t bucket_size, std::uint64_t ncolumns, std::uint64_t total_width) {
  // The 12 bytes per column are its run count, one run row and one offset: N = 2 and W = 12 need
  // 40 bytes.
  return 4 + 12 * ncolumns + total_width <= bucket_size;
}

}  // namespace tessaryl::ism
