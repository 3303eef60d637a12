#include "core/datafile/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/datafile/journal.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::grow {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// More buffers than one pwritev takes, of sizes 0 to 12, over the middle of
// a file and past its end: the file holds them in order, and a rolled-back
// journal gives the former file.
TEST(WriteGatheredAt, ManyBuffersInOrderAndRolledBack) {
  for (const bool commit : {true, false}) {
    TempDir tmp;
    const auto path = tmp.path() / "table.f0";
    const std::string before(5000, '.');
    write_file(path, before);
    std::vector<std::string> parts;
    std::string joined;
    for (int i = 0; i < 2500; ++i) {
      parts.emplace_back(static_cast<std::size_t>(i % 13), static_cast<char>('a' + i % 26));
      joined += parts.back();
    }
    std::vector<iovec> iov;
    for (auto& p : parts) iov.push_back({p.data(), p.size()});
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    {
      datafile::Journal journal(tmp.path());
      datafile::JournalScope scope(journal);
      ASSERT_TRUE(write_gathered_at(fd, path, 3000, iov));
      if (commit) {
        ASSERT_TRUE(journal.commit());
      } else {
        ASSERT_TRUE(journal.roll_back());
      }
    }
    ::close(fd);
    EXPECT_EQ(read_file(path), commit ? before.substr(0, 3000) + joined : before);
  }
}

}  // namespace
}  // namespace tessaryl::grow
