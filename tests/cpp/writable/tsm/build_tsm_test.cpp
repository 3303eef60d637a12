/*
 * Builds the header and tile bytes of one array column in memory and checks them two ways: by
 * parsing the header and looking at single tile bytes, and by writing both to a temporary
 * directory and reading the cells through the column reader. The small helpers make a one-column
 * description, wrap cell values, run the builder with sequence number 4 and parse the header it
 * gives. That number has to agree with the table.f4 names used when files are written. Further
 * tests pin the exact messages of refused input and the row maps of columns whose cells differ in
 * shape.
 */
#include "core/writable/tsm/build_tsm.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/objstream/byte_order.hpp"
#include "core/tsm/column_reader.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "testing/bytes.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::TableDesc;
using Bytes = std::vector<std::byte>;
using Shape = std::vector<std::int64_t>;
using Cells = std::vector<RecordValue>;

// The names T and C set here are the ones that appear as "T.C" in the expected messages below.
// Leaving out the shape gives a column without a fixed cell shape, so the builder has to take it
// from the cells.
TableDesc table(DataType t, std::optional<Shape> shape = std::nullopt) {
  ColumnDesc c;
  c.name = "C";
  c.data_type = t;
  c.kind = tabledesc::ColumnKind::array();
  c.shape = std::move(shape);
  TableDesc d;
  d.name = std::string(1, 'T');  // assigning a literal trips a false -Wrestrict in g++ 12
  d.columns = {c};
  return d;
}

// The shape is in NumPy order, the reverse of the order in a column description: a cell given as
// {3, 2} belongs to a column of Shape{2, 3}.
RecordValue arr(std::vector<std::uint32_t> shape, ArrayData data) {
  return ArrayValue{std::move(shape), std::move(data)};
}

// The cells become the values of column 0, and the group holds just that position. Sequence number
// 4 and the name "Hyper" are fixed here, so tests that need another group call build_tsm_data
// themselves.
Result<TsmImages, TableCreateError> build(const TableDesc& desc, Cells cells,
                                          std::string_view type = tsm::kTiledColumnStMan) {
  const std::vector<Cells> values = {std::move(cells)};
  const std::size_t group[] = {0};
  return build_tsm_data(type, 4, "Hyper", desc, values, group);
}

// Throws instead of using an ASSERT macro, because those can only return from functions without a
// result; GoogleTest reports the exception as a failure of the running test.
tsm::TsmHeader header_of(const TsmImages& images) {
  auto h = tsm::parse_tsm_header(images.header);
  if (!h) throw std::runtime_error(h.error().message());
  return std::move(h).value();
}

TEST(BuildTsm, DoubleColumnLayout) {
  Cells cells;
  for (int r = 0; r < 5; ++r) {
    std::vector<double> v(6);
    // Element e of row r is r * 10 + e, so a value names its own place: 43 is element 3 of row 4.
    for (int e = 0; e < 6; ++e) v[e] = r * 10 + e;
    cells.push_back(arr({3, 2}, v));
  }
  auto images = build(table(DataType::Double, Shape{2, 3}), cells);
  ASSERT_TRUE(images) << images.error().message();
  EXPECT_FALSE(images->shape);
  // 524288 / 48 = 10922 rows per tile, one tile.
  ASSERT_EQ(images->tiles.size(), 10922u * 48);
  // A row takes 6 * 8 = 48 bytes, so the last row, 4, starts at byte 4 * 48 = 192 and holds 40 to
  // 45. Finding them there shows that rows follow one another without padding.
  for (int e = 0; e < 6; ++e) {
    EXPECT_EQ(objstream::load<double>(images->tiles.data() + 192 + 8 * e, true), 40.0 + e);
  }
  // Five rows end at 5 * 48 = 240; the unused rest of the tile must be zero.
  EXPECT_TRUE(std::all_of(images->tiles.begin() + 240, images->tiles.end(),
                          [](std::byte b) { return b == std::byte{0}; }));
  const tsm::TsmHeader h = header_of(*images);
  EXPECT_EQ(h.type_name, tsm::kTiledColumnStMan);
  EXPECT_EQ(h.version, 2u);  // little-endian tiles
  EXPECT_EQ(h.seq, 4u);
  EXPECT_EQ(h.nrow, 5u);
  EXPECT_EQ(h.hypercolumn, "Hyper");
  EXPECT_EQ(h.data_types, std::vector<DataType>{DataType::Double});
  // The single tile file, number 0, has the length of the whole tile, 10922 * 48 = 524256 bytes,
  // and not that of the 240 bytes in use.
  EXPECT_EQ(h.files, (std::vector<tsm::TsmTileFile>{{0, 10922u * 48}}));
  ASSERT_EQ(h.cubes.size(), 1u);
  // Rows form the last axis. The cube counts the 5 rows stored, while the tile shape tells how
  // many rows a tile has room for.
  EXPECT_EQ(h.cubes[0].cube_shape, (Shape{2, 3, 5}));
  EXPECT_EQ(h.cubes[0].tile_shape, (Shape{2, 3, 10922}));
}

TEST(BuildTsm, BoolColumnPacksRowsIntoBits) {
  const Cells cells = {arr({3}, std::vector<bool>{1, 0, 1}), arr({3}, std::vector<bool>{1, 1, 0}),
                       arr({3}, std::vector<bool>{0, 0, 1})};
  auto images = build(table(DataType::Bool, Shape{3}), cells);
  ASSERT_TRUE(images) << images.error().message();
  // A row is 3 bits and a tile has 524288 rows, which is 1572864 bits or 196608 bytes. Rows are
  // not rounded up to whole bytes.
  ASSERT_EQ(images->tiles.size(), 3u * 524288 / 8);
  // Bits fill each byte from the lowest up, and rows join without a gap. Row 0 sets bits 0 and 2,
  // row 1 bits 3 and 4, row 2 bit 8: the first byte is 1 + 4 + 8 + 16 = 0x1d and the second 0x01.
  EXPECT_EQ(testing::hex(std::span(images->tiles).first(3)), "1d 01 00");
  EXPECT_EQ(header_of(*images).cubes[0].tile_shape, (Shape{3, 524288}));
}

// Without a fixed shape the first array cell with axes gives it, reversed
// from NumPy order.
TEST(BuildTsm, CellShapeFromTheFirstArrayCell) {
  const Cells cells = {arr({3, 2}, std::vector<float>(6)), arr({3, 2}, std::vector<float>(6))};
  auto images = build(table(DataType::Float), cells);
  ASSERT_TRUE(images) << images.error().message();
  // The cell {3, 2} turns into axes 2 and 3; the final 2 is the number of rows.
  EXPECT_EQ(header_of(*images).cubes[0].cube_shape, (Shape{2, 3, 2}));
}

TEST(BuildTsm, EmptyColumnKeepsOneZeroTile) {
  for (const char* type : {tsm::kTiledColumnStMan, tsm::kTiledShapeStMan}) {
    auto images = build(table(DataType::Float, Shape{4}), {}, type);
    ASSERT_TRUE(images) << images.error().message();
    // The shape flag is set for TiledShapeStMan only; the read-back helper below uses it to choose
    // the tile file number.
    EXPECT_EQ(images->shape, std::string_view(type) == tsm::kTiledShapeStMan);
    // A cell of four floats is 16 bytes, so 32768 rows fill 524288 bytes exactly and the one tile
    // has that size.
    EXPECT_EQ(images->tiles, Bytes(524288));
    const tsm::TsmHeader h = header_of(*images);
    EXPECT_EQ(h.nrow, 0u);
    // The cube of the data is the last one under either manager: TiledShapeStMan puts an empty
    // cube 0 before it. Its row axis is 0 because nothing is stored yet.
    EXPECT_EQ(h.cubes.back().cube_shape, (Shape{4, 0}));
    EXPECT_TRUE(h.row_map.empty());
  }
}

// Written files read back cell for cell, converted to the column's type,
// across several tiles and both managers.
class BuildTsmRoundTrip : public ::testing::TestWithParam<const char*> {
 protected:
  // Each test instance has its own directory, which outlives the TsmFile that read_back opens in
  // it.
  tessaryl::testing::TempDir dir;

  // Both files must be on disk before TsmFile::open looks for them. A header or cell that cannot
  // be read throws, since this function returns a value and so cannot use ASSERT macros.
  Cells read_back(const TableDesc& desc, const TsmImages& images, std::uint64_t nrow) {
    auto write = [&](const fs::path& p, const Bytes& b) {
      tessaryl::testing::write_file(
          p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    };
    write(dir.path() / "table.f4", images.header);
    // The tiles go to file 1 for TiledShapeStMan and to file 0 for TiledColumnStMan, matching the
    // file number that the header's cube refers to.
    write(dir.path() / tsm::tile_file_name(4, images.shape ? 1 : 0), images.tiles);
    auto f = tsm::TsmFile::open(dir.path(), 4, false);
    if (!f) throw std::runtime_error(f.error().message());
    auto cells = tsm::TsmColumnReader(*f, desc.columns[0]).read_cells(0, nrow);
    if (!cells) throw std::runtime_error(cells.error().message());
    return std::move(cells).value();
  }
};

TEST_P(BuildTsmRoundTrip, NumbersOverSeveralTiles) {
  // Cells of 100000 bytes: 5 rows per tile, 12 rows in 3 tiles.
  const TableDesc desc = table(DataType::Double, Shape{12500});
  // The cells are put as int32 but the column is Double, so what is read back has to equal the
  // converted copy in want, not the input.
  Cells cells, want;
  for (int r = 0; r < 12; ++r) {
    std::vector<std::int32_t> v(12500);
    for (int e = 0; e < 12500; ++e) v[e] = r * 100000 + e;
    cells.push_back(arr({12500}, v));
    want.push_back(arr({12500}, std::vector<double>(v.begin(), v.end())));
  }
  auto images = build(desc, cells, GetParam());
  ASSERT_TRUE(images) << images.error().message();
  // Tiles are written whole: 12 rows need three tiles of 5 rows, room for 15, and the last tile
  // has only 2 rows in use.
  EXPECT_EQ(images->tiles.size(), 3u * 5 * 100000);
  EXPECT_EQ(read_back(desc, *images, 12), want);
}

TEST_P(BuildTsmRoundTrip, BoolsOverSeveralTiles) {
  // Cells of 125000 bytes of bits: 4 rows per tile, 9 rows in 3 tiles.
  const TableDesc desc = table(DataType::Bool, Shape{1000, 1000});
  Cells cells;
  for (std::uint64_t r = 0; r < 9; ++r) {
    std::vector<bool> v(1000000);
    // The pattern shifts by one with the row and repeats after five rows. Tiles are four rows
    // long, so a row taken from the same place in the neighbouring tile would differ.
    for (std::uint64_t e = 0; e < v.size(); ++e) v[e] = (e * 7 + r) % 5 == 0;
    cells.push_back(arr({1000, 1000}, v));
  }
  auto images = build(desc, cells, GetParam());
  ASSERT_TRUE(images) << images.error().message();
  // Nine rows take two full tiles and one row of a third, which is still written at its full 4 *
  // 125000 bytes.
  EXPECT_EQ(images->tiles.size(), 3u * 4 * 125000);
  EXPECT_EQ(read_back(desc, *images, 9), cells);
}

// Runs the two round trips above once for each manager; GetParam() gives the type name passed to
// build.
INSTANTIATE_TEST_SUITE_P(Tsm, BuildTsmRoundTrip,
                         ::testing::Values(tsm::kTiledColumnStMan, tsm::kTiledShapeStMan));

// A TiledCellStMan as other writers lay it out: one hypercube per row, no
// row axis, each cube one tile of the whole cell, one after another in tile
// file 0.
TEST(BuildTsm, CellManagerLayoutReadsBack) {
  tessaryl::testing::TempDir dir;
  // Unlike the fixture's helper, this one expects the tiles in file 0 and checks that the opened
  // file is recognised as a cell manager. It is called twice with the same file names, so the
  // directory serves one set of images at a time.
  const auto read_back = [&](const TableDesc& desc, const TsmImages& images, std::uint64_t nrow) {
    const auto write = [&](const fs::path& p, const Bytes& b) {
      tessaryl::testing::write_file(
          p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    };
    write(dir.path() / "table.f4", images.header);
    write(dir.path() / tsm::tile_file_name(4, 0), images.tiles);
    auto f = tsm::TsmFile::open(dir.path(), 4, false);
    if (!f) throw std::runtime_error(f.error().message());
    EXPECT_TRUE(f->is_cell_stman());
    auto cells = tsm::TsmColumnReader(*f, desc.columns[0]).read_cells(0, nrow);
    if (!cells) throw std::runtime_error(cells.error().message());
    return std::move(cells).value();
  };

  Cells cells;
  for (int r = 0; r < 3; ++r) {
    std::vector<std::int32_t> v(6);
    for (int e = 0; e < 6; ++e) v[e] = r * 10 + e;
    cells.push_back(arr({3, 2}, v));
  }
  const TableDesc ints = table(DataType::Int, Shape{2, 3});
  auto images = build(ints, cells, tsm::kTiledCellStMan);
  ASSERT_TRUE(images) << images.error().message();
  EXPECT_FALSE(images->shape);
  // A cell of six int32 values is 24 bytes, and each tile is just one cell, so no room for further
  // rows is added.
  ASSERT_EQ(images->tiles.size(), 3u * 24);
  // Row 1 starts at byte 24 and its second element lies 4 bytes on: 1 * 10 + 1 = 11.
  EXPECT_EQ(objstream::load<std::int32_t>(images->tiles.data() + 24 + 4, true), 11);
  const tsm::TsmHeader h = header_of(*images);
  EXPECT_EQ(h.type_name, tsm::kTiledCellStMan);
  EXPECT_EQ(h.tile_shape, (Shape{2, 3}));
  EXPECT_EQ(h.version, 2u);
  EXPECT_EQ(h.nrow, 3u);
  EXPECT_EQ(h.ndim, 2);
  EXPECT_EQ(h.hypercolumn, "Hyper");
  EXPECT_EQ(h.files, (std::vector<tsm::TsmTileFile>{{0, 72}}));
  ASSERT_EQ(h.cubes.size(), 3u);
  // Cube r belongs to row r and its tile starts at r * 24, thus at 0, 24 and 48. Without a row
  // axis there is nothing to extend, and tile and cube have the same shape.
  for (std::uint64_t r = 0; r < 3; ++r) {
    EXPECT_FALSE(h.cubes[r].extensible);
    EXPECT_EQ(h.cubes[r].ndim, 2);
    EXPECT_EQ(h.cubes[r].cube_shape, (Shape{2, 3}));
    EXPECT_EQ(h.cubes[r].tile_shape, (Shape{2, 3}));
    EXPECT_EQ(h.cubes[r].file_number, 0);
    EXPECT_EQ(h.cubes[r].offset, r * 24);
  }
  EXPECT_EQ(read_back(ints, *images, 3), cells);

  // Bool cells: one tile of ceil(elements / 8) bytes each.
  const TableDesc bools = table(DataType::Bool, Shape{3});
  const Cells flags = {arr({3}, std::vector<bool>{1, 0, 1}), arr({3}, std::vector<bool>{1, 1, 0}),
                       arr({3}, std::vector<bool>{0, 0, 1})};
  images = build(bools, flags, tsm::kTiledCellStMan);
  ASSERT_TRUE(images) << images.error().message();
  // Here each cell starts on a byte of its own, unlike the packed rows of the column manager:
  // 1,0,1 gives 1 + 4 = 05, 1,1,0 gives 1 + 2 = 03 and 0,0,1 gives 04.
  EXPECT_EQ(testing::hex(images->tiles), "05 03 04");
  EXPECT_EQ(read_back(bools, *images, 3), flags);

  // No rows: no hypercube and an empty tile file.
  images = build(table(DataType::Float, Shape{4}), {}, tsm::kTiledCellStMan);
  ASSERT_TRUE(images) << images.error().message();
  // This differs from the other two managers, which keep one zero tile for a column without rows.
  EXPECT_TRUE(images->tiles.empty());
  EXPECT_TRUE(header_of(*images).cubes.empty());
}

// Cubes beyond 4 GiB of the tile file take 64-bit offsets (cube version 2),
// and the file its 64-bit length; the row count must fit its int32 field.
TEST(BuildTsm, CellManagerHeaderOfLargeFiles) {
  // The header is made from sizes alone, so files of several gigabytes can be tested without
  // allocating a tile.
  tsm::TsmCellHeaderSpec spec;
  spec.hypercolumn = "map";
  spec.cell_shape = {1000, 750000};
  spec.nrow = 3;
  // Matches the cell: 1000 * 750000 floats of 4 bytes are 3000000000 bytes.
  spec.tile_bytes = 3000000000;
  spec.data_type = DataType::Float;
  auto bytes = tsm::tsm_cell_header(spec);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto h = tsm::parse_tsm_header(*bytes);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->files, (std::vector<tsm::TsmTileFile>{{0, 9000000000}}));
  ASSERT_EQ(h->cubes.size(), 3u);
  // Cube 1 starts below 2^32 = 4294967296 and cube 2 above it, so one header covers both sides of
  // the limit.
  EXPECT_EQ(h->cubes[1].offset, 3000000000u);
  EXPECT_EQ(h->cubes[2].offset, 6000000000u);
  // 2^31 is one more than the largest int32, 2147483647. The tile size drops to 1 byte so that the
  // offsets stay small and the row count is what gets refused.
  spec.nrow = std::uint64_t{1} << 31;
  spec.tile_bytes = 1;
  EXPECT_FALSE(tsm::tsm_cell_header(spec));
}

TEST(BuildTsm, Refusals) {
  struct Case {
    const char* name;
    TableDesc desc;
    Cells cells;
    const char* type;
    std::string message;
  };
  // A good cell for columns of shape [2]. Placed first in several cases, it makes the second row
  // the one that fails.
  const RecordValue d2 = arr({2}, std::vector<double>{1, 2});
  // Messages starting with "T.C:" concern the cells, those with "encode T.C:" the type name,
  // element type or layout. Cases with two faults fix which is reported first. The last one has
  // 2^62 * 16 = 2^66 elements per cell, more than 64 bits can count, and must fail even with no
  // rows.
  const Case cases[] = {
      {"not an array",
       table(DataType::Double, Shape{2}),
       {d2, RecordValue(1.0)},
       tsm::kTiledColumnStMan,
       "T.C: expected an array value"},
      {"bool column, int cell",
       table(DataType::Bool, Shape{2}),
       {arr({2}, std::vector<std::int32_t>{1, 0})},
       tsm::kTiledColumnStMan,
       "T.C: expected a bool array value"},
      {"bool cell length",
       table(DataType::Bool, Shape{4, 2}),
       {arr({7}, std::vector<bool>(7))},
       tsm::kTiledColumnStMan,
       "T.C: bool cell length 7 does not match shape [4, 2]"},
      {"type name",
       table(DataType::Double, Shape{2}),
       {d2},
       "TiledDataStMan",
       R"(encode T.C: unexpected object type "TiledDataStMan", expected "TiledColumnStMan")"},
      {"bool type name",
       table(DataType::Bool, Shape{1}),
       {arr({1}, std::vector<bool>{true})},
       "IncrementalStMan",
       R"(encode T.C: unexpected object type "IncrementalStMan", expected "TiledColumnStMan")"},
      {"string column",
       table(DataType::String, Shape{1}),
       {arr({1}, std::vector<std::string>{"a"})},
       tsm::kTiledColumnStMan,
       "encode T.C: unsupported tiled element type String"},
      {"string column without rows",
       table(DataType::String, Shape{1}),
       {},
       tsm::kTiledColumnStMan,
       "encode T.C: unsupported tiled element type String"},
      {"cell size",
       table(DataType::Double, Shape{2}),
       {d2, arr({3}, std::vector<double>(3))},
       tsm::kTiledColumnStMan,
       "T.C: row 1 has 3 elements, which do not make a cell of shape [2]"},
      {"complex into float",
       table(DataType::Float, Shape{1}),
       {arr({1}, std::vector<record::Complex>{{1, 1}})},
       tsm::kTiledColumnStMan,
       "encode T.C: unsupported tiled element type Float"},
      {"bool cells of no elements",
       table(DataType::Bool, Shape{0}),
       {arr({0}, std::vector<bool>())},
       tsm::kTiledShapeStMan,
       "encode T.C: unsupported tiled element type Bool"},
      // A cell's own failure comes before those found over all cells.
      {"size before later non-array",
       table(DataType::Double, Shape{3}),
       {d2, RecordValue(1)},
       tsm::kTiledColumnStMan,
       "T.C: expected an array value"},
      {"type name before later non-array",
       table(DataType::Double, Shape{2}),
       {d2, RecordValue(1)},
       "TiledDataStMan",
       "T.C: expected an array value"},
      // A fixed shape that the cells contradict is refused without
      // allocating its tiles.
      {"enormous fixed shape",
       table(DataType::Double, Shape{std::int64_t{1} << 40}),
       {d2},
       tsm::kTiledColumnStMan,
       "T.C: row 0 has 2 elements, which do not make a cell of shape [1099511627776]"},
      {"enormous empty column",
       table(DataType::Double, Shape{std::int64_t{1} << 62, 16}),
       {},
       tsm::kTiledColumnStMan,
       "encode T.C: tiled layout of cell shape [4611686018427387904, 16] with 0 rows is too large"},
  };
  for (const Case& c : cases) {
    auto images = build(c.desc, c.cells, c.type);
    // Has to be an ASSERT: the lines below read the error, which exists only when the build was
    // refused.
    ASSERT_FALSE(images) << c.name;
    EXPECT_EQ(images.error().kind(), TableCreateError::Kind::Io) << c.name;
    EXPECT_EQ(images.error().message(), c.message) << c.name;
  }
}

TEST(BuildTsm, GroupsAndPositions) {
  const TableDesc desc = table(DataType::Double, Shape{2});
  // One column without rows, so that the failures below come from the group and not from cell
  // values.
  const std::vector<Cells> values = {{}};
  // The first group has two entries, though both name column 0, and is refused for its length. The
  // second has the right length but names position 3, where the description has only position 0.
  const std::size_t two[] = {0, 0}, beyond[] = {3};
  auto g = build_tsm_data(tsm::kTiledShapeStMan, 1, "H", desc, values, two);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(),
            "TiledShapeStMan with 2 columns is not supported (one array column per group)");
  auto none = build_tsm_data(tsm::kTiledColumnStMan, 1, "H", desc, values, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "TiledColumnStMan with 0 columns is not supported (one array column per group)");
  auto b = build_tsm_data(tsm::kTiledColumnStMan, 1, "H", desc, values, beyond);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "T: data-manager column position 3 is beyond the 1 columns of the description");
}

}  // namespace
}  // namespace tessaryl::table

namespace tessaryl::table {
namespace {

// Cells of two shapes and rows without an array: one hypercube per shape in
// a tile file of its own behind the empty cube 0, rows without an array in
// no hypercube; every cell reads back as written (Bool without zero bits in
// place of the rows without an array).
TEST(BuildTsm, CellsOfSeveralShapesAndRowsWithoutAnArray) {
  for (const DataType type : {DataType::Int, DataType::Bool}) {
    SCOPED_TRACE(type.name());
    // Makes a cell of n elements that differ by seed: as Int, cell(2, 5) holds 500 and 501; as
    // Bool, element i is set when i + seed divides by 3, which gives 0, 1 for the same call.
    const auto cell = [&](std::uint32_t n, int seed) {
      if (type == DataType::Bool) {
        std::vector<bool> v(n);
        for (std::uint32_t i = 0; i < n; ++i) v[i] = (i + seed) % 3 == 0;
        return arr({n}, v);
      }
      std::vector<std::int32_t> v(n);
      for (std::uint32_t i = 0; i < n; ++i) v[i] = static_cast<std::int32_t>(seed * 100 + i);
      return arr({n}, v);
    };
    // A shape without axes marks a row without an array. The empty data still has the column's
    // element type.
    const RecordValue none = arr({}, type == DataType::Bool ? ArrayData(std::vector<bool>())
                                                           : ArrayData(std::vector<std::int32_t>()));
    const Cells cells = {none, cell(2, 1), cell(2, 2), none, cell(3, 4), cell(2, 5), none};
    TableDesc desc = table(type);
    auto images = build(desc, cells, tsm::kTiledShapeStMan);
    ASSERT_TRUE(images) << images.error().message();
    ASSERT_TRUE(images->shape && images->main_tiles);
    // The tiles of the first shape are in images->tiles; each further shape adds a pair of tile
    // file number and bytes here.
    ASSERT_EQ(images->more_tiles.size(), 1u);
    EXPECT_EQ(images->more_tiles[0].first, 2u);
    const tsm::TsmHeader h = header_of(*images);
    ASSERT_EQ(h.cubes.size(), 3u);
    // Rows 1, 2 and 5 share the two-element shape although row 5 comes after a cell of another
    // shape; row 4 is alone in cube 2.
    EXPECT_EQ(h.cubes[1].cube_shape, (Shape{2, 3}));
    EXPECT_EQ(h.cubes[2].cube_shape, (Shape{3, 1}));
    EXPECT_EQ(h.cubes[2].file_number, 2);
    // Row 0 in cube 0, rows 1-2 in cube 1, row 3 in cube 0, 4 in cube 2, 5
    // in cube 1; row 6 after the last in none.
    EXPECT_EQ(h.row_map, (std::vector<std::uint32_t>{0, 2, 3, 4, 5}));
    // An entry covers the rows after the previous entry's row up to its own, so five entries
    // describe six rows.
    EXPECT_EQ(h.cube_map, (std::vector<std::uint32_t>{0, 1, 0, 2, 1}));
    // The position is that of the entry's last row within its cube. The entry ending at row 2 has
    // position 1, so row 1 is at position 0; row 5 follows at position 2.
    EXPECT_EQ(h.position_map, (std::vector<std::uint32_t>{0, 1, 0, 0, 2}));

    tessaryl::testing::TempDir dir;
    const auto put = [&](const std::string& name, const Bytes& b) {
      tessaryl::testing::write_file(
          dir.path() / name, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    };
    put("table.f4", images->header);
    put("table.f4_TSM1", images->tiles);
    put("table.f4_TSM2", images->more_tiles[0].second);
    auto f = tsm::TsmFile::open(dir.path(), 4, false);
    ASSERT_TRUE(f) << f.error().message();
    const tsm::TsmColumnReader reader(*f, desc.columns[0]);
    for (std::uint64_t r = 0; r < cells.size(); ++r) {
      auto placed = f->cell_place(type, r);
      ASSERT_TRUE(placed);
      // Two levels: the lookup itself must succeed for each row, and the optional inside tells
      // whether the row lies in a hypercube. Row 6, past the end of the row map, counts as having
      // no place rather than as an error.
      EXPECT_EQ(placed->has_value(), !cells[r].array()->shape.empty()) << r;
      if (!*placed) continue;
      auto got = reader.read_cell(r);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, cells[r]) << r;
    }
  }
}

TEST(BuildTsm, ACellManagerRowWithoutAnArrayGetsAnEmptyHypercube) {
  const RecordValue none = arr({}, ArrayData(std::vector<float>()));
  auto images = build(table(DataType::Float), {arr({2}, std::vector<float>{1, 2}), none},
                      tsm::kTiledCellStMan);
  ASSERT_TRUE(images) << images.error().message();
  const tsm::TsmHeader h = header_of(*images);
  ASSERT_EQ(h.cubes.size(), 2u);
  EXPECT_EQ(h.cubes[0].cube_shape, (Shape{2}));
  // The row still gets a cube, one without axes, so that cube number and row number stay equal.
  EXPECT_TRUE(h.cubes[1].cube_shape.empty());
  // Only the two floats of row 0 take space, 2 * 4 bytes; the row without an array adds no tile.
  EXPECT_EQ(images->tiles.size(), 8u);
}

TEST(BuildTsm, AColumnManagerNamesTheRowThatHoldsNoArray) {
  const RecordValue none = arr({}, ArrayData(std::vector<double>()));
  // This manager keeps one hypercube in which each row has a cell of the same shape, so it has no
  // way to mark a row as empty. The message names the row, counted from 0.
  auto images = build(table(DataType::Double), {arr({2}, std::vector<double>{1, 2}), none});
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().message(),
            "T.C: row 1 holds no array, which a TiledColumnStMan column cannot store");
}

}  // namespace
}  // namespace tessaryl::table
