#include "core/writable/ism/ism_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "core/base/block_pipeline.hpp"
#include "core/datafile/file_io.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/fresh_file.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/stream_writer.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/ism/carried.hpp"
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
// The mapping of the old file gives back the pages that reading its cells
// brought in after about this many bytes of buckets.
constexpr std::uint64_t kDropPagesBytes = std::uint64_t{8} << 20;
// Threads that encode buckets at most.
constexpr std::uint64_t kMaxEncoders = 2;
// A journalled update re-encodes its buckets in place when they are at most
// this share of the file's buckets (the journal copies their old bytes
// first); more are written into a new file, where the untouched buckets
// cost a copy instead.
constexpr std::uint64_t kInPlaceShareNum = 3;
constexpr std::uint64_t kInPlaceShareDen = 4;

struct WriteIsmColumn {
  std::uint32_t width = 0;
  // The cell of new rows: the column's default, or for a carried column the
  // value its last stored row holds.
  std::vector<std::byte> default_cell;
  const IsmColumnEdits* edits = nullptr;
  std::optional<ism::IsmColumnReader> reader;
  // Columns not decoded here (array and String columns): their stored bytes
  // are carried into the re-encoded buckets; `width` is their longest value.
  std::optional<ism::CarriedReader> carried;
};

std::string io_err(const fs::path& path, SysError e) {
  return datafile::FileIoError(path, std::move(e)).message();
}

// Fills `out` with the cells of rows [first, end) of one column: rows below
// `stored_end` as the file holds them, later rows the default, then the
// changed cells. Stored cells that a change covers are not read.
Result<void, std::string> column_cells(const WriteIsmColumn& col, std::uint64_t first,
                                       std::uint64_t stored_end, std::uint64_t end,
                                       std::span<std::byte> out) {
  const ism::IsmColumnReader& stored = *col.reader;
  const std::uint32_t w = col.width;
  return merge_ism_edits(col.edits, w, first, end, out,
                         [&](std::uint64_t a, std::uint64_t b,
                             std::span<std::byte> part) -> Result<void, std::string> {
                           const std::uint64_t from_file = std::max(a, std::min(stored_end, b));
                           if (from_file > a) {
                             auto r = stored.copy_stored_cells(a, part.first((from_file - a) * w));
                             if (!r) return Err(r.error().message());
                           }
                           for (std::uint64_t i = from_file; i < b && w != 0; ++i)
                             std::memcpy(part.data() + (i - a) * w, col.default_cell.data(), w);
                           return ok;
                         });
}

// The values of rows [first, end) of a carried column: rows below
// `stored_end` as the file holds them, later rows the last stored value.
Result<void, std::string> carried_cells(const WriteIsmColumn& col, std::uint64_t first,
                                        std::uint64_t stored_end, std::uint64_t end,
                                        std::vector<ism::Bytes>& out) {
  out.clear();
  const ism::CarriedStretch stored{0, 0, stored_end};
  return ism::carried_rows(*col.carried, std::span(&stored, 1), stored_end,
                           ism::Bytes(col.default_cell), first, end, out);
}

// Encodes buckets of the file's columns, reusing its buffers from bucket to
// bucket.
class BucketEncoder {
 public:
  BucketEncoder(const std::vector<WriteIsmColumn>& cols, bool big_endian)
      : cols_(cols),
        big_endian_(big_endian),
        cells_(cols.size()),
        carried_(cols.size()),
        parts_(cols.size()) {}

  // The bucket for rows [first, end) into `out`; false when it does not fit.
  Result<bool, std::string> encode(std::uint64_t first, std::uint64_t stored_end, std::uint64_t end,
                                   std::span<std::byte> out) {
    for (std::size_t c = 0; c < cols_.size(); ++c) {
      if (cols_[c].carried) {
        TRY(carried_cells(cols_[c], first, stored_end, end, carried_[c]));
        parts_[c] = {{}, 0, carried_[c]};
        continue;
      }
      const std::uint64_t bytes = (end - first) * cols_[c].width;
      const IsmColumnEdits* edits = cols_[c].edits;
      if (const std::byte* direct = edits && edits->direct ? edits->direct(first, end) : nullptr) {
        parts_[c] = {std::span(direct, bytes), cols_[c].width};
        continue;
      }
      cells_[c].resize(bytes);
      TRY(column_cells(cols_[c], first, stored_end, end, cells_[c]));
      parts_[c] = {cells_[c], cols_[c].width};
    }
    return ism::encode_ism_bucket_into(big_endian_, out, end - first, parts_, scratch_);
  }

 private:
  const std::vector<WriteIsmColumn>& cols_;
  bool big_endian_;
  std::vector<std::vector<std::byte>> cells_;
  std::vector<std::vector<ism::Bytes>> carried_;
  std::vector<ism::ColumnCells> parts_;
  ism::BucketScratch scratch_;
};

// Threads that encode `jobs` buckets of `bucket_size` bytes: enough to keep
// ahead of the writes, half the cores at most, and one for short updates.
std::size_t encoders(std::uint64_t jobs, std::uint64_t bucket_size) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::uint64_t per_batch = std::max<std::uint64_t>(
      1, BlockPipeline::kBatchBytes / std::max<std::uint64_t>(1, bucket_size));
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(
      std::min<std::uint64_t>(cores / 2, jobs / (4 * per_batch)), 1, kMaxEncoders));
}

bool strictly_ascending(const std::vector<std::uint64_t>& v) {
  return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end();
}

bool distinct_below(std::vector<std::uint32_t> v, std::uint32_t limit) {
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) == v.end() && (v.empty() || v.back() < limit);
}

// The edits of lists of changed cells, each list in ascending row order
// (equal rows keep their order, the last one winning).
std::vector<IsmColumnEdits> edits_of_cells(std::span<const std::vector<IsmChangedCell>> changed,
                                           std::span<const ColumnDesc> columns) {
  std::vector<IsmColumnEdits> out(changed.size());
  for (std::size_t i = 0; i < changed.size(); ++i) {
    auto sorted = std::make_shared<std::vector<const IsmChangedCell*>>();
    for (const IsmChangedCell& cell : changed[i]) sorted->push_back(&cell);
    std::stable_sort(sorted->begin(), sorted->end(),
                     [](const auto* a, const auto* b) { return a->row < b->row; });
    for (const IsmChangedCell* c : *sorted) {
      if (c->row == UINT64_MAX) continue;  // beyond any row count
      auto& rows = out[i].rows;
      if (!rows.empty() && rows.back().second >= c->row)
        rows.back().second = std::max(rows.back().second, c->row + 1);
      else
        rows.emplace_back(c->row, c->row + 1);
    }
    const std::uint32_t w = i < columns.size() ? ism::cell_width(columns[i].data_type) : 0;
    out[i].write = [sorted, w](std::uint64_t first, std::uint64_t end,
                               std::span<std::byte> cells) -> Result<void, std::string> {
      const auto by_row = [](const IsmChangedCell* c, std::uint64_t row) { return c->row < row; };
      for (auto it = std::lower_bound(sorted->begin(), sorted->end(), first, by_row);
           it != sorted->end() && (*it)->row < end; ++it) {
        const IsmChangedCell& c = **it;
        if (c.bytes.size() != w)
          return Err(fmt::format("ISM cell of {} bytes, want {}", c.bytes.size(), w));
        if (w != 0) std::memcpy(cells.data() + (c.row - first) * w, c.bytes.data(), w);
      }
      return ok;
    };
  }
  return out;
}

}  // namespace

Result<void, std::string> merge_ism_edits(const IsmColumnEdits* edits, std::uint32_t width,
                                          std::uint64_t first, std::uint64_t end,
                                          std::span<std::byte> out,
                                          const IsmCellsWriter& unchanged) {
  const auto base = [&](std::uint64_t a, std::uint64_t b) {
    return unchanged(a, b, out.subspan((a - first) * width, (b - a) * width));
  };
  bool changed = false;
  std::uint64_t row = first;
  if (edits) {
    const auto& spans = edits->rows;
    auto it = std::upper_bound(spans.begin(), spans.end(), first,
                               [](std::uint64_t r, const auto& s) { return r < s.second; });
    for (; it != spans.end() && it->first < end; ++it) {
      if (it->first > row) TRY(base(row, it->first));
      row = std::max(row, std::min(it->second, end));
      changed = true;
    }
  }
  if (row < end) TRY(base(row, end));
  if (changed) TRY(edits->write(first, end, out));
  return ok;
}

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
  const std::vector<IsmColumnEdits> edits = edits_of_cells(changed, columns);
  return ism_update_edits(dir, seq, big_endian, columns, old_nrow, new_nrow, edits, check_only,
                          datafile::Durability::Fsync);
}

Result<bool, std::string> ism_update_edits(const fs::path& dir, std::uint32_t seq, bool big_endian,
                                           std::span<const ColumnDesc> columns,
                                           std::uint64_t old_nrow, std::uint64_t new_nrow,
                                           std::span<const IsmColumnEdits> edits, bool check_only,
                                           datafile::Durability durability) {
  const fs::path path = dir / fmt::format("table.f{}", seq);
  if (edits.size() > columns.size()) {
    return Err(fmt::format("{}: {} changed-cell lists for {} IncrementalStMan columns",
                           path.string(), edits.size(), columns.size()));
  }

  // Rows that only grow, and a file whose layout is known. Columns not
  // decoded here keep their stored values; none can be changed.
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (ism::carried_column(columns[i]) && i < edits.size() && !edits[i].rows.empty())
      return false;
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

  // Widths, rows per bucket, defaults and the changes.
  const bool be = header.big_endian;
  const std::uint64_t bs = header.bucket_size;
  std::vector<WriteIsmColumn> cols(columns.size());
  std::uint64_t total_width = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnDesc& c = columns[i];
    WriteIsmColumn& col = cols[i];
    if (ism::carried_column(c)) {
      col.carried = ism::CarriedReader::make(*file, static_cast<std::uint32_t>(columns.size()),
                                             static_cast<std::uint32_t>(i));
      auto widest = col.carried->max_width();
      if (!widest) return Err(widest.error().message());
      col.width = *widest;
      total_width += col.width;
      if (new_nrow > old_nrow) {
        // New rows repeat the last stored value; without one there is
        // nothing to repeat.
        TRY_ASSIGN(auto last, col.carried->repeated_value(old_nrow));
        if (!last)
          return Err(fmt::format("{}: column {} holds no stored value for new rows to repeat",
                                 path.string(), c.name));
        col.default_cell = std::move(*last);
      }
      continue;
    }
    col.width = ism::cell_width(c.data_type);
    total_width += col.width;
    auto d = ssm::encode_scalar_cell(be, c.maxlen, c.data_type, c.kind.default_value());
    if (!d || d->size() != col.width) return false;
    col.default_cell = std::move(*d);
    if (i < edits.size() && !edits[i].rows.empty()) col.edits = &edits[i];
    auto reader = ism::IsmColumnReader::make(*file, c, static_cast<std::uint32_t>(i));
    if (!reader) return Err(reader.error().message());
    col.reader = *reader;
  }
  if (!ism::one_row_fits(bs, cols.size(), total_width)) return false;
  const std::uint64_t rpb = ism::rows_per_bucket(bs, cols.size(), total_width);

  // Entries to re-encode, each with its new end: those with changed rows,
  // and the last one when new rows can fill it up.
  const std::size_t nentries = buckets.size();
  std::map<std::size_t, std::uint64_t> redo;
  for (const WriteIsmColumn& col : cols) {
    if (!col.edits) continue;
    for (const auto& [lo, hi] : col.edits->rows) {
      if (lo >= old_nrow) break;
      const auto entry = [&](std::uint64_t row) {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), row) -
                                        starts.begin() - 1);
      };
      for (std::size_t p = entry(lo), last = entry(std::min(hi, old_nrow) - 1); p <= last; ++p)
        redo.emplace(p, starts[p + 1]);
    }
  }
  if (nentries > 0 && new_nrow > old_nrow && old_nrow - starts[nentries - 1] < rpb)
    redo[nentries - 1] = std::min(new_nrow, starts[nentries - 1] + rpb);
  for (const auto& [p, end] : redo) {
    if ((end - starts[p]) > kMaxEntryCellBytes / std::max<std::uint64_t>(1, total_width))
      return false;
  }

  BucketEncoder encoder(cols, be);
  if (check_only) {
    // The re-encoded buckets must fit; one that the changes overflow leaves
    // the file to a whole rewrite.
    std::vector<std::byte> bucket(redo.empty() ? 0 : bs);
    for (const auto& [p, end] : redo) {
      TRY_ASSIGN(const bool fits, encoder.encode(starts[p], starts[p + 1], end, bucket));
      if (!fits) return false;
    }
  }

  // The new row starts, and buckets for the rows after the last entry,
  // checked against the header.
  const std::vector<std::uint64_t> stored_starts = starts;
  for (const auto& [p, end] : redo) starts[p + 1] = end;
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

  // The new file: the header, the stored buckets as they are or re-encoded,
  // new buckets, then the index. The buckets to encode (jobs, in file order)
  // are encoded on a thread of their own while the others are written.
  struct Job {
    std::uint64_t first = 0;
    std::uint64_t stored_end = 0;
    std::uint64_t end = 0;
    bool is_new = false;
  };
  struct Stretch {
    bool copied = false;  // stored buckets [from, to), else jobs [from, to)
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  std::vector<Job> jobs;
  std::vector<Stretch> layout;
  const auto add_job = [&](const Job& j, bool follows) {
    if (follows && !layout.empty() && !layout.back().copied)
      ++layout.back().to;
    else
      layout.push_back({false, jobs.size(), jobs.size() + 1});
    jobs.push_back(j);
  };
  {
    std::vector<std::pair<std::uint32_t, std::size_t>> redo_buckets;
    for (const auto& [p, end] : redo) redo_buckets.emplace_back(buckets[p], p);
    std::sort(redo_buckets.begin(), redo_buckets.end());
    std::uint64_t next_bucket = 0;
    for (const auto& [b, p] : redo_buckets) {
      const bool follows = b == next_bucket;
      if (!follows) layout.push_back({true, next_bucket, b});
      add_job({stored_starts[p], stored_starts[p + 1], starts[p + 1], false}, follows);
      next_bucket = std::uint64_t{b} + 1;
    }
    const bool follows = next_bucket == header.nr_buckets;
    if (!follows) layout.push_back({true, next_bucket, header.nr_buckets});
    for (std::uint64_t k = 0; k < appended; ++k) {
      const std::uint64_t first = appended_from + k * rpb;
      add_job({first, first, std::min(new_nrow, first + rpb), true}, follows || k > 0);
    }
  }

  ism::IsmHeader h = header;
  h.nr_buckets = static_cast<std::uint32_t>(header.nr_buckets + appended);
  const auto head = ism::encode_ism_header(h);
  if (head.size() > ism::kHeaderArea) return Err(fmt::format("{}: header too long", path.string()));
  for (std::uint64_t k = 0; k < appended; ++k) {
    buckets.push_back(static_cast<std::uint32_t>(header.nr_buckets + k));
    starts.push_back(std::min(new_nrow, appended_from + (k + 1) * rpb));
  }
  const auto index = ism::encode_ism_index(be, starts, buckets);

  // A file this process may not write stays as it is, as an in-place write
  // would leave it; the copies of untouched buckets read through this.
  TRY_ASSIGN(const UniqueFd old_fd, open_rw(path));

  // A bucket that the changes overflow, or a failure to read or encode the
  // cells, stops the write.
  bool overflowed = false;
  std::optional<std::string> failure;
  // Buckets are encoded on a few threads, each with an encoder of its own.
  std::atomic<std::uint64_t> read_since_drop{0};
  const std::size_t nmakers = encoders(jobs.size(), bs);
  std::vector<std::unique_ptr<BucketEncoder>> bucket_encoders;
  std::vector<BlockPipeline::Make> makers;
  for (std::size_t k = 0; k < nmakers; ++k) {
    bucket_encoders.push_back(std::make_unique<BucketEncoder>(cols, be));
    makers.push_back([&, enc = bucket_encoders.back().get()](
                         std::uint64_t i, std::span<std::byte> out) -> Result<bool, std::string> {
      const Job& j = jobs[i];
      TRY_ASSIGN(const bool fits, enc->encode(j.first, j.stored_end, j.end, out));
      if (!fits && j.is_new)
        return Err(fmt::format("{}: a new ISM bucket overflowed", path.string()));
      if (read_since_drop.fetch_add(bs) + bs >= kDropPagesBytes) {
        read_since_drop = 0;
        (void)file->drop_pages();
      }
      return fits;
    });
  }

  // Buckets whose rows stay where they are, each holding no more rows than
  // any values fit, in a file whose header and index are what this update
  // would write: a journalled flush overwrites just those buckets, the
  // journal saving their old bytes on its threads meanwhile. The file is
  // then byte for byte the one written anew.
  datafile::Journal* journal =
      durability == datafile::Durability::None ? datafile::journal_for(path) : nullptr;
  const auto fits_in_place = [&] {
    if (!journal || datafile::fresh_for(path) || appended > 0 || new_nrow != old_nrow ||
        bs > ism::kIndexOffsetMask || redo.empty() ||
        redo.size() * kInPlaceShareDen > std::uint64_t{header.nr_buckets} * kInPlaceShareNum)
      return false;
    for (const auto& [p, end] : redo)
      if (end != stored_starts[p + 1] || end - stored_starts[p] > rpb) return false;
    const std::uint64_t index_at = ism::kHeaderArea + std::uint64_t{header.nr_buckets} * bs;
    const ism::Bytes bytes = file->data();
    if (bytes.size() != index_at + index.size() ||
        !std::equal(index.begin(), index.end(), bytes.begin() + index_at))
      return false;
    std::array<std::byte, ism::kHeaderArea> area{};
    std::copy(head.begin(), head.end(), area.begin());
    return std::equal(area.begin(), area.end(), bytes.begin());
  };
  if (fits_in_place()) {
    const auto gate = flushgate::gate(dir);
    std::unique_lock lock(*gate);
    // The stretches of consecutive buckets re-encoded, in file order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::uint64_t at = 0;
    for (const Stretch& s : layout) {
      const std::uint64_t n = s.to - s.from;
      if (!s.copied)
        ranges.emplace_back(ism::kHeaderArea + at * bs, ism::kHeaderArea + (at + n) * bs);
      at += n;
    }
    BlockPipeline encoded(jobs.size(), bs, makers);
    if (auto planned = journal->save_ahead(old_fd.get(), path, ranges); !planned)
      return Err(planned.error().message());
    for (auto [lo, hi] : ranges) {
      while (lo < hi) {
        TRY_ASSIGN(const auto got, encoded.next((hi - lo) / bs));
        // Buckets that hold at most rows_per_bucket rows always fit.
        if (!got) return Err(fmt::format("{}: a re-encoded ISM bucket overflowed", path.string()));
        TRY(write_at(old_fd.get(), path, lo, *got));
        lo += got->size();
      }
    }
    return true;
  }
  std::error_code ec;
  const fs::perms perms = fs::status(path, ec).permissions();

  const auto fill = [&](int fd) -> Result<void, SysError> {
    datafile::StreamWriter out(fd);
    TRY_ASSIGN(std::span<std::byte> area, out.next(ism::kHeaderArea));
    std::fill(area.begin(), area.end(), std::byte{0});
    std::copy(head.begin(), head.end(), area.begin());
    BlockPipeline encoded(jobs.size(), bs, makers);
    for (const Stretch& s : layout) {
      if (s.copied) {
        TRY(out.copy_from(old_fd.get(), ism::kHeaderArea + s.from * bs, (s.to - s.from) * bs));
        continue;
      }
      for (std::uint64_t left = s.to - s.from; left > 0;) {
        auto got = encoded.next(left);
        if (!got) {
          failure = std::move(got).error();
          return Err(SysError::from_errno(ECANCELED));
        }
        if (!*got) {
          overflowed = true;
          return Err(SysError::from_errno(ECANCELED));
        }
        TRY(out.put(**got));
        left -= (*got)->size() / bs;
      }
    }
    TRY(out.put(index));
    return out.finish();
  };
  Result<void, SysError> written = ok;
  {
    const auto gate = flushgate::gate(dir);
    std::unique_lock lock(*gate);
    written = durability == datafile::Durability::None
                  ? datafile::write_atomic_unsynced(path, fill)
                  : datafile::write_atomic(path, fill, durability);
  }
  if (overflowed) return false;
  if (failure) return Err(std::move(*failure));
  if (!written) return Err(io_err(path, std::move(written).error()));
  if (!ec) fs::permissions(path, perms, ec);  // the replacement keeps the file's mode
  return true;
}

}  // namespace tessaryl::grow
