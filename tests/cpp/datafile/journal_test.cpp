#include "core/datafile/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/datafile/write_atomic.hpp"
#include "core/grow/file_io.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::datafile {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs `steps` in a child that dies with its journal hot; the child's exit
// status must be 0.
template <class F>
void in_dying_child(const fs::path& dir, F steps) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* journal = new Journal(dir);  // never destroyed: the process dies
    JournalScope scope(*journal);
    ::_exit(steps(*journal) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Rolls back the hot journal a dead writer left in `dir`.
void expect_recovered(const fs::path& dir) {
  auto recovered = recover_journal(dir);
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_TRUE(*recovered);
}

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

// A damaged first record ends the journal there: nothing is restored from
// it, and the journal goes.
// A file of array records as a table made with its rows holds them: a
// 16-byte head, then default records (a count, the shape words, zero
// elements) of a stride that does not divide a page.
constexpr std::size_t kStride = 1036;
constexpr std::size_t kRecords = 120;

std::string default_record() {
  std::string r(kStride, '\0');
  r[0] = 1;     // reference count
  r[4] = 2;     // ndim
  r[8] = 0x10;  // shape
  r[12] = 0x3F;
  return r;
}

std::string records_file() {
  std::string s(16, 'h');
  for (std::size_t k = 0; k < kRecords; ++k) s += default_record();
  return s;
}

// Writes records_file() at `path`, its byte at `changed` (when not negative)
// xor'ed with `mask`, and gives what was written.
std::string write_records_file(const fs::path& path, std::ptrdiff_t changed, char mask) {
  std::string s = records_file();
  if (changed >= 0) s[static_cast<std::size_t>(changed)] ^= mask;
  write_file(path, s);
  return s;
}

std::span<const std::byte> period() {
  static const std::string r = default_record();
  return as_bytes(r);
}

// The records of a journal as the format lays them out: kind, name length
// (uint32), argument and payload length (uint64), name, payload, hash.
struct JournalRecord {
  char kind;
  std::size_t at;  // of the record
  std::size_t payload_at;
  std::size_t payload_len;
  std::size_t end;  // behind its hash
};

std::vector<JournalRecord> journal_records(const std::string& j) {
  std::vector<JournalRecord> out;
  for (std::size_t at = 16; at + 21 <= j.size();) {
    std::uint32_t name = 0;
    std::uint64_t len = 0;
    std::memcpy(&name, j.data() + at + 1, 4);
    std::memcpy(&len, j.data() + at + 13, 8);
    const std::size_t end = at + 21 + name + len + 8;
    if (end > j.size()) break;
    out.push_back({j[at], at, at + 21 + name, static_cast<std::size_t>(len), end});
    at = end;
  }
  return out;
}

int count_kind(const std::string& j, char kind) {
  int n = 0;
  for (const JournalRecord& r : journal_records(j)) n += r.kind == kind;
  return n;
}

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

// Ranges overwritten in a file of default records are noted as the record
// where they hold it over and over, from any phase, and copied where any
// byte differs; rolled back in the flushing process or after its death,
// the file is the former one byte for byte.
TEST(Journal, RepeatedRecordsAreNotedAsAPatternAndOthersCopied) {
  const std::size_t from = 16 + 3 * kStride;
  const std::size_t length = 100 * kStride + 77;  // ends inside a record
  struct Case {
    const char* what;
    std::ptrdiff_t changed;  // byte changed in the file before the flush
    bool early_write;        // a small write inside the range first
    bool pattern;            // noted as a pattern
  };
  const Case cases[] = {
      {"default records", -1, false, true},
      {"a range saved from mid-record on", -1, true, true},
      {"a byte changed just before the range", static_cast<std::ptrdiff_t>(from - 1), false, true},
      {"a reference count changed", static_cast<std::ptrdiff_t>(from + 20 * kStride), false, false},
      {"a shape word changed", static_cast<std::ptrdiff_t>(from + 57 * kStride + 9), false, false},
      {"an element changed", static_cast<std::ptrdiff_t>(from + 33 * kStride + 500), false, false},
      {"the range's last byte changed", static_cast<std::ptrdiff_t>(from + length - 1), false,
       false},
  };
  for (const Case& c : cases) {
    for (const bool dies : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (dies ? ", writer died" : ", rolled back"));
      TempDir tmp;
      const fs::path dir = tmp.path();
      const fs::path path = dir / "table.f0i";
      const std::string before = write_records_file(path, c.changed, 0x5A);
      const auto flush = [&](Journal& journal) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return false;
        if (c.early_write && !grow::write_at(fd, path, from + 500, as_bytes("early"))) return false;
        const std::string x(length, 'x');
        const bool ok =
            journal.before_write_expecting(fd, path, from, length, period()).has_value() &&
            grow::write_at(fd, path, from, as_bytes(x)).has_value();
        ::close(fd);
        return ok;
      };
      // Copied: the journal holds the range; noted: a few records.
      const auto check_journal = [&] {
        const std::string j = read_file(dir / kJournalFile);
        EXPECT_EQ(count_kind(j, 'P') > 0, c.pattern);
        if (c.pattern) {
          EXPECT_LT(j.size(), 4 * kStride);
        } else {
          EXPECT_GT(j.size(), length);
        }
      };
      if (dies) {
        in_dying_child(dir, flush);
        check_journal();
        expect_recovered(dir);
      } else {
        Journal journal(dir);
        JournalScope scope(journal);
        ASSERT_TRUE(flush(journal));
        check_journal();
        ASSERT_TRUE(journal.roll_back());
      }
      EXPECT_TRUE(read_file(path) == before);
      EXPECT_FALSE(fs::exists(dir / kJournalFile));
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
  const auto flip = [](std::size_t (*where)(const JournalRecord&), char bit) {
    return [where, bit](std::string j, const JournalRecord& p) {
      j[where(p)] ^= bit;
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

// Bytes read through read_expecting are the file's; where they held the
// period, a later write expecting it at the same origin is noted as the
// pattern without reading them again, and rolling back gives the former
// file: a range read holding another byte, or expected at another origin,
// is never taken as checked.
TEST(Journal, RangesReadExpectingAPeriodAreNotedFromWhatWasRead) {
  const std::size_t from = 16 + 3 * kStride;
  const std::size_t length = 100 * kStride;
  constexpr std::size_t kWindow = 65536;
  struct Case {
    const char* what;
    std::ptrdiff_t changed;   // byte changed in the file before the flush
    std::size_t skip;         // bytes left unread between windows
    std::uint64_t expect_at;  // where the writer expects a period to begin
    bool pattern;
  };
  const Case cases[] = {
      {"windows that follow one another", -1, 0, from, true},
      {"windows with bytes unread between them", -1, 100, from, true},
      {"an element changed", static_cast<std::ptrdiff_t>(from + 40 * kStride + 7), 0, from, false},
      {"expected at another origin", -1, 0, from + 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp.path();
    const fs::path path = dir / "table.f0i";
    const std::string before = write_records_file(path, c.changed, 0x11);
    {
      Journal journal(dir);
      JournalScope scope(journal);
      const int fd = ::open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      // Windows that begin anywhere in a record, the period said to begin
      // at the record's start after the window's start.
      std::vector<std::byte> window(kWindow);
      for (std::size_t at = 16; at < before.size(); at += kWindow + c.skip) {
        const std::size_t n = std::min(kWindow, before.size() - at);
        const std::size_t next_record = 16 + (at - 16 + kStride - 1) / kStride * kStride;
        auto got = journal.read_expecting(fd, path, at, std::span(window.data(), n), period(),
                                          next_record);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(std::memcmp(window.data(), before.data() + at, n), 0);
      }
      auto past = journal.read_expecting(fd, path, before.size() - 10, std::span(window.data(), 11),
                                         period(), 16);
      ASSERT_TRUE(past);
      EXPECT_FALSE(*past);

      const std::string x(length, 'x');
      ASSERT_TRUE(journal.before_write_expecting(fd, path, c.expect_at, length, period()));
      ASSERT_TRUE(grow::write_at(fd, path, c.expect_at, as_bytes(x)));
      ::close(fd);
      EXPECT_EQ(count_kind(read_file(dir / kJournalFile), 'P') > 0, c.pattern);
      ASSERT_TRUE(journal.roll_back());
    }
    EXPECT_TRUE(read_file(path) == before);
  }
}

// check_expecting over a file of default records long enough to be checked
// in parts on several threads: it finds at most the bytes before the first
// one that does not hold the period (a plain byte loop tells), and all of
// them but less than a few hundred KiB; a range it found is noted as the
// pattern when written, and rolling back gives the former file. Bytes
// written through the hooks are no longer reported as holding the period.
TEST(Journal, CheckingAheadFindsThePrefixHoldingThePeriod) {
  constexpr std::size_t kMany = 9000;  // about 9 MiB
  std::string fresh(16, 'h');
  for (std::size_t k = 0; k < kMany; ++k) fresh += default_record();
  const std::size_t size = fresh.size();
  const std::size_t record3 = 16 + 3 * kStride;
  constexpr std::size_t kNone = SIZE_MAX;
  struct Case {
    const char* what;
    std::vector<std::size_t> changed;  // bytes changed before the check
    std::size_t at, length;            // the range checked
    std::size_t period_at;             // where a record begins, for the check
    std::size_t cut = kNone;           // the file cut to this length
  };
  const Case cases[] = {
      {"all default", {}, record3, size - record3, record3},
      {"checked from inside a record", {}, record3 + 100, size - record3 - 100, record3 + kStride},
      {"an element changed early", {record3 + 300000 + 20}, record3, size - record3, record3},
      {"an element changed in the middle", {size / 2 + 7}, record3, size - record3, record3},
      {"an element changed near the end", {size - 5}, record3, size - record3, record3},
      {"a shape word changed in the last quarter", {16 + 8000 * kStride + 8}, record3,
       size - record3, record3},
      {"two changed: the first one counts", {size / 3, size - 100000}, record3, size - record3,
       record3},
      {"expected at another origin", {}, record3, size - record3, record3 + 4},
      {"a file shorter than the range", {}, record3, size - record3, record3, size - 3 * kStride},
      {"a short range", {}, record3, 5 * kStride + 17, record3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = fresh;
    for (std::size_t k : c.changed) before[k] ^= 0x5A;
    if (c.cut != kNone) before.resize(c.cut);
    // The oracle: the first byte from c.at on that is not the period's.
    const std::string rec = default_record();
    std::size_t mismatch = std::min(c.length, before.size() - c.at);
    for (std::size_t i = 0; i < mismatch; ++i) {
      const std::size_t x = c.at + i;
      const std::size_t phase = (x + kStride - c.period_at % kStride) % kStride;
      if (before[x] != rec[phase]) {
        mismatch = i;
        break;
      }
    }
    TempDir tmp;
    const fs::path path = tmp.path() / "table.f0i";
    write_file(path, before);
    {
      Journal journal(tmp.path());
      JournalScope scope(journal);
      const int fd = ::open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      auto held = journal.check_expecting(fd, path, c.at, c.length, period(), c.period_at);
      ASSERT_TRUE(held) << held.error().message();
      EXPECT_LE(*held, mismatch);
      EXPECT_LT(mismatch - *held, std::size_t{256} << 10);
      if (c.changed.empty() && c.period_at % kStride == record3 % kStride) {
        EXPECT_EQ(*held, mismatch);
      }
      EXPECT_EQ(journal.checked_through(path, c.at, period(), c.period_at), c.at + *held);

      // Records from the third on, written with the period expected: the
      // ones found held are noted as the pattern.
      const std::size_t w = 16 + 4 * kStride, wl = 20 * kStride;
      const std::string x(wl, 'x');
      ASSERT_TRUE(journal.before_write_expecting(fd, path, w, wl, period()));
      ASSERT_TRUE(grow::write_at(fd, path, w, as_bytes(x)));
      if (c.at + *held >= w + wl && c.period_at % kStride == w % kStride) {
        EXPECT_GT(count_kind(read_file(tmp.path() / kJournalFile), 'P'), 0);
      }
      EXPECT_EQ(journal.checked_through(path, w, period(), c.period_at), w);
      EXPECT_EQ(journal.checked_through(path, w + wl - 1, period(), c.period_at), w + wl - 1);
      if (c.at + *held > w + wl) {
        EXPECT_EQ(journal.checked_through(path, w + wl, period(), c.period_at), c.at + *held);
      }
      // Everything else, expected as the period.
      const std::string y(before.size() - w - wl, 'y');
      ASSERT_TRUE(journal.before_write_expecting(fd, path, w + wl, y.size(), period()));
      ASSERT_TRUE(grow::write_at(fd, path, w + wl, as_bytes(y)));
      ::close(fd);
      ASSERT_TRUE(journal.roll_back());
    }
    EXPECT_TRUE(read_file(path) == before);
  }
}

// --- Ranges saved ahead on the journal's own thread -------------------------

constexpr std::size_t kMiB = std::size_t{1} << 20;
// table.f0 holds bytes that differ page by page, a hole at [6, 7) MiB and
// default records from 12 MiB on; table.f1 other bytes.
constexpr std::size_t kRecordsAt = 12 * kMiB;
constexpr std::size_t kRecordsEnd = kRecordsAt + (2 * kMiB / kStride) * kStride;

std::map<std::string, std::string> ahead_files(const fs::path& dir) {
  std::string f0(14 * kMiB, '\0');
  for (std::size_t i = 0; i < f0.size(); ++i)
    f0[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  std::fill(f0.begin() + 6 * kMiB, f0.begin() + 7 * kMiB, '\0');
  for (std::size_t at = kRecordsAt; at < kRecordsEnd; at += kStride)
    f0.replace(at, kStride, default_record());
  std::fill(f0.begin() + kRecordsEnd, f0.end(), '\0');
  std::string f1(12 * kMiB, '\0');
  for (std::size_t i = 0; i < f1.size(); ++i) f1[i] = static_cast<char>((i * 7 + i / 999) & 0xff);
  write_file(dir / "table.f0", f0);
  write_file(dir / "table.f1", f1);
  const int fd = ::open((dir / "table.f0").c_str(), O_RDWR);
  if (fd >= 0) {
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 6 * kMiB, kMiB);
    ::close(fd);
  }
  return {{"table.f0", f0}, {"table.f1", f1}};
}

// The names of the files that are not the same in `a` and `b` (the files
// themselves are too long to print). A side file that no journal record
// names yet is the litter of a writer killed before it wrote one, swept
// with other litter of dead processes: not counted.
std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : a)
    if (!side_name(name) && (!b.contains(name) || b.at(name) != bytes)) out.push_back(name);
  for (const auto& [name, bytes] : b)
    if (!side_name(name) && !a.contains(name)) out.push_back(name);
  return out;
}

// The bytes the journal of `dir` takes: its file and its side files.
std::uintmax_t journal_bytes(const fs::path& dir) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name == kJournalFile || side_name(name)) n += e.file_size();
  }
  return n;
}

// A flush that hands its ranges to the journal to save ahead, then writes
// them in pieces that do not match the journal's, with writes outside the
// plans, one ahead of the plans' order, a cut and an append among them.
// `files` gets the same edits; false at the first step that fails, its
// error in `failure`.
bool ahead_flush(const fs::path& dir, std::map<std::string, std::string>& files,
                 std::string* failure = nullptr) {
  const fs::path p0 = dir / "table.f0", p1 = dir / "table.f1";
  const int f0 = ::open(p0.c_str(), O_RDWR), f1 = ::open(p1.c_str(), O_RDWR);
  Journal* j = journal_for(p0);
  if (f0 < 0 || f1 < 0 || !j) return false;
  const auto step = [&](auto r) {
    if (!r && failure) {
      if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, std::string>)
        *failure = r.error();
      else
        *failure = r.error().message();
    }
    return r.has_value();
  };
  char letter = 'a';
  const auto edit = [&](int fd, const fs::path& p, std::size_t at, std::size_t n) {
    std::string& want = files[p.filename()];
    const std::string bytes(n, letter++);
    if (want.size() < at + n) want.resize(at + n, '\0');
    want.replace(at, n, bytes);
    return step(grow::write_at(fd, p, at, as_bytes(bytes)));
  };
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  const Range plan0[] = {{1 * kMiB, 10 * kMiB}};
  const Range records[] = {{kRecordsAt, kRecordsEnd}};
  const Range plan1[] = {{0, 12 * kMiB}};
  bool ok = step(j->save_ahead(f0, p0, plan0)) &&
            step(j->save_ahead(f0, p0, records, period(), kRecordsAt)) &&
            step(j->save_ahead(f1, p1, plan1)) && edit(f0, p0, 9 * kMiB + 3, 4096);
  for (std::size_t at = 1 * kMiB; ok && at < 10 * kMiB; at += kMiB - 7)
    ok = edit(f0, p0, at, std::min(kMiB - 7, 10 * kMiB - at));
  ok = ok && edit(f0, p0, 10 * kMiB + 5, 100) &&
       edit(f0, p0, kRecordsAt + 100, kRecordsEnd - kRecordsAt - 200);
  for (std::size_t at = 0; ok && at < 12 * kMiB; at += 3 * kMiB + 11)
    ok = edit(f1, p1, at, std::min(3 * kMiB + 11, 12 * kMiB - at));
  if (ok) {
    ok = step(j->before_resize(f0, p0, 13 * kMiB)) && ::ftruncate(f0, 13 * kMiB) == 0;
    files["table.f0"].resize(13 * kMiB);
  }
  ok = ok && edit(f1, p1, 12 * kMiB, kMiB);
  ::close(f0);
  ::close(f1);
  return ok;
}

// Saved ahead or not, the journal holds what the hooks alone would: the
// hole noted as zeros, the default records as their pattern, the rest
// copied; committed, the files hold the edits, rolled back in the flushing
// process or after its death (killed at any moment), the former bytes.
TEST(Journal, RangesSavedAheadRollBackAndCommitAsWhenSavedByTheHooks) {
  for (const char* ending : {"commit", "roll back", "killed"}) {
    SCOPED_TRACE(ending);
    TempDir tmp;
    const fs::path dir = tmp.path();
    const auto before = ahead_files(dir);
    auto want = before;
    if (std::string_view(ending) == "killed") {
      // Kills spread over about twice the time a flush takes here.
      const auto start = std::chrono::steady_clock::now();
      {
        TempDir timing;
        auto files = ahead_files(timing.path());
        Journal journal(timing.path());
        JournalScope scope(journal);
        ASSERT_TRUE(ahead_flush(timing.path(), files));
      }
      const auto window = 2 * (std::chrono::steady_clock::now() - start);
      std::mt19937 rng(99);
      for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          auto* journal = new Journal(dir);
          JournalScope scope(*journal);
          auto files = before;
          if (!ahead_flush(dir, files)) ::_exit(1);
          ::pause();
          ::_exit(0);
        }
        std::this_thread::sleep_for(
            std::uniform_real_distribution<double>(0, 1)(rng) * window);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        auto r = recover_journal(dir);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(differing(snapshot(dir), before), std::vector<std::string>{}) << round;
      }
      continue;
    }
    Journal journal(dir);
    JournalScope scope(journal);
    ASSERT_TRUE(ahead_flush(dir, want));
    const std::string j = read_file(dir / kJournalFile);
    EXPECT_GE(count_kind(j, 'P'), 1);
    const int probe = ::open((dir / "table.f0").c_str(), O_RDONLY);
    if (::lseek(probe, 6 * kMiB, SEEK_DATA) >= static_cast<off_t>(7 * kMiB)) {
      EXPECT_GE(count_kind(j, 'Z'), 1);
    }
    ::close(probe);
    // The data copied: 8 MiB of table.f0, 12 MiB of table.f1, a few records;
    // not the default records or the hole.
    EXPECT_LT(journal_bytes(dir), 20 * kMiB + 64 * 1024);
    EXPECT_GT(journal_bytes(dir), 20 * kMiB);
    if (std::string_view(ending) == "commit") {
      ASSERT_TRUE(journal.commit());
      EXPECT_EQ(differing(snapshot(dir), want), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(journal.roll_back());
      EXPECT_EQ(differing(snapshot(dir), before), std::vector<std::string>{});
    }
    EXPECT_EQ(journal_bytes(dir), 0u);  // the journal and its side files are gone
    EXPECT_FALSE(fs::exists(dir / kJournalFile));
  }
}

// A file size limit stops the saving threads' side files, and nothing
// else: six data files, each shorter than the limit, saved ahead whole and
// overwritten whole. The hook of the first piece not saved fails with that
// error, so the piece is never written, and the dead writer's journal gives
// back the former files.
TEST(Journal, AFailureOfTheSavingThreadsFailsTheHooksOfWhatTheyDidNotSave) {
  constexpr std::size_t kFile = 4 * kMiB + kMiB / 2;
  TempDir tmp;
  const fs::path dir = tmp.path();
  std::map<std::string, std::string> before;
  for (int k = 0; k < 6; ++k) {
    std::string bytes(kFile, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * (k + 3) + i / 4096) & 0xff);
    const std::string name = "table.f" + std::to_string(k);
    write_file(dir / name, bytes);
    before[name] = bytes;
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{5 * kMiB, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto* journal = new Journal(dir);
    JournalScope scope(*journal);
    std::string report = "flushed";
    std::vector<int> fds;
    for (const auto& [name, bytes] : before) {
      fds.push_back(::open((dir / name).c_str(), O_RDWR));
      const std::pair<std::uint64_t, std::uint64_t> whole{0, kFile};
      if (auto r = journal->save_ahead(fds.back(), dir / name, std::span(&whole, 1)); !r) {
        report = r.error().message();
        break;
      }
    }
    std::size_t k = 0;
    for (const auto& [name, bytes] : before) {
      if (report != "flushed" || k >= fds.size()) break;
      const std::string x(kMiB, 'x');
      for (std::size_t at = 0; at < kFile && report == "flushed"; at += kMiB) {
        const std::size_t n = std::min(kMiB, kFile - at);
        if (auto w = grow::write_at(fds[k], dir / name, at, as_bytes(x).first(n)); !w)
          report = w.error();
      }
      ++k;
    }
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The journal's own error (its side files are named after it).
  EXPECT_NE(report.find("File too large"), std::string::npos) << report;
  EXPECT_NE(report.find(kJournalFile), std::string::npos) << report;
  expect_recovered(dir);
  EXPECT_EQ(differing(snapshot(dir), before), std::vector<std::string>{});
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
