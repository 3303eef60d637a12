// The streamed placement of TiledCellStMan cells against the whole-header
// route: for tables grown and written flush after flush, the edited header
// must be byte for byte HeaderEdit's over the parsed header, the tile-file
// lengths the same, and each cell where an open TsmFile of the result
// places it.
#include "core/tsm/cell_header_edit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "core/tsm/header_edit.hpp"
#include "core/tsm/tsm_format.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::tsm {
namespace {

namespace fs = std::filesystem;
using record::DataType;
using Bytes = std::vector<std::byte>;
using Shape = std::vector<std::int64_t>;

Bytes file_bytes(const fs::path& p) {
  const std::string s = testing::read_file(p);
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

void put_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The header as CellHeaderEdit::write writes it into a file.
Bytes streamed(const CellHeaderEdit& e, const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  std::optional<TsmError> failed;
  auto w = e.write(fd, failed);
  ::close(fd);
  EXPECT_TRUE(w) << (failed ? failed->message() : "");
  return file_bytes(p);
}

// A table of one TiledCellStMan column, its header and tile file 0 in a
// directory, grown and written as a flush grows and writes it.
class CellTable {
 public:
  CellTable(DataType type, bool big_endian, bool with_file) : type_(type), big_endian_(big_endian) {
    TsmHeader h;
    h.type_name = kTiledCellStMan;
    h.version = big_endian ? 1 : 2;  // as this system writes either byte order
    h.data_types = {type};
    h.hypercolumn = "map";
    h.ndim = 2;
    h.tile_shape = {4, 3};
    TsmHeaderExtras x;
    if (with_file) {
      x.slots.push_back({true, 1});
      h.files.push_back({0, 0});
    }
    write(h, x);
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path header_path() const { return dir() / header_file_name(0); }
  std::uint64_t nrow() const { return shapes_.size(); }
  const std::optional<Shape>& shape(std::uint64_t row) const { return shapes_[row]; }

  // Rows added, holding no array (their hypercubes empty).
  void add_rows(std::uint64_t n) {
    TsmHeaderExtras x;
    auto h = parse_tsm_header(file_bytes(header_path()), &x);
    ASSERT_TRUE(h);
    HeaderEdit e(*h, x, type_);
    e.set_nrow(h->nrow + n);
    auto b = e.bytes();
    ASSERT_TRUE(b);
    put_file(header_path(), *b);
    shapes_.resize(shapes_.size() + n);
  }

  // One flush writing the cells of `rows`: the streamed edit against the
  // whole-header one; the streamed result becomes the stored header.
  void flush(const std::vector<CellRows>& rows) {
    const Bytes stored = file_bytes(header_path());
    TsmHeaderExtras x;
    auto h = parse_tsm_header(stored, &x);
    ASSERT_TRUE(h);
    HeaderEdit whole(*h, x, type_);
    bool changed = false;
    for (const CellRows& r : rows) {
      // The whole-header route places runs of rows without a cell.
      for (std::uint64_t i = r.first; i < r.first + r.count;) {
        std::uint64_t j = i;
        while (j < r.first + r.count && h->cubes[j].cube_shape.empty()) ++j;
        if (j > i) {
          auto placed = whole.place(i, j - i, r.shape);
          ASSERT_TRUE(placed && *placed);
          changed = true;
        }
        i = std::max(j, i + 1);
      }
    }
    auto edit = CellHeaderEdit::plan(dir(), 0, stored, type_, nrow(), rows);
    ASSERT_TRUE(edit);
    ASSERT_EQ(edit->changed(), changed);
    const std::map<std::uint32_t, std::uint64_t> none;
    EXPECT_EQ(edit->tile_lengths(), changed ? whole.tile_lengths() : none);
    if (changed) {
      auto want = whole.bytes();
      ASSERT_TRUE(want);
      const Bytes got = streamed(*edit, dir() / "streamed");
      ASSERT_EQ(got, *want);
      put_file(header_path(), got);
      for (const auto& [number, length] : edit->tile_lengths()) {
        const fs::path tile = dir() / tile_file_name(0, number);
        if (!fs::exists(tile)) put_file(tile, {});
        if (fs::file_size(tile) < length) fs::resize_file(tile, length);
      }
    }
    for (const CellRows& r : rows)
      for (std::uint64_t i = r.first; i < r.first + r.count; ++i) shapes_[i] = r.shape;
    // Each cell where the reader of the result finds it.
    auto opened = TsmFile::open(dir(), 0, big_endian_);
    ASSERT_TRUE(opened) << opened.error().message();
    std::size_t k = 0;
    for (const CellRows& r : rows) {
      for (std::uint64_t i = r.first; i < r.first + r.count; ++i, ++k) {
        ASSERT_LT(k, edit->spots().size());
        const CellSpot& s = edit->spots()[k];
        EXPECT_EQ(s.row, i);
        auto placed = opened->cell_place(type_, i);
        ASSERT_TRUE(placed && *placed) << "row " << i;
        if (const auto* c = std::get_if<CellPlacement::Contiguous>(&(*placed)->where)) {
          EXPECT_EQ(std::tuple(s.offset, s.length, s.elements, s.file),
                    std::tuple(c->offset, c->length, c->count, c->file_number))
              << "row " << i;
        } else {
          EXPECT_EQ(s.length, 0u) << "row " << i;
          EXPECT_EQ(s.elements, 0u);
        }
      }
    }
    EXPECT_EQ(k, edit->spots().size());
  }

 private:
  void write(const TsmHeader& h, const TsmHeaderExtras& x) {
    auto b = write_tsm_header(h, x);
    ASSERT_TRUE(b);
    put_file(header_path(), *b);
    for (const TsmTileFile& f : h.files) put_file(dir() / tile_file_name(0, f.number), {});
  }

  testing::TempDir dir_;
  DataType type_;
  bool big_endian_;
  std::vector<std::optional<Shape>> shapes_;
};

struct Case {
  const char* name;
  DataType type;
  bool big_endian;
  bool with_file;
  std::vector<Shape> shapes;  // cycled through, a few rows each
};

class CellHeaderEditCase : public ::testing::TestWithParam<Case> {};

// Flush after flush: rows added, most written (shapes changing every few
// rows), some left without a cell and written later, some rewritten.
TEST_P(CellHeaderEditCase, StreamedEditIsTheWholeHeaderEdit) {
  const Case& c = GetParam();
  CellTable t(c.type, c.big_endian, c.with_file);
  std::uint64_t turn = 0;
  for (int f = 0; f < 6; ++f) {
    const std::uint64_t before = t.nrow();
    t.add_rows(20 + 7 * f);
    std::vector<CellRows> rows;
    const auto take = [&](std::uint64_t row, const Shape& shape) {
      if (!rows.empty() && rows.back().first + rows.back().count == row &&
          rows.back().shape == shape)
        ++rows.back().count;
      else
        rows.push_back({row, 1, shape});
    };
    for (std::uint64_t r = 0; r < t.nrow(); ++r) {
      if (r < before) {
        // Older rows: every fifth rewritten with its cell's shape, those
        // without a cell sometimes given one now.
        if (r % 5 == static_cast<std::uint64_t>(f) % 5) {
          if (t.shape(r))
            take(r, *t.shape(r));
          else
            take(r, c.shapes[r % c.shapes.size()]);
        }
        continue;
      }
      if (r % 9 == 4) continue;  // no cell yet
      take(r, c.shapes[(turn++ / 3) % c.shapes.size()]);
    }
    t.flush(rows);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CellHeaderEditCase,
    ::testing::Values(Case{"float_v2", DataType::Float, false, true, {{4, 64}, {4, 32}}},
                      Case{"float_v1", DataType::Float, true, true, {{4, 64}, {2, 3, 5}}},
                      Case{"bool_v2", DataType::Bool, false, true, {{3, 5}, {7}, {0, 2}}},
                      Case{"dcomplex_no_file", DataType::DComplex, false, false, {{2, 2}, {1}}},
                      Case{"short_v1_no_file", DataType::Short, true, false, {{5}, {0}, {3, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the streamed edit leaves to the whole-header route.
TEST(CellHeaderEdit, LeavesOtherHeadersAndMisfitCells) {
  CellTable t(DataType::Float, false, true);
  t.add_rows(4);
  t.flush({{0, 2, {4, 8}}});
  const Bytes stored = file_bytes(t.header_path());
  const auto plan = [&](DataType type, std::uint64_t nrow, std::vector<CellRows> rows) {
    return CellHeaderEdit::plan(t.dir(), 0, stored, type, nrow, rows).has_value();
  };
  EXPECT_TRUE(plan(DataType::Float, 4, {{1, 3, {4, 8}}}));
  // A stored cell of another element count, another type, rows beyond the
  // hypercubes, rows out of order.
  EXPECT_FALSE(plan(DataType::Float, 4, {{1, 1, {4, 9}}}));
  EXPECT_FALSE(plan(DataType::Double, 4, {{2, 1, {4, 8}}}));
  EXPECT_FALSE(plan(DataType::Float, 5, {{4, 1, {4, 8}}}));
  EXPECT_FALSE(plan(DataType::Float, 4, {{2, 1, {1}}, {1, 1, {4, 8}}}));
  // A tile file shorter than its cells.
  fs::resize_file(t.dir() / tile_file_name(0, 0), 10);
  EXPECT_FALSE(plan(DataType::Float, 4, {{0, 1, {4, 8}}}));
  // Not a TiledCellStMan.
  TsmHeaderSpec spec;
  spec.type_name = kTiledColumnStMan;
  spec.cell_shape = {4};
  spec.nrow = 4;
  spec.tile_file_length = 64;
  spec.data_type = DataType::Float;
  auto column = tsm_header(spec);
  ASSERT_TRUE(column);
  EXPECT_FALSE(
      CellHeaderEdit::plan(t.dir(), 0, *column, DataType::Float, 4, std::vector<CellRows>{{0, 1, {4}}}));
}

}  // namespace
}  // namespace tessaryl::tsm
