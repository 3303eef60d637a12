#include "core/writable/tsm/tsm_grow.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/datafile/write_atomic.hpp"
#include "core/objstream/writer.hpp"
#include "core/tsm/column_reader.hpp"
#include "core/tsm/header_edit.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/tsm/build_tsm.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::grow {
namespace {

namespace fs = std::filesystem;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using Bytes = std::vector<std::byte>;
using Shape = std::vector<std::int64_t>;
using Cells = std::vector<RecordValue>;

ColumnDesc column(DataType t, std::optional<Shape> shape) {
  ColumnDesc c;
  c.name = "C";
  c.data_type = t;
  c.kind = tabledesc::ColumnKind::array();
  c.shape = std::move(shape);
  return c;
}

RecordValue cell(std::uint32_t n, double first) {
  std::vector<double> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = first + i;
  return ArrayValue{{n}, std::move(v)};
}

class TsmGrow : public ::testing::Test {
 public:
  static constexpr std::uint32_t kSeq = 2;
  tessaryl::testing::TempDir dir;

  fs::path header_path() const { return dir.path() / tsm::header_file_name(kSeq); }
  fs::path tile_path(bool shape) const {
    return dir.path() / tsm::tile_file_name(kSeq, shape ? 1 : 0);
  }
  std::string read(const fs::path& p) const { return tessaryl::testing::read_file(p); }
  void write(const fs::path& p, const Bytes& b) {
    tessaryl::testing::write_file(
        p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }

  // The header of a manager of `type` for 0 rows, of `columns` Double
  // columns of `ndim` axes, with no tile files and no hypercubes.
  static Bytes empty_header(const char* type, std::uint32_t columns, std::int32_t ndim) {
    objstream::Writer w(false);
    w.put_magic();
    w.put_object_start(type, 1);
    w.put_iposition({});
    w.put_object_start(tsm::kTiledStMan, 2);
    w.put_u8(0);
    w.put_u32(kSeq);
    w.put_u32(0);
    w.put_u32(columns);
    for (std::uint32_t i = 0; i < columns; ++i) w.put_i32(DataType::Double);
    w.put_string("Hyper");
    w.put_u32(0);
    w.put_i32(ndim);
    w.put_u32(0);  // no tile files
    w.put_u32(0);  // no hypercubes
    w.put_object_end();
    w.put_object_end();
    return std::move(w).take();
  }

  // Writes a column through the whole-column writer.
  void create(const char* type, const ColumnDesc& col, const Cells& cells) {
    tabledesc::TableDesc desc;
    desc.name = std::string(1, 'T');
    desc.columns = {col};
    const std::vector<Cells> values = {cells};
    const std::size_t group[] = {0};
    auto images = table::build_tsm_data(type, kSeq, "Hyper", desc, values, group);
    ASSERT_TRUE(images) << images.error().message();
    write(header_path(), images->header);
    write(tile_path(images->shape), images->tiles);
  }

  Result<bool, std::string> grow(const char* type, const ColumnDesc& col, std::uint64_t from,
                                 std::uint64_t to, bool check_only = false,
                                 std::optional<Shape> proposed = std::nullopt) {
    return tsm_grow(dir.path(), kSeq, false, type, col, from, to, proposed, check_only);
  }

  Cells read_all(const ColumnDesc& col) {
    auto f = tsm::TsmFile::open(dir.path(), kSeq, false);
    if (!f) throw std::runtime_error(f.error().message());
    auto cells = tsm::TsmColumnReader(*f, col).read_cells(0, f->header().nrow);
    if (!cells) throw std::runtime_error(cells.error().message());
    return std::move(cells).value();
  }
};

// Growing keeps the rows per tile, so existing tiles stay where they are and
// only whole tiles are added; the new rows read as zeros.
TEST_F(TsmGrow, LengthensTheTileFileAndReplacesTheHeader) {
  for (const char* type : {tsm::kTiledColumnStMan, tsm::kTiledShapeStMan}) {
    SCOPED_TRACE(type);
    // Cells of 200000 bytes: 2 rows per tile.
    const ColumnDesc col = column(DataType::Double, Shape{25000});
    Cells cells = {cell(25000, 1), cell(25000, 2), cell(25000, 3)};
    create(type, col, cells);
    const bool shape = std::string_view(type) == tsm::kTiledShapeStMan;
    const std::string old_tiles = read(tile_path(shape));
    ASSERT_EQ(old_tiles.size(), 2u * 400000);

    auto r = grow(type, col, 3, 6);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    const std::string tiles = read(tile_path(shape));
    EXPECT_EQ(tiles.size(), 3u * 400000);
    EXPECT_EQ(tiles.substr(0, old_tiles.size()), old_tiles);

    auto f = tsm::TsmFile::open(dir.path(), kSeq, false);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header().nrow, 6u);
    EXPECT_TRUE(tsm::is_tessaryl_layout(f->header(), DataType::Double, Shape{25000}));
    EXPECT_EQ(f->header().files[0].length, 3u * 400000);
    for (int i = 0; i < 3; ++i) cells.push_back(ArrayValue{{25000}, std::vector<double>(25000)});
    EXPECT_EQ(read_all(col), cells);
  }
}

// A column header of earlier writers of this module, whose tile shape after
// the outer object's start is empty, still reads and grows; the grown header
// names the tile shape.
TEST_F(TsmGrow, HeaderWithoutTileShapeGrows) {
  const ColumnDesc col = column(DataType::Double, Shape{25000});
  Cells cells = {cell(25000, 1), cell(25000, 2), cell(25000, 3)};
  create(tsm::kTiledColumnStMan, col, cells);
  // The tile shape [25000, 2] is the IPosition at offset 32 (0x21 bytes):
  // put an empty one (0x19 bytes) there and shorten the outer object.
  const std::string h = read(header_path());
  ASSERT_EQ(h.substr(40, 9), "IPosition");
  std::string old = h.substr(0, 32);
  objstream::Writer w(false);
  w.put_iposition({});
  const Bytes empty = std::move(w).take();
  old.append(reinterpret_cast<const char*>(empty.data()), empty.size());
  old += h.substr(32 + 0x21);
  const std::uint32_t len = static_cast<std::uint32_t>(old.size() - 4);
  for (int i = 0; i < 4; ++i) old[4 + i] = static_cast<char>(len >> (24 - 8 * i));
  write(header_path(), Bytes(reinterpret_cast<const std::byte*>(old.data()),
                             reinterpret_cast<const std::byte*>(old.data()) + old.size()));
  {
    auto f = tsm::TsmFile::open(dir.path(), kSeq, false);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE(f->header().tile_shape.empty());
    EXPECT_EQ(read_all(col), cells);
  }

  auto r = grow(tsm::kTiledColumnStMan, col, 3, 5);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  auto f = tsm::TsmFile::open(dir.path(), kSeq, false);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->header().tile_shape, (Shape{25000, 2}));
  for (int i = 0; i < 2; ++i) cells.push_back(ArrayValue{{25000}, std::vector<double>(25000)});
  EXPECT_EQ(read_all(col), cells);
}

TEST_F(TsmGrow, CheckOnlyWritesNothing) {
  const ColumnDesc col = column(DataType::Float, Shape{2});
  create(tsm::kTiledColumnStMan, col, {ArrayValue{{2}, std::vector<float>{1, 2}}});
  const std::string header = read(header_path()), tiles = read(tile_path(false));
  auto r = grow(tsm::kTiledColumnStMan, col, 1, 100000, /*check_only=*/true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(header_path()), header);
  EXPECT_EQ(read(tile_path(false)), tiles);
}

// From 0 rows the cell shape is the description's, else the proposed one,
// else the existing cube's; the old tile file's content is dropped.
TEST_F(TsmGrow, FromNoRowsTakesTheFirstUsableShape) {
  struct Case {
    const char* name;
    std::optional<Shape> desc_shape, proposed;
    Shape written;  // the cell shape of the 0-row column on disk
    std::optional<Shape> want;
  };
  const Case cases[] = {
      {"description", Shape{3}, Shape{5}, {2}, Shape{3}},
      {"proposed", std::nullopt, Shape{5}, {2}, Shape{5}},
      {"proposed after an empty description", Shape{}, Shape{5}, {2}, Shape{5}},
      {"existing cube", std::nullopt, std::nullopt, {2}, Shape{2}},
      {"existing cube after a zero extent", Shape{0}, Shape{4, 0}, {2}, Shape{2}},
      {"none usable", std::nullopt, Shape{-1}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ColumnDesc written = column(DataType::Double, c.written);
    create(tsm::kTiledShapeStMan, written, {});
    // Leftover bytes the growth must not expose as cells.
    write(tile_path(true), Bytes(64, std::byte{0xff}));
    const ColumnDesc col = column(DataType::Double, c.desc_shape);
    auto r = grow(tsm::kTiledShapeStMan, col, 0, 3, false, c.proposed);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    if (!c.want) {
      // No shape to give them: the new rows lie in no hypercube.
      auto f = tsm::TsmFile::open(dir.path(), kSeq, false);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->header().nrow, 3u);
      for (std::uint64_t row = 0; row < 3; ++row) {
        auto placed = f->cell_place(DataType::Double, row);
        ASSERT_TRUE(placed);
        EXPECT_FALSE(*placed);
      }
      continue;
    }
    auto f = tsm::TsmFile::open(dir.path(), kSeq, false);
    ASSERT_TRUE(f);
    Shape cube = *c.want;
    cube.push_back(3);
    EXPECT_EQ(f->header().cubes[1].cube_shape, cube);
    const ColumnDesc with_shape = column(DataType::Double, *c.want);
    for (const RecordValue& v : read_all(with_shape))
      for (double x : v.array()->data.as<double>()) ASSERT_EQ(x, 0.0);
  }
}

// Anything this writer did not lay out, or that does not match what the
// caller says is on disk, is left alone: the answer is false.
TEST_F(TsmGrow, DeclinesWhatItCannotGrowInPlace) {
  struct Case {
    const char* name;
    std::function<void(TsmGrow&)> setup;
    const char* type;
    DataType data_type;
    std::uint64_t from;
  };
  const ColumnDesc base = column(DataType::Double, Shape{2});
  const auto standard = [&](TsmGrow& t) {
    t.create(tsm::kTiledColumnStMan, base, {cell(2, 1), cell(2, 3)});
  };
  const Case cases[] = {
      {"no header", [](TsmGrow&) {}, tsm::kTiledColumnStMan, DataType::Double, 2},
      {"other row count", standard, tsm::kTiledColumnStMan, DataType::Double, 3},
      {"other manager type", standard, tsm::kTiledShapeStMan, DataType::Double, 2},
      {"other data type", standard, tsm::kTiledColumnStMan, DataType::Float, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(header_path(), ec);
    c.setup(*this);
    const std::string header = read(header_path());
    ColumnDesc col = base;
    col.data_type = c.data_type;
    for (bool check_only : {true, false}) {
      auto r = grow(c.type, col, c.from, 10, check_only);
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(*r);
    }
    EXPECT_EQ(read(header_path()), header);
  }
}

// A layout another program wrote keeps its hypercube and tiles: the cube is
// extended by the new rows, its tile file by whole tiles.
TEST_F(TsmGrow, ExtendsTheHypercubeOfAForeignLayout) {
  const ColumnDesc col = column(DataType::Double, Shape{2});
  create(tsm::kTiledColumnStMan, col, {cell(2, 1), cell(2, 3)});
  // Tiles half a cell wide and two rows deep.
  tsm::TsmHeaderSpec s;
  s.type_name = tsm::kTiledColumnStMan;
  s.hypercolumn = "Hyper";
  s.cell_shape = {2};
  s.tile_shape = Shape{1};
  s.nrow = 2;
  s.rows_per_tile = 2;
  s.tile_file_length = 32;
  s.seq = kSeq;
  s.data_type = DataType::Double;
  write(header_path(), tsm::tsm_header(s).value());
  Bytes tiles(32);
  const double v[] = {1, 3, 2, 4};  // tile 0: element 0 of rows 0, 1; tile 1: element 1
  std::memcpy(tiles.data(), v, sizeof v);
  write(tile_path(false), tiles);
  ASSERT_EQ(read_all(col), (Cells{cell(2, 1), cell(2, 3)}));
  auto r = grow(tsm::kTiledColumnStMan, col, 2, 5);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  auto f = tsm::TsmFile::open(dir.path(), kSeq, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header().cubes[0].cube_shape, (Shape{2, 5}));
  EXPECT_EQ(f->header().cubes[0].tile_shape, (Shape{1, 2}));
  EXPECT_EQ(read(tile_path(false)).size(), 6u * 16);
  EXPECT_EQ(read(tile_path(false)).substr(0, 32),
            std::string(reinterpret_cast<const char*>(tiles.data()), tiles.size()));
  Cells want = {cell(2, 1), cell(2, 3)};
  for (int i = 0; i < 3; ++i) want.push_back(ArrayValue{{2}, std::vector<double>(2)});
  EXPECT_EQ(read_all(col), want);
}

// A cell manager's new rows get hypercubes of the fixed cell shape, one
// tile each.
TEST_F(TsmGrow, GivesACellManagersNewRowsHypercubes) {
  write(header_path(), empty_header(tsm::kTiledCellStMan, 1, 1));
  const ColumnDesc col = column(DataType::Double, Shape{2});
  auto r = grow(tsm::kTiledCellStMan, col, 0, 4);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(tile_path(false)).size(), 4u * 16);
  EXPECT_EQ(read_all(col), Cells(4, ArrayValue{{2}, std::vector<double>(2)}));
}

// A cell manager's header is grown a hypercube at a time: the header and
// tile file lengths are those of editing the whole header (HeaderEdit), for
// cells that vary (new rows get empty hypercubes) and of a fixed shape (new
// rows get cells after the last), with headers of more than a MiB.
TEST_F(TsmGrow, CellManagerGrowsToTheBytesOfTheWholeHeaderEdit) {
  const std::uint64_t nrow = 9000, grown = 9500;
  struct Case {
    const char* name;
    ColumnDesc col;
    std::function<RecordValue(std::uint64_t)> cell;
  };
  const std::vector<Case> cases{
      {"varied", column(DataType::Double, std::nullopt),
       [](std::uint64_t r) {
         return r % 6 == 2 ? RecordValue(ArrayValue{})
                           : cell(static_cast<std::uint32_t>(1 + r % 5), static_cast<double>(r));
       }},
      {"fixed", column(DataType::Double, Shape{3}),
       [](std::uint64_t r) { return cell(3, static_cast<double>(r)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cells cells;
    for (std::uint64_t r = 0; r < nrow; ++r) cells.push_back(c.cell(r));
    ASSERT_NO_FATAL_FAILURE(create(tsm::kTiledCellStMan, c.col, cells));
    // The oracle: the whole header edited as growth through HeaderEdit
    // edits it.
    auto stored = tsm::TsmFile::open(dir.path(), kSeq, false, true);
    ASSERT_TRUE(stored) << stored.error().message();
    tsm::HeaderEdit edit(stored->header(), *stored->extras(), c.col.data_type);
    stored = Err(tsm::TsmError());
    edit.set_nrow(grown);
    if (c.col.shape) {
      auto placed = edit.place(nrow, grown - nrow, *c.col.shape);
      ASSERT_TRUE(placed && *placed);
    }
    auto want = edit.bytes();
    ASSERT_TRUE(want) << want.error().message();
    EXPECT_GT(want->size(), std::size_t{1} << 20);
    const std::uint64_t tiles_before = read(tile_path(false)).size();

    auto r = grow(tsm::kTiledCellStMan, c.col, nrow, grown, true);
    ASSERT_TRUE(r && *r);
    r = grow(tsm::kTiledCellStMan, c.col, nrow, grown);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    const std::string got = read(header_path());
    EXPECT_TRUE(got.size() == want->size() &&
                std::memcmp(got.data(), want->data(), got.size()) == 0);
    const auto lengths = edit.tile_lengths();
    const std::uint64_t tiles_after = read(tile_path(false)).size();
    EXPECT_EQ(tiles_after, lengths.empty() ? tiles_before : lengths.at(0));
    if (!c.col.shape) continue;  // the reader of rows without an array is the table's
    const Cells all = read_all(c.col);
    ASSERT_EQ(all.size(), grown);
    EXPECT_TRUE(std::equal(cells.begin(), cells.end(), all.begin()));
    EXPECT_EQ(all.back(), RecordValue(ArrayValue{{3}, std::vector<double>(3)}));
  }
}

TEST_F(TsmGrow, DeclinesManagersOfSeveralColumns) {
  write(header_path(), empty_header(tsm::kTiledColumnStMan, 2, 2));
  auto r = grow(tsm::kTiledColumnStMan, column(DataType::Double, Shape{2}), 0, 4);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(tile_path(false)));
}

// A row count the header cannot hold is refused already by the check, before
// anything is written.
TEST_F(TsmGrow, RefusesRowCountsTheHeaderCannotHold) {
  const ColumnDesc col = column(DataType::Double, Shape{2});
  create(tsm::kTiledColumnStMan, col, {cell(2, 1)});
  const std::string tiles = read(tile_path(false));
  for (bool check_only : {true, false}) {
    auto r = grow(tsm::kTiledColumnStMan, col, 1, std::uint64_t{1} << 31, check_only);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "row count 2147483648 does not fit the tiled header's 32-bit field");
  }
  EXPECT_EQ(read(tile_path(false)), tiles);
}

TEST_F(TsmGrow, TileFileErrorLeavesTheHeader) {
  const ColumnDesc col = column(DataType::Double, Shape{2});
  create(tsm::kTiledColumnStMan, col, {});
  const std::string header = read(header_path());
  // A tile file that cannot be created: its name leads nowhere. Opening
  // tolerates it (no rows), lengthening it fails.
  fs::remove(tile_path(false));
  fs::create_symlink(dir.path() / "missing" / "tiles", tile_path(false));
  auto r = grow(tsm::kTiledColumnStMan, col, 0, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tile_path(false).string() + ": No such file or directory");
  EXPECT_EQ(read(header_path()), header);
}

// A growth that fails after lengthening the tile file leaves the old header
// over the longer file, which reads exactly as before.
TEST_F(TsmGrow, HeaderFailureLeavesAReadableColumn) {
  const ColumnDesc col = column(DataType::Double, Shape{65536});  // 1 row per tile
  const Cells cells = {cell(65536, 5)};
  create(tsm::kTiledColumnStMan, col, cells);
  const std::string header = read(header_path());
  // Occupy every temporary name the header replacement would try.
  const std::uint64_t next = datafile::next_write_seq();
  for (std::uint64_t n = next; n < next + datafile::kWriteAtomicAttempts; ++n) {
    fs::create_directory(dir.path() / fmt::format(".{}.tessaryl-tmp-{}-{}",
                                                  tsm::header_file_name(kSeq), ::getpid(), n));
  }
  auto r = grow(tsm::kTiledColumnStMan, col, 1, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind(header_path().string() + ": ", 0), 0u) << r.error();
  EXPECT_EQ(read(header_path()), header);
  EXPECT_EQ(fs::file_size(tile_path(false)), 3u * 524288);
  EXPECT_EQ(read_all(col), cells);
}

}  // namespace
}  // namespace tessaryl::grow
