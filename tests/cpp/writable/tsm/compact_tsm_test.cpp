// Row compaction of tiled managers: tables written by this system's writers
// and tables with the layouts of other writers (cells split over tiles,
// several cubes in one tile file, big-endian tiles, Bool row blocks off byte
// boundaries, several columns in one manager), read back through a table.dat
// naming the new files and compared cell by cell with the stored table's
// kept rows; the real tables of the corpus; failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "core/datafile/buffer.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/table_dat.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/tsm/build_tsm.hpp"
#include "testing/corpus.hpp"
#include "testing/file_size_limit.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"
#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

using namespace fixture;
using Shape = std::vector<std::int64_t>;
using Bytes = std::vector<std::byte>;

// --- Running a compaction ------------------------------------------------------------

TableDat stored_dat(const fs::path& dir) {
  auto buf = datafile::Buffer::open(dir / kTableDatFile);
  if (!buf) throw std::runtime_error(buf.error().message());
  auto dat = parse_table_dat(buf->bytes());
  if (!dat) throw std::runtime_error(dat.error().message());
  return std::move(dat).value();
}

struct Compaction {
  bool compacted = true;  // every tiled manager was compacted
  std::vector<std::string> written;
  std::vector<std::string> columns;  // the tiled columns, in the view
};

// Compacts every tiled manager of the table in `dir` to the rows `kept`
// and writes `view`: the tiled columns alone, in the new files (hard links),
// under a table.dat naming them.
Compaction compact_into_view(const fs::path& dir, std::span<const RowRange> kept,
                             const fs::path& view) {
  const TableDat dat = stored_dat(dir);
  std::uint32_t next = dat.column_set.seq_count;
  for (const auto& dm : dat.column_set.data_managers) next = std::max(next, dm.seq + 1);
  Compaction out;
  std::map<std::uint32_t, std::uint32_t> new_seq;
  std::vector<DmBlob> blobs;
  for (const auto& dm : dat.column_set.data_managers) {
    if (!tsm::is_tiled_type(dm.type_name)) continue;
    CompactJob job;
    job.dir = dir;
    job.stored = &dat;
    job.dm = &dm;
    for (std::size_t c = 0; c < dat.column_set.columns.size(); ++c)
      if (dat.column_set.columns[c].seq == dm.seq) job.columns.push_back(c);
    job.kept = kept;
    job.new_seq = next++;
    CompactOutcome res;
    auto r = compact_tsm(job, res);
    if (!r) throw std::runtime_error(r.error());
    if (!*r) {
      EXPECT_TRUE(res.written.empty());
      out.compacted = false;
      continue;
    }
    out.written.insert(out.written.end(), res.written.begin(), res.written.end());
    new_seq[dm.seq] = job.new_seq;
    DmBlob b = dm_blob(dm);
    b.seq = job.new_seq;
    blobs.push_back(std::move(b));
  }
  fs::create_directories(view);
  for (const std::string& name : out.written) fs::create_hard_link(dir / name, view / name);
  tabledesc::TableDesc desc = dat.desc;
  desc.columns.clear();
  std::vector<std::uint32_t> seqs;
  for (std::size_t c = 0; c < dat.desc.columns.size(); ++c) {
    const auto it = new_seq.find(dat.column_set.columns[c].seq);
    if (it == new_seq.end()) continue;
    desc.columns.push_back(dat.desc.columns[c]);
    seqs.push_back(it->second);
    out.columns.push_back(dat.desc.columns[c].name);
  }
  auto bytes =
      build_table_dat_with_seq_count(dat.big_endian, kept_rows(kept), desc, blobs, seqs, next);
  if (!bytes) throw std::runtime_error(bytes.error());
  testing::write_file(
      view / kTableDatFile,
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return out;
}

std::size_t column_index(const Table& t, const std::string& name) {
  for (std::size_t c = 0; c < t.desc().columns.size(); ++c)
    if (t.desc().columns[c].name == name) return c;
  throw std::runtime_error("no column " + name);
}

// Equal cells; floating-point elements compare by their bits (NaN included).
bool same_cell(const RecordValue& a, const RecordValue& b) {
  if (a == b) return true;
  const ArrayValue* x = a.array();
  const ArrayValue* y = b.array();
  if (!x || !y || x->shape != y->shape || x->data.kind() != y->data.kind()) return false;
  return std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return false;
        } else {
          const auto& w = y->data.as<T>();
          return v.size() == w.size() && std::memcmp(v.data(), w.data(), v.size() * sizeof(T)) == 0;
        }
      },
      x->data.items);
}

// Compares every cell of the view's tiled columns with the stored table's
// kept rows: readable cells equal, unreadable ones unreadable still. The
// number of cells compared.
std::uint64_t expect_kept_cells(const fs::path& dir, const fs::path& view, const Compaction& c,
                                std::span<const RowRange> kept) {
  auto before = Table::open(dir, true);
  auto after = Table::open(view, true);
  if (!before) throw std::runtime_error(before.error().message());
  if (!after) throw std::runtime_error(after.error().message());
  EXPECT_EQ(after->nrow(), kept_rows(kept));
  std::uint64_t compared = 0;
  for (const std::string& name : c.columns) {
    const std::size_t bc = column_index(*before, name), ac = column_index(*after, name);
    std::uint64_t row = 0;
    for (const RowRange& k : kept) {
      for (std::uint64_t r = k.first; r < k.end; ++r, ++row) {
        auto was = before->getcell(bc, r);
        auto is = after->getcell(ac, row);
        if (!was) {
          EXPECT_FALSE(is) << name << " row " << r;
          continue;
        }
        EXPECT_TRUE(is) << name << " row " << r << ": " << is.error().message();
        if (!is) continue;
        EXPECT_TRUE(same_cell(*was, *is)) << name << " stored row " << r << " new row " << row;
        ++compared;
      }
    }
    // The whole column at once agrees with the cells.
    auto col = after->getcol(ac, 0, after->nrow());
    if (col) {
      EXPECT_EQ(col->size(), after->nrow());
      for (std::uint64_t r = 0; r < col->size(); ++r) {
        auto cell = after->getcell(ac, r);
        if (cell) {
          EXPECT_TRUE(same_cell((*col)[r], *cell)) << name << " row " << r;
        }
      }
    }
  }
  return compared;
}

// Kept ranges of n rows without the rows `removed` (any order, duplicates
// and rows beyond n ignored).
std::vector<RowRange> without(std::uint64_t n, std::vector<std::uint64_t> removed) {
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  return kept_ranges(n, removed);
}

std::vector<std::uint64_t> span_of(std::uint64_t first, std::uint64_t end) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t r = first; r < end; ++r) v.push_back(r);
  return v;
}

// The removal patterns every layout is run with: name, kept ranges of n rows.
// `tile` is a stored tile's row count, for removals spanning its boundaries.
std::vector<std::pair<std::string, std::vector<RowRange>>> patterns(std::uint64_t n,
                                                                    std::uint64_t tile) {
  std::vector<std::uint64_t> odd, even;
  for (std::uint64_t r = 0; r < n; ++r) (r % 2 ? odd : even).push_back(r);
  std::vector<std::uint64_t> all_but_one = span_of(0, n);
  all_but_one.erase(all_but_one.begin() + static_cast<std::ptrdiff_t>(n / 3));
  const std::uint64_t a = tile > 2 ? tile - 2 : 1;
  return {
      {"middle row", without(n, {n / 2})},
      {"every other row", without(n, odd)},
      {"every other row from the first", without(n, even)},
      {"first and last", without(n, {0, n - 1})},
      {"all but one", without(n, all_but_one)},
      {"across tile boundaries", without(n, span_of(a, std::min(n - 1, 2 * tile + 1)))},
      {"one row from each tile", without(n,
                                         [&] {
                                           std::vector<std::uint64_t> v;
                                           for (std::uint64_t r = tile / 2; r < n; r += tile)
                                             v.push_back(r);
                                           return v;
                                         }())},
      {"none", without(n, {})},
      {"all", without(n, span_of(0, n))},
  };
}

// Runs every pattern over the table in `dir`; each compaction's files go
// beside the stored ones under new sequence numbers, and its view into a
// directory of its own.
void run_patterns(const fs::path& dir, std::uint64_t nrow, std::uint64_t tile,
                  bool expect_compacted = true) {
  const testing::TempDir views;
  int k = 0;
  for (const auto& [name, kept] : patterns(nrow, tile)) {
    SCOPED_TRACE(name);
    const fs::path view = views.path() / std::to_string(k++);
    const Compaction c = compact_into_view(dir, kept, view);
    EXPECT_EQ(c.compacted, expect_compacted);
    expect_kept_cells(dir, view, c, kept);
    // The next pattern starts from the stored files alone.
    for (const std::string& f : c.written) fs::remove(dir / f);
  }
}

// --- Tables of this system's writers -----------------------------------------------

RecordValue float_cell(std::uint32_t a, std::uint32_t b, float base) {
  std::vector<float> v(std::size_t{a} * b);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<float>(i) * 0.5f;
  return ArrayValue{{a, b}, ArrayData(std::move(v))};
}

RecordValue bool_cell(std::uint32_t n, std::uint64_t seed) {
  std::vector<bool> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = ((seed * 7 + i * 3) % 5) < 2;
  return ArrayValue{{n}, ArrayData(std::move(v))};
}

RecordValue no_array() { return ArrayValue{{}, ArrayData(std::vector<float>{})}; }

void create(const fs::path& dir, const tabledesc::TableDesc& desc, const Values& values) {
  auto r = create_table(dir, desc, values, CreateOptions{false, false});
  if (!r) throw std::runtime_error(r.error().message());
}

TEST(CompactTsm, ColumnManagerOfSeveralTiles) {
  // Float [128,128] cells: 8 rows per tile, 37 rows in 5 tiles.
  const testing::TempDir tmp;
  std::vector<RecordValue> cells;
  for (std::uint32_t r = 0; r < 37; ++r) cells.push_back(float_cell(128, 128, r * 1000.0f));
  create(tmp.path(), table({array("F", DataType::Float, tsm::kTiledColumnStMan, Shape{128, 128})}),
         {cells});
  run_patterns(tmp.path(), 37, 8);
}

TEST(CompactTsm, BoolCellsOffByteBoundaries) {
  // Bool [5] and [3,7] cells: row blocks of 5 and 21 bits.
  const testing::TempDir tmp;
  std::vector<RecordValue> five, wide;
  for (std::uint32_t r = 0; r < 29; ++r) {
    five.push_back(bool_cell(5, r));
    std::vector<bool> v(21);
    for (std::uint32_t i = 0; i < 21; ++i) v[i] = (r + i) % 3 == 0;
    wide.push_back(ArrayValue{{7, 3}, ArrayData(std::move(v))});
  }
  auto five_col = array("B5", DataType::Bool, tsm::kTiledColumnStMan, Shape{5});
  auto wide_col = array("B21", DataType::Bool, tsm::kTiledShapeStMan, std::nullopt);
  create(tmp.path(), table({five_col, wide_col}), {five, wide});
  run_patterns(tmp.path(), 29, 10);
}

TEST(CompactTsm, ShapeManagerOfSeveralShapesAndUndefinedCells) {
  // Cells of three shapes, some rows without an array: several hypercubes,
  // each in a tile file of its own, and rows in no hypercube.
  const testing::TempDir tmp;
  std::vector<RecordValue> cells;
  for (std::uint32_t r = 0; r < 40; ++r) {
    if (r % 7 == 3)
      cells.push_back(no_array());
    else
      cells.push_back(float_cell(r % 3 == 0 ? 2 : 3, 4 + r % 2, static_cast<float>(r)));
  }
  create(tmp.path(), table({array("S", DataType::Float, tsm::kTiledShapeStMan, std::nullopt)}),
         {cells});
  run_patterns(tmp.path(), 40, 5);
}

TEST(CompactTsm, CellManager) {
  const testing::TempDir tmp;
  std::vector<RecordValue> cells;
  for (std::uint32_t r = 0; r < 12; ++r) cells.push_back(float_cell(3 + r % 2, 5, r * 10.0f));
  create(tmp.path(), table({array("C", DataType::Float, tsm::kTiledCellStMan, std::nullopt)}),
         {cells});
  run_patterns(tmp.path(), 12, 3);
}

// A TiledCellStMan holds a hypercube a row, and its header is compacted a
// hypercube at a time: the files are those the whole-image writer builds
// from the kept cells (the kept cells' tiles one after another), byte for
// byte, with headers of more than a MiB. Row 0 is kept: the header's tile
// shape is its cell's.
TEST(CompactTsm, CellManagerCompactsToTheFilesOfItsKeptCells) {
  const std::uint64_t nrow = 20000;
  std::vector<RecordValue> cells;
  for (std::uint32_t r = 0; r < nrow; ++r)
    cells.push_back(r % 11 == 5 ? no_array() : float_cell(1 + r % 4, 2, r * 0.25f));
  const auto desc = table({array("C", DataType::Float, tsm::kTiledCellStMan, std::nullopt)});
  const testing::TempDir tmp;
  create(tmp.path(), desc, {cells});
  const TableDat dat = stored_dat(tmp.path());
  const auto& dm = dat.column_set.data_managers[0];
  auto stored = tsm::TsmFile::open(tmp.path(), dm.seq, false);
  ASSERT_TRUE(stored) << stored.error().message();
  const std::string hypercolumn = stored->header().hypercolumn;
  std::vector<std::uint64_t> odd, some;
  for (std::uint64_t r = 1; r < nrow; r += 2) odd.push_back(r);
  for (std::uint64_t r = 3; r < nrow; r += 7) some.push_back(r);
  const std::vector<std::pair<const char*, std::vector<RowRange>>> cases{
      {"every other row", without(nrow, odd)},
      {"every seventh row", without(nrow, some)},
      {"the last rows", without(nrow, span_of(nrow - 100, nrow))},
      {"none", without(nrow, {})}};
  std::uint32_t seq = dm.seq + 1;
  for (const auto& [name, kept] : cases) {
    SCOPED_TRACE(name);
    CompactJob job{tmp.path(), &dat, &dm, {0}, kept, seq++};
    CompactOutcome out;
    auto r = compact_tsm(job, out);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    Values kept_cells(1);
    for (const RowRange& k : kept)
      for (std::uint64_t row = k.first; row < k.end; ++row) kept_cells[0].push_back(cells[row]);
    const std::vector<std::size_t> group{0};
    auto want =
        build_tsm_data(tsm::kTiledCellStMan, job.new_seq, hypercolumn, desc, kept_cells, group);
    ASSERT_TRUE(want) << want.error().message();
    const auto read = [&](const std::string& file) {
      auto b = datafile::Buffer::open(tmp.path() / file);
      if (!b) throw std::runtime_error(b.error().message());
      return Bytes(b->bytes().begin(), b->bytes().end());
    };
    EXPECT_TRUE(read(tsm::header_file_name(job.new_seq)) == want->header);
    EXPECT_TRUE(read(tsm::tile_file_name(job.new_seq, 0)) == want->tiles);
    if (kept_rows(kept) >= nrow / 2) EXPECT_GT(want->header.size(), std::size_t{1} << 20);
  }
}

// --- Layouts of other writers ------------------------------------------------------

// One hypercube of a foreign layout and the element values it holds: the
// element of linear index e (first axis fastest) of the cell at row
// position p of column k has value(k, p, e).
struct ForeignCube {
  Shape cell;  // file order
  std::uint64_t rows = 0;
  Shape tile;  // the cell axes' tile extents, then rows per tile
  std::int32_t file = 0;
  std::uint64_t offset = 0;
  std::function<std::uint32_t(std::size_t k, std::uint64_t p, std::uint64_t e)> value;
};

// The tile bytes of `c`, element by element, in the order the format lays
// them out: tiles in grid order (first axis fastest, the row axis last),
// within a tile one part per column, each over the whole tile shape; zeros
// outside the cube.
Bytes foreign_tiles(const ForeignCube& c, std::span<const DataType> types, bool big_endian,
                    bool row_axis = true) {
  Shape cube = c.cell, tile = c.tile;
  if (row_axis) cube.push_back(static_cast<std::int64_t>(c.rows));
  const std::size_t dim = cube.size();
  std::vector<std::uint64_t> grid(dim);
  std::uint64_t ntiles = 1, tile_elems = 1;
  for (std::size_t d = 0; d < dim; ++d) {
    grid[d] = (cube[d] + tile[d] - 1) / tile[d];
    ntiles *= grid[d];
    tile_elems *= tile[d];
  }
  Bytes out;
  for (std::uint64_t t = 0; t < ntiles; ++t) {
    std::vector<std::uint64_t> origin(dim);
    for (std::uint64_t rest = t, d = 0; d < dim; ++d) {
      origin[d] = rest % grid[d] * tile[d];
      rest /= grid[d];
    }
    for (std::size_t k = 0; k < types.size(); ++k) {
      const bool is_bool = types[k] == DataType::Bool;
      const std::size_t size = is_bool ? 0 : *tsm::element_bits(types[k]) / 8;
      Bytes part(is_bool ? (tile_elems + 7) / 8 : tile_elems * size);
      for (std::uint64_t i = 0; i < tile_elems; ++i) {
        std::uint64_t rest = i, e = 0, stride = 1, p = 0;
        bool inside = true;
        for (std::size_t d = 0; d < dim; ++d) {
          const std::uint64_t x = origin[d] + rest % tile[d];
          rest /= tile[d];
          if (x >= static_cast<std::uint64_t>(cube[d])) inside = false;
          if (row_axis && d == dim - 1) {
            p = x;
          } else {
            e += x * stride;
            stride *= cube[d];
          }
        }
        if (!inside) continue;
        const std::uint32_t v = c.value(k, p, e);
        if (is_bool) {
          if (v & 1) part[i / 8] |= std::byte(1u << (i % 8));
        } else if (size == 4) {
          objstream::store<std::uint32_t>(part.data() + i * 4, v, !big_endian);
        } else {
          objstream::store<std::uint16_t>(part.data() + i * 2, static_cast<std::uint16_t>(v),
                                          !big_endian);
        }
      }
      out.insert(out.end(), part.begin(), part.end());
    }
  }
  return out;
}

std::vector<std::byte> header_bytes(const tsm::TsmHeader& h, const tsm::TsmHeaderExtras& x) {
  auto b = tsm::write_tsm_header(h, x);
  if (!b) throw std::runtime_error(b.error().message());
  return std::move(b).value();
}

void write_bytes(const fs::path& p, std::span<const std::byte> b) {
  testing::write_file(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// A table of one array column "A" of `type` in a manager of `dm_type` (seq
// 0) of `nrow` rows, whose manager files are then replaced by the header
// `h` (its seq, nrow and data types set here) and the tile files
// `tiles` (number -> bytes); table.dat says `big_endian`.
void foreign_table(const fs::path& dir, const std::string& dm_type, DataType type,
                   std::uint64_t nrow, tsm::TsmHeader h, const tsm::TsmHeaderExtras& x,
                   const std::map<std::uint32_t, Bytes>& tiles, bool big_endian) {
  std::vector<RecordValue> cells;
  for (std::uint64_t r = 0; r < nrow; ++r)
    cells.push_back(ArrayValue{{1},
                               type == DataType::Bool ? ArrayData(std::vector<bool>{true})
                                                      : ArrayData(std::vector<std::int32_t>{1})});
  create(dir, table({array("A", type, dm_type, std::nullopt)}), {cells});
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("table.f0", 0) == 0) fs::remove(e.path());
  h.seq = 0;
  h.nrow = nrow;
  for (const auto& [number, bytes] : tiles)
    write_bytes(dir / tsm::tile_file_name(0, number), bytes);
  write_bytes(dir / tsm::header_file_name(0), header_bytes(h, x));
  if (big_endian) {
    const TableDat dat = stored_dat(dir);
    auto b = build_table_dat_with_seq_count(true, dat.nrow, dat.desc, dm_blobs(dat.column_set),
                                            dat.column_set.column_seqs(), dat.column_set.seq_count);
    write_bytes(dir / kTableDatFile, *b);
  }
}

// A header frame with the given slots (tile-file numbers) and no cubes.
std::pair<tsm::TsmHeader, tsm::TsmHeaderExtras> frame(const std::string& type,
                                                      std::vector<DataType> types,
                                                      std::vector<std::uint32_t> files) {
  tsm::TsmHeader h;
  h.type_name = type;
  h.version = 2;
  h.data_types = std::move(types);
  h.hypercolumn = "Hyper";
  tsm::TsmHeaderExtras x;
  for (std::uint32_t f : files) {
    x.slots.push_back({true, 1});
    h.files.push_back({f, 0});
  }
  return {h, x};
}

tsm::TsmCube cube_of(const ForeignCube& c, bool row_axis = true) {
  tsm::TsmCube t;
  t.extensible = true;
  t.cube_shape = c.cell;
  if (row_axis) t.cube_shape.push_back(static_cast<std::int64_t>(c.rows));
  t.ndim = static_cast<std::int32_t>(t.cube_shape.size());
  t.tile_shape = c.tile;
  t.file_number = c.file;
  t.offset = c.offset;
  return t;
}

std::uint32_t int_value(std::size_t k, std::uint64_t p, std::uint64_t e) {
  return static_cast<std::uint32_t>(k * 1000000 + p * 1000 + e);
}

struct ForeignCase {
  std::string name;
  DataType type;
  bool big_endian;
  Shape cell;
  Shape tile;  // cell axes, then rows per tile
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class CompactForeignColumn : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(CompactForeignColumn, KeepsTheLayout) {
  const ForeignCase& fc = GetParam();
  const std::uint64_t nrow = 23;
  ForeignCube c{fc.cell, nrow, fc.tile, 0, 0, int_value};
  const DataType types[] = {fc.type};
  auto [h, x] = frame(tsm::kTiledColumnStMan, {fc.type}, {0});
  h.tile_shape = fc.tile;
  h.ndim = static_cast<std::int32_t>(fc.cell.size() + 1);
  h.cubes.push_back(cube_of(c));
  x.cubes.push_back({1, tsm::empty_values_record()});
  const Bytes tiles = foreign_tiles(c, types, fc.big_endian);
  h.files[0].length = tiles.size();
  const testing::TempDir tmp;
  foreign_table(tmp.path(), tsm::kTiledColumnStMan, fc.type, nrow, h, x, {{0, tiles}},
                fc.big_endian);
  run_patterns(tmp.path(), nrow, static_cast<std::uint64_t>(fc.tile.back()));

  // The new tile file is the layout's own for the kept rows: same tile
  // shape, zeros past the last row.
  const auto kept = without(nrow, {1, 2, 9, 10, 11, 12, 20});
  const testing::TempDir views;
  const Compaction done = compact_into_view(tmp.path(), kept, views.path());
  ForeignCube want = c;
  std::vector<std::uint64_t> rows;
  for (const RowRange& k : kept)
    for (std::uint64_t r = k.first; r < k.end; ++r) rows.push_back(r);
  want.rows = rows.size();
  want.value = [&](std::size_t k, std::uint64_t p, std::uint64_t e) {
    return int_value(k, rows[p], e);
  };
  EXPECT_EQ(testing::read_file(tmp.path() / tsm::tile_file_name(1, 0)), [&] {
    const Bytes b = foreign_tiles(want, types, fc.big_endian);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }());
  auto reopened = tsm::TsmFile::open(tmp.path(), 1, fc.big_endian);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->header().cubes[0].tile_shape, fc.tile);
  EXPECT_EQ(reopened->header().cubes[0].cube_shape.back(), static_cast<std::int64_t>(rows.size()));
  EXPECT_EQ(reopened->header().files[0].length, reopened->tile_files()[0].buffer.size());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CompactForeignColumn,
    ::testing::Values(ForeignCase{"CellSplitOverTiles", DataType::Int, false, {5, 3}, {2, 2, 3}},
                      ForeignCase{"CellSplitBigEndian", DataType::Int, true, {5, 3}, {2, 2, 3}},
                      ForeignCase{"WholeCellsBigEndian", DataType::Short, true, {4}, {4, 6}},
                      ForeignCase{"BoolSplitOffBytes", DataType::Bool, false, {5, 3}, {3, 2, 4}},
                      ForeignCase{"BoolWholeCells", DataType::Bool, false, {3}, {3, 5}}),
    [](const auto& info) { return info.param.name; });

TEST(CompactTsm, ShapeManagerWithCubesSharingATileFile) {
  // Two cubes in tile file 2 at offsets (the second first in the file), one
  // in file 3; a row map whose positions do not follow the rows, and rows in
  // no cube (cube 0, and trailing rows outside the map).
  const std::uint64_t nrow = 30;
  const DataType types[] = {DataType::Int};
  ForeignCube a{{3, 2}, 9, {2, 2, 2}, 2, 0, nullptr};
  ForeignCube b{{4}, 8, {4, 3}, 2, 0, nullptr};
  ForeignCube d{{2}, 6, {1, 4}, 3, 0, nullptr};
  a.value = [](std::size_t, std::uint64_t p, std::uint64_t e) { return int_value(1, p, e); };
  b.value = [](std::size_t, std::uint64_t p, std::uint64_t e) { return int_value(2, p, e); };
  d.value = [](std::size_t, std::uint64_t p, std::uint64_t e) { return int_value(3, p, e); };
  const Bytes tb = foreign_tiles(b, types, false), ta = foreign_tiles(a, types, false),
              td = foreign_tiles(d, types, false);
  a.offset = tb.size() + 16;  // a gap between the cubes
  Bytes file2 = tb;
  file2.resize(a.offset);
  file2.insert(file2.end(), ta.begin(), ta.end());
  auto [h, x] = frame(tsm::kTiledShapeStMan, {DataType::Int}, {2, 3});
  x.slots.insert(x.slots.begin(), {false, 0});
  h.files[0].length = file2.size();
  h.files[1].length = td.size();
  h.ndim = 3;
  h.cubes.push_back(tsm::TsmCube{false, 0, {}, {}, -1, 0});
  for (const ForeignCube* c : {&a, &b, &d}) h.cubes.push_back(cube_of(*c));
  for (int i = 0; i < 4; ++i) x.cubes.push_back({1, tsm::empty_values_record()});
  h.default_tile_shape = {2, 2, 2};
  // Rows: 0-3 a positions 5..8; 4-5 cube 0; 6-10 b 0..4; 11-15 a 0..4;
  // 16-18 d 3..5; 19-21 b 5..7; 22-24 d 0..2; 25-29 outside the map.
  const std::vector<std::array<std::uint32_t, 3>> map = {
      {3, 1, 8}, {5, 0, 1}, {10, 2, 4}, {15, 1, 4}, {18, 3, 5}, {21, 2, 7}, {24, 3, 2}};
  for (const auto& [last, cube, pos] : map) {
    h.row_map.push_back(last);
    h.cube_map.push_back(cube);
    h.position_map.push_back(pos);
  }
  const testing::TempDir tmp;
  foreign_table(tmp.path(), tsm::kTiledShapeStMan, DataType::Int, nrow, h, x, {{2, file2}, {3, td}},
                false);
  {
    // The fixture reads as meant.
    auto t = Table::open(tmp.path(), true);
    ASSERT_TRUE(t);
    auto cell = t->getcell(0, 12);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->array()->data.as<std::int32_t>()[4],
              static_cast<std::int32_t>(int_value(1, 1, 4)));
    EXPECT_TRUE(holds_no_array(*t->getcell(0, 4)));
    EXPECT_TRUE(holds_no_array(*t->getcell(0, 27)));
  }
  run_patterns(tmp.path(), nrow, 4);
}

TEST(CompactTsm, RowsInNoCubeGoToACubeThatCannotGrow) {
  // No empty cube: row 3 is in no cube by its position. Once cube 1 keeps
  // no rows it could be grown, so row 3 goes to a new empty cube instead.
  const std::uint64_t nrow = 8;
  const DataType types[] = {DataType::Int};
  ForeignCube a{{2}, 3, {2, 2}, 1, 0, nullptr};
  ForeignCube b{{3}, 4, {3, 2}, 2, 0, nullptr};
  a.value = [](std::size_t, std::uint64_t p, std::uint64_t e) { return int_value(1, p, e); };
  b.value = [](std::size_t, std::uint64_t p, std::uint64_t e) { return int_value(2, p, e); };
  auto [h, x] = frame(tsm::kTiledShapeStMan, {DataType::Int}, {1, 2});
  h.ndim = 2;
  const Bytes ta = foreign_tiles(a, types, false), tb = foreign_tiles(b, types, false);
  h.files[0].length = ta.size();
  h.files[1].length = tb.size();
  h.cubes = {cube_of(a), cube_of(b)};
  x.cubes = {{1, tsm::empty_values_record()}, {1, tsm::empty_values_record()}};
  h.default_tile_shape = {2, 2};
  // Rows 0-2: a 0..2; 3-4: b ..0 (row 3 before position 0); 5-7: b 1..3.
  h.row_map = {2, 4, 7};
  h.cube_map = {0, 1, 1};
  h.position_map = {2, 0, 3};
  const testing::TempDir tmp;
  foreign_table(tmp.path(), tsm::kTiledShapeStMan, DataType::Int, nrow, h, x, {{1, ta}, {2, tb}},
                false);
  const auto kept = without(nrow, {0, 1, 2, 4});
  const testing::TempDir views;
  const Compaction c = compact_into_view(tmp.path(), kept, views.path());
  EXPECT_EQ(expect_kept_cells(tmp.path(), views.path(), c, kept), 4u);
  auto got =
      tsm::parse_tsm_header(datafile::Buffer::open(tmp.path() / tsm::header_file_name(1))->bytes());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->cubes.size(), 3u);
  EXPECT_EQ(got->cubes[0].cube_shape, (Shape{2, 0}));
  EXPECT_EQ(got->cubes[1].cube_shape, (Shape{3, 3}));
  EXPECT_TRUE(got->cubes[2].cube_shape.empty());
  EXPECT_EQ(got->row_map, (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(got->cube_map, (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(got->position_map, (std::vector<std::uint32_t>{0, 2}));
}

TEST(CompactTsm, CellManagerOfSplitCellsAtOffsets) {
  // One cube per row in one tile file, cells split over tiles, stored in
  // reverse row order, big-endian; row 4 holds no array.
  const std::uint64_t nrow = 7;
  const DataType types[] = {DataType::Int};
  auto [h, x] = frame(tsm::kTiledCellStMan, {DataType::Int}, {0});
  h.tile_shape = {2, 2};
  h.ndim = 2;
  std::vector<Bytes> data(nrow);
  std::vector<ForeignCube> cubes;
  for (std::uint64_t r = 0; r < nrow; ++r) {
    ForeignCube c{{3 + static_cast<std::int64_t>(r % 2), 3}, 1, {2, 2}, 0, 0, nullptr};
    c.value = [r](std::size_t, std::uint64_t, std::uint64_t e) { return int_value(0, r, e); };
    data[r] = foreign_tiles(c, types, true, false);
    cubes.push_back(c);
  }
  Bytes file;
  for (std::uint64_t r = nrow; r-- > 0;) {
    cubes[r].offset = file.size();
    file.insert(file.end(), data[r].begin(), data[r].end());
  }
  for (std::uint64_t r = 0; r < nrow; ++r) {
    if (r == 4) {
      h.cubes.push_back(tsm::TsmCube{false, 0, {}, {}, -1, 0});
    } else {
      h.cubes.push_back(cube_of(cubes[r], false));
      h.cubes.back().extensible = false;
    }
    x.cubes.push_back({1, tsm::empty_values_record()});
  }
  h.files[0].length = file.size();
  const testing::TempDir tmp;
  foreign_table(tmp.path(), tsm::kTiledCellStMan, DataType::Int, nrow, h, x, {{0, file}}, true);
  run_patterns(tmp.path(), nrow, 2);
}

TEST(CompactTsm, ManagerOfTwoColumnsIsWrittenWhole) {
  // Tiles interleave the columns, in a layout the readers do not take
  // either: the compaction answers false and writes nothing.
  const std::uint64_t nrow = 17;
  const std::vector<DataType> types = {DataType::Int, DataType::Bool};
  ForeignCube c{{3}, nrow, {3, 4}, 0, 0, nullptr};
  c.value = [](std::size_t k, std::uint64_t p, std::uint64_t e) {
    return k == 0 ? int_value(0, p, e) : static_cast<std::uint32_t>((p * 5 + e) % 3 == 0);
  };
  auto [h, x] = frame(tsm::kTiledColumnStMan, types, {0});
  h.tile_shape = {3, 4};
  h.ndim = 2;
  h.cubes.push_back(cube_of(c));
  x.cubes.push_back({1, tsm::empty_values_record()});
  const Bytes tiles = foreign_tiles(c, types, false);
  h.files[0].length = tiles.size();
  const testing::TempDir tmp;
  foreign_table(tmp.path(), tsm::kTiledColumnStMan, DataType::Int, nrow, h, x, {{0, tiles}}, false);
  const TableDat dat = stored_dat(tmp.path());
  const std::vector<RowRange> kept{{0, 5}, {6, nrow}};
  CompactJob job{tmp.path(), &dat, &dat.column_set.data_managers[0], {0}, kept, 5};
  CompactOutcome out;
  auto r = compact_tsm(job, out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(out.written.empty());
  EXPECT_FALSE(fs::exists(tmp.path() / tsm::header_file_name(5)));
}

// --- The header as stored ------------------------------------------------------------

TEST(CompactTsm, HeaderKeepsItsExtras) {
  // Object versions, a 64-bit tile-file entry, cube versions and values
  // records come back as stored; only counts, shapes, offsets and the seq
  // change.
  const std::uint64_t nrow = 10;
  const DataType types[] = {DataType::Int};
  ForeignCube c{{2}, nrow, {2, 3}, 0, 0, int_value};
  auto [h, x] = frame(tsm::kTiledColumnStMan, {DataType::Int}, {0});
  h.version = 3;  // 64-bit counts
  x.outer_version = 7;
  x.marker = true;
  x.cache_size = 12345;
  x.slots[0].version = 2;
  h.tile_shape = {2, 3};
  h.ndim = 2;
  h.cubes.push_back(cube_of(c));
  tsm::TsmHeaderExtras::Cube values{2, tsm::empty_values_record()};
  values.values.back() = std::byte{7};  // the record type word, changed
  x.cubes.push_back(values);
  const Bytes tiles = foreign_tiles(c, types, false);
  h.files[0].length = tiles.size();
  const testing::TempDir tmp;
  foreign_table(tmp.path(), tsm::kTiledColumnStMan, DataType::Int, nrow, h, x, {{0, tiles}}, false);
  const TableDat dat = stored_dat(tmp.path());
  const auto kept = without(nrow, {0, 4, 5});
  CompactJob job{tmp.path(), &dat, &dat.column_set.data_managers[0], {0}, kept, 9};
  CompactOutcome out;
  auto r = compact_tsm(job, out);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::set<std::string>(out.written.begin(), out.written.end()),
            (std::set<std::string>{"table.f9", "table.f9_TSM0"}));
  tsm::TsmHeaderExtras got_x;
  auto got = tsm::parse_tsm_header(
      datafile::Buffer::open(tmp.path() / tsm::header_file_name(9))->bytes(), &got_x);
  ASSERT_TRUE(got);
  tsm::TsmHeader want = h;
  want.seq = 9;
  want.nrow = 7;
  want.cubes[0].cube_shape = {2, 7};
  want.files[0].length = 3 * 2 * 3 * 4;  // three tiles of 2 x 3 Ints
  EXPECT_EQ(*got, want);
  EXPECT_EQ(got_x.outer_version, 7u);
  EXPECT_TRUE(got_x.marker);
  EXPECT_EQ(got_x.cache_size, 12345u);
  EXPECT_EQ(got_x.slots[0].version, 2u);
  EXPECT_EQ(got_x.cubes[0].version, 2u);
  EXPECT_EQ(got_x.cubes[0].values, values.values);
}

// --- Failures --------------------------------------------------------------------------

struct SmallTable {
  testing::TempDir tmp;
  TableDat dat;
  SmallTable() {
    std::vector<RecordValue> cells;
    for (std::uint32_t r = 0; r < 37; ++r) cells.push_back(float_cell(128, 128, r * 1.0f));
    create(tmp.path(),
           table({array("F", DataType::Float, tsm::kTiledColumnStMan, Shape{128, 128})}), {cells});
    dat = stored_dat(tmp.path());
  }
  Result<bool, std::string> compact(std::span<const RowRange> kept, CompactOutcome& out,
                                    std::uint32_t seq = 3) {
    CompactJob job{tmp.path(), &dat, &dat.column_set.data_managers[0], {0}, kept, seq};
    return compact_tsm(job, out);
  }
};

TEST(CompactTsm, TruncatedTileFileIsAnErrorAndWritesNothing) {
  SmallTable t;
  const fs::path tiles = t.tmp.path() / tsm::tile_file_name(0, 0);
  fs::resize_file(tiles, 3 * 8 * 65536 + 100);  // three tiles and a little
  const auto kept = without(37, {5});
  CompactOutcome out;
  auto r = t.compact(kept, out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(tiles.string() + ": "), std::string::npos) << r.error();
  EXPECT_TRUE(out.written.empty());
  // Rows inside what is left still compact.
  const auto early = without(20, {5});
  auto ok_r = t.compact(early, out);
  ASSERT_TRUE(ok_r) << ok_r.error();
  EXPECT_TRUE(*ok_r);
}

TEST(CompactTsm, KeptRowsOutOfOrderAreAnError) {
  SmallTable t;
  const RowRange kept[] = {{5, 9}, {3, 4}};
  CompactOutcome out;
  auto r = t.compact(kept, out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("out of order"), std::string::npos) << r.error();
  EXPECT_TRUE(out.written.empty());
}

TEST(CompactTsm, CorruptHeaderIsAnError) {
  SmallTable t;
  const fs::path head = t.tmp.path() / tsm::header_file_name(0);
  fs::resize_file(head, 40);
  CompactOutcome out;
  auto r = t.compact(without(37, {5}), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind(head.string() + ": ", 0), 0u) << r.error();
  EXPECT_TRUE(out.written.empty());
}

TEST(CompactTsm, WriteFailureListsTheFilesWritten) {
  SmallTable t;
  CompactOutcome out;
  datafile::write_fault::arm(1, true);
  auto r = t.compact(without(37, {5}), out);
  datafile::write_fault::disarm();
  ASSERT_FALSE(r);
  const fs::path tiles = t.tmp.path() / tsm::tile_file_name(3, 0);
  EXPECT_EQ(r.error().rfind(tiles.string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(out.written, std::vector<std::string>{tsm::tile_file_name(3, 0)});
}

TEST(CompactTsm, ExistingTargetIsAnErrorAndNotListed) {
  SmallTable t;
  testing::write_file(t.tmp.path() / tsm::tile_file_name(3, 0), "x");
  CompactOutcome out;
  auto r = t.compact(without(37, {5}), out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(tsm::tile_file_name(3, 0)), std::string::npos) << r.error();
  EXPECT_TRUE(out.written.empty());
  EXPECT_EQ(testing::read_file(t.tmp.path() / tsm::tile_file_name(3, 0)), "x");
}

TEST(CompactTsm, FileSizeLimitIsAnError) {
  SmallTable t;
  CompactOutcome out;
  Result<bool, std::string> r = false;
  {
    const testing::FileSizeLimit limit(1 << 20);
    r = t.compact(without(37, {5}), out);
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("File too large"), std::string::npos) << r.error();
  EXPECT_EQ(out.written, std::vector<std::string>{tsm::tile_file_name(3, 0)});
}

// --- Real tables -------------------------------------------------------------------------

// Tables of the corpora with a tiled manager: copies of them in a scratch
// directory, since compaction writes beside the stored files.
std::vector<fs::path> tiled_corpus_tables() {
  const std::vector<fs::path> tables = testing::corpus_and_image_tables();
  std::vector<fs::path> out;
  for (const fs::path& t : tables) {
    const TableDat dat = stored_dat(t);
    for (const auto& dm : dat.column_set.data_managers)
      if (tsm::is_tiled_type(dm.type_name)) {
        out.push_back(t);
        break;
      }
  }
  return out;
}

TEST(CompactTsm, CorpusTables) {
  const std::vector<fs::path> tables = tiled_corpus_tables();
  if (tables.empty()) GTEST_SKIP() << "no corpus";
  const testing::TempDir tmp;
  std::uint64_t compared = 0;
  for (const fs::path& src : tables) {
    SCOPED_TRACE(src.string());
    const fs::path dir = tmp.path() / src.filename();
    fs::copy(src, dir, fs::copy_options::recursive);
    // The corpus may come without write bits.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(dir))
      fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::add);
    fs::remove(dir / "table.lock");  // read table.dat's row count alone
    const TableDat dat = stored_dat(dir);
    const std::uint64_t n = dat.nrow;
    std::vector<std::pair<std::string, std::vector<RowRange>>> pats = {
        {"middle row", without(n, {n / 2})},
        {"first and last", without(n, {0, n - 1})},
        {"a block", without(n, span_of(n / 5, n / 5 + n / 3))},
        {"every third row",
         [&] {
           std::vector<std::uint64_t> v;
           for (std::uint64_t r = 1; r < n; r += 3) v.push_back(r);
           return without(n, v);
         }()},
    };
    if (n == 0) continue;
    int k = 0;
    for (const auto& [name, kept] : pats) {
      SCOPED_TRACE(name);
      const fs::path view = tmp.path() / (src.filename().string() + "-view" + std::to_string(k++));
      const Compaction c = compact_into_view(dir, kept, view);
      EXPECT_TRUE(c.compacted);
      compared += expect_kept_cells(dir, view, c, kept);
      for (const std::string& f : c.written) fs::remove(dir / f);
    }
  }
  EXPECT_GT(compared, 0u);
  RecordProperty("cells_compared", std::to_string(compared));
}

}  // namespace
}  // namespace tessaryl::table
