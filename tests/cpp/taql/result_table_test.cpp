// Result tables: column types chosen from all cells, shapes recorded only
// when shared and stored in file axis order, and every cell read back
// unchanged from the scratch table; the scratch directories' names, the
// exclusive creation and the stale sweep.
#include "core/taql/result_table.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>

#include "core/table/table.hpp"
#include "core/taql/scratch.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::taql {
namespace {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;

// Checks result tables by writing them to disk, reopening them and comparing cells and column
// descriptions, then checks the scratch directories that such tables live in. Most table tests
// build a one-column TaqlTable and pass it through round_trip, which writes, reopens and reads it;
// the durable path goes through result_image and write_image instead. The scratch tests cover the
// names, which carry a process id and a number, the sweep that relies on those names, and removal
// through the handle or cleanup_all. Each test that touches the disk works under a temporary
// directory of its own.
RecordValue arr(std::vector<std::uint32_t> shape, std::vector<double> v) {
  ArrayValue a;
  a.shape = std::move(shape);
  a.data = ArrayData(std::move(v));
  return RecordValue(std::move(a));
}

TaqlTable one_column(ResultColumn cells) {
  TaqlTable t;
  t.colnames = {"c"};
  t.columns = {std::move(cells)};
  return t;
}
// Cells given one by one carry no common type, so the writer has to choose the column's type from
// them.
TaqlTable one_column(std::vector<RecordValue> cells) { return one_column(ResultColumn(std::move(cells))); }

// Writes the table and reads every cell back.
std::vector<RecordValue> round_trip(TaqlTable t, tabledesc::ColumnDesc* desc_out = nullptr) {
  // The directory lives only as long as this call, so the cells and the description are copied out
  // before returning.
  tessaryl::testing::TempDir tmp;
  const auto dir = tmp.path() / "r";
  auto w = write_result_table(dir, std::move(t));
  // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value. A
  // failed open returns no cells, which the callers then see as a wrong size or content.
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
  auto opened = table::Table::open(dir, true);
  EXPECT_TRUE(opened.has_value());
  if (!opened) return {};
  if (desc_out) *desc_out = opened->desc().columns.at(0);
  std::vector<RecordValue> out;
  for (std::uint64_t r = 0; r < opened->nrow(); ++r) {
    auto c = opened->getcell(0, r);
    EXPECT_TRUE(c.has_value());
    // A cell that cannot be read still takes a place, so later cells keep their row index in the
    // comparison.
    out.push_back(c ? *c : RecordValue());
  }
  // This writer leaves no lock file behind, whereas the durable one must create it.
  EXPECT_FALSE(std::filesystem::exists(dir / "table.lock"));
  return out;
}

TEST(ResultTableTest, CellsOfEveryKindRoundTrip) {
  ArrayValue strings;
  strings.shape = {2};
  strings.data = ArrayData(std::vector<std::string>{"a", "a long string of text"});
  ArrayValue bools;
  bools.shape = {3};
  bools.data = ArrayData(std::vector<bool>{true, false, true});
  // The unsigned values lie above the signed maximum of their width (200 over 127, 60000 over
  // 32767, 4000000000 over 2147483647), and 1 << 40 needs more than 32 bits, so a column stored
  // too narrow or with the wrong sign would not give them back.
  const std::vector<RecordValue> cases = {RecordValue(true),
                                          RecordValue(std::uint8_t{200}),
                                          RecordValue(std::int16_t{-5}),
                                          RecordValue(std::uint16_t{60000}),
                                          RecordValue(std::int32_t{-7}),
                                          RecordValue(std::uint32_t{4000000000u}),
                                          RecordValue(std::int64_t{1} << 40),
                                          RecordValue(1.5f),
                                          RecordValue(2.25),
                                          RecordValue(record::Complex(1, 2)),
                                          RecordValue(record::DComplex(3, -4)),
                                          RecordValue(std::string("a longer string, > 8")),
                                          arr({2, 3}, {0, 1, 2, 3, 4, 5}),
                                          RecordValue(strings),
                                          RecordValue(bools)};
  for (const RecordValue& v : cases) {
    // Two equal cells make a second row, so an error in the step from one row to the next shows as
    // well.
    std::vector<RecordValue> back = round_trip(one_column({v, v}));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], v) << record::value_kind_name(v.kind());
    EXPECT_EQ(back[1], v);
  }
}

// A 2 x 3 cell is stored with the description's shape in file order [3, 2]
// and reads back as 2 x 3, not as its transpose.
TEST(ResultTableTest, ArrayAxesKeepTheirOrder) {
  tabledesc::ColumnDesc desc;
  const RecordValue cell = arr({2, 3}, {1, 2, 3, 4, 5, 6});
  std::vector<RecordValue> back = round_trip(one_column({cell}), &desc);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], cell);
  // The cell comparison alone would also pass if neither writing nor reading reversed the axes;
  // the stored shape proves that the file order really is the reverse, [2, 3] becoming [3, 2].
  EXPECT_EQ(desc.shape, (std::vector<std::int64_t>{3, 2}));
  EXPECT_EQ(desc.ndim, 2);
}

TEST(ResultTableTest, MixedCellsTakeOneType) {
  struct Case {
    std::vector<RecordValue> cells;
    DataType type;
    std::vector<RecordValue> expected;
  };
  // The widest kind present decides: bool gives way to integer (true becomes 1), Int32 to Int64,
  // integer to double or complex, and a single string turns the whole column into text, where 3.0
  // is written as "3" and true as "true". A table reference is stored as its path.
  const std::vector<Case> cases = {
      {{RecordValue(std::int64_t{1}), RecordValue(2.5)},
       DataType::Double,
       {RecordValue(1.0), RecordValue(2.5)}},
      {{RecordValue(std::int32_t{3}), RecordValue(std::int64_t{1} << 40)},
       DataType::Int64,
       {RecordValue(std::int64_t{3}), RecordValue(std::int64_t{1} << 40)}},
      {{RecordValue(true), RecordValue(std::int64_t{7})},
       DataType::Int64,
       {RecordValue(std::int64_t{1}), RecordValue(std::int64_t{7})}},
      {{RecordValue(std::int64_t{1}), RecordValue(record::DComplex(0, 1))},
       DataType::DComplex,
       {RecordValue(record::DComplex(1, 0)), RecordValue(record::DComplex(0, 1))}},
      {{RecordValue(3.0), RecordValue(std::string("x")), RecordValue(true)},
       DataType::String,
       {RecordValue(std::string("3")), RecordValue(std::string("x")),
        RecordValue(std::string("true"))}},
      {{RecordValue(record::TableRef{"./sub"})},
       DataType::String,
       {RecordValue(std::string("./sub"))}},
  };
  for (const Case& c : cases) {
    tabledesc::ColumnDesc desc;
    std::vector<RecordValue> back = round_trip(one_column(c.cells), &desc);
    EXPECT_EQ(desc.data_type, c.type);
    // Whole vectors are compared, so the number and order of rows are checked along with the
    // converted values.
    EXPECT_EQ(back, c.expected);
  }
}

// Double arrays of two shapes share a column with an integer scalar, so both the element type and
// the shape have to be reconciled.
TEST(ResultTableTest, MixedShapesHaveNoFixedShape) {
  tabledesc::ColumnDesc desc;
  const std::vector<RecordValue> cells = {arr({2, 3}, {1, 2, 3, 4, 5, 6}), arr({4}, {7, 8, 9, 10}),
                                          RecordValue(std::int64_t{5})};
  std::vector<RecordValue> back = round_trip(one_column(cells), &desc);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], cells[0]);
  EXPECT_EQ(back[1], cells[1]);
  // Among arrays the scalar 5 becomes an array of one element and takes the column's double type.
  EXPECT_EQ(back[2], arr({1}, {5}));
  // An absent shape and an empty one both count as "not fixed"; a shape recorded here would be
  // wrong for some of the cells.
  EXPECT_TRUE(!desc.shape || desc.shape->empty());
}

// A typed column writes the same table as the same cells given one by one:
// every element kind, scalars and fixed-shape arrays, through the scratch
// writer.
TEST(ResultTableTest, TypedRunsWriteWhatTheirCellsWould) {
  // Each entry holds exactly three cells. Without a shape every value is a cell; with one, the run
  // is cut by the shape's element count, so six values of shape {1, 2} give 6 / 2 = 3 cells.
  const std::vector<std::pair<ArrayData, std::optional<std::vector<std::uint32_t>>>> cases = {
      {ArrayData(std::vector<bool>{true, false, true}), std::nullopt},
      {ArrayData(std::vector<std::uint8_t>{1, 2, 255}), std::nullopt},
      {ArrayData(std::vector<std::int16_t>{-1, 2, 3}), std::nullopt},
      {ArrayData(std::vector<std::uint16_t>{1, 2, 65535}), std::nullopt},
      {ArrayData(std::vector<std::int32_t>{-7, 0, 7}), std::nullopt},
      {ArrayData(std::vector<std::uint32_t>{1, 2, 4000000000u}), std::nullopt},
      {ArrayData(std::vector<std::int64_t>{-1, 1LL << 40, 3}), std::nullopt},
      {ArrayData(std::vector<float>{1.5f, -2.5f, 0}), std::nullopt},
      {ArrayData(std::vector<double>{1.25, -2, 1e300}), std::nullopt},
      {ArrayData(std::vector<record::Complex>{{1, 2}, {3, 4}, {5, 6}}), std::nullopt},
      {ArrayData(std::vector<record::DComplex>{{1, 2}, {3, 4}, {5, 6}}), std::nullopt},
      {ArrayData(std::vector<std::string>{"a", "a much longer text", ""}), std::nullopt},
      {ArrayData(std::vector<double>{1, 2, 3, 4, 5, 6}), std::vector<std::uint32_t>{1, 2}},
      {ArrayData(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}), std::vector<std::uint32_t>{2}},
      {ArrayData(std::vector<std::string>{"a", "bb", "ccc"}), std::vector<std::uint32_t>{1}},
      {ArrayData(std::vector<bool>{true, false, false}), std::vector<std::uint32_t>{1}},
  };
  for (const auto& [data, shape] : cases) {
    const ResultColumn typed = ResultColumn::typed(data, shape);
    ASSERT_EQ(typed.size(), 3u);
    std::vector<RecordValue> cells;
    // The cells are taken from the typed column itself and then written as loose values, so the
    // two tables differ only in how the column was handed over.
    for (std::size_t r = 0; r < typed.size(); ++r) cells.push_back(typed.cell(r));
    tabledesc::ColumnDesc from_run, from_cells;
    const std::vector<RecordValue> back = round_trip(one_column(typed), &from_run);
    EXPECT_EQ(back, round_trip(one_column(cells), &from_cells)) << data.size();
    // The two round trips could agree and both be wrong, so the result is also held against the
    // cells before writing.
    EXPECT_EQ(back, cells);
    EXPECT_EQ(from_run, from_cells);
  }
}

// SELECT INTO's writer: synced, with a table.lock, openable as any table.
TEST(ResultTableTest, DurableWriteKeepsTypedColumns) {
  tessaryl::testing::TempDir tmp;
  TaqlTable t;
  t.colnames = {"d", "a", "s"};
  t.columns.push_back(ResultColumn::typed(ArrayData(std::vector<double>{1, 2})));
  // Four values of shape {2} make two rows, which matches the row count of the other two columns.
  t.columns.push_back(ResultColumn::typed(ArrayData(std::vector<std::int16_t>{1, 2, 3, 4}),
                                          std::vector<std::uint32_t>{2}));
  // A string beside a double forces text, so typed runs and a converted column are written in one
  // table.
  t.columns.push_back(std::vector<RecordValue>{RecordValue(std::string("x")), RecordValue(3.5)});
  // The table is first turned into an image in memory and only then written, so a conversion error
  // appears before any directory is made.
  auto image = result_image(std::move(t));
  ASSERT_TRUE(image.has_value());
  ASSERT_TRUE(write_image(tmp.path() / "d", std::move(image).value(), true).has_value());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "d" / "table.lock"));
  auto opened = table::Table::open(tmp.path() / "d", true);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_EQ(opened->nrow(), 2u);
  // The column index comes first and the row second: this is column "d", row 1.
  EXPECT_EQ(*opened->getcell(0, 1), RecordValue(2.0));
  ArrayValue a;
  a.shape = {2};
  a.data = ArrayData(std::vector<std::int16_t>{3, 4});
  EXPECT_EQ(*opened->getcell(1, 1), RecordValue(a));
  // The 16-bit type of the run survives; it is not widened on the way to disk.
  EXPECT_EQ(opened->desc().columns[1].data_type, DataType::Short);
  EXPECT_EQ(opened->desc().columns[2].data_type, DataType::String);
}

TEST(ResultTableTest, NoRowsGiveIntColumns) {
  TaqlTable t;
  t.colnames = {"a", "b"};
  // With no cells there is nothing to choose a type from, so each column falls back to Int.
  t.columns = {{}, {}};
  auto image = result_image(std::move(t));
  ASSERT_TRUE(image.has_value());
  for (const auto& c : image->desc.columns) EXPECT_EQ(c.data_type, DataType::Int);
}

// The empty result of the editing statements: no columns, no rows.
TEST(ResultTableTest, EmptyTableIsATable) {
  tessaryl::testing::TempDir tmp;
  ASSERT_TRUE(write_result_table(tmp.path() / "e", TaqlTable{}).has_value());
  auto opened = table::Table::open(tmp.path() / "e", true);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->nrow(), 0u);
  EXPECT_TRUE(opened->colnames().empty());
}

TEST(ScratchTest, NameForm) {
  // A valid name has the prefix, a process id, a number and optionally a counter. A missing or
  // non-numeric part yields no owner, and so does 99999999999, which does not fit 32 bits.
  EXPECT_EQ(scratch_owner_pid("tessaryl-taql-123-456"), 123u);
  EXPECT_EQ(scratch_owner_pid("tessaryl-taql-123-456-2"), 123u);
  EXPECT_FALSE(scratch_owner_pid("tessaryl-taql-abc-1"));
  EXPECT_FALSE(scratch_owner_pid("tessaryl-taql-"));
  EXPECT_FALSE(scratch_owner_pid("tessaryl-taql-12"));
  EXPECT_FALSE(scratch_owner_pid("tessaryl-taql-12-x"));
  EXPECT_FALSE(scratch_owner_pid("tessaryl-taql-99999999999-1"));
  EXPECT_FALSE(scratch_owner_pid("other-taql-1-1"));
}

TEST(ScratchTest, SweepRemovesOnlyOldDirectoriesOfDeadProcesses) {
  tessaryl::testing::TempDir tmp;
  namespace fs = std::filesystem;
  // Each directory gets a file, so removing one takes a recursive delete.
  const auto make = [&](const std::string& name) {
    fs::create_directory(tmp.path() / name);
    std::ofstream(tmp.path() / name / "table.dat") << "x";
  };
  // Linux gives out no process id this high, so the owner counts as dead, yet the number still
  // fits the 32 bits that the name parser accepts.
  const std::string dead = "tessaryl-taql-999999999-1";
  make(dead);
  make("tessaryl-taql-999999999-2");  // young
  make("tessaryl-taql-abc-1");
  make("tessaryl-taql-999999999-x");
  // The running test is the owner here, so this directory must survive however old it is.
  make("tessaryl-taql-" + std::to_string(::getpid()) + "-1");
  // A symbolic link of the scratch form to a directory that must survive.
  make("target");
  fs::create_directory_symlink(tmp.path() / "target", tmp.path() / "tessaryl-taql-999999999-3");
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(48);
  // Sets the times of the entry itself, without following a link. It has to run after make,
  // because creating a file inside a directory refreshes that directory's modification time.
  const auto age = [&](const std::string& name) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(old);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, (tmp.path() / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  // All but the first of these must survive, each for one reason: no numeric process id, no
  // numeric second part, a symbolic link, no scratch prefix, a living owner. The -2 directory is
  // left out and so stays young.
  for (const std::string& n :
       {dead, std::string("tessaryl-taql-abc-1"), std::string("tessaryl-taql-999999999-x"),
        std::string("tessaryl-taql-999999999-3"), std::string("target"),
        "tessaryl-taql-" + std::to_string(::getpid()) + "-1"})
    age(n);
  // A directory of another user is left to that user.
  const std::string foreign = "tessaryl-taql-999999999-4";
  // Giving a directory to another user needs root, so the check on foreign directories is skipped
  // in an ordinary run.
  const bool can_chown = ::geteuid() == 0;
  if (can_chown) {
    make(foreign);
    ASSERT_EQ(::chown((tmp.path() / foreign).c_str(), 65534, 65534), 0);
    age(foreign);
  }
  sweep_stale(tmp.path(), std::chrono::system_clock::now());
  EXPECT_FALSE(fs::exists(tmp.path() / dead));
  if (can_chown) {
    EXPECT_TRUE(fs::exists(tmp.path() / foreign));
  }
  // The file under target is checked, not just the directory, because following the link would
  // have emptied it.
  for (const std::string& n :
       {std::string("tessaryl-taql-999999999-2"), std::string("tessaryl-taql-abc-1"),
        std::string("tessaryl-taql-999999999-x"), std::string("target/table.dat"),
        "tessaryl-taql-" + std::to_string(::getpid()) + "-1"})
    EXPECT_TRUE(fs::exists(tmp.path() / n)) << n;
  // is_symlink looks at the link itself, while exists would follow it and report on the target.
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "tessaryl-taql-999999999-3"));
}

// Two results with the same clock reading get two directories; the second
// never clears the first.
TEST(ScratchTest, CollisionsMoveOnWithACounter) {
  tessaryl::testing::TempDir tmp;
  auto a = make_scratch_dir(tmp.path(), 42);
  ASSERT_TRUE(a.has_value());
  // The marker file would vanish if the second call reused or cleared the first directory.
  std::ofstream((*a)->path() / "live") << "x";
  auto b = make_scratch_dir(tmp.path(), 42);
  ASSERT_TRUE(b.has_value());
  EXPECT_NE((*a)->path(), (*b)->path());
  // The first directory already has the plain name ending in -42, so the second adds the counter
  // 1. The next check shows that the longer form still gives the owner.
  EXPECT_EQ((*b)->path().filename().native(),
            "tessaryl-taql-" + std::to_string(::getpid()) + "-42-1");
  EXPECT_TRUE(std::filesystem::exists((*a)->path() / "live"));
  EXPECT_EQ(scratch_owner_pid((*b)->path().filename().native()),
            static_cast<std::uint32_t>(::getpid()));
}

TEST(ScratchTest, DirectoriesAreExclusiveAndRemoved) {
  tessaryl::testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  std::vector<std::unique_ptr<ScratchDir>> dirs;
  // Fifty directories in quick succession may share a clock reading, so uniqueness cannot rest on
  // the time alone.
  for (int k = 0; k < 50; ++k) {
    auto d = make_scratch_dir();
    ASSERT_TRUE(d.has_value()) << d.error();
    std::ofstream((*d)->path() / "live") << k;
    dirs.push_back(std::move(d).value());
  }
  // Every directory is its own: no later one cleared an earlier one.
  for (const auto& d : dirs) EXPECT_TRUE(std::filesystem::exists(d->path() / "live"));
  // The path is copied because the handle it comes from is destroyed on the next line.
  const auto first = dirs.front()->path();
  dirs.erase(dirs.begin());
  EXPECT_FALSE(std::filesystem::exists(first));
  // Of the 50 directories one went with its handle, which leaves 49. The count covers the whole
  // process, so a scratch directory still held elsewhere would change it.
  EXPECT_EQ(cleanup_all(), 49u);
  for (const auto& d : dirs) EXPECT_FALSE(std::filesystem::exists(d->path()));
  EXPECT_EQ(cleanup_all(), 0u);
  // The handles are destroyed after their directories have gone, so their destructors also run on
  // paths that no longer exist.
  dirs.clear();
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace tessaryl::taql
