/*
 * Carries columns of an IncrementalStMan through a table rewrite as the bytes the file stores. Two
 * lookups tell which columns are held that way, and the binding and byte-order functions build on
 * them. carry_ism_column opens the data file, splits the kept rows into stretches and returns an
 * object whose callback reads values on demand. That object owns the open file, so it has to stay
 * alive while its callback is used.
 */
#include "core/writable/ism/carried_ism.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/ism/carried.hpp"
#include "core/ism/ism_file.hpp"
#include "core/writable/create_table.hpp"

namespace tessaryl::table {

namespace fs = std::filesystem;

namespace {

// Holds in one heap object what the `cells` callback reads. The reader is made from `file` in its
// final place, so the file is emplaced first and neither is moved afterwards.
struct Carried : CarriedIsmColumn {
  std::optional<ism::IsmFile> file;
  std::optional<ism::CarriedReader> reader;
  std::vector<ism::CarriedStretch> stretches;
  std::uint64_t kept = 0;  // rows taken from the stored ones
};

}  // namespace

bool carried_ism_column(const TableDat& stored, std::size_t column) {
  if (column >= stored.desc.columns.size()) return false;
  const columnset::DataManager* dm = stored.column_set.data_manager_of(column);
  return dm && dm->type_name == "IncrementalStMan" &&
         ism::carried_column(stored.desc.columns[column]);
}

std::optional<std::size_t> carried_ism_column(const TableDat& stored, std::string_view name) {
  const auto& sc = stored.desc.columns;
  const auto at = static_cast<std::size_t>(
      std::find_if(sc.begin(), sc.end(), [&](const auto& d) { return d.name == name; }) -
      sc.begin());
  // A name not found leaves `at` equal to the column count, which the bounds test of the other
  // overload turns into false.
  if (!carried_ism_column(stored, at)) return std::nullopt;
  return at;
}

void bind_carried_columns(const TableDat& stored, tabledesc::TableDesc& desc) {
  for (tabledesc::ColumnDesc& col : desc.columns) {
    const std::optional<std::size_t> at = carried_ism_column(stored, col.name);
    if (!at) continue;
    const columnset::DataManager* dm = stored.column_set.data_manager_of(*at);
    const columnset::RawBlob* blob = dm->raw_blob();
    std::optional<std::string> name = blob ? ism_blob_name(*blob) : std::nullopt;
    col.dm_type = dm->type_name;
    col.dm_group = name.value_or(col.dm_group);
  }
}

bool carries_big_endian(const TableDat& stored, std::span<const tabledesc::ColumnDesc> columns) {
  bool carried = false;
  for (std::size_t c = 0; c < stored.desc.columns.size() && !carried; ++c)
    carried = carried_ism_column(stored, c);
  // Without a carried column the answer is false, even if every writer could write big-endian.
  if (!carried) return false;
  // Carried columns stay in an IncrementalStMan, whatever their description
  // names.
  return std::all_of(columns.begin(), columns.end(), [&](const tabledesc::ColumnDesc& col) {
    return carried_ism_column(stored, col.name).has_value() || writes_big_endian(col.dm_type);
  });
}

std::optional<std::string> uncarriable_column(const TableDat& stored,
                                              std::span<const tabledesc::ColumnDesc> columns) {
  if (!stored.big_endian || carries_big_endian(stored, columns)) return std::nullopt;
  for (std::size_t c = 0; c < stored.desc.columns.size(); ++c)
    if (carried_ism_column(stored, c)) return stored.desc.columns[c].name;
  return std::nullopt;
}

Result<std::shared_ptr<const CarriedIsmColumn>, std::string> carry_ism_column(
    const fs::path& dir, const TableDat& stored, std::size_t column, std::uint64_t stored_nrow,
    std::span<const std::uint64_t> removed, std::uint64_t nrow) {
  const auto& cols = stored.column_set.columns;
  const std::uint32_t seq = cols[column].seq;
  const auto position =
      static_cast<std::uint32_t>(*stored.column_set.index_in_data_manager(column));
  // The reader is given the manager's own column count, so only columns sharing this sequence
  // number are counted, not the whole table's.
  const auto ncolumns = static_cast<std::uint32_t>(
      std::count_if(cols.begin(), cols.end(), [&](const auto& c) { return c.seq == seq; }));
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
  // With the error-code overload a failed lookup counts as having no array file and does not fail
  // the call.
  if (fs::is_regular_file(array_file, ec)) held->array_file = array_file;

  // The stored rows kept, as stretches of consecutive rows.
  std::uint64_t at = 0;
  std::optional<std::uint64_t> last_kept;
  auto gone = removed.begin();
  // Walks the stored rows and the ascending removed rows side by side. With 10 stored rows, rows 3
  // and 4 removed and nrow 9, it pushes {0, 0, 3} and {3, 5, 5}: 8 rows are kept, which leaves one
  // new row.
  while (at < stored_nrow && held->kept < nrow) {
    while (gone != removed.end() && *gone < at) ++gone;
    if (gone != removed.end() && *gone == at) {
      ++at;
      continue;
    }
    const std::uint64_t stop = gone == removed.end() ? stored_nrow : std::min(*gone, stored_nrow);
    // Neither operand can be zero here, so each stretch is non-empty and the walk advances.
    const std::uint64_t n = std::min(stop - at, nrow - held->kept);
    held->stretches.push_back({held->kept, at, n});
    held->kept += n;
    at += n;
    last_kept = at - 1;
  }
  // New rows repeat the last value kept, or the last one the file keeps
  // when none was kept.
  TRY_ASSIGN(held->last, held->reader->repeated_value(last_kept ? *last_kept + 1 : stored_nrow));
  if (nrow > held->kept && !held->last)
    return Err(fmt::format("column {}: no stored value for new rows to repeat", name));
  // A raw pointer, since a shared one held by the object's own callback would form a cycle and
  // keep the file open for good.
  Carried* self = held.get();
  held->cells = [self](std::uint64_t first, std::uint64_t end,
                       std::vector<std::span<const std::byte>>& out) {
    const ism::Bytes last = self->last ? ism::Bytes(*self->last) : ism::Bytes();
    return ism::carried_rows(*self->reader, self->stretches, self->kept, last, first, end, out);
  };
  return std::shared_ptr<const CarriedIsmColumn>(std::move(held));
}

}  // namespace tessaryl::table
