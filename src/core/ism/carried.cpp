/*
 * Reads one column's stored values out of bucketed storage and lays them out as one byte view per
 * row. Decoding a bucket yields the column's runs with the byte range of each value; the row-range
 * reads, the last-value lookup and the width scan all build on that. A separate function maps new
 * row numbers back to stored ones through a list of stretches, then fills the rows past the kept
 * ones with a single repeated value.
 */
#include "core/ism/carried.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/ism/row_runs.hpp"

namespace tessaryl::ism {

Result<CarriedReader::Runs, IsmError> CarriedReader::runs(std::uint32_t bucket) const {
  TRY_ASSIGN(Bytes b, file_->bucket_bytes(bucket));
  TRY_ASSIGN(IsmFile::BucketRuns all, file_->column_indexes(bucket, ncolumns_));
  const std::uint64_t area_end = all.area_end;

  // Every value offset of the bucket, of every column: each value ends where
  // the next one starts.
  Runs out;
  std::vector<std::uint32_t> starts;
  for (const ColumnIndex& ci : all.columns)
    starts.insert(starts.end(), ci.offsets.begin(), ci.offsets.end());
  // Moved out only after the offsets of all columns are in starts. A column number past the
  // bucket's columns leaves the index empty, and so yields no values.
  if (column_ < all.columns.size()) out.index = std::move(all.columns[column_]);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  out.values.reserve(out.index.offsets.size());
  for (const std::uint32_t at : out.index.offsets) {
    if (at >= area_end)
      return Err(IsmError::corrupt_bucket(
          bucket, fmt::format("a value of column {} lies outside its value area", column_)));
    const auto next = std::upper_bound(starts.begin(), starts.end(), at);
    // With starts 0, 8, 20 and an area end of 32, the value at 8 is 12 bytes long and the one at
    // 20 runs to 32. The cap matters because only this column's offsets are checked against the
    // area end.
    const std::uint64_t end =
        next == starts.end() ? area_end : std::min<std::uint64_t>(*next, area_end);
    out.values.push_back(b.subspan(kBucketHead + at, end - at));
  }
  return out;
}

Result<void, IsmError> CarriedReader::cells(std::uint64_t start, std::uint64_t count,
                                            std::vector<Bytes>& out) const {
  return walk_row_runs(
      *file_, column_, start, count, [&](std::uint32_t bucket) { return runs(bucket); },
      [&](const Runs& r, std::size_t run, std::uint64_t,
          std::uint64_t n) -> Result<void, IsmError> {
        // A run stores its value once, so its n rows all get the same view.
        out.insert(out.end(), n, r.values[run]);
        return ok;
      });
}

Result<void, std::string> CarriedReader::values(std::uint64_t first, std::uint64_t end,
                                               std::vector<Bytes>& out) const {
  if (auto r = cells(first, end - first, out); !r) return Err(r.error().message());
  return ok;
}

Result<std::optional<Bytes>, IsmError> CarriedReader::last_value(std::uint64_t nrow) const {
  if (nrow > 0) {
    std::vector<Bytes> one;
    TRY(cells(nrow - 1, 1, one));
    return std::optional<Bytes>(one.front());
  }
  // With no rows to look up, the first listed bucket may still hold a value, accepted only if its
  // first run starts at row 0.
  const auto& buckets = file_->index().bucket_numbers;
  if (buckets.empty()) return std::optional<Bytes>();
  TRY_ASSIGN(Runs r, runs(buckets.front()));
  if (r.values.empty() || r.index.rows.front() != 0) return std::optional<Bytes>();
  return std::optional<Bytes>(r.values.front());
}

Result<std::optional<std::vector<std::byte>>, std::string> CarriedReader::repeated_value(
    std::uint64_t nrow) const {
  auto last = last_value(nrow);
  if (!last) return Err(last.error().message());
  if (!*last) return std::optional<std::vector<std::byte>>();
  // Copies the bytes, so the result does not depend on the bucket's memory.
  return std::optional<std::vector<std::byte>>(std::in_place, (*last)->begin(), (*last)->end());
}

Result<std::uint32_t, IsmError> CarriedReader::max_width() const {
  std::vector<std::uint32_t> buckets = file_->index().bucket_numbers;
  // Duplicates are dropped so that each bucket is decoded once.
  std::sort(buckets.begin(), buckets.end());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  std::uint64_t widest = 0;
  for (const std::uint32_t b : buckets) {
    TRY_ASSIGN(Runs r, runs(b));
    for (const Bytes v : r.values) widest = std::max<std::uint64_t>(widest, v.size());
  }
  // A value lies inside a bucket, whose size is a uint32.
  return static_cast<std::uint32_t>(widest);
}

Result<void, std::string> carried_rows(const CarriedReader& reader,
                                       std::span<const CarriedStretch> stretches,
                                       std::uint64_t kept, Bytes last, std::uint64_t first,
                                       std::uint64_t end, std::vector<Bytes>& out) {
  // Needs stretches sorted by new_start; stepping back one gives the last stretch starting at or
  // before first.
  auto it =
      std::upper_bound(stretches.begin(), stretches.end(), first,
                       [](std::uint64_t r, const CarriedStretch& s) { return r < s.new_start; });
  if (it != stretches.begin()) --it;
  for (std::uint64_t row = first; row < std::min(end, kept); ++it) {
    if (it == stretches.end()) return Err(std::string("carried rows out of order"));
    if (row >= it->new_start + it->count) continue;
    const std::uint64_t n = std::min(end, it->new_start + it->count) - row;
    // For a stretch with new_start 10, count 5 and stored_start 40, row 12 reads from stored row
    // 42, for at most 3 rows.
    const std::uint64_t from = it->stored_start + (row - it->new_start);
    TRY(reader.values(from, from + n, out));
    row += n;
  }
  // The max covers a request that begins past kept, where the loop adds nothing.
  if (end > std::max(first, kept)) out.insert(out.end(), end - std::max(first, kept), last);
  return ok;
}

}  // namespace tessaryl::ism
