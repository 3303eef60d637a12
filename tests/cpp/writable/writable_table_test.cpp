/*
 * Exercises WritableTable from single buffered cells up to whole tables on disk. The earlier tests
 * create a table, give it a row count with set_nrow, put values and inspect the pending cells and
 * error messages, without calling flush. The lock tests open a table of 100 rows that their
 * fixture writes to a temporary directory, and watch how lock changes the write flag and the row
 * count. The parameterised tests at the end create a table per column description, flush it, add
 * rows, flush again and compare the route that second flush reports.
 */
#include "core/writable/writable_table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "core/tabledesc/table_desc.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"
#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

using namespace fixture;

// Builds the common starting point: Int columns A, B and C at indexes 0, 1 and 2. The row count is
// set separately because create takes just the path and the description.
WritableTable three_ints(std::uint64_t nrow) {
  WritableTable t = WritableTable::create(
      "/data/t", table({scalar("A", DataType::Int), scalar("B", DataType::Int),
                        scalar("C", DataType::Int)}));
  t.set_nrow(nrow);
  return t;
}

// Gives a column's buffered cells as row and value pairs, so that a test can compare the rows and
// the values in one step.
std::vector<std::pair<std::uint64_t, RecordValue>> cells_of(const WritableTable& t,
                                                            std::size_t col) {
  return t.pending_cells(col);
}

// Rows count from zero, so a table of 5 rows ends at row 4 and row 5 is refused until set_nrow(6)
// makes room for it. The accepted put dirties column 0 and leaves its neighbour alone.
TEST(WritableTable, PutcellChecksRowAndColumn) {
  WritableTable t = three_ints(5);
  auto r = t.putcell(0, 5, std::int32_t{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "row 5 is out of range (table has 5 rows)");
  t.set_nrow(6);
  EXPECT_TRUE(t.putcell(0, 5, std::int32_t{1}));
  EXPECT_TRUE(t.column_dirty(0));
  EXPECT_FALSE(t.column_dirty(1));

  // Index 3 is one past the last column. It has no name to report, so the message has an empty
  // name between its two spaces.
  auto c = t.putcell(3, 0, std::int32_t{1});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "column  does not exist");
}

TEST(WritableTable, PutcellKeepsTheLastValueAndMarksCleanCellsDirty) {
  WritableTable t = three_ints(5);
  // Seeds column B with a cell whose second field is 0. The putcell on the same row below must
  // replace the 7 with 3 and also turn that field into 1.
  t.mutable_cells(1).put(2, std::int32_t{7}, 0);
  ASSERT_TRUE(t.putcell(0, 2, std::int32_t{1}));
  ASSERT_TRUE(t.putcell(0, 2, std::int32_t{2}));
  ASSERT_TRUE(t.putcell(1, 2, std::int32_t{3}));
  EXPECT_EQ(t.cells(0).get(2), (BufferedCell{std::int32_t{2}, 1}));
  EXPECT_EQ(t.cells(1).get(2), (BufferedCell{std::int32_t{3}, 1}));
}

// A failing putcol is not undone. Four values 0, 1, 2, 3 start at row 3 of a 5-row table: rows 3
// and 4 take 0 and 1, row 5 fails, and the two cells already stored stay pending. Compare
// putcol_run, which stores the whole run or nothing.
TEST(WritableTable, PutcolStopsAtTheFirstFailingRow) {
  WritableTable t = three_ints(5);
  auto r = t.putcol(0, 3, ints(4, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "row 5 is out of range (table has 5 rows)");
  EXPECT_EQ(cells_of(t, 0).size(), 2u);
  EXPECT_EQ(t.cells(0).get(4)->value, RecordValue(std::int32_t{1}));
}

// Values are converted when they are put, not later, so the buffer already holds the column's own
// type: 2.0 becomes Int 2, and an Int array becomes a Double array.
TEST(WritableTable, PutcellConvertsToTheColumnTypeOrRefuses) {
  WritableTable t = WritableTable::create(
      "/d", table({scalar("I", DataType::Int), scalar("S", DataType::String),
                   array("A", DataType::Float, "StandardStMan", std::vector<std::int64_t>{3}),
                   array("V", DataType::Double, "StandardStMan", std::nullopt)}));
  t.set_nrow(2);
  ASSERT_TRUE(t.putcell(0, 0, 2.0));
  EXPECT_EQ(t.cells(0).get(0)->value, RecordValue(std::int32_t{2}));
  ASSERT_TRUE(t.putcell(3, 0, ArrayValue{{2}, ArrayData(std::vector<std::int32_t>{1, 2})}));
  EXPECT_EQ(t.cells(3).get(0)->value,
            RecordValue(ArrayValue{{2}, ArrayData(std::vector<double>{1.0, 2.0})}));

  struct Refusal {
    std::size_t column;
    RecordValue value;
    std::string message;
  };
  // Covers a wrong scalar type in both directions, a scalar for an array column, an array for a
  // scalar column, and an array whose shape differs from the fixed one. The messages that end in a
  // colon and a space are followed by further detail, which is why the loop compares prefixes.
  const Refusal refusals[] = {
      {0, std::string("x"),
       "storage error: column I: cannot store a String value in a Int column: "},
      {1, std::int32_t{1}, "storage error: column S: cannot store a Int value in a String column: "},
      {2, 1.0f, "storage error: column A: cannot store a Float value in an array column"},
      {2, ArrayValue{{2}, ArrayData(std::vector<float>{1, 2})},
       "storage error: column A: a cell of shape [2] does not fit the fixed shape [3]"},
      {0, ArrayValue{{1}, ArrayData(std::vector<std::int32_t>{1})},
       "storage error: column I: cannot store a Array value in a scalar Int column"},
  };
  for (const Refusal& r : refusals) {
    auto got = t.putcell(r.column, 1, r.value);
    ASSERT_FALSE(got) << r.message;
    EXPECT_TRUE(got.error().message().starts_with(r.message)) << got.error().message();
    // The accepted puts above went to row 0 and the refused ones go to row 1, so an empty row 1
    // shows that a refusal leaves nothing in the buffer.
    EXPECT_FALSE(t.cells(r.column).get(1).has_value());
  }
}

// The arguments of putcol_run are the column, the first row, the number of rows, the shape of one
// cell (nullopt for scalars) and the values of all the cells in one flat array.
TEST(WritableTable, PutcolRunStoresConvertedCellsOrNothing) {
  WritableTable t = WritableTable::create(
      "/d", table({scalar("D", DataType::Double),
                   array("A", DataType::Int, "StandardStMan", std::vector<std::int64_t>{2})}));
  t.set_nrow(4);
  ASSERT_TRUE(t.putcol_run(0, 1, 3, std::nullopt, ArrayData(std::vector<float>{1, 2, 3})));
  EXPECT_EQ(t.cells(0).get(3)->value, RecordValue(3.0));
  // Two cells of shape [2] use up four values in row order, so row 0 takes 1, 2 and row 1 takes 3,
  // 4.
  ASSERT_TRUE(t.putcol_run(1, 0, 2, std::vector<std::uint32_t>{2},
                           ArrayData(std::vector<std::int32_t>{1, 2, 3, 4})));
  EXPECT_EQ(t.cells(1).get(1)->value,
            RecordValue(ArrayValue{{2}, ArrayData(std::vector<std::int32_t>{3, 4})}));

  // Each of these runs must fail: rows 2 to 4 pass the end of a 4-row table, two rows get a single
  // value, a cell of 3 values meets the fixed shape [2], and a string cannot become a Double.
  EXPECT_FALSE(t.putcol_run(0, 2, 3, std::nullopt, ArrayData(std::vector<double>{1, 2, 3})));
  EXPECT_FALSE(t.putcol_run(0, 0, 2, std::nullopt, ArrayData(std::vector<double>{1})));
  EXPECT_FALSE(t.putcol_run(1, 0, 1, std::vector<std::uint32_t>{3},
                            ArrayData(std::vector<std::int32_t>{1, 2, 3})));
  EXPECT_FALSE(t.putcol_run(0, 0, 1, std::nullopt, ArrayData(std::vector<std::string>{"x"})));
  // Two of the failed runs began at row 0 of this column, so an empty row 0 shows that they stored
  // nothing.
  EXPECT_EQ(t.cells(0).get(0), std::nullopt);
}

TEST(WritableTable, DropRowsRenumbersTheCellsBehind) {
  WritableTable t = three_ints(6);
  ASSERT_TRUE(t.putcol(0, 0, ints(6, 10)));
  // The list is unsorted, names row 1 twice and includes row 9, which does not exist. Only rows 1
  // and 4 count, so 6 rows become 4 and the old rows 0, 2, 3 and 5, holding 0, 20, 30 and 50, move
  // to rows 0 to 3.
  const std::uint64_t rows[] = {4, 1, 1, 9};
  t.drop_rows(rows);
  EXPECT_EQ(t.nrow(), 4u);
  const std::vector<std::pair<std::uint64_t, RecordValue>> want = {
      {0, std::int32_t{0}}, {1, std::int32_t{20}}, {2, std::int32_t{30}}, {3, std::int32_t{50}}};
  EXPECT_EQ(cells_of(t, 0), want);

  // With no columns in the table, drop_rows leaves the row count as it was, even for rows within
  // range.
  WritableTable empty = WritableTable::create("/d", table({}));
  empty.set_nrow(6);
  empty.drop_rows(rows);
  EXPECT_EQ(empty.nrow(), 6u);
}

TEST(WritableTable, ColumnEdits) {
  WritableTable t = three_ints(2);
  ASSERT_TRUE(t.putcell(1, 0, std::int32_t{5}));
  // C is already the name of column 2. The rename is accepted all the same, and two columns then
  // share the name, so the checks go by index.
  ASSERT_TRUE(t.renamecol("A", "C"));
  EXPECT_EQ(t.desc().columns[0].name, "C");
  EXPECT_EQ(t.desc().columns[2].name, "C");
  auto missing = t.renamecol("Z", "Y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "column Z does not exist");

  // An index past the last column is ignored without an error.
  t.removecol(7);
  EXPECT_EQ(t.ncolumns(), 3u);
  // Removing A shifts B to index 0. Its buffered 5 and its dirty state must move with it, or the
  // value would end up under another column.
  t.removecol(0);
  ASSERT_EQ(t.ncolumns(), 2u);
  EXPECT_EQ(t.desc().columns[0].name, "B");
  EXPECT_TRUE(t.column_dirty(0));
  EXPECT_EQ(t.cells(0).get(0)->value, RecordValue(std::int32_t{5}));

  // The new column goes to the end, at index 2, and starts with no buffered cells.
  t.addcol(scalar("N", DataType::Double));
  EXPECT_EQ(t.ncolumns(), 3u);
  EXPECT_TRUE(t.cells(2).empty());

  t.mutable_desc().columns[0].keywords.set("k", std::int32_t{1});
  ASSERT_TRUE(t.removecolkeyword(0, "k"));
  EXPECT_TRUE(t.description_dirty());
  EXPECT_EQ(t.desc().columns[0].keywords.get("k"), nullptr);
  EXPECT_EQ(t.removecolkeyword(3, "k").error().message(), "column  does not exist");
}

// With the table at /data/obs.ms, a path below it gets the prefix "././" and a path below its
// parent /data gets "./". The table's own path falls under the second rule and becomes "./obs.ms".
// Paths elsewhere, relative paths and the empty path stay as they are.
TEST(WritableTable, RelativizeSubtables) {
  const std::optional<fs::path> dir = fs::path("/data/obs.ms");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/data/obs.ms/ANTENNA", "././ANTENNA"}, {"/data/cal.tab", "./cal.tab"},
      {"/data/obs.ms", "./obs.ms"},            {"/elsewhere/t", "/elsewhere/t"},
      {"sub/t", "sub/t"},                      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativize_subtables(record::TableRef{c.in}, dir), RecordValue(record::TableRef{c.out}))
        << c.in;
  }
  // Without a table directory there is nothing to be relative to, so the reference is returned
  // unchanged.
  EXPECT_EQ(relativize_subtables(record::TableRef{"/data/obs.ms/X"}, std::nullopt),
            RecordValue(record::TableRef{"/data/obs.ms/X"}));

  // References inside nested records are rewritten too, so the conversion has to descend through
  // the outer record into the inner one.
  record::TableRecord inner;
  inner.set("t", record::TableRef{"/data/obs.ms/FIELD"});
  record::TableRecord outer;
  outer.set("n", inner);
  outer.set("x", std::int32_t{1});
  const RecordValue got = relativize_subtables(outer, dir);
  EXPECT_EQ(*got.record()->get("n")->record()->get("t"), RecordValue(record::TableRef{"././FIELD"}));

  // putkeyword applies the same conversion, using the table's own path, before the value reaches
  // the description.
  WritableTable t = WritableTable::create("/data/obs.ms", table({}));
  t.putkeyword("ANTENNA", record::TableRef{"/data/obs.ms/ANTENNA"});
  EXPECT_EQ(*t.desc().keywords.get("ANTENNA"), RecordValue(record::TableRef{"././ANTENNA"}));
}

// GoogleTest builds a new fixture object for each test, so each one starts from its own 100-row
// table and may remove or change its files. A failed assertion in SetUp keeps the test body from
// running.
class WritableLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desc_ = table({scalar("A", DataType::Int)});
    const Values v{ints(100, 1)};
    ASSERT_TRUE(create_table(dir(), desc_, v));
  }
  fs::path dir() const { return tmp_.path() / "t"; }

  testing::TempDir tmp_;
  TableDesc desc_;
};

// With kNoLock there is no lock file to consult, so write_locked simply repeats the last request:
// true after lock(true, 1), false after lock(false, 1).
TEST_F(WritableLockTest, WithoutLockFileTheFlagFollowsTheRequest) {
  auto t = WritableTable::open(dir(), kNoLock);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->lock_file(), nullptr);
  ASSERT_TRUE(t->lock(true, 1));
  EXPECT_TRUE(t->write_locked());
  ASSERT_TRUE(t->lock(false, 1));
  EXPECT_FALSE(t->write_locked());
}

// The fixture's table loses its lock file before the open, which must put a real one back, not a
// placeholder, and the write lock must then work on it.
TEST_F(WritableLockTest, OpeningForWritingCreatesAMissingLockFile) {
  fs::remove(dir() / "table.lock");
  auto t = WritableTable::open(dir(), kAuto);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_NE(t->lock_file(), nullptr);
  EXPECT_FALSE(t->lock_file()->placeholder());
  EXPECT_TRUE(fs::exists(dir() / "table.lock"));
  ASSERT_TRUE(t->lock(true, 1));
  EXPECT_TRUE(t->write_locked());
}

TEST_F(WritableLockTest, LockTakesRowsAnotherWriterAdded) {
  auto t = WritableTable::open(dir(), kAuto);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->nrow(), 100u);
  // Plays the other writer by storing a sync record directly in the lock file. The mutex is held
  // just for put_info and is released when the lambda returns, before lock is called. An ASSERT in
  // here leaves the lambda, not the test.
  const auto put_record = [&](std::uint64_t nrow) {
    std::lock_guard<std::mutex> hold(t->lock_file()->mutex());
    lockfile::TableSyncData rec;
    rec.nrow = nrow;
    rec.ncolumn = 1;
    rec.modify_counter = 3;
    ASSERT_TRUE(t->lock_file()->put_info(rec));
  };
  // A record with fewer rows than the object already knows is not taken over: 80 against 100
  // leaves 100. The 120 stored next is larger, so the next lock adopts it.
  put_record(80);
  ASSERT_TRUE(t->lock(false, 1));
  EXPECT_EQ(t->nrow(), 100u);
  put_record(120);
  ASSERT_TRUE(t->lock(false, 1));
  EXPECT_EQ(t->nrow(), 120u);
  EXPECT_FALSE(t->write_locked());
}

// In Permanent mode the open itself takes the write lock, with no call to lock. The inner block
// ends the object's life, so that the lookup after it sees the state left behind.
TEST_F(WritableLockTest, PermanentLockIsHeldUntilTheObjectGoes) {
  {
    auto t = WritableTable::open(dir(), {5, 0, lockfile::LockMode::Permanent});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(t->write_locked());
    EXPECT_EQ(t->lock_file()->lock_state(), lockfile::LockState::Write);
  }
  auto again = lockfile::posix::lookup(dir());
  // The lookup may find no entry once the table object is gone. If it finds one, that entry must
  // no longer hold a lock.
  if (again) {
    EXPECT_EQ(again->lock_state(), lockfile::LockState::None);
  }
}

// --- Adding rows to a table this object created ------------------------------

// A column given as a descriptor dict, and the route of a flush that only
// adds rows to a table holding it.
struct GrowCase {
  const char* label;
  const char* column;  // the column dict as JSON text
  FlushRoute route;
};

// GoogleTest uses the label as the last part of the test name, so it must be unique within the
// list and made of letters and digits.
std::string grow_case_name(const ::testing::TestParamInfo<GrowCase>& info) {
  return info.param.label;
}
// GoogleTest finds this function by overload and prints the column's JSON in its messages, in
// place of the raw bytes of the struct.
void PrintTo(const GrowCase& c, std::ostream* os) { *os << c.column; }

class GrowAfterCreateTest : public ::testing::TestWithParam<GrowCase> {
 protected:
  // Wraps the parameter's dict as the single column C, for example {"C": {"valueType": "bool"}}.
  // Doubled braces are how fmt writes literal ones. The helpers throw because the ASSERT macros
  // need a function returning void; GoogleTest reports the exception as a failure.
  TableDesc desc() const {
    auto d = TableDesc::from_desc_json(fmt::format(R"({{"C": {}}})", GetParam().column));
    if (!d) throw std::runtime_error(d.error().message());
    return std::move(d).value();
  }
  // A table of `desc()` with three rows, written by a new object.
  WritableTable create(const fs::path& dir) const {
    auto made = WritableTable::create_with_lock(dir, desc(), kNoLock);
    if (!made) throw std::runtime_error(made.error());
    WritableTable t = std::move(made).value();
    t.set_nrow(3);
    // The flush puts the three rows on disk, so that a later flush has just the added rows to deal
    // with.
    if (auto f = t.flush(); !f) throw std::runtime_error(f.error().message());
    return t;
  }
  // Grows the table by 40 rows without putting a value, from 3 to 43 in these tests. The route
  // must be read after the flush, since it describes the latest one.
  static FlushRoute add_rows(WritableTable& t) {
    t.set_nrow(t.nrow() + 40);
    if (auto f = t.flush(); !f) throw std::runtime_error(f.error().message());
    return t.last_route();
  }

  testing::TempDir tmp_;
};

// The object that created a table holds the description table.dat gives
// back, so adding rows takes the route it takes in an object that opened the
// table later.
TEST_P(GrowAfterCreateTest, AddedRowsTakeTheRouteOfALaterOpen) {
  const fs::path created = tmp_.path() / "created", reopened = tmp_.path() / "reopened";
  WritableTable t = create(created);
  auto stored = Table::open(created, true);
  ASSERT_TRUE(stored) << stored.error().message();
  // Compared before any rows are added, because the held description is what the next flush of
  // this object works from.
  EXPECT_TRUE(t.desc() == stored->desc()) << "the description held differs from table.dat's";
  EXPECT_EQ(add_rows(t), GetParam().route);

  // The returned object is discarded at the end of this statement, so the open below starts from
  // the files alone.
  create(reopened);
  auto later = WritableTable::open(reopened, kNoLock);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(add_rows(*later), GetParam().route);
  // Besides taking the same route, both ways of growing must leave tables that read back the same.
  EXPECT_EQ(read_all(created), read_all(reopened));
}

TEST_P(GrowAfterCreateTest, AddedRowsTakeTheSameRouteAfterAnAddedColumn) {
  const fs::path dir = tmp_.path() / "t";
  auto made = WritableTable::create_with_lock(dir, table({scalar("N", DataType::Int)}), kNoLock);
  ASSERT_TRUE(made) << made.error();
  WritableTable t = std::move(made).value();
  // The table first exists on disk with column N alone. The tested column is then added and
  // flushed by itself, so the flush inside add_rows has nothing but new rows to write.
  t.set_nrow(3);
  ASSERT_TRUE(t.flush());
  t.addcol(desc().columns[0]);
  ASSERT_TRUE(t.flush());
  auto stored = Table::open(dir, true);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(t.desc() == stored->desc()) << "the description held differs from table.dat's";
  EXPECT_EQ(add_rows(t), GetParam().route);
}

constexpr FlushRoute kGrown = FlushRoute::Grown;

// Each case runs through both TEST_P bodies above, once as the table's only column and once as a
// column added later.
INSTANTIATE_TEST_SUITE_P(
    Columns, GrowAfterCreateTest,
    ::testing::Values(
        GrowCase{"BoolScalar", R"({"valueType": "bool"})", kGrown},
        GrowCase{"UCharScalar", R"({"valueType": "uchar"})", kGrown},
        GrowCase{"ShortScalar", R"({"valueType": "short"})", kGrown},
        GrowCase{"UShortScalar", R"({"valueType": "ushort"})", kGrown},
        GrowCase{"IntScalar", R"({"valueType": "int"})", kGrown},
        GrowCase{"UIntScalar", R"({"valueType": "uint"})", kGrown},
        GrowCase{"Int64Scalar", R"({"valueType": "int64"})", kGrown},
        GrowCase{"FloatScalar", R"({"valueType": "float"})", kGrown},
        GrowCase{"DoubleScalar", R"({"valueType": "double"})", kGrown},
        GrowCase{"ComplexScalar", R"({"valueType": "complex"})", kGrown},
        GrowCase{"DComplexScalar", R"({"valueType": "dcomplex"})", kGrown},
        GrowCase{"StringScalar", R"({"valueType": "string"})", kGrown},
        GrowCase{"StringWithMaxlen", R"({"valueType": "string", "maxlen": 8})", kGrown},
        GrowCase{"ScalarWithShape", R"({"valueType": "int", "shape": [2]})", kGrown},
        GrowCase{"IncrementalDouble",
                 R"({"valueType": "double", "dataManagerType": "IncrementalStMan"})", kGrown},
        GrowCase{"IncrementalBool",
                 R"({"valueType": "bool", "dataManagerType": "IncrementalStMan"})", kGrown},
        GrowCase{"VariableShape", R"({"valueType": "double", "ndim": -1})", kGrown},
        GrowCase{"VariableShapeOfTwoAxes", R"({"valueType": "float", "ndim": 2})", kGrown},
        GrowCase{"VariableShapeComplex", R"({"valueType": "complex", "ndim": -1})", kGrown},
        GrowCase{"DirectFixedShape",
                 R"({"valueType": "double", "ndim": 2, "shape": [2, 3], "option": 5})", kGrown},
        GrowCase{"DirectBool",
                 R"({"valueType": "bool", "ndim": 1, "shape": [5], "option": 5})", kGrown},
        GrowCase{"IndirectFixedShape",
                 R"({"valueType": "int", "ndim": 2, "shape": [2, 3], "option": 4})", kGrown},
        GrowCase{"FixedShapeWithoutOption",
                 R"({"valueType": "double", "ndim": 1, "shape": [4]})", kGrown},
        GrowCase{"TiledColumn",
                 R"({"valueType": "float", "ndim": 2, "shape": [2, 3], "option": 4,
                     "dataManagerType": "TiledColumnStMan", "dataManagerGroup": "T"})",
                 kGrown},
        GrowCase{"TiledShape",
                 R"({"valueType": "complex", "ndim": 2, "shape": [4, 2], "option": 4,
                     "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "T"})",
                 kGrown},
        GrowCase{"TiledShapeWithoutShape",
                 R"({"valueType": "double", "ndim": 1, "dataManagerType": "TiledShapeStMan"})",
                 kGrown},
        GrowCase{"TiledCell",
                 R"({"valueType": "double", "ndim": 1, "shape": [3],
                     "dataManagerType": "TiledCellStMan"})",
                 kGrown},
        // Columns that the data files cannot grow in place: their manager is
        // written anew alone, either way.
        GrowCase{"FixedShapeStrings",
                 R"({"valueType": "string", "ndim": 1, "shape": [2], "option": 4})", kGrown},
        GrowCase{"Record", R"({"valueType": "record"})", kGrown}),
    grow_case_name);

}  // namespace
}  // namespace tessaryl::table
