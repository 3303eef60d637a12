/*
 * Checks bulk tile writes against a slow reference. For each case the header and patterned tile
 * files go to a temporary directory so that TsmFile can open them, while the same bytes in memory
 * are what the writer changes. The test asks takes() about a row, hands the accepted rows to
 * put(), and has place_cell put the same cells into a second copy one element at a time. After
 * finish() both copies must agree byte for byte, padding and neighbouring cells included.
 */
#include "core/tsm/tile_writer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <complex>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/tsm/cells.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "testing/temp_dir.hpp"
#include "tsm/tsm_image.hpp"

namespace tessaryl::tsm {
namespace {

using image::HeaderImage;
using record::ArrayData;
using record::DataType;
using Bytes = std::vector<std::byte>;

// Tile files in memory, counting the writes.
struct MemoryTiles final : TileIo {
  std::map<std::int32_t, Bytes> files;
  int writes = 0;

  Result<void, std::string> write(std::int32_t file, std::uint64_t at,
                                  std::span<const std::byte> bytes) override {
    Bytes& f = files[file];
    // Files do not grow here. Testing at first keeps f.size() - at from wrapping below zero: with
    // 144 bytes and at = 140, 8 bytes are refused because 8 > 4.
    if (at > f.size() || bytes.size() > f.size() - at) return Err(std::string("write beyond end"));
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
    ++writes;
    return ok;
  }
  Result<void, std::string> read(std::int32_t file, std::uint64_t at,
                                 std::span<std::byte> out) override {
    const Bytes& f = files[file];
    if (at > f.size() || out.size() > f.size() - at) return Err(std::string("read beyond end"));
    std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
    return ok;
  }
};

// Distinct elements for `cells` cells of `w` elements, cell k from k = 0.
ArrayData cell_values(DataType t, std::uint64_t cells, std::uint64_t w) {
  const std::uint64_t n = cells * w;
  // Element j of cell k is (k + 1) * 100 + j: with w = 3, i = 7 is cell 2, element 1, and gives
  // 301. Values stay distinct while w is at most 100.
  const auto value = [&](std::uint64_t i) { return double((i / w + 1) * 100 + i % w); };
  switch (t) {
    case DataType::Bool: {
      std::vector<bool> v(n);
      // Two values cannot be distinct, so the pattern shifts from cell to cell: with w = 3, cell 0
      // is true, false, true and cell 1 is false, true, false.
      for (std::uint64_t i = 0; i < n; ++i) v[i] = ((i / w) * 7 + (i % w) * 3) % 5 < 2;
      return ArrayData(std::move(v));
    }
    case DataType::Short: {
      std::vector<std::int16_t> v(n);
      for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(value(i));
      return ArrayData(std::move(v));
    }
    case DataType::Int: {
      std::vector<std::int32_t> v(n);
      for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<std::int32_t>(value(i));
      return ArrayData(std::move(v));
    }
    case DataType::Complex: {
      std::vector<record::Complex> v(n);
      for (std::uint64_t i = 0; i < n; ++i) v[i] = {float(value(i)), -float(value(i))};
      return ArrayData(std::move(v));
    }
    // DComplex lands here; a further element type needs its own branch, or it gets DComplex
    // values.
    default: {
      std::vector<record::DComplex> v(n);
      for (std::uint64_t i = 0; i < n; ++i) v[i] = {value(i), 0.5 - value(i)};
      return ArrayData(std::move(v));
    }
  }
}

// The expected image: the cell written where cell_place puts it, element by
// element (Bool bit by bit), the bytes around it untouched.
void place_cell(const TsmFile& f, DataType t, std::uint64_t row, const ArrayData& cell,
                std::map<std::int32_t, Bytes>& files) {
  auto placed = f.cell_place(t, row);
  ASSERT_TRUE(placed && *placed) << "row " << row;
  auto enc = tsm_encode_cell(f.big_endian(), t, cell);
  ASSERT_TRUE(enc);
  const Bytes& e = *enc;
  const bool is_bool = t == DataType::Bool;
  const std::uint64_t es = is_bool ? 0 : *element_bits(t) / 8;
  // Element i of the cell to bit/byte position `at` (a bit number for Bool).
  const auto put = [&](Bytes& img, std::uint64_t at, std::uint64_t i) {
    if (is_bool) {
      // Bits count from the least significant end of each byte: element 10 is bit 2 of byte 1. A
      // false element must clear its bit, since the background may have it set.
      const bool on = (static_cast<unsigned>(e[i / 8]) >> (i % 8)) & 1;
      const auto mask = static_cast<std::byte>(1u << (at % 8));
      img[at / 8] = on ? img[at / 8] | mask : img[at / 8] & ~mask;
    } else {
      std::copy_n(e.begin() + static_cast<std::ptrdiff_t>(i * es), es,
                  img.begin() + static_cast<std::ptrdiff_t>(at));
    }
  };
  if (const auto* c = std::get_if<CellPlacement::Contiguous>(&(*placed)->where)) {
    Bytes& img = files[c->file_number];
    for (std::uint64_t i = 0; i < c->count; ++i)
      put(img, is_bool ? c->offset * 8 + c->bit_offset + i : c->offset + i * es, i);
    return;
  }
  const TiledCell& tc = std::get<CellPlacement::Tiled>((*placed)->where).cell;
  Bytes& img = files[tc.file_number];
  // Each run is a stretch inside one tile: tile picks the tile, row_offset + start the element
  // within it, and dest the matching element of the cell. Elements that no run names keep their
  // old bytes.
  for (const TileRun& r : tc.runs) {
    const std::uint64_t tile_at = tc.base + r.tile * tc.tile_bytes;
    for (std::uint64_t j = 0; j < r.count; ++j) {
      const std::uint64_t el = tc.row_offset + r.start + j;
      put(img, is_bool ? tile_at * 8 + el : tile_at + el * es, r.dest + j);
    }
  }
}

struct TileCase {
  const char* name;
  HeaderImage header;
  // Bytes of each tile file by number, normally whole tiles: a 3 x 10 Int cube in 3 x 4 tiles
  // takes 3 tiles of 48 bytes, 144 together.
  std::map<std::int32_t, std::uint64_t> file_sizes;
  DataType type;
  bool big_endian;
  std::uint64_t first, count;          // rows offered as one run
  std::vector<std::uint32_t> shape;    // of every cell, slowest axis first
  std::vector<std::uint64_t> takes;    // successive takes(); 0: the row left to the caller
  int writes = -1;                     // expected writes; -1: not checked
};

// GoogleTest prints parameters through this; without it a failure would dump the raw bytes of the
// struct.
void PrintTo(const TileCase& c, std::ostream* os) { *os << c.name; }

HeaderImage column_header(DataType t, std::uint64_t nrow, std::vector<image::CubeEntry> cubes) {
  HeaderImage h;
  h.nrow = nrow;
  h.types = {t};
  h.ndim = static_cast<std::int32_t>(cubes.front().cube.size());
  h.cubes = std::move(cubes);
  return h;
}

// Rows 0-2 in positions 0-2 of cube 0 (cells [2]), rows 3-4 in cube 1
// (cells [3]), rows 5-6 in positions 3-4 of cube 0, row 7 in no interval.
HeaderImage shape_header() {
  HeaderImage h;
  h.type = "TiledShapeStMan";
  h.nrow = 8;
  h.types = {DataType::Int};
  h.files = {{.present = false}, {.number = 1}};
  // Cube 0 has 5 rows in tiles of 2, so 3 tiles of 16 bytes: 48 bytes, which is where cube 1
  // starts. Cube 1 adds one tile of 24, giving the 72-byte file of the cases.
  h.cubes = {{.cube = {2, 5}, .tile = {2, 2}, .file = 1},
             {.cube = {3, 2}, .tile = {3, 2}, .file = 1, .offset = 48}};
  h.used = 3;
  // Each row_map entry is the last row of an interval, and pos_map gives that row's position in
  // its cube. The last interval ends at row 6 in position 4, so row 5 is in position 3.
  h.row_map = {2, 4, 6};
  h.cube_map = {0, 1, 0};
  h.pos_map = {2, 1, 4};
  return h;
}

// Keep the first entry first: PutRefusesRunsItDoesNotTake takes it with front() and relies on its
// Int type, cells of 3, 10 rows and 144-byte file.
std::vector<TileCase> cases() {
  using C = image::CubeEntry;
  const auto col = [](DataType t, std::uint64_t nrow, std::vector<C> cubes) {
    return column_header(t, nrow, std::move(cubes));
  };
  // Each row has a cube of its own here, without a row axis. Cube 0 takes 2 tiles of 8 bytes, so
  // cube 1 starts at 16 and ends at 28. Row 1 has cells [3], so a run of shape [2, 2] stops after
  // row 0.
  HeaderImage cell_h = col(DataType::Int, 2,
                           {{.cube = {2, 2}, .tile = {2, 1}, .file = 0},
                            {.cube = {3}, .tile = {3}, .file = 0, .offset = 16}});
  cell_h.type = "TiledCellStMan";
  HeaderImage past_cube = shape_header();
  past_cube.pos_map = {2, 1, 5};  // rows 5-6 at positions 4-5 of a 5-row cube
  return {
      // Tiles of whole cells: one write straight from the elements, the
      // last tile partly filled.
      {"whole cells, all rows", col(DataType::Int, 10, {{.cube = {3, 10}, .tile = {3, 4}}}),
       {{0, 144}}, DataType::Int, false, 0, 10, {3}, {10}, 1},
      {"whole cells, partial slabs at both ends",
       col(DataType::Int, 10, {{.cube = {3, 10}, .tile = {3, 4}}}), {{0, 144}}, DataType::Int,
       false, 1, 7, {3}, {7}, 1},
      {"whole cells, big-endian complex",
       col(DataType::Complex, 10, {{.cube = {3, 10}, .tile = {3, 4}}}), {{0, 288}},
       DataType::Complex, true, 1, 9, {3}, {9}},
      // Cells over several tiles, edge tiles padded along both cell axes.
      {"tiles smaller than cells",
       col(DataType::Short, 7, {{.cube = {5, 3, 7}, .tile = {2, 2, 3}}}),
       {{0, 432}}, DataType::Short, false, 0, 7, {3, 5}, {7}},
      {"tiles smaller than cells, middle rows",
       col(DataType::Short, 7, {{.cube = {5, 3, 7}, .tile = {2, 2, 3}}}), {{0, 432}},
       DataType::Short, false, 2, 4, {3, 5}, {4}},
      {"tiles smaller than cells, big-endian dcomplex",
       col(DataType::DComplex, 4, {{.cube = {3, 2, 4}, .tile = {2, 2, 3}}}), {{0, 768}},
       DataType::DComplex, true, 1, 3, {2, 3}, {3}},
      // Bool cells share bytes with their neighbours.
      {"bool whole cells", col(DataType::Bool, 10, {{.cube = {3, 10}, .tile = {3, 4}}}),
       {{0, 6}}, DataType::Bool, false, 1, 8, {3}, {8}},
      {"bool tiles smaller than cells", col(DataType::Bool, 7, {{.cube = {5, 7}, .tile = {2, 3}}}),
       {{0, 9}}, DataType::Bool, false, 1, 5, {5}, {5}},
      // Several hypercubes of different cell shapes: a run of one shape is
      // taken in the stretches lying in its cube, in row-map intervals.
      {"shape manager, cells [2]", shape_header(), {{1, 72}}, DataType::Int, false, 0, 8, {2},
       {3, 0, 0, 2, 0}},
      {"shape manager, cells [3]", shape_header(), {{1, 72}}, DataType::Int, false, 3, 2, {3},
       {2}},
      {"cell manager", cell_h, {{0, 28}}, DataType::Int, false, 0, 2, {2, 2}, {1, 0}},
      // Damaged files: nothing is taken where the tiles would reach past
      // the file or the positions past the cube.
      {"tile file too short", col(DataType::Int, 10, {{.cube = {3, 10}, .tile = {3, 4}}}),
       {{0, 100}}, DataType::Int, false, 8, 2, {3}, {0, 0}},
      {"position past the cube", past_cube, {{1, 72}}, DataType::Int, false, 5, 2, {2}, {1, 0}},
  };
}

class TileFiles : public ::testing::Test {
 protected:
  tessaryl::testing::TempDir dir;
};

class BulkTiles : public TileFiles, public ::testing::WithParamInterface<TileCase> {};

TEST_P(BulkTiles, WritesWhatPerCellPlacementWrites) {
  const TileCase& c = GetParam();
  MemoryTiles io;
  for (const auto& [number, size] : c.file_sizes) {
    Bytes b(size);
    // A varied background instead of zeros: a write that cleared padding or a neighbour's bits
    // would differ from the expected bytes.
    for (std::uint64_t i = 0; i < size; ++i) b[i] = static_cast<std::byte>(i * 37 + 11);
    image::write_bytes(dir.path() / tile_file_name(c.header.seq, number), b);
    io.files[number] = b;
  }
  image::write_bytes(dir.path() / header_file_name(c.header.seq), c.header.bytes());
  auto opened = TsmFile::open(dir.path(), c.header.seq, c.big_endian);
  ASSERT_TRUE(opened) << opened.error().message();
  const TsmFile& f = *opened;

  std::uint64_t w = 1;
  for (std::uint32_t d : c.shape) w *= d;
  const ArrayData values = cell_values(c.type, c.count, w);
  std::map<std::int32_t, Bytes> expected = io.files;
  const int writes_before = io.writes;
  BulkTileWriter writer(f, c.type, io);
  std::vector<std::uint64_t> takes;
  // Advances by what the writer accepts. For the shape manager with cells [2], takes() gives 3 at
  // row 0, 0 at rows 3 and 4, 2 at row 5 and 0 at row 7. A zero must still move on one row, or the
  // loop would not end.
  for (std::uint64_t k = 0; k < c.count;) {
    const std::uint64_t row = c.first + k;
    const std::uint64_t n = writer.takes(row, c.count - k, c.shape);
    takes.push_back(n);
    if (n == 0) {
      ++k;
      continue;
    }
    CellElements src;
    // std::vector<bool> has no addressable elements, so Bool passes the whole vector and a first
    // element index, where other types pass a pointer to the start of cell k.
    if (c.type == DataType::Bool) {
      src.bits = &values.as<bool>();
      src.first = k * w;
    } else {
      src.bytes = std::visit(
          [&](const auto& v) -> const std::byte* {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>)
              return nullptr;
            else
              return reinterpret_cast<const std::byte*>(v.data() + k * w);
          },
          values.items);
    }
    auto put = writer.put(row, n, c.shape, src);
    ASSERT_TRUE(put) << put.error();
    for (std::uint64_t j = 0; j < n; ++j) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            const auto from = v.begin() + static_cast<std::ptrdiff_t>((k + j) * w);
            const auto to = from + static_cast<std::ptrdiff_t>(w);
            place_cell(f, c.type, row + j, ArrayData(V(from, to)), expected);
          },
          values.items);
    }
    k += n;
  }
  // finish() comes before the comparison and the write count, so that anything the writer may
  // still hold has reached io.
  auto done = writer.finish();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(takes, c.takes);
  EXPECT_EQ(io.files, expected);
  if (c.writes >= 0) {
    EXPECT_EQ(io.writes - writes_before, c.writes);
  }
}

INSTANTIATE_TEST_SUITE_P(Tsm, BulkTiles, ::testing::ValuesIn(cases()), [](const auto& i) {
  // Test names may hold letters, digits and underscores, so other characters become underscores.
  // Case names that differ in punctuation alone would collide.
  std::string n;
  for (const char* p = i.param.name; *p; ++p)
    n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

// A run the writer did not take is refused by put() with nothing written.
TEST_F(TileFiles, PutRefusesRunsItDoesNotTake) {
  const TileCase c = cases().front();
  image::write_bytes(dir.path() / tile_file_name(0, 0), Bytes(144));
  image::write_bytes(dir.path() / header_file_name(0), c.header.bytes());
  auto f = TsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(f) << f.error().message();
  MemoryTiles io;
  io.files[0] = Bytes(144);
  BulkTileWriter writer(*f, DataType::Int, io);
  // 33 elements are 11 cells of 3, more than the 18 elements of the longest attempt, so src stays
  // within bounds even if a run were accepted.
  const std::vector<std::int32_t> v(33);
  CellElements src{.bytes = reinterpret_cast<const std::byte*>(v.data())};
  const std::vector<std::uint32_t> wrong{4}, right{3};
  EXPECT_FALSE(writer.put(0, 1, wrong, src));
  EXPECT_FALSE(writer.put(5, 6, right, src));  // rows past the row count
  EXPECT_FALSE(writer.put(0, 1, right, CellElements{}));
  // finish() must still succeed: a refused run leaves nothing behind that makes it fail.
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(io.writes, 0);
}

}  // namespace
}  // namespace tessaryl::tsm
