#include "core/grow/ism_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/datafile/file_io_error.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/grow/file_io.hpp"
#include "core/ism/column_reader.hpp"
#include "core/ism/encode.hpp"
#include "core/ism/ism_file.hpp"
#include "core/ssm/encode.hpp"

namespace tessaryl::grow {

namespace fs = std::filesystem;
using tabledesc::ColumnDesc;

namespace {

// The index holds bucket count + 1 row starts in a uint32 count.
constexpr std::uint64_t kMaxBuckets = std::numeric_limits<std::uint32_t>::max() - 1;
// Beyond these the update is left to a whole rewrite rather than allocating
// what a damaged header or index asks for: the size of a bucket to append,
// and the cells of one stored entry to re-encode.
constexpr std::uint64_t kMaxAppendedBucketSize = std::uint64_t{1} << 26;
constexpr std::uint64_t kMaxEntryCellBytes = std::uint64_t{1} << 28;

struct WriteIsmColumn {
  std::uint32_t width = 0;
  std::vector<std::byte> default_cell;
  std::vector<const IsmChangedCell*> changes;  // by row; equal rows keep their order
};

std::string io_err(const fs::path& path, SysError e) {
  return datafile::FileIoError(path, std::move(e)).message();
}

// The cells of rows [first, end) of one column: rows below `stored_end` as
// the file holds them, later rows the default, then the changed cells.
Result<std::vector<std::byte>, std::string> column_cells(const WriteIsmColumn& col,
                                                         const ism::IsmColumnReader* stored,
                                                         std::uint64_t first,
                                                         std::uint64_t stored_end,
                                                         std::uint64_t end) {
  const std::uint32_t w = col.width;
  std::vector<std::byte> cells((end - first) * w);
  const std::uint64_t from_file = std::max(first, std::min(stored_end, end)) - first;
  if (from_file > 0) {
    auto r = stored->copy_stored_cells(first, std::span(cells).first(from_file * w));
    if (!r) return Err(r.error().message());
  }
  for (std::uint64_t i = from_file; i < end - first && w != 0; ++i)
    std::memcpy(cells.data() + i * w, col.default_cell.data(), w);

  const auto by_row = [](const IsmChangedCell* c, std::uint64_t row) { return c->row < row; };
  for (auto it = std::lower_bound(col.changes.begin(), col.changes.end(), first, by_row);
       it != col.changes.end() && (*it)->row < end; ++it) {
    const IsmChangedCell& c = **it;
    if (c.bytes.size() != w)
      return Err(fmt::format("ISM cell of {} bytes, want {}", c.bytes.size(), w));
    if (w != 0) std::memcpy(cells.data() + (c.row - first) * w, c.bytes.data(), w);
  }
  return cells;
}

// One bucket for rows [first, end); none when it does not fit.
Result<std::optional<ism::ByteList>, std::string> encode_rows(
    const std::vector<WriteIsmColumn>& cols, const std::vector<ism::IsmColumnReader>& readers,
    bool big_endian, std::uint32_t bucket_size, std::uint64_t first, std::uint64_t stored_end,
    std::uint64_t end) {
  std::vector<std::vector<std::byte>> cells;
  std::vector<ism::ColumnCells> parts;
  cells.reserve(cols.size());
  for (std::size_t c = 0; c < cols.size(); ++c) {
    TRY_ASSIGN(std::vector<std::byte> cc,
               column_cells(cols[c], &readers[c], first, stored_end, end));
    cells.push_back(std::move(cc));
    parts.push_back({cells.back(), cols[c].width});
  }
  return ism::encode_ism_bucket(big_endian, bucket_size, end - first, parts);
}

bool strictly_ascending(const std::vector<std::uint64_t>& v) {
  return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end();
}

bool distinct_below(std::vector<std::uint32_t> v, std::uint32_t limit) {
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) == v.end() && (v.empty() || v.back() < limit);
}

}  // namespace

Result<bool, std::string> ism_update(const fs::path& dir, std::uint32_t seq, bool big_endian,
                                     std::span<const ColumnDesc> columns, std::uint64_t old_nrow,
                                     std::uint64_t new_nrow,
                                     std::span<const std::vector<IsmChangedCell>> changed,
                                     bool check_only) {
  const fs::path path = dir / fmt::format("table.f{}", seq);
  if (changed.size() > columns.size()) {
    return Err(fmt::format("{}: {} changed-cell lists for {} IncrementalStMan columns",
                           path.string(), changed.size(), columns.size()));
  }

  // Columns this manager can write, rows that only grow, and a file whose
  // layout is known.
  for (const ColumnDesc& c : columns)
    if (!c.kind.is_scalar() || c.data_type == record::DataType::String) return false;
  if (new_nrow < old_nrow) return false;
  auto opened = ism::IsmFile::open(dir, seq, big_endian);
  if (!opened) return false;
  std::optional<ism::IsmFile> file(std::move(*opened));
  const ism::IsmHeader header = file->header();
  std::vector<std::uint64_t> starts = file->index().row_starts;
  std::vector<std::uint32_t> buckets = file->index().bucket_numbers;
  if (header.version != 4 && header.version != 5) return false;
  if (starts.size() != buckets.size() + 1 || starts.front() != 0 || starts.back() != old_nrow)
    return false;
  // Damaged indexes would make re-encoded buckets overwrite each other or
  // the index.
  if (!strictly_ascending(starts) || !distinct_below(buckets, header.nr_buckets)) return false;

  // Widths, rows per bucket, defaults and the changed cells by row.
  const bool be = header.big_endian;
  const std::uint64_t bs = header.bucket_size;
  std::vector<WriteIsmColumn> cols(columns.size());
  std::vector<ism::IsmColumnReader> readers;
  std::uint64_t total_width = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnDesc& c = columns[i];
    WriteIsmColumn& col = cols[i];
    col.width = ism::cell_width(c.data_type);
    total_width += col.width;
    auto d = ssm::encode_scalar_cell(be, c.maxlen, c.data_type, c.kind.default_value());
    if (!d || d->size() != col.width) return false;
    col.default_cell = std::move(*d);
    if (i < changed.size()) {
      for (const IsmChangedCell& cell : changed[i]) col.changes.push_back(&cell);
      std::stable_sort(col.changes.begin(), col.changes.end(),
                       [](const auto* a, const auto* b) { return a->row < b->row; });
    }
    auto reader = ism::IsmColumnReader::make(*file, c, static_cast<std::uint32_t>(i));
    if (!reader) return Err(reader.error().message());
    readers.push_back(*reader);
  }
  if (!ism::one_row_fits(bs, cols.size(), total_width)) return false;
  const std::uint64_t rpb = ism::rows_per_bucket(bs, cols.size(), total_width);

  // Entries to re-encode, each with its new end: those with changed rows,
  // and the last one when new rows can fill it up.
  const std::size_t nentries = buckets.size();
  std::map<std::size_t, std::uint64_t> redo;
  for (const WriteIsmColumn& col : cols) {
    for (const IsmChangedCell* c : col.changes) {
      if (c->row >= old_nrow) break;
      const auto p = static_cast<std::size_t>(
          std::upper_bound(starts.begin(), starts.end(), c->row) - starts.begin() - 1);
      redo.emplace(p, starts[p + 1]);
    }
  }
  if (nentries > 0 && new_nrow > old_nrow && old_nrow - starts[nentries - 1] < rpb)
    redo[nentries - 1] = std::min(new_nrow, starts[nentries - 1] + rpb);

  // The re-encoded buckets; one that the changes overflow leaves the file to
  // a whole rewrite.
  std::vector<std::pair<std::uint32_t, ism::ByteList>> rewritten;
  for (const auto& [p, end] : redo) {
    const std::uint64_t first = starts[p];
    if ((end - first) > kMaxEntryCellBytes / std::max<std::uint64_t>(1, total_width)) return false;
    TRY_ASSIGN(auto bucket,
               encode_rows(cols, readers, be, header.bucket_size, first, starts[p + 1], end));
    if (!bucket) return false;
    rewritten.emplace_back(buckets[p], std::move(*bucket));
    starts[p + 1] = end;
  }

  // Buckets for the rows after the last entry, checked against the header.
  const std::uint64_t appended_from = starts.back();
  const std::uint64_t rest = new_nrow > appended_from ? new_nrow - appended_from : 0;
  const std::uint64_t appended = rest / rpb + (rest % rpb != 0);
  if (std::uint64_t{header.nr_buckets} + appended > kMaxBuckets) {
    return Err(
        fmt::format("{}: {} rows need {} IncrementalStMan buckets, more than its header "
                    "can count",
                    path.string(), new_nrow, std::uint64_t{header.nr_buckets} + appended));
  }
  if (appended > 0 && bs > kMaxAppendedBucketSize) return false;

  if (check_only) return true;

  // The new file: header area and stored buckets as they are, the re-encoded
  // buckets in their places, new buckets, the index, then the header.
  const std::uint64_t stored_bytes = ism::kHeaderArea + header.nr_buckets * bs;
  ism::ByteList image(file->data().begin(), file->data().begin() + stored_bytes);
  for (const auto& [b, bytes] : rewritten)
    std::copy(bytes.begin(), bytes.end(), image.begin() + ism::kHeaderArea + b * bs);

  std::uint32_t next_bucket = header.nr_buckets;
  for (std::uint64_t first = appended_from; first < new_nrow; ++next_bucket) {
    const std::uint64_t end = std::min(new_nrow, first + rpb);
    TRY_ASSIGN(auto bucket, encode_rows(cols, readers, be, header.bucket_size, first, first, end));
    if (!bucket) return Err(fmt::format("{}: a new ISM bucket overflowed", path.string()));
    image.insert(image.end(), bucket->begin(), bucket->end());
    buckets.push_back(next_bucket);
    starts.push_back(end);
    first = end;
  }
  const auto index = ism::encode_ism_index(be, starts, buckets);
  image.insert(image.end(), index.begin(), index.end());

  ism::IsmHeader h = header;
  h.nr_buckets = next_bucket;
  const auto head = ism::encode_ism_header(h);
  if (head.size() > ism::kHeaderArea) return Err(fmt::format("{}: header too long", path.string()));
  std::fill(image.begin(), image.begin() + ism::kHeaderArea, std::byte{0});
  std::copy(head.begin(), head.end(), image.begin());

  // The mapping is no longer needed; the new file goes in by rename.
  readers.clear();
  file.reset();
  // A file this process may not write stays as it is, as an in-place write
  // would leave it.
  TRY(open_rw(path));
  std::error_code ec;
  const fs::perms perms = fs::status(path, ec).permissions();
  {
    const auto gate = flushgate::gate(dir);
    std::unique_lock lock(*gate);
    auto written = datafile::write_atomic(path, image, datafile::Durability::Fsync);
    if (!written) return Err(io_err(path, std::move(written).error()));
  }
  if (!ec) fs::permissions(path, perms, ec);  // the replacement keeps the file's mode
  return true;
}

}  // namespace tessaryl::grow
