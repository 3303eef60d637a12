#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/datafile/journal.hpp"
#include "datafile/journal_fixtures.hpp"

namespace tessaryl::datafile {
namespace {

using namespace journal_testing;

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

}  // namespace
}  // namespace tessaryl::datafile
