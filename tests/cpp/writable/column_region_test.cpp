/*
 * Checks two ways of telling that a table's data files have not changed: the note that a file was
 * made without values, and the proof that comes with a column region. The tests build a table or a
 * plain file in their own temporary directory, see the note or proof hold, make one change and see
 * it end. Most changes go straight to the file system rather than through WritableTable, so they
 * must be found from the files themselves.
 */
#include "core/writable/column_region.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/base/unique_fd.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/file_stamp.hpp"
#include "core/writable/writable_table.hpp"
#include "testing/temp_dir.hpp"
#include "writable_fixture.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using testing::TempDir;

constexpr std::uint64_t kRows = 2000;

// Some file systems keep change times to a clock tick: changes come later
// than one, so that they show in the stamps.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Overwrites one byte in place. Inside the file this leaves size and inode as they were, so the
// file times have to show it, which is why the wait comes before the write.
void write_byte(const fs::path& p, std::uint64_t at) {
  tick();
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << p;
  const char b = 'x';
  ASSERT_EQ(::pwrite(fd.get(), &b, 1, static_cast<off_t>(at)), 1);
}

// Throws instead of using ASSERT_TRUE, which works only in functions that return void; gtest
// reports the exception as a failure of the test.
TableDat stored_dat(const fs::path& dir) {
  auto buf = datafile::Buffer::open(dir / kTableDatFile);
  if (!buf) throw std::runtime_error(buf.error().message());
  auto dat = parse_table_dat(buf->bytes());
  if (!dat) throw std::runtime_error("table.dat");
  return std::move(dat).value();
}

void make(const fs::path& dir, const ColumnDesc& col, bool with_values) {
  WritableTable w = WritableTable::create(dir, table({col}));
  w.set_nrow(kRows);
  if (with_values) ASSERT_TRUE(w.putcol(0, 0, doubles(kRows, 0.5)));
  ASSERT_TRUE(w.flush());
}

TEST(MadeUnwritten, FilesOfATableMadeWithItsRowsAreNotedUntilWritten) {
  TempDir dir;
  const fs::path t = dir.path() / "t";
  const fs::path u = dir.path() / "u";
  make(t, scalar("d", DataType::Double), false);
  make(u, scalar("d", DataType::Double), true);
  EXPECT_TRUE(datafile::made_unwritten(t / "table.f0"));
  EXPECT_FALSE(datafile::made_unwritten(u / "table.f0"));  // made with values
  auto w = WritableTable::open(t, kNoLock);
  ASSERT_TRUE(w);
  // One cell out of 2000 is enough to end the note for the whole file.
  ASSERT_TRUE(w->putcell(0, 7, 1.5));
  ASSERT_TRUE(w->flush());
  EXPECT_FALSE(datafile::made_unwritten(t / "table.f0"));
}

TEST(MadeUnwritten, AnyChangeOfTheFileEndsIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"a byte written", [](const fs::path& p) { write_byte(p, 100); }},
      {"grown", [](const fs::path& p) {
         tick();
         fs::resize_file(p, fs::file_size(p) + 1);
       }},
      {"another file renamed into place", [](const fs::path& p) {
         // The copy has the same bytes and size under the same name, so comparing content or
         // length would miss this change.
         fs::copy_file(p, p.string() + ".new");
         fs::rename(p.string() + ".new", p);
       }},
      {"forgotten", [](const fs::path& p) { datafile::forget_made_unwritten(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir.path() / "table.f0";
    testing::write_file(p, std::string(4096, '\0'));
    // A file of zeros does not count by its content: the answer turns true only after the note
    // below.
    EXPECT_FALSE(datafile::made_unwritten(p));
    datafile::note_made_unwritten(p);
    EXPECT_TRUE(datafile::made_unwritten(p));
    c.change(p);
    EXPECT_FALSE(datafile::made_unwritten(p));
  }
}

TEST(ColumnRegion, TheProofHoldsWhileNoFileOfTheManagerChanges) {
  struct Case {
    const char* name;
    ColumnDesc col;
    std::function<void(const fs::path&)> change;
  };
  // Two of the cases write a separate file beside the data file, so the proof must cover the
  // manager's other files too, not just the one that holds the cells.
  const Case cases[] = {
      {"StandardStMan data file written", array("a", DataType::Double, "StandardStMan", {{4}}),
       [](const fs::path& d) { write_byte(d / "table.f0", 600); }},
      {"StandardStMan array file made", array("a", DataType::Double, "StandardStMan", {{4}}),
       [](const fs::path& d) { testing::write_file(d / "table.f0i", "x"); }},
      {"tiled header written", array("a", DataType::Double, "TiledColumnStMan", {{4}}),
       [](const fs::path& d) { write_byte(d / "table.f0", 10); }},
      {"tile file written", array("a", DataType::Double, "TiledColumnStMan", {{4}}),
       [](const fs::path& d) { write_byte(d / "table.f0_TSM0", 100); }},
      {"tile file made", array("a", DataType::Double, "TiledColumnStMan", {{4}}),
       [](const fs::path& d) { testing::write_file(d / "table.f0_TSM1", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path t = dir.path() / "t";
    {
      WritableTable w = WritableTable::create(t, table({c.col}));
      w.set_nrow(kRows);
      ASSERT_TRUE(w.flush());
    }
    const auto region = column_region(t, stored_dat(t), 0, kRows);
    ASSERT_TRUE(region);
    ASSERT_TRUE(region->proven);
    // Checked before the change, so that the false result after it can be put down to the change.
    EXPECT_TRUE(region->proven->current());
    // The proof holds either the StandardStMan part or the tiled part, never both, depending on
    // the column's manager.
    EXPECT_EQ(region->proven->ssm.has_value(), c.col.dm_type == "StandardStMan");
    EXPECT_EQ(region->proven->tsm.has_value(), c.col.dm_type != "StandardStMan");
    c.change(t);
    EXPECT_FALSE(region->proven->current());
  }
}

}  // namespace
}  // namespace tessaryl::table
