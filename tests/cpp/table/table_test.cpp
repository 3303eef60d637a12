/*
 * Checks table reading end to end: a small table is generated in memory, written with the
 * whole-file writers, opened from disk, and its cells compared with the values it was made from.
 * BuiltTable holds both the description and the expected values, and TableFixture supplies a
 * temporary directory, so a fixture test writes first and opens afterwards. Failure tests compare
 * exact error messages, or damage the files between the write and the open. Others cover path
 * resolution, slicing, row counts taken from table.lock, and locking, including against a second
 * process. The corpus tests run the same reads on real tables and skip when no corpus is present.
 */
#include "core/table/table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/columnset/standard_stman.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/record/debug.hpp"
#include "core/table/table_dat.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "core/writable/ism/carried_ism.hpp"
#include "core/writable/nrow_patch.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "core/writable/tsm/build_tsm.hpp"
#include "testing/corpus.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using tabledesc::TableDesc;
using Values = std::vector<std::vector<RecordValue>>;

// Several expected messages spell out "row 40", and the T column changes value at row 10, so a new
// count here means new message texts in the tests below.
constexpr std::uint64_t kRows = 40;

ColumnDesc scalar(std::string name, DataType t, std::string dm_type = "StandardStMan") {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  c.dm_type = std::move(dm_type);
  // The default value carries the column's scalar type. Only String, Int and Char have a branch
  // here; another type ends up with a Bool default, so a test that needs one must add its branch
  // first.
  c.kind = ColumnKind::scalar(t == DataType::String ? RecordValue(std::string())
                              : t == DataType::Int  ? RecordValue(std::int32_t{0})
                              : t == DataType::Char ? RecordValue(std::uint8_t{0})
                                                    : RecordValue(false));
  return c;
}

ColumnDesc array(std::string name, DataType t, std::vector<std::int64_t> shape,
                 std::string dm_type = "StandardStMan") {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  c.dm_type = std::move(dm_type);
  c.kind = ColumnKind::array();
  // The size has to be read before the shape is moved from on the next line. An empty shape yields
  // ndim 0 together with a shape that is present but has no axes, which is not the same as having
  // no shape at all.
  c.ndim = static_cast<std::int32_t>(shape.size());
  c.shape = std::move(shape);
  return c;
}

// ASSERT_TRUE needs a void function, and it returns only from this helper. After a failed write
// the test is marked failed, but the caller carries on with its next statement.
void put(const fs::path& p, std::span<const std::byte> bytes) {
  auto r = datafile::write_atomic(p, bytes);
  ASSERT_TRUE(r) << r.error().message();
}

// A table written with the whole-file writers: StandardStMan (seq 0: I, S,
// A), IncrementalStMan (seq 1: T, holding 7 for rows 0-9 and 9 from row 10)
// and TiledShapeStMan (seq 2: D). `extra` data managers are listed after
// them in table.dat without columns or files. The descriptions of I and T
// name the other scalar manager: the column set's binding decides.
struct BuiltTable {
  // Column descriptions give shapes in the reverse axis order of the cell values: A is {3, 2} here
  // and its cells are {2, 3}, and D is {4, 2} with cells of {2, 4}. The values are indexed by
  // column first and then by row.
  TableDesc desc;
  Values values;

  explicit BuiltTable(std::uint64_t nrow = kRows) {
    desc.name = "T";
    desc.columns = {scalar("I", DataType::Int, "IncrementalStMan"), scalar("S", DataType::String),
                    array("A", DataType::Double, {3, 2}),
                    scalar("T", DataType::Int, "StandardStMan"),
                    array("D", DataType::Float, {4, 2}, "TiledShapeStMan")};
    values.resize(desc.columns.size());
    for (std::uint64_t r = 0; r < nrow; ++r) {
      const auto i = static_cast<std::int32_t>(r);
      values[0].emplace_back(i * 3);
      // Every fifth row gets a long string and the others a short one, so both lengths occur in
      // one column: row 5 holds "a longer string of row 5" and row 6 holds "s6".
      values[1].emplace_back(r % 5 == 0 ? fmt::format("a longer string of row {}", r)
                                        : fmt::format("s{}", r));
      std::vector<double> a(6);
      // Each cell starts at ten times its row, so a value tells which row and element it came
      // from: row 7 holds 70 to 75. A cell read from a wrong row therefore cannot compare equal.
      std::iota(a.begin(), a.end(), 10.0 * i);
      values[2].emplace_back(ArrayValue{{2, 3}, ArrayData(a)});
      values[3].emplace_back(std::int32_t{r < 10 ? 7 : 9});
      std::vector<float> d(8);
      // Cells start at half the row number, so row 3 holds 1.5, 2.5 and so on up to 8.5. Halves
      // and small integers are exact in a float, which lets the tests compare with plain equality.
      std::iota(d.begin(), d.end(), 0.5f * static_cast<float>(i));
      values[4].emplace_back(ArrayValue{{2, 4}, ArrayData(d)});
    }
  }

  // The seqs argument gives the manager sequence number of each column in column order, so the
  // default binds I, S and A to 0, T to 1 and D to 2. A test can pass a number that no manager has
  // to produce a broken binding.
  void write(const fs::path& dir, std::vector<DmBlob> extra = {},
             std::vector<std::uint32_t> seqs = {0, 0, 0, 1, 2}) const {
    const std::uint64_t nrow = values[0].size();
    fs::create_directories(dir);
    // The index list picks the columns of the full description that go into this manager's file.
    // It must agree with the default seqs: columns 0 to 2 here, 3 for the incremental file and 4
    // for the tiled one.
    auto ssm = build_ssm_data(nrow, "SSM0", desc, values, std::vector<std::size_t>{0, 1, 2});
    ASSERT_TRUE(ssm) << ssm.error().message();
    put(dir / "table.f0", ssm->data);
    // The array file is optional in the writer's result, so table.f0i exists only when the writer
    // produced one. ShortDataFilesFailTheOpen allows for that.
    if (ssm->array_file) put(dir / "table.f0i", *ssm->array_file);
    auto ism = build_ism_data(nrow, desc, values, std::vector<std::size_t>{3});
    ASSERT_TRUE(ism) << ism.error().message();
    put(dir / "table.f1", *ism);
    auto tsm =
        build_tsm_data("TiledShapeStMan", 2, "HyperD", desc, values, std::vector<std::size_t>{4});
    ASSERT_TRUE(tsm) << tsm.error().message();
    put(dir / "table.f2", tsm->header);
    put(dir / "table.f2_TSM1", tsm->tiles);

    std::vector<DmBlob> dms = {{"StandardStMan", 0, columnset::write_standard_stman(ssm->blob)},
                               {"IncrementalStMan", 1, ism_blob("ISM1")},
                               {"TiledShapeStMan", 2, {}}};
    // Extra managers go in before table.dat is built, because the count passed to the builder is
    // the size of the complete list.
    for (DmBlob& b : extra) dms.push_back(std::move(b));
    auto dat = build_table_dat_with_seq_count(false, nrow, desc, dms, seqs,
                                              static_cast<std::uint32_t>(dms.size()));
    ASSERT_TRUE(dat) << dat.error();
    put(dir / kTableDatFile, *dat);
  }
};

Table open_ok(const fs::path& dir) {
  // EXPECT_TRUE is used because ASSERT_TRUE expands to a return without a value, which a function
  // returning a Table cannot contain.
  auto t = Table::open(dir, true);
  EXPECT_TRUE(t) << t.error().message();
  return std::move(t).value();
}

// Every column reads whole with getcol, and equals the same column read per
// row with getcell.
void expect_getcol_matches_getcell(const Table& t) {
  const std::uint64_t nrow = t.nrow();
  for (std::size_t c = 0; c < t.desc().columns.size(); ++c) {
    const std::string& name = t.desc().columns[c].name;
    SCOPED_TRACE(fmt::format("{} column {}", t.name(), name));
    auto col = t.getcol(c, 0, nrow);
    // Columns an IncrementalStMan holds undecoded are refused, every cell.
    if (carried_ism_column(t.table_dat(), c) && nrow > 0) {
      // The refusal depends on the kind of column: a scalar one is reported as unsupported
      // strings, an array one as not being a scalar column. Both getcol and getcell must give the
      // same text.
      const std::string want = t.desc().columns[c].kind.is_scalar()
                                   ? "IncrementalStMan strings are not supported yet"
                                   : fmt::format("column {} is not a scalar IncrementalStMan column",
                                                 name);
      ASSERT_FALSE(col);
      EXPECT_EQ(col.error().message(), want);
      // The last row is probed. Subtracting one cannot wrap, because this branch is entered only
      // when there is at least one row.
      auto cell = t.getcell(c, nrow - 1);
      ASSERT_FALSE(cell);
      EXPECT_EQ(cell.error().message(), want);
      continue;
    }
    ASSERT_TRUE(col) << col.error().message();
    ASSERT_EQ(col->size(), nrow);
    for (std::uint64_t r = 0; r < nrow; ++r) {
      auto cell = t.getcell(c, r);
      ASSERT_TRUE(cell) << "row " << r << ": " << cell.error().message();
      // Compared as text: NaN cells are equal to themselves there.
      ASSERT_EQ(record::debug_string(*cell), record::debug_string((*col)[r])) << "row " << r;
    }
  }
}

// --- Paths ---------------------------------------------------------------------

TEST(AbsoluteDir, RelativeAndAbsoluteAgree) {
  const fs::path cwd = fs::current_path();
  struct Case {
    const char* given;
    fs::path want;
  };
  const Case cases[] = {
      {"", cwd},
      {".", cwd},
      {"x/./y", cwd / "x" / "y"},
      {"x//y/", cwd / "x" / "y"},
      {"/a/./b//c/", "/a/b/c"},
  };
  // Path equality compares element by element, and a trailing slash adds an empty last element.
  // The "x//y/" case therefore also shows that the final slash is dropped, and the empty path
  // stands for the current directory.
  for (const Case& c : cases) EXPECT_EQ(absolute_dir(c.given), c.want) << c.given;
  EXPECT_EQ(absolute_dir(cwd / "q"), absolute_dir("q"));
}

TEST(AbsoluteDir, DotDotFollowsTheRealDirectory) {
  testing::TempDir tmp;
  // The temporary directory may itself lie below a symbolic link. Resolving ".." yields real
  // paths, so the expected ones must be built from a base whose links are already resolved.
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "real" / "sub" / "t");
  fs::create_directories(base / "other");
  fs::create_directory_symlink(base / "real" / "sub", base / "other" / "link");
  // other/link/.. is real, the parent of the link's target, not other.
  EXPECT_EQ(absolute_dir(base / "other" / "link" / ".."), base / "real");
  EXPECT_EQ(absolute_dir(base / "other" / "link" / ".." / "sub" / "t"),
            base / "real" / "sub" / "t");
  // Without "..", the link keeps its name.
  EXPECT_EQ(absolute_dir(base / "other" / "link" / "t"), base / "other" / "link" / "t");
  // A missing part after the existing prefix is normalised lexically.
  EXPECT_EQ(absolute_dir(base / "real" / "nope" / ".." / "sub"), base / "real" / "sub");
  // Ordinary directories: ".." drops the component before it.
  EXPECT_EQ(absolute_dir(base / "real" / "sub" / ".." / "sub"), base / "real" / "sub");

  // The table opened through the link and ".." is the one in real/.
  BuiltTable(3).write(base / "real" / "tab");
  auto t = Table::open(base / "other" / "link" / ".." / "tab", true);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->dir(), base / "real" / "tab");
  EXPECT_EQ(t->name(), (base / "real" / "tab").string());
}

// --- Built tables ----------------------------------------------------------------

class TableFixture : public ::testing::Test {
 protected:
  // The directory is named here but not created; BuiltTable::write creates it, or the test does.
  // GoogleTest makes a new fixture object for each test, so tests do not see each other's tables.
  fs::path dir() const { return tmp_.path() / "t"; }
  testing::TempDir tmp_;
};

TEST_F(TableFixture, ReadsWhatTheWritersWrote) {
  const BuiltTable b;
  b.write(dir());
  const Table t = open_ok(dir());
  EXPECT_EQ(t.nrow(), kRows);
  EXPECT_EQ(t.colnames(), (std::vector<std::string>{"I", "S", "A", "T", "D"}));
  EXPECT_EQ(t.lock_state(), lockfile::LockState::None);
  EXPECT_EQ(t.lock_mode(), lockfile::LockMode::NoLock);
  EXPECT_FALSE(t.lock_file());
  for (std::size_t c = 0; c < b.values.size(); ++c) {
    SCOPED_TRACE(b.desc.columns[c].name);
    auto col = t.getcol(c, 0, kRows);
    ASSERT_TRUE(col) << col.error().message();
    EXPECT_EQ(*col, b.values[c]);
    // Runs that start and end inside buckets, across the ISM value change.
    for (std::uint64_t start : {0, 3, 9, 10, 31}) {
      // Each start is read through to the last row. Start 9 begins on the last row where T is 7
      // and start 10 on the first where it is 9, so an error of one row at the value change shows
      // up.
      auto part = t.getcol(c, start, kRows - start);
      ASSERT_TRUE(part) << part.error().message();
      EXPECT_TRUE(std::equal(part->begin(), part->end(), b.values[c].begin() + start));
    }
    // A count of zero is a valid request: it succeeds with an empty result instead of reporting an
    // error.
    auto none = t.getcol(c, 5, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  expect_getcol_matches_getcell(t);
}

TEST_F(TableFixture, RowsBeyondTheData) {
  BuiltTable(kRows).write(dir());
  const Table t = open_ok(dir());
  struct Case {
    std::size_t column;
    bool whole_column;  // getcol from row kRows - 1, else getcell at kRows
    const char* message;
  };
  const Case cases[] = {
      {3, true, "row 40 is out of range for column T"},
      {3, false, "row 40 not covered by any bucket"},
      {4, false, "row 40 outside the 40 rows of the tiled data"},
  };
  for (const Case& c : cases) {
    if (c.whole_column) {
      // Rows 39 and 40 are requested. Row 39 exists, yet the whole request fails and the message
      // names row 40, the first one past the end, rather than the starting row.
      auto r = t.getcol(c.column, kRows - 1, 2);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      auto r = t.getcell(c.column, kRows);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_FALSE(t.getcol(3, kRows, 1));
  // StandardStMan columns fail too, whatever the storage manager's wording.
  EXPECT_FALSE(t.getcell(0, kRows));
  EXPECT_FALSE(t.getcol(1, 0, kRows + 1));
  // A count that would pass the end of the row numbers saturates.
  EXPECT_FALSE(t.getcol(0, 5, std::numeric_limits<std::uint64_t>::max()));
}

TEST_F(TableFixture, ConcurrentReadersSeeWhatOneThreadSees) {
  constexpr std::uint64_t kBig = 2000;
  BuiltTable(kBig).write(dir());
  const Table t = open_ok(dir());
  const std::size_t ncol = t.desc().columns.size();
  // The reference is read by a single thread before any other starts. From then on the threads
  // only read it, so it needs no lock.
  Values want(ncol);
  for (std::size_t c = 0; c < ncol; ++c) {
    auto col = t.getcol(c, 0, kBig);
    ASSERT_TRUE(col) << col.error().message();
    want[c] = std::move(col).value();
  }
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  // Each thread counts its failures in its own element, so no two threads write the same int. The
  // counts are examined on the main thread after the joins, and the zero vector shows which thread
  // went wrong if one did.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    // The index k is captured by value because the loop changes it while the thread runs. The
    // other captures are references to locals that stay alive until the joins.
    threads.emplace_back([&, k] {
      // Thread k reads its quarter of every column, whole and cell by cell;
      // 500 rows stay below the page-dropping threshold, the whole-column
      // reads of other rounds cross it.
      const std::uint64_t first = kBig / kThreads * k;
      const std::uint64_t n = kBig / kThreads;
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t c = 0; c < ncol; ++c) {
          // Odd rounds read the thread's own quarter and even rounds the whole column, so at a
          // given moment the threads can be reading different ranges of the same files. Thread 3
          // has rows 1500 to 1999.
          auto part = round % 2 ? t.getcol(c, first, n) : t.getcol(c, 0, kBig);
          const std::uint64_t from = round % 2 ? first : 0;
          if (!part || !std::equal(part->begin(), part->end(), want[c].begin() + from)) {
            ++mismatches[k];
            continue;
          }
          // The round is at most 19 and a quarter has 500 rows, so this row stays inside the
          // thread's own range and varies from round to round.
          auto cell = t.getcell(c, first + round);
          if (!cell || *cell != want[c][first + round]) ++mismatches[k];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST_F(TableFixture, ColumnSourcesAndRawSupport) {
  BuiltTable().write(dir());
  const Table t = open_ok(dir());
  auto s = t.column_source(1);
  ASSERT_TRUE(s);
  const auto* standard = std::get_if<ColumnSource::Standard>(&s->where);
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(standard->index, 1u);
  EXPECT_EQ(standard->blob->name, "SSM0");
  // The source found once can be used for later cell reads without another lookup by column
  // number. Row 5 is a multiple of five, so the long form of the string is expected.
  auto cell = Table::read_cell_from(*s, t.desc().columns[1], 5);
  ASSERT_TRUE(cell);
  EXPECT_EQ(*cell, RecordValue("a longer string of row 5"));

  auto i = t.column_source(3);
  ASSERT_TRUE(i);
  EXPECT_TRUE(std::holds_alternative<ColumnSource::Incremental>(i->where));
  auto d = t.column_source(4);
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::holds_alternative<ColumnSource::Tiled>(d->where));

  // I Int SSM scalar, S String, A Double SSM array, T ISM scalar, D tiled array.
  const bool want[] = {true, false, true, true, true};
  for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(t.raw_column_supported(c), want[c]) << c;
  EXPECT_FALSE(t.raw_column_supported(5));
  auto beyond = t.getcell(5, 0);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "column 5 does not exist");
  EXPECT_FALSE(t.raw_column_supported(std::numeric_limits<std::size_t>::max()));
  // Dropping the pages must leave the handle usable: the whole-column read that follows has to
  // succeed on the same open table.
  t.drop_data_file_pages();
  auto after = t.getcol(4, 0, kRows);
  ASSERT_TRUE(after);
}

TEST(RawColumnSupported, ByTypeAndManager) {
  // Each case: one column in a table.dat whose only manager has the given type.
  struct Case {
    ColumnDesc col;
    const char* dm_type;
    bool want;
  };
  const Case cases[] = {
      {scalar("b", DataType::Bool), "StandardStMan", false},
      {scalar("i", DataType::Int), "StandardStMan", true},
      {array("n", DataType::Int, {}), "StandardStMan", false},
      {array("a", DataType::Int, {3}), "IncrementalStMan", false},
      {scalar("i", DataType::Int), "IncrementalStMan", true},
      {scalar("i", DataType::Int), "TiledColumnStMan", false},
      {array("f", DataType::Bool, {3}), "TiledShapeStMan", true},
      {scalar("c", DataType::Char), "StandardStMan", false},
      {scalar("i", DataType::Int), "FooStMan", false},
  };
  for (const Case& c : cases) {
    TableDesc desc;
    desc.columns = {c.col};
    // The columns keep the "StandardStMan" name of their own description throughout, so the
    // differing results come from the manager listed here. Only a StandardStMan entry gets an
    // encoded blob; the others are listed with an empty one, and no data files are written.
    const std::vector<DmBlob> dms = {{c.dm_type, 0,
                                      std::string_view(c.dm_type) == "StandardStMan"
                                          ? columnset::write_standard_stman({"S", {0}, {0}})
                                          : std::vector<std::byte>{}}};
    auto dat =
        build_table_dat_with_seq_count(false, 0, desc, dms, std::vector<std::uint32_t>{0}, 1);
    ASSERT_TRUE(dat);
    auto parsed = parse_table_dat(*dat);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(raw_column_supported(*parsed, 0), c.want) << c.col.name << " " << c.dm_type;
    EXPECT_FALSE(raw_column_supported(*parsed, 1));
  }
}

// --- Slices ------------------------------------------------------------------------

ArrayValue iota_array(std::vector<std::uint32_t> shape) {
  // Starting from 1 makes an empty shape hold one element. The element values equal their flat
  // positions, so the expected lists in the slice tests can be read as flat indexes.
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<std::int32_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return {std::move(shape), ArrayData(v)};
}

TEST(SliceArrayValueInc, Cases) {
  using V = std::vector<std::int64_t>;
  struct Case {
    std::vector<std::uint32_t> shape;
    V blc, trc, inc;
    std::vector<std::uint32_t> want_shape;
    std::vector<std::int32_t> want;
  };
  // Both blc and trc are inclusive. A step that is zero, negative or absent counts as 1, and
  // entries beyond the number of axes are ignored. For shape {3, 4} an element at row r and column
  // c has the value 4r + c, so row 1 with columns 0 and 3 gives 4 and 7.
  const Case cases[] = {
      {{4}, {0}, {3}, {2}, {2}, {0, 2}},
      {{4}, {1}, {3}, {0}, {3}, {1, 2, 3}},
      {{4}, {1}, {3}, {-3}, {3}, {1, 2, 3}},
      {{4}, {1}, {3}, {}, {3}, {1, 2, 3}},
      {{4}, {2}, {2}, {5, 9}, {1}, {2}},
      // 3 x 4, last axis fastest: rows 0 and 2, columns 1 and 3.
      {{3, 4}, {0, 1}, {2, 3}, {2, 2}, {2, 2}, {1, 3, 9, 11}},
      {{3, 4}, {1, 0}, {1, 3}, {1, 3}, {1, 2}, {4, 7}},
      {{2, 2, 2}, {0, 0, 1}, {1, 1, 1}, {}, {2, 2, 1}, {1, 3, 5, 7}},
  };
  for (const Case& c : cases) {
    auto r = slice_array_value_inc(iota_array(c.shape), c.blc, c.trc, c.inc);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->shape, c.want_shape);
    EXPECT_EQ(r->data, ArrayData(c.want));
  }
}

TEST(SliceArrayValueInc, OutOfShape) {
  using V = std::vector<std::int64_t>;
  struct Case {
    std::vector<std::uint32_t> shape;
    V blc, trc;
    const char* message;
  };
  // A reversed range is an error, not an empty slice. As trc is inclusive, 4 is already outside an
  // axis of length 4. Both corners must also have one entry for each axis of the cell.
  const Case cases[] = {
      {{4}, {2}, {1}, "slice [2]..[1] does not fit the cell shape [4]"},
      {{4}, {0}, {4}, "slice [0]..[4] does not fit the cell shape [4]"},
      {{4}, {-1}, {2}, "slice [-1]..[2] does not fit the cell shape [4]"},
      {{3, 4}, {0}, {1}, "slice [0]..[1] does not fit the cell shape [3, 4]"},
      {{3, 4}, {0, 0}, {1}, "slice [0, 0]..[1] does not fit the cell shape [3, 4]"},
  };
  for (const Case& c : cases) {
    auto r = slice_array_value_inc(iota_array(c.shape), c.blc, c.trc, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TableReadError::Kind::SliceOutOfShape);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // No axes: returned as it is; a value that does not fill its shape refused.
  ArrayValue empty{{}, ArrayData(std::vector<double>{})};
  auto r = slice_array_value_inc(empty, {}, {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, empty);
  EXPECT_FALSE(
      slice_array_value_inc(ArrayValue{{3}, ArrayData(std::vector<double>{1})}, V{0}, V{1}, {}));
}

TEST_F(TableFixture, CellSlices) {
  const BuiltTable b;
  b.write(dir());
  const Table t = open_ok(dir());
  using V = std::vector<std::int64_t>;
  // A [2, 3] cell, rows of 3: the corners.
  auto r = t.getcellslice_inc(2, 7, V{0, 0}, V{1, 2}, V{1, 2});
  ASSERT_TRUE(r) << r.error().message();
  // Row 7 of A holds 70 to 75 in two rows of three. A step of 2 along the last axis keeps columns
  // 0 and 2, which are flat positions 0, 2, 3 and 5, or 70, 72, 73 and 75.
  const auto& src = b.values[2][7].array()->data.as<double>();
  EXPECT_EQ(*r, RecordValue(ArrayValue{
                    {2, 2}, ArrayData(std::vector<double>{src[0], src[2], src[3], src[5]})}));
  // Empty blc and trc: the whole cell; a scalar column: the scalar.
  auto whole = t.getcellslice_inc(2, 7, {}, {}, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, b.values[2][7]);
  // These bounds are reversed and would be refused for an array cell. On a scalar column they are
  // not looked at, and the cell comes back unchanged.
  auto s = t.getcellslice_inc(0, 7, V{5}, V{1}, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, b.values[0][7]);
  auto bad = t.getcellslice_inc(4, 0, V{0, 0}, V{2, 0}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "slice [0, 0]..[2, 0] does not fit the cell shape [2, 4]");
}

// --- Messages -----------------------------------------------------------------------

// What a direct fill may size its result for: rows the managers' indexes
// (tiled: header) cover, each refusal the error the fill gives at that row.
TEST_F(TableFixture, RawExtentStopsAtTheRowsTheFilesHold) {
  BuiltTable(kRows).write(dir());
  const Table t = open_ok(dir());
  struct Case {
    std::size_t column;
    std::uint64_t start;
    std::uint64_t count;
    const char* message;  // empty: fits
  };
  // The message names the first row that is not covered: rows 10 to 49 fail at 40, while a start
  // of 41 fails at 41 itself. A count of zero fits even when the start lies past the end.
  const Case cases[] = {
      {0, 0, kRows, ""},
      {2, 5, kRows - 5, ""},
      {3, 0, kRows, ""},
      {4, 0, kRows, ""},
      {2, kRows + 3, 0, ""},
      {0, 10, kRows, "row 40 not covered by any indexed bucket"},
      {2, kRows + 1, 1, "row 41 not covered by any indexed bucket"},
      {3, 0, kRows + 1, "row 40 not covered by any bucket"},
      {4, 0, std::uint64_t{1} << 62, "row 40 outside the 40 rows of the tiled data"},
      {4, 7, std::numeric_limits<std::uint64_t>::max(),
       "row 40 outside the 40 rows of the tiled data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("column {} rows {} + {}", c.column, c.start, c.count));
    // With start 7 and the largest count, a plain 64-bit sum would wrap round to 6 and look like a
    // range inside the table. The check still has to report row 40.
    auto r = t.check_raw_extent(c.column, c.start, c.count);
    if (*c.message == 0) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(TableReadError, Messages) {
  const std::int64_t blc[] = {0, 1};
  const std::int64_t trc[] = {5, 2};
  const std::uint32_t shape[] = {4, 4};
  const std::pair<TableReadError, const char*> cases[] = {
      {TableReadError::no_such_column("X"), "column X does not exist"},
      {TableReadError::not_readable("X", "no spec"),
       "column X is not backed by a readable data manager (no spec)"},
      {TableReadError::row_out_of_range(12, "X"), "row 12 is out of range for column X"},
      {TableReadError::slice_out_of_shape(blc, trc, shape),
       "slice [0, 1]..[5, 2] does not fit the cell shape [4, 4]"},
      {TableReadError::slice_out_of_shape({}, {}, {}),
       "slice []..[] does not fit the cell shape []"},
      {TableReadError::raw_path_refused("X", "why"),
       "column X cannot be served by the raw (borrowed-buffer) read path: why"},
      {TableReadError::beyond_data("X", "what"),
       "column X asks for more than its data files hold: what"},
      {TableReadError(ism::IsmError::strings_not_supported()),
       "IncrementalStMan strings are not supported yet"},
  };
  // The last case is built from a storage manager's own error. Its text must pass through
  // unchanged, without a column name or prefix, because the column reads compare against that same
  // wording.
  for (const auto& [e, want] : cases) EXPECT_EQ(e.message(), want);
}

TEST(TsmDefaultBytes, Lengths) {
  struct Case {
    DataType type;
    std::optional<std::vector<std::int64_t>> shape;
    std::size_t want;
  };
  // Bools are packed as bits, so ten of them need 2 bytes. An empty shape means one element,
  // whereas no shape means no bytes. The sign is judged on the product and not per axis: {-2, 3}
  // gives -6 and therefore nothing, while {-2, -3} gives 6 elements of 4 bytes, which is 24.
  const Case cases[] = {
      {DataType::Bool, std::vector<std::int64_t>{10}, 2},
      {DataType::DComplex, std::vector<std::int64_t>{}, 16},
      {DataType::Short, std::vector<std::int64_t>{3, 2}, 12},
      {DataType::Float, std::nullopt, 0},
      {DataType::Int, std::vector<std::int64_t>{-2, 3}, 0},
      {DataType::Int, std::vector<std::int64_t>{-2, -3}, 24},
  };
  for (const Case& c : cases) {
    ColumnDesc d = array("x", c.type, {});
    // The array helper always sets a shape, so it is overwritten here to make the case without one
    // possible.
    d.shape = c.shape;
    auto r = Table::tsm_default_bytes(d);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), c.want);
    EXPECT_TRUE(std::all_of(r->begin(), r->end(), [](std::byte x) { return x == std::byte{0}; }));
  }
  auto s = Table::tsm_default_bytes(array("x", DataType::String, {2}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "unsupported tiled element type String");
}

// --- Bad input -----------------------------------------------------------------------

TEST_F(TableFixture, DirectoryWithoutTableDat) {
  // The directory itself must exist, so that the only thing missing is table.dat. The error is
  // then the plain system text for a file that is not found.
  fs::create_directories(dir());
  auto t = Table::open(dir(), true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), TableDatError::Kind::File);
  EXPECT_EQ(t.error().message(), std::strerror(ENOENT));
}

TEST_F(TableFixture, UnknownDataManagerTypeFailsEvenUnused) {
  // The extra manager takes number 3, after the three regular ones, and the default seqs bind no
  // column to it. The open must fail all the same.
  BuiltTable().write(dir(), {{"FooStMan", 3, {}}});
  auto t = Table::open(dir(), true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "storage error: unsupported data-manager type FooStMan");
}

TEST_F(TableFixture, ColumnBoundToAMissingManager) {
  // Column T names sequence number 7, which no data manager has.
  BuiltTable().write(dir(), {}, {0, 0, 0, 7, 2});
  auto t = Table::open(dir(), true);
  if (!t) return;  // refused at opening is as good as refused at reading
  // The name in parentheses in the expected message is the manager that T's own description gives,
  // since the sequence number 7 leads to no manager entry.
  auto r = t->getcell(3, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "column T is not backed by a readable data manager (StandardStMan)");
}

TEST_F(TableFixture, ShortDataFilesFailTheOpen) {
  for (const char* name : {"table.f0", "table.f1", "table.f2", "table.f2_TSM1", "table.f0i"}) {
    SCOPED_TRACE(name);
    // Every file name gets a fresh table in its own directory, so a cut from an earlier pass
    // cannot cause the failure seen in this one.
    testing::TempDir tmp;
    const fs::path d = tmp.path() / "t";
    BuiltTable().write(d);
    if (!fs::exists(d / name)) continue;
    // The file is cut to a third of its size and to 200 bytes at most: 300 bytes become 100, and
    // 9000 become 200.
    fs::resize_file(d / name, std::min<std::uintmax_t>(fs::file_size(d / name) / 3, 200));
    auto t = Table::open(d, true);
    if (!t) {
      EXPECT_TRUE(t.error().message().starts_with("storage error: ")) << t.error().message();
      continue;
    }
    // Files whose header stays intact may open; their cells then fail.
    bool failed = false;
    // The combining assignment does not short-circuit, so every column is read even after one has
    // failed. One failing column is enough, as a damaged file affects only the columns stored in
    // it.
    for (std::size_t c = 0; c < t->desc().columns.size(); ++c)
      failed |= !t->getcol(c, 0, t->nrow());
    EXPECT_TRUE(failed);
  }
}

// A table.lock of 260 zero bytes with a change record of `nrow` rows.
std::vector<std::byte> lock_with_rows(std::uint64_t nrow) {
  lockfile::TableSyncData s;
  s.nrow = nrow;
  s.ncolumn = 5;
  const std::vector<std::byte> rec = s.encode();
  // The 264 bytes are the 260 zero bytes and a 4-byte record length, with the record itself
  // starting right after them.
  std::vector<std::byte> out(264 + rec.size(), std::byte{0});
  const auto len = static_cast<std::uint32_t>(rec.size());
  // The length is stored with its most significant byte first: a length of 258 is written as the
  // bytes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) out[260 + i] = static_cast<std::byte>(len >> (24 - 8 * i));
  std::copy(rec.begin(), rec.end(), out.begin() + 264);
  return out;
}

TEST_F(TableFixture, RowCountFromTheChangeRecord) {
  BuiltTable b(kRows);
  b.write(dir());
  struct Case {
    std::uint64_t lock_rows;
    std::uint64_t want;
  };
  // The record wins over table.dat (other writers leave table.dat behind
  // as rows are added), but not where the data files hold table.dat's count
  // (a writer killed between its commit and its change record).
  const Case cases[] = {{0, kRows}, {7, kRows}, {kRows, kRows}};
  for (const Case& c : cases) {
    put(dir() / "table.lock", lock_with_rows(c.lock_rows));
    EXPECT_EQ(open_ok(dir()).nrow(), c.want) << c.lock_rows;
  }
  // From here table.dat says 3 while the data files still hold 40 rows, so its count no longer
  // matches them and a record of 7 is believed. A record of 0 still leaves table.dat's 3 in force.
  ASSERT_TRUE(grow::patch_table_dat_nrow(dir(), 3));
  const Case behind[] = {{0, 3}, {kRows, kRows}, {7, 7}};
  for (const Case& c : behind) {
    put(dir() / "table.lock", lock_with_rows(c.lock_rows));
    EXPECT_EQ(open_ok(dir()).nrow(), c.want) << c.lock_rows;
  }
  // Two records: the last one counts.
  const auto first = lock_with_rows(3);
  const auto second = lock_with_rows(11);
  // The second lock's first 264 bytes are left out, so its record directly follows the first one
  // with no length in front of it. The scan must recognise the record by its own contents to find
  // the 11.
  std::vector<std::byte> two(first.size() + second.size() - 264);
  std::copy(first.begin(), first.end(), two.begin());
  std::copy(second.begin() + 264, second.end(), two.begin() + first.size());
  EXPECT_EQ(scan_sync_nrrow(two), 11u);
  EXPECT_EQ(scan_sync_nrrow({}), std::nullopt);
  // A match cut short by the end of the file is skipped.
  auto cut = lock_with_rows(3);
  // The expression reduces to 264 + 16 + 2, so the file is cut to 282 bytes and 18 bytes of the
  // record remain, whatever its encoded length is.
  cut.resize(cut.size() - (cut.size() - 264 - 16 - 2));
  EXPECT_EQ(scan_sync_nrrow(cut), std::nullopt);
}

TEST_F(TableFixture, AbsurdRowCountDrivesNoAllocation) {
  BuiltTable(kRows).write(dir());
  // table.dat disagrees with the files too, so the record's count stands.
  ASSERT_TRUE(grow::patch_table_dat_nrow(dir(), 3));
  put(dir() / "table.lock", lock_with_rows(std::uint64_t{1} << 62));
  const Table t = open_ok(dir());
  EXPECT_EQ(t.nrow(), std::uint64_t{1} << 62);
  for (std::size_t c = 0; c < t.desc().columns.size(); ++c) {
    // The open accepts the huge count, so the refusal has to come from the read. A result sized
    // from the requested count before checking the files would try to hold 2^62 cells.
    auto r = t.getcol(c, 0, t.nrow());
    EXPECT_FALSE(r) << t.desc().columns[c].name;
  }
}

// --- Locking --------------------------------------------------------------------------

TEST_F(TableFixture, OpenWithLockModes) {
  BuiltTable().write(dir());
  put(dir() / "table.lock", lock_with_rows(kRows));
  using lockfile::LockMode;
  using lockfile::LockState;
  struct Case {
    LockMode given;
    bool readonly;
    LockMode kept;
    bool read_locks;
    LockState state;
  };
  // The mode kept may differ from the one given: Default becomes Auto, and the variants without
  // read locks become their base mode with read_locks off. The User modes take no lock at opening,
  // which is why their state is None even though a lock file is attached.
  const Case cases[] = {
      {LockMode::NoLock, true, LockMode::NoLock, false, LockState::None},
      {LockMode::Auto, true, LockMode::Auto, true, LockState::Read},
      {LockMode::Default, true, LockMode::Auto, true, LockState::Read},
      {LockMode::AutoNoRead, true, LockMode::Auto, false, LockState::None},
      {LockMode::User, true, LockMode::User, true, LockState::None},
      {LockMode::UserNoRead, true, LockMode::User, false, LockState::None},
      {LockMode::Permanent, true, LockMode::Permanent, true, LockState::Read},
      {LockMode::PermanentWait, true, LockMode::PermanentWait, true, LockState::Read},
      // Last: the write lock outlives the handle, held by the shared lock file.
      {LockMode::Permanent, false, LockMode::Permanent, true, LockState::Write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.given));
    auto t = Table::open_with_lock(dir(), c.readonly, {9, 3, c.given});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->lock_mode(), c.kept);
    EXPECT_EQ(t->read_locks(), c.read_locks);
    EXPECT_EQ(t->lock_state(), c.state);
    EXPECT_EQ(t->lock_options().interval, 9u);
    EXPECT_EQ(t->lock_options().maxwait, 3u);
    EXPECT_EQ(static_cast<bool>(t->lock_file()), c.given != LockMode::NoLock);
    if (c.given != LockMode::NoLock) {
      ASSERT_TRUE(t->sync_data());
      EXPECT_EQ(t->sync_data()->nrow, kRows);
    }
    auto col = t->getcol(0, 0, t->nrow());
    ASSERT_TRUE(col) << col.error().message();
    // Dropping the handle gives its read lock back; a write lock stays.
    const auto file = t->lock_file();
    t = Table::open(dir(), true);
    if (file) {
      EXPECT_EQ(file->lock_state(),
                c.state == LockState::Write ? LockState::Write : LockState::None);
    }
  }
}

TEST_F(TableFixture, PermanentLockHeldByAnotherProcess) {
  BuiltTable(4).write(dir());
  // Without a table.lock a placeholder stands in and nothing is locked.
  put(dir() / "table.lock", lock_with_rows(4));
  // The child reports over the first pipe and waits on the second. Each side closes the ends it
  // does not use, because a read sees end of file only when no process still holds the write end
  // open.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The child holds a permanent write lock until the parent closes `done`.
  // No other thread runs here, and the child touches only this directory.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    auto t = Table::open_with_lock(dir(), false, {5, 0, lockfile::LockMode::Permanent});
    // The outcome is sent as one byte, since a GoogleTest failure recorded in the child would not
    // reach the parent's results.
    const char c = t && t->lock_state() == lockfile::LockState::Write ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // Nothing is ever written to this pipe; the read returns when the parent closes its end, and
    // until then the lock stays held. The child then leaves through _exit, which skips destructors
    // and exit handlers, so it does not remove the temporary directory the parent is still using.
    char x;
    (void)!::read(done[0], &x, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  // This waits until the child has tried to take its lock, so the attempts below cannot run too
  // early. If the child died first, the read would return 0 and the check would fail instead of
  // hanging.
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  for (bool readonly : {false, true}) {
    auto t = Table::open_with_lock(dir(), readonly, {5, 0, lockfile::LockMode::Permanent});
    EXPECT_FALSE(t);
    if (!t) {
      EXPECT_EQ(t.error().message(),
                fmt::format("storage error: Permanent lock on table {} could not be acquired",
                            absolute_dir(dir()).string()));
    }
  }
  // Opening without locks is not held up.
  EXPECT_TRUE(Table::open(dir(), true));
  ::close(done[1]);
  ::close(ready[0]);
  // The parent's end of the second pipe must be closed before waiting, as above; otherwise the
  // child would never leave its read and the wait would not return. WIFEXITED then confirms that
  // it ended normally and not by a signal.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
}

// --- Corpus -----------------------------------------------------------------------------

TEST(TableCorpus, EveryTableOpensAndEveryColumnReadsBothWays) {
  const auto tables = testing::corpus_tables();
  if (tables.empty()) GTEST_SKIP() << "no corpus";
  for (const fs::path& dir : tables) {
    auto t = Table::open(dir, true);
    ASSERT_TRUE(t) << dir << ": " << t.error().message();
    // An assertion that fails inside the helper returns only from the helper, so the remaining
    // tables are still checked.
    expect_getcol_matches_getcell(*t);
  }
}

TEST(TableCorpus, ChangeRecordRowCountsWin) {
  const auto corpus = testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "no corpus";
  // table.dat says 0, 0, 0 and 1; the change records 1, 1, 1 and 6.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"vla_tdem0003.ms/DATA_DESCRIPTION", 1},
      {"vla_tdem0003.ms/POLARIZATION", 1},
      {"vla_tdem0003.ms/SPECTRAL_WINDOW", 1},
      {"vla_tdem0003.ms/HISTORY", 6},
      {"vla_tdem0003.ms", 1360},
  };
  for (const auto& [name, nrow] : cases) {
    auto t = Table::open(*corpus / name, true);
    ASSERT_TRUE(t) << name << ": " << t.error().message();
    EXPECT_EQ(t->nrow(), nrow) << name;
  }
}

TEST(TableCorpus, StridedSlicesOfRealCells) {
  const auto corpus = testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "no corpus";
  auto t = Table::open(*corpus / "vla_tdem0003.ms", true);
  ASSERT_TRUE(t) << t.error().message();
  const auto names = t->colnames();
  // When no column is called DATA, the result equals the number of names, and the assertion on the
  // next line stops the test before it is used as a column index.
  const auto data = std::find(names.begin(), names.end(), "DATA") - names.begin();
  ASSERT_LT(static_cast<std::size_t>(data), names.size());
  // The table has 1360 rows, so these are the first, one near the middle and the last.
  for (std::uint64_t row : {0, 700, 1359}) {
    auto cell = t->getcell(data, row);
    ASSERT_TRUE(cell) << cell.error().message();
    const ArrayValue& a = *cell->array();
    ASSERT_EQ(a.shape, (std::vector<std::uint32_t>{64, 4}));
    const auto& src = a.data.as<record::Complex>();
    // Channels 3, 8, ..., 63 of correlations 1 and 3, built by hand.
    std::vector<record::Complex> want;
    // The last axis varies fastest, so channel 3 of correlation 1 lies at 3 * 4 + 1 = 13. Steps of
    // 5 from 3 to 63 give (63 - 3) / 5 + 1 = 13 channels, each with 2 correlations, hence the
    // expected shape {13, 2}.
    for (std::uint32_t ch = 3; ch <= 63; ch += 5)
      for (std::uint32_t p = 1; p <= 3; p += 2) want.push_back(src[ch * 4 + p]);
    auto s = t->getcellslice_inc(data, row, std::vector<std::int64_t>{3, 1},
                                 std::vector<std::int64_t>{63, 3}, std::vector<std::int64_t>{5, 2});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->array()->shape, (std::vector<std::uint32_t>{13, 2}));
    EXPECT_EQ(s->array()->data, ArrayData(want));
  }
}

}  // namespace
}  // namespace tessaryl::table
