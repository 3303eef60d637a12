#include "core/datafile/live_maps.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "core/datafile/buffer.hpp"
#include "core/datafile/file_io.hpp"
#include "core/datafile/growing_buffer.hpp"
#include "core/datafile/journal.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::datafile {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::span<const std::byte> as_bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Runs `body` in a child and gives its wait status: a read that faults
// kills the child, not the test.
template <class F>
int in_child(F body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  (void)::waitpid(child, &status, 0);
  return status;
}

// Whether `bytes` are `former` followed by zeros.
bool former_then_zeros(std::span<const std::byte> bytes, const std::string& former) {
  if (bytes.size() < former.size()) return false;
  if (std::memcmp(bytes.data(), former.data(), former.size()) != 0) return false;
  for (std::size_t i = former.size(); i < bytes.size(); ++i)
    if (bytes[i] != std::byte{0}) return false;
  return true;
}

// A growth of a data file rolled back by its journal: readers of this
// process that mapped the grown file (opened whole, or followed as it grew)
// read the former bytes and zeros past them, never a fault, and know how
// much of their mapping still shows the file; the file is the former one.
// Grown again, the file shows through a follower anew.
TEST(LiveMaps, ARolledBackGrowthLeavesMappingsOfTheLongerFileReadable) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  TempDir tmp;
  const fs::path path = tmp.path() / "table.f0";
  const std::string former(2 * page + 100, 'f');
  write_file(path, former);
  auto follower = GrowingBuffer::open(path);
  ASSERT_TRUE(follower);

  std::optional<Buffer> whole;
  {
    Journal journal(tmp.path());
    JournalScope scope(journal);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(grow::write_at(fd, path, former.size(), as_bytes(std::string(6 * page, 'n'))));
    ::close(fd);
    auto opened = Buffer::open(path);
    ASSERT_TRUE(opened);
    whole.emplace(std::move(opened).value());
    ASSERT_TRUE(follower->follow());
    ASSERT_EQ(whole->size(), former.size() + 6 * page);
    ASSERT_EQ(follower->bytes().size(), whole->size());
    ASSERT_TRUE(journal.roll_back());
  }
  EXPECT_EQ(read_file(path), former);
  EXPECT_EQ(whole->intact_size(), former.size());

  const int status = in_child([&] {
    return former_then_zeros(whole->bytes(), former) &&
           former_then_zeros(follower->bytes(), former);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "bytes differ");

  ASSERT_TRUE(follower->follow());
  EXPECT_EQ(follower->bytes().size(), former.size());
  const std::string more(3 * page, 'm');
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  }
  ASSERT_TRUE(follower->follow());
  const auto now = follower->bytes();
  ASSERT_EQ(now.size(), former.size() + more.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(now.data()), now.size()), former + more);
}

// A cut reaches the mappings of that file that reach past its new end, and
// leaves shorter ones and those of other files alone.
TEST(LiveMaps, OnlyMappingsReachingPastTheNewEndAreCut) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  TempDir tmp;
  const fs::path a = tmp.path() / "a", b = tmp.path() / "b";
  write_file(a, std::string(4 * page, 'a'));
  write_file(b, std::string(4 * page, 'b'));
  auto short_map = Buffer::open(a);
  ASSERT_TRUE(short_map);
  {
    const int fd = ::open(a.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, std::string(4 * page, 'A').data(), 4 * page),
              static_cast<ssize_t>(4 * page));
    ::close(fd);
  }
  auto long_map = Buffer::open(a);
  auto other = Buffer::open(b);
  ASSERT_TRUE(long_map && other);
  const int fd = ::open(a.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(cut_file(fd, 4 * page));
  ::close(fd);
  EXPECT_EQ(short_map->intact_size(), 4 * page);
  EXPECT_EQ(long_map->intact_size(), 4 * page);
  EXPECT_EQ(other->intact_size(), 4 * page);
  EXPECT_EQ(fs::file_size(a), 4 * page);
  const int status = in_child([&] {
    return former_then_zeros(long_map->bytes(), std::string(4 * page, 'a')) &&
           former_then_zeros(short_map->bytes(), std::string(4 * page, 'a'));
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "bytes differ");
}

}  // namespace
}  // namespace tessaryl::datafile
