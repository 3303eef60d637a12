#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <filesystem>
#include <string>

#include "core/datafile/journal.hpp"
#include "datafile/journal_fixtures.hpp"

namespace tessaryl::datafile {
namespace {

using namespace journal_testing;

// A child takes the steps and dies without committing: its journal is hot,
// and the next recovery (once, not twice) restores the files; trailing bytes
// of a record cut short are ignored.
TEST(Journal, HotJournalOfADeadWriterIsRolledBackOnce) {
  for (const bool torn_tail : {false, true}) {
    TempDir tmp;
    const fs::path dir = tmp.path();
    seed(dir);
    auto before = snapshot(dir);
    in_dying_child(dir, [&](Journal&) {
      take_steps(dir);
      return true;
    });
    ASSERT_TRUE(fs::exists(dir / kJournalFile));
    if (torn_tail) {
      std::ofstream(dir / kJournalFile, std::ios::binary | std::ios::app) << "Btorn record";
    }
    expect_recovered(dir);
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

}  // namespace
}  // namespace tessaryl::datafile
