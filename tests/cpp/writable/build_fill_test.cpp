// Columns whose cells all hold one value (a new table's default cells) are
// laid out by the builders from one encoded cell: the files must be the very
// bytes the cell-by-cell build writes, zeros are left as holes and a
// repeated cell is held once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/table/default_cell.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "core/writable/tsm/build_tsm.hpp"
#include "core/writable/writable_table.hpp"
#include "testing/temp_dir.hpp"
#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

using namespace fixture;
using Bytes = std::vector<std::byte>;

// Takes the descriptor by value and replaces its kind alone, so type, length limit and manager
// stay as they were. That is why it can wrap a column that with_maxlen has already changed.
ColumnDesc with_default(ColumnDesc c, RecordValue v) {
  c.kind = ColumnKind::scalar(std::move(v));
  return c;
}


// One table to build. The name only labels the trace of a failing check.
struct Case {
  std::string name;
  std::vector<ColumnDesc> columns;
};

// Column types, shapes, managers and defaults, each a table of its own.
std::vector<Case> cases() {
  const std::string ssm = "StandardStMan";
  // Forty characters, against the two and three of the short string defaults in MixedScalars, so
  // that one case repeats a much longer string.
  const std::string long_text(40, 'x');
  return {
      {"DoubleZero", {scalar("A", DataType::Double)}},
      {"DoubleNonZero", {with_default(scalar("A", DataType::Double), 1.5)}},
      {"BoolTrue", {with_default(scalar("A", DataType::Bool), true)}},
      {"BoolFalse", {scalar("A", DataType::Bool)}},
      {"MixedScalars",
       {with_default(scalar("A", DataType::Int), std::int32_t{-7}),
        with_default(scalar("B", DataType::String), std::string("abc")),
        with_default(scalar("C", DataType::Complex), record::Complex{1.0f, -2.0f}),
        with_default(with_maxlen(scalar("D", DataType::String), 5), std::string("hi"))}},
      {"LongStringDefault", {with_default(scalar("A", DataType::String), long_text)}},
      {"DirectComplex", {array("A", DataType::Complex, ssm, std::vector<std::int64_t>{4, 2})}},
      {"DirectBool", {array("A", DataType::Bool, ssm, std::vector<std::int64_t>{3, 5})}},
      {"IndirectFloat",
       {array("A", DataType::Float, ssm, std::vector<std::int64_t>{3, 2}, false)}},
      {"VariableShape", {array("A", DataType::Int, ssm, std::nullopt)}},
      {"MixedArrays",
       {array("A", DataType::Double, ssm, std::vector<std::int64_t>{2}),
        array("B", DataType::Short, ssm, std::vector<std::int64_t>{3}, false),
        with_default(scalar("C", DataType::Int64), std::int64_t{9}),
        array("D", DataType::DComplex, ssm, std::vector<std::int64_t>{2, 2}, false)}},
      {"RecordAndStrings",
       {record_column("A"), array("B", DataType::String, ssm, std::vector<std::int64_t>{2}),
        scalar("C", DataType::UChar)}},
      {"TiledColumn",
       {array("A", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{4, 3})}},
      {"TiledColumnBool",
       {array("A", DataType::Bool, "TiledColumnStMan", std::vector<std::int64_t>{8})}},
      {"TiledShapeFixed",
       {array("A", DataType::Double, "TiledShapeStMan", std::vector<std::int64_t>{2, 2})}},
      {"TiledShapeVariable", {array("A", DataType::Complex, "TiledShapeStMan", std::nullopt)}},
      {"Incremental", {with_default(scalar("A", DataType::Int, "IncrementalStMan"), 3)}},
      {"Managers",
       {scalar("A", DataType::Float),
        array("B", DataType::Int, "TiledColumnStMan", std::vector<std::int64_t>{5}),
        with_default(scalar("C", DataType::UShort, ssm, "other"), std::uint16_t{513})}},
  };
}

// No rows, one row, and two larger counts: 32 is a multiple of eight, while 77 leaves five over (9
// * 8 + 5), so runs of Bool cells also end part way into a byte.
constexpr std::uint64_t kRows[] = {0, 1, 32, 77};

// The default is worked out once and then copied nrow times. With nrow 0 the result is empty, so
// callers that want the single value ask for 1 and take element 0. A column without a default
// value throws, which fails the running test.
std::vector<RecordValue> defaults_of(const ColumnDesc& c, std::uint64_t nrow) {
  auto d = default_cell_value(c);
  if (!d) throw std::runtime_error(d.error().message());
  return std::vector<RecordValue>(nrow, *d);
}

std::vector<std::byte> bytes_of(const fs::path& p) {
  const std::string s = testing::read_file(p);
  const auto* b = reinterpret_cast<const std::byte*>(s.data());
  return {b, b + s.size()};
}

// Counts the bytes the pieces really carry, as opposed to image.length, the size of the whole
// file. A hole therefore adds to the length but nothing here.
std::uint64_t held_bytes(const datafile::SparseImage& image) {
  std::uint64_t n = 0;
  for (const datafile::ImagePiece& p : image.pieces) n += p.bytes.size();
  return n;
}

// Turns success into "ok" so that results of different types can be compared as strings. If one
// build fails and the other does not, the check prints the message of the failing one.
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("ok") : r.error().message();
}

// The builders given one value per column give the bytes and errors that
// they give for nrow copies of it.
// With `defaults`, the fill values are the columns' defaults, and tiled
// columns told so without any value build the same bytes and errors too.
void expect_same_build(const TableDesc& desc, std::span<const RecordValue> fill_values,
                       std::uint64_t nrow, bool defaults = false) {
  const std::size_t ncol = desc.columns.size();
  // The same cells in two forms: full lists of nrow copies for the cell-by-cell build, and one
  // pointer per column for the fill build. The pointers refer to the caller's values, which must
  // outlive the calls below.
  Values copies(ncol);
  std::vector<const RecordValue*> fills(ncol);
  for (std::size_t c = 0; c < ncol; ++c) {
    copies[c].assign(nrow, fill_values[c]);
    fills[c] = &fill_values[c];
  }
  // One empty list per column. The fill builders find no cells here, so they must work from the
  // fill and from the row count passed to them.
  const Values none(ncol);
  for (const DmAssignment& dm : assign_data_managers(desc)) {
    SCOPED_TRACE(dm.name);
    if (dm.type_name == "StandardStMan") {
      auto slow = build_ssm_data(nrow, dm.name, desc, copies, dm.columns);
      auto fast = build_ssm_files(nrow, dm.name, desc, none, dm.columns, {}, fills);
      // Stops here unless both builds succeeded or both failed with the same message, so the
      // results are read below only when both hold one. With 0 rows the slow build sees no cell at
      // all, so a fill of the wrong kind or size must bring no error that the slow build lacks.
      ASSERT_EQ(error_text(fast), error_text(slow));
      if (!slow) continue;
      EXPECT_EQ(datafile::flatten(fast->data), slow->data);
      // Both must agree on having an array file before either one is dereferenced.
      ASSERT_EQ(fast->array_file.has_value(), slow->array_file.has_value());
      if (slow->array_file) {
        EXPECT_EQ(datafile::flatten(*fast->array_file), *slow->array_file);
      }
      EXPECT_EQ(fast->blob, slow->blob);
    } else if (dm.type_name != "IncrementalStMan") {
      // This builder takes no row count; the copies carry it by their length. The fill build gets
      // nrow as an argument and the fill of the manager's first column, which is enough as no
      // table here gives a tiled manager more than one column.
      auto slow = build_tsm_data(dm.type_name, dm.seq, dm.name, desc, copies, dm.columns);
      auto fast = build_tsm_files(dm.type_name, dm.seq, dm.name, desc, none, dm.columns, nrow,
                                  fills[dm.columns[0]]);
      ASSERT_EQ(error_text(fast), error_text(slow));
      if (!slow) continue;
      EXPECT_EQ(fast->header, slow->header);
      EXPECT_EQ(datafile::flatten(fast->tiles), slow->tiles);
      // The third build is given no value, so it can only match when the fill is the column's own
      // default.
      if (!defaults) continue;
      auto unmade = build_tsm_files(dm.type_name, dm.seq, dm.name, desc, none, dm.columns, nrow,
                                    nullptr, true);
      ASSERT_EQ(error_text(unmade), error_text(slow));
      EXPECT_EQ(unmade->header, slow->header);
      EXPECT_EQ(datafile::flatten(unmade->tiles), slow->tiles);
    }
  }
}

TEST(BuildFill, DefaultCellsBuildTheBytesOfTheCellByCellBuild) {
  for (const Case& c : cases()) {
    const TableDesc desc = table(c.columns);
    std::vector<RecordValue> fill_values;
    // One value per column, in the order of desc.columns, because the builders index columns by
    // their position there.
    for (const ColumnDesc& col : desc.columns) fill_values.push_back(defaults_of(col, 1)[0]);
    for (const std::uint64_t nrow : kRows) {
      SCOPED_TRACE(fmt::format("{}, {} rows", c.name, nrow));
      expect_same_build(desc, fill_values, nrow, true);
    }
  }
}

TEST(BuildFill, OtherValuesBuildTheBytesAndErrorsOfTheCellByCellBuild) {
  const std::string ssm = "StandardStMan";
  // Holds 32-bit integers whatever the column's type, so Float and Double columns are also given
  // elements of another type.
  const auto ints = [](std::vector<std::int32_t> v) { return ArrayData(std::move(v)); };
  struct ValueCase {
    std::string name;
    ColumnDesc column;
    RecordValue fill;
  };
  // Some fills suit their column and others have the wrong type or size, such as two elements for
  // a shape of three. No outcome is listed: the cell-by-cell build decides whether a case succeeds
  // and with what message.
  const std::vector<ValueCase> value_cases = {
      {"DoubleFromInt", scalar("A", DataType::Double), std::int32_t{4}},
      {"DoubleFromText", scalar("A", DataType::Double), std::string("x")},
      {"DirectFromInts", array("A", DataType::Float, ssm, std::vector<std::int64_t>{3}),
       ArrayValue{{3}, ints({1, 2, 3})}},
      {"DirectTooShort", array("A", DataType::Float, ssm, std::vector<std::int64_t>{3}),
       ArrayValue{{2}, ints({1, 2})}},
      {"DirectBoolMixed", array("A", DataType::Bool, ssm, std::vector<std::int64_t>{2}),
       ArrayValue{{2}, ArrayData(std::vector<bool>{true, false})}},
      {"DirectBoolOnes", array("A", DataType::Bool, ssm, std::vector<std::int64_t>{3}),
       ArrayValue{{3}, ArrayData(std::vector<bool>{true, true, true})}},
      {"IndirectNonZero",
       array("A", DataType::Double, ssm, std::vector<std::int64_t>{2}, false),
       ArrayValue{{2}, ints({5, -1})}},
      {"VariableCell", array("A", DataType::Int, ssm, std::nullopt),
       ArrayValue{{2, 1}, ints({8, 9})}},
      {"TiledNonZero", array("A", DataType::Int, "TiledColumnStMan", std::vector<std::int64_t>{2}),
       ArrayValue{{2}, ints({1, 0})}},
      {"TiledWrongSize",
       array("A", DataType::Int, "TiledColumnStMan", std::vector<std::int64_t>{2}),
       ArrayValue{{3}, ints({0, 0, 0})}},
      {"TiledShapeVariableCell", array("A", DataType::Int, "TiledShapeStMan", std::nullopt),
       ArrayValue{{2, 2}, ints({0, 0, 0, 0})}},
      {"ScalarForArray", array("A", DataType::Int, ssm, std::vector<std::int64_t>{2}),
       std::int32_t{1}},
  };
  for (const ValueCase& c : value_cases) {
    const TableDesc desc = table({c.column});
    for (const std::uint64_t nrow : kRows) {
      SCOPED_TRACE(fmt::format("{}, {} rows", c.name, nrow));
      // The single fill is viewed as a list for a table of one column. The defaults flag stays off
      // since these values are not the columns' defaults.
      expect_same_build(desc, std::span(&c.fill, 1), nrow);
    }
  }
}

TEST(BuildFill, ZerosAreHolesAndARepeatedCellIsHeldOnce) {
  constexpr std::uint64_t kMany = 10'000;
  const std::vector<std::size_t> group{0};
  struct HoleCase {
    std::string name;
    ColumnDesc column;
    // Encoded size of one row's cell, for example four Complex elements of 8 bytes make 32.
    std::uint64_t cell_bytes;
  };
  const std::vector<HoleCase> hole_cases = {
      {"DoubleZero", scalar("A", DataType::Double), 8},
      {"DoubleNonZero", with_default(scalar("A", DataType::Double), 2.5), 8},
      {"DirectZero", array("A", DataType::Complex, "StandardStMan", std::vector<std::int64_t>{4}),
       32},
      {"Tiled", array("A", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{4}), 16},
  };
  for (const HoleCase& c : hole_cases) {
    SCOPED_TRACE(c.name);
    const TableDesc desc = table({c.column});
    const RecordValue fill = defaults_of(c.column, 1)[0];
    const RecordValue* fills[] = {&fill};
    const Values none(1);
    if (c.column.dm_type == "StandardStMan") {
      auto got = build_ssm_files(kMany, "DM", desc, none, group, {}, fills);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_GE(got->data.length, kMany * c.cell_bytes);
      // Written out, 10,000 cells of 8 bytes would hold 80,000 bytes. The bound leaves room for
      // the file's other content and one copy of the 2.5 cell, but not for a copy per row.
      EXPECT_LT(held_bytes(got->data), 4096);
    } else {
      auto got = build_tsm_files(c.column.dm_type, 0, "H", desc, none, group, kMany, &fill);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_GE(got->tiles.length, kMany * c.cell_bytes);
      // Exactly zero can be asked for because the header is a separate result, leaving only zero
      // cells in the tiles. The length must still cover all rows, here 160,000 bytes.
      EXPECT_EQ(held_bytes(got->tiles), 0);
    }
  }
}

// A new table flushed with its rows and no cells written: the files of the
// table written from one value list per column, and the defaults read back.
TEST(BuildFill, NewTableFlushWritesTheFilesOfTheValueListBuild) {
  for (const Case& c : cases()) {
    const TableDesc desc = table(c.columns);
    for (const std::uint64_t nrow : kRows) {
      SCOPED_TRACE(fmt::format("{}, {} rows", c.name, nrow));
      testing::TempDir tmp;
      const fs::path fast_dir = tmp.path() / "fast";
      const fs::path slow_dir = tmp.path() / "slow";
      Values expected;
      // Serves twice: as the input of the value list build and as the cells the flushed table must
      // read back.
      for (const ColumnDesc& col : desc.columns) expected.push_back(defaults_of(col, nrow));

      WritableTable t = WritableTable::create(fast_dir, desc);
      // Only the row count is set, so flush has to supply every cell itself.
      t.set_nrow(nrow);
      auto flushed = t.flush();
      auto made = create_table(slow_dir, desc, expected);
      if (!made) {  // cells the manager cannot hold fail alike
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error().message(), made.error().message());
        continue;
      }
      ASSERT_TRUE(flushed) << flushed.error().message();

      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(slow_dir)) {
        const std::string name = e.path().filename().string();
        // The lock file is left out, so its bytes may differ between the two tables.
        if (name != "table.lock") names.push_back(name);
      }
      // Without this an empty directory would let the loop below pass with nothing compared.
      ASSERT_FALSE(names.empty());
      for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(fast_dir / name));
        EXPECT_EQ(bytes_of(fast_dir / name), bytes_of(slow_dir / name));
      }
      // Equal files show only that the two ways of writing agree; reading the cells back shows
      // that they hold the defaults.
      EXPECT_EQ(read_all(fast_dir), expected);
    }
  }
}

}  // namespace
}  // namespace tessaryl::table
