/*
 * Feeds a new IncrementalStMan image from chosen rows of a stored one. Each source handed out is a
 * callback that asks for a span of new rows; plan turns the span into pieces of stored rows and
 * groups nearby pieces into single reads, and copy_cells or carry then fetches them. The plan and
 * the scratch buffers are shared by all sources of the object, so a call has to finish before the
 * next one starts.
 */
#include "core/writable/ism/ism_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tessaryl::table {

namespace {

// The stored file's pages read are given back after about this many bytes of
// cells.
constexpr std::uint64_t kDropPagesBytes = std::uint64_t{8} << 20;
// Pieces of new rows whose stored rows lie at most this many rows apart are
// read in one pass over the stored rows, the rows between them skipped:
// every read looks up the runs of its first bucket, which costs more than
// copying the cells of a few thousand rows.
constexpr std::uint64_t kGroupGap = 4096;
// At most about this many bytes of cells are read for one such pass.
constexpr std::uint64_t kGroupBytes = std::uint64_t{1} << 20;

}  // namespace

StoredIsmRows::StoredIsmRows(const ism::IsmFile& file, std::span<const RowRange> rows)
    : file_(&file), rows_(rows) {
  // Running totals of the range lengths: ranges [0, 3) and [5, 10) give {0, 3, 8}. The extra last
  // entry is the row count and also closes the last range for plan.
  new_starts_.reserve(rows.size() + 1);
  std::uint64_t at = 0;
  for (const RowRange& r : rows) {
    new_starts_.push_back(at);
    at += r.end - r.first;
  }
  new_starts_.push_back(at);
}

Result<IsmColumnSource, std::string> StoredIsmRows::source(const tabledesc::ColumnDesc& col,
                                                           std::uint32_t column,
                                                           std::uint32_t ncolumns,
                                                           const grow::IsmColumnEdits* edits) {
  if (ism::carried_column(col)) {
    // The callback keeps a reference to this reader. A deque leaves references to its elements
    // valid when more are added at the end, which a vector would not.
    const ism::CarriedReader& reader =
        carried_.emplace_back(ism::CarriedReader::make(*file_, ncolumns, column));
    auto widest = reader.max_width();
    if (!widest) return Err(widest.error().message());
    // The cell callback is left empty and only the carrying one is set, which is how a user of the
    // source tells the two kinds apart.
    return IsmColumnSource{
        *widest,
        {},
        [this, &reader](std::uint64_t first, std::uint64_t end, std::vector<ism::Bytes>& out) {
          return carry(reader, first, end, out);
        }};
  }
  auto made = ism::IsmColumnReader::make(*file_, col, column);
  if (!made) return Err(made.error().message());
  const ism::IsmColumnReader& reader = readers_.emplace_back(*made);
  const std::uint32_t w = reader.width();
  const record::DataType type = col.data_type;
  return IsmColumnSource{
      w,
      [this, &reader, w, edits, type](std::uint64_t first, std::uint64_t end,
                                      std::span<std::byte> out) -> Result<void, std::string> {
        TRY(grow::merge_ism_edits(
            edits, w, first, end, out,
            [&](std::uint64_t a, std::uint64_t b, std::span<std::byte> part) {
              return copy_cells(reader, a, b, part);
            }));
        // Has to follow the merge: edits arrive in the host's order like the cells just read, so
        // one pass converts both.
        to_file_order(out.first((end - first) * w), type, file_->big_endian());
        return ok;
      }};
}

void StoredIsmRows::plan(std::uint64_t first, std::uint64_t end, std::uint64_t cell_bytes) {
  pieces_.clear();
  groups_.clear();
  // The range holding `first`: the last one starting at or before it.
  std::size_t r = static_cast<std::size_t>(
      std::upper_bound(new_starts_.begin(), new_starts_.end() - 1, first) - new_starts_.begin());
  // The first start is 0, so the search gives 0 only when there are no ranges, and the loop below
  // then does nothing.
  r = r == 0 ? 0 : r - 1;
  // With ranges [0, 3) and [5, 10), new rows [2, 6) become the pieces {2, 1} and {5, 3}. Their gap
  // is 2 rows, so they form one group reading stored rows [2, 8).
  for (std::uint64_t row = first; row < end && r < rows_.size(); ++r) {
    const std::uint64_t n = std::min(end, new_starts_[r + 1]) - row;
    pieces_.push_back({rows_[r].first + (row - new_starts_[r]), n});
    row += n;
  }
  // Both lower bounds of 1 matter: the inner one avoids dividing by a zero width, the outer one
  // keeps the limit usable for very wide cells. Cells of 8 bytes give 131072 rows.
  const std::uint64_t most_rows =
      std::max<std::uint64_t>(1, kGroupBytes / std::max<std::uint64_t>(1, cell_bytes));
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& p = pieces_[i];
    if (!groups_.empty()) {
      Group& g = groups_.back();
      // The ranges ascend without overlap, so the subtraction does not wrap. The row limit only
      // stops pieces from being joined; a single longer piece is still read whole.
      if (p.stored - g.end <= kGroupGap && p.stored + p.count - g.first <= most_rows) {
        g.end = p.stored + p.count;
        g.stop = i + 1;
        continue;
      }
    }
    groups_.push_back({p.stored, p.stored + p.count, i, i + 1});
  }
}

Result<void, std::string> StoredIsmRows::copy_cells(const ism::IsmColumnReader& reader,
                                                    std::uint64_t first, std::uint64_t end,
                                                    std::span<std::byte> out) {
  const std::uint64_t w = reader.width();
  plan(first, end, w);
  std::byte* dest = out.data();
  for (const Group& g : groups_) {
    const std::uint64_t nread = g.end - g.first;
    // A lone piece has no rows to skip, so it is read straight into place without the scratch
    // copy.
    if (g.stop - g.begin == 1) {
      if (auto r = reader.copy_cells(g.first, std::span(dest, nread * w)); !r)
        return Err(r.error().message());
      dest += nread * w;
    } else {
      scratch_.resize(nread * w);
      if (auto r = reader.copy_cells(g.first, scratch_); !r) return Err(r.error().message());
      for (std::size_t i = g.begin; i < g.stop; ++i) {
        const Piece& p = pieces_[i];
        std::memcpy(dest, scratch_.data() + (p.stored - g.first) * w, p.count * w);
        dest += p.count * w;
      }
    }
    // Counts the skipped rows too, as they were read along with the wanted ones.
    count_read(nread * w);
  }
  return ok;
}

Result<void, std::string> StoredIsmRows::carry(const ism::CarriedReader& reader,
                                               std::uint64_t first, std::uint64_t end,
                                               std::vector<ism::Bytes>& out) {
  // Only views are gathered here, so the group limit is reckoned on the size of a view, not on the
  // length of the values.
  plan(first, end, sizeof(ism::Bytes));
  for (const Group& g : groups_) {
    if (g.stop - g.begin == 1) {
      TRY(reader.values(g.first, g.end, out));
      continue;
    }
    // Emptied first because the offsets below count from the group's first row.
    scratch_values_.clear();
    TRY(reader.values(g.first, g.end, scratch_values_));
    for (std::size_t i = g.begin; i < g.stop; ++i) {
      const auto from =
          scratch_values_.begin() + static_cast<std::ptrdiff_t>(pieces_[i].stored - g.first);
      out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(pieces_[i].count));
    }
  }
  return ok;
}

void StoredIsmRows::count_read(std::uint64_t bytes) {
  // The total runs across columns and calls. A failure to drop pages is ignored, as it does not
  // affect the cells already copied.
  if ((read_since_drop_ += bytes) < kDropPagesBytes) return;
  (void)file_->drop_pages();
  read_since_drop_ = 0;
}

Result<void, TableCreateError> stream_ism_data(datafile::StreamWriter& out, std::uint64_t nrow,
                                               std::string_view table,
                                               std::span<const IsmColumnSource> columns,
                                               const std::filesystem::path* path,
                                               bool big_endian) {
  return write_ism_data(
      nrow, table, columns,
      [&](std::span<const std::byte> piece) -> Result<void, std::string> {
        auto put = out.put(piece);
        // The path is added here because the writer is built on a descriptor alone.
        if (!put && path) return Err(fmt::format("{}: {}", path->native(), put.error().message()));
        if (!put) return Err(put.error().message());
        return ok;
      },
      big_endian);
}

}  // namespace tessaryl::table
