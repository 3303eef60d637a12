// save_image of image tables whose raster lies in tiles of other shapes and
// byte orders than this system writes: the source tile files are laid out
// here from the format rules (tiles in grid order, axis 0 fastest, elements
// in the same order inside a tile, edge tiles padded), independently of the
// library's placement code.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "core/datafile/write_fault.hpp"
#include "core/images/image_writer.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::images {
namespace {

namespace fs = std::filesystem;
using record::ArrayValue;

std::vector<std::byte> read_bytes(const fs::path& p) {
  const std::string s = testing::read_file(p);
  const auto* b = reinterpret_cast<const std::byte*>(s.data());
  return {b, b + s.size()};
}

void write_bytes(const fs::path& p, std::span<const std::byte> b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<float> pixels(std::uint64_t n) {
  std::vector<float> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 9973) * 0.25f - 1000.0f;
  return v;
}

void put_float(std::byte* at, float v, bool big_endian) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  if (big_endian) u = __builtin_bswap32(u);
  std::memcpy(at, &u, 4);
}

// Makes the image table `path` of `shape` (NumPy order) holding `data`,
// then lays its raster out again in tiles of `tile` (file order, cell axes)
// and, when asked, in big-endian byte order with the table flagged so.
void make_source(const fs::path& path, const std::vector<std::uint64_t>& shape,
                 const std::vector<float>& data, const std::vector<std::int64_t>& tile,
                 bool big_endian) {
  ArrayValue a{std::vector<std::uint32_t>(shape.begin(), shape.end()), record::ArrayData(data)};
  ASSERT_TRUE(create_table_image(path.string(), shape, default_for(shape), {}, a, Replace::Never));

  const std::vector<std::int64_t> cell(shape.rbegin(), shape.rend());  // file order
  const std::size_t nd = cell.size();
  std::vector<std::int64_t> grid(nd);
  std::int64_t tiles = 1, tile_elems = 1;
  for (std::size_t k = 0; k < nd; ++k) {
    grid[k] = (cell[k] + tile[k] - 1) / tile[k];
    tiles *= grid[k];
    tile_elems *= tile[k];
  }
  std::vector<std::byte> file(static_cast<std::size_t>(tiles * tile_elems * 4));
  std::vector<std::int64_t> at(nd, 0);  // element position, file order
  for (std::uint64_t flat = 0; flat < data.size(); ++flat) {
    std::int64_t t = 0, in = 0, tstride = 1, istride = 1;
    for (std::size_t k = 0; k < nd; ++k) {
      t += at[k] / tile[k] * tstride;
      in += at[k] % tile[k] * istride;
      tstride *= grid[k];
      istride *= tile[k];
    }
    put_float(file.data() + (t * tile_elems + in) * 4, data[flat], big_endian);
    for (std::size_t k = 0; k < nd && ++at[k] == cell[k]; ++k) at[k] = 0;
  }

  const auto old = tsm::parse_tsm_header(read_bytes(path / "table.f0"));
  ASSERT_TRUE(old);
  tsm::TsmHeaderSpec spec;
  spec.type_name = tsm::kTiledShapeStMan;
  spec.hypercolumn = old->hypercolumn;
  spec.tile_shape = tile;
  spec.cell_shape = cell;
  spec.nrow = 1;
  spec.tile_file_length = file.size();
  spec.rows_per_tile = 1;
  spec.data_type = record::DataType::Float;
  spec.big_endian = big_endian;
  const auto header = tsm::tsm_header(spec);
  ASSERT_TRUE(header);
  write_bytes(path / "table.f0", *header);
  write_bytes(path / tsm::tile_file_name(0, tsm::kShapeTileFile), file);
  if (big_endian) {
    // The table's byte-order flag (as the image tests' big-endian twins).
    std::vector<std::byte> dat = read_bytes(path / "table.dat");
    const std::byte little[] = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}};
    ASSERT_EQ(std::memcmp(dat.data() + 0x19, little, 4), 0);
    dat[0x1c] = std::byte{0};
    write_bytes(path / "table.dat", dat);
  }
}

// The raster of the image table at `path`, and its tile file's bytes.
std::vector<float> raster(const fs::path& path) {
  auto img = Image::open(path.string());
  EXPECT_TRUE(img);
  if (!img) return {};
  auto d = img->getdata();
  EXPECT_TRUE(d);
  if (!d) return {};
  return d->data.as<float>();
}

std::vector<std::byte> little_endian_bytes(const std::vector<float>& v) {
  std::vector<std::byte> out(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) put_float(out.data() + 4 * i, v[i], false);
  return out;
}

struct Layout {
  const char* name;
  std::vector<std::uint64_t> shape;  // NumPy order
  std::vector<std::int64_t> tile;    // file order
  bool big_endian;
};

TEST(ImageSave, CopiesRastersOfAnyTileLayoutAndByteOrder) {
  const std::vector<Layout> layouts = {
      {"one tile", {3, 5, 7}, {7, 5, 3}, false},
      {"one tile, big-endian", {3, 5, 7}, {7, 5, 3}, true},
      {"uneven tiles", {3, 5, 7}, {2, 3, 2}, false},
      {"uneven tiles, big-endian", {3, 5, 7}, {2, 3, 2}, true},
      // Over several copy chunks, with tile rows that straddle them.
      {"many chunks", {9, 370, 333}, {64, 50, 4}, false},
      {"many chunks, big-endian", {9, 370, 333}, {64, 50, 4}, true},
      {"one large tile", {5, 400, 600}, {600, 400, 5}, false},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    testing::TempDir dir;
    const std::uint64_t n =
        std::accumulate(l.shape.begin(), l.shape.end(), std::uint64_t{1}, std::multiplies<>());
    const std::vector<float> data = pixels(n);
    make_source(dir.path() / "src.im", l.shape, data, l.tile, l.big_endian);
    ASSERT_EQ(raster(dir.path() / "src.im"), data);  // the source reads as laid out

    auto src = Image::open((dir.path() / "src.im").string());
    ASSERT_TRUE(src);
    const fs::path out = dir.path() / "out.im";
    auto saved = save_image(*src, out.string());
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(raster(out), data);
    const std::vector<std::byte> tiles = read_bytes(out / tsm::tile_file_name(0, tsm::kColumnTileFile));
    ASSERT_GE(tiles.size(), n * 4);
    EXPECT_TRUE(std::equal(tiles.begin(), tiles.begin() + static_cast<std::ptrdiff_t>(n * 4),
                           little_endian_bytes(data).begin()));
  }
}

// A write failing anywhere in a save leaves the image that was at the path,
// and no staging tree.
TEST(ImageSave, FailedWritesLeaveTheFormerImage) {
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    testing::TempDir dir;
    const std::vector<std::uint64_t> shape{4, 500, 700};  // 5.6 MB: several chunks
    const std::vector<float> data = pixels(4 * 500 * 700);
    make_source(dir.path() / "src.im", shape, data, {700, 500, 4}, big_endian);
    const std::vector<std::uint64_t> old_shape{2, 3};
    ArrayValue old{{2, 3}, record::ArrayData(std::vector<float>{1, 2, 3, 4, 5, 6})};
    const fs::path out = dir.path() / "out.im";
    ASSERT_TRUE(create_table_image(out.string(), old_shape, default_for(old_shape), {}, old,
                                   Replace::Never));
    auto src = Image::open((dir.path() / "src.im").string());
    ASSERT_TRUE(src);

    datafile::write_fault::arm(UINT64_MAX);
    ASSERT_TRUE(save_image(*src, (dir.path() / "probe.im").string()));
    const std::uint64_t calls = datafile::write_fault::calls();
    datafile::write_fault::disarm();
    ASSERT_GT(calls, 2u);
    std::uint64_t failed = 0;
    for (std::uint64_t k = 0; k < calls; ++k) {
      datafile::write_fault::arm(k);
      auto r = save_image(*src, out.string());
      datafile::write_fault::disarm();
      if (r) {
        // The fault fell on a write whose failure costs nothing (a hint):
        // the former image is put back for the next round.
        EXPECT_EQ(raster(out), data) << k;
        ASSERT_TRUE(create_table_image(out.string(), old_shape, default_for(old_shape), {}, old,
                                       Replace::ImageTable));
        continue;
      }
      ++failed;
      EXPECT_EQ(raster(out), old.data.as<float>()) << k;
      std::size_t entries = 0;
      for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
      }
      EXPECT_EQ(entries, 3u) << k;  // src.im, probe.im, out.im
    }
    EXPECT_GT(failed, calls / 2) << calls;
    ASSERT_TRUE(save_image(*src, out.string()));
    EXPECT_EQ(raster(out), data);
  }
}

}  // namespace
}  // namespace tessaryl::images
