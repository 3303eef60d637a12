// A data manager written anew alone by a flush, from the stored rows with
// the buffered cells over them, a batch of rows at a time: what the removal
// route and the in-place route do with a manager whose files a compaction,
// a growth or a patch cannot take. The in-place route keeps the manager's
// sequence number and file names: the new files are made under hidden
// names beside the old ones and put in their place with table.dat, under
// the flush's journal.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/datafile/file_stamp.hpp"
#include "core/datafile/replace_batch.hpp"
#include "core/table/table.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/flush_support.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;

// Whether `name` is a data file of manager `seq`: "table.f{seq}",
// "table.f{seq}i" or "table.f{seq}_TSM{k}".
bool file_of_manager(const std::string& name, std::uint32_t seq) {
  const std::string base = fmt::format("table.f{}", seq);
  if (name == base || name == base + "i") return true;
  const std::string tiles = base + "_TSM";
  if (!name.starts_with(tiles) || name.size() == tiles.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(tiles.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The data files of manager `seq` in `dir`, by name.
std::vector<std::string> files_of_manager(const fs::path& dir, std::uint32_t seq) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (file_of_manager(name, seq)) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

Result<void, WriteTableError> WritableTable::open_rebuild_source(RebuildSource& source) const {
  if (source.old) return ok;
  auto t = Table::open_with_lock(dir_, true, kStoredRead);
  if (!t) return Err(WriteTableError::storage(storage_error(dir_, t.error().message())));
  source.old = std::make_shared<Table>(std::move(t).value());
  return ok;
}

Result<void, WriteTableError> WritableTable::check_stored_cells(
    const Table& old, std::span<const std::size_t> cols) const {
  const auto& stored_cols = old.desc().columns;
  for (std::size_t c : cols) {
    const tabledesc::ColumnDesc& col = desc_.columns[c];
    const std::string& name = stored_name(c);
    std::optional<std::size_t> k;
    for (std::size_t i = 0; i < stored_cols.size() && !k; ++i)
      if (stored_cols[i].name == name && stored_cols[i].data_type == col.data_type &&
          stored_cols[i].kind.tag() == col.kind.tag())
        k = i;
    if (!k) continue;
    // The first stored row of the column whose cell the files lack.
    std::optional<std::uint64_t> lacking;
    {
      const auto guard = old.read_guard();
      auto source = old.column_source(*k);
      if (!source)
        return Err(WriteTableError::storage(storage_error(dir_, source.error().message())));
      const std::uint64_t n = old.nrow();
      if (const auto* tiled = std::get_if<ColumnSource::Tiled>(&source->where)) {
        const tsm::TsmFile& f = *tiled->file;
        // Tile files at least as long as the header records them hold every
        // cell it places; a shorter one is walked row by row.
        bool short_file = false;
        for (const tsm::MappedTileFile& m : f.tile_files())
          for (const tsm::TsmTileFile& h : f.header().files)
            if (h.number == m.number && m.buffer.bytes().size() < h.length) short_file = true;
        if (short_file && f.header().data_types.size() == 1) {
          for (std::uint64_t r = 0; r < std::min(n, f.header().nrow) && !lacking; ++r)
            if (!f.cell_place(col.data_type, r)) lacking = r;
        }
      } else if (const auto* s = std::get_if<ColumnSource::Standard>(&source->where)) {
        // Every bucket the column's index names lies in the data file.
        const std::uint32_t nr =
            s->index < s->blob->column_index.size() ? s->blob->column_index[s->index] : UINT32_MAX;
        if (nr < s->file->indexes().size()) {
          const ssm::SsmIndex& index = s->file->indexes()[nr];
          const std::size_t entries = std::min(index.last_rows.size(), index.bucket_numbers.size());
          for (std::size_t e = 0; e < entries && !lacking; ++e) {
            const ssm::BucketRun run = index.run_of(e);
            if (run.first_row >= n) break;
            if (!s->file->bucket_bytes(run.bucket)) lacking = run.first_row;
          }
        }
      }
    }
    // Its read gives the error that reading the column would give.
    if (lacking) {
      auto cell = old.getcell(*k, *lacking);
      if (!cell) return Err(WriteTableError::storage(storage_error(dir_, cell.error().message())));
    }
  }
  return ok;
}

namespace {

bool writable_anew(bool big_endian, const std::string& type, std::size_t ncols) {
  return !(big_endian && !writes_big_endian(type)) && ncols != 0 &&
         !(tsm::is_tiled_type(type) && ncols != 1);
}

}  // namespace

bool WritableTable::writes_anew(const TableDat& stored, const columnset::DataManager& dm) const {
  return writable_anew(stored.big_endian, dm.type_name,
                       columns_of(stored, dm.seq, desc_.columns.size()).size());
}

Result<std::optional<columnset::DataManager>, WriteTableError> WritableTable::write_manager_anew(
    RebuildSource& source, const columnset::DataManager& dm, std::uint32_t seq,
    std::vector<std::size_t> cols, NewFiles& files) const {
  if (!writable_anew(source.stored.big_endian, dm.type_name, cols.size())) return std::nullopt;
  TRY(open_rebuild_source(source));
  // Cells written over every row are not read from the stored files: their
  // damage is found before anything is written, as a read would find it.
  TRY(check_stored_cells(*source.old, cols));
  source.all_default.resize(desc_.columns.size(), 0);
  const ColumnValues values = [&](std::size_t c,
                                  bool run_ok) -> Result<ColumnData, TableCreateError> {
    return column_data(c, run_ok, source.old.get(), &source.stored, source.read_error,
                       source.all_default[c], source.kept_rows);
  };
  DmAssignment a;
  a.type_name = dm.type_name;
  a.name = dm.standard_stman() ? dm.standard_stman()->name : group_key(desc_.columns[cols[0]]);
  a.columns = std::move(cols);
  a.seq = seq;
  a.big_endian = source.stored.big_endian;
  // Files staged beside the table's own replace nothing yet; otherwise what
  // an earlier step left under `seq` goes first.
  if (!files.staged) {
    const std::uint32_t gone[] = {seq};
    remove_manager_files(dir_, gone);
  }
  std::vector<std::uint32_t> column_seqs(desc_.columns.size(), 0);
  auto blob = write_manager_files(desc_, nrow_, a, values, column_seqs, files);
  if (!blob) {
    if (source.read_error) return Err(std::move(*source.read_error));
    return Err(WriteTableError(blob.error()));
  }
  return columnset::DataManager{a.type_name, seq, columnset::RawBlob(std::move(blob->blob))};
}

Result<bool, WriteTableError> WritableTable::rebuild_refused(RebuildSource& source,
                                                             TableDat& current,
                                                             std::span<const std::uint32_t> seqs,
                                                             std::vector<std::size_t>* flushed) {
  if (seqs.empty()) return true;
  // Without a batch of the caller's, the files go into place at once.
  std::optional<datafile::ReplaceBatch> own;
  datafile::ReplaceBatch* batch = datafile::active_batch(dir_);
  if (!batch) batch = &own.emplace(dir_);
  std::vector<std::size_t> written;
  for (const std::uint32_t seq : seqs) {
    auto& dms = current.column_set.data_managers;
    const auto it = std::find_if(dms.begin(), dms.end(),
                                 [&](const columnset::DataManager& d) { return d.seq == seq; });
    if (it == dms.end()) return false;
    const std::vector<std::size_t> cols = columns_of(current, seq, desc_.columns.size());
    NewFiles staged{dir_, {}, true, {}};
    UncommittedFiles uncommitted(staged);
    TRY_ASSIGN(std::optional<columnset::DataManager> made,
               write_manager_anew(source, *it, seq, cols, staged));
    if (!made) return false;
    // Notes of the old files as made with their rows go with them.
    if (datafile::any_made_unwritten())
      for (const std::string& name : files_of_manager(dir_, seq))
        datafile::forget_made_unwritten(dir_ / name);
    // Files of the manager that the new ones do not replace go with the
    // commit (an array file, tile files no longer named).
    for (const std::string& name : files_of_manager(dir_, seq))
      if (std::find(staged.targets.begin(), staged.targets.end(), name) == staged.targets.end())
        batch->remove(dir_ / name);
    for (std::size_t i = 0; i < staged.names.size(); ++i)
      batch->adopt_staged(dir_ / staged.names[i], dir_ / staged.targets[i]);
    staged.names.clear();
    staged.targets.clear();
    *it = std::move(*made);
    written.insert(written.end(), cols.begin(), cols.end());
  }
  if (own) {
    if (auto put = own->put_all(); !put)
      return Err(WriteTableError::storage(storage_error(dir_, put.error().message())));
  }
  // The cells are in the new files: the caller drops them when it commits.
  for (std::size_t c : written) {
    if (flushed)
      flushed->push_back(c);
    else
      cells_[c].clear();
  }
  return true;
}

}  // namespace tessaryl::table
