/*
 * Decides whether a column's cells form one unbroken byte stretch in one data file, and at what
 * offset. column_region_named reads the table description from disk and passes it to
 * column_region, which drops columns without a fixed numeric cell size or with a shared data
 * manager, then hands over to ssm_region or tsm_region. Both stamp the manager's files, parse
 * them, and compare the stamps again before trusting the parse. The stamps and the parse travel
 * with the returned region in ProvenFiles, so a holder can later ask whether the files are
 * unchanged. Any doubt about the layout ends in an empty result.
 */
#include "core/writable/column_region.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstddef>
#include <vector>

#include "core/base/checked.hpp"
#include "core/datafile/buffer.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/table/table.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using Stamps = std::vector<std::pair<fs::path, datafile::FileStamp>>;

// The stamps of the files manager_data_files lists, a tiled manager's header
// file first.
Stamps manager_stamps(const fs::path& dir, std::uint32_t seq, bool tiled) {
  Stamps out;
  const auto add = [&](fs::path p) {
    // A file that does not exist gets no entry, so the list also records which files were there.
    // Order matters: lists are compared element by element.
    auto s = datafile::stamp_of(p);
    if (s) out.emplace_back(std::move(p), *s);
    return s.has_value();
  };
  if (!tiled) {
    add(dir / fmt::format("table.f{}", seq));
    add(dir / fmt::format("table.f{}i", seq));
    return out;
  }
  add(dir / tsm::header_file_name(seq));
  for (std::uint32_t k = 0;; ++k) {
    // Tile file numbers may skip one where a cube holds no tiles.
    if (!add(dir / tsm::tile_file_name(seq, k)) && k > 0) break;
  }
  return out;
}

// Bytes of one cell of a fixed-size numeric column; none otherwise.
std::optional<std::uint64_t> cell_size(const tabledesc::ColumnDesc& col) {
  if (col.data_type == record::DataType::Bool || col.data_type == record::DataType::String)
    return std::nullopt;
  const std::uint64_t width = ssm::scalar_width(col.data_type);
  if (width == 0) return std::nullopt;
  if (!col.kind.is_array()) return width;
  if (!col.shape || col.shape->empty()) return std::nullopt;
  // A shape of [4, 2] with 8-byte elements gives 8 * 8 = 64 bytes. An overflowing product, or an
  // empty cell, gives none.
  const auto n = checked_product(std::span<const std::int64_t>(*col.shape));
  if (!n || *n == 0) return std::nullopt;
  return checked_mul(*n, width);
}

// The offset of the column's cells in `file`, whose layout ssm_region proves.
std::optional<std::uint64_t> ssm_offset(const ssm::StandardStManFile& file,
                                        const columnset::StandardStMan& blob, std::uint64_t cell,
                                        std::uint64_t nrow) {
  // Element 0 exists in both vectors because ssm_region has checked that each holds exactly one
  // entry.
  const std::uint32_t index_nr = blob.column_index[0];
  const std::uint32_t at = blob.column_offsets[0];
  auto run = file.bucket_run(index_nr, 0);
  if (!run || run->first_row != 0) return {};
  const auto size = static_cast<std::uint32_t>(cell);
  auto first = file.run_bytes(*run, at, 0, 1, size);
  if (!first) return {};
  const std::byte* base = file.data().data();
  // A distance from the start of the file's bytes, so it stays valid when the caller moves the
  // parsed file into ProvenFiles.
  const auto offset = static_cast<std::uint64_t>(first->bytes.data() - base);
  // Runs of as many rows as the first, each in the next bucket, cells back
  // to back: a stretch exactly as long as the cells it holds.
  std::uint64_t end_row = run->last_row;
  if (end_row + 1 < nrow) {
    // With 8-byte cells, runs of 100 rows and nrow 250, the stretch covers rows 0 to 199 in 1600
    // bytes; the last run must then start at row 200, with its 50 cells exactly 1600 bytes after
    // the first cell.
    auto stretch = file.regular_stretch(index_nr, *run, at, nrow - 1, size);
    if (!stretch) return {};
    const std::uint64_t rows = stretch->last.last_row + 1;
    if (stretch->bytes.data() != first->bytes.data() || stretch->bytes.size() != rows * cell)
      return {};
    end_row = stretch->last.last_row;
    if (end_row + 1 < nrow) {
      // A shorter last run, in the bucket after, its cells right behind.
      auto last = file.next_run(index_nr, stretch->last);
      if (!last || last->first_row != end_row + 1) return {};
      auto cells = file.run_bytes(*last, at, last->first_row, nrow - last->first_row, size);
      if (!cells || cells->bytes.data() != first->bytes.data() + rows * cell) return {};
      end_row = nrow - 1;
    }
  }
  if (end_row + 1 < nrow) return {};
  // The first run may reach past nrow when it alone holds all the rows; a stretch of several runs
  // that ends past nrow is refused.
  if (end_row + 1 > nrow && end_row != run->last_row) return {};
  return offset;
}

std::optional<ColumnRegion> ssm_region(const fs::path& dir, const TableDat& dat,
                                       const columnset::DataManager& dm,
                                       const tabledesc::ColumnDesc& col, std::uint64_t cell,
                                       std::uint64_t nrow) {
  const columnset::StandardStMan* blob = dm.standard_stman();
  if (!blob || blob->column_offsets.size() != 1 || blob->column_index.size() != 1) return {};
  if (col.kind.is_array() && !ssm::is_direct_array(col)) return {};
  // ssm_offset narrows the cell size to 32 bits; a larger one would be cut short there.
  if (cell > UINT32_MAX) return {};
  auto proven = std::make_shared<ProvenFiles>();
  proven->dir = dir;
  proven->seq = dm.seq;
  // Taken before the open, so that a file replaced or changed while it is parsed makes current()
  // false below.
  proven->stamps = manager_stamps(dir, dm.seq, false);
  auto file = ssm::StandardStManFile::open(dir, dm.seq, dat.big_endian);
  if (!file || !proven->current()) return {};
  const auto offset = ssm_offset(*file, *blob, cell, nrow);
  if (!offset) return {};
  // Only after ssm_offset, which still reads through `file`; the move leaves it unusable.
  proven->ssm.emplace(std::move(file).value());
  return ColumnRegion{dir / fmt::format("table.f{}", dm.seq), *offset, cell, std::move(proven)};
}

std::optional<ColumnRegion> tsm_region(const fs::path& dir, const TableDat& dat,
                                       const columnset::DataManager& dm, std::uint64_t cell,
                                       std::uint64_t nrow) {
  if (dm.type_name != "TiledColumnStMan" && dm.type_name != "TiledShapeStMan") return {};
  auto proven = std::make_shared<ProvenFiles>();
  proven->dir = dir;
  proven->seq = dm.seq;
  proven->tiled = true;
  proven->stamps = manager_stamps(dir, dm.seq, true);
  auto file = tsm::TsmFile::open(dir, dm.seq, dat.big_endian);
  if (!file || !proven->current()) return {};
  const tsm::TsmHeader& h = file->header();
  if (h.nrow != nrow) return {};
  // One hypercube holds the rows; others (TiledShapeStMan's first) hold none.
  std::optional<std::size_t> only;
  for (std::size_t k = 0; k < h.cubes.size(); ++k) {
    const tsm::TsmCube& c = h.cubes[k];
    // A cube with neither a file nor a shape is skipped as a placeholder. One that has a shape but
    // no file still counts here, and is refused below.
    if (c.file_number < 0 && c.cube_shape.empty()) continue;
    if (only) return {};
    only = k;
  }
  if (!only) return {};
  const tsm::TsmCube& cube = h.cubes[*only];
  const std::size_t n = cube.cube_shape.size();
  // A cell axis and the row axis are the least needed. With a cube of [4, 64, 1000], tiles of [4,
  // 64, 10] pass below as ten whole cells each, while [4, 32, 10] would split each cell between
  // two tiles.
  if (cube.file_number < 0 || n < 2 || cube.tile_shape.size() != n) return {};
  // Tiles that hold whole cells, rows along the last axis.
  for (std::size_t k = 0; k + 1 < n; ++k)
    if (cube.tile_shape[k] != cube.cube_shape[k]) return {};
  if (cube.cube_shape[n - 1] < 0 || static_cast<std::uint64_t>(cube.cube_shape[n - 1]) < nrow)
    return {};
  if (dm.type_name == "TiledShapeStMan") {
    // Every row at its own position of the one cube.
    if (h.row_map.size() != h.cube_map.size() || h.row_map.size() != h.position_map.size())
      return {};
    // For nrow 25, row_map {9, 24} needs position_map {9, 24}: any shift would put a row's cell
    // somewhere other than offset + r * cell_bytes.
    for (std::size_t i = 0; i < h.row_map.size(); ++i)
      if (h.cube_map[i] != *only || h.position_map[i] != h.row_map[i]) return {};
    if (h.row_map.empty() || h.row_map.back() + std::uint64_t{1} != nrow) return {};
  }
  // The header must agree with the table description: axes 4 and 64 with 8-byte elements make 2048
  // bytes, which has to equal `cell`.
  const auto elements = checked_product(std::span<const std::int64_t>(cube.cube_shape).first(n - 1));
  if (h.data_types.size() != 1) return {};
  const std::uint64_t width = ssm::scalar_width(h.data_types[0]);
  if (!elements || width == 0 || *elements * width != cell) return {};
  fs::path target =
      dir / tsm::tile_file_name(dm.seq, static_cast<std::uint32_t>(cube.file_number));
  // Copied out, like the file name above, before the move below: `cube` refers into the header
  // that `file` owns.
  const std::uint64_t offset = cube.offset;
  proven->tsm.emplace(std::move(file).value());
  return ColumnRegion{std::move(target), offset, cell, std::move(proven)};
}

}  // namespace

std::vector<fs::path> manager_data_files(const fs::path& dir, std::uint32_t seq, bool tiled) {
  std::vector<fs::path> out;
  // Moving the paths out is fine, as the stamp list is a temporary that lives until the loop ends.
  for (auto& [path, stamp] : manager_stamps(dir, seq, tiled)) out.push_back(std::move(path));
  // A tiled manager's header file is left as it is.
  if (tiled && !out.empty() && out.front().filename() == tsm::header_file_name(seq))
    out.erase(out.begin());
  return out;
}

// Stamps the files afresh on each call. A file that has appeared or gone since makes the lists
// differ, just as a changed stamp does.
bool ProvenFiles::current() const { return manager_stamps(dir, seq, tiled) == stamps; }

std::optional<ColumnRegion> column_region(const fs::path& dir, const TableDat& dat,
                                          std::size_t column, std::uint64_t nrow) {
  // Cells are used as they lie in the file, so both sides must be little-endian. Refusing zero
  // rows here also keeps nrow - 1 in ssm_offset from wrapping round.
  if (std::endian::native != std::endian::little || dat.big_endian || nrow == 0) return {};
  if (column >= dat.desc.columns.size()) return {};
  const tabledesc::ColumnDesc& col = dat.desc.columns[column];
  const auto cell = cell_size(col);
  if (!cell) return {};
  const columnset::DataManager* dm = dat.column_set.data_manager_of(column);
  if (!dm) return {};
  const auto seqs = dat.column_set.column_seqs();
  // Counts the columns that name this manager; with a second one, a file laid out for this column
  // alone would lose the other's cells.
  std::size_t sharing = 0;
  for (std::uint32_t s : seqs) sharing += s == dm->seq;
  if (sharing != 1) return {};
  if (dm->type_name == "StandardStMan") return ssm_region(dir, dat, *dm, col, *cell, nrow);
  // Other manager types end up here too, and tsm_region turns them away by name.
  return tsm_region(dir, dat, *dm, *cell, nrow);
}

std::optional<ColumnRegion> column_region_named(const WritableTable& t, std::string_view name) {
  const fs::path& dir = t.dir();
  auto buf = datafile::Buffer::open(dir / kTableDatFile);
  if (!buf) return {};
  auto dat = parse_table_dat(buf->bytes());
  // If the row count on disk differs from the table's, offsets worked out for one would not fit
  // the other.
  if (!dat || dat->nrow != t.nrow()) return {};
  for (std::size_t c = 0; c < dat->desc.columns.size(); ++c)
    if (dat->desc.columns[c].name == name) {
      // Files a table made with its rows still holds are filled in place;
      // a StandardStMan's found so before its index is read.
      const columnset::DataManager* dm = dat->column_set.data_manager_of(c);
      if (dm && dm->type_name == "StandardStMan" &&
          datafile::made_unwritten(dir / fmt::format("table.f{}", dm->seq)))
        return {};
      auto region = column_region(dir, *dat, c, t.nrow());
      // Repeated for tiled managers, whose data file is known only once the region has been found.
      if (region && datafile::made_unwritten(region->file)) return {};
      return region;
    }
  return {};
}

}  // namespace tessaryl::table
