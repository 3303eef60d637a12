/*
 * Opens an IncrementalStMan data file and finds cells in it. The header is read first, because the
 * index lies behind the buckets and its position follows from their size and number. A cell is
 * then reached in three steps: the index maps the row to a bucket and a row within it, the
 * column's run list maps that to a run, and the run's offset leads to the bytes. Run lists are
 * parsed anew on each call and not cached, so code that reads many rows should keep the parsed
 * list for as long as it stays in one bucket.
 */
#include "core/ism/ism_file.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/checked.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/objstream/reader.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/decode.hpp"

namespace tessaryl::ism {

namespace fs = std::filesystem;
using record::DataType;

namespace {

// Reads a nested "Block": uint32 n, then n numbers stored as `Stored`; the
// count is checked against the stream before anything is allocated.
template <class T, class Stored>
Result<std::vector<T>, IsmError> read_block(objstream::Reader& r) {
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object_start(false));
  if (h.type_name != kBlockType) return Err(IsmError::unexpected_type(h.type_name, kBlockType));
  TRY_ASSIGN(std::uint32_t n, r.read_u32());
  // Multiplied in 64 bits, so even the largest count times 8 does not wrap and slip past the check
  // below.
  const std::uint64_t need = std::uint64_t{n} * sizeof(Stored);
  if (r.remaining() < need) return Err(r.truncated(need));
  std::vector<T> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    TRY_ASSIGN(Stored v, r.read_num<Stored>());
    out.push_back(v);
  }
  return out;
}

}  // namespace

std::uint32_t cell_width(DataType type) { return ssm::scalar_width(type); }

bool carried_column(const tabledesc::ColumnDesc& col) {
  return !col.kind.is_scalar() || col.data_type == DataType::String;
}

// Decides whether a column can be decoded at all, for read_cell as well as IsmColumnReader::make.
// Scalar-ness is tested first when the error is picked, so an array of String reports not-scalar
// rather than the strings error.
Result<std::uint32_t, IsmError> readable_cell_width(const tabledesc::ColumnDesc& col) {
  if (carried_column(col))
    return Err(col.kind.is_scalar() ? IsmError::strings_not_supported()
                                    : IsmError::not_scalar(col.name));
  return cell_width(col.data_type);
}

std::optional<Bytes> value_at(Bytes bucket, std::uint32_t offset, std::uint32_t width) {
  // Offsets count from the byte after word 0, not from the start of the bucket.
  const std::uint64_t start = kBucketHead + offset;
  // The first test keeps the subtraction in the second from wrapping. In a 64-byte bucket with
  // width 8, offset 52 gives start 56 and just fits, while 53 does not.
  if (start > bucket.size() || bucket.size() - start < width) return std::nullopt;
  return bucket.subspan(start, width);
}

// --- Index ------------------------------------------------------------------

std::optional<BucketEntry> IsmIndex::bucket_for(std::uint64_t row) const {
  // The last start not above the row; with strictly ascending starts this is
  // the entry the binary search of the format finds.
  const auto it = std::upper_bound(row_starts.begin(), row_starts.end(), row);
  // The last start is the end of all rows and opens no bucket, so a row at or past it is not
  // covered. With starts 0, 100, 250, row 120 finds 250, steps back to entry 1 and yields row 20
  // of a bucket of 150 rows, while row 250 yields none.
  if (it == row_starts.begin() || it == row_starts.end()) return std::nullopt;
  const auto p = static_cast<std::size_t>(it - row_starts.begin()) - 1;
  // The two lists are read from the file separately and may differ in length.
  if (p >= bucket_numbers.size()) return std::nullopt;
  const std::uint64_t start = row_starts[p];
  const std::uint64_t next = row_starts[p + 1];
  // upper_bound gives next > row >= start only when the starts ascend here.
  if (next <= row || start > row) return std::nullopt;
  return BucketEntry{row - start, bucket_numbers[p], next - start};
}

std::optional<std::size_t> ColumnIndex::run_for(std::uint64_t row) const {
  const auto it = std::upper_bound(rows.begin(), rows.end(), row);
  // Run rows count from the start of the bucket. With runs at 0, 3 and 7, row 5 belongs to run 1.
  // There is none if the list is empty or its first run starts after the row; of several runs at
  // one row the last is taken.
  if (it == rows.begin()) return std::nullopt;
  return static_cast<std::size_t>(it - rows.begin()) - 1;
}

Result<IsmIndex, IsmError> read_index_bytes(Bytes file, std::uint32_t bucket_size,
                                            std::uint32_t nr_buckets, bool big_endian) {
  // Cannot overflow: both factors are below 2^32.
  const std::uint64_t at = kHeaderArea + std::uint64_t{nr_buckets} * bucket_size;
  objstream::Reader r(file, !big_endian, at);
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object(true, kIndexType));
  TRY_ASSIGN(std::uint32_t nused, r.read_u32());
  IsmIndex ix;
  // Older indexes store 32-bit row starts; they are widened here so that lookups deal with one
  // type.
  if (h.version < 2) {
    TRY_ASSIGN(ix.row_starts, (read_block<std::uint64_t, std::uint32_t>(r)));
  } else {
    TRY_ASSIGN(ix.row_starts, (read_block<std::uint64_t, std::uint64_t>(r)));
  }
  TRY_ASSIGN(ix.bucket_numbers, (read_block<std::uint32_t, std::uint32_t>(r)));
  // Entries beyond the used count are dropped. A shorter list stays as it is, and bucket_for
  // reports the rows of the absent entries as not covered.
  if (ix.bucket_numbers.size() >= nused) ix.bucket_numbers.resize(nused);
  return ix;
}

// --- Opening ----------------------------------------------------------------

Result<IsmFile, IsmError> IsmFile::open(const fs::path& dir, std::uint32_t seq, bool big_endian) {
  IsmFile f;
  f.seq_ = seq;
  TRY_ASSIGN(f.data_, datafile::Buffer::open(dir / fmt::format("table.f{}", seq)));

  // The byte order must be known before the first word can be read, so it comes from the caller;
  // the flag in the file can only confirm or contradict it.
  objstream::Reader r(f.data_.bytes(), !big_endian);
  TRY_ASSIGN(objstream::ObjectHeader oh, r.read_object_start(true));
  if (oh.type_name != kHeaderType) return Err(IsmError::unexpected_type(oh.type_name, kHeaderType));
  IsmHeader& h = f.header_;
  h.version = oh.version;
  h.big_endian = big_endian;
  // Files of older versions carry no flag, so for them the caller's byte order is taken without a
  // cross-check.
  if (oh.version > kLastVersionWithoutFlag) {
    TRY_ASSIGN(std::uint8_t flag, r.read_u8());
    const bool file_big_endian = (flag & 1) != 0;
    if (file_big_endian != big_endian)
      return Err(IsmError::endian_mismatch(file_big_endian, big_endian));
  }
  TRY_ASSIGN(h.bucket_size, r.read_u32());
  TRY_ASSIGN(h.nr_buckets, r.read_u32());
  TRY_ASSIGN(h.cache_size, r.read_u32());
  TRY_ASSIGN(h.unique_nr, r.read_u32());
  TRY_ASSIGN(h.nr_free_buckets, r.read_u32());
  TRY_ASSIGN(h.first_free_bucket, r.read_i32());
  TRY_ASSIGN(f.index_, read_index_bytes(f.data(), h.bucket_size, h.nr_buckets, big_endian));
  return f;
}

// --- Buckets ----------------------------------------------------------------

Result<Bytes, IsmError> IsmFile::bucket_bytes(std::uint32_t bucket) const {
  const std::uint64_t bs = header_.bucket_size;
  // read_runs loads word 0 without a length check of its own and relies on this one.
  if (bs < kBucketHead)
    return Err(IsmError::corrupt_bucket(bucket,
                                        fmt::format("a bucket size of {} cannot hold word 0", bs)));
  // (bucket + 1) * bs stays below 2^64: both factors are at most 2^32.
  const std::uint64_t end = kHeaderArea + (std::uint64_t{bucket} + 1) * bs;
  if (end > data().size()) return Err(IsmError::bucket_out_of_range(bucket, header_.nr_buckets));
  return data().subspan(end - bs, bs);
}

Result<ColumnIndex, IsmError> IsmFile::column_index(std::uint32_t bucket,
                                                    std::uint32_t column) const {
  BucketRuns runs;
  // The lists of the columns before this one have to be stepped over, hence a count of column + 1,
  // in 64 bits so that it cannot wrap. On success exactly one list was added, so front() exists.
  TRY(read_runs(bucket, std::uint64_t{column} + 1, column, runs));
  return std::move(runs.columns.front());
}

Result<IsmFile::BucketRuns, IsmError> IsmFile::column_indexes(std::uint32_t bucket,
                                                              std::uint32_t ncolumns) const {
  BucketRuns runs;
  runs.columns.reserve(ncolumns);
  TRY(read_runs(bucket, ncolumns, std::nullopt, runs));
  return runs;
}

// Walks the run lists from column 0 on, since where a list starts is known only from the run
// counts before it. With `only` set, the other columns are stepped over and just that one is
// stored. On an error `out` may be partly filled.
Result<void, IsmError> IsmFile::read_runs(std::uint32_t bucket, std::uint64_t count,
                                          std::optional<std::uint32_t> only,
                                          BucketRuns& out) const {
  TRY_ASSIGN(Bytes b, bucket_bytes(bucket));
  const bool le = !big_endian();
  const auto word0 = objstream::load<std::uint32_t>(b.data(), le);
  const std::uint64_t index_at = word0 & kIndexOffsetMask;
  // Any bit set from kWideRowsShift up means 8-byte run rows; value offsets take 4 bytes either
  // way.
  const std::uint64_t row_width = (word0 >> kWideRowsShift) != 0 ? 8 : 4;
  const auto corrupt = [&](std::string_view what) {
    return IsmError::corrupt_bucket(bucket, what);
  };
  // From here on pos never passes the bucket's end, since runs_at checks each step before it is
  // taken; the subtractions from b.size() depend on that.
  if (index_at < kBucketHead || index_at > b.size())
    return Err(corrupt(fmt::format("its index offset {} lies outside the bucket", index_at)));
  // Counted from the same byte as the value offsets, so the two can be compared directly.
  out.area_end = index_at - kBucketHead;

  // The run count of the column at `pos`, checked to leave room for its runs.
  std::uint64_t pos = index_at;
  const auto runs_at = [&](std::uint64_t col) -> Result<std::uint32_t, IsmError> {
    if (b.size() - pos < 4)
      return Err(corrupt(fmt::format("the run count of column {} lies past its end", col)));
    const auto k = objstream::load<std::uint32_t>(b.data() + pos, le);
    const std::uint64_t need = std::uint64_t{k} * (row_width + 4);  // < 2^36
    // With 4-byte rows, 3 runs need 3 * (4 + 4) = 24 bytes after the count.
    if (need > b.size() - pos - 4)
      return Err(corrupt(fmt::format("{} runs of column {} do not fit it", k, col)));
    return k;
  };
  for (std::uint64_t c = 0; c < count; ++c) {
    TRY_ASSIGN(std::uint32_t k, runs_at(c));
    if (only && c != *only) {
      // Steps over the count and both lists, 28 bytes for 3 runs with 4-byte rows.
      pos += 4 + std::uint64_t{k} * (row_width + 4);
      continue;
    }
    pos += 4;
    ColumnIndex& ci = out.columns.emplace_back();
    // The count comes from the file, but runs_at has already shown that k runs fit the bucket,
    // which bounds what is reserved.
    ci.rows.reserve(k);
    ci.offsets.reserve(k);
    // All rows of a column come first and then all its offsets, so entry i of the two lists
    // describes one run.
    for (std::uint32_t i = 0; i < k; ++i, pos += row_width) {
      const std::uint64_t row = row_width == 8 ? objstream::load<std::uint64_t>(b.data() + pos, le)
                                               : objstream::load<std::uint32_t>(b.data() + pos, le);
      // Lookups search the rows; they must not go backwards.
      if (!ci.rows.empty() && row < ci.rows.back())
        return Err(corrupt(fmt::format("the runs of column {} are not in row order", c)));
      ci.rows.push_back(row);
    }
    for (std::uint32_t i = 0; i < k; ++i, pos += 4)
      ci.offsets.push_back(objstream::load<std::uint32_t>(b.data() + pos, le));
  }
  return ok;
}

// --- Cells ------------------------------------------------------------------

Result<Bytes, IsmError> IsmFile::cell_bytes(std::uint32_t column, std::uint32_t width,
                                            std::uint64_t row) const {
  const auto entry = index_.bucket_for(row);
  if (!entry) return Err(IsmError::row_not_covered(row));
  TRY_ASSIGN(ColumnIndex ci, column_index(entry->bucket, column));
  const auto run = ci.run_for(entry->offset);
  // The index covers the row, but the column's first run starts later or it has no runs.
  if (!run) return Err(IsmError::no_data(column, row));
  TRY_ASSIGN(Bytes b, bucket_bytes(entry->bucket));
  const auto cell = value_at(b, ci.offsets[*run], width);
  if (!cell) return Err(IsmError::no_data(column, row));
  return *cell;
}

Result<record::RecordValue, IsmError> IsmFile::read_cell(const tabledesc::ColumnDesc& col,
                                                         std::uint32_t column,
                                                         std::uint64_t row) const {
  // The column type is checked before the file is consulted, so an array or String column gives
  // its type error even for a row that no bucket covers.
  TRY_ASSIGN(std::uint32_t width, readable_cell_width(col));
  TRY_ASSIGN(Bytes cell, cell_bytes(column, width, row));
  TRY_ASSIGN(record::RecordValue v, ssm::decode_scalar(cell, col, big_endian()));
  return v;
}

}  // namespace tessaryl::ism
