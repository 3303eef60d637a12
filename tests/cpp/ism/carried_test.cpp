// Columns of an IncrementalStMan that are not decoded (array and String
// columns): their stored values are found by the bucket layout and carried
// through in-place updates and whole images unchanged.
#include "core/ism/carried.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ism/column_reader.hpp"
#include "core/ism/encode.hpp"
#include "core/ism/ism_file.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/encode.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "core/writable/ism/ism_update.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::ism {
namespace {

namespace fs = std::filesystem;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using ByteVec = std::vector<std::byte>;

ByteVec bytes_of(const std::string& s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

std::string text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

ColumnDesc int_column(std::string name) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = DataType::Int;
  c.kind = ColumnKind::scalar(RecordValue(std::int32_t{0}));
  return c;
}

ColumnDesc array_column(std::string name) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = DataType::Float;
  c.kind = ColumnKind::array();
  return c;
}

ColumnDesc string_column(std::string name) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = DataType::String;
  c.kind = ColumnKind::scalar(RecordValue(std::string()));
  return c;
}

ByteVec int_cell(std::int32_t v, bool be) {
  ByteVec b(4);
  objstream::store<std::int32_t>(b.data(), v, !be);
  return b;
}

// A file as another writer leaves it: one bucket of `bucket_size` bytes for
// the rows of `ints` (an Int column) beside a column whose values are given
// as stored bytes of any length, one a row.
class Carried : public ::testing::Test {
 protected:
  void write(const std::vector<std::int32_t>& ints, const std::vector<std::string>& values,
             bool be, std::uint32_t bucket_size = 4096) {
    ByteVec cells;
    for (std::int32_t v : ints) {
      const ByteVec c = int_cell(v, be);
      cells.insert(cells.end(), c.begin(), c.end());
    }
    stored_.clear();
    for (const std::string& s : values) stored_.push_back(bytes_of(s));
    std::vector<std::span<const std::byte>> spans(stored_.begin(), stored_.end());
    // The undecoded column first, as SIGMA leads "ISMData".
    const ColumnCells cols[] = {{{}, 0, spans}, {cells, 4}};
    auto bucket = encode_ism_bucket(be, bucket_size, ints.size(), cols);
    ASSERT_TRUE(bucket);
    ByteVec image = encode_ism_header({5, be, bucket_size, 1, 0, 0, 0, -1});
    image.resize(512);
    image.insert(image.end(), bucket->begin(), bucket->end());
    const ByteVec ix = encode_ism_index(be, std::vector<std::uint64_t>{0, ints.size()},
                                        std::vector<std::uint32_t>{0});
    image.insert(image.end(), ix.begin(), ix.end());
    std::FILE* f = std::fopen((dir_.path() / "table.f0").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
    std::fclose(f);
  }

  // Every row's carried value and Int value as the file holds them now.
  void expect(const std::vector<std::string>& values, const std::vector<std::int32_t>& ints,
              bool be) {
    auto file = IsmFile::open(dir_.path(), 0, be);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_EQ(file->index().row_starts.back(), ints.size());
    std::vector<Bytes> got;
    auto read = CarriedReader::make(*file, 2, 0).cells(0, values.size(), got);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t r = 0; r < values.size(); ++r) EXPECT_EQ(text(got[r]), values[r]) << r;
    const ColumnDesc a = int_column("A");
    auto reader = IsmColumnReader::make(*file, a, 1);
    ASSERT_TRUE(reader);
    auto v = reader->read(0, ints.size());
    ASSERT_TRUE(v) << v.error().message();
    for (std::size_t r = 0; r < ints.size(); ++r) EXPECT_EQ((*v)[r], RecordValue(ints[r])) << r;
  }

  testing::TempDir dir_;
  std::vector<ByteVec> stored_;
};

// Values of different lengths are found from the offsets around them: each
// ends where the next value of any column starts, the last one where the
// bucket index starts.
TEST_F(Carried, ValuesAreFoundByTheLayout) {
  for (const bool be : {false, true}) {
    const std::vector<std::string> values{"abc", "abc", "longer value", "y", "x", "x", "last!"};
    const std::vector<std::int32_t> ints{1, 2, 2, 2, 3, 3, 4};
    write(ints, values, be);
    expect(values, ints, be);
    auto file = IsmFile::open(dir_.path(), 0, be);
    ASSERT_TRUE(file);
    const CarriedReader reader = CarriedReader::make(*file, 2, 0);
    auto widest = reader.max_width();
    ASSERT_TRUE(widest);
    EXPECT_EQ(*widest, 12u);
    auto last = reader.last_value(values.size());
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(text(**last), "last!");
    auto middle = reader.last_value(3);
    ASSERT_TRUE(middle && *middle);
    EXPECT_EQ(text(**middle), "longer value");
  }
}

// An in-place update writes the decoded column and adds rows; the carried
// column keeps every stored value and new rows repeat its last one, through
// re-encoded and appended buckets alike.
TEST_F(Carried, UpdatesKeepTheStoredValues) {
  for (const bool be : {false, true}) {
    for (const ColumnDesc& undecoded : {array_column("S"), string_column("S")}) {
      std::vector<std::string> values{"sixteen bytes..!", "sixteen bytes..!", "another 16 bytes"};
      std::vector<std::int32_t> ints{7, 8, 9};
      write(ints, values, be, 512);
      const std::vector<ColumnDesc> cols{undecoded, int_column("A")};
      const std::uint64_t grown = 100;  // several buckets of 512 bytes
      std::vector<std::vector<grow::IsmChangedCell>> changes(2);
      changes[1].push_back({1, int_cell(-5, be)});
      changes[1].push_back({60, int_cell(42, be)});
      auto r = grow::ism_update(dir_.path(), 0, be, cols, 3, grown, changes, false);
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(*r);
      ints[1] = -5;
      ints.resize(grown, 0);
      ints[60] = 42;
      values.resize(grown, values.back());
      expect(values, ints, be);
      auto file = IsmFile::open(dir_.path(), 0, be);
      ASSERT_TRUE(file);
      EXPECT_GT(file->header().nr_buckets, 2u);
    }
  }
}

// A change of a carried column cannot be made; the update leaves the file.
TEST_F(Carried, ChangesOfACarriedColumnAreLeftToTheCaller) {
  write({1, 2}, {"aaaa", "bbbb"}, false);
  const std::vector<ColumnDesc> cols{array_column("S"), int_column("A")};
  std::vector<std::vector<grow::IsmChangedCell>> changes(2);
  changes[0].push_back({0, bytes_of("cccc")});
  auto r = grow::ism_update(dir_.path(), 0, false, cols, 2, 2, changes, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  expect({"aaaa", "bbbb"}, {1, 2}, false);
}

// A whole image takes carried values as they come; an image of no rows
// keeps them in a bucket at its row 0, which covers no row, for rows to come.
TEST_F(Carried, ImagesCarryValuesAndKeepThemWithoutRows) {
  tabledesc::TableDesc desc;
  desc.name = "T";
  desc.columns = {array_column("S"), int_column("A")};
  const std::vector<std::size_t> group{0, 1};
  const ByteVec kept = bytes_of("kept-value");
  for (const std::uint64_t nrow : {std::uint64_t{0}, std::uint64_t{5000}}) {
    table::CarriedIsmColumn carried;
    carried.width = 10;
    carried.last = kept;
    carried.cells = [&](std::uint64_t first, std::uint64_t end,
                        std::vector<std::span<const std::byte>>& out) -> Result<void, std::string> {
      for (std::uint64_t r = first; r < end; ++r)
        out.emplace_back(kept.data(), r % 3 == 0 ? 4 : kept.size());
      return ok;
    };
    std::vector<std::vector<RecordValue>> values(2);
    for (std::uint64_t r = 0; r < nrow; ++r) values[1].emplace_back(std::int32_t(r / 7));
    const table::CarriedIsmColumn* from[] = {&carried, nullptr};
    auto image = table::build_ism_data(nrow, desc, values, group, from);
    ASSERT_TRUE(image) << image.error().message();
    std::FILE* f = std::fopen((dir_.path() / "table.f0").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(image->data(), 1, image->size(), f);
    std::fclose(f);

    auto file = IsmFile::open(dir_.path(), 0, false);
    ASSERT_TRUE(file) << file.error().message();
    const CarriedReader reader = CarriedReader::make(*file, 2, 0);
    if (nrow == 0) {
      EXPECT_EQ(file->index().row_starts, (std::vector<std::uint64_t>{0, 0}));
      EXPECT_EQ(file->index().bucket_numbers, (std::vector<std::uint32_t>{0}));
    } else {
      std::vector<Bytes> got;
      ASSERT_TRUE(reader.cells(0, nrow, got));
      for (std::uint64_t r = 0; r < nrow; ++r)
        ASSERT_EQ(text(got[r]), r % 3 == 0 ? "kept" : "kept-value") << r;
      std::vector<std::vector<grow::IsmChangedCell>> none;
      ASSERT_TRUE(grow::ism_update(dir_.path(), 0, false, desc.columns, nrow, nrow + 1, none,
                                   false));
    }
    auto last = reader.last_value(nrow);
    ASSERT_TRUE(last && *last);
    // Row 4999 holds the whole value, as does the bucket of no rows.
    EXPECT_EQ(text(**last), "kept-value");
  }
}

// The images of tables without undecoded columns are what they always were.
TEST_F(Carried, ImagesWithoutCarriedColumnsAreUnchanged) {
  tabledesc::TableDesc desc;
  desc.name = "T";
  desc.columns = {int_column("A")};
  const std::vector<std::size_t> group{0};
  std::vector<std::vector<RecordValue>> values(1);
  for (int r = 0; r < 3000; ++r) values[0].emplace_back(std::int32_t(r % 5));
  auto plain = table::build_ism_data(3000, desc, values, group);
  const table::CarriedIsmColumn* none[] = {nullptr};
  auto with = table::build_ism_data(3000, desc, values, group, none);
  ASSERT_TRUE(plain && with);
  EXPECT_EQ(*plain, *with);
  values[0].clear();
  auto empty = table::build_ism_data(0, desc, values, group);
  ASSERT_TRUE(empty);
  auto file_empty = [&] {
    std::FILE* f = std::fopen((dir_.path() / "table.f0").c_str(), "wb");
    std::fwrite(empty->data(), 1, empty->size(), f);
    std::fclose(f);
    return IsmFile::open(dir_.path(), 0, false);
  }();
  ASSERT_TRUE(file_empty);
  EXPECT_EQ(file_empty->header().nr_buckets, 0u);
}

// Offsets outside the value area are refused, not read.
TEST_F(Carried, OffsetsOutsideTheValueAreaAreRefused) {
  write({1, 2}, {"aaaa", "bbbb"}, false);
  const fs::path path = dir_.path() / "table.f0";
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  // Word 0 of the bucket: the value area ends after 4 bytes, before the
  // second value of S and the values of A.
  std::byte word[4];
  objstream::store<std::uint32_t>(word, 8, true);
  std::fseek(f, 512, SEEK_SET);
  std::fwrite(word, 1, 4, f);
  std::fclose(f);
  auto file = IsmFile::open(dir_.path(), 0, false);
  ASSERT_TRUE(file);
  std::vector<Bytes> got;
  EXPECT_FALSE(CarriedReader::make(*file, 2, 0).cells(0, 2, got));
}

}  // namespace
}  // namespace tessaryl::ism
