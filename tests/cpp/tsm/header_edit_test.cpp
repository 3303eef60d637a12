/*
 * Tests that edits to a tiled header keep its row maps, hypercubes and tile file lengths
 * consistent. One test parses and rewrites corpus headers and compares the bytes. The others build
 * a small header in memory, raise the row count with set_nrow, and then place cells of a given
 * shape on the new rows. Two of them also serialize the edited header and parse it back, to show
 * that the edited state survives on disk.
 */
#include "core/tsm/header_edit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/tsm/tsm_format.hpp"
#include "testing/corpus.hpp"

namespace tessaryl::tsm {
namespace {

namespace fs = std::filesystem;
using record::DataType;

// A file that cannot be opened yields an empty vector, not an error. The extra parentheses around
// the first iterator keep the line from being parsed as a function declaration.
std::vector<std::byte> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(c.size());
  std::memcpy(out.data(), c.data(), c.size());
  return out;
}

// Every tiled header other writers wrote is written back byte for byte.
TEST(HeaderEdit, WritesRealHeadersBackAsTheyWere) {
  const auto dir = testing::corpus_dir();
  if (!dir) GTEST_SKIP() << "corpus absent";
  // regex_match needs the whole name to fit, so table.f0 is taken while a name with a suffix after
  // the digits is not.
  const std::regex header_name("table\\.f[0-9]+");
  int seen = 0;
  for (const fs::path& table : testing::corpus_tables()) {
    for (const auto& e : fs::directory_iterator(table)) {
      const std::string name = e.path().filename().string();
      if (!std::regex_match(name, header_name)) continue;
      const std::vector<std::byte> bytes = read_file(e.path());
      TsmHeaderExtras x;
      auto h = parse_tsm_header(bytes, &x);
      if (!h) continue;  // not a tiled manager
      auto again = write_tsm_header(*h, x);
      ASSERT_TRUE(again) << e.path() << ": " << again.error().message();
      EXPECT_EQ(*again, bytes) << e.path();
      ++seen;
    }
  }
  // Files that do not parse are skipped above, so without this floor the test could pass having
  // compared nothing.
  EXPECT_GT(seen, 5);
}

// A shape manager of rows 0..9 in cube 1 (positions 0..9), for edits.
HeaderEdit ten_rows() {
  TsmHeader h;
  h.type_name = kTiledShapeStMan;
  h.version = 2;
  h.nrow = 10;
  h.data_types = {DataType::Float};
  h.ndim = 2;
  h.files = {{1, 10 * 4 * 4}};
  // Cube 0 is a placeholder with no shape and no file (-1); cube 1 holds 4 values for each of 10
  // rows.
  h.cubes = {TsmCube{false, 0, {}, {}, -1, 0}, TsmCube{true, 2, {4, 10}, {4, 4}, 1, 0}};
  h.default_tile_shape = {4, 4};
  // The three maps run in parallel, one entry per run of rows: its last row, its cube, and the
  // position of that last row.
  h.row_map = {9};
  h.cube_map = {1};
  h.position_map = {9};
  TsmHeaderExtras x;
  x.slots = {{false, 1}, {true, 1}};
  x.cubes = {{1, empty_values_record()}, {1, empty_values_record()}};
  return HeaderEdit(std::move(h), std::move(x), DataType::Float);
}

TEST(HeaderEdit, NewRowsWithoutCellsStayOutOfEveryHypercube) {
  HeaderEdit e = ten_rows();
  e.set_nrow(13);
  EXPECT_EQ(e.header().row_map, std::vector<std::uint32_t>{9});
  EXPECT_FALSE(every_row_placed(e.header()));
  EXPECT_TRUE(e.tile_lengths().empty());
  auto bytes = e.bytes();
  ASSERT_TRUE(bytes);
  auto back = parse_tsm_header(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e.header());
}

TEST(HeaderEdit, ACellOfTheCubesShapeExtendsItAndGapsLieInCubeZero) {
  HeaderEdit e = ten_rows();
  e.set_nrow(13);
  auto placed = e.place(12, 1, std::vector<std::int64_t>{4});
  ASSERT_TRUE(placed && *placed);
  const TsmHeader& h = e.header();
  EXPECT_EQ(h.cubes[1].cube_shape, (std::vector<std::int64_t>{4, 11}));
  EXPECT_EQ(h.row_map, (std::vector<std::uint32_t>{9, 11, 12}));
  EXPECT_EQ(h.cube_map, (std::vector<std::uint32_t>{1, 0, 1}));
  // Positions follow the cube's own length, not the row number: row 12 takes 10, the first after
  // 0..9.
  EXPECT_EQ(h.position_map[2], 10u);
  // Tiles of 4 rows: 3 slabs of 64 bytes.
  EXPECT_EQ(e.tile_lengths().at(1), 3u * 64);
  // Row 10 then joins cube 1 at position 11 between the two.
  ASSERT_TRUE(*e.place(10, 1, std::vector<std::int64_t>{4}));
  EXPECT_EQ(e.header().row_map, (std::vector<std::uint32_t>{9, 10, 11, 12}));
  EXPECT_EQ(e.header().cube_map, (std::vector<std::uint32_t>{1, 1, 0, 1}));
  EXPECT_EQ(e.header().position_map, (std::vector<std::uint32_t>{9, 11, 0, 10}));
}

TEST(HeaderEdit, ACellOfAnotherShapeGetsAHypercubeAndTileFileOfItsOwn) {
  HeaderEdit e = ten_rows();
  e.set_nrow(12);
  // The second argument counts rows, so this places rows 10 and 11 together; hence the last axis
  // of 2 and the final position 1.
  ASSERT_TRUE(*e.place(10, 2, std::vector<std::int64_t>{2, 3}));
  const TsmHeader& h = e.header();
  ASSERT_EQ(h.cubes.size(), 3u);
  EXPECT_EQ(h.cubes[2].cube_shape, (std::vector<std::int64_t>{2, 3, 2}));
  EXPECT_EQ(h.cubes[2].file_number, 2);
  EXPECT_EQ(h.files.back().number, 2u);
  EXPECT_EQ(h.row_map, (std::vector<std::uint32_t>{9, 11}));
  EXPECT_EQ(h.cube_map, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(h.position_map, (std::vector<std::uint32_t>{9, 1}));
  auto back = parse_tsm_header(*e.bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(HeaderEdit, CellManagerRowsGetEmptyCubesThenCubesOfTheirOwn) {
  TsmHeader h;
  h.type_name = kTiledCellStMan;
  h.version = 2;
  h.nrow = 1;
  h.data_types = {DataType::Int};
  h.tile_shape = {3};
  h.ndim = 1;
  h.files = {{0, 12}};
  h.cubes = {TsmCube{false, 1, {3}, {3}, 0, 0}};
  TsmHeaderExtras x;
  x.slots = {{true, 1}};
  x.cubes = {{1, empty_values_record()}};
  HeaderEdit e(std::move(h), std::move(x), DataType::Int);
  e.set_nrow(3);
  ASSERT_EQ(e.header().cubes.size(), 3u);
  EXPECT_TRUE(e.header().cubes[2].cube_shape.empty());
  ASSERT_TRUE(*e.place(2, 1, std::vector<std::int64_t>{2, 2}));
  // The new cube starts where the file ended, at 12 bytes; its 2 x 2 Ints add 16, giving 28.
  EXPECT_EQ(e.header().cubes[2].offset, 12u);
  EXPECT_EQ(e.tile_lengths().at(0), 28u);
  EXPECT_TRUE(e.header().cubes[1].cube_shape.empty());
}

}  // namespace
}  // namespace tessaryl::tsm
