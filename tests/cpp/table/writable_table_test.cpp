/*
 * Exercises the pending edits a WritableTable holds in memory, and its lock handling. The edit
 * tests build a table with create, give it a row count with set_nrow, put values and then read
 * back the buffered cells through cells or pending_cells. The row count has to come first, because
 * puts are checked against it. The lock tests instead write a real table into a temporary
 * directory and open it under different lock options, checking the write flag, the lock file and
 * the row count after each request.
 */
#include "core/table/writable_table.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "table/writable_fixture.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::table {
namespace {

using namespace fixture;

// Columns A, B and C get indexes 0, 1 and 2, which is how the put calls address them. Without
// set_nrow there would be no agreed row range for the tests to probe.
WritableTable three_ints(std::uint64_t nrow) {
  WritableTable t = WritableTable::create(
      "/data/t", table({scalar("A", DataType::Int), scalar("B", DataType::Int),
                        scalar("C", DataType::Int)}));
  t.set_nrow(nrow);
  return t;
}

// The pairs are (row, value) and hold only buffered cells, so the size of the result tells how
// many rows a put has reached.
std::vector<std::pair<std::uint64_t, RecordValue>> cells_of(const WritableTable& t,
                                                            std::size_t col) {
  return t.pending_cells(col);
}

TEST(WritableTable, PutcellChecksRowAndColumn) {
  WritableTable t = three_ints(5);
  // Rows count from zero, so row 5 is the first one past the end of a five-row table. The same put
  // succeeds once set_nrow has raised the count to 6.
  auto r = t.putcell(0, 5, std::int32_t{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "row 5 is out of range (table has 5 rows)");
  t.set_nrow(6);
  EXPECT_TRUE(t.putcell(0, 5, std::int32_t{1}));
  // Dirtiness is tracked per column: the put into column 0 leaves column 1 untouched.
  EXPECT_TRUE(t.column_dirty(0));
  EXPECT_FALSE(t.column_dirty(1));

  auto c = t.putcell(3, 0, std::int32_t{1});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "column  does not exist");
}

TEST(WritableTable, PutcellKeepsTheLastValueAndMarksCleanCellsDirty) {
  WritableTable t = three_ints(5);
  // The last argument 0 buffers a clean cell, as opposed to the 1 that putcell leaves. Overwriting
  // it below must change both the value and the mark.
  t.mutable_cells(1).put(2, std::int32_t{7}, 0);
  ASSERT_TRUE(t.putcell(0, 2, std::int32_t{1}));
  ASSERT_TRUE(t.putcell(0, 2, std::int32_t{2}));
  ASSERT_TRUE(t.putcell(1, 2, std::int32_t{3}));
  EXPECT_EQ(t.cells(0).get(2), (BufferedCell{std::int32_t{2}, 1}));
  EXPECT_EQ(t.cells(1).get(2), (BufferedCell{std::int32_t{3}, 1}));
}

TEST(WritableTable, PutcolStopsAtTheFirstFailingRow) {
  WritableTable t = three_ints(5);
  // Four values from row 3 would fill rows 3 to 6, but the table ends at row 4. Rows 3 and 4 stay
  // buffered after the error, so a failed putcol is not rolled back; row 4 holds the second value,
  // 1.
  auto r = t.putcol(0, 3, ints(4, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "row 5 is out of range (table has 5 rows)");
  EXPECT_EQ(cells_of(t, 0).size(), 2u);
  EXPECT_EQ(t.cells(0).get(4)->value, RecordValue(std::int32_t{1}));
}

TEST(WritableTable, PutcellConvertsToTheColumnTypeOrRefuses) {
  WritableTable t = WritableTable::create(
      "/d", table({scalar("I", DataType::Int), scalar("S", DataType::String),
                   array("A", DataType::Float, "StandardStMan", std::vector<std::int64_t>{3}),
                   array("V", DataType::Double, "StandardStMan", std::nullopt)}));
  t.set_nrow(2);
  // The double 2.0 has an exact Int form and is buffered as Int 2, so readers of the buffer see
  // the column's type rather than the caller's.
  ASSERT_TRUE(t.putcell(0, 0, 2.0));
  EXPECT_EQ(t.cells(0).get(0)->value, RecordValue(std::int32_t{2}));
  // Column V has no fixed shape, so a cell of shape [2] fits, and its Int elements are converted
  // to Double.
  ASSERT_TRUE(t.putcell(3, 0, ArrayValue{{2}, ArrayData(std::vector<std::int32_t>{1, 2})}));
  EXPECT_EQ(t.cells(3).get(0)->value,
            RecordValue(ArrayValue{{2}, ArrayData(std::vector<double>{1.0, 2.0})}));

  struct Refusal {
    std::size_t column;
    RecordValue value;
    std::string message;
  };
  // Each entry breaks one rule. The array for column A already has the right element type, Float,
  // so its length of 2 against the fixed 3 is the only cause of that refusal.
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
    // Only the start of the message is compared, which leaves any conversion detail after the
    // final colon open.
    EXPECT_TRUE(got.error().message().starts_with(r.message)) << got.error().message();
    // Row 1 is not written by the successful puts above, so a cell found here could only come from
    // a refused put.
    EXPECT_FALSE(t.cells(r.column).get(1).has_value());
  }
}

TEST(WritableTable, PutcolRunStoresConvertedCellsOrNothing) {
  WritableTable t = WritableTable::create(
      "/d", table({scalar("D", DataType::Double),
                   array("A", DataType::Int, "StandardStMan", std::vector<std::int64_t>{2})}));
  t.set_nrow(4);
  // The arguments are column, first row, number of rows, cell shape and flat data. Rows 1 to 3
  // receive 1, 2 and 3, widened from Float to Double; a scalar column passes no shape.
  ASSERT_TRUE(t.putcol_run(0, 1, 3, std::nullopt, ArrayData(std::vector<float>{1, 2, 3})));
  EXPECT_EQ(t.cells(0).get(3)->value, RecordValue(3.0));
  // With cell shape [2] the four values are cut into two cells: row 0 gets 1, 2 and row 1 gets 3,
  // 4.
  ASSERT_TRUE(t.putcol_run(1, 0, 2, std::vector<std::uint32_t>{2},
                           ArrayData(std::vector<std::int32_t>{1, 2, 3, 4})));
  EXPECT_EQ(t.cells(1).get(1)->value,
            RecordValue(ArrayValue{{2}, ArrayData(std::vector<std::int32_t>{3, 4})}));

  // The refusals are, in order: rows 2 to 4 in a four-row table, one value for two rows, cell
  // shape [3] in a column fixed to [2], and strings for a Double column.
  EXPECT_FALSE(t.putcol_run(0, 2, 3, std::nullopt, ArrayData(std::vector<double>{1, 2, 3})));
  EXPECT_FALSE(t.putcol_run(0, 0, 2, std::nullopt, ArrayData(std::vector<double>{1})));
  EXPECT_FALSE(t.putcol_run(1, 0, 1, std::vector<std::uint32_t>{3},
                            ArrayData(std::vector<std::int32_t>{1, 2, 3})));
  EXPECT_FALSE(t.putcol_run(0, 0, 1, std::nullopt, ArrayData(std::vector<std::string>{"x"})));
  // The good run began at row 1, and two of the refused runs began at row 0, so an empty row 0
  // shows that they stored nothing before failing.
  EXPECT_EQ(t.cells(0).get(0), std::nullopt);
}

TEST(WritableTable, DropRowsRenumbersTheCellsBehind) {
  WritableTable t = three_ints(6);
  ASSERT_TRUE(t.putcol(0, 0, ints(6, 10)));
  // The list is unsorted, repeats row 1 and names row 9, which does not exist. Only rows 1 and 4
  // go, so six rows become four, and old rows 0, 2, 3 and 5 move to 0, 1, 2 and 3 with their
  // values 0, 20, 30 and 50.
  const std::uint64_t rows[] = {4, 1, 1, 9};
  t.drop_rows(rows);
  EXPECT_EQ(t.nrow(), 4u);
  const std::vector<std::pair<std::uint64_t, RecordValue>> want = {
      {0, std::int32_t{0}}, {1, std::int32_t{20}}, {2, std::int32_t{30}}, {3, std::int32_t{50}}};
  EXPECT_EQ(cells_of(t, 0), want);

  // A table without columns keeps its row count, even though rows 1 and 4 are in range.
  WritableTable empty = WritableTable::create("/d", table({}));
  empty.set_nrow(6);
  empty.drop_rows(rows);
  EXPECT_EQ(empty.nrow(), 6u);
}

TEST(WritableTable, ColumnEdits) {
  WritableTable t = three_ints(2);
  ASSERT_TRUE(t.putcell(1, 0, std::int32_t{5}));
  // renamecol finds its column by name, while removecol and removecolkeyword take an index.
  ASSERT_TRUE(t.renamecol("A", "C"));
  EXPECT_EQ(t.desc().columns[0].name, "C");
  EXPECT_EQ(t.desc().columns[2].name, "C");
  auto missing = t.renamecol("Z", "Y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "column Z does not exist");

  // An index past the end is ignored rather than reported.
  t.removecol(7);
  EXPECT_EQ(t.ncolumns(), 3u);
  // Buffers must shift together with the descriptions: B moves from index 1 to 0 and has to bring
  // its pending value 5 and its dirty mark along.
  t.removecol(0);
  ASSERT_EQ(t.ncolumns(), 2u);
  EXPECT_EQ(t.desc().columns[0].name, "B");
  EXPECT_TRUE(t.column_dirty(0));
  EXPECT_EQ(t.cells(0).get(0)->value, RecordValue(std::int32_t{5}));

  // A new column goes to the end and starts with an empty buffer.
  t.addcol(scalar("N", DataType::Double));
  EXPECT_EQ(t.ncolumns(), 3u);
  EXPECT_TRUE(t.cells(2).empty());

  t.mutable_desc().columns[0].keywords.set("k", std::int32_t{1});
  ASSERT_TRUE(t.removecolkeyword(0, "k"));
  EXPECT_TRUE(t.description_dirty());
  EXPECT_EQ(t.desc().columns[0].keywords.get("k"), nullptr);
  EXPECT_EQ(t.removecolkeyword(3, "k").error().message(), "column  does not exist");
}

TEST(WritableTable, RelativizeSubtables) {
  const std::optional<fs::path> dir = fs::path("/data/obs.ms");
  struct Case {
    std::string in, out;
  };
  // A path below the table's own directory is shortened to "././", and one that is only below its
  // parent to "./". The table itself counts as an entry of the parent, hence "./obs.ms". Paths
  // elsewhere, relative paths and the empty path stay as they are.
  const Case cases[] = {
      {"/data/obs.ms/ANTENNA", "././ANTENNA"}, {"/data/cal.tab", "./cal.tab"},
      {"/data/obs.ms", "./obs.ms"},            {"/elsewhere/t", "/elsewhere/t"},
      {"sub/t", "sub/t"},                      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relativize_subtables(record::TableRef{c.in}, dir), RecordValue(record::TableRef{c.out}))
        << c.in;
  }
  // With no table directory there is nothing to be relative to, so the path is kept.
  EXPECT_EQ(relativize_subtables(record::TableRef{"/data/obs.ms/X"}, std::nullopt),
            RecordValue(record::TableRef{"/data/obs.ms/X"}));

  // References are rewritten inside nested records too, here one level down.
  record::TableRecord inner;
  inner.set("t", record::TableRef{"/data/obs.ms/FIELD"});
  record::TableRecord outer;
  outer.set("n", inner);
  outer.set("x", std::int32_t{1});
  const RecordValue got = relativize_subtables(outer, dir);
  EXPECT_EQ(*got.record()->get("n")->record()->get("t"), RecordValue(record::TableRef{"././FIELD"}));

  // putkeyword applies the same rewriting with the table's own path, so callers can pass absolute
  // references.
  WritableTable t = WritableTable::create("/data/obs.ms", table({}));
  t.putkeyword("ANTENNA", record::TableRef{"/data/obs.ms/ANTENNA"});
  EXPECT_EQ(*t.desc().keywords.get("ANTENNA"), RecordValue(record::TableRef{"././ANTENNA"}));
}

// Writes a one-column table of 100 rows before each test. GoogleTest makes a new fixture object
// per test, so removing the lock file or changing its record in one test does not affect the next.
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

TEST_F(WritableLockTest, WithoutLockFileTheFlagFollowsTheRequest) {
  // With no lock file behind it, lock only has the flag to update: a write request sets it and a
  // read request clears it.
  auto t = WritableTable::open(dir(), kNoLock);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->lock_file(), nullptr);
  ASSERT_TRUE(t->lock(true, 1));
  EXPECT_TRUE(t->write_locked());
  ASSERT_TRUE(t->lock(false, 1));
  EXPECT_FALSE(t->write_locked());
}

TEST_F(WritableLockTest, OpeningForWritingCreatesAMissingLockFile) {
  // Removing the file first makes open create it; fs::remove accepts a missing file, so it does
  // not matter whether create_table left one.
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
  // Stands in for another writer by storing a sync record directly, with the lock file's mutex
  // held around put_info. The lambda must return void because ASSERT_TRUE leaves it with a plain
  // return.
  const auto put_record = [&](std::uint64_t nrow) {
    std::lock_guard<std::mutex> hold(t->lock_file()->mutex());
    lockfile::TableSyncData rec;
    rec.nrow = nrow;
    rec.ncolumn = 1;
    rec.modify_counter = 3;
    ASSERT_TRUE(t->lock_file()->put_info(rec));
  };
  // A record with fewer rows than the table already has does not shrink it: 80 is ignored and 100
  // stays. The later 120 is taken over, with the same modify counter, so the row count alone makes
  // the difference.
  put_record(80);
  ASSERT_TRUE(t->lock(false, 1));
  EXPECT_EQ(t->nrow(), 100u);
  put_record(120);
  ASSERT_TRUE(t->lock(false, 1));
  EXPECT_EQ(t->nrow(), 120u);
  EXPECT_FALSE(t->write_locked());
}

TEST_F(WritableLockTest, PermanentLockIsHeldUntilTheObjectGoes) {
  {
    // A permanent lock is taken by open itself, without a call to lock. The inner scope destroys
    // the table so that the release can be checked afterwards.
    auto t = WritableTable::open(dir(), {5, 0, lockfile::LockMode::Permanent});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(t->write_locked());
    EXPECT_EQ(t->lock_file()->lock_state(), lockfile::LockState::Write);
  }
  // The lookup may find no entry for the directory, which is fine; an entry that remains must hold
  // no lock.
  auto again = lockfile::posix::lookup(dir());
  if (again) {
    EXPECT_EQ(again->lock_state(), lockfile::LockState::None);
  }
}

}  // namespace
}  // namespace tessaryl::table
