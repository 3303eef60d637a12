/*
 * Checks how the cells of tiled hypercubes are located, read, decoded and encoded. Most tests pick
 * a function of row and element, lay its values out as tile bytes with number_tiles or bool_tiles,
 * both driven by walk_tiles, and write them to a temporary directory. TsmCells::open then adds the
 * header from a HeaderImage and opens the result as a TsmFile, so tile files are written before
 * that call. Cells come back through cell_place, TsmColumnReader or CellReader and are compared
 * with the same function. The geometry, bit and encoding tests work in memory without files.
 */
#include "core/tsm/cells.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/tsm/cell_copy.hpp"
#include "core/tsm/column_reader.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "testing/bytes.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"
#include "tsm/tsm_image.hpp"

namespace tessaryl::tsm {
namespace {

namespace fs = std::filesystem;
using image::CubeEntry;
using image::HeaderImage;
using image::TileWriter;
using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using Bytes = std::vector<std::byte>;
using Shape = std::vector<std::int64_t>;

// --- Tile images laid out by the format ------------------------------------------------

// Calls put(present, row, element) for every element position of every tile
// of a cube, in file order: tiles in grid order (axis 0 fastest), positions
// inside a tile over the whole tile shape, axis 0 fastest. Positions where
// the tile overhangs the cube are not present. The last axis is the row axis
// unless `cell_manager`.
void walk_tiles(
    const Shape& cube, const Shape& tile, bool cell_manager,
    const std::function<void(std::uint64_t tile, bool, std::uint64_t, std::uint64_t)>& put) {
  // d counts the cube's axes and n those that belong to the cell. For a cell manager n equals d,
  // so no axis sets `row` and it stays 0.
  const std::size_t d = cube.size();
  const std::size_t n = cell_manager ? d : d - 1;
  std::vector<std::uint64_t> nt(d);
  std::uint64_t tiles = 1, per_tile = 1;
  for (std::size_t k = 0; k < d; ++k) {
    // Rounds up, so a partly filled tile at the edge counts: a cube axis of 5 under tiles of 2 has
    // 3 tiles.
    nt[k] = static_cast<std::uint64_t>((cube[k] + tile[k] - 1) / tile[k]);
    tiles *= nt[k];
    per_tile *= static_cast<std::uint64_t>(tile[k]);
  }
  for (std::uint64_t a = 0; a < tiles; ++a) {
    for (std::uint64_t e = 0; e < per_tile; ++e) {
      // Tile number a and position e are taken apart axis by axis, axis 0 first, by remainder and
      // division. With cube {3, 3, 5} and tile {2, 2, 2}, a = 1 and e = 0 give grid index 1 and
      // inner index 0 on axis 0, so coordinate 2, and 0 on the others: element 2 of row 0.
      std::uint64_t ra = a, re = e, elem = 0, stride = 1, row = 0;
      bool present = true;
      for (std::size_t k = 0; k < d; ++k) {
        const std::uint64_t g = ra % nt[k], i = re % static_cast<std::uint64_t>(tile[k]);
        ra /= nt[k];
        re /= static_cast<std::uint64_t>(tile[k]);
        const std::uint64_t coord = g * static_cast<std::uint64_t>(tile[k]) + i;
        // The loop goes on after this, so `row` and `elem` of an absent position are numbers
        // without meaning. In the example above, e = 1 gives coordinate 3 on an axis of length 3,
        // and elem 3 would really be the first element of the next column. Callers test `present`
        // first.
        if (coord >= static_cast<std::uint64_t>(cube[k])) present = false;
        if (k < n) {
          // The strides come from the cube and not from the tile, so `elem` numbers the elements
          // within the cell in Fortran order, whichever tile they lie in.
          elem += coord * stride;
          stride *= static_cast<std::uint64_t>(cube[k]);
        } else {
          row = coord;
        }
      }
      put(a, present, row, elem);
    }
  }
}

// Tile bytes of a numeric cube. Positions that overhang the cube are written as zeros, so each
// tile takes its full size: cube {3, 3, 5} under {2, 2, 2} has 2 x 2 x 3 tiles of 8 elements, 384
// bytes for int32. `value` is only called for positions inside the cube.
template <class T>
Bytes number_tiles(const Shape& cube, const Shape& tile, bool big_endian,
                   const std::function<T(std::uint64_t row, std::uint64_t elem)>& value,
                   bool cell_manager = false) {
  TileWriter w(big_endian);
  walk_tiles(
      cube, tile, cell_manager,
      [&](std::uint64_t, bool present, std::uint64_t row, std::uint64_t elem) {
        // A complex element is put as two numbers, real part first, so that the byte order applies
        // to each part and not to the pair.
        if constexpr (std::is_same_v<T, record::Complex> || std::is_same_v<T, record::DComplex>) {
          const T v = present ? value(row, elem) : T{};
          w.put(v.real());
          w.put(v.imag());
        } else {
          w.put(present ? value(row, elem) : T{});
        }
      });
  // A member of a local object is not moved implicitly on return, so without std::move the bytes
  // would be copied.
  return std::move(w.bytes);
}

// The Bool counterpart of number_tiles: one bit per element, with each tile rounded up to whole
// bytes. A {3, 8} tile has 24 bits and takes 3 bytes. A {2, 2, 3} tile has 12 bits and takes 2,
// the last four bits unused.
Bytes bool_tiles(const Shape& cube, const Shape& tile,
                 const std::function<bool(std::uint64_t row, std::uint64_t elem)>& value) {
  std::uint64_t per_tile = 1;
  for (std::int64_t t : tile) per_tile *= static_cast<std::uint64_t>(t);
  const std::uint64_t tile_bytes = (per_tile + 7) / 8;
  Bytes out;
  // `current` starts at a number no tile has, so the first call already adds the bytes of tile 0
  // and resets the bit counter.
  std::uint64_t bit = 0, current = ~std::uint64_t{0};
  walk_tiles(cube, tile, false,
             [&](std::uint64_t a, bool present, std::uint64_t row, std::uint64_t elem) {
               if (a != current) {
                 out.resize(out.size() + tile_bytes);
                 current = a;
                 bit = 0;
               }
               // The least significant bit comes first: bit 10 of a tile is bit 2 of its byte 1.
               // The bits of overhanging positions keep the zero that resize gave them.
               if (present && value(row, elem))
                 out[a * tile_bytes + bit / 8] |= static_cast<std::byte>(1u << (bit % 8));
               // Absent positions are counted too, since they take up room in the tile.
               ++bit;
             });
  return out;
}

// Leaving `shape` out and passing an empty Shape are different cases: DefaultCells expects an
// error for the first and a cell without elements for the second.
ColumnDesc array_column(DataType t, std::optional<Shape> shape = std::nullopt) {
  ColumnDesc c;
  c.name = "C";
  c.data_type = t;
  c.kind = tabledesc::ColumnKind::array();
  c.shape = std::move(shape);
  return c;
}

// Expected cells are compared by shape as well as data, and nothing here checks that the two agree
// in size.
RecordValue arr(std::vector<std::uint32_t> shape, ArrayData data) {
  return ArrayValue{std::move(shape), std::move(data)};
}

// GoogleTest builds a new fixture for each test, so each starts with an empty directory. A test
// that loops over cases with the same sequence number writes over its own earlier files.
class TsmCells : public ::testing::Test {
 protected:
  tessaryl::testing::TempDir dir;

  void write(const std::string& name, std::span<const std::byte> b) {
    image::write_bytes(dir.path() / name, b);
  }
  // The header's name follows from h.seq, and the tile files have to carry the same number. A
  // failure throws because ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  TsmFile open(const HeaderImage& h, bool big_endian = false) {
    write(header_file_name(h.seq), h.bytes());
    auto f = TsmFile::open(dir.path(), h.seq, big_endian);
    if (!f) throw std::runtime_error(f.error().message());
    return std::move(f).value();
  }
};

// --- Geometry ---------------------------------------------------------------------------

TEST(TsmGeometry, RunsOfOneCell) {
  struct Case {
    const char* name;
    Shape cube, tile;
    std::uint64_t tiles_per_cell, row_elements;
    // A run reads as tile, position in that tile, first element of the cell, and length. In the
    // first case {1, 2, 5, 1} says that element 5 of the 3 x 3 cell is alone at position 2 of tile
    // 1.
    std::vector<TileRun> runs;
  };
  // Where the tile overhangs decides whether runs merge. A {2, 4} tile over a 2 x 3 cell has its
  // gap at the end, so the six elements form one run. A {4, 2} tile over a 3 x 2 cell has a gap
  // after each column of three, so the second run starts at position 4.
  const Case cases[] = {
      // A 3 x 3 cell under 2 x 2 tiles: four tiles, runs of 2 and 1 along axis 0.
      {"2x2 tiles over 3x3",
       {3, 3, 6},
       {2, 2, 2},
       4,
       4,
       {{0, 0, 0, 2}, {0, 2, 3, 2}, {1, 0, 2, 1}, {1, 2, 5, 1}, {2, 0, 6, 2}, {3, 0, 8, 1}}},
      {"split along axis 1", {4, 2, 6}, {4, 1, 3}, 2, 4, {{0, 0, 0, 4}, {1, 0, 4, 4}}},
      // A tile larger than the cell along axis 1: one tile, the rows of axis
      // 0 merged into one run.
      {"overhanging tile", {2, 3, 5}, {2, 4, 5}, 1, 8, {{0, 0, 0, 6}}},
      {"overhang along axis 0", {3, 2, 5}, {4, 2, 5}, 1, 8, {{0, 0, 0, 3}, {0, 4, 3, 3}}},
      {"empty cell", {0, 3, 5}, {2, 2, 5}, 0, 4, {}},
  };
  for (const Case& c : cases) {
    TsmCube cube{true, static_cast<std::int32_t>(c.cube.size()), c.cube, c.tile, 0, 0};
    const CubeGeom g = cube_geometry(cube, false, 0, 1 << 20);
    // multi_tile is expected even where tiles_per_cell is 1 or 0. It says that the cell does not
    // fill the tile's cell axes exactly, not that it spans several tiles.
    EXPECT_TRUE(g.multi_tile) << c.name;
    EXPECT_FALSE(g.unplaceable) << c.name;
    EXPECT_EQ(g.tiles_per_cell, c.tiles_per_cell) << c.name;
    EXPECT_EQ(g.row_elements, c.row_elements) << c.name;
    EXPECT_EQ(g.runs, c.runs) << c.name;
  }
}

// Two reasons lead to an empty run list: the tile's cell axes equal those of the cell, so the cell
// is one contiguous piece, or the header's geometry cannot be used at all.
TEST(TsmGeometry, CubesWithoutRuns) {
  struct Case {
    const char* name;
    TsmCube cube;
    bool cell_manager;
  };
  const Case cases[] = {
      {"whole cells per tile", {true, 3, {4, 2, 9}, {4, 2, 3}, 0, 0}, false},
      {"no dimensionality", {true, 0, {}, {}, 0, 0}, false},
      {"dimensionality disagrees", {true, 3, {4, 9}, {2, 9}, 0, 0}, false},
      {"tile element below 1", {true, 2, {4, 9}, {0, 9}, 0, 0}, false},
      {"negative cube element", {true, 2, {-4, 9}, {2, 9}, 0, 0}, false},
      {"cell manager, whole cell", {true, 2, {4, 9}, {4, 9}, 0, 0}, true},
  };
  for (const Case& c : cases) {
    const CubeGeom g = cube_geometry(c.cube, c.cell_manager, 0, 1000);
    EXPECT_FALSE(g.multi_tile) << c.name;
    EXPECT_TRUE(g.runs.empty()) << c.name;
  }
}

// The shape checks and counts placement needs for every row, taken once.
TEST(TsmGeometry, PlacementConstants) {
  using Place = CubeGeom::Place;
  struct Case {
    const char* name;
    TsmCube cube;
    bool cell_manager;
    Place place;
  };
  // The product of two such extents is 2^80, which does not fit 64 bits.
  const std::int64_t big = std::int64_t{1} << 40;
  // The three numbers in `place` are the elements of a cell, the elements of a tile and the last
  // tile extent. For the multi-tile case they are 6 x 4 = 24, 2 x 4 x 5 = 40 and 5. A cell manager
  // counts all axes in the cell, 4 x 9 = 36. The leading flags separate a malformed shape, where
  // both are false, from a well-formed one whose extents or products cannot be used, where only
  // the second is false.
  const Case cases[] = {
      {"column manager", {true, 3, {4, 2, 9}, {4, 2, 3}, 0, 0}, false, {true, true, 8, 24, 3}},
      {"cell manager", {true, 2, {4, 9}, {2, 3}, 0, 0}, true, {true, true, 36, 6, 3}},
      {"multi-tile", {true, 3, {6, 4, 9}, {2, 4, 5}, 0, 0}, false, {true, true, 24, 40, 5}},
      {"dimensionality disagrees", {true, 3, {4, 9}, {2, 9}, 0, 0}, false, {}},
      {"tile element below 1", {true, 2, {4, 9}, {0, 9}, 0, 0}, false, {}},
      {"negative cell element", {true, 2, {-4, 9}, {2, 9}, 0, 0}, false, {true, false, 0, 0, 0}},
      {"overflowing cell",
       {true, 3, {big, big, 9}, {1, 1, 2}, 0, 0},
       false,
       {true, false, 0, 0, 0}},
      {"overflowing tile",
       {true, 3, {1, 1, 9}, {big, big, 2}, 0, 0},
       false,
       {true, false, 0, 0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cube_geometry(c.cube, c.cell_manager, 0, 1 << 20).place, c.place) << c.name;
}

// No run list is built for a cell above the limit, however large the
// header makes it.
TEST(TsmGeometry, CellsAboveTheLimitGetNoRuns) {
  // `huge` has 2^40 elements in a cell, which fits 64 bits but passes the limit of 4096.
  // `overflow` has 2^80, which would wrap to 0 and slip under the limit if the product were not
  // checked. The last case shows that a limit of 0 refuses even a cell of two elements.
  const std::int64_t big = std::int64_t{1} << 20;
  const TsmCube huge{true, 3, {big, big, 1}, {1, 1, 1}, 0, 0};
  const CubeGeom g = cube_geometry(huge, false, 0, 4096);
  EXPECT_TRUE(g.unplaceable);
  EXPECT_TRUE(g.runs.empty());
  const TsmCube overflow{true, 3, {big << 20, big << 20, 1}, {1, 1, 1}, 0, 0};
  EXPECT_TRUE(cube_geometry(overflow, false, 0, 4096).unplaceable);
  EXPECT_TRUE(
      cube_geometry(TsmCube{true, 2, {2, 1}, {1, 1}, 0, 0}, false, std::nullopt, 0).unplaceable);
}

// Run lists over all cubes of a manager hold no more elements than its tile
// files have bits; cubes without rows get none.
TEST_F(TsmCells, RunListsAreBoundedByTheTileFiles) {
  HeaderImage h;
  h.nrow = 3;
  h.types = {DataType::Bool};
  h.ndim = 3;
  const CubeEntry multi = {.cube = {8, 8, 1}, .tile = {4, 4, 1}, .file = 0};
  CubeEntry no_rows = multi;
  no_rows.cube = {8, 8, 0};
  // The cube without rows stands first to show that it uses up none of the 128 bits. Cubes 1 and 2
  // then take 64 each and cube 3 finds nothing left. Rows 0, 1 and 2 belong to cubes 1, 2 and 3.
  h.cubes = {no_rows, multi, multi, multi};
  write("table.f0_TSM0", Bytes(16));  // 128 bits: two cells of 64 elements
  const TsmFile f = open(h);
  const auto& g = f.geometries();
  ASSERT_EQ(g.size(), 4u);
  EXPECT_TRUE(g[0].unplaceable);
  EXPECT_FALSE(g[1].unplaceable);
  EXPECT_EQ(g[1].runs.size(), 16u);  // 4 tiles x 4 columns of 4
  EXPECT_FALSE(g[2].unplaceable);
  EXPECT_TRUE(g[3].unplaceable);
  EXPECT_TRUE(g[3].runs.empty());
  EXPECT_TRUE(f.cell_place(DataType::Bool, 0).value().has_value());
  EXPECT_TRUE(f.cell_place(DataType::Bool, 1).value().has_value());
  // Row 2 does lie within the 3 rows. A cell in an unplaceable cube is reported with the same
  // message as a row beyond the end.
  EXPECT_EQ(f.cell_place(DataType::Bool, 2).error().message(),
            "row 2 outside the 3 rows of the tiled data");
}

// --- Reading cells through placements ----------------------------------------------------------

class TsmByteOrder : public TsmCells, public ::testing::WithParamInterface<bool> {};

// Cells of 3 x 3 under 2 x 2 x 2 tiles, in either byte order: each cell
// comes back whole, in Fortran order, whatever tiles it spans.
TEST_P(TsmByteOrder, MultiTileCellsReadInFortranOrder) {
  const bool be = GetParam();
  const Shape cube = {3, 3, 5}, tile = {2, 2, 2};
  HeaderImage h;
  h.nrow = 5;
  h.types = {DataType::Int};
  h.ndim = 3;
  h.cubes = {{.cube = cube, .tile = tile, .file = 0}};
  write("table.f0_TSM0", number_tiles<std::int32_t>(cube, tile, be, [](auto row, auto e) {
          return static_cast<std::int32_t>(row * 100 + e);
        }));
  const TsmFile f = open(h, be);
  const ColumnDesc col = array_column(DataType::Int);
  const TsmColumnReader reader(f, col);
  auto cells = reader.read_cells(0, 5);
  ASSERT_TRUE(cells) << cells.error().message();
  for (std::uint32_t row = 0; row < 5; ++row) {
    std::vector<std::int32_t> want(9);
    for (int e = 0; e < 9; ++e) want[e] = static_cast<std::int32_t>(row * 100 + e);
    EXPECT_EQ((*cells)[row], arr({3, 3}, want)) << "row " << row;
    // Reading one cell has to agree with reading the range.
    EXPECT_EQ(*reader.read_cell(row), (*cells)[row]);
  }
  auto placed = f.cell_place(DataType::Int, 3);
  ASSERT_TRUE(placed && *placed);
  const auto& tiled = std::get<CellPlacement::Tiled>((*placed)->where).cell;
  // Row 3 lies in the second slab (4 tiles of 32 bytes on), position 1.
  EXPECT_EQ(tiled.base, 128u);
  // A tile holds 2 x 2 = 4 elements for each row, so position 1 starts at element 4.
  EXPECT_EQ(tiled.row_offset, 4u);
  // The cell's last element, (2, 2), is the first of its row in tile 3 of the slab: 128 + 96 bytes
  // to that tile, 16 to the row and 4 for the element itself make 244.
  EXPECT_EQ(tiled.end(), std::optional<std::uint64_t>(128 + 3 * 32 + 4 * 4 + 4));
  // A CellReader gives each cell in parts of any size, little-endian, the
  // last part ending inside a tile.
  for (std::uint32_t row = 0; row < 5; ++row) {
    auto place = f.cell_place(DataType::Int, row);
    ASSERT_TRUE(place && *place);
    // A cell has 9 elements, so parts of 2 and 4 leave a last part of one element, which the min
    // below cuts to size.
    for (std::uint64_t part : {1, 2, 4, 9}) {
      auto parts = CellReader::open(f, **place, 4, false);
      ASSERT_TRUE(parts) << parts.error();
      ASSERT_EQ(parts->elements(), 9u);
      // No expected value is negative, so an element that read() leaves untouched stays -1 and
      // fails the comparison.
      std::vector<std::int32_t> got(9, -1);
      for (std::uint64_t first = 0; first < 9; first += part) {
        const std::uint64_t n = std::min<std::uint64_t>(part, 9 - first);
        parts->read(first, std::as_writable_bytes(std::span(got.data() + first, n)));
      }
      for (std::uint32_t e = 0; e < 9; ++e)
        EXPECT_EQ(got[e], static_cast<std::int32_t>(row * 100 + e))
            << "row " << row << " part " << part << " element " << e;
    }
  }
}

// The same values in both byte orders, one cell shape per element type.
TEST_P(TsmByteOrder, EveryElementTypeDecodes) {
  const bool be = GetParam();
  const Shape cube = {2, 3}, tile = {2, 2};
  auto check = [&](DataType type, const Bytes& tiles, const std::vector<RecordValue>& want) {
    SCOPED_TRACE(type.name());
    HeaderImage h;
    // Each type gets its own sequence number, so the header and tile files of the types do not
    // collide in the shared directory.
    h.seq = static_cast<std::uint32_t>(type);
    h.nrow = 3;
    h.types = {type};
    h.cubes = {{.cube = cube, .tile = tile, .file = 0}};
    write(tile_file_name(h.seq, 0), tiles);
    const TsmFile f = open(h, be);
    const ColumnDesc col = array_column(type);
    auto cells = TsmColumnReader(f, col).read_cells(0, 3);
    ASSERT_TRUE(cells) << cells.error().message();
    EXPECT_EQ(*cells, want);
  };
  // The vector's element type is deduced from what `make` returns, so each lambda below has to
  // return exactly the column's element type.
  auto rows = [](auto make) {
    std::vector<RecordValue> out;
    for (std::uint64_t r = 0; r < 3; ++r)
      out.push_back(arr({2}, ArrayData(std::vector{make(r, 0), make(r, 1)})));
    return out;
  };
  const auto i16 = [](std::uint64_t r, std::uint64_t e) {
    // r and e are unsigned, so the arithmetic wraps around 2^64 and the cast brings the negative
    // value back: r = 1, e = 0 gives -300. The int32 lambda works the same way.
    return static_cast<std::int16_t>(-300 * r - e);
  };
  const auto u16 = [](std::uint64_t r, std::uint64_t e) {
    // The unsigned types use values above the signed maximum of their width (60000, 4000000000 and
    // 200), so decoding them as signed would show.
    return static_cast<std::uint16_t>(60000 + r * 10 + e);
  };
  const auto i32 = [](std::uint64_t r, std::uint64_t e) {
    return static_cast<std::int32_t>(-70000 * r - e);
  };
  const auto u32 = [](std::uint64_t r, std::uint64_t e) {
    return static_cast<std::uint32_t>(4000000000u + r + e);
  };
  const auto i64 = [](std::uint64_t r, std::uint64_t e) {
    // Here the operands are made signed first, and the values reach -2^41 - 1, beyond what 32 bits
    // can hold.
    return static_cast<std::int64_t>(-(std::int64_t{1} << 40) * (std::int64_t)r - (std::int64_t)e);
  };
  const auto f32 = [](std::uint64_t r, std::uint64_t e) {
    return 1.5f * static_cast<float>(r) + static_cast<float>(e) / 4;
  };
  const auto f64 = [](std::uint64_t r, std::uint64_t e) {
    return -2.25 * static_cast<double>(r) + 1e-3 * static_cast<double>(e);
  };
  const auto c64 = [](std::uint64_t r, std::uint64_t e) {
    return record::Complex(float(r), -float(e) - 0.5f);
  };
  const auto c128 = [](std::uint64_t r, std::uint64_t e) {
    return record::DComplex(double(r) * 1e10, double(e));
  };
  const auto u8 = [](std::uint64_t r, std::uint64_t e) {
    return static_cast<std::uint8_t>(200 + r * 2 + e);
  };
  check(DataType::Short, number_tiles<std::int16_t>(cube, tile, be, i16), rows(i16));
  check(DataType::UShort, number_tiles<std::uint16_t>(cube, tile, be, u16), rows(u16));
  check(DataType::Int, number_tiles<std::int32_t>(cube, tile, be, i32), rows(i32));
  check(DataType::UInt, number_tiles<std::uint32_t>(cube, tile, be, u32), rows(u32));
  check(DataType::Int64, number_tiles<std::int64_t>(cube, tile, be, i64), rows(i64));
  check(DataType::Float, number_tiles<float>(cube, tile, be, f32), rows(f32));
  check(DataType::Double, number_tiles<double>(cube, tile, be, f64), rows(f64));
  check(DataType::Complex, number_tiles<record::Complex>(cube, tile, be, c64), rows(c64));
  check(DataType::DComplex, number_tiles<record::DComplex>(cube, tile, be, c128), rows(c128));
  check(DataType::UChar, number_tiles<std::uint8_t>(cube, tile, be, u8), rows(u8));
  // Char data comes back as uint8 values, just like UChar, so both share one generator.
  check(DataType::Char, number_tiles<std::uint8_t>(cube, tile, be, u8), rows(u8));
}

// The parameter is the byte order: true writes and opens the tables as big-endian.
INSTANTIATE_TEST_SUITE_P(Tsm, TsmByteOrder, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "BigEndian" : "LittleEndian"; });

// Without a row map the cubes follow one another, skipping those without
// rows.
TEST_F(TsmCells, RowsWalkSeveralHypercubes) {
  HeaderImage h;
  h.nrow = 5;
  h.types = {DataType::Int};
  // Rows 0 to 2 fall in the first cube. The next two have no rows, one for lack of axes and one
  // with a row extent of 0, so rows 3 and 4 are positions 0 and 1 of the last cube, in another
  // file.
  h.cubes = {{.cube = {2, 3}, .tile = {2, 2}, .file = 0},
             {.ndim = 0, .cube = {}, .tile = {}, .file = -1},
             {.cube = {2, 0}, .tile = {2, 1}, .file = 0},
             {.cube = {1, 2}, .tile = {1, 2}, .file = 1, .offset = 8}};
  write("table.f0_TSM0", number_tiles<std::int32_t>({2, 3}, {2, 2}, false, [](auto r, auto e) {
          return int(10 * r + e);
        }));
  // Filler up to the cube's offset of 8. If the offset were ignored both rows would read as -1,
  // and row 4, which should be -2, would give it away.
  Bytes second(8, std::byte{0xff});
  const Bytes cells =
      number_tiles<std::int32_t>({1, 2}, {1, 2}, false, [](auto r, auto) { return int(-1 - r); });
  second.insert(second.end(), cells.begin(), cells.end());
  write("table.f0_TSM1", second);
  const TsmFile f = open(h);
  const ColumnDesc col = array_column(DataType::Int);
  auto got = TsmColumnReader(f, col).read_cells(0, 5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<RecordValue>{arr({2}, std::vector<std::int32_t>{0, 1}),
                                            arr({2}, std::vector<std::int32_t>{10, 11}),
                                            arr({2}, std::vector<std::int32_t>{20, 21}),
                                            arr({1}, std::vector<std::int32_t>{-1}),
                                            arr({1}, std::vector<std::int32_t>{-2})}));
}

// A shape manager's row map sends row intervals to cubes; rows it cannot
// place read as the description's default cell.
TEST_F(TsmCells, ShapeRowMapPlacesIntervals) {
  HeaderImage h;
  h.type = "TiledShapeStMan";
  h.seq = 2;
  h.nrow = 9;
  h.types = {DataType::Short};
  // The first slot has no file, so the cubes point at file 1 and the data goes to table.f2_TSM1.
  h.files = {{.present = false}, {.number = 1}};
  h.cubes = {{.cube = {3, 2, 3}, .tile = {3, 2, 2}, .file = 1},
             {.cube = {3, 2}, .tile = {3, 2}, .file = 1, .offset = 48},
             {.ndim = 0, .cube = {}, .tile = {}, .file = -1}};
  // Rows 0-2: cube 0 positions 0-2; rows 3-4: cube 1 positions 0-1;
  // rows 5-6: positions -1 and 0 of cube 0; row 7: an empty cube; row 8:
  // no interval.
  h.used = 4;
  // row_map holds the last row of each interval and pos_map the cube position of that last row, so
  // positions count backwards from it. Row 3 is at 1 - (4 - 3) = 0, while row 5 is at 0 - (6 - 5)
  // = -1 and has no place in the cube.
  h.row_map = {2, 4, 6, 7};
  h.cube_map = {0, 1, 0, 2};
  h.pos_map = {2, 1, 0, 0};
  Bytes tiles = number_tiles<std::int16_t>({3, 2, 3}, {3, 2, 2}, false,
                                           [](auto r, auto e) { return std::int16_t(r * 10 + e); });
  // Two tiles of 12 shorts at 2 bytes each, which is where cube 1's offset of 48 starts.
  ASSERT_EQ(tiles.size(), 48u);
  const Bytes second = number_tiles<std::int16_t>(
      {3, 2}, {3, 2}, false, [](auto r, auto e) { return std::int16_t(-10 * r - e); });
  tiles.insert(tiles.end(), second.begin(), second.end());
  write("table.f2_TSM1", tiles);
  const TsmFile f = open(h);
  // The shape {2} is used only for rows without a place. Stored cells keep the shape of their
  // cube.
  const ColumnDesc col = array_column(DataType::Short, Shape{2});
  const TsmColumnReader reader(f, col);
  auto got = reader.read_cells(0, 9);
  ASSERT_TRUE(got) << got.error().message();
  const auto cell = [](std::vector<std::uint32_t> shape, std::vector<std::int16_t> v) {
    return arr(std::move(shape), ArrayData(std::move(v)));
  };
  // Cell shapes are the cube's cell axes reversed: axes 3 and 2 come back as {2, 3} with the
  // elements in file order. Rows 5, 7 and 8 are the default of two zeros.
  EXPECT_EQ(*got, (std::vector<RecordValue>{
                      cell({2, 3}, {0, 1, 2, 3, 4, 5}), cell({2, 3}, {10, 11, 12, 13, 14, 15}),
                      cell({2, 3}, {20, 21, 22, 23, 24, 25}), cell({3}, {0, -1, -2}),
                      cell({3}, {-10, -11, -12}), cell({2}, {0, 0}),
                      cell({2, 3}, {0, 1, 2, 3, 4, 5}), cell({2}, {0, 0}), cell({2}, {0, 0})}));
  // A row past nrow is an error even though the column has a default shape.
  auto beyond = reader.read_cell(9);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "row 9 outside the 9 rows of the tiled data");
}

// Each hypercube of a TiledCellStMan is one row's cell, all axes cell axes.
TEST_F(TsmCells, CellManagerCubesAreRows) {
  HeaderImage h;
  h.type = "TiledCellStMan";
  h.nrow = 3;
  h.types = {DataType::UShort};
  // The second cube starts at byte 8, after four 2-byte elements. There are two cubes for three
  // rows, which leaves row 2 without one.
  h.cubes = {{.cube = {2, 2}, .tile = {2, 1}, .file = 0},
             {.cube = {3}, .tile = {3}, .file = 0, .offset = 8}};
  Bytes b = number_tiles<std::uint16_t>(
      {2, 2}, {2, 1}, false, [](auto, auto e) { return std::uint16_t(e + 1); }, true);
  const Bytes second = number_tiles<std::uint16_t>(
      {3}, {3}, false, [](auto, auto e) { return std::uint16_t(e + 7); }, true);
  b.insert(b.end(), second.begin(), second.end());
  write("table.f0_TSM0", b);
  const TsmFile f = open(h);
  const ColumnDesc col = array_column(DataType::UShort);
  const TsmColumnReader reader(f, col);
  EXPECT_EQ(*reader.read_cell(0), arr({2, 2}, std::vector<std::uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(*reader.read_cell(1), arr({3}, std::vector<std::uint16_t>{7, 8, 9}));
  // For a row without a cube cell_place succeeds with an empty result. The error only comes from
  // the reader, because this column has no shape to make a default cell from.
  auto none = f.cell_place(DataType::UShort, 2);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(reader.read_cell(2).error().message(), "row 2 outside the 3 rows of the tiled data");
}

// Bool cells of 3 bits pack across byte boundaries inside a tile of 8 rows.
TEST_F(TsmCells, BoolCellsAtBitOffsets) {
  HeaderImage h;
  h.nrow = 10;
  h.types = {DataType::Bool};
  h.cubes = {{.cube = {3, 10}, .tile = {3, 8}, .file = 0}};
  const auto value = [](std::uint64_t r, std::uint64_t e) { return (r + e) % 3 == 0; };
  write("table.f0_TSM0", bool_tiles({3, 10}, {3, 8}, value));
  const TsmFile f = open(h);
  // Row 3 takes bits 9 to 11 of the tile: byte 1, from bit 1 on, all within one byte. Row 2, bits
  // 6 to 8, is one that crosses into the next byte and is checked by the reads below.
  auto placed = f.cell_place(DataType::Bool, 3);
  ASSERT_TRUE(placed && *placed);
  const auto& c = std::get<CellPlacement::Contiguous>((*placed)->where);
  EXPECT_EQ(c.offset, 1u);
  EXPECT_EQ(c.bit_offset, 1u);
  EXPECT_EQ(c.length, 1u);
  EXPECT_EQ(c.count, 3u);
  const ColumnDesc col = array_column(DataType::Bool);
  auto cells = TsmColumnReader(f, col).read_cells(0, 10);
  ASSERT_TRUE(cells) << cells.error().message();
  for (std::uint64_t r = 0; r < 10; ++r) {
    std::vector<bool> want = {value(r, 0), value(r, 1), value(r, 2)};
    EXPECT_EQ((*cells)[r], arr({3}, want)) << "row " << r;
  }
  // Row 8 starts the second tile of ceil(24 / 8) = 3 bytes.
  auto second = f.cell_place(DataType::Bool, 8);
  EXPECT_EQ(std::get<CellPlacement::Contiguous>((*second)->where).offset, 3u);
}

// Each tile has 12 bits in 2 bytes, four bits for each of its three rows, so the runs of a cell
// start in the middle of a byte for row 1. Row 3 begins the second slab, 4 tiles or 8 bytes on.
TEST_F(TsmCells, BoolCellsOverSeveralTiles) {
  HeaderImage h;
  h.nrow = 4;
  h.types = {DataType::Bool};
  h.ndim = 3;
  h.cubes = {{.cube = {3, 3, 4}, .tile = {2, 2, 3}, .file = 0}};
  const auto value = [](std::uint64_t r, std::uint64_t e) { return (r * 9 + e) % 4 == 1; };
  write("table.f0_TSM0", bool_tiles({3, 3, 4}, {2, 2, 3}, value));
  const TsmFile f = open(h);
  const ColumnDesc col = array_column(DataType::Bool);
  auto cells = TsmColumnReader(f, col).read_cells(0, 4);
  ASSERT_TRUE(cells) << cells.error().message();
  for (std::uint64_t r = 0; r < 4; ++r) {
    std::vector<bool> want(9);
    for (std::uint64_t e = 0; e < 9; ++e) want[e] = value(r, e);
    EXPECT_EQ((*cells)[r], arr({3, 3}, want)) << "row " << r;
  }
}

// Bool cells read by a CellReader, one byte 0 or 1 per element, in parts:
// cells at bit offsets inside one tile and cells over several tiles.
TEST_F(TsmCells, CellReaderReadsBoolCells) {
  struct Case {
    const char* name;
    Shape cube, tile;
    std::uint64_t nrow;
  };
  for (const Case& c :
       {Case{"bit offsets", {3, 10}, {3, 8}, 10}, Case{"several tiles", {3, 3, 4}, {2, 2, 3}, 4}}) {
    HeaderImage h;
    h.nrow = c.nrow;
    h.types = {DataType::Bool};
    h.ndim = static_cast<std::int32_t>(c.cube.size());
    h.cubes = {{.cube = c.cube, .tile = c.tile, .file = 0}};
    const auto value = [](std::uint64_t r, std::uint64_t e) { return (r * 9 + e) % 4 == 1; };
    write("table.f0_TSM0", bool_tiles(c.cube, c.tile, value));
    const TsmFile f = open(h);
    for (std::uint64_t row = 0; row < c.nrow; ++row) {
      auto placed = f.cell_place(DataType::Bool, row);
      ASSERT_TRUE(placed && *placed) << c.name;
      auto reader = CellReader::open(f, **placed, 1, true);
      ASSERT_TRUE(reader) << reader.error();
      const std::uint64_t n = reader->elements();
      // 7 is neither of the two values a Bool may give, so a byte that was not written is noticed.
      std::vector<std::uint8_t> got(n, 7);
      // Parts of two elements leave one over for both cell sizes, 3 and 9.
      for (std::uint64_t first = 0; first < n; first += 2) {
        const std::uint64_t k = std::min<std::uint64_t>(2, n - first);
        reader->read(first, std::as_writable_bytes(std::span(got.data() + first, k)));
      }
      for (std::uint64_t e = 0; e < n; ++e)
        EXPECT_EQ(got[e], value(row, e) ? 1 : 0) << c.name << " row " << row << " element " << e;
    }
  }
}

// Rows whose cell lies before the end of a short tile file still read; the
// others fail as lying outside the data.
TEST_F(TsmCells, TruncatedTileFile) {
  struct Case {
    const char* name;
    Shape cube, tile;
    // `keep` is the number of bytes left in the file and `first_bad` the first row whose cell
    // reaches past them. In the first case row 5 ends at byte 96 and still fits in 100.
    std::size_t keep;
    std::uint64_t first_bad;
  };
  const Case cases[] = {
      // Tiles of 4 rows x 16 bytes; row 6 would end at byte 112.
      {"whole cells", {2, 10}, {2, 4}, 100, 6},
      // Tiles of 2 x 2 x 2 doubles (64 bytes), 4 per slab; row 2's cell ends
      // at 256 + 3 * 64 + 8 bytes, its first runs lie well inside.
      {"multi-tile cells", {3, 3, 4}, {2, 2, 2}, 450, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderImage h;
    h.nrow = static_cast<std::uint64_t>(c.cube.back());
    h.ndim = static_cast<std::int32_t>(c.cube.size());
    h.cubes = {{.cube = c.cube, .tile = c.tile, .file = 0}};
    Bytes b =
        number_tiles<double>(c.cube, c.tile, false, [](auto r, auto e) { return r + e / 10.0; });
    b.resize(c.keep);
    write("table.f0_TSM0", b);
    const TsmFile f = open(h);
    const ColumnDesc col = array_column(DataType::Double);
    const TsmColumnReader reader(f, col);
    for (std::uint64_t r = 0; r < h.nrow; ++r) {
      auto v = reader.read_cell(r);
      if (r < c.first_bad) {
        EXPECT_TRUE(v) << "row " << r << ": " << v.error().message();
      } else {
        // A cell that is only partly in the file fails as a whole. Row 2 of the multi-tile case
        // lacks just its last element, which ends at byte 456 of 450.
        ASSERT_FALSE(v) << "row " << r;
        EXPECT_EQ(v.error().message(), "row " + std::to_string(r) + " outside the " +
                                           std::to_string(h.nrow) + " rows of the tiled data");
      }
    }
  }
}

TEST_F(TsmCells, PlacementRefusals) {
  struct Case {
    const char* name;
    std::function<void(HeaderImage&)> change;
    DataType type;
    std::uint64_t row;
    std::string message;
  };
  // Used for two cell axes at once, so that the element count of 2^80 overflows.
  const std::int64_t big = std::int64_t{1} << 40;
  const Case cases[] = {
      {"row beyond", [](HeaderImage&) {}, DataType::Int, 4,
       "row 4 outside the 4 rows of the tiled data"},
      {"rows per tile 0",
       [](HeaderImage& h) {
         h.cubes[0].tile = {4, 0};
       },
       DataType::Int, 0, "invalid hypercube geometry (cube [4, 10], tile [4, 0])"},
      {"dimensionality", [](HeaderImage& h) { h.cubes[0].ndim = 3; }, DataType::Int, 0,
       "invalid hypercube geometry (cube [4, 10], tile [4, 2])"},
      {"negative cell extent",
       [](HeaderImage& h) {
         h.cubes[0].cube = {-4, 10};
         h.cubes[0].tile = {-4, 2};
       },
       DataType::Int, 0, "invalid hypercube geometry (cube [-4, 10], tile [-4, 2])"},
      {"overflowing product",
       [&](HeaderImage& h) {
         h.cubes[0].ipos_version = 2;
         h.cubes[0].cube = {big, big, 10};
         h.cubes[0].tile = {1, 1, 2};
         h.cubes[0].ndim = 3;
       },
       DataType::Int, 0,
       "invalid hypercube geometry (cube [1099511627776, 1099511627776, 10], tile [1, 1, 2])"},
      {"cell larger than the file",
       [](HeaderImage& h) {
         // 2^40 elements fit 64 bits, so the geometry counts as valid and the refusal is about the
         // row, unlike the overflowing case above.
         h.cubes[0].cube = {1 << 20, 1 << 20, 10};
         h.cubes[0].tile = {1, 1, 2};
         h.cubes[0].ndim = 3;
       },
       DataType::Int, 0, "row 0 outside the 4 rows of the tiled data"},
      {"offset beyond the file", [](HeaderImage& h) { h.cubes[0].offset = 1 << 30; }, DataType::Int,
       0, "row 0 outside the 4 rows of the tiled data"},
      {"offset near 2^64",
       [](HeaderImage& h) {
         h.cubes[0].version = 2;
         // The offset is 2^64 - 4. Row 3 lies 48 bytes into the cube, in the second tile at
         // position 1, and a plain sum would wrap to 44, well inside the 160-byte file. The
         // addition therefore has to be checked.
         h.cubes[0].offset = ~std::uint64_t{0} - 3;
       },
       DataType::Int, 3, "row 3 outside the 4 rows of the tiled data"},
      {"element type", [](HeaderImage&) {}, DataType::String, 0,
       "unsupported tiled element type String"},
      {"several columns",
       [](HeaderImage& h) {
         h.types = {5, 5};
       },
       DataType::Int, 0,
       "tiled data manager with 2 columns is not supported (one array column per hypercube)"},
  };
  for (const Case& c : cases) {
    // Each case changes one thing in a header that otherwise works: ten rows of four ints in five
    // tiles of 32 bytes, 160 in all. The table has only 4 rows, so row 4 is refused although the
    // cube has room for it.
    HeaderImage h;
    h.nrow = 4;
    h.types = {DataType::Int};
    h.cubes = {{.cube = {4, 10}, .tile = {4, 2}, .file = 0}};
    c.change(h);
    write("table.f0_TSM0", Bytes(160));
    const TsmFile f = open(h);
    auto placed = f.cell_place(c.type, c.row);
    ASSERT_FALSE(placed) << c.name;
    EXPECT_EQ(placed.error().message(), c.message) << c.name;
  }
}

// Rows without a cube read as zeros of the description's shape, reversed.
TEST_F(TsmCells, DefaultCells) {
  HeaderImage h;
  h.nrow = 2;
  h.types = {DataType::Float};
  // The only cube has no axes, so neither row has a place and each read depends on the column
  // description alone.
  h.cubes = {{.ndim = 0, .cube = {}, .tile = {}, .file = -1}};
  const TsmFile f = open(h);
  struct Case {
    std::optional<Shape> shape;
    DataType type;
    std::optional<RecordValue> want;
  };
  const Case cases[] = {
      {Shape{4, 2}, DataType::Float, arr({2, 4}, std::vector<float>(8))},
      // No fixed shape: an undefined cell, without elements.
      {Shape{}, DataType::DComplex, arr({}, std::vector<record::DComplex>())},
      {Shape{10}, DataType::Bool, arr({10}, std::vector<bool>(10))},
      {std::nullopt, DataType::Float, std::nullopt},
  };
  for (const Case& c : cases) {
    const ColumnDesc col = array_column(c.type, c.shape);
    auto v = TsmColumnReader(f, col).read_cell(1);
    if (c.want) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, *c.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), "row 1 outside the 2 rows of the tiled data");
    }
  }
  // 2^70 elements, too many to count in 64 bits, so the size has to be refused before anything is
  // allocated.
  const ColumnDesc huge = array_column(DataType::Double, Shape{std::int64_t{1} << 40, 1 << 30});
  auto v = TsmColumnReader(f, huge).read_cell(0);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), TsmError::Kind::CellTooLarge);
}

// A default cell is never larger than the cells the hypercubes hold: a
// description that says so is damaged, and its zeros are not allocated.
TEST_F(TsmCells, DefaultCellLargerThanEveryStoredCellIsRefused) {
  HeaderImage h;
  h.nrow = 4;  // row 3 lies beyond the cube's 3 rows
  h.types = {DataType::Int};
  h.cubes = {{.cube = {2, 3}, .tile = {2, 3}, .file = 0}};
  write(tile_file_name(h.seq, 0), Bytes(24));
  const TsmFile f = open(h);
  // The limit is counted in elements of one cell, without the row axis. A default of exactly 2
  // elements is accepted below, while 3 is already too many.
  EXPECT_EQ(f.largest_cell(), std::optional<std::uint64_t>(2));
  auto fits = TsmColumnReader(f, array_column(DataType::Int, Shape{2})).read_cell(3);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(*fits, arr({2}, std::vector<std::int32_t>(2)));
  for (const Shape& shape : {Shape{3}, Shape{2, 16711684}}) {
    auto v = TsmColumnReader(f, array_column(DataType::Int, shape)).read_cell(3);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), TsmError::Kind::CellTooLarge);
  }
  // Stored cells still read with their own shape.
  auto stored = TsmColumnReader(f, array_column(DataType::Int, Shape{3})).read_cell(0);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, arr({2}, std::vector<std::int32_t>(2)));
}

// --- Decoding and encoding tile bytes --------------------------------------------------------

TEST(TsmDecode, TooFewBytes) {
  struct Case {
    DataType type;
    std::size_t have;
    std::uint64_t n;
    std::string message;
  };
  // The sizes needed follow from the type: 10 Bools round up to 2 bytes and two DComplex take 32.
  // String is refused by its type, however many bytes there are.
  const Case cases[] = {
      {DataType::Int, 7, 2, "buffer too short: need 8 bytes at offset 0, have 7"},
      {DataType::Bool, 1, 10, "buffer too short: need 2 bytes at offset 0, have 1"},
      {DataType::DComplex, 31, 2, "buffer too short: need 32 bytes at offset 0, have 31"},
      {DataType::String, 64, 1, "unsupported tiled element type String"},
  };
  for (const Case& c : cases) {
    const Bytes b(c.have);
    auto d = decode_tile_data(b, c.type, c.n, false);
    ASSERT_FALSE(d) << c.type.name();
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(TsmDecode, BoolBytesExpandLeastSignificantBitFirst) {
  // 0x0d has bits 0, 2 and 3 set, which gives 1, 0, 1, 1 and four zeros. Only two elements are
  // left for 0x81, so its bit 7 is not seen.
  const Bytes b = testing::bytes({0x0d, 0x81});
  auto d = decode_tile_data(b, DataType::Bool, 10, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->as<bool>(), (std::vector<bool>{1, 0, 1, 1, 0, 0, 0, 0, 1, 0}));
  // Chars are single bytes, so asking for big-endian changes nothing.
  auto c = decode_tile_data(testing::bytes({0xff, 0x41}), DataType::Char, 2, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->as<std::uint8_t>(), (std::vector<std::uint8_t>{0xff, 0x41}));
}

// Every offset and count against bits taken one at a time.
TEST(TsmDecode, BitsFromAnyOffset) {
  const Bytes b = testing::bytes({0xa5, 0x3c, 0xf0, 0x0f, 0x99, 0x66});
  // Offsets up to 15 cover each position within a byte and starts beyond the first byte, and n
  // stops at the end of the 48 bits.
  for (std::uint64_t offset = 0; offset < 16; ++offset) {
    for (std::size_t n = 0; n <= 48 - offset; n += 3) {
      std::vector<std::uint8_t> got(n, 7);
      decode_bits_into(b, offset, got);
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t bit = offset + i;
        ASSERT_EQ(got[i], (static_cast<unsigned>(b[bit / 8]) >> (bit % 8)) & 1)
            << "offset " << offset << " element " << i;
      }
    }
  }
  // Only bits 6 and 7 exist in this one-byte source. The elements beyond it are set to 0 rather
  // than left at 7.
  std::vector<std::uint8_t> past(4, 7);
  decode_bits_into(testing::bytes({0xff}), 6, past);
  EXPECT_EQ(past, (std::vector<std::uint8_t>{1, 1, 0, 0}));
}

TEST(TsmBits, OrBytesAtABitOffset) {
  // The bits already set, 01 and 80, show that the function adds to the destination and does not
  // overwrite it.
  Bytes dst = testing::bytes({0x01, 0x80, 0x00});
  or_bytes_at(dst, testing::bytes({0xb5}), 3);
  // Low five bits 10101 into bits 3..7, high three bits 101 into bits 0..2.
  EXPECT_EQ(testing::hex(dst), "a9 85 00");
  // At an offset of 8 the source bytes land whole, and the last one fills the final byte without
  // needing another after it.
  Bytes aligned(3);
  or_bytes_at(aligned, testing::bytes({0x12, 0x34}), 8);
  EXPECT_EQ(testing::hex(aligned), "00 12 34");
  Bytes last = testing::bytes({0x00});
  or_bytes_at(last, testing::bytes({0xff}), 4);  // no next byte: the high part is dropped
  EXPECT_EQ(testing::hex(last), "f0");
}

TEST(TsmBits, OrBitsFromStraddlesBytes) {
  // Bit 0 of the last byte is set beforehand and lies in the target range, bit 16 of 6 to 17. It
  // stays set, and bit 17 joins it to make 03.
  Bytes dst = testing::bytes({0x00, 0x00, 0x01});
  // Source bits 5..16 of e0 ff 01 are twelve ones; they land on bits 6..17.
  or_bits_from(dst, 6, testing::bytes({0xe0, 0xff, 0x01}), 5, 12);
  EXPECT_EQ(testing::hex(dst), "c0 ff 03");
  Bytes small(1);
  // Starting at bit 4 of a single byte, only four of the sixteen bits have room.
  or_bits_from(small, 4, testing::bytes({0xff, 0xff}), 0, 16);  // clipped at the end
  EXPECT_EQ(testing::hex(small), "f0");
}

TEST(TsmEncode, CellsInTheColumnsType) {
  // Nine elements need two bytes: the first eight give 0d and the ninth stands alone as bit 0 of
  // the second.
  auto b = tsm_encode_cell(false, DataType::Bool,
                           ArrayData(std::vector<bool>{1, 0, 1, 1, 0, 0, 0, 0, 1}));
  ASSERT_TRUE(b);
  EXPECT_EQ(testing::hex(*b), "0d 01");
  // The data may be of another numeric type than the column. These ints are converted to doubles
  // and written big-endian, and below int16 values shrink to one byte each for Char.
  auto d = tsm_encode_cell(true, DataType::Double, ArrayData(std::vector<std::int32_t>{1, -2}));
  ASSERT_TRUE(d);
  EXPECT_EQ(testing::hex(*d), "3f f0 00 00 00 00 00 00 c0 00 00 00 00 00 00 00");
  auto c = tsm_encode_cell(false, DataType::Char, ArrayData(std::vector<std::int16_t>{65, 66}));
  ASSERT_TRUE(c);
  EXPECT_EQ(testing::hex(*c), "41 42");

  struct Refusal {
    DataType type;
    ArrayData data;
    const char* message;
  };
  // Conversions that are refused: complex to real, text to number and number to Bool. The message
  // names the column's type, not that of the data.
  const Refusal refusals[] = {
      {DataType::Float, ArrayData(std::vector<record::Complex>{{1, 2}}),
       "unsupported tiled element type Float"},
      {DataType::String, ArrayData(std::vector<std::string>{"a"}),
       "unsupported tiled element type String"},
      {DataType::Int, ArrayData(std::vector<std::string>{"a"}),
       "unsupported tiled element type Int"},
      {DataType::Bool, ArrayData(std::vector<std::int32_t>{1}),
       "unsupported tiled element type Bool"},
  };
  for (const Refusal& r : refusals) {
    auto e = tsm_encode_cell(false, r.type, r.data);
    ASSERT_FALSE(e) << r.message;
    EXPECT_EQ(e.error().message(), r.message);
  }
}

TEST(TsmEncode, DefaultCellBytes) {
  struct Case {
    std::optional<Shape> shape;
    DataType type;
    std::size_t bytes;
  };
  // Sizes in bytes: 10 Bools pack into 2, and 4 x 2 shorts take 16. An empty shape counts as one
  // element, 16 bytes for DComplex, whereas reading such a default cell gives no elements. A
  // missing shape or a negative extent gives no bytes at all.
  const Case cases[] = {
      {Shape{10}, DataType::Bool, 2},     {Shape{}, DataType::DComplex, 16},
      {std::nullopt, DataType::Int, 0},   {Shape{4, 2}, DataType::Short, 16},
      {Shape{3, -1}, DataType::Float, 0}, {Shape{3}, DataType::Char, 3},
  };
  for (const Case& c : cases) {
    auto b = default_cell_bytes(array_column(c.type, c.shape));
    ASSERT_TRUE(b) << c.type.name();
    // Compares the content too: a Bytes of this size is all zeros.
    EXPECT_EQ(*b, Bytes(c.bytes)) << c.type.name();
  }
  auto s = default_cell_bytes(array_column(DataType::String, Shape{2}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsupported tiled element type String");
}

}  // namespace
}  // namespace tessaryl::tsm
