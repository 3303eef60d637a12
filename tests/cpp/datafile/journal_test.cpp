#include "core/datafile/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/datafile/write_atomic.hpp"
#include "core/grow/file_io.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::datafile {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = read_file(e.path());
  return out;
}

std::span<const std::byte> as_bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

void seed(const fs::path& dir) {
  write_file(dir / "table.dat", "old dat");
  write_file(dir / "table.f0", "0123456789");
  write_file(dir / "table.f1", "abcdef");
  write_file(dir / "table.lock", "lock");
}

// Every kind of step a flush takes, through the hooks of the writers that
// take them: overlapping overwrites, an append, a cut, a replacement by
// rename (twice), a new file, and a file outside the table's names.
void take_steps(const fs::path& dir) {
  const int f0 = ::open((dir / "table.f0").c_str(), O_RDWR);
  ASSERT_GE(f0, 0);
  ASSERT_TRUE(grow::write_at(f0, dir / "table.f0", 2, as_bytes("XYZ")));
  ASSERT_TRUE(grow::write_at(f0, dir / "table.f0", 8, as_bytes("appended")));
  ASSERT_TRUE(grow::write_at(f0, dir / "table.f0", 0, as_bytes("#######")));
  ::close(f0);

  const int f1 = ::open((dir / "table.f1").c_str(), O_RDWR);
  ASSERT_GE(f1, 0);
  Journal* j = journal_for(dir / "table.f1");
  ASSERT_NE(j, nullptr);
  ASSERT_TRUE(j->before_resize(f1, dir / "table.f1", 2));
  ASSERT_EQ(::ftruncate(f1, 2), 0);
  ::close(f1);

  ASSERT_TRUE(write_atomic(dir / "table.dat", as_bytes("new dat")));
  ASSERT_TRUE(write_atomic(dir / "table.dat", as_bytes("newer dat")));
  ASSERT_TRUE(write_atomic(dir / "table.f0i", as_bytes("new file")));
  ASSERT_TRUE(j->before_create(dir / "table.f2_TSM0"));
  write_file(dir / "table.f2_TSM0", "tiles");
  ASSERT_TRUE(write_atomic(dir / "table.lock", as_bytes("lock 2")));
}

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
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto* journal = new Journal(dir);
        JournalScope scope(*journal);
        ::_exit(overwrite() ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      // Far smaller than the bytes overwritten: the island only.
      EXPECT_LT(fs::file_size(dir / kJournalFile), most);
      auto recovered = recover_journal(dir);
      ASSERT_TRUE(recovered) << recovered.error().message();
      EXPECT_TRUE(*recovered);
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
      if (at_once) ASSERT_TRUE(journal.before_writes_into_holes(fd, path, 0, kSize));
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

// A child takes the steps and dies without committing: its journal is hot,
// and the next recovery (once, not twice) restores the files; trailing bytes
// of a record cut short are ignored.
TEST(Journal, HotJournalOfADeadWriterIsRolledBackOnce) {
  for (const bool torn_tail : {false, true}) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    seed(dir);
    auto before = snapshot(dir);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto* journal = new Journal(dir);  // never destroyed: the process dies
      JournalScope scope(*journal);
      take_steps(dir);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(fs::exists(dir / kJournalFile));
    if (torn_tail) {
      std::ofstream(dir / kJournalFile, std::ios::binary | std::ios::app) << "Btorn record";
    }
    auto recovered = recover_journal(dir);
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_TRUE(*recovered);
    before["table.lock"] = "lock 2";
    EXPECT_EQ(snapshot(dir), before);
    auto again = recover_journal(dir);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

TEST(Journal, ALiveWritersJournalIsLeftAlone) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  seed(dir);
  Journal journal(dir);
  JournalScope scope(journal);
  const int f0 = ::open((dir / "table.f0").c_str(), O_RDWR);
  ASSERT_GE(f0, 0);
  ASSERT_TRUE(grow::write_at(f0, dir / "table.f0", 0, as_bytes("new")));
  ::close(f0);
  auto r = recover_journal(dir);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(read_file(dir / "table.f0"), "new3456789");
  ASSERT_TRUE(journal.roll_back());
  EXPECT_EQ(read_file(dir / "table.f0"), "0123456789");
}

// A damaged first record ends the journal there: nothing is restored from
// it, and the journal goes.
TEST(Journal, ADamagedRecordEndsTheJournal) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  seed(dir);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* journal = new Journal(dir);
    JournalScope scope(*journal);
    const int f0 = ::open((dir / "table.f0").c_str(), O_RDWR);
    if (!grow::write_at(f0, dir / "table.f0", 0, as_bytes("new"))) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string j = read_file(dir / kJournalFile);
  ASSERT_GT(j.size(), 30u);
  j[16 + 21] ^= 0x20;  // first letter of the first record's file name
  write_file(dir / kJournalFile, j);
  auto r = recover_journal(dir);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file(dir / "table.f0"), "new3456789");
  EXPECT_FALSE(fs::exists(dir / kJournalFile));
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
