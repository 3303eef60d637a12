// A header streamed a few hypercubes at a time, its pieces written where
// they go and the length words patched last, must be the very header the
// format rules give field by field (tsm_image.hpp), as must the whole-header
// writer's bytes of the same header.
#include "core/tsm/header_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/objstream/writer.hpp"
#include "core/tsm/tsm_format.hpp"
#include "testing/bytes.hpp"
#include "tsm/tsm_image.hpp"

namespace tessaryl::tsm {
namespace {

using image::CubeEntry;
using image::FileEntry;
using image::HeaderImage;
using record::DataType;
using Bytes = std::vector<std::byte>;

constexpr std::uint64_t k4G = std::uint64_t{1} << 32;

// The values record HeaderImage gives every hypercube.
Bytes image_values() {
  objstream::Writer w(/*little_endian=*/false);
  w.put_object_start("Record", 1);
  w.put_string("skipped whole");
  w.put_object_end();
  return std::move(w).take();
}

// The parsed form of `img` with what writing it back needs.
struct Parsed {
  TsmHeader h;
  TsmHeaderExtras x;
};
Parsed parse(const HeaderImage& img) {
  Parsed p;
  auto h = parse_tsm_header(img.bytes(), &p.x);
  if (!h) throw std::runtime_error(h.error().message());
  p.h = std::move(h).value();
  return p;
}

// The header streamed `every` hypercubes a piece, pieces written out as a
// file is, then the length words that fall in pieces already out.
Bytes streamed(const Parsed& p, std::size_t every) {
  auto begun = TsmHeaderStream::begin(p.h, p.x, p.h.cubes.size());
  if (!begun) throw std::runtime_error(begun.error().message());
  TsmHeaderStream s = std::move(begun).value();
  Bytes file;
  const auto write_out = [&] {
    EXPECT_EQ(s.taken(), file.size());
    file.insert(file.end(), s.pending().begin(), s.pending().end());
    s.take();
  };
  write_out();  // the head alone, before any hypercube
  for (std::size_t i = 0; i < p.h.cubes.size(); ++i) {
    auto added = s.add(p.h.cubes[i], p.x.cubes[i].version, p.x.cubes[i].values);
    if (!added) throw std::runtime_error(added.error().message());
    if ((i + 1) % every == 0) write_out();
  }
  auto patches = s.end(p.h);
  if (!patches) throw std::runtime_error(patches.error().message());
  std::vector<TsmHeaderStream::Patch> rest;
  s.apply(*patches, rest);
  write_out();
  for (const auto& patch : rest)
    std::copy(patch.bytes.begin(), patch.bytes.end(), file.begin() + patch.at);
  return file;
}

std::vector<CubeEntry> cell_cubes() {
  std::vector<CubeEntry> cubes;
  std::uint64_t at = 0;
  for (std::int64_t r = 0; r < 40; ++r) {
    if (r % 7 == 3) {
      cubes.push_back({1, "Record", {}, false, 0, {}, {}, -1, 0});
      continue;
    }
    const std::vector<std::int64_t> shape{1 + r % 5, 4};
    cubes.push_back({1, "Record", {}, false, -1, shape, shape, 0, at});
    at += static_cast<std::uint64_t>(shape[0]) * 16;
  }
  return cubes;
}

struct Case {
  const char* name;
  HeaderImage image;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  HeaderImage cell;
  cell.type = kTiledCellStMan;
  cell.outer_tile_shape = {2, 4};
  cell.nrow = 40;
  cell.ndim = 2;
  cell.types = {DataType::Complex};
  cell.cubes = cell_cubes();
  cell.files = {{true, 1, 0, 0}};
  for (const CubeEntry& c : cell.cubes)
    cell.files[0].length = std::max(cell.files[0].length, c.offset + 64);
  out.push_back({"CellVaried", cell});

  // Offsets and a length beyond 32 bits: cubes and the file entry of
  // version 2, after cubes of version 1.
  HeaderImage far = cell;
  far.cubes.resize(12);
  for (std::size_t i = 8; i < far.cubes.size(); ++i) {
    far.cubes[i].version = 2;
    far.cubes[i].offset = k4G + i * 64;
  }
  far.cubes[10] = {1, "Record", {}, false, 0, {}, {}, -1, 0};
  far.nrow = 12;
  far.files = {{true, 2, 0, k4G + 1024}};
  out.push_back({"CellBeyond4GiB", far});

  HeaderImage none = cell;
  none.cubes.assign(5, CubeEntry{1, "Record", {}, false, 0, {}, {}, -1, 0});
  none.nrow = 5;
  none.files.clear();
  none.outer_tile_shape.clear();
  out.push_back({"CellWithoutArrays", none});

  HeaderImage shape;
  shape.type = kTiledShapeStMan;
  shape.nrow = 9;
  shape.ndim = 3;
  shape.files = {{false}, {true, 1, 1, 4096}, {true, 1, 2, 512}};
  shape.cubes = {{1, "Record", {}, false, 0, {}, {}, -1, 0},
                 {1, "Record", {}, true, 3, {4, 2, 5}, {4, 2, 64}, 1, 0},
                 {1, "Record", {}, true, 3, {3, 2, 3}, {3, 2, 80}, 2, 0}};
  shape.default_tile = {4, 2, 64};
  shape.used = 4;
  shape.row_map = {2, 4, 6, 8};
  shape.cube_map = {1, 2, 1, 0};
  shape.pos_map = {2, 2, 4, 1};
  out.push_back({"ShapeOfSeveralCubes", shape});

  // Version 3: 64-bit counts; version 1: no byte-order byte.
  HeaderImage column;
  column.outer_tile_shape = {8, 100};
  column.version = 3;
  column.nrow = 250;
  column.files = {{true, 2, 0, 3 * 6400}};
  column.cubes = {{3, "Record", {}, true, 2, {8, 250}, {8, 100}, 0, 0}};
  out.push_back({"ColumnVersion3", column});
  column.version = 1;
  column.cubes[0].version = 1;
  out.push_back({"ColumnVersion1", column});
  return out;
}

TEST(TsmHeaderStream, PiecesMakeTheHeaderOfTheFormatRules) {
  const Bytes values = image_values();
  for (Case c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes want = c.image.bytes();
    Parsed p = parse(c.image);
    ASSERT_EQ(p.x.cubes.size(), c.image.cubes.size());
    for (const auto& xc : p.x.cubes) ASSERT_EQ(xc.values, values);
    auto whole = write_tsm_header(p.h, p.x);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(testing::hex(*whole), testing::hex(want));
    for (const std::size_t every : {std::size_t{1}, std::size_t{3}, std::size_t{1000}})
      EXPECT_EQ(testing::hex(streamed(p, every)), testing::hex(want)) << every;
  }
}

TEST(TsmHeaderStream, RefusesHypercubesOtherThanAnnounced) {
  HeaderImage img = cases()[0].image;
  Parsed p = parse(img);
  const Bytes values = image_values();
  // Fewer than announced: the end refuses.
  auto s = TsmHeaderStream::begin(p.h, p.x, 3);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->add(p.h.cubes[0], 1, values));
  auto ended = s->end(p.h);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(),
            "unexpected object type \"inconsistent header\", expected \"TiledStMan\"");
  // More than announced: the extra one is refused.
  s = TsmHeaderStream::begin(p.h, p.x, 1);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->add(p.h.cubes[0], 1, values));
  EXPECT_FALSE(s->add(p.h.cubes[1], 1, values));
  // A shape element beyond int32 fails as the whole writer fails.
  TsmCube big = p.h.cubes[0];
  big.cube_shape[0] = std::int64_t{1} << 31;
  s = TsmHeaderStream::begin(p.h, p.x, 1);
  ASSERT_TRUE(s);
  auto refused = s->add(big, 1, values);
  ASSERT_FALSE(refused);
  p.h.cubes[0] = big;
  auto whole = write_tsm_header(p.h, p.x);
  ASSERT_FALSE(whole);
  EXPECT_EQ(refused.error(), whole.error());
}

}  // namespace
}  // namespace tessaryl::tsm
