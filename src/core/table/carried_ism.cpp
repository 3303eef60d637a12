/*
 * Lets a new table take over the stored cells of an IncrementalStMan column as raw bytes when rows
 * are dropped or appended. carry_ism_column opens the stored file, notes the surviving rows as
 * stretches and keeps one value for rows beyond them. The cells callback of the result then maps
 * new row numbers back to stored ones on demand. File, reader, stretches and repeated value live
 * in one shared object, which must outlive the callback and the spans of repeated rows it hands
 * out.
 */
#include "core/table/carried_ism.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/ism/carried.hpp"
#include "core/ism/ism_file.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;

namespace {

// Rows new_start .. new_start + count - 1 of the new table are the stored
// rows from stored_start on.
struct Stretch {
  std::uint64_t new_start = 0;
  std::uint64_t stored_start = 0;
  std::uint64_t count = 0;
};

// The reader is made from the file held beside it. Members are destroyed in reverse order, so the
// reader goes before the file.
struct Carried : CarriedIsmColumn {
  std::optional<ism::IsmFile> file;
  std::optional<ism::CarriedReader> reader;
  std::vector<Stretch> stretches;
  std::uint64_t kept = 0;         // rows taken from the stored ones
  std::vector<std::byte> last;    // the value of rows after them

  // Adds the cells of new rows first up to, but not including, end: stored rows come first, then
  // repeats of the last value, which keeps the output in row order.
  Result<void, std::string> read(std::uint64_t first, std::uint64_t end,
                                 std::vector<std::span<const std::byte>>& out) const {
    // Finds the first stretch that starts after the row, then steps back to the one holding it.
    // With stretches starting at 0 and 2, row 1 lands on the first and row 2 on the second.
    auto it = std::upper_bound(stretches.begin(), stretches.end(), first,
                               [](std::uint64_t r, const Stretch& s) { return r < s.new_start; });
    if (it != stretches.begin()) --it;
    for (std::uint64_t row = first; row < std::min(end, kept); ++it) {
      if (it == stretches.end()) return Err(std::string("carried rows out of order"));
      if (row >= it->new_start + it->count) continue;
      const std::uint64_t n = std::min(end, it->new_start + it->count) - row;
      if (auto r = reader->cells(it->stored_start + (row - it->new_start), n, out); !r)
        return Err(r.error().message());
      row += n;
    }
    // The max covers ranges that lie wholly past the kept rows. With 5 kept, rows 3 to 7 get 3
    // repeats and rows 6 to 7 get 2.
    if (end > std::max(first, kept))
      out.insert(out.end(), end - std::max(first, kept), std::span<const std::byte>(last));
    return ok;
  }
};

}  // namespace

bool carried_ism_column(const TableDat& stored, std::size_t column) {
  if (column >= stored.desc.columns.size()) return false;
  const columnset::DataManager* dm = stored.column_set.data_manager_of(column);
  return dm && dm->type_name == "IncrementalStMan" &&
         ism::carried_column(stored.desc.columns[column]);
}

// Names the first carried column of a big-endian table; a little-endian table never yields one.
std::optional<std::string> uncarriable_column(const TableDat& stored) {
  if (!stored.big_endian) return std::nullopt;
  for (std::size_t c = 0; c < stored.desc.columns.size(); ++c)
    if (carried_ism_column(stored, c)) return stored.desc.columns[c].name;
  return std::nullopt;
}

// A column that is not carried gives a null pointer as a success, so callers must test for it
// apart from errors. The removed rows must be in ascending order, since the walk over them only
// moves forward; duplicates do no harm.
Result<std::shared_ptr<const CarriedIsmColumn>, std::string> carry_ism_column(
    const fs::path& dir, const TableDat& stored, std::size_t column, std::uint64_t stored_nrow,
    std::span<const std::uint64_t> removed, std::uint64_t nrow) {
  if (!carried_ism_column(stored, column)) return std::shared_ptr<const CarriedIsmColumn>();
  const auto& cols = stored.column_set.columns;
  const std::uint32_t seq = cols[column].seq;
  // The reader needs the column's rank among those sharing its data manager. With seq values 0, 1,
  // 1, 0, 1, column 4 has position 2 of 3.
  std::uint32_t position = 0, ncolumns = 0;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].seq != seq) continue;
    if (i < column) ++position;
    ++ncolumns;
  }
  const std::string& name = stored.desc.columns[column].name;

  auto held = std::make_shared<Carried>();
  auto opened = ism::IsmFile::open(dir, seq, stored.big_endian);
  if (!opened) return Err(opened.error().message());
  held->file.emplace(std::move(opened).value());
  held->reader = ism::CarriedReader::make(*held->file, ncolumns, position);
  auto widest = held->reader->max_width();
  if (!widest) return Err(widest.error().message());
  held->width = *widest;
  held->big_endian = stored.big_endian;
  std::error_code ec;
  const fs::path array_file = dir / fmt::format("table.f{}i", seq);
  if (fs::is_regular_file(array_file, ec)) held->array_file = array_file;

  // The stored rows kept, as stretches of consecutive rows.
  std::uint64_t at = 0;
  std::optional<std::uint64_t> last_kept;
  auto gone = removed.begin();
  // With 6 stored rows, row 2 removed and nrow 8, the stretches are {0, 0, 2} and {2, 3, 3}. That
  // keeps 5 rows, and new rows 5 to 7 repeat stored row 5.
  while (at < stored_nrow && held->kept < nrow) {
    while (gone != removed.end() && *gone < at) ++gone;
    if (gone != removed.end() && *gone == at) {
      ++at;
      continue;
    }
    const std::uint64_t stop = gone == removed.end() ? stored_nrow : std::min(*gone, stored_nrow);
    // The second bound cuts the stretch when the new table has fewer rows than survive.
    const std::uint64_t n = std::min(stop - at, nrow - held->kept);
    held->stretches.push_back({held->kept, at, n});
    held->kept += n;
    at += n;
    last_kept = at - 1;
  }
  if (nrow > held->kept) {
    // New rows repeat the last value kept, or the last one stored when none
    // was kept.
    const std::optional<std::uint64_t> from =
        last_kept ? last_kept : stored_nrow > 0 ? std::optional<std::uint64_t>(stored_nrow - 1)
                                                : std::nullopt;
    if (!from) return Err(fmt::format("column {}: no stored value for new rows to repeat", name));
    std::vector<std::span<const std::byte>> one;
    if (auto r = held->reader->cells(*from, 1, one); !r) return Err(r.error().message());
    // The bytes are copied, so the repeated value belongs to this object and does not depend on
    // the reader's span.
    held->last.assign(one.front().begin(), one.front().end());
  }
  // The callback holds a plain pointer because a shared one would make the object own itself and
  // never be freed.
  Carried* self = held.get();
  held->cells = [self](std::uint64_t first, std::uint64_t end,
                       std::vector<std::span<const std::byte>>& out) {
    return self->read(first, end, out);
  };
  return std::shared_ptr<const CarriedIsmColumn>(std::move(held));
}

}  // namespace tessaryl::table
