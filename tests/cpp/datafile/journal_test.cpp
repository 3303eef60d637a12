#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/datafile/journal.hpp"
#include "datafile/journal_fixtures.hpp"

namespace tessaryl::datafile {
namespace {

using namespace journal_testing;

TEST(Journal, RollBackRestoresEveryStepAndCommitKeepsThem) {
  for (const bool commit : {false, true}) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    seed(dir);
    auto before = snapshot(dir);
    {
      Journal journal(dir);
      JournalScope scope(journal);
      take_steps(dir);
      EXPECT_TRUE(fs::exists(dir / kJournalFile));
      if (commit) {
        ASSERT_TRUE(journal.commit());
      } else {
        ASSERT_TRUE(journal.roll_back());
      }
    }
    before["table.lock"] = "lock 2";  // not a journalled file
    if (!commit) {
      EXPECT_EQ(snapshot(dir), before);
    } else {
      const std::map<std::string, std::string> after = {
          {"table.dat", "newer dat"},   {"table.f0", "#######7appended"},
          {"table.f1", "ab"},           {"table.f0i", "new file"},
          {"table.f2_TSM0", "tiles"},   {"table.lock", "lock 2"}};
      EXPECT_EQ(snapshot(dir), after);
    }
  }
}

// A large overwrite of a sparse file: its holes are noted as zeros rather
// than copied into the journal, its data copied; rolling back gives the
// former bytes, holes reading zeros again.
TEST(Journal, HolesAreNotedAsZerosAndRestored) {
  constexpr std::size_t kSize = 4 << 20;
  const std::string island(100000, 'd');  // data amid the holes
  TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path path = dir / "table.f0";
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ASSERT_TRUE(grow::write_at(fd, path, 3 << 20, as_bytes(island)));
    ::close(fd);
  }
  // File systems that cannot tell holes report data everywhere: all is copied.
  const int probe = ::open(path.c_str(), O_RDONLY);
  const bool holes = ::lseek(probe, 0, SEEK_HOLE) < static_cast<off_t>(kSize);
  ::close(probe);
  const std::uintmax_t most = holes ? 2 * island.size() + 65536 : 2 * kSize;
  const std::string before = read_file(path);
  for (const bool dies : {false, true}) {
    const auto overwrite = [&] {
      const int fd = ::open(path.c_str(), O_RDWR);
      const std::string x(kSize - 1000, 'x');
      const bool written = grow::write_at(fd, path, 500, as_bytes(x)).has_value();
      ::close(fd);
      return written;
    };
    if (dies) {
      in_dying_child(dir, [&](Journal&) { return overwrite(); });
      // Far smaller than the bytes overwritten: the island only.
      EXPECT_LT(fs::file_size(dir / kJournalFile), most);
      expect_recovered(dir);
    } else {
      Journal journal(dir);
      JournalScope scope(journal);
      ASSERT_TRUE(overwrite());
      EXPECT_LT(fs::file_size(dir / kJournalFile), most);
      ASSERT_TRUE(journal.roll_back());
    }
    EXPECT_TRUE(read_file(path) == before);
    EXPECT_FALSE(fs::exists(dir / kJournalFile));
  }
}

// Small writes into holes (a slot of a bucket at a time, say) are noted as
// zeros too, not copied; rolling back makes them holes reading zeros again.
TEST(Journal, SmallWritesIntoHolesAreNotedAsZeros) {
  constexpr std::size_t kSize = 8 << 20;
  constexpr std::size_t kWrites = 64;
  constexpr std::size_t kSlot = 65536;  // the largest range saved byte for byte
  TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path path = dir / "table.f0";
  {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ASSERT_TRUE(grow::write_at(fd, path, 100, as_bytes("data amid the holes")));
    ::close(fd);
  }
  const int probe = ::open(path.c_str(), O_RDONLY);
  const bool holes = ::lseek(probe, 0, SEEK_HOLE) < static_cast<off_t>(kSize);
  ::close(probe);
  if (!holes) GTEST_SKIP() << "the file system does not report holes";
  const std::string before = read_file(path);
  // Each write journalled on its own, and the holes journalled at once first.
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "holes at once" : "write by write");
    Journal journal(dir);
    {
      JournalScope scope(journal);
      const int fd = ::open(path.c_str(), O_RDWR);
      if (at_once) {
        ASSERT_TRUE(journal.before_writes_into_holes(fd, path, 0, kSize));
      }
      const std::string slot(kSlot, 's');
      // The first write covers the data at byte 100 too, which is copied.
      for (std::size_t k = 0; k < kWrites; ++k)
        ASSERT_TRUE(grow::write_at(fd, path, k * (kSize / kWrites), as_bytes(slot)));
      ::close(fd);
    }
    EXPECT_LT(fs::file_size(dir / kJournalFile), 2 * kSlot);
    ASSERT_TRUE(journal.roll_back());
    EXPECT_TRUE(read_file(path) == before);
  }
}

TEST(Journal, AJournalDroppedUnfinishedRollsBack) {
  TempDir tmp;
  seed(tmp.path());
  const auto before = snapshot(tmp.path());
  {
    Journal journal(tmp.path());
    JournalScope scope(journal);
    take_steps(tmp.path());
  }
  auto after = snapshot(tmp.path());
  after.erase("table.lock");
  auto expected = before;
  expected.erase("table.lock");
  EXPECT_EQ(after, expected);
}

TEST(Journal, OnlyTableFilesOfItsDirectoryAreJournalled) {
  TempDir tmp;
  Journal journal(tmp.path());
  EXPECT_EQ(journal_for(tmp.path() / "table.f0"), nullptr);  // no active journal
  JournalScope scope(journal);
  EXPECT_EQ(journal_for(tmp.path() / "table.f0"), &journal);
  EXPECT_EQ(journal_for(tmp.path() / "table.dat"), &journal);
  EXPECT_EQ(journal_for(tmp.path() / "table.lock"), nullptr);
  EXPECT_EQ(journal_for(tmp.path() / "sub" / "table.f0"), nullptr);
  EXPECT_EQ(journal_for(tmp.path().parent_path() / "table.f0"), nullptr);
  EXPECT_FALSE(journalled_name("../table.f0"));
  EXPECT_FALSE(backup_name("../.x.tessaryl-backup-1-1"));
  EXPECT_TRUE(backup_name(".table.f0.tessaryl-backup-1-1"));
}

}  // namespace
}  // namespace tessaryl::datafile
