/*
 * Builds the file image of an IncrementalStMan from value lists with build_ism_data and checks it
 * in two ways: by the bytes at known offsets, and by the values that IsmFile and IsmColumnReader
 * return once the image is on disk. The fixture joins both ends: reopen stores the image and opens
 * it, and read_back goes through reopen to decode the columns of a description. Refusals run from
 * a list of cases that compare the error kind and the whole message. The layout the numbers rest
 * on is a 512-byte header, buckets of 32768 bytes and then the index.
 */
#include "core/writable/ism/build_ism.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "core/datafile/buffer.hpp"
#include "core/ism/column_reader.hpp"
#include "core/ism/encode.hpp"
#include "core/ism/ism_file.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/table/table_dat.hpp"
#include "testing/corpus.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using tabledesc::TableDesc;
using Bytes = std::vector<std::byte>;
using Values = std::vector<std::vector<RecordValue>>;

ColumnDesc scalar(std::string name, DataType t) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  c.kind = ColumnKind::scalar(RecordValue());
  return c;
}

TableDesc table(std::vector<ColumnDesc> cols) {
  TableDesc d;
  // The name heads the expected error texts, as in "T: no value list" or "encode T.I: ", so
  // changing it breaks those comparisons.
  d.name = std::string(1, 'T');
  d.columns = std::move(cols);
  return d;
}

// Gives the manager all columns of the description in order, by a group of 0 to n-1. Tests that
// need another group, or carried columns, call build_ism_data themselves.
Result<Bytes, TableCreateError> build(const TableDesc& desc, const Values& values,
                                      std::uint64_t nrow) {
  std::vector<std::size_t> group(desc.columns.size());
  std::iota(group.begin(), group.end(), std::size_t{0});
  return build_ism_data(nrow, desc, values, group);
}

// Reads one little-endian word at an absolute offset of the image. There is no bounds check, so
// four bytes must follow `at`.
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return objstream::load<std::uint32_t>(b.data() + at, true);
}

class BuildIsm : public ::testing::Test {
 protected:
  // Writes the image as table.f0 and opens it.
  Result<ism::IsmFile, ism::IsmError> reopen(const Bytes& image) {
    // The name follows from sequence number 0, which the open below asks for. A second call in the
    // same test replaces the first image.
    testing::write_file(
        dir_.path() / "table.f0",
        std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
    return ism::IsmFile::open(dir_.path(), 0, false);
  }

  // Every column of `desc` read back from the image.
  Values read_back(const Bytes& image, const TableDesc& desc, std::uint64_t nrow) {
    auto file = reopen(image);
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // one. The failure is recorded here and the early return below keeps the missing file from
    // being used.
    EXPECT_TRUE(file) << file.error().message();
    Values out;
    if (!file) return out;
    for (std::uint32_t c = 0; c < desc.columns.size(); ++c) {
      // The reader is told the column's position within the manager, which equals its position in
      // `desc`. A caller must therefore pass a description holding just the manager's columns, in
      // group order.
      auto reader = ism::IsmColumnReader::make(*file, desc.columns[c], c);
      EXPECT_TRUE(reader);
      auto v = reader->read(0, nrow);
      EXPECT_TRUE(v) << v.error().message();
      // A failed read still adds an empty list, so the later columns keep their positions in the
      // comparison.
      out.push_back(v ? *v : std::vector<RecordValue>{});
    }
    return out;
  }

  testing::TempDir dir_;
};

TEST_F(BuildIsm, NoRowsNoBuckets) {
  const TableDesc desc = table({scalar("A", DataType::Int)});
  auto image = build(desc, {{}}, 0);
  ASSERT_TRUE(image) << image.error().message();
  const Bytes ix = ism::encode_ism_index(false, std::vector<std::uint64_t>{0}, {});
  // With no bucket between them, the index follows the 512-byte header directly.
  EXPECT_EQ(image->size(), 512 + ix.size());
  EXPECT_EQ(Bytes(image->begin() + 512, image->end()), ix);
  auto file = reopen(*image);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->header(), (ism::IsmHeader{5, false, 32768, 0, 0, 0, 0, -1}));
  // The row starts have one entry more than the bucket numbers, because the last one is the end of
  // the rows. Without rows that single end, 0, is what remains.
  EXPECT_EQ(file->index(), (ism::IsmIndex{{0}, {}}));
  EXPECT_EQ(file->index().bucket_for(0), std::nullopt);
}

TEST_F(BuildIsm, FiveThousandIntRows) {
  const TableDesc desc = table({scalar("A", DataType::Int)});
  std::vector<RecordValue> v;
  // Runs of three equal values, so the buckets hold far fewer runs than rows.
  for (std::int32_t r = 0; r < 5000; ++r) v.emplace_back(r / 3);
  auto image = build(desc, {v}, 5000);
  ASSERT_TRUE(image) << image.error().message();
  auto file = reopen(*image);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->header().nr_buckets, 2u);
  // Buckets are cut as if each row began a new run: 4 bytes for the value and 8 for its index
  // entry. After the leading word and the run count, (32768 - 8) / 12 gives 2730 rows, and the
  // second bucket takes the remaining 2270. The runs of three do not make a bucket take more rows.
  EXPECT_EQ(file->index(), (ism::IsmIndex{{0, 2730, 5000}, {0, 1}}));
  const Bytes ix =
      ism::encode_ism_index(false, file->index().row_starts, file->index().bucket_numbers);
  EXPECT_EQ(image->size(), 512 + 2 * 32768 + ix.size());
  EXPECT_EQ(read_back(*image, desc, 5000), Values{v});
}

// Pins the bucket layout byte by byte. The first word is the offset of the bucket's index, so 8 is
// the word itself plus one 4-byte value. The index then holds the run count, the starting rows and
// the value offsets, and 1000 equal rows take 20 bytes in all.
TEST_F(BuildIsm, EqualValuesTakeOneRun) {
  const TableDesc desc = table({scalar("A", DataType::Int)});
  auto image = build(desc, {std::vector<RecordValue>(1000, std::int32_t{7})}, 1000);
  ASSERT_TRUE(image);
  EXPECT_EQ(u32(*image, 512), 8u);       // word 0: one 4-byte value
  EXPECT_EQ(u32(*image, 512 + 4), 7u);   // the value
  EXPECT_EQ(u32(*image, 512 + 8), 1u);   // one run
  EXPECT_EQ(u32(*image, 512 + 12), 0u);  // at row 0
  EXPECT_EQ(u32(*image, 512 + 16), 0u);  // value offset 0
  EXPECT_EQ(u32(*image, 512 + 20), 0u);  // nothing after the index
}

// Every scalar type the writer takes, with runs of several lengths over
// several buckets, reads back as written; values of another kind come back
// converted to the column's type.
TEST_F(BuildIsm, EveryTypeRoundTrips) {
  const std::uint64_t nrow = 2500;  // two buckets at 13 columns
  struct Col {
    DataType type;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    RecordValue (*value)(std::uint64_t row);
  };
  // Several values lie where a wrong width or sign would show: the UShort column reaches 2499 * 20
  // = 49980, above the signed 16-bit range, the UInt column starts at 4e9, above the signed 32-bit
  // range, and the Int64 column reaches 49e12. Run lengths go from a single row (UShort) to 1000
  // rows (DComplex).
  const Col cols[] = {
      {DataType::Bool, [](std::uint64_t r) { return RecordValue(r % 7 < 3); }},
      {DataType::Char, [](std::uint64_t r) { return RecordValue(std::uint8_t(r / 5)); }},
      {DataType::UChar, [](std::uint64_t r) { return RecordValue(std::uint8_t(255 - r / 300)); }},
      {DataType::Short, [](std::uint64_t r) { return RecordValue(std::int16_t(-int(r / 2))); }},
      {DataType::UShort, [](std::uint64_t r) { return RecordValue(std::uint16_t(r * 20)); }},
      {DataType::Int, [](std::uint64_t r) { return RecordValue(std::int32_t(r / 100) - 3); }},
      {DataType::UInt,
       [](std::uint64_t r) { return RecordValue(std::uint32_t(4e9 + double(r % 2))); }},
      {DataType::Float, [](std::uint64_t r) { return RecordValue(float(r / 10) * 0.5f); }},
      {DataType::Double, [](std::uint64_t r) { return RecordValue(4.8e9 + double(r / 351)); }},
      {DataType::Complex,
       [](std::uint64_t r) { return RecordValue(record::Complex(float(r % 3), -1.0f)); }},
      {DataType::DComplex,
       [](std::uint64_t r) { return RecordValue(record::DComplex(1.0, double(r / 1000))); }},
      {DataType::Int64,
       [](std::uint64_t r) { return RecordValue(std::int64_t(r / 50) * 1'000'000'000'000); }},
      // Converted: an Int column given 64-bit values.
      {DataType::Int, [](std::uint64_t r) { return RecordValue(std::int64_t(r % 4)); }},
  };
  std::vector<ColumnDesc> descs;
  Values values(std::size(cols));
  for (std::size_t c = 0; c < std::size(cols); ++c) {
    descs.push_back(scalar(fmt::format("C{}", c), cols[c].type));
    for (std::uint64_t r = 0; r < nrow; ++r) values[c].push_back(cols[c].value(r));
  }
  const TableDesc desc = table(descs);
  auto image = build(desc, values, nrow);
  ASSERT_TRUE(image) << image.error().message();
  auto file = reopen(*image);
  ASSERT_TRUE(file);
  // Without a second bucket the test would not show that runs are started afresh across a bucket
  // boundary.
  EXPECT_GT(file->header().nr_buckets, 1u);

  Values want = values;
  // The last column was given 64-bit values but is declared Int, and the reader returns the
  // declared type. The expectation has to be narrowed the same way, or the comparison would fail
  // on type alone.
  for (RecordValue& v : want.back()) v = std::int32_t(*v.get_if<std::int64_t>());
  const Values got = read_back(*image, desc, nrow);
  // A stop here keeps the loop below from indexing past a shorter result.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t c = 0; c < want.size(); ++c) EXPECT_EQ(got[c], want[c]) << "column " << c;
}

// A manager without columns still has to account for the table's rows, so the index covers rows 0
// to 10 with one bucket that holds no values.
TEST_F(BuildIsm, ColumnsWithoutRowsLeaveEmptyBuckets) {
  const TableDesc desc = table({});
  auto image = build_ism_data(10, desc, {}, {});
  ASSERT_TRUE(image) << image.error().message();
  auto file = reopen(*image);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->index(), (ism::IsmIndex{{0, 10}, {0}}));
}

struct ErrorCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  TableDesc desc;
  Values values;
  std::uint64_t nrow;
  // Positions in the description of the columns the manager takes; they select the value lists
  // too.
  std::vector<std::size_t> group;
  TableCreateError::Kind kind;
  std::string message;
};

class BuildIsmErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BuildIsmErrors, Refused) {
  const ErrorCase& c = GetParam();
  // The group comes from the case and not from build(), which could not express a position beyond
  // the description.
  auto image = build_ism_data(c.nrow, c.desc, c.values, c.group);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), c.kind);
  EXPECT_EQ(image.error().message(), c.message);
}

ColumnDesc array_column() {
  ColumnDesc c = scalar("ARR", DataType::Int);
  // Only the kind differs from a plain Int column, so the refusal can come from nothing but the
  // kind.
  c.kind = ColumnKind::array();
  return c;
}

ColumnDesc record_column() {
  ColumnDesc c = scalar("REC", DataType::Record);
  c.kind = ColumnKind::record();
  return c;
}

// One row of 1171 DComplex columns needs 4 + 1171 * 28 bytes.
ErrorCase too_wide_row() {
  // The 28 bytes a column are 16 for the value and 12 for its run count, starting row and value
  // offset. The sum is 32792, which is 24 more than a bucket holds.
  std::vector<ColumnDesc> cols(1171, scalar("D", DataType::DComplex));
  ErrorCase c{"one_row_too_wide",
              table(cols),
              Values(1171, {record::DComplex(1, 2)}),
              1,
              {},
              TableCreateError::Kind::Io,
              "T: one row of the 1171 IncrementalStMan columns needs 32792 bytes, more than a "
              "bucket of 32768 holds"};
  // The group has to name all 1171 positions, which is why it is filled after the aggregate is
  // built.
  c.group.resize(1171);
  std::iota(c.group.begin(), c.group.end(), std::size_t{0});
  return c;
}

// The array, record, position and missing-list cases have no rows, so those checks must work on
// the description and the group alone. In the last case no columns leave 32768 - 4 = 32764 rows a
// bucket, and 2^60 rows round up to 35188667580481 buckets. That refusal has to come from the
// count, since no such image could be held in memory.
INSTANTIATE_TEST_SUITE_P(
    Ism, BuildIsmErrors,
    ::testing::Values(
        ErrorCase{"array_column",
                  table({array_column()}),
                  {{}},
                  0,
                  {0},
                  TableCreateError::Kind::NotScalar,
                  "column ARR is not a scalar column (array columns are not writable yet)"},
        ErrorCase{"record_column",
                  table({record_column()}),
                  {{}},
                  0,
                  {0},
                  TableCreateError::Kind::NotScalar,
                  "column REC is not a scalar column (array columns are not writable yet)"},
        ErrorCase{"string_column",
                  table({scalar("S", DataType::String)}),
                  {{"x"}},
                  1,
                  {0},
                  TableCreateError::Kind::Io,
                  "IncrementalStMan string column S is not writable yet"},
        ErrorCase{"row_count",
                  table({scalar("I", DataType::Int)}),
                  {{std::int32_t{1}}},
                  2,
                  {0},
                  TableCreateError::Kind::RowCountMismatch,
                  "value count 1 does not match row count 2 for column I"},
        ErrorCase{"position_beyond_description",
                  table({scalar("I", DataType::Int)}),
                  {{}},
                  0,
                  {1},
                  TableCreateError::Kind::Io,
                  "T: data-manager column position 1 is beyond the 1 columns of the description"},
        ErrorCase{"no_value_list",
                  table({scalar("I", DataType::Int)}),
                  {},
                  0,
                  {0},
                  TableCreateError::Kind::Io,
                  "T: no value list for column I at position 0 (0 lists)"},
        too_wide_row(),
        ErrorCase{"buckets_beyond_header",
                  table({}),
                  {},
                  std::uint64_t{1} << 60,
                  {},
                  TableCreateError::Kind::Io,
                  "T: 1152921504606846976 rows need 35188667580481 IncrementalStMan buckets, "
                  "more than its header can count"}),
    [](const auto& info) { return std::string(info.param.name); });

// The encoder's own message follows "encode {table}.{column}: ".
TEST(BuildIsmMessages, EncoderFailureNamesTheColumn) {
  const TableDesc desc = table({scalar("I", DataType::Int)});
  const Values values{{RecordValue("text")}};
  auto image = build_ism_data(1, desc, values, std::vector<std::size_t>{0});
  ASSERT_FALSE(image);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // encoder's own wording free.
  EXPECT_EQ(image.error().message().rfind("encode T.I: ", 0), 0u) << image.error().message();
}

// A description read from disk often has no name: the messages then open
// with the operation, never with an empty head.
TEST(BuildIsmMessages, AnUnnamedTableGivesEveryMessageAHead) {
  TableDesc desc = table({scalar("I", DataType::Int), scalar("F", DataType::Bool)});
  desc.name.clear();
  const Values values{{RecordValue("text")}, {RecordValue(true)}};
  auto encoded = build_ism_data(1, desc, values, std::vector<std::size_t>{0});
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message().rfind("encode I: ", 0), 0u) << encoded.error().message();

  // Stored values of a big-endian table that are not decoded.
  CarriedIsmColumn big;
  big.big_endian = true;
  big.width = 8;
  // A null entry marks a column that is encoded from its values, and a pointer one whose stored
  // bytes are to be taken over. The value list of such a column stays empty, which is why F has
  // none below although the table has one row.
  const std::vector<const CarriedIsmColumn*> carried{nullptr, &big};
  const Values ok_values{{RecordValue(std::int32_t{1})}, {}};
  auto image = build_ism_data(1, desc, ok_values, std::vector<std::size_t>{0, 1}, carried);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(),
            "writing IncrementalStMan data: the stored values of column F are big-endian and are "
            "not decoded, so a little-endian table cannot take them");
}

// The widest group that still fits one row per bucket is written.
TEST_F(BuildIsm, WidestRowThatFits) {
  // One column fewer than the refused case: 4 + 1170 * 28 = 32764 bytes, which leaves 4 bytes of
  // the bucket unused. A second row cannot join the first, so two rows need two buckets.
  std::vector<ColumnDesc> cols(1170, scalar("D", DataType::DComplex));
  const TableDesc desc = table(cols);
  Values values(1170, {record::DComplex(1, 2), record::DComplex(3, 4)});
  std::vector<std::size_t> group(1170);
  std::iota(group.begin(), group.end(), std::size_t{0});
  auto image = build_ism_data(2, desc, values, group);
  ASSERT_TRUE(image) << image.error().message();
  auto file = reopen(*image);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->index(), (ism::IsmIndex{{0, 1, 2}, {0, 1}}));
  // The last column in the second bucket is the cell furthest from the start, where an error in
  // adding up column offsets would be largest.
  auto v = file->read_cell(desc.columns[1169], 1169, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, RecordValue(record::DComplex(3, 4)));
}

// Every IncrementalStMan manager of the corpus, written again from its
// values, reads back the same values.
TEST_F(BuildIsm, CorpusManagersRoundTrip) {
  const std::vector<fs::path> tables = testing::corpus_tables();
  if (tables.empty()) GTEST_SKIP() << "no corpus beside the project";
  int managers = 0;
  for (const fs::path& dir : tables) {
    SCOPED_TRACE(dir.string());
    auto bytes = datafile::Buffer::open(dir / "table.dat");
    ASSERT_TRUE(bytes);
    auto t = parse_table_dat(bytes->bytes());
    ASSERT_TRUE(t);
    const columnset::ColumnSet& cs = t->column_set;
    for (const auto& dm : cs.data_managers) {
      if (dm.type_name != "IncrementalStMan") continue;
      auto file = ism::IsmFile::open(dir, dm.seq, t->big_endian);
      ASSERT_TRUE(file) << file.error().message();
      // The last row start is the end of the rows this manager holds.
      const std::uint64_t nrow = file->index().row_starts.back();
      // The lists are indexed by position in the whole table. Those of other managers' columns
      // stay empty, and the group keeps the builder from asking for them.
      Values values(t->desc.columns.size());
      std::vector<std::size_t> group;
      TableDesc desc;
      desc.name = t->desc.name;
      bool writable = true;
      // A first pass settles whether the manager can be written, before any of its values are
      // read.
      for (std::size_t c = 0; c < cs.columns.size(); ++c) {
        if (cs.columns[c].seq != dm.seq) continue;
        const ColumnDesc& col = t->desc.columns[c];
        // Array and String columns (which other writers store here) are not.
        writable = writable && col.kind.is_scalar() && col.data_type != DataType::String;
      }
      if (!writable) continue;
      for (std::size_t c = 0; c < cs.columns.size(); ++c) {
        if (cs.columns[c].seq != dm.seq) continue;
        group.push_back(c);
        // The size of the group after the push, less one, is the column's position within the
        // manager, which differs from `c` when the table has several managers.
        auto reader = ism::IsmColumnReader::make(*file, t->desc.columns[c],
                                                 static_cast<std::uint32_t>(group.size() - 1));
        ASSERT_TRUE(reader);
        auto v = reader->read(0, nrow);
        ASSERT_TRUE(v) << v.error().message();
        values[c] = *v;
        desc.columns.push_back(t->desc.columns[c]);
      }
      auto image = build_ism_data(nrow, t->desc, values, group);
      ASSERT_TRUE(image) << image.error().message();
      Values want;
      for (std::size_t c : group) want.push_back(values[c]);
      // `want` is in group order, matching `desc`. The new image is little-endian even when the
      // source table was not, and read_back opens it as such.
      EXPECT_EQ(read_back(*image, desc, nrow), want);
      ++managers;
    }
  }
  // Keeps the test from passing when the corpus has tables but no manager was rebuilt.
  EXPECT_GT(managers, 0);
}

}  // namespace
}  // namespace tessaryl::table
