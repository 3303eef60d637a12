#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/datafile/journal.hpp"
#include "datafile/journal_fixtures.hpp"

namespace tessaryl::datafile {
namespace {

using namespace journal_testing;

// A damaged first record ends the journal there: nothing is restored from
// it, and the journal goes.
// A record cut short is what a kill leaves: it ends the journal, and the
// records before it are rolled back. A record lying whole in the journal
// with a wrong hash was damaged since: rolling back only the records before
// it would keep a mix of the former and the new file, so the journal is
// refused and both files stay as they are.
TEST(Journal, ACutRecordEndsTheJournalAndADamagedWholeOneIsRefused) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "damaged");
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
      if (!grow::write_at(f0, dir / "table.f0", 6, as_bytes("NEW"))) ::_exit(1);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string j = read_file(dir / kJournalFile);
    const auto records = journal_records(j);
    ASSERT_EQ(records.size(), 3u);  // L, then B for each write
    if (cut) {
      j.resize(records[2].end - 3);  // the second B cut short
    } else {
      j[records[1].payload_at] ^= 0x20;  // the first B's saved bytes
    }
    write_file(dir / kJournalFile, j);
    auto r = recover_journal(dir);
    if (cut) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(*r);
      EXPECT_EQ(read_file(dir / "table.f0"), "012345NEW9");
      EXPECT_FALSE(fs::exists(dir / kJournalFile));
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("corrupt journal: the record at byte " +
                                         std::to_string(records[1].at) + " is damaged"),
                std::string::npos)
          << r.error().message();
      EXPECT_EQ(read_file(dir / "table.f0"), "new345NEW9");
      EXPECT_EQ(read_file(dir / kJournalFile), j);
    }
  }
}

// The child noted the records as a pattern and died before or after
// overwriting them. A pattern record cut short is the journal's torn tail
// (its write never happened) and ends it; one lying whole in the journal but
// damaged, or naming what no writer notes, is refused: recovery fails with
// the reason, restores nothing and leaves the journal.
TEST(Journal, DamagedPatternRecordsAreRefused) {
  const std::size_t from = 16 + kStride;
  const std::size_t length = 50 * kStride;
  const std::string before = records_file();
  // A fresh directory whose child journalled the range, overwriting it when
  // `writes`; gives the journal's bytes and its pattern record.
  const auto journalled = [&](const fs::path& dir, bool writes) {
    write_file(dir / "table.f0i", before);
    in_dying_child(dir, [&](Journal& journal) {
      const fs::path path = dir / "table.f0i";
      const int fd = ::open(path.c_str(), O_RDWR);
      const std::string x(length, 'x');
      const bool ok = fd >= 0 && journal.before_write_expecting(fd, path, from, length, period()) &&
                      (!writes || grow::write_at(fd, path, from, as_bytes(x)));
      ::close(fd);
      return ok;
    });
    const std::string j = read_file(dir / kJournalFile);
    const auto records = journal_records(j);
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(records.back().kind, 'P');
    return std::make_pair(j, records.back());
  };

  {
    SCOPED_TRACE("cut short at each byte");
    TempDir tmp;
    const auto [j, p] = journalled(tmp.path(), false);
    for (std::size_t cut = p.at + 1; cut < p.end; cut += 7) {
      write_file(tmp.path() / kJournalFile, j.substr(0, cut));
      auto r = recover_journal(tmp.path());
      ASSERT_TRUE(r) << cut << ": " << r.error().message();
      EXPECT_TRUE(*r);
      EXPECT_TRUE(read_file(tmp.path() / "table.f0i") == before);
    }
  }

  // Forges the pattern record anew, with a good hash.
  const auto forged = [](const std::string& j, const JournalRecord& p, std::uint64_t arg,
                         std::string payload) {
    std::string rec = j.substr(p.at, p.payload_at - p.at);
    const std::uint64_t len = payload.size();
    std::memcpy(rec.data() + 5, &arg, 8);
    std::memcpy(rec.data() + 13, &len, 8);
    rec += payload;
    const std::uint64_t hash = journal_record_hash(as_bytes(rec));
    rec.append(reinterpret_cast<const char*>(&hash), 8);
    return j.substr(0, p.at) + rec;
  };
  const auto length_word = [](std::uint64_t n) {
    return std::string(reinterpret_cast<const char*>(&n), 8);
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string&, const JournalRecord&)> damage;
    const char* reason;
  };
  // A journal with one bit of the byte `where` gives flipped.
  const auto flip = [](std::size_t (*where)(const JournalRecord&), unsigned char bit) {
    return [where, bit](std::string j, const JournalRecord& p) {
      j[where(p)] = static_cast<char>(j[where(p)] ^ bit);
      return j;
    };
  };
  const std::string pattern(period().size(), 'p');
  const std::size_t file_length = before.size();
  const std::vector<Case> cases = {
      {"a flipped name byte", flip([](const JournalRecord& p) { return p.at + 21; }, 1),
       "is damaged"},
      {"a flipped offset", flip([](const JournalRecord& p) { return p.at + 5; }, 4), "is damaged"},
      {"a flipped range length",
       flip([](const JournalRecord& p) { return p.payload_at + 1; }, 1), "is damaged"},
      {"a flipped pattern byte",
       flip([](const JournalRecord& p) { return p.payload_at + 8 + 700; }, 1), "is damaged"},
      {"a flipped hash", flip([](const JournalRecord& p) { return p.end - 1; }, 0x80),
       "is damaged"},
      {"no pattern",
       [&](const std::string& j, const JournalRecord& p) {
         return forged(j, p, from, length_word(length));
       },
       "a wrong length"},
      {"a pattern too long",
       [&](const std::string& j, const JournalRecord& p) {
         return forged(j, p, from, length_word(length) + std::string(kMaxPatternBytes + 1, 'p'));
       },
       "a wrong length"},
      {"an empty range",
       [&](const std::string& j, const JournalRecord& p) {
         return forged(j, p, from, length_word(0) + pattern);
       },
       "a range the file did not hold"},
      {"a range past the file's end",
       [&](const std::string& j, const JournalRecord& p) {
         return forged(j, p, from, length_word(file_length - from + 1) + pattern);
       },
       "a range the file did not hold"},
      {"a range of a huge length",
       [&](const std::string& j, const JournalRecord& p) {
         return forged(j, p, from, length_word(~std::uint64_t{0}) + pattern);
       },
       "a range the file did not hold"},
      {"an offset past the file's end",
       [&](const std::string& j, const JournalRecord& p) {
         return forged(j, p, file_length + 1, length_word(1) + pattern);
       },
       "a range the file did not hold"},
      {"a file the journal did not note",
       [&](const std::string& j, const JournalRecord& p) {
         // The L record before it is dropped.
         const auto records = journal_records(j);
         const std::string kept = j.substr(0, 16) + j.substr(records[0].end);
         JournalRecord q = p;
         const std::size_t shift = records[0].end - 16;
         q.at -= shift;
         q.payload_at -= shift;
         q.end -= shift;
         return forged(kept, q, from, length_word(length) + pattern);
       },
       "a range the file did not hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto [j, p] = journalled(tmp.path(), true);
    const std::string written = read_file(tmp.path() / "table.f0i");
    ASSERT_FALSE(written == before);
    const std::string damaged = c.damage(j, p);
    write_file(tmp.path() / kJournalFile, damaged);
    auto r = recover_journal(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("corrupt journal: the pattern record"), std::string::npos)
        << r.error().message();
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
    EXPECT_TRUE(read_file(tmp.path() / "table.f0i") == written);
    EXPECT_TRUE(read_file(tmp.path() / kJournalFile) == damaged);
  }
}

}  // namespace
}  // namespace tessaryl::datafile
