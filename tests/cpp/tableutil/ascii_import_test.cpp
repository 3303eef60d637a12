/*
 * Checks the import of ASCII tables at two levels: parse_ascii_table on text in memory, and
 * import_ascii, which reads a file and writes a table directory. The text has a line of names, a
 * line of types and then the rows. The parser tests compare values and exact messages. The import
 * tests work in a temporary directory and mostly look at its contents afterwards, because a failed
 * or refused import must leave the disk as it was.
 */
#include "core/tableutil/ascii_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/table/table.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::tableutil {
namespace {

namespace fs = std::filesystem;
using record::DComplex;

TEST(AsciiImport, ReadsEveryTypeAcrossBlankLinesAndCrlf) {
  // An X column takes two values, the real and then the imaginary part, so these five columns need
  // six values in a row. Blank lines are skipped wherever they stand, and the last row counts
  // although no line break ends it.
  const std::string text =
      "\n  \r\nd r i x s\r\n\n D8 Real I X String\n"
      "1.5 -2 +7 1 2 abc\r\n"
      " \t\n"
      "inf 1e3 -2147483648 -0.5 nan\u00a0x";  // a no-break space separates too
  auto t = parse_ascii_table(text);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->nrow, 2u);
  ASSERT_EQ(t->columns.size(), 5u);
  EXPECT_EQ(t->columns[0].values.as<double>(), (std::vector<double>{1.5, INFINITY}));
  EXPECT_EQ(t->columns[1].values.as<float>(), (std::vector<float>{-2.0f, 1000.0f}));
  EXPECT_EQ(t->columns[2].values.as<std::int32_t>(), (std::vector<std::int32_t>{7, INT32_MIN}));
  const auto& x = t->columns[3].values.as<DComplex>();
  ASSERT_EQ(x.size(), 2u);
  EXPECT_EQ(x[0], DComplex(1, 2));
  EXPECT_EQ(x[1].real(), -0.5);
  // NaN is not equal to itself, so this number is checked part by part instead of as one DComplex.
  EXPECT_TRUE(std::isnan(x[1].imag()));
  EXPECT_EQ(t->columns[4].values.as<std::string>(), (std::vector<std::string>{"abc", "x"}));
}

TEST(AsciiImport, HeaderAndTypesOnlyGiveNoRows) {
  auto t = parse_ascii_table("a b\nD S\n\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->nrow, 0u);
  // The column is there with its type, only without values.
  EXPECT_EQ(t->columns[1].values.size(), 0u);
}

struct BadCase {
  const char* text;
  const char* message;
};

class AsciiImportRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(AsciiImportRefuses, WithMessage) {
  auto t = parse_ascii_table(GetParam().text);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, UtilError::Kind::Invalid);
  EXPECT_EQ(t.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AsciiImportRefuses,
    ::testing::Values(
        BadCase{"", "empty ascii table"}, BadCase{" \n\t\r\n", "empty ascii table"},
        BadCase{"a b\n", "missing type line"},
        BadCase{"a b\nD\n", "header/type column count mismatch"},
        BadCase{"a\nd\n", "unknown ascii type d"},
        BadCase{"a b a\nD I S\n1 2 x\n", "column a is named twice in the header"},
        BadCase{"_keywords_\nD\n", "column name _keywords_ is reserved"},
        BadCase{"a b\nD I\n1\n", "line 3: 1 values, expected 2"},
        BadCase{"a b\nD I\n1 2\n\n1 2 3\n", "line 5: 3 values, expected 2"},
        BadCase{"z\nX\n1\n", "line 3: 1 values, expected 2"},
        BadCase{"a\nD\nabc\n", "line 3, column a: cannot read \"abc\" as double"},
        BadCase{"a\nR\n1,5\n", "line 3, column a: cannot read \"1,5\" as float"},
        BadCase{"n\nI\n1.5\n", "line 3, column n: cannot read \"1.5\" as int"},
        BadCase{"n\nI\n3000000000\n", "line 3, column n: cannot read \"3000000000\" as int"},
        BadCase{"n\nI\n+-1\n", "line 3, column n: cannot read \"+-1\" as int"},
        BadCase{"n\nD\n+-1\n", "line 3, column n: cannot read \"+-1\" as double"},
        BadCase{"c\nX\n1 i\n", "line 3, column c: cannot read \"i\" as dcomplex"},
        BadCase{"a\nS\n\xff\n", "the text is not valid UTF-8"}));

// Every entry of `dir`, names only.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // The directory iterator promises no order, and the tests compare with sorted lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AsciiImport, WritesTheTableAndReadsBack) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "in.txt", "a b c\nD I S\n1.25 3 one\n-2 4 two\n");
  const fs::path out = tmp.path() / "t";
  auto r = import_ascii(out.string(), (tmp.path() / "in.txt").string());
  ASSERT_TRUE(r) << r.error().message();
  auto t = table::Table::open(out, true);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->nrow(), 2u);
  auto col = t->getcol(2, 0, 2);
  ASSERT_TRUE(col);
  EXPECT_EQ((*col)[1], record::RecordValue(std::string("two")));
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"in.txt", "t"}));
}

TEST(AsciiImport, FailureLeavesNothingBehind) {
  testing::TempDir tmp;
  const fs::path in = tmp.path() / "in.txt";
  const std::string out = (tmp.path() / "t").string();
  // The first text fails on a value in its second row, after a good row; the second has one value
  // too many.
  for (const char* text : {"a b\nD I\n1 2\n1 x\n", "a\nD\n1 2\n"}) {
    testing::write_file(in, text);
    auto r = import_ascii(out, in.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"in.txt"}));
  }
  // A destination that cannot be made: its parent is a file.
  testing::write_file(in, "a\nD\n1\n");
  auto r = import_ascii((in / "t").string(), in.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UtilError::Kind::Io);
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"in.txt"}));
}

TEST(AsciiImport, NeverOverwrites) {
  testing::TempDir tmp;
  const fs::path in = tmp.path() / "in.txt";
  testing::write_file(in, "a\nD\n1\n");
  // This directory is no table, yet its mere existence is enough to refuse the import.
  fs::create_directory(tmp.path() / "t");
  testing::write_file(tmp.path() / "t" / "keep", "x");
  auto r = import_ascii((tmp.path() / "t").string(), in.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Table " + (tmp.path() / "t").string() + " already exists");
  EXPECT_EQ(entries(tmp.path() / "t"), (std::vector<std::string>{"keep"}));
}

TEST(AsciiImport, UnreadableFile) {
  testing::TempDir tmp;
  const std::string missing = (tmp.path() / "none.txt").string();
  auto r = import_ascii((tmp.path() / "t").string(), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot read " + missing + ": No such file or directory");
  const std::string latin1 = (tmp.path() / "latin1.txt").string();
  testing::write_file(latin1, "a\nS\ncaf\xe9\n");
  r = import_ascii((tmp.path() / "t").string(), latin1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UtilError::Kind::Invalid);
  // The message names the file and is worded differently from the one for text in memory, but the
  // kind is Invalid in both.
  EXPECT_EQ(r.error().message(), "cannot read " + latin1 + ": stream did not contain valid UTF-8");
  EXPECT_FALSE(fs::exists(tmp.path() / "t"));
}

}  // namespace
}  // namespace tessaryl::tableutil
