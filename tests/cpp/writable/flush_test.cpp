// Flushing a writable table: every route (nothing, keywords, growth, cell
// patches, a rebuilt manager, the whole rewrite), the change record, edits by
// another writer, random edit sequences against a plain model, injected
// write failures and killed writers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/datafile/write_fault.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/table_dat.hpp"
#include "core/writable/writable_table.hpp"
#include "core/writable/write_table_error.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"
#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

using namespace fixture;

// Holds the inode beside the content because content alone can't show that a file was replaced. A
// file written anew with equal bytes and moved into place differs here by inode, and one patched
// in place differs by its bytes.
struct FileState {
  ino_t inode;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};

// Every file of the directory but table.lock, by name.
std::map<std::string, FileState> files_of(const fs::path& dir) {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The lock file is left out because a flush writes the change record there even when the table
    // itself didn't change, so including it would make unchanged directories compare unequal.
    if (name == "table.lock") continue;
    out[name] = {inode_of(e.path()), testing::read_file(e.path())};
  }
  return out;
}

// Reads the record under the lock file's own mutex, which the caller must not already hold. A
// failed read and a record that was never written both come back as nullopt, so callers that need
// a record must test for it or know that a flush has made one.
std::optional<lockfile::TableSyncData> change_record(const WritableTable& t) {
  std::lock_guard<std::mutex> hold(t.lock_file()->mutex());
  auto info = t.lock_file()->get_info();
  return info ? *info : std::nullopt;
}

// Takes the row count straight from table.dat, past the change record, so tests can compare the
// two. Both results are dereferenced directly: call it where table.dat exists and parses.
std::uint64_t table_dat_nrow(const fs::path& dir) {
  auto buf = datafile::Buffer::open(dir / kTableDatFile);
  auto dat = parse_table_dat(buf->bytes());
  return dat->nrow;
}

// Fixture whose table lives in a subdirectory of the temporary directory, so a test can remove the
// table and make it again between cases without losing the temporary directory itself.
class FlushTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "t"; }

  // ASSERT_TRUE returns from this helper alone. A failure here marks the test failed, but the
  // caller's next statement still runs.
  void make(const TableDesc& desc, const Values& values) {
    auto made = create_table(dir(), desc, values);
    ASSERT_TRUE(made) << made.error().message();
  }
  // Throws instead of using ASSERT_TRUE, which needs a function returning void. GoogleTest reports
  // the exception as a failure of the test and skips the rest of its body.
  WritableTable open(const lockfile::LockOptions& o = kAuto) {
    auto t = WritableTable::open(dir(), o);
    if (!t) throw std::runtime_error(t.error().message());
    return std::move(t).value();
  }
  void flush(WritableTable& t) {
    auto r = t.flush();
    ASSERT_TRUE(r) << r.error().message();
  }

  testing::TempDir tmp_;
};

TEST_F(FlushTest, NewTableIsWrittenWholeWithAFreshChangeRecord) {
  auto made = WritableTable::create_with_lock(
      dir(),
      table({scalar("A", DataType::Int), scalar("B", DataType::Double, "IncrementalStMan"),
             scalar("C", DataType::Int, "StandardStMan", "g")}),
      kAuto);
  ASSERT_TRUE(made) << made.error();
  WritableTable t = std::move(made).value();
  // Only row 1 of column A is put after this. The other eight cells of the three rows have no
  // buffered value, and the flush must store them as the default of their column type.
  t.set_nrow(3);
  ASSERT_TRUE(t.putcell(0, 1, std::int32_t{7}));
  flush(t);
  EXPECT_EQ(t.last_route(), FlushRoute::Rewritten);
  // Values are indexed by column first and then by row, so the 7 stands in the first list at
  // position 1.
  EXPECT_EQ(read_all(dir()), (Values{{std::int32_t{0}, std::int32_t{7}, std::int32_t{0}},
                                     {0.0, 0.0, 0.0},
                                     {std::int32_t{0}, std::int32_t{0}, std::int32_t{0}}}));
  const auto rec = change_record(t);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->nrow, 3u);
  EXPECT_EQ(rec->ncolumn, 3);
  EXPECT_EQ(rec->modify_counter, 1u);
  EXPECT_EQ(rec->table_change_counter, 1u);
  // Three counters for three data managers: A and C are both StandardStMan columns, but the group
  // "g" gives C a manager of its own.
  EXPECT_EQ(rec->dm_change_counters, (std::vector<std::uint32_t>{1, 1, 1}));
  EXPECT_EQ(t.lock_file()->lock_state(), lockfile::LockState::None);
  // A successful flush gives up the buffered cells. If they stayed, the next flush would take them
  // for new edits.
  EXPECT_TRUE(t.cells(0).empty());
}

TEST_F(FlushTest, NothingChangedWritesOnlyTheChangeRecord) {
  make(table({scalar("A", DataType::Int)}), {ints(10, 1)});
  WritableTable t = open();
  // This first flush settles the files and makes sure a change record exists, so the counter read
  // below has a value and the second flush is the one measured.
  flush(t);
  const auto before = files_of(dir());
  const auto counter = change_record(t)->modify_counter;
  flush(t);
  EXPECT_EQ(t.last_route(), FlushRoute::Unchanged);
  EXPECT_EQ(files_of(dir()), before);
  // The counter goes up by one although no file outside table.lock changed.
  EXPECT_EQ(change_record(t)->modify_counter, counter + 1);
  EXPECT_EQ(t.lock_file()->lock_state(), lockfile::LockState::None);
}

TEST_F(FlushTest, KeywordChangeReplacesOnlyTableDat) {
  make(table({scalar("A", DataType::Int), scalar("B", DataType::Int, "IncrementalStMan")}),
       {ints(10, 1), ints(10, 2)});
  WritableTable t = open();
  auto before = files_of(dir());
  t.putkeyword("K", std::string("v"));
  flush(t);
  auto after = files_of(dir());
  // A new inode shows that table.dat was replaced by another file and not overwritten where it
  // stood.
  EXPECT_NE(after["table.dat"].inode, before["table.dat"].inode);
  after.erase("table.dat");
  before.erase("table.dat");
  // With table.dat taken out of both maps, equality covers the inodes as well as the bytes, so
  // rewriting a data file with identical content would fail here too.
  EXPECT_EQ(after, before);
  auto reopened = Table::open(dir(), true);
  EXPECT_EQ(*reopened->desc().keywords.get("K"), RecordValue(std::string("v")));
}

TEST_F(FlushTest, AddedRowsGrowStandardFilesInPlace) {
  make(table({scalar("A", DataType::Int)}), {ints(40, 3)});
  const ino_t inode = inode_of(dir() / "table.f0");
  WritableTable t = open();
  // Growth from 40 to 100 rows with one put at row 70. Rows 40 to 99 are new, and apart from row
  // 70 they have to read as 0.
  t.set_nrow(100);
  ASSERT_TRUE(t.putcell(0, 70, std::int32_t{-1}));
  flush(t);
  EXPECT_EQ(t.last_route(), FlushRoute::Grown);
  // The same inode means the file was extended where it is, not copied to a new file and renamed.
  EXPECT_EQ(inode_of(dir() / "table.f0"), inode);
  EXPECT_EQ(fs::file_size(dir() / "table.f0"), 1280u);
  EXPECT_EQ(table_dat_nrow(dir()), 100u);
  EXPECT_EQ(change_record(t)->nrow, 100u);
  std::vector<RecordValue> want = ints(40, 3);
  want.resize(100, std::int32_t{0});
  want[70] = std::int32_t{-1};
  EXPECT_EQ(read_all(dir()), Values{want});
  // Names starting with a dot are the temporary files a flush works with, and none may outlive a
  // successful one.
  for (const auto& e : fs::directory_iterator(dir())) {
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
}

TEST_F(FlushTest, AddedRowsGrowEveryFamily) {
  // One column for each storage family: standard, incremental and tiled. Growth has to extend the
  // files of all three in one flush.
  make(table({scalar("S", DataType::Double), scalar("I", DataType::Int, "IncrementalStMan"),
              array("T", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{2})}),
       {doubles(5, 0.5), ints(5, 1),
        std::vector<RecordValue>(5, ArrayValue{{2}, ArrayData(std::vector<float>{1, 2})})});
  WritableTable t = open(kNoLock);
  t.set_nrow(9);
  ASSERT_TRUE(t.putcell(1, 8, std::int32_t{80}));
  ASSERT_TRUE(t.putcell(2, 6, ArrayValue{{2}, ArrayData(std::vector<float>{6, 7})}));
  flush(t);
  EXPECT_EQ(t.last_route(), FlushRoute::Grown);
  const Values got = read_all(dir());
  ASSERT_EQ(got[0].size(), 9u);
  EXPECT_EQ(got[0][8], RecordValue(0.0));
  EXPECT_EQ(got[1][8], RecordValue(std::int32_t{80}));
  EXPECT_EQ(got[1][7], RecordValue(std::int32_t{0}));
  EXPECT_EQ(got[2][6], RecordValue(ArrayValue{{2}, ArrayData(std::vector<float>{6, 7})}));
  EXPECT_EQ(got[2][7], RecordValue(ArrayValue{{2}, ArrayData(std::vector<float>{0, 0})}));
  // Without locking there may be no change record to read, and value_or(9) accepts that. A record
  // that does exist must say 9.
  EXPECT_EQ(lock_sync_nrrow(dir()).value_or(9), 9u);
}

TEST_F(FlushTest, EditedBoolCellsChangeExactlyTheirBits) {
  std::vector<RecordValue> bools;
  // Even rows are true and odd rows false, so setting row 3 to true and row 10 to false each flips
  // a stored bit. Putting the value a row already has would leave nothing to count.
  for (int k = 0; k < 64; ++k) bools.emplace_back(k % 2 == 0);
  make(table({scalar("B", DataType::Bool), scalar("I", DataType::Int)}), {bools, ints(64, 1)});
  const std::string before = testing::read_file(dir() / "table.f0");
  WritableTable t = open();
  ASSERT_TRUE(t.putcell(0, 3, true));
  ASSERT_TRUE(t.putcell(0, 10, false));
  flush(t);
  EXPECT_EQ(t.last_route(), FlushRoute::InPlace);
  const std::string after = testing::read_file(dir() / "table.f0");
  ASSERT_EQ(after.size(), before.size());
  int bits = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    // The XOR is done on int after promotion, so where char is signed a difference in the top bit
    // would spread into the upper bits: 0x80 against 0 would count 25 bits. The cast to unsigned
    // char cuts it back to the one that differs.
    bits += std::popcount(static_cast<unsigned>(static_cast<unsigned char>(after[i] ^ before[i])));
  }
  // The count runs over the whole file, so a write that disturbed a neighbouring row, the Int
  // cells or the header would push it past 2.
  EXPECT_EQ(bits, 2);
  bools[3] = true;
  bools[10] = false;
  EXPECT_EQ(read_all(dir())[0], bools);
}

TEST_F(FlushTest, EditedStringRebuildsItsManagerAndTableDat) {
  std::vector<RecordValue> s;
  for (int k = 0; k < 50; ++k) s.emplace_back(std::string(static_cast<std::size_t>(k), 'x'));
  make(table({scalar("S", DataType::String), scalar("I", DataType::Int, "IncrementalStMan")}),
       {s, ints(50, 1)});
  const auto before = files_of(dir());
  WritableTable t = open();
  // Row 7 held seven characters. Three hundred don't fit in their place, which forces the manager
  // to be rebuilt instead of patched.
  ASSERT_TRUE(t.putcell(0, 7, std::string(300, 'y')));
  flush(t);
  const auto after = files_of(dir());
  // The string's manager is written anew under its own sequence number and
  // file name; the other keeps its file.
  EXPECT_EQ(after.at("table.f1"), before.at("table.f1"));
  EXPECT_NE(after.at("table.f0").bytes, before.at("table.f0").bytes);
  EXPECT_EQ(after.count("table.f2"), 0u);
  s[7] = std::string(300, 'y');
  EXPECT_EQ(read_all(dir())[0], s);
}

TEST_F(FlushTest, StructuralChangesRewriteTheTable) {
  make(table({scalar("A", DataType::Int), scalar("B", DataType::Double, "IncrementalStMan")}),
       {ints(6, 10), doubles(6, 1.5)});
  WritableTable t = open();
  // Column A holds 0, 10, 20, 30, 40, 50, so dropping rows 1 and 4 leaves 0, 20, 30, 50. Column B
  // goes in the same way from steps of 1.5 to 0, 3, 4.5, 7.5.
  const std::uint64_t gone[] = {1, 4};
  t.drop_rows(gone);
  t.addcol(scalar("C", DataType::Int));
  // The put comes after the removal, so row 0 is counted in the shortened table, and column 2 is
  // the C added just before.
  ASSERT_TRUE(t.putcell(2, 0, std::int32_t{9}));
  flush(t);
  EXPECT_EQ(t.last_route(), FlushRoute::Rewritten);
  EXPECT_EQ(read_all(dir()),
            (Values{{std::int32_t{0}, std::int32_t{20}, std::int32_t{30}, std::int32_t{50}},
                    {0.0, 3.0, 4.5, 7.5},
                    {std::int32_t{9}, std::int32_t{0}, std::int32_t{0}, std::int32_t{0}}}));
  // The same handle is used again after its rewrite. Removing A moves B to index 0 and C to index
  // 1, and B must keep its four values.
  t.removecol(0);
  flush(t);
  auto reopened = Table::open(dir(), true);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->colnames(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(read_all(dir())[0], (std::vector<RecordValue>{0.0, 3.0, 4.5, 7.5}));
  for (const auto& e : fs::directory_iterator(dir())) {
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  }
}

// Edits that one manager's files cannot take (a string that outgrows its
// place, a tiled cell of a new shape, a stored cell without an array), with
// rows removed and added, rows added alone, or neither: that manager is
// written anew alone, streamed, the table is not written whole, and every
// cell reads as a plain model of the edits says.
TEST_F(FlushTest, EditsWriteAnewOnlyTheManagerTheyNeed) {
  // Makes a one-axis cell of n elements counting up from base: cell(3, 5) holds 5, 6, 7. Cells of
  // different n therefore differ in shape as well as in values.
  const auto cell = [](std::uint32_t n, double base) {
    std::vector<double> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = base + i;
    return RecordValue(ArrayValue{{n}, ArrayData(std::move(v))});
  };
  struct Case {
    const char* name;
    std::size_t column;  // of the edit below
    RecordValue value;
  };
  // The second member is the index of the column edited: 0 is S, 2 is T and 3 is V in the
  // description below.
  const std::vector<Case> cases{
      {"StringOutgrowsItsPlace", 0, RecordValue(std::string(500, 'y'))},
      {"TiledCellOfANewShape", 2, cell(7, 0.5)},
      {"StandardCellWithoutArray", 3, cell(2, 9.0)},
  };
  struct Rows {
    const char* name;
    bool remove;
    bool add;
  };
  const std::vector<Rows> row_edits{
      {"RowsRemovedAndAdded", true, true}, {"RowsAdded", false, true}, {"CellsOnly", false, false}};
  for (const Rows& rows : row_edits)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(rows.name);
      const TableDesc desc =
          table({scalar("S", DataType::String), scalar("I", DataType::Int, "IncrementalStMan"),
                 array("T", DataType::Double, "TiledShapeStMan", std::nullopt),
                 array("V", DataType::Double, "StandardStMan", std::nullopt, false),
                 array("F", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{3})});
      Values values(desc.columns.size());
      // The rows give each column something its manager must cope with: strings of 0 to 12
      // characters, runs of seven equal integers, V cells of one to three elements, and V cells
      // without an array at rows 7, 57, 107 and so on up to 257.
      for (std::uint32_t r = 0; r < 300; ++r) {
        values[0].emplace_back(std::string(r % 13, 's'));
        values[1].emplace_back(static_cast<std::int32_t>(r / 7));
        values[2].push_back(cell(3, r));
        values[3].push_back(r % 50 == 7 ? RecordValue(ArrayValue{}) : cell(1 + r % 3, r));
        values[4].emplace_back(ArrayValue{{3}, ArrayData(std::vector<float>{1.0f * r, 2, 3})});
      }
      make(desc, values);
      Values model = values;
      {
        WritableTable t = open();
        const std::uint64_t gone[] = {0, 1, 100, 250};
        if (rows.remove) {
          t.drop_rows(gone);
          // The model erases from the highest row down, 250, 100, 1 and then 0. Going upwards,
          // each erase would shift the rows still to be removed.
          for (auto it = std::rbegin(gone); it != std::rend(gone); ++it)
            for (auto& col : model) col.erase(col.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        // Rows added, each cell written.
        const std::uint64_t n = t.nrow();
        // Without this call n equals t.nrow(), and the loop below doesn't run.
        if (rows.add) t.set_nrow(n + 5);
        for (std::uint64_t r = n; r < t.nrow(); ++r) {
          for (std::size_t k = 0; k < desc.columns.size(); ++k) {
            // The new cells repeat early rows of the original values. With 300 rows, or 296 after
            // the removal, r % 40 falls between 16 and 24, so no V cell without an array is
            // copied.
            RecordValue v = values[k][r % 40];
            ASSERT_TRUE(t.putcell(k, r, v));
            model[k].push_back(std::move(v));
          }
        }
        // Row 20 is counted after the removal. There it is former row 22, because rows 0 and 1 are
        // gone; the model was shortened the same way, so one index serves both.
        ASSERT_TRUE(t.putcell(c.column, 20, c.value));
        model[c.column][20] = c.value;
        ASSERT_TRUE(t.putcell(1, 21, std::int32_t{-4}));
        model[1][21] = std::int32_t{-4};
        // The managers' data files by name, tile files aside (a new cell
        // shape may move a tiled column's cells to another tile file).
        const auto managers = [&] {
          std::set<std::string> names;
          for (const auto& [name, state] : files_of(dir()))
            if (name.starts_with("table.f") && name.find("_TSM") == std::string::npos)
              names.insert(name);
          return names;
        };
        const auto before = managers();
        // The counter belongs to the class and not to this table, so the test compares it before
        // and after the flush and doesn't expect a fixed number.
        const std::uint64_t whole = WritableTable::whole_rewrites();
        flush(t);
        EXPECT_EQ(WritableTable::whole_rewrites(), whole);
        // In place, a manager written anew keeps its sequence number.
        if (!rows.remove) EXPECT_EQ(managers(), before);
      }
      // Cells without an array read back as empty arrays of the column's type.
      const Values got = read_all(dir());
      ASSERT_EQ(got.size(), model.size());
      for (std::size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k].size(), model[k].size()) << "column " << k;
        for (std::size_t r = 0; r < got[k].size(); ++r) {
          const ArrayValue* a = model[k][r].array();
          // Both sides must be arrays without elements for the comparison to be skipped. A cell
          // that reads back as something other than an array still reaches the check below and
          // fails.
          if (a && a->data.size() == 0 && got[k][r].array() && got[k][r].array()->data.size() == 0)
            continue;
          ASSERT_EQ(got[k][r], model[k][r]) << "column " << k << ", row " << r;
        }
      }
      fs::remove_all(dir());
    }
}

// After a removal of rows, a manager whose every cell is written again is
// written anew from the buffered cells (spilled ones too), not compacted and
// then patched; the others are compacted.
TEST_F(FlushTest, ARemovalWritesAnewTheManagersWhoseEveryCellIsWritten) {
  // Each cell holds six consecutive numbers starting at base + 6r, so no two rows share a value
  // and a misplaced row shows. The shape {2, 3} is the described {3, 2} in reverse, because cells
  // list the slowest axis first.
  const auto cell = [](std::uint64_t r, float base) {
    std::vector<float> v(6);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = base + static_cast<float>(r * 6 + i);
    return RecordValue(ArrayValue{{2, 3}, ArrayData(std::move(v))});
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> written;  // columns written over every row
    std::uint64_t compacted;           // managers compacted
    bool spill;                        // past a write buffer of one byte
  };
  // Columns: S and I share a StandardStMan, T a tiled manager, M one of
  // its own, C an IncrementalStMan.
  const std::vector<Case> cases{
      {"Tiled", {2}, 3, false},
      {"TiledSpilled", {2}, 3, true},
      {"StandardAndTiledSpilled", {0, 1, 2, 3}, 1, true},
      {"OneColumnOfAShared", {0}, 4, false},
      {"Every", {0, 1, 2, 3, 4}, 0, false},
  };
  const char* budget = std::getenv("TESSARYL_WRITE_BUFFER_BYTES");
  const bool had_budget = budget != nullptr;
  // The value is copied into a string because the pointer from getenv may no longer hold after
  // setenv changes the variable.
  const std::string saved = had_budget ? budget : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableDesc desc = table({scalar("S", DataType::Double), scalar("I", DataType::Int),
                            array("T", DataType::Float, "TiledShapeStMan",
                                  std::vector<std::int64_t>{3, 2}),
                            array("M", DataType::Float, "StandardStMan",
                                  std::vector<std::int64_t>{3, 2}, false),
                            scalar("C", DataType::Int, "IncrementalStMan")});
    desc.columns[3].dm_group = "Own";
    const std::uint64_t n = 900;
    Values values(desc.columns.size());
    for (std::uint64_t r = 0; r < n; ++r) {
      values[0].emplace_back(0.5 * static_cast<double>(r));
      values[1].emplace_back(static_cast<std::int32_t>(r));
      values[2].push_back(cell(r, 0));
      values[3].push_back(cell(r, 0.25f));
      values[4].emplace_back(static_cast<std::int32_t>(r / 100));
    }
    make(desc, values);
    // Set before the table is opened and put back only after the flush, so both the puts and the
    // flush run under the one-byte budget.
    if (c.spill) ::setenv("TESSARYL_WRITE_BUFFER_BYTES", "1", 1);
    Values model = values;
    {
      WritableTable t = open();
      std::vector<std::uint64_t> gone;
      // Removes rows 0, 3, 6 and so on: 300 of 900, which leaves 600.
      for (std::uint64_t r = 0; r < n; r += 3) gone.push_back(r);
      t.drop_rows(gone);
      for (auto it = gone.rbegin(); it != gone.rend(); ++it)
        for (auto& col : model) col.erase(col.begin() + static_cast<std::ptrdiff_t>(*it));
      const std::uint64_t kept = t.nrow();
      for (std::size_t k : c.written) {
        for (std::uint64_t r = 0; r < kept; ++r) {
          // Rows are refilled in another order: row 1 gets former row 7 and row 2 former row 14.
          // As 7 and 900 share no factor, the 600 rows take 600 different sources, and a manager
          // that was merely compacted would show the wrong values.
          const RecordValue& v = values[k][(r * 7) % n];
          model[k][r] = v;
        }
        // Array columns as flat runs (which spill), scalars cell by cell.
        if (const ArrayValue* a = model[k][0].array()) {
          // The cells are laid end to end in row order, which is how putcol_run takes a column:
          // one element vector for all rows plus the shape of a single cell.
          std::vector<float> flat;
          for (std::uint64_t r = 0; r < kept; ++r) {
            const auto& e = model[k][r].array()->data.as<float>();
            flat.insert(flat.end(), e.begin(), e.end());
          }
          ASSERT_TRUE(t.putcol_run(k, 0, kept, a->shape, ArrayData(std::move(flat))));
        } else {
          for (std::uint64_t r = 0; r < kept; ++r) ASSERT_TRUE(t.putcell(k, r, model[k][r]));
        }
      }
      const std::uint64_t whole = WritableTable::whole_rewrites();
      const std::uint64_t compacted = WritableTable::compactions();
      flush(t);
      EXPECT_EQ(WritableTable::whole_rewrites(), whole);
      EXPECT_EQ(WritableTable::compactions() - compacted, c.compacted);
    }
    // Restores the caller's setting, or removes the variable where there was none, so that later
    // cases and tests don't inherit the one-byte budget.
    if (c.spill && had_budget) ::setenv("TESSARYL_WRITE_BUFFER_BYTES", saved.c_str(), 1);
    if (c.spill && !had_budget) ::unsetenv("TESSARYL_WRITE_BUFFER_BYTES");
    EXPECT_EQ(read_all(dir()), model);
    fs::remove_all(dir());
  }
}

TEST_F(FlushTest, ARenameWritesTableDatAlone) {
  make(table({scalar("A", DataType::Int), scalar("B", DataType::Double, "IncrementalStMan"),
              array("T", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{2})}),
       {ints(6, 10), doubles(6, 1.5),
        std::vector<RecordValue>(6, ArrayValue{{2}, ArrayData(std::vector<float>{1, 2})})});
  const Values before = read_all(dir());
  std::map<std::string, FileState> files = files_of(dir());
  files.erase(std::string(kTableDatFile));
  WritableTable t = open();
  ASSERT_TRUE(t.renamecol("A", "A2"));
  ASSERT_TRUE(t.renamecol("T", "T2"));
  flush(t);
  // The route describes what happened to the cells. It reads Unchanged although table.dat was
  // written with the new names.
  EXPECT_EQ(t.last_route(), FlushRoute::Unchanged);
  std::map<std::string, FileState> after = files_of(dir());
  after.erase(std::string(kTableDatFile));
  // Equal inodes and bytes show that no data file was touched, the tiled column's files included.
  EXPECT_EQ(after, files);
  auto reopened = Table::open(dir(), true);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->colnames(), (std::vector<std::string>{"A2", "B", "T2"}));
  EXPECT_EQ(read_all(dir()), before);
  // The renamed columns take further edits under their new names.
  const std::uint64_t gone[] = {0};
  // Dropping row 0 first makes the following put address the shortened table: its row 1 is former
  // row 2, which held 20 and now holds -5.
  t.drop_rows(gone);
  ASSERT_TRUE(t.putcell(0, 1, std::int32_t{-5}));
  flush(t);
  Values want = before;
  for (auto& col : want) col.erase(col.begin());
  want[0][1] = std::int32_t{-5};
  EXPECT_EQ(read_all(dir()), want);
}

TEST_F(FlushTest, RowsAnotherWriterAddedAreKept) {
  make(table({scalar("A", DataType::Int)}), {ints(4, 1)});
  // Both handles read the table at four rows. Each then adds rows from that same starting point,
  // without locks to keep them apart.
  WritableTable a = open(kNoLock);
  WritableTable b = open(kNoLock);
  b.set_nrow(6);
  ASSERT_TRUE(b.putcell(0, 5, std::int32_t{50}));
  flush(b);
  a.set_nrow(5);
  ASSERT_TRUE(a.putcell(0, 4, std::int32_t{40}));
  ASSERT_TRUE(a.putcell(0, 0, std::int32_t{-1}));
  flush(a);
  // Writer b stored rows 4 and 5, so the row that a added as its row 4 is moved behind them to row
  // 6, giving seven rows. Its edit of row 0 existed when a opened the table and stays where it is.
  // Row 4 reads 0 because b never put it.
  EXPECT_EQ(a.nrow(), 7u);
  EXPECT_EQ(
      read_all(dir())[0],
      (std::vector<RecordValue>{std::int32_t{-1}, std::int32_t{1}, std::int32_t{2}, std::int32_t{3},
                                std::int32_t{0}, std::int32_t{50}, std::int32_t{40}}));
}

TEST_F(FlushTest, RowsAnotherWriterRemovedRefuseTheFlush) {
  make(table({scalar("A", DataType::Int)}), {ints(4, 1)});
  WritableTable a = open(kNoLock);
  WritableTable b = open(kNoLock);
  const std::uint64_t gone[] = {0};
  b.drop_rows(gone);
  flush(b);
  // For a, row 3 exists because it read four rows, but the stored table now has three. Its row
  // numbers can't be matched to the stored ones any more, so the flush has to refuse.
  ASSERT_TRUE(a.putcell(0, 3, std::int32_t{9}));
  auto r = a.flush();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("changed by another process"), std::string::npos)
      << r.error().message();
  // The refused flush must leave b's table as it was: former rows 1, 2 and 3, without the 9.
  EXPECT_EQ(read_all(dir())[0],
            (std::vector<RecordValue>{std::int32_t{1}, std::int32_t{2}, std::int32_t{3}}));
}

TEST_F(FlushTest, TablesOpenedWhileAManagerIsRebuiltReadOneGeneration) {
  // Every flush rebuilds the one manager (a string cell changes), writing
  // table.f0, table.f0i and table.dat anew; the cells of generation g all
  // carry g, and the variable-shape cells change shape with it, so that a
  // table pairing the files of two flushes reads cells of two generations,
  // or fails.
  constexpr std::uint64_t kRows = 40;
  // Builds the whole table for generation g. The integers are g * 1000 + row with fewer than 1000
  // rows, so dividing any of them by 1000 gives g back: row 5 of generation 12 is 12005. The array
  // length 1 + g % 3 differs between neighbouring generations.
  const auto generation = [&](std::int32_t g) {
    Values v(3);
    for (std::uint64_t r = 0; r < kRows; ++r) {
      const auto row = static_cast<std::int32_t>(r);
      v[0].emplace_back(fmt::format("generation {} row {}{}", g, r, std::string(g % 7, '.')));
      v[1].emplace_back(g * 1000 + row);
      const std::uint32_t n = 1 + static_cast<std::uint32_t>(g % 3);
      v[2].emplace_back(ArrayValue{{n}, ArrayData(std::vector<std::int32_t>(n, g))});
    }
    return v;
  };
  make(table({scalar("S", DataType::String), scalar("I", DataType::Int),
              array("V", DataType::Int, "StandardStMan", std::nullopt)}),
       generation(0));
  WritableTable w = open(kNoLock);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  // A plain string is enough: the reader thread alone writes it, and the main thread reads it
  // after join.
  std::string first_failure;
  std::thread reader([&] {
    while (!done.load()) {
      auto t = Table::open(dir(), true);
      std::optional<Values> got;
      if (t) {
        got.emplace();
        // A column that fails to read empties got, and the loop condition then ends the loop.
        for (std::size_t c = 0; c < 3 && got; ++c) {
          auto col = t->getcol(c, 0, kRows);
          if (col)
            got->push_back(std::move(col).value());
          else
            got.reset();
        }
      }
      // The generation is taken from the first integer read, and all three columns must match what
      // that generation holds. Any complete generation is accepted, since the reader can't know
      // how far the writer has come.
      const std::int32_t* i = got ? (*got)[1][0].get_if<std::int32_t>() : nullptr;
      if (!i || *got != generation(*i / 1000)) {
        // The counter goes up for each failure, but only the first one, where fetch_add returns 0,
        // stores its reason.
        if (mixed.fetch_add(1) == 0)
          first_failure = t ? (got ? "cells of two generations" : "a column failed to read")
                            : t.error().message();
      }
    }
  });
  for (std::int32_t g = 1; g <= 150; ++g) {
    const Values v = generation(g);
    for (std::size_t c = 0; c < 3; ++c) ASSERT_TRUE(w.putcol(c, 0, v[c]));
    auto r = w.flush();
    if (!r) {
      // FAIL returns from the test, and destroying a thread that was not joined ends the process.
      // The reader is therefore stopped and joined first.
      done = true;
      reader.join();
      FAIL() << r.error().message();
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0) << first_failure;
  EXPECT_EQ(read_all(dir()), generation(150));
}

TEST(FlushFailure, OnlyRoomIoAndLockFailuresAreTransient) {
  // The classifier works on message text, so the test builds its messages with the same errno
  // wording the library uses instead of spelling out strings that vary by platform.
  const auto text = [](int e) { return SysError::from_errno(e).text; };
  for (const int e : {ENOSPC, EDQUOT, EFBIG, EIO, ENOMEM, EMFILE})
    EXPECT_TRUE(flush_failure_is_transient("storage error: /t/table.f0: " + text(e))) << e;
  EXPECT_TRUE(flush_failure_is_transient("storage error: Error when acquiring write lock on /t"));
  for (const int e : {EACCES, EROFS, ENOENT, EINVAL})
    EXPECT_FALSE(flush_failure_is_transient("storage error: /t/table.f0: " + text(e))) << e;
  // Trying again on the same handle can't cure this one: its row count stays out of date until the
  // table is reopened, as the message says.
  EXPECT_FALSE(flush_failure_is_transient(
      "storage error: /t: the table was changed by another process since it was read (4 rows "
      "then, 3 now); reopen it before writing"));
}

// --- Random edit sequences against a plain model -------------------------------

struct Model {
  TableDesc desc;
  // Indexed by column and then by row. Each column must hold exactly nrow values, and desc.columns
  // must keep the same order, because the edits use one index for all three.
  Values values;
  std::uint64_t nrow = 0;
};

RecordValue random_value(const ColumnDesc& col, std::mt19937& rng) {
  std::uniform_int_distribution<int> d(-1000, 1000);
  const int x = d(rng);
  // The tag argument carries no value; its type picks the element type. The elements count up from
  // x, so x = 5 with shape {2, 2} gives 5, 6, 7, 8.
  auto arr = [&](std::vector<std::uint32_t> shape, auto tag) {
    using T = decltype(tag);
    std::size_t n = 1;
    for (auto e : shape) n *= e;
    std::vector<T> items;
    for (std::size_t k = 0; k < n; ++k) items.push_back(static_cast<T>(x + static_cast<int>(k)));
    return RecordValue(ArrayValue{std::move(shape), ArrayData(std::move(items))});
  };
  if (col.kind.is_array()) {
    std::vector<std::uint32_t> shape;
    if (col.shape) {
      // Descriptions list the axes in the opposite order to cells, so a described {2, 3} becomes
      // the cell shape {3, 2}.
      for (auto it = col.shape->rbegin(); it != col.shape->rend(); ++it) {
        shape.push_back(static_cast<std::uint32_t>(*it));
      }
    } else {
      // Gives one to four elements. The bit mask keeps this true for negative x as well: -1 & 3 is
      // 3, where -1 % 3 would be negative.
      shape = {static_cast<std::uint32_t>(1 + (x & 3))};
    }
    switch (col.data_type) {
      case DataType::Float:
        return arr(shape, float{});
      case DataType::Double:
        return arr(shape, double{});
      default:
        return arr(shape, std::int32_t{});
    }
  }
  switch (col.data_type) {
    case DataType::Bool:
      return x % 2 == 0;
    case DataType::Int:
      return std::int32_t{x};
    case DataType::Double:
      // Quarters are exact in binary, so stored values can be compared for equality.
      return x / 4.0;
    case DataType::String:
      // Gives 0 to 31 copies of a letter from a to h, empty strings included. For example, x = 10
      // makes ten times the letter c.
      return std::string(static_cast<std::size_t>(x & 31), 'a' + (x & 7));
    case DataType::Complex:
      return record::Complex(static_cast<float>(x), 1.0f);
    default:
      return std::int64_t{x};
  }
}

// Applies each random edit to the table and to a plain model, and compares them after every flush.
// Each round opens the table anew, so it starts from what the last flush stored and not from state
// left in memory. The fixed seed makes a failing sequence repeatable.
void run_random_edits(const fs::path& dir, std::vector<ColumnDesc> cols, unsigned seed) {
  std::mt19937 rng(seed);
  Model m;
  m.desc = table(cols);
  m.nrow = 20;
  for (const ColumnDesc& c : cols) {
    std::vector<RecordValue> v;
    for (std::uint64_t r = 0; r < m.nrow; ++r) v.push_back(random_value(c, rng));
    m.values.push_back(std::move(v));
  }
  ASSERT_TRUE(create_table(dir, m.desc, m.values));
  // New columns are drawn from the original list, which stays as it was even when those columns
  // are removed from the table.
  const std::vector<ColumnDesc> pool = cols;
  int added = 0;

  for (int round = 0; round < 12; ++round) {
    auto opened = WritableTable::open(dir, round % 2 ? kAuto : kNoLock);
    ASSERT_TRUE(opened) << opened.error().message();
    WritableTable t = std::move(opened).value();
    const int ops = 1 + static_cast<int>(rng() % 6);
    for (int op = 0; op < ops; ++op) {
      // Of ten values, five put cells, two add rows, and one each removes rows, adds a column and
      // removes a column. A branch whose guard fails falls through to a later one: with two rows
      // or fewer, the value 7 adds a column instead.
      const unsigned what = rng() % 10;
      if (what < 5 && t.ncolumns() > 0 && m.nrow > 0) {  // put cells
        for (int k = 0; k < 4; ++k) {
          const std::size_t c = rng() % t.ncolumns();
          const std::uint64_t r = rng() % m.nrow;
          RecordValue v = random_value(m.desc.columns[c], rng);
          ASSERT_TRUE(t.putcell(c, r, v));
          m.values[c][r] = v;
        }
      } else if (what < 7) {  // add rows
        const std::uint64_t n = 1 + rng() % 40;
        t.set_nrow(t.nrow() + n);
        for (std::size_t c = 0; c < m.values.size(); ++c) {
          m.values[c].resize(m.nrow + n, *default_cell_value(m.desc.columns[c]));
        }
        m.nrow += n;
      } else if (what < 8 && m.nrow > 2) {  // remove rows
        // Two picks may be unordered or the same row, and drop_rows gets them as drawn. The model
        // sorts and removes duplicates to match, so {5, 5} takes away one row. With more than two
        // rows at the start, at least one is left.
        std::vector<std::uint64_t> gone{rng() % m.nrow, rng() % m.nrow};
        t.drop_rows(gone);
        std::sort(gone.begin(), gone.end());
        gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
        for (auto& col : m.values) {
          for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
            col.erase(col.begin() + static_cast<std::ptrdiff_t>(*it));
          }
        }
        m.nrow -= gone.size();
      } else if (what < 9) {  // add a column
        ColumnDesc c = pool[rng() % pool.size()];
        // The running number is never reused, so a new column can't clash with one added earlier,
        // even one already removed.
        c.name = fmt::format("N{}", added++);
        // A tiled manager holds one column here: each new one gets its own.
        if (c.dm_type.starts_with("Tiled")) c.dm_group = c.name;
        t.addcol(c);
        m.desc.columns.push_back(c);
        m.values.emplace_back(m.nrow, *default_cell_value(c));
      } else if (t.ncolumns() > 1) {  // remove a column
        const std::size_t c = rng() % t.ncolumns();
        t.removecol(c);
        m.desc.columns.erase(m.desc.columns.begin() + static_cast<std::ptrdiff_t>(c));
        m.values.erase(m.values.begin() + static_cast<std::ptrdiff_t>(c));
      }
    }
    auto r = t.flush();
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message();
    auto stored = Table::open(dir, true);
    ASSERT_TRUE(stored) << stored.error().message();
    ASSERT_EQ(stored->nrow(), m.nrow) << "round " << round;
    // Compares every cell of the table, so an edit that damages a column or row it didn't address
    // is found in the round where it happens.
    ASSERT_EQ(read_all(dir), m.values) << "round " << round;
  }
}

TEST_F(FlushTest, RandomEditsStandard) {
  run_random_edits(
      dir(),
      {scalar("I", DataType::Int), scalar("D", DataType::Double), scalar("B", DataType::Bool),
       scalar("S", DataType::String), scalar("X", DataType::Complex),
       array("F", DataType::Float, "StandardStMan", std::vector<std::int64_t>{2, 2}),
       array("V", DataType::Double, "StandardStMan", std::nullopt),
       array("G", DataType::Int, "StandardStMan", std::vector<std::int64_t>{3}, false)},
      11);
}

TEST_F(FlushTest, RandomEditsIncremental) {
  // The pool holds nothing but IncrementalStMan scalars, so columns added on the way use that
  // manager type too.
  run_random_edits(dir(),
                   {scalar("I", DataType::Int, "IncrementalStMan"),
                    scalar("D", DataType::Double, "IncrementalStMan"),
                    scalar("B", DataType::Bool, "IncrementalStMan")},
                   12);
}

TEST_F(FlushTest, RandomEditsTiled) {
  run_random_edits(
      dir(),
      {array("T", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{3}),
       array("U", DataType::Double, "TiledShapeStMan", std::vector<std::int64_t>{2, 2})},
      13);
}

// --- Failures ----------------------------------------------------------------

// A flush that fails at any of its writes leaves the former table whole (row
// count, every cell, a change record that agrees) and no journal or hidden
// file; every edit is still held, so the next flush writes the new table.
TEST_F(FlushTest, EveryFailedWriteLeavesTheFormerTableAndKeepsTheEdits) {
  const TableDesc desc =
      table({scalar("A", DataType::Int), scalar("S", DataType::String),
             scalar("I", DataType::Int, "IncrementalStMan"),
             array("F", DataType::Float, "StandardStMan", std::vector<std::int64_t>{2, 2}),
             array("G", DataType::Int, "StandardStMan", std::vector<std::int64_t>{3}, false),
             array("V", DataType::Double, "StandardStMan", std::nullopt),
             array("T", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{3})});
  std::mt19937 rng(17);
  Values old_values(desc.columns.size());
  for (std::size_t c = 0; c < desc.columns.size(); ++c) {
    for (int r = 0; r < 40; ++r) old_values[c].push_back(random_value(desc.columns[c], rng));
  }
  // Every added row and one stored row of every column get a new value.
  std::vector<std::tuple<std::size_t, std::uint64_t, RecordValue>> edits;
  // Row 3 is stored and rows 40 to 44 are new, so each column needs both a change to existing data
  // and growth.
  for (std::size_t c = 0; c < desc.columns.size(); ++c) {
    for (std::uint64_t r : {3, 40, 41, 42, 43, 44})
      edits.emplace_back(c, r, random_value(desc.columns[c], rng));
  }
  const auto no_litter = [&] {
    for (const auto& e : fs::directory_iterator(dir())) {
      const std::string name = e.path().filename();
      EXPECT_FALSE(name.starts_with(".") || name == "table.journal") << name;
    }
  };
  // Growth with cell patches and rebuilt managers; with a removed row, the
  // whole rewrite.
  for (const bool remove : {false, true}) {
    Values new_values = old_values;
    // The five rows added here are placeholders. The edits cover rows 40 to 44 of each column and
    // overwrite them all.
    for (auto& col : new_values) col.resize(45);
    for (const auto& [c, r, v] : edits) new_values[c][r] = v;
    if (remove) {
      // The row goes after the edits, as in the lambda below, so the edits keep their numbering
      // from before the removal: the value put in row 3 ends up in row 2.
      for (auto& col : new_values) col.erase(col.begin());
    }
    const auto edit = [&](WritableTable& t) {
      t.set_nrow(45);
      for (const auto& [c, r, v] : edits) ASSERT_TRUE(t.putcell(c, r, v));
      if (remove) {
        const std::uint64_t gone[] = {0};
        t.drop_rows(gone);
      }
    };

    std::uint64_t calls = 0;
    {
      make(desc, old_values);
      WritableTable t = open();
      edit(t);
      // Armed with a number no flush reaches, the fault counts writes without failing any. This
      // clean run gives the number of failure points to try.
      datafile::write_fault::arm(UINT64_MAX);
      flush(t);
      calls = datafile::write_fault::calls();
      datafile::write_fault::disarm();
      ASSERT_EQ(read_all(dir()), new_values);
      fs::remove_all(dir());
    }
    ASSERT_GT(calls, 3u);
    // Each k starts from a newly made table. The range includes calls itself, so the last write is
    // covered whether writes are numbered from 0 or from 1. Where k hits no write the flush
    // succeeds, and the failure checks are skipped.
    for (std::uint64_t k = 0; k <= calls; ++k) {
      SCOPED_TRACE(::testing::Message() << "remove " << remove << ", failing write " << k);
      make(desc, old_values);
      {
        WritableTable t = open();
        edit(t);
        datafile::write_fault::arm(k);
        auto r = t.flush();
        // Disarmed at once, so that the second flush below isn't hit as well.
        datafile::write_fault::disarm();
        if (!r) {
          // Only the change record, written after the commit, can fail
          // once the new table is in place.
          const Values got = read_all(dir());
          // The stored table must be entirely the new one or entirely the former one. A mixture
          // matches neither and fails on the next line.
          if (got != new_values) {
            ASSERT_EQ(got, old_values) << r.error().message();
            // A missing change record is accepted, but one that exists must agree with the former
            // 40 rows.
            EXPECT_EQ(lock_sync_nrrow(dir()).value_or(40), 40u);
            EXPECT_EQ(table_dat_nrow(dir()), 40u);
          }
          no_litter();
          // Flushes the same handle without repeating the edits, so the new table can appear only
          // if the failed flush kept them.
          flush(t);
        }
      }
      ASSERT_EQ(read_all(dir()), new_values);
      no_litter();
      fs::remove_all(dir());
    }
  }
}

TEST_F(FlushTest, KilledWritersLeaveATableThatOpens) {
  const TableDesc desc = table({scalar("A", DataType::Int), scalar("S", DataType::String),
                                scalar("I", DataType::Int, "IncrementalStMan")});
  const Values values{ints(30, 1), std::vector<RecordValue>(30, std::string("s")), ints(30, 2)};
  // Made once, outside the loop: each round's writer goes on from whatever the last killed writer
  // left behind.
  ASSERT_TRUE(create_table(dir(), desc, values));
  std::mt19937 rng(5);
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child writes until it is killed. It leaves through _exit, so it never runs the test
      // framework's cleanup, and codes 2 and 3 tell a failed open from a failed flush.
      for (int i = 0;; ++i) {
        auto t = WritableTable::open(dir(), kNoLock);
        if (!t) ::_exit(2);
        t->set_nrow(t->nrow() + 3);
        (void)t->putcell(0, 1, std::int32_t{i});
        (void)t->putcell(1, 2, std::string(static_cast<std::size_t>(i % 50), 'k'));
        // Rows are added on every pass and one is dropped on every third, so the kill can land in
        // a growing flush as well as in one that removes rows.
        if (i % 3 == 0) {
          const std::uint64_t gone[] = {0};
          t->drop_rows(gone);
        }
        if (!t->flush()) ::_exit(3);
      }
    }
    ::usleep(static_cast<useconds_t>(5000 + rng() % 60000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Holds only if the child was still running when the signal came. One that met an error has
    // exited by itself, and its code is printed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited with " << WEXITSTATUS(status);
    auto t = Table::open(dir(), true);
    ASSERT_TRUE(t) << "round " << round << ": " << t.error().message();
    const Values got = read_all(dir());
    // The rows that can be read must equal the count the table reports, so a count committed ahead
    // of its data would fail here.
    EXPECT_EQ(got[0].size(), t->nrow());
  }
}

// A writer killed between its commit and its change record leaves the
// record behind table.dat: readers take table.dat's count, which the data
// files hold, and the next flush writes the record anew.
TEST_F(FlushTest, AChangeRecordBehindTheCommitIsRepaired) {
  const TableDesc desc =
      table({scalar("A", DataType::Int),
             array("F", DataType::Float, "StandardStMan", std::vector<std::int64_t>{2}),
             scalar("I", DataType::Int, "IncrementalStMan")});
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "rows removed" : "rows added");
    fs::remove_all(dir());
    make(desc, {ints(40, 1),
                std::vector<RecordValue>(40, ArrayValue{{2}, ArrayData(std::vector<float>{1, 2})}),
                ints(40, 2)});
    {
      WritableTable t = open();
      // This flush makes sure table.lock holds a record of 40 rows before its bytes are saved.
      flush(t);
    }
    const std::string former_lock = testing::read_file(dir() / "table.lock");
    Values want;
    {
      WritableTable t = open();
      if (remove) {
        const std::uint64_t gone[] = {0, 7, 39};
        t.drop_rows(gone);
      } else {
        t.set_nrow(50);
        ASSERT_TRUE(t.putcell(0, 45, std::int32_t{-45}));
      }
      flush(t);
      want = read_all(dir());
    }
    // Putting the former bytes back imitates a writer killed after its commit: the data files and
    // table.dat are new, while the record still says 40.
    testing::write_file(dir() / "table.lock", former_lock);
    ASSERT_EQ(lock_sync_nrrow(dir()), 40u);
    // Three of the 40 rows were removed, leaving 37, or the table was grown to 50.
    const std::uint64_t n = remove ? 37 : 50;
    auto t = Table::open(dir(), true);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->nrow(), n);
    EXPECT_EQ(read_all(dir()), want);
    {
      // The handle must start from the count in table.dat and not from the stale record. Its flush
      // has no edits to write and still brings the record up to date.
      WritableTable w = open();
      EXPECT_EQ(w.nrow(), n);
      flush(w);
    }
    EXPECT_EQ(lock_sync_nrrow(dir()), n);
    EXPECT_EQ(read_all(dir()), want);
  }
}

// The next writer sweeps what killed flushes leave: hidden files of
// processes that are gone and data files of no data manager; a live
// process's files, other names and, without the write lock, data files
// that may be another writer's in the making stay.
TEST_F(FlushTest, TheNextWriterSweepsLitterOfKilledFlushes) {
  // The child exits at once and is waited for, which yields the number of a process that no longer
  // exists. The test's own process number serves as the live one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string alive = std::to_string(::getpid());
  const std::vector<std::string> swept_always = {
      ".table.f0.tessaryl-tmp-" + gone + "-3", ".table.dat.tessaryl-backup-" + gone + "-1",
      ".table.journal.tessaryl-tmp-" + gone + "-j0", ".table.f1.tessaryl-new-" + gone};
  // These have the form of data file names but numbers that belong to neither of the table's two
  // managers.
  const std::vector<std::string> orphans = {"table.f9", "table.f9i", "table.f12_TSM0"};
  // Near misses that must stay: a temporary file of a live process, two names whose endings don't
  // fit the data file pattern, and an unrelated file.
  const std::vector<std::string> kept = {".table.f0.tessaryl-tmp-" + alive + "-3", "table.f0x",
                                         "table.f1_TSMx", "notes.txt"};
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "write-locked" : "nolock");
    fs::remove_all(dir());
    make(table({scalar("A", DataType::Int), scalar("I", DataType::Int, "IncrementalStMan")}),
         {ints(10, 1), ints(10, 2)});
    for (const auto* names : {&swept_always, &orphans, &kept}) {
      for (const std::string& name : *names) testing::write_file(dir() / name, "x");
    }
    {
      WritableTable t = open(locked ? kAuto : kNoLock);
      // One real edit gives the flush something to write, and its value is read back at the end to
      // show that the sweep spared the table's own files.
      ASSERT_TRUE(t.putcell(0, 1, std::int32_t{5}));
      flush(t);
    }
    for (const std::string& name : swept_always) EXPECT_FALSE(fs::exists(dir() / name)) << name;
    // Orphans must be gone under the write lock and still there without it, so the expected
    // existence is the opposite of locked.
    for (const std::string& name : orphans) EXPECT_EQ(fs::exists(dir() / name), !locked) << name;
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(dir() / name)) << name;
    EXPECT_EQ(read_all(dir())[0][1], RecordValue(std::int32_t{5}));
  }
}

}  // namespace
}  // namespace tessaryl::table
