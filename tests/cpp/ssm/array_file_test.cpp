#include "core/ssm/array_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/datafile/file_io.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/objstream/byte_order.hpp"
#include "testing/bytes.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::ssm {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::byte> record_of(std::size_t n, int fill) {
  return std::vector<std::byte>(n, static_cast<std::byte>(fill));
}

template <class T>
T word(const std::string& s, std::size_t off, bool big_endian) {
  return objstream::load<T>(reinterpret_cast<const std::byte*>(s.data()) + off, !big_endian);
}

// The 4-byte version word of an existing file in the given order, padded
// with `fill` to `size` bytes.
std::string file_of(std::uint32_t version, bool big_endian, std::size_t size, char fill = 'x') {
  std::string s(size, fill);
  objstream::store<std::uint32_t>(reinterpret_cast<std::byte*>(s.data()), version, !big_endian);
  return s;
}

class ArrayFileTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  fs::path file() const { return tmp_.path() / "table.f3i"; }
  ArrayFile open(bool big_endian = false) {
    auto r = ArrayFile::open(tmp_.path(), 3, big_endian);
    EXPECT_TRUE(r) << r.error();
    return std::move(r).value();
  }

  // Runs `rewrite` on the array file in a child process whose journal is
  // left hot when it exits, as a killed flush leaves it; the child must
  // exit with 0.
  void rewrite_in_dying_child(const std::function<int(ArrayFile&)>& rewrite) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto* journal = new datafile::Journal(tmp_.path());  // the process dies
      datafile::JournalScope scope(*journal);
      auto af = ArrayFile::open(tmp_.path(), 3, false);
      ::_exit(af ? rewrite(*af) : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }

  // Recovery from the journal left behind gives `before` back, byte for byte.
  void expect_recovered(const std::string& before) {
    auto recovered = datafile::recover_journal(tmp_.path());
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_TRUE(*recovered);
    EXPECT_TRUE(read_file(file()) == before);
  }

  std::uint64_t journal_size() const {
    return fs::file_size(tmp_.path() / datafile::kJournalFile);
  }
};

// `n` numbers, each different.
std::vector<std::uint32_t> distinct_numbers(std::size_t n) {
  std::vector<std::uint32_t> numbers(n);
  for (std::uint32_t i = 0; i < numbers.size(); ++i) numbers[i] = 0x01020300 + i;
  return numbers;
}

// The default record of a [2, m] cell of 8-byte elements in a little-endian
// file with reference counts: a count of 1, the head, zeros.
std::string default_record_of(std::uint32_t m) {
  const std::vector<std::byte> head = record_head(false, std::vector<std::uint32_t>{2, m});
  std::string fresh(4 + head.size() + 8 * m, '\0');
  fresh[0] = 1;
  std::memcpy(fresh.data() + 4, head.data(), head.size());
  return fresh;
}

TEST_F(ArrayFileTest, NewFileRecordsStartAt16AndFinishWritesTheLength) {
  for (bool be : {false, true}) {
    SCOPED_TRACE(be ? "big-endian" : "little-endian");
    fs::remove(file());
    ArrayFile af = open(be);
    EXPECT_FALSE(af.existed());
    EXPECT_FALSE(af.reference_counts());
    EXPECT_EQ(af.logical_end(), 16u);
    auto a = af.push(record_of(12, 0xA1));
    auto b = af.push(record_of(5, 0xB2));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, 16u);
    EXPECT_EQ(*b, 28u);
    EXPECT_FALSE(fs::exists(file())) << "nothing is written before finish";

    ASSERT_TRUE(std::move(af).finish());
    const std::string s = read_file(file());
    ASSERT_EQ(s.size(), 33u);
    EXPECT_EQ(word<std::uint32_t>(s, 0, be), 0u);
    EXPECT_EQ(word<std::uint64_t>(s, 4, be), 33u);
    EXPECT_EQ(word<std::uint32_t>(s, 12, be), 0u);
    EXPECT_EQ(s.substr(16), std::string(12, '\xA1') + std::string(5, '\xB2'));
  }
}

TEST_F(ArrayFileTest, FinishWithNothingPushedCreatesTheHead) {
  ASSERT_TRUE(open().finish());
  const std::string s = read_file(file());
  ASSERT_EQ(s.size(), 16u);
  EXPECT_EQ(word<std::uint32_t>(s, 0, false), 0u);
  EXPECT_EQ(word<std::uint64_t>(s, 4, false), 16u);
}

TEST_F(ArrayFileTest, ExistingFileWithNothingPendingIsLeftAlone) {
  const std::string before = file_of(0, false, 40);
  write_file(file(), before);
  ASSERT_TRUE(open().finish());
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(ArrayFileTest, VersionedFileGetsCountsAndRewritesSkipThem) {
  for (bool be : {false, true}) {
    SCOPED_TRACE(be ? "big-endian" : "little-endian");
    const std::string before = file_of(1, be, 1000);
    write_file(file(), before);
    ArrayFile af = open(be);
    EXPECT_TRUE(af.existed());
    EXPECT_TRUE(af.reference_counts());
    auto r = af.push(record_of(8, 0xC3));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1000u);
    EXPECT_EQ(af.logical_end(), 1012u);
    af.rewrite(100, record_of(6, 0xD4));
    ASSERT_TRUE(std::move(af).finish());

    const std::string s = read_file(file());
    ASSERT_EQ(s.size(), 1012u);
    EXPECT_EQ(word<std::uint32_t>(s, 0, be), 1u) << "the version stays";
    EXPECT_EQ(word<std::uint64_t>(s, 4, be), 1012u);
    EXPECT_EQ(word<std::uint32_t>(s, 1000, be), 1u) << "reference count";
    EXPECT_EQ(s.substr(1004), std::string(8, '\xC3'));
    // The rewrite starts after the record's reference count.
    EXPECT_EQ(s.substr(100, 4), before.substr(100, 4));
    EXPECT_EQ(s.substr(104, 6), std::string(6, '\xD4'));
    EXPECT_EQ(s.substr(110, 890), before.substr(110, 890));
  }
}

TEST_F(ArrayFileTest, RewriteWithoutCountsHitsTheReference) {
  write_file(file(), file_of(0, false, 64));
  ArrayFile af = open();
  af.rewrite(20, record_of(4, 0xEE));
  ASSERT_TRUE(std::move(af).finish());
  const std::string s = read_file(file());
  EXPECT_EQ(s.substr(20, 4), std::string(4, '\xEE'));
  EXPECT_EQ(word<std::uint64_t>(s, 4, false), 64u);
}

TEST_F(ArrayFileTest, ShortFileCountsAsVersionZeroAndIsNotTruncated) {
  write_file(file(),
             "\x01\x02\x03\x04"
             "abcdef");
  ArrayFile af = open();
  EXPECT_TRUE(af.existed());
  EXPECT_FALSE(af.reference_counts());
  auto r = af.push(record_of(4, 0x11));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 16u);
  ASSERT_TRUE(std::move(af).finish());
  const std::string s = read_file(file());
  ASSERT_EQ(s.size(), 20u);
  EXPECT_EQ(s.substr(0, 4), "\x01\x02\x03\x04");
  EXPECT_EQ(word<std::uint64_t>(s, 4, false), 20u);
  EXPECT_EQ(s.substr(16), std::string(4, '\x11'));
}

TEST_F(ArrayFileTest, LargeBuffersAreWrittenDuringPush) {
  const std::size_t mib = 1 << 20;
  ArrayFile af = open();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(af.push(record_of(mib, i + 1)));
  // 8 MiB passed the threshold: the records are in the file, past a logical
  // length that still says 0.
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(fs::file_size(file()), 16 + 8 * mib);
  EXPECT_EQ(af.written_end(), 16 + 8 * mib);
  EXPECT_EQ(word<std::uint64_t>(read_file(file()), 4, false), 0u);

  auto last = af.push(record_of(mib, 9));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 16 + 8 * mib);
  EXPECT_EQ(fs::file_size(file()), 16 + 8 * mib) << "below the threshold again";
  ASSERT_TRUE(std::move(af).finish());
  const std::string s = read_file(file());
  ASSERT_EQ(s.size(), 16 + 9 * mib);
  EXPECT_EQ(word<std::uint64_t>(s, 4, false), 16 + 9 * mib);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(s[16 + i * mib], static_cast<char>(i + 1));
}

// Only a missing file starts a new one: anything unreadable at the name may
// hold records that cells refer to.
TEST_F(ArrayFileTest, UnreadableFileIsAnErrorAndStaysIntact) {
  fs::create_directory(file());
  auto r = ArrayFile::open(tmp_.path(), 3, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), file().native() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(ArrayFileTest, FileWithoutReadPermissionIsAnErrorAndStaysIntact) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string before = file_of(0, false, 100);
  write_file(file(), before);
  fs::permissions(file(), fs::perms::owner_write);
  auto r = ArrayFile::open(tmp_.path(), 3, false);
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), file().native() + ": Permission denied");
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(ArrayFileTest, FileThatAppearsAfterOpenIsNeverTruncated) {
  ArrayFile af = open();
  ASSERT_TRUE(af.push(record_of(4, 0x55)));
  const std::string other = file_of(1, false, 64, 'o');
  write_file(file(), other);
  auto r = std::move(af).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), file().native() + ": File exists");
  EXPECT_EQ(read_file(file()), other);
}

TEST_F(ArrayFileTest, MissingDirectoryFailsAtFinishWithThePath) {
  auto af = ArrayFile::open(tmp_.path() / "gone", 0, false);
  ASSERT_TRUE(af) << "a missing file is a new file";
  auto r = std::move(*af).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (tmp_.path() / "gone" / "table.f0i").native() + ": No such file or directory");
}

// --- positional file helpers --------------------------------------------------

TEST_F(ArrayFileTest, OpenRwNeverCreates) {
  auto r = grow::open_rw(file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), file().native() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ArrayFileTest, WriteAtPlacesBytesAndExtendsTheFile) {
  write_file(file(), "0123456789");
  auto fd = grow::open_rw(file());
  ASSERT_TRUE(fd) << fd.error();
  const std::vector<std::byte> ab = testing::bytes("AB");
  ASSERT_TRUE(grow::write_at(fd->get(), file(), 3, ab));
  ASSERT_TRUE(grow::write_at(fd->get(), file(), 12, ab));
  EXPECT_EQ(read_file(file()), std::string("012AB56789\0\0AB", 14));

  // A descriptor opened read-only refuses the write; the message names the
  // path given.
  UniqueFd ro(::open(file().c_str(), O_RDONLY));
  auto bad = grow::write_at(ro.get(), "named.f0", 0, ab);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "named.f0: Bad file descriptor");
}


// The bytes of `n` records of shape {2, m} (file dimensions m, 2) whose
// elements are uint32 numbers first, first + 1, ..., with a count of 1
// first where `counts`: the record form spelled out word by word.
std::string records_of(bool be, bool counts, std::uint32_t first, std::size_t n,
                       std::uint32_t m = 3) {
  std::string out;
  const auto put = [&](std::uint32_t v) {
    char w[4];
    objstream::store<std::uint32_t>(reinterpret_cast<std::byte*>(w), v, !be);
    out.append(w, 4);
  };
  for (std::size_t k = 0; k < n; ++k) {
    if (counts) put(1);
    put(2);
    put(m);
    put(2);
    for (std::uint32_t e = 0; e < 2 * m; ++e) put(first + static_cast<std::uint32_t>(k * 2 * m) + e);
  }
  return out;
}

// A run of `n` such records over `numbers` (2 * m per record, machine
// order).
RecordRun run_of(bool be, const std::vector<std::uint32_t>& numbers, std::size_t from,
                 std::size_t n, std::uint32_t m = 3) {
  const std::vector<std::uint32_t> shape{2, m};
  RecordRun r;
  r.head = record_head(be, shape);
  r.elements = reinterpret_cast<const std::byte*>(numbers.data() + 2 * m * from);
  r.elem_bytes = 8 * m;
  r.count = n;
  r.number_width = 4;
  return r;
}

TEST_F(ArrayFileTest, RunsOfRecordsInBothOrdersWithAndWithoutCounts) {
  const std::vector<std::uint32_t> numbers = distinct_numbers(60);
  for (bool be : {false, true}) {
    for (std::uint32_t version : {0u, 1u}) {
      SCOPED_TRACE(std::string(be ? "big" : "little") + "-endian, version " +
                   std::to_string(version));
      const bool counts = version != 0;
      const std::size_t rec = (counts ? 4 : 0) + 12 + 24;
      const std::string before = file_of(version, be, 16 + 4 * rec, 'x');
      write_file(file(), before);
      ArrayFile af = open(be);
      ASSERT_EQ(af.stride(run_of(be, numbers, 0, 1)), rec);

      // Appended: three records from element 0; queued: records 1 and 2 of
      // the file from numbers of records 4 and 5, a single rewrite of record
      // 3's elements, and record 0 from numbers of record 6, out of order.
      auto pushed = af.push_run(run_of(be, numbers, 0, 3));
      ASSERT_TRUE(pushed) << pushed.error();
      EXPECT_EQ(*pushed, before.size());
      af.rewrite_run(16 + rec, run_of(be, numbers, 4, 2));
      const std::string three = records_of(be, false, 0x0A0B0C00, 1);
      af.rewrite(16 + 3 * rec, std::vector<std::byte>(reinterpret_cast<const std::byte*>(three.data()),
                                                      reinterpret_cast<const std::byte*>(three.data()) + three.size()));
      af.rewrite_run(16, run_of(be, numbers, 6, 1));
      ASSERT_TRUE(std::move(af).finish());

      std::string want = before;
      want.replace(16, rec, records_of(be, counts, 0x01020300 + 36, 1));
      want.replace(16 + rec, 2 * rec, records_of(be, counts, 0x01020300 + 24, 2));
      want.replace(16 + 3 * rec + (counts ? 4 : 0), three.size(), three);
      want += records_of(be, counts, 0x01020300, 3);
      objstream::store<std::uint64_t>(reinterpret_cast<std::byte*>(want.data() + 4), want.size(),
                                      !be);
      EXPECT_EQ(read_file(file()), want);
    }
  }
}

TEST_F(ArrayFileTest, RunsOfLargeRecordsWrittenFromTheirElements) {
  // Records of 384 element bytes, at least kArrayFileDirectElemBytes: in the
  // machine's order they go to the file straight from `numbers`, in the
  // other order through the buffer. A record pushed alone before the run
  // stays before it; runs of more records than one gathering write holds
  // are written whole.
  constexpr std::uint32_t m = 48;
  static_assert(8 * m >= kArrayFileDirectElemBytes);
  constexpr std::size_t kMany = 1500;
  const std::vector<std::uint32_t> numbers = distinct_numbers((kMany + 8) * 2 * m);
  const auto first = [](std::size_t rec) { return static_cast<std::uint32_t>(0x01020300 + rec * 2 * m); };
  for (bool be : {false, true}) {
    for (std::uint32_t version : {0u, 1u}) {
      SCOPED_TRACE(std::string(be ? "big" : "little") + "-endian, version " +
                   std::to_string(version));
      const bool counts = version != 0;
      const std::size_t rec = (counts ? 4 : 0) + 12 + 8 * m;
      const std::string before = file_of(version, be, 16 + kMany * rec, 'x');
      write_file(file(), before);
      ArrayFile af = open(be);
      ASSERT_EQ(af.stride(run_of(be, numbers, 0, 1, m)), rec);

      const std::string alone = records_of(be, false, 0x0A0B0C00, 1, m);
      auto one = af.push(std::vector<std::byte>(reinterpret_cast<const std::byte*>(alone.data()),
                                                reinterpret_cast<const std::byte*>(alone.data()) +
                                                    alone.size()));
      ASSERT_TRUE(one) << one.error();
      EXPECT_EQ(*one, before.size());
      auto pushed = af.push_run(run_of(be, numbers, 0, 3, m));
      ASSERT_TRUE(pushed) << pushed.error();
      EXPECT_EQ(*pushed, before.size() + rec);
      // The whole file's records from numbers of records 5 on, then record
      // 1 again from those of record 3.
      af.rewrite_run(16, run_of(be, numbers, 5, kMany, m));
      af.rewrite_run(16 + rec, run_of(be, numbers, 3, 1, m));
      ASSERT_TRUE(std::move(af).finish());

      std::string want = before.substr(0, 16);
      for (std::size_t k = 0; k < kMany; ++k)
        want += records_of(be, counts, first(5 + k), 1, m);
      want.replace(16 + rec, rec, records_of(be, counts, first(3), 1, m));
      want += (counts ? std::string(be ? "\0\0\0\1" : "\1\0\0\0", 4) : std::string()) + alone;
      want += records_of(be, counts, first(0), 3, m);
      objstream::store<std::uint64_t>(reinterpret_cast<std::byte*>(want.data() + 4), want.size(),
                                      !be);
      EXPECT_EQ(read_file(file()), want);
    }
  }
}

TEST_F(ArrayFileTest, RewrittenRunsLongerThanAPieceAreWrittenWhole) {
  // Records of 1 MiB of elements, five of them back to back: more than one
  // piece of kArrayFileChunkBytes.
  const std::size_t n = 5, per = (std::size_t{1} << 20) / 4;
  std::vector<std::uint32_t> numbers(n * per);
  for (std::uint32_t i = 0; i < numbers.size(); ++i) numbers[i] = i * 2654435761u;
  const std::vector<std::uint32_t> shape{static_cast<std::uint32_t>(per)};
  RecordRun run;
  run.head = record_head(false, shape);
  run.elements = reinterpret_cast<const std::byte*>(numbers.data());
  run.elem_bytes = per * 4;
  run.count = n;
  run.number_width = 4;
  const std::size_t rec = 8 + per * 4;
  write_file(file(), file_of(0, false, 16 + n * rec + 3, 'y'));
  ArrayFile af = open();
  af.rewrite_run(16, run);
  ASSERT_TRUE(std::move(af).finish());
  const std::string s = read_file(file());
  ASSERT_EQ(s.size(), 16 + n * rec + 3);
  for (std::size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    const std::size_t at = 16 + k * rec;
    EXPECT_EQ(word<std::uint32_t>(s, at, false), 1u);
    EXPECT_EQ(word<std::uint32_t>(s, at + 4, false), per);
    EXPECT_EQ(std::memcmp(s.data() + at + 8, numbers.data() + k * per, per * 4), 0);
  }
  EXPECT_EQ(s.substr(16 + n * rec), "yyy");
}

// The same answers from record_fits and from StoredRecords, reading the
// file or (file gone) the bytes given.
TEST(RecordFits, TableOfCases) {
  const std::vector<std::uint32_t> shape{2};
  const std::vector<std::byte> head = record_head(false, shape);
  const auto make = [&](std::uint32_t version, std::uint32_t count, std::uint32_t ndim,
                        std::size_t cut) {
    std::string s = file_of(version, false, 16, '\0');
    char w[4];
    const auto put = [&](std::uint32_t v) {
      objstream::store<std::uint32_t>(reinterpret_cast<std::byte*>(w), v, true);
      s.append(w, 4);
    };
    if (version != 0) put(count);
    put(ndim);
    put(2);
    s += std::string(8, 'e');
    s.resize(s.size() - cut);
    return s;
  };
  struct Case {
    const char* name;
    std::string file;
    std::int64_t r;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"fits", make(0, 0, 1, 0), 16, true},
      {"counted, count 1", make(1, 1, 1, 0), 16, true},
      {"counted, count 2", make(1, 2, 1, 0), 16, false},
      {"counted, count 0", make(1, 0, 1, 0), 16, false},
      {"no array", make(0, 0, 1, 0), 0, false},
      {"negative", make(0, 0, 1, 0), -16, false},
      {"inside the head", make(0, 0, 1, 0), 4, false},
      {"at the end", make(0, 0, 1, 0), 32, false},
      {"far past the end", make(0, 0, 1, 0), std::int64_t{1} << 62, false},
      {"largest reference", make(0, 0, 1, 0), INT64_MAX, false},
      {"other head", make(0, 0, 2, 0), 16, false},
      {"off by one word", make(0, 0, 1, 0), 20, false},
      {"elements cut short", make(0, 0, 1, 1), 16, false},
      {"count cut short", make(1, 1, 1, 18), 16, false},
      {"file shorter than its version", std::string("\0\0", 2), 1, false},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* bytes = reinterpret_cast<const std::byte*>(c.file.data());
    const std::span<const std::byte> file(bytes, c.file.size());
    EXPECT_EQ(record_fits(file, false, c.r, head, 8), c.fits);
    write_file(tmp.path() / "f", c.file);
    StoredRecords read(file, false, tmp.path() / "f");
    EXPECT_EQ(read.fits(c.r, head, 8), c.fits);
    StoredRecords mapped(file, false, tmp.path() / "missing");
    EXPECT_EQ(mapped.fits(c.r, head, 8), c.fits);
  }
}

TEST(RecordFits, StoredRecordsAcrossManyWindows) {
  // 4000 records of 2 KiB (8 MiB): checked ascending, then a few backwards
  // and past the end, as record_fits answers on the same bytes; every
  // seventh record has another head.
  const std::vector<std::uint32_t> shape{2048};
  const std::vector<std::byte> head = record_head(true, shape);
  const std::size_t rec = head.size() + 2048, n = 4000;
  std::string s = file_of(0, true, 16, '\0');
  for (std::size_t k = 0; k < n; ++k) {
    std::string one(reinterpret_cast<const char*>(head.data()), head.size());
    if (k % 7 == 3) one[7] = 9;
    s += one + std::string(2048, static_cast<char>(k));
  }
  TempDir tmp;
  write_file(tmp.path() / "f", s);
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(s.data()), s.size());
  StoredRecords stored(file, true, tmp.path() / "f");
  std::vector<std::int64_t> refs;
  for (std::size_t k = 0; k < n; ++k) refs.push_back(static_cast<std::int64_t>(16 + k * rec));
  const auto at = [&](std::size_t k) { return static_cast<std::int64_t>(16 + k * rec); };
  // Fitting: records 3999, 0, 1 and the last again; not: the file's end and
  // a reference one word into a record.
  for (std::int64_t r : {at(3999), at(0), at(1), at(n), at(n - 1), at(5) + 4}) refs.push_back(r);
  std::size_t fit = 0;
  for (std::int64_t r : refs) {
    const bool want = record_fits(file, true, r, head, 2048);
    ASSERT_EQ(stored.fits(r, head, 2048), want) << r;
    fit += want;
  }
  std::size_t other_heads = 0;
  for (std::size_t k = 0; k < n; ++k) other_heads += k % 7 == 3;
  EXPECT_EQ(fit, n - other_heads + 4);
}

// A table made with its rows holds default records (count, shape, zeros);
// a flush rewriting them in place dies before any of its writes or after
// all of them, its journal hot. The journal noted default records as their
// pattern rather than copying them, and recovery gives the former file byte
// for byte, also where one record was not a default one.
TEST_F(ArrayFileTest, RewritesOfDefaultRecordsRollBackAfterADeath) {
  // Records of 384 element bytes go to the file in three gathering writes
  // straight from their elements, records of 24 through the chunk.
  for (const std::uint32_t m : {48u, 3u}) {
    SCOPED_TRACE(std::to_string(8 * m) + " element bytes");
    constexpr std::size_t kMany = 1300;
    const std::vector<std::byte> head = record_head(false, std::vector<std::uint32_t>{2, m});
    const std::string fresh = default_record_of(m);
    const std::vector<std::uint32_t> numbers = distinct_numbers(kMany * 2 * m);
    for (const bool all_default : {true, false}) {
      for (const bool checked_first : {false, true}) {
        for (std::uint64_t k = 0; k <= 4; ++k) {
          SCOPED_TRACE((all_default ? "default records, " : "one other, ") +
                       std::string(checked_first ? "checked by StoredRecords first, " : "") +
                       "dies at write " + std::to_string(k));
          std::string before = file_of(1, false, 16, '\0');
          for (std::size_t r = 0; r < kMany; ++r) before += fresh;
          if (!all_default) before[16 + 700 * fresh.size() + 100] = 'o';
          write_file(file(), before);
          rewrite_in_dying_child([&](ArrayFile& af) {
            datafile::write_fault::arm(k);
            if (checked_first) {
              // As a flush checks the records it rewrites: read through the
              // journal, which keeps what it found.
              const auto bytes = std::as_bytes(std::span(before.data(), before.size()));
              StoredRecords stored(bytes, false, file());
              for (std::size_t r = 0; r < kMany; ++r)
                if (!stored.fits(static_cast<std::int64_t>(16 + r * fresh.size()), head, 8 * m))
                  return 2;
            }
            af.rewrite_run(16, run_of(false, numbers, 0, kMany, m));
            (void)std::move(af).finish();
            return 0;
          });
          if (k == 4) {
            EXPECT_FALSE(read_file(file()) == before);
            if (all_default) {
              EXPECT_LT(journal_size(), 8 * fresh.size());
            } else {
              EXPECT_GT(journal_size(), 512 * fresh.size());  // the gathering write with the other record
            }
          }
          expect_recovered(before);
        }
      }
    }
  }
}

// A flush checks thousands of default records (about 12 MiB), far enough
// for the records after the first windows to be checked ahead in long
// ranges, then rewrites those that fit and dies before any write, in the
// middle or after all of them, its journal hot. The answers are
// record_fits's on the same bytes, a record far into a range checked ahead
// that is not a default one is journalled by copy, and recovery gives the
// former file byte for byte.
TEST_F(ArrayFileTest, RecordsCheckedAheadAreRewrittenAndRolledBack) {
  constexpr std::size_t kMany = 6000;
  constexpr std::uint32_t m = 256;  // 2048 element bytes a record
  const std::vector<std::byte> head = record_head(false, std::vector<std::uint32_t>{2, m});
  const std::string fresh = default_record_of(m);
  const std::size_t stride = fresh.size();
  std::string all = file_of(1, false, 16, '\0');
  for (std::size_t r = 0; r < kMany; ++r) all += fresh;
  const std::vector<std::uint32_t> numbers = distinct_numbers(kMany * 2 * m);
  const auto at = [&](std::size_t r) { return 16 + r * stride; };
  constexpr std::size_t kFar = 4500;  // past 5 MiB: in a range checked on several threads
  struct Case {
    const char* what;
    std::size_t changed;  // byte changed in the file, or none
    std::size_t first, last;  // the records checked and rewritten
    std::size_t file_records = kMany;  // the file cut after this many
    bool copied = false;  // a record is journalled by copy
  };
  constexpr std::size_t kNone = SIZE_MAX;
  const Case cases[] = {
      {"default records", kNone, 0, kMany},
      {"a nonzero element in the first record", at(0) + 16 + 5, 0, kMany, kMany, true},
      {"a nonzero element far on", at(kFar) + 16 + 1000, 0, kMany, kMany, true},
      {"another shape far on", at(kFar) + 8, 0, kMany},
      {"part of the column", kNone, 1000, 4000},
      {"a file shorter than its records", kNone, 0, kMany, 5000},
  };
  for (const Case& c : cases) {
    // The records as the mapping holds them: all of them, also those past
    // the end of a file cut short.
    std::string mapped = all;
    if (c.changed != kNone) mapped[c.changed] = 0x7;
    const std::string before = mapped.substr(0, at(c.file_records));
    const auto bytes = std::as_bytes(std::span(mapped.data(), mapped.size()));
    for (const std::uint64_t k : {0, 5, 1000}) {
      SCOPED_TRACE(std::string(c.what) + ", dies at write " + std::to_string(k));
      write_file(file(), before);
      rewrite_in_dying_child([&](ArrayFile& af) {
        StoredRecords stored(bytes, false, file());
        std::size_t run = c.first;  // the first record of the run that fits
        const auto rewrite = [&](std::size_t end) {
          if (end > run) af.rewrite_run(at(run), run_of(false, numbers, run, end - run, m));
        };
        for (std::size_t r = c.first; r < c.last; ++r) {
          const auto ref = static_cast<std::int64_t>(at(r));
          const bool fits = stored.fits(ref, head, 8 * m);
          if (fits != record_fits(bytes, false, ref, head, 8 * m)) return 2;
          if (!fits) {
            rewrite(r);
            run = r + 1;
          }
        }
        rewrite(c.last);
        datafile::write_fault::arm(k);
        (void)std::move(af).finish();
        return 0;
      });
      if (k == 1000) {
        EXPECT_FALSE(read_file(file()) == before);
        if (c.copied) {
          EXPECT_GT(journal_size(), 256 * stride);  // the gathering write with that record
        } else {
          EXPECT_LT(journal_size(), 64 * stride);
        }
      }
      expect_recovered(before);
    }
  }
}

}  // namespace
}  // namespace tessaryl::ssm
