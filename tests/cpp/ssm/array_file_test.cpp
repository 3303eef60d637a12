#include "core/ssm/array_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/grow/file_io.hpp"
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
};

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

}  // namespace
}  // namespace tessaryl::ssm
