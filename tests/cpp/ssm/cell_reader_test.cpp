// The StandardStMan writer and reader together: images written whole read
// back cell for cell, and the StandardStMan columns of real tables written
// by other software decode with plausible values.
#include "core/ssm/cell_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/base/utf8.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/table/table_dat.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "testing/corpus.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::ssm {
namespace {

namespace fs = std::filesystem;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;

// Describes a column held by StandardStMan. A maxlen of 0 sets no fixed length; only "sf" below
// passes one, 10. The scalar kind gets an empty RecordValue and is a starting point: array() and
// the "rec" column replace it afterwards.
ColumnDesc scalar(const char* name, DataType t, std::int32_t maxlen = 0) {
  ColumnDesc c;
  c.name = name;
  c.dm_type = c.dm_group = "StandardStMan";
  c.data_type = t;
  c.maxlen = maxlen;
  c.kind = ColumnKind::scalar(RecordValue());
  return c;
}

// Builds on scalar() and swaps the kind. Without a shape, ndim becomes -1, so cells may differ in
// shape from row to row; {3, 2} gives ndim 2.
ColumnDesc array(const char* name, DataType t, std::optional<std::vector<std::int64_t>> shape,
                 bool direct) {
  ColumnDesc c = scalar(name, t);
  c.kind = ColumnKind::array();
  c.shape = std::move(shape);
  // Reads c.shape rather than the parameter, which was moved from on the line above.
  c.ndim = c.shape ? static_cast<std::int32_t>(c.shape->size()) : -1;
  c.option = direct ? kOptionDirect : 0;
  return c;
}

// Cycles through the alphabet from a position set by the seed, so neighbouring rows get different
// text and a shifted read shows up. Seed 1 with n = 3 gives "bcd"; seed 'q' (113) starts at 113 %
// 26 = 9, the letter 'j'. A length of 0 gives an empty string.
std::string text_of_length(std::size_t n, char seed) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (seed + i) % 26);
  return s;
}

// Writes the images of one data manager (sequence number 0) into `dir`.
void write_images(const fs::path& dir, const table::SsmImages& img) {
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on to open
  // whatever was written.
  ASSERT_TRUE(datafile::write_atomic(dir / "table.f0", img.data));
  // The second file exists only when the writer produced an array image, so the optional must be
  // tested before it is dereferenced.
  if (img.array_file) {
    ASSERT_TRUE(datafile::write_atomic(dir / "table.f0i", *img.array_file));
  }
}

TEST(SsmRoundTrip, EveryCellKindReadsBackAsWritten) {
  constexpr std::uint64_t kRows = 70;  // three data buckets, the last one partial
  tabledesc::TableDesc desc;
  desc.name = "T";
  // The order matters: values[i] below is filled by position for column i, and the reader is later
  // made with the same index.
  desc.columns = {
      scalar("b", DataType::Bool),          scalar("uc", DataType::UChar),
      scalar("sh", DataType::Short),        scalar("us", DataType::UShort),
      scalar("i", DataType::Int),           scalar("ui", DataType::UInt),
      scalar("i64", DataType::Int64),       scalar("f", DataType::Float),
      scalar("d", DataType::Double),        scalar("c", DataType::Complex),
      scalar("dc", DataType::DComplex),     scalar("s", DataType::String),
      scalar("sf", DataType::String, 10),   scalar("rec", DataType::Record),
      array("ad", DataType::Double, std::vector<std::int64_t>{3, 2}, true),
      array("ab", DataType::Bool, std::vector<std::int64_t>{5}, true),
      array("ai", DataType::Int, std::nullopt, false),
      array("as", DataType::String, std::nullopt, false),
  };
  // Column 13 is "rec"; scalar() gave it a scalar kind, which has to become the record kind before
  // the writer sees it.
  desc.columns[13].kind = ColumnKind::record();
  std::vector<std::vector<RecordValue>> values(desc.columns.size());
  // Used in turn by r % 5, so the 70 rows hold each length 14 times, from empty to 300 bytes.
  const std::size_t string_lengths[] = {0, 3, 8, 9, 300};
  for (std::uint64_t r = 0; r < kRows; ++r) {
    // A signed copy of the row number. Negating r or subtracting 35 from it would wrap around,
    // because r is unsigned.
    const auto k = static_cast<std::int64_t>(r);
    values[0].emplace_back(r % 3 == 0);
    // Wraps past 255: row 36 stores 252 and row 37 stores 259 - 256 = 3.
    values[1].emplace_back(static_cast<std::uint8_t>(r * 7));
    values[2].emplace_back(static_cast<std::int16_t>(-k * 100));
    // Reaches 62100 in row 69, above the signed 16-bit maximum, so reading the column as signed
    // would fail from row 37 on.
    values[3].emplace_back(static_cast<std::uint16_t>(r * 900));
    values[4].emplace_back(static_cast<std::int32_t>(-k * 100000));
    // The largest value, 69 * 60000000 = 4140000000, still fits 32 unsigned bits but no longer
    // fits a signed int.
    values[5].emplace_back(static_cast<std::uint32_t>(r * 60000000u));
    // The low 32 bits are all zero, so a reader that loses the upper half returns 0 for each row.
    values[6].emplace_back(k << 40);
    values[7].emplace_back(static_cast<float>(k) / 4);
    values[8].emplace_back(std::pow(10.0, k - 35));
    values[9].emplace_back(record::Complex(static_cast<float>(k), -1.5f));
    values[10].emplace_back(record::DComplex(0.25 * k, 1e300));
    values[11].emplace_back(text_of_length(string_lengths[r % 5], static_cast<char>(r)));
    // Lengths run from 0 to 10 and so never exceed the maxlen of 10; the values can be compared
    // whole.
    values[12].emplace_back(text_of_length(r % 11, static_cast<char>(r)));
    record::TableRecord rec;
    if (r % 4 != 0) rec.set("n", static_cast<std::int32_t>(k));  // empty records too
    if (r % 4 == 3) rec.set("long", text_of_length(500, 'q'));
    values[13].emplace_back(rec);
    std::vector<double> d6(6);
    for (int e = 0; e < 6; ++e) d6[e] = k * 10.0 + e;
    // The cell's shape is {2, 3} where the column descriptor says {3, 2}: cells list their axes in
    // the reverse order of the descriptor.
    values[14].emplace_back(ArrayValue{{2, 3}, d6});
    values[15].emplace_back(
        ArrayValue{{5}, std::vector<bool>{r % 2 == 0, true, false, r % 5 == 0, true}});
    // Parsed as (r % 4) * 3 elements: row 6 gets 6 integers with shape {2, 3}. Multiples of 4 have
    // no elements and take the one-axis shape {0}, not {0, 3}, since that is the form expected
    // back.
    std::vector<std::int32_t> ints(r % 4 * 3, static_cast<std::int32_t>(k));
    values[16].emplace_back(r % 4 == 0 ? ArrayValue{{0}, std::vector<std::int32_t>{}}
                                       : ArrayValue{{static_cast<std::uint32_t>(r % 4), 3}, ints});
    // String arrays, one of them far larger than a string bucket.
    const std::size_t n = r == 40 ? 400 : r % 3;
    std::vector<std::string> strs;
    for (std::size_t e = 0; e < n; ++e) strs.push_back(text_of_length(e % 40, 'k'));
    values[17].emplace_back(ArrayValue{{static_cast<std::uint32_t>(n)}, strs});
  }
  // Lists the descriptor columns that go into this data manager. Here it is all of them in order,
  // so a column's index in the table equals its index in the manager.
  std::vector<std::size_t> group(desc.columns.size());
  for (std::size_t i = 0; i < group.size(); ++i) group[i] = i;
  auto img = table::build_ssm_data(kRows, "StandardStMan", desc, values, group);
  ASSERT_TRUE(img) << img.error().message();
  ASSERT_TRUE(img->array_file);

  testing::TempDir dir;
  write_images(dir.path(), *img);
  auto file = StandardStManFile::open(dir.path(), 0, false);
  ASSERT_TRUE(file) << file.error().message();
  for (std::uint32_t c = 0; c < desc.columns.size(); ++c) {
    SCOPED_TRACE(desc.columns[c].name);
    auto reader = SsmColumnReader::make(*file, img->blob, c, desc.columns[c]);
    ASSERT_TRUE(reader);
    auto cells = reader->read_cells(0, kRows);
    ASSERT_TRUE(cells) << cells.error().message();
    for (std::uint64_t r = 0; r < kRows; ++r) {
      RecordValue want = values[c][r];
      // The writer keeps the first maxlen bytes of a fixed-length string.
      EXPECT_EQ((*cells)[r], want) << "row " << r;
      // Reading a single cell must agree with the bulk read of the same row.
      auto one = reader->read_cell(r);
      ASSERT_TRUE(one) << one.error().message();
      EXPECT_EQ(*one, (*cells)[r]) << "row " << r;
    }
    // Row numbers start at 0, so kRows is the first row past the end. It must give an error rather
    // than a value, with exactly this message.
    auto past = reader->read_cell(kRows);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "row 70 not covered by any indexed bucket");
  }
}

// Hands the writer values whose type differs from the column's, next to ones that already match.
// The numbers are exactly representable in the target type, so plain equality works after
// conversion.
TEST(SsmRoundTrip, ConvertedValuesReadBackInTheColumnsType) {
  tabledesc::TableDesc desc;
  desc.columns = {scalar("d", DataType::Double),
                  array("ad", DataType::Double, std::vector<std::int64_t>{2}, true),
                  array("af", DataType::Float, std::nullopt, false)};
  const std::vector<std::vector<RecordValue>> values = {
      {RecordValue(3), RecordValue(2.5f)},
      {ArrayValue{{2}, std::vector<std::int32_t>{1, -2}}, ArrayValue{{2}, std::vector<double>{3, 4}}},
      {ArrayValue{{1}, std::vector<std::int64_t>{7}}, ArrayValue{{1}, std::vector<float>{0.5f}}}};
  const std::size_t group[] = {0, 1, 2};
  auto img = table::build_ssm_data(2, "SSM", desc, values, group);
  ASSERT_TRUE(img) << img.error().message();
  testing::TempDir dir;
  write_images(dir.path(), *img);
  auto file = StandardStManFile::open(dir.path(), 0, false);
  ASSERT_TRUE(file);
  // The same numbers in the column's own type: int 3 becomes double 3.0, and int64 7 in "af"
  // becomes float 7.
  const std::vector<std::vector<RecordValue>> want = {
      {RecordValue(3.0), RecordValue(2.5)},
      {ArrayValue{{2}, std::vector<double>{1, -2}}, ArrayValue{{2}, std::vector<double>{3, 4}}},
      {ArrayValue{{1}, std::vector<float>{7}}, ArrayValue{{1}, std::vector<float>{0.5f}}}};
  for (std::uint32_t c = 0; c < 3; ++c) {
    auto cells = SsmColumnReader::make(*file, img->blob, c, desc.columns[c])->read_cells(0, 2);
    ASSERT_TRUE(cells) << cells.error().message();
    EXPECT_EQ(*cells, want[c]) << desc.columns[c].name;
  }
}

// ---------------------------------------------------------------------------
// Tables that other software wrote

struct CorpusColumn {
  std::string table;
  const ColumnDesc* desc;
  std::vector<RecordValue> cells;
};

// Compares the extension exactly, so "x.ms" matches while a subtable directory such as
// "x.ms/ANTENNA" does not.
bool is_main_ms(const fs::path& dir) { return dir.extension() == ".ms"; }

TEST(SsmCorpus, EveryStandardStManColumnDecodesPlausibly) {
  const std::vector<fs::path> tables = testing::corpus_tables();
  if (tables.empty()) GTEST_SKIP() << "no corpus beside the project";
  int columns_read = 0;
  for (const fs::path& dir : tables) {
    SCOPED_TRACE(dir.string());
    auto bytes = datafile::Buffer::open(dir / "table.dat");
    ASSERT_TRUE(bytes);
    auto t = table::parse_table_dat(bytes->bytes());
    ASSERT_TRUE(t) << t.error().message();
    const columnset::ColumnSet& cs = t->column_set;
    // Gathers the cells of one table across its data managers, so that the checks after the loop
    // can compare columns stored by different ones.
    std::map<std::string, std::vector<RecordValue>> by_name;
    for (const auto& dm : cs.data_managers) {
      if (dm.type_name != "StandardStMan") continue;
      const columnset::StandardStMan* blob = dm.standard_stman();
      ASSERT_TRUE(blob);
      auto file = StandardStManFile::open(dir, dm.seq, t->big_endian);
      ASSERT_TRUE(file) << file.error().message();
      for (std::size_t c = 0; c < cs.columns.size(); ++c) {
        if (cs.columns[c].seq != dm.seq) continue;
        const ColumnDesc& col = t->desc.columns[c];
        SCOPED_TRACE(col.name);
        // The reader and column_index count columns within the data manager, while c counts them
        // in the whole table.
        const auto index = cs.index_in_data_manager(c);
        ASSERT_TRUE(index);
        auto reader = SsmColumnReader::make(*file, *blob, static_cast<std::uint32_t>(*index), col);
        ASSERT_TRUE(reader) << reader.error().message();
        // The rows the data file holds; table.dat may say fewer (see the
        // corpus notes), never more.
        const std::uint32_t index_nr = blob->column_index[*index];
        ASSERT_LT(index_nr, file->indexes().size());
        const auto& last_rows = file->indexes()[index_nr].last_rows;
        // last_rows ends with the highest row the index covers, so a final entry of 69 means 70
        // rows. An empty index means no rows.
        const std::uint64_t rows = last_rows.empty() ? 0 : last_rows.back() + 1;
        EXPECT_GE(rows, t->nrow);
        auto cells = reader->read_cells(0, rows);
        ASSERT_TRUE(cells) << cells.error().message();
        ++columns_read;
        for (std::uint64_t r = 0; r < rows; ++r) {
          const RecordValue& v = (*cells)[r];
          // These bytes are U+FFFD, the replacement character, whose presence is taken as a sign
          // that the stored text was not valid UTF-8.
          if (const std::string* s = v.string()) {
            EXPECT_EQ(s->find("\xef\xbf\xbd"), std::string::npos) << "row " << r << " not UTF-8";
          } else if (const ArrayValue* a = v.array()) {
            if (a->data.size() == 0) continue;  // no array stored in this cell
            // The product of the axis lengths must equal the element count: {2, 3} needs 6.
            std::uint64_t n = 1;
            for (std::uint32_t e : a->shape) n *= e;
            EXPECT_EQ(n, a->data.size()) << "row " << r;
            // An ndim of -1, or of 0, fixes no number of axes, so there is nothing to compare.
            if (col.ndim > 0) {
              EXPECT_EQ(a->shape.size(), static_cast<std::size_t>(col.ndim));
            }
            if (col.shape && !col.shape->empty()) {
              // Reversed because the descriptor and the cell list axes in opposite order: a
              // descriptor of {3, 2} expects {2, 3}.
              std::vector<std::uint32_t> want(col.shape->rbegin(), col.shape->rend());
              EXPECT_EQ(a->shape, want) << "row " << r;
            }
            if (const auto* s = std::get_if<std::vector<std::string>>(&a->data.items)) {
              for (const auto& e : *s) EXPECT_TRUE(utf8::valid(e));
            }
          } else {
            // Char columns come back as UChar; other scalars must keep the type the column
            // declares.
            EXPECT_EQ(v.data_type(), col.data_type == DataType::Char ? DataType(DataType::UChar)
                                                                     : col.data_type)
                << "row " << r;
          }
        }
        // Moves the cells away, so this has to stay after the loop that checks them.
        by_name[col.name] = std::move(*cells);
      }
    }
    if (!is_main_ms(dir)) continue;
    // Main tables of MeasurementSets: time-ordered rows, ANTENNA1 <= ANTENNA2.
    if (by_name.count("TIME")) {
      const auto& time = by_name["TIME"];
      // Compares each row with the one before it. Equal times pass, and a table of fewer than two
      // rows has nothing to compare.
      for (std::size_t r = 1; r < time.size(); ++r)
        EXPECT_LE(*time[r - 1].get_if<double>(), *time[r].get_if<double>()) << "row " << r;
    }
    if (by_name.count("ANTENNA1") && by_name.count("ANTENNA2")) {
      const auto& a1 = by_name["ANTENNA1"];
      const auto& a2 = by_name["ANTENNA2"];
      // The loop below indexes both columns by the length of the first.
      ASSERT_EQ(a1.size(), a2.size());
      for (std::size_t r = 0; r < a1.size(); ++r)
        EXPECT_LE(*a1[r].get_if<std::int32_t>(), *a2[r].get_if<std::int32_t>()) << "row " << r;
    }
  }
  // Guards against a run that passes by checking next to nothing, for example if no data manager
  // name matched and each one was skipped.
  EXPECT_GT(columns_read, 100);
}

}  // namespace
}  // namespace tessaryl::ssm
