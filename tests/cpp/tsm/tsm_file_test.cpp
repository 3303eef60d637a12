/*
 * Tests the tiled managers' headers from single bytes up to real tables. Header images built field
 * by field go through parse_tsm_header and must give the expected structure or error, while
 * tsm_header output is compared with hand-laid bytes, with corpus files and with what the parser
 * reads back. Further tests check the tile layout chosen for a column and the check that
 * recognises it, then open managers from a temporary directory with tile files present, missing or
 * unreadable. The last group reads tiled columns of the corpus tables and skips itself when the
 * corpus is absent.
 */
#include "core/tsm/tsm_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/base/checked.hpp"
#include "core/datafile/buffer.hpp"
#include "core/objstream/error.hpp"
#include "core/ssm/cell_reader.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/table_dat.hpp"
#include "core/tsm/column_reader.hpp"
#include "core/tsm/tsm_format.hpp"
#include "testing/bytes.hpp"
#include "testing/corpus.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"
#include "tsm/tsm_image.hpp"

namespace tessaryl::tsm {
namespace {

namespace fs = std::filesystem;
using image::CubeEntry;
using image::FileEntry;
using image::HeaderImage;
using record::DataType;
using record::RecordValue;
using Bytes = std::vector<std::byte>;

// The first value that needs more than 32 bits, so a field cut to uint32 would lose it.
constexpr std::uint64_t k4G = std::uint64_t{1} << 32;

// --- Parsing across managers and TiledStMan versions ----------------------------------

struct VersionCase {
  const char* type;
  std::uint32_t version;
};

// Gives names such as TiledColumnStMan_v2, which keep to the letters, digits and underscores
// GoogleTest accepts.
std::string case_name(const ::testing::TestParamInfo<VersionCase>& i) {
  return std::string(i.param.type) + "_v" + std::to_string(i.param.version);
}

// A header using every optional field of its version: an absent tile-file
// slot, a uint32 and a uint64 file length, cubes of version 1 (uint32 offset)
// and 2 (uint64 offset) with IPosition versions 1 and 2.
HeaderImage rich_header(const VersionCase& c) {
  HeaderImage h;
  h.type = c.type;
  h.version = c.version;
  h.be_marker = true;
  h.seq = 7;
  // Version 3 has 64-bit counts, so its row count goes past 32 bits; cut to uint32 it would read
  // as 3.
  h.nrow = c.version >= 3 ? k4G + 3 : 10;
  h.outer_tile_shape = {4, 8};
  h.types = {DataType::Complex};
  h.hypercolumn = "TiledData";
  h.ndim = 2;
  h.files = {{.present = false},
             {.version = 1, .number = 1, .length = 100},
             {.version = 2, .number = 2, .length = k4G + 7}};
  // The second offset, 2^33, needs the uint64 field of a version 2 cube; read as uint32 it would
  // be 0.
  h.cubes = {
      {.version = 1, .extensible = false, .cube = {4, 6}, .tile = {4, 3}, .file = 1, .offset = 16},
      {.version = 2,
       .cube = {4, 4},
       .tile = {4, 4},
       .file = 2,
       .offset = k4G * 2,
       .ipos_version = 2}};
  h.default_tile = {4, 3};
  h.used = 2;
  // Rows 0-5 fill the 6 rows of cube 0 and rows 6-9 the 4 rows of cube 1, so the last rows of the
  // two intervals, 5 and 9, are at positions 5 and 3.
  h.row_map = {5, 9};
  h.cube_map = {0, 1};
  h.pos_map = {5, 3};
  return h;
}

TsmHeader expected_header(const HeaderImage& h) {
  TsmHeader e;
  e.type_name = h.type;
  // Column and cell managers carry an outer tile shape. The shape manager has a default tile shape
  // and the three row maps instead, so one group of fields is expected to be empty in either case.
  if (!h.shape()) e.tile_shape = h.outer_tile_shape;
  e.version = h.version;
  e.seq = h.seq;
  e.nrow = h.nrow;
  e.data_types = {DataType::Complex};
  e.hypercolumn = h.hypercolumn;
  e.ndim = h.ndim;
  // Files and cubes are fixed literals matching rich_header, so the two functions must change
  // together. The absent slot has no entry here, which puts file number 1 at index 0.
  e.files = {{1, 100}, {2, k4G + 7}};
  e.cubes = {{false, 2, {4, 6}, {4, 3}, 1, 16}, {true, 2, {4, 4}, {4, 4}, 2, k4G * 2}};
  if (h.shape()) {
    e.default_tile_shape = h.default_tile;
    e.row_map = h.row_map;
    e.cube_map = h.cube_map;
    e.position_map = h.pos_map;
  }
  return e;
}

class TsmHeaderVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(TsmHeaderVersions, ParsesEveryField) {
  const HeaderImage h = rich_header(GetParam());
  auto parsed = parse_tsm_header(h.bytes());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, expected_header(h));
}

TEST_P(TsmHeaderVersions, EveryTruncationFailsWithTheStreamError) {
  const Bytes full = rich_header(GetParam()).bytes();
  // Each prefix, from empty to one byte short, must be reported as an object-stream error, not
  // accepted with missing fields nor blamed on a type or length met along the way.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto parsed = parse_tsm_header(std::span(full).first(n));
    ASSERT_FALSE(parsed) << "prefix of " << n << " bytes parsed";
    EXPECT_EQ(parsed.error().kind(), TsmError::Kind::ObjectStream) << parsed.error().message();
  }
}

// Each manager is paired with each version, since the outer fields depend on the manager and the
// width of the counts on the version.
INSTANTIATE_TEST_SUITE_P(
    Tsm, TsmHeaderVersions,
    ::testing::Values(VersionCase{"TiledColumnStMan", 1}, VersionCase{"TiledColumnStMan", 2},
                      VersionCase{"TiledColumnStMan", 3}, VersionCase{"TiledShapeStMan", 1},
                      VersionCase{"TiledShapeStMan", 2}, VersionCase{"TiledShapeStMan", 3},
                      VersionCase{"TiledCellStMan", 1}, VersionCase{"TiledCellStMan", 2},
                      VersionCase{"TiledCellStMan", 3}),
    case_name);

TEST(TsmHeaderParse, BytesAfterTheLastFieldAreIgnored) {
  Bytes b = rich_header({"TiledShapeStMan", 2}).bytes();
  b.insert(b.end(), 5, std::byte{0xee});
  EXPECT_TRUE(parse_tsm_header(b));
}

// The used-row-map count limits what each block gives; a longer block's
// remaining elements are left unread.
TEST(TsmHeaderParse, BlocksReadUpToTheUsedCount) {
  struct Case {
    std::uint32_t used;
    std::vector<std::uint32_t> rows, cubes, pos;
    std::vector<std::uint32_t> want_rows, want_cubes, want_pos;
  };
  // The limit acts on each block separately. In the second case 5 used entries meet blocks of 2,
  // so both elements are taken. In the third, three rows go with two cubes, and the parser does
  // not reject the mismatch.
  const Case cases[] = {
      {1, {4, 9, 12}, {1, 1, 1}, {4, 2, 3}, {4}, {1}, {4}},
      {5, {4, 9}, {1, 2}, {4, 4}, {4, 9}, {1, 2}, {4, 4}},
      {3, {1, 2, 3}, {0, 0}, {1, 2, 3}, {1, 2, 3}, {0, 0}, {1, 2, 3}},  // kept as read
      {0, {1}, {1}, {1}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    HeaderImage h = rich_header({"TiledShapeStMan", 2});
    h.used = c.used;
    h.row_map = c.rows;
    h.cube_map = c.cubes;
    h.pos_map = c.pos;
    auto parsed = parse_tsm_header(h.bytes());
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->row_map, c.want_rows);
    EXPECT_EQ(parsed->cube_map, c.want_cubes);
    EXPECT_EQ(parsed->position_map, c.want_pos);
  }
}

struct BadCase {
  const char* name;
  // Damages one aspect of a header that otherwise parses, so the error must come from that change.
  std::function<void(HeaderImage&)> change;
  std::string message;  // empty: only the kind is checked
  TsmError::Kind kind;
};

TEST(TsmHeaderParse, BadHeadersEndInTheirErrors) {
  const BadCase cases[] = {
      {"outer name", [](HeaderImage& h) { h.type = "TiledFooStMan"; },
       R"(unexpected object type "TiledFooStMan", expected "TiledColumnStMan")",
       TsmError::Kind::UnexpectedType},
      {"inner name", [](HeaderImage& h) { h.inner_type = "DataManager"; },
       R"(unexpected object type "DataManager", expected "TiledStMan")",
       TsmError::Kind::UnexpectedType},
      {"block name",
       [](HeaderImage& h) {
         // Block objects occur in the shape manager's header, so the manager type has to change
         // too for the wrong block name to be met.
         h.type = "TiledShapeStMan";
         h.block_type = "Blob";
       },
       R"(unexpected object type "Blob", expected "Block")", TsmError::Kind::UnexpectedType},
      {"data type",
       [](HeaderImage& h) {
         // The first code is a known one and passes; the message must name the second.
         h.types = {5, 99};
       },
       "unknown DataType value 99", TsmError::Kind::UnknownDataType},
      {"record shorter than its header", [](HeaderImage& h) { h.cubes[1].record_length = 3; }, "",
       TsmError::Kind::BadObjectLength},
      {"IPosition version 3", [](HeaderImage& h) { h.cubes[0].ipos_version = 3; },
       "unsupported object version 3", TsmError::Kind::ObjectStream},
      // Enormous counts end in truncation after the bytes run out; nothing
      // is allocated up front for them.
      {"column count", [](HeaderImage& h) { h.type_count = 0xffffffff; }, "",
       TsmError::Kind::ObjectStream},
      {"tile-file count",
       [](HeaderImage& h) {
         // The count fields are 64 bits wide in version 3, so a value such as 2^62 can be written
         // at all.
         h.version = 3;
         h.file_count = std::uint64_t{1} << 62;
       },
       "", TsmError::Kind::ObjectStream},
      {"hypercube count",
       [](HeaderImage& h) {
         h.version = 3;
         h.cube_count = ~std::uint64_t{0};
       },
       "", TsmError::Kind::ObjectStream},
      {"block count",
       [](HeaderImage& h) {
         h.type = "TiledShapeStMan";
         // The used count has to be huge as well: it caps what is read from a block, and with a
         // small one the reading could end before the bytes do.
         h.used = 0xffffffff;
         h.block_count = 0xfffffff0;
       },
       "", TsmError::Kind::ObjectStream},
  };
  for (const BadCase& c : cases) {
    // Rebuilt for each case, so that one case's damage does not reach the next.
    HeaderImage h = rich_header({"TiledColumnStMan", 2});
    c.change(h);
    auto parsed = parse_tsm_header(h.bytes());
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().kind(), c.kind) << c.name << ": " << parsed.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(parsed.error().message(), c.message) << c.name;
    }
  }
}

TEST(TsmHeaderParse, ValuesRecordShorterThanItsHeader) {
  HeaderImage h = rich_header({"TiledColumnStMan", 2});
  h.cubes[1].record_length = 3;
  const Bytes b = h.bytes();
  // The second cube's values record: its length word precedes the name.
  const Bytes name = testing::bytes(std::string_view("\0\0\0\x06Record", 10));
  // Each cube's values record carries this name, so the second match belongs to cubes[1].
  // Searching again from first + 1 steps past the match already found.
  auto first = std::search(b.begin(), b.end(), name.begin(), name.end());
  auto second = std::search(first + 1, b.end(), name.begin(), name.end());
  ASSERT_NE(second, b.end());
  // The match starts at the name's own length word. The object's length word is the 4 bytes before
  // that, and its offset is the one the message reports.
  const auto at = static_cast<std::size_t>(second - b.begin()) - 4;
  auto parsed = parse_tsm_header(b);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "object \"Record\" at offset " + std::to_string(at) +
                                          " has length 3, shorter than its own header");
}

TEST(TsmHeaderParse, BadMagicKeepsTheStreamMessage) {
  Bytes b = rich_header({"TiledColumnStMan", 2}).bytes();
  // Clearing the first byte of 0xbebebebe leaves 0x00bebebe, the word the message must quote, at
  // offset 0.
  b[0] = std::byte{0};
  auto parsed = parse_tsm_header(b);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(),
            objstream::ObjectStreamError::bad_magic(0, 0x00bebebe).message());
}

// --- Header writer ------------------------------------------------------------------------

// Big-endian words and strings appended by hand, independent of the writer.
struct Be {
  Bytes b;
  Be& u32(std::uint32_t v) {
    // Shifts of 24, 16, 8 and 0 put the high byte first: 0x109 becomes 00 00 01 09. Returning the
    // object lets the fields be chained in file order.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::byte>(v >> s));
    return *this;
  }
  Be& u8(std::uint8_t v) {
    b.push_back(static_cast<std::byte>(v));
    return *this;
  }
  Be& str(std::string_view s) {
    // A length word, then the characters without a terminator, so the one-letter name H takes 5
    // bytes.
    u32(static_cast<std::uint32_t>(s.size()));
    for (char c : s) b.push_back(static_cast<std::byte>(c));
    return *this;
  }
  Be& empty_record() {
    // An object's length counts its own length word. Record takes 4 bytes for that, 10 for the
    // name and 4 for the version, then 26 (0x1a) for the whole RecordDesc and 4 for the last word:
    // 48 (0x30). RecordDesc itself is 4 + 14 + 4 + 4.
    return u32(0x30).str("Record").u32(1).u32(0x1a).str("RecordDesc").u32(2).u32(0).u32(1);
  }
};

TEST(TsmHeaderWriter, ColumnHeaderBytesAreExact) {
  TsmHeaderSpec s;
  s.type_name = kTiledColumnStMan;
  s.hypercolumn = "H";
  s.cell_shape = {2};
  s.nrow = 3;
  s.tile_file_length = 16;
  s.rows_per_tile = 2;
  s.seq = 7;
  s.data_type = DataType::Int;
  Be want;
  // The outer length 0x109 is 265 bytes: 28 for its own start, 33 (0x21) for the tile shape and
  // 204 (0xcc) for TiledStMan. The magic word before it is not counted. A field that changes size
  // has to be carried into both the inner and the outer length.
  want.u32(0xbebebebe).u32(0x109).str("TiledColumnStMan").u32(1);
  want.u32(0x21).str("IPosition").u32(1).u32(2).u32(2).u32(2);  // the tile shape
  want.u32(0xcc).str("TiledStMan").u32(2).u8(0);
  // Sequence number, row count, number of columns and the type code of Int.
  want.u32(7).u32(3).u32(1).u32(5);
  want.str("H").u32(0).u32(2);
  // One tile file: a presence byte, entry version 1, number 0 and a 32-bit length. 16 bytes are
  // one tile of 2 x 2 Int elements although 3 rows need two tiles; the writer stores the length it
  // is given.
  want.u32(1).u8(1).u32(1).u32(0).u32(16);
  want.u32(1);
  // One hypercube of version 1: the values record, the extensible flag and the axis count,
  // followed by cube shape [2, 3], tile shape [2, 2], file number 0 and offset 0.
  want.u32(1).empty_record().u8(1).u32(2);
  want.u32(0x21).str("IPosition").u32(1).u32(2).u32(2).u32(3);
  want.u32(0x21).str("IPosition").u32(1).u32(2).u32(2).u32(2);
  want.u32(0).u32(0);
  auto got = tsm_header(s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(testing::hex(*got), testing::hex(want.b));
}

// The shape manager of the corpus table was written by another program in
// exactly the form this writer produces.
TEST(TsmHeaderWriter, ShapeHeaderEqualsTheCorpusHeaderByteForByte) {
  const auto corpus = tessaryl::testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "no corpus";
  const fs::path f2 = *corpus / "vla_tdem0003.ms" / "table.f2";
  if (!fs::exists(f2)) GTEST_SKIP() << "no vla_tdem0003.ms";
  TsmHeaderSpec s;
  s.type_name = kTiledShapeStMan;
  s.hypercolumn = "TiledData";
  s.cell_shape = {4, 64};
  s.nrow = 1360;
  // 1360 rows in tiles of 512 make 3 tiles, each of 4 x 64 x 512 elements of 8 bytes, so 3 x
  // 1048576 bytes.
  s.tile_file_length = 3145728;
  s.rows_per_tile = 512;
  s.seq = 2;
  s.data_type = DataType::Complex;
  auto got = tsm_header(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::hex(*got), testing::hex(image::read_bytes(f2)));
}

// A column manager's header names the tile shape of its hypercube (cell
// axes and rows per tile) after the outer object's start, as the corpus
// column manager, written by another program, does byte for byte.
TEST(TsmHeaderWriter, ColumnHeaderEqualsTheCorpusHeaderByteForByte) {
  const auto corpus = tessaryl::testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "no corpus";
  const fs::path f6 = *corpus / "vla_tdem0003.ms" / "table.f6";
  if (!fs::exists(f6)) GTEST_SKIP() << "no vla_tdem0003.ms";
  TsmHeaderSpec s;
  s.type_name = kTiledColumnStMan;
  s.hypercolumn = "TiledUVW";
  s.cell_shape = {3};
  s.nrow = 1360;
  // Two tiles of 1024 rows hold the 1360 rows; each has 3 x 1024 doubles, 24576 bytes.
  s.tile_file_length = 49152;
  s.rows_per_tile = 1024;
  s.seq = 6;
  s.data_type = DataType::Double;
  auto got = tsm_header(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::hex(*got), testing::hex(image::read_bytes(f6)));
}

struct WriterCase {
  const char* name;
  const char* type;
  bool big_endian;
  std::vector<std::int64_t> shape;
  std::uint64_t nrow;
  std::uint64_t rows_per_tile;
  // Stored as given and not checked against the shapes, so the cases can use lengths that no real
  // column would have.
  std::uint64_t length;
  // Without a value the tile spans the whole cell shape.
  std::optional<std::vector<std::int64_t>> tile;
};

TEST(TsmHeaderWriter, ReadsBackAsWritten) {
  const WriterCase cases[] = {
      {"column le", kTiledColumnStMan, false, {4, 2}, 100, 30, 1000, std::nullopt},
      {"column be", kTiledColumnStMan, true, {3}, 5, 5, 120, std::nullopt},
      {"shape le", kTiledShapeStMan, false, {4, 64}, 1360, 512, 3145728, std::nullopt},
      {"shape be no rows", kTiledShapeStMan, true, {2}, 0, 7, 56, std::nullopt},
      {"explicit tile",
       kTiledShapeStMan,
       false,
       {8, 8},
       4,
       2,
       512,
       std::vector<std::int64_t>{4, 4}},
      {"4 GiB tile file", kTiledColumnStMan, false, {1}, 1, 1, k4G + 5, std::nullopt},
      {"no cell axes", kTiledColumnStMan, false, {}, 9, 9, 72, std::nullopt},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    TsmHeaderSpec s;
    s.type_name = c.type;
    s.hypercolumn = "Hyper";
    s.cell_shape = c.shape;
    s.nrow = c.nrow;
    s.rows_per_tile = c.rows_per_tile;
    s.tile_file_length = c.length;
    s.tile_shape = c.tile;
    s.seq = 3;
    s.data_type = DataType::Float;
    s.big_endian = c.big_endian;
    auto bytes = tsm_header(s);
    ASSERT_TRUE(bytes);
    auto h = parse_tsm_header(*bytes);
    ASSERT_TRUE(h) << h.error().message();
    const bool shape = std::string_view(c.type) == kTiledShapeStMan;
    EXPECT_EQ(h->type_name, c.type);
    // Big-endian headers are written as version 1, which has no byte-order byte, and little-endian
    // ones as version 2, which has one.
    EXPECT_EQ(h->version, c.big_endian ? 1u : 2u);
    EXPECT_EQ(h->seq, 3u);
    EXPECT_EQ(h->nrow, c.nrow);
    EXPECT_EQ(h->data_types, std::vector<DataType>{DataType::Float});
    EXPECT_EQ(h->ndim, static_cast<std::int32_t>(c.shape.size() + 1));
    const std::uint32_t number = shape ? 1 : 0;
    EXPECT_EQ(h->files, (std::vector<TsmTileFile>{{number, c.length}}));
    ASSERT_EQ(h->cubes.size(), shape ? 2u : 1u);
    // The row axis goes last: cells [4, 2] with 100 rows and 30 rows per tile give cube [4, 2,
    // 100] and tile [4, 2, 30].
    std::vector<std::int64_t> cube = c.shape, tile = c.tile.value_or(c.shape);
    cube.push_back(static_cast<std::int64_t>(c.nrow));
    tile.push_back(static_cast<std::int64_t>(c.rows_per_tile));
    EXPECT_EQ(h->cubes.back(), (TsmCube{true, static_cast<std::int32_t>(c.shape.size() + 1), cube,
                                        tile, static_cast<std::int32_t>(number), 0}));
    EXPECT_EQ(h->tile_shape, shape ? std::vector<std::int64_t>{} : tile);
    if (shape) {
      // Cube 0 of a shape manager is an empty entry without a file, so the data is in cube 1 and
      // the cube map points there.
      EXPECT_EQ(h->cubes[0], (TsmCube{false, 0, {}, {}, -1, 0}));
      EXPECT_EQ(h->default_tile_shape, tile);
      // Wraps around for zero rows, but the checks below then compare with the empty list. With
      // rows there is a single interval: 1360 rows end at row 1359, in cube 1, at position 1359.
      const auto last = static_cast<std::uint32_t>(c.nrow - 1);
      const std::vector<std::uint32_t> one = {last}, none = {};
      EXPECT_EQ(h->row_map, c.nrow ? one : none);
      EXPECT_EQ(h->cube_map, c.nrow ? std::vector<std::uint32_t>{1} : none);
      EXPECT_EQ(h->position_map, c.nrow ? one : none);
    }
  }
}

TEST(TsmHeaderWriter, RefusesWhatItsFieldsCannotHold) {
  struct Case {
    const char* name;
    std::function<void(TsmHeaderSpec&)> change;
    std::string message;
  };
  // 2^31 is refused although it would fit an unsigned word: the limit is that of a signed 32-bit
  // field. Cutting values down silently would turn 2^32 rows into 0.
  const Case cases[] = {
      {"row count", [](TsmHeaderSpec& s) { s.nrow = std::uint64_t{1} << 31; },
       "row count 2147483648 does not fit the tiled header's 32-bit field"},
      {"row count beyond uint32", [](TsmHeaderSpec& s) { s.nrow = k4G; },
       "row count 4294967296 does not fit the tiled header's 32-bit field"},
      {"cell extent",
       [](TsmHeaderSpec& s) {
         s.cell_shape = {2, std::int64_t{1} << 31};
       },
       "cell shape element 2147483648 does not fit the tiled header's 32-bit field"},
      {"negative extent", [](TsmHeaderSpec& s) { s.cell_shape = {-1}; },
       "cell shape element -1 does not fit the tiled header's 32-bit field"},
      {"tile extent", [](TsmHeaderSpec& s) { s.tile_shape = std::vector<std::int64_t>{k4G}; },
       "tile shape element 4294967296 does not fit the tiled header's 32-bit field"},
      {"rows per tile", [](TsmHeaderSpec& s) { s.rows_per_tile = k4G; },
       "rows per tile 4294967296 does not fit the tiled header's 32-bit field"},
      {"cell manager", [](TsmHeaderSpec& s) { s.type_name = kTiledCellStMan; },
       R"(unexpected object type "TiledCellStMan", expected "TiledColumnStMan")"},
  };
  for (const Case& c : cases) {
    TsmHeaderSpec s;
    s.type_name = kTiledColumnStMan;
    s.cell_shape = {2};
    s.nrow = 1;
    // Applied after the base values, or they would overwrite the type, shape or row count under
    // test.
    c.change(s);
    auto got = tsm_header(s);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// --- Layout -----------------------------------------------------------------------------

TEST(TsmLayout, TilesHoldWholeCells) {
  struct Case {
    std::vector<std::int64_t> shape;
    DataType type;
    std::uint64_t nrow;
    TileLayout want;
  };
  // Expected are rows per tile, tile count and tile bytes, with 524288 bytes as the size aimed at.
  // A cell of 100 Bools counts as 13 bytes when the rows are chosen, giving 40329, but is packed
  // as bits in the tile: (4032900 + 7) / 8 = 504113 bytes. For 4 doubles, 32 bytes, 16384 rows fit
  // and one row more needs a second tile. A cell of no bytes still gets a finite row count.
  const Case cases[] = {
      {{10, 10}, DataType::Bool, 5, {524288 / 13, 1, (100 * (524288 / 13) + 7) / 8}},
      {{4}, DataType::Double, 16385, {16384, 2, 16384 * 32}},
      {{2, 3}, DataType::Double, 5, {10922, 1, 10922 * 48}},
      {{600000}, DataType::UChar, 3, {1, 3, 600000}},         // a cell above 512 KiB: one per tile
      {{3}, DataType::Bool, 0, {524288, 1, 3 * 524288 / 8}},  // an empty column keeps one tile
      {{}, DataType::DComplex, 32768, {32768, 1, 524288}},    // no axes: one element
      {{0}, DataType::Int, 2, {524288, 1, 0}},
  };
  for (const Case& c : cases) {
    auto l = tsm_layout(c.shape, c.type, c.nrow);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(*l, c.want) << c.type.name() << " rows " << c.nrow;
  }
}

TEST(TsmLayout, RefusesOtherTypesAndOverflow) {
  auto s = tsm_layout(std::vector<std::int64_t>{2}, DataType::String, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsupported tiled element type String");
  // 2^40 x 2^30 is 2^70 elements, past 64 bits before the element size is even counted.
  const std::vector<std::int64_t> huge = {std::int64_t{1} << 40, std::int64_t{1} << 30};
  auto o = tsm_layout(huge, DataType::DComplex, 1);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().kind(), TsmError::Kind::LayoutOverflow);
}

TEST(TsmLayout, GrownHeaderUsesTheLayout) {
  const std::vector<std::int64_t> shape = {4};
  auto g = tsm_grown_header(kTiledShapeStMan, false, 5, "Hyper", DataType::Double, shape, 16385);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->shape);
  // 16385 rows need 2 tiles of 16384 cells of 32 bytes. The file length covers both in full,
  // 1048576 bytes, though the second tile holds one row.
  EXPECT_EQ(g->tile_file_length, 2u * 16384 * 32);
  auto h = parse_tsm_header(g->header);
  ASSERT_TRUE(h);
  EXPECT_TRUE(is_tessaryl_layout(*h, DataType::Double, shape));
  EXPECT_EQ(h->cubes[1].tile_shape, (std::vector<std::int64_t>{4, 16384}));

  // The layout's refusal must come through unchanged, with the same message tsm_layout gives.
  auto refused = tsm_grown_header(kTiledColumnStMan, false, 5, "Hyper", DataType::String, shape, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported tiled element type String");
}

TEST(TsmLayout, OwnLayoutOnlyForWhatThisWriterProduces) {
  const std::vector<std::int64_t> shape = {4, 2};
  // Goes through the writer and the parser, so each case starts from a header the writer really
  // makes. The value() calls rely on both steps succeeding for these inputs.
  auto own = [&](const char* type, std::uint64_t nrow) {
    return parse_tsm_header(
               tsm_grown_header(type, false, 0, "H", DataType::Float, shape, nrow).value().header)
        .value();
  };
  struct Case {
    const char* name;
    const char* type;
    std::uint64_t nrow;
    std::function<void(TsmHeader&)> change;
    bool want;
  };
  // The first three headers stay as made and must be recognised, the shape manager without rows
  // among them. Each later entry changes one aspect, which alone must be enough for a refusal.
  const Case cases[] = {
      {"column", kTiledColumnStMan, 9, [](TsmHeader&) {}, true},
      {"shape", kTiledShapeStMan, 9, [](TsmHeader&) {}, true},
      {"shape without rows", kTiledShapeStMan, 0, [](TsmHeader&) {}, true},
      {"two tile files", kTiledColumnStMan, 9,
       [](TsmHeader& h) {
         h.files.push_back({1, 0});
       },
       false},
      {"other file number", kTiledColumnStMan, 9, [](TsmHeader& h) { h.files[0].number = 1; },
       false},
      {"two cubes", kTiledColumnStMan, 9, [](TsmHeader& h) { h.cubes.push_back(h.cubes[0]); },
       false},
      {"offset", kTiledColumnStMan, 9, [](TsmHeader& h) { h.cubes[0].offset = 8; }, false},
      {"cube file", kTiledShapeStMan, 9, [](TsmHeader& h) { h.cubes[1].file_number = 0; }, false},
      {"tile smaller than a cell", kTiledColumnStMan, 9,
       [](TsmHeader& h) {
         // Cells are [4, 2], so a first tile extent of 2 splits each cell over two tiles.
         h.cubes[0].tile_shape = {2, 2, 9};
       },
       false},
      {"other rows per tile", kTiledColumnStMan, 9,
       [](TsmHeader& h) { h.cubes[0].tile_shape.back() = 3; }, false},
      {"cube rows", kTiledColumnStMan, 9, [](TsmHeader& h) { h.cubes[0].cube_shape.back() = 8; },
       false},
      {"two row intervals", kTiledShapeStMan, 9,
       [](TsmHeader& h) {
         // Rows 0-4 and 5-8 land in the same positions as with one interval. The header is still
         // refused, because the check is on the form the writer gives and not on where the rows
         // end up.
         h.row_map = {4, 8};
         h.cube_map = {1, 1};
         h.position_map = {4, 8};
       },
       false},
      {"position map", kTiledShapeStMan, 9, [](TsmHeader& h) { h.position_map = {7}; }, false},
  };
  for (const Case& c : cases) {
    TsmHeader h = own(c.type, c.nrow);
    c.change(h);
    EXPECT_EQ(is_tessaryl_layout(h, DataType::Float, shape), c.want) << c.name;
  }
  // The header is intact, but the element type asked about is not the one it was made for. Cells
  // of 8 floats get 16384 rows per tile, cells of 8 doubles 8192.
  EXPECT_FALSE(is_tessaryl_layout(own(kTiledColumnStMan, 9), DataType::Double, shape));
}

// --- Opening a manager --------------------------------------------------------------------

class TsmOpen : public ::testing::Test {
 protected:
  tessaryl::testing::TempDir dir;

  void write(const std::string& name, std::span<const std::byte> b) {
    image::write_bytes(dir.path() / name, b);
  }
  // Builds the path as the error messages show it, directory included.
  std::string path_text(const std::string& name) const { return (dir.path() / name).string(); }
};

TEST_F(TsmOpen, MapsEveryTileFileTheCubesName) {
  HeaderImage h;
  h.seq = 3;
  h.nrow = 4;
  // The order of first mention decides the order of tile_files(): file 2, then file 0. The third
  // cube names file 2 again and must share its entry.
  h.cubes = {{.cube = {2, 2}, .tile = {2, 2}, .file = 2},
             {.cube = {2, 2}, .tile = {2, 2}, .file = 0, .offset = 0},
             {.cube = {2, 0}, .tile = {2, 1}, .file = 2, .offset = 32}};
  write("table.f3", h.bytes());
  write("table.f3_TSM2", Bytes(32));
  write("table.f3_TSM0", Bytes(40));
  auto f = TsmFile::open(dir.path(), 3, false);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->tile_files().size(), 2u);
  EXPECT_EQ(f->tile_files()[0].number, 2u);
  EXPECT_EQ(f->tile_files()[1].number, 0u);
  // tile_file() takes the number from the file name, not an index: 0 gives the 40 bytes of
  // table.f3_TSM0, although index 0 is file 2 with 32 bytes. Number 1 is not mapped and gives size
  // 0.
  EXPECT_EQ(f->tile_file(0).size(), 40u);
  EXPECT_EQ(f->tile_file(1).size(), 0u);
  ASSERT_EQ(f->geometries().size(), 3u);
  // Geometries refer to their file by index into tile_files(), so cubes 0 and 2 give 0 for file 2
  // and cube 1 gives 1 for file 0.
  EXPECT_EQ(f->geometries()[0].file, std::optional<std::size_t>(0));
  EXPECT_EQ(f->geometries()[1].file, std::optional<std::size_t>(1));
  EXPECT_EQ(f->geometries()[2].file, std::optional<std::size_t>(0));
}

// A tile file may be missing while none of the cubes using it holds rows.
TEST_F(TsmOpen, MissingTileFiles) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> cube;
    bool opens;
  };
  const Case cases[] = {
      {"empty cube shape", {}, true},
      {"zero rows", {4, 0}, true},
      {"rows", {4, 3}, false},
  };
  for (const Case& c : cases) {
    HeaderImage h;
    h.type = "TiledShapeStMan";
    h.seq = 1;
    h.cubes = {{.ndim = 2, .cube = c.cube, .tile = {4, 1}, .file = 1}};
    // Each case rewrites the same header file, and the test creates no tile file at any point.
    write("table.f1", h.bytes());
    auto f = TsmFile::open(dir.path(), 1, false);
    ASSERT_EQ(bool(f), c.opens) << c.name;
    if (c.opens) {
      EXPECT_TRUE(f->tile_files().empty());
    } else {
      // The text after the path is the system's own message for a file that does not exist, as
      // Linux words it.
      EXPECT_EQ(f.error().message(), path_text("table.f1_TSM1") + ": No such file or directory");
      EXPECT_EQ(f.error().kind(), TsmError::Kind::File);
    }
  }
}

TEST_F(TsmOpen, MissingHeaderFile) {
  auto f = TsmFile::open(dir.path(), 4, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), path_text("table.f4") + ": No such file or directory");
}

TEST_F(TsmOpen, UnreadableTileFileIsAnError) {
  HeaderImage h;
  // The cube has no rows, so a missing file would be accepted. The path exists as a directory,
  // though, and that must not pass for a missing file.
  h.cubes = {{.cube = {2, 0}, .tile = {2, 1}, .file = 0}};
  write("table.f0", h.bytes());
  fs::create_directory(dir.path() / "table.f0_TSM0");
  auto f = TsmFile::open(dir.path(), 0, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), TsmError::Kind::File);
  // rfind with position 0 tests for a prefix; the system's wording after the path is left open.
  EXPECT_EQ(f.error().message().rfind(path_text("table.f0_TSM0") + ": ", 0), 0u)
      << f.error().message();
}

// --- The corpus -----------------------------------------------------------------------------

bool is_tiled(std::string_view type) {
  return type == kTiledColumnStMan || type == kTiledShapeStMan || type == kTiledCellStMan;
}

Result<table::TableDat, std::string> read_table_dat(const fs::path& dir) {
  auto buf = datafile::Buffer::open(dir / table::kTableDatFile);
  if (!buf) return Err(buf.error().message());
  auto t = table::parse_table_dat(buf->bytes());
  if (!t) return Err(t.error().message());
  return std::move(t).value();
}

// Row 0 of a StandardStMan scalar column, read through its own reader.
std::optional<record::RecordValue> ssm_cell(const fs::path& dir, std::string_view column) {
  // An unreadable table, an unknown column, another kind of manager and a failed read all give
  // nullopt, so the caller learns that there is no value but not why.
  auto t = read_table_dat(dir);
  if (!t) return std::nullopt;
  const auto& cols = t->desc.columns;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name != column) continue;
    const columnset::DataManager* dm = t->column_set.data_manager_of(i);
    if (!dm || !dm->standard_stman()) return std::nullopt;
    auto file = ssm::StandardStManFile::open(dir, dm->seq, t->big_endian);
    if (!file) return std::nullopt;
    // The reader wants the column's index among its own manager's columns, which can differ from i
    // once a table has several managers.
    auto reader = ssm::SsmColumnReader::make(
        *file, *dm->standard_stman(),
        static_cast<std::uint32_t>(*t->column_set.index_in_data_manager(i)), cols[i]);
    if (!reader) return std::nullopt;
    auto v = reader->read_cell(0);
    if (!v) return std::nullopt;
    return *v;
  }
  return std::nullopt;
}

template <class T>
bool all_finite(const std::vector<T>& v) {
  // The else branch needs real() and imag(), so this takes floating-point and complex elements,
  // the types its caller lets through. An empty vector counts as finite.
  for (const T& x : v) {
    if constexpr (std::is_floating_point_v<T>) {
      if (!std::isfinite(x)) return false;
    } else {
      if (!std::isfinite(x.real()) || !std::isfinite(x.imag())) return false;
    }
  }
  return true;
}

// Every tiled column of every corpus table opens and reads all rows.
TEST(TsmCorpus, EveryTiledColumnReadsAllRows) {
  const auto tables = tessaryl::testing::corpus_tables();
  if (tables.empty()) GTEST_SKIP() << "no corpus";
  // Tells a corpus whose tables have no tiled columns, which ends in a skip, from one whose
  // columns were really read.
  int columns_read = 0;
  for (const fs::path& dir : tables) {
    auto t = read_table_dat(dir);
    ASSERT_TRUE(t) << dir << ": " << t.error();
    for (const columnset::DataManager& dm : t->column_set.data_managers) {
      if (!is_tiled(dm.type_name)) continue;
      SCOPED_TRACE(dir.string() + " " + dm.type_name + " f" + std::to_string(dm.seq));
      auto f = TsmFile::open(dir, dm.seq, t->big_endian);
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->header().type_name, dm.type_name);
      for (std::size_t i = 0; i < t->desc.columns.size(); ++i) {
        // Columns are tied to their manager by sequence number, since one manager may hold several
        // of them.
        if (t->column_set.columns[i].seq != dm.seq) continue;
        const tabledesc::ColumnDesc& col = t->desc.columns[i];
        SCOPED_TRACE(col.name);
        const TsmColumnReader reader(*f, col);
        const std::uint64_t nrow = f->header().nrow;
        auto cells = reader.read_cells(0, nrow);
        ASSERT_TRUE(cells) << cells.error().message();
        ++columns_read;
        ASSERT_EQ(cells->size(), nrow);
        for (const record::RecordValue& v : *cells) {
          const record::ArrayValue* a = v.array();
          ASSERT_NE(a, nullptr);
          // An undefined cell has no axes and no elements.
          if (!a->shape.empty() || a->data.size() != 0)
            ASSERT_EQ(a->data.size(), checked_product<std::uint32_t>(a->shape).value());
          // Char columns come back as unsigned bytes; other types must match the array form of the
          // type the column declares.
          ASSERT_EQ(record::array_data_type(a->data.kind()), col.data_type == DataType::Char
                                                                 ? DataType(DataType::ArrayUChar)
                                                                 : *col.data_type.array_type());
          std::visit(
              [&](const auto& items) {
                using T = typename std::decay_t<decltype(items)>::value_type;
                if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, record::Complex> ||
                              std::is_same_v<T, record::DComplex>) {
                  // A failed assertion here leaves the lambda alone, so the loop still goes on to
                  // the next cell.
                  ASSERT_TRUE(all_finite(items));
                }
              },
              a->data.items);
        }
      }
    }
  }
  if (columns_read == 0) GTEST_SKIP() << "no tiled columns in the corpus";
}

// The VLA table's DATA cells have the shape its spectral window and
// polarisation subtables give, and its other tiled columns hold plausible
// values.
TEST(TsmCorpus, VlaColumnsAgreeWithTheSubtables) {
  const auto corpus = tessaryl::testing::corpus_dir();
  if (!corpus || !fs::exists(*corpus / "vla_tdem0003.ms" / "table.dat"))
    GTEST_SKIP() << "no vla_tdem0003.ms";
  const fs::path ms = *corpus / "vla_tdem0003.ms";
  // Both numbers come from subtables read through the standard manager's reader, so the expected
  // cell shape does not depend on the tiled code under test.
  auto nchan = ssm_cell(ms / "SPECTRAL_WINDOW", "NUM_CHAN");
  auto ncorr = ssm_cell(ms / "POLARIZATION", "NUM_CORR");
  ASSERT_TRUE(nchan && ncorr);
  ASSERT_TRUE(nchan->is<std::int32_t>() && ncorr->is<std::int32_t>());
  const auto chans = static_cast<std::uint32_t>(*nchan->get_if<std::int32_t>());
  const auto corrs = static_cast<std::uint32_t>(*ncorr->get_if<std::int32_t>());
  EXPECT_EQ(chans, 64u);
  EXPECT_EQ(corrs, 4u);

  auto t = read_table_dat(ms);
  ASSERT_TRUE(t);
  // A failure or an unknown name gives an empty list, which the row count check on each wanted
  // column turns into a test failure. The loops over WEIGHT, UVW, FLAG and DATA further down rely
  // on that check, as an empty list would run them zero times.
  auto column = [&](std::string_view name) -> std::vector<record::RecordValue> {
    for (std::size_t i = 0; i < t->desc.columns.size(); ++i) {
      if (t->desc.columns[i].name != name) continue;
      auto f = TsmFile::open(ms, t->column_set.columns[i].seq, t->big_endian);
      if (!f) return {};
      auto cells = TsmColumnReader(*f, t->desc.columns[i]).read_cells(0, t->nrow);
      return cells ? std::move(cells).value() : std::vector<record::RecordValue>{};
    }
    return {};
  };
  // Slowest axis first: 64 channels of 4 correlations, the reverse of the [4, 64] order in which
  // the tiled header lists its axes.
  const std::vector<std::uint32_t> cell = {chans, corrs};
  struct Want {
    const char* name;
    std::vector<std::uint32_t> shape;
    record::ArrayKind kind;
  };
  const Want wants[] = {
      {"DATA", cell, record::ArrayKind::Complex},
      {"FLAG", cell, record::ArrayKind::Bool},
      {"WEIGHT_SPECTRUM", cell, record::ArrayKind::Float},
      {"WEIGHT", {corrs}, record::ArrayKind::Float},
      {"SIGMA", {corrs}, record::ArrayKind::Float},
      {"UVW", {3}, record::ArrayKind::Double},
  };
  for (const Want& w : wants) {
    const auto cells = column(w.name);
    ASSERT_EQ(cells.size(), 1360u) << w.name;
    for (const record::RecordValue& v : cells) {
      ASSERT_EQ(v.array()->shape, w.shape) << w.name;
      ASSERT_EQ(v.array()->data.kind(), w.kind) << w.name;
    }
  }
  // Weights are positive; baselines are shorter than the Earth is wide.
  for (const record::RecordValue& v : column("WEIGHT"))
    for (float x : v.array()->data.as<float>()) ASSERT_GE(x, 0.0f);
  double longest = 0;
  for (const record::RecordValue& v : column("UVW")) {
    const auto& uvw = v.array()->data.as<double>();
    // The length of the three-element vector, so the bound below holds whatever the signs of the
    // single coordinates are.
    longest = std::max(longest, std::sqrt(uvw[0] * uvw[0] + uvw[1] * uvw[1] + uvw[2] * uvw[2]));
  }
  EXPECT_GT(longest, 0.0);
  // 1.3e7 metres is a little above the Earth's diameter of about 12.7 million. Numbers decoded
  // from the wrong place can be finite and still break this bound.
  EXPECT_LT(longest, 1.3e7);
  // Not every visibility is flagged, nor every one zero.
  std::uint64_t flagged = 0, nonzero = 0, total = 0;
  for (const record::RecordValue& v : column("FLAG"))
    for (bool b : v.array()->data.as<bool>()) flagged += b, ++total;
  for (const record::RecordValue& v : column("DATA"))
    for (const auto& c : v.array()->data.as<record::Complex>()) nonzero += c != record::Complex{};
  // Strictly less, so this also fails if no flags were read at all.
  EXPECT_LT(flagged, total);
  EXPECT_GT(nonzero, 0u);
  // FLAG_CATEGORY has a header but no hypercube with data; its description's
  // shape, as table.dat stores it, has no axes, so each row reads as an
  // undefined cell: no axes and no elements.
  const auto category = column("FLAG_CATEGORY");
  // Rows without stored data still count: the reader must give 1360 empty cells, while an empty
  // list would mean the column could not be read.
  ASSERT_EQ(category.size(), 1360u);
  for (const record::RecordValue& v : category)
    ASSERT_EQ(v, RecordValue(record::ArrayValue{{}, std::vector<bool>{}}));
}

}  // namespace
}  // namespace tessaryl::tsm
