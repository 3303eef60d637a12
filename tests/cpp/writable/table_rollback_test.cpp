#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/datafile/file_io.hpp"
#include "core/datafile/journal.hpp"
#include "core/table/table.hpp"
#include "core/writable/create_table.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using tabledesc::TableDesc;

// A table opened while a flush of this process had grown its data file in
// place, the growth then rolled back: reading the table's mapping of the
// longer file, tail and all, never faults, and the table tells that its
// files changed, so that opened again it reads the former table.
TEST(TableRollback, ATableOpenedDuringARolledBackGrowthNeverFaults) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  TableDesc desc;
  ColumnDesc c;
  c.name = "I";
  c.data_type = DataType::Int;
  c.dm_type = "StandardStMan";
  c.kind = ColumnKind::scalar(RecordValue(std::int32_t{0}));
  desc.columns.push_back(c);
  std::vector<std::vector<RecordValue>> values(1);
  for (std::int32_t r = 0; r < 500; ++r) values[0].emplace_back(r * 7);
  ASSERT_TRUE(create_table(dir, desc, values));

  const fs::path data = dir / "table.f0";
  const std::uint64_t former_size = fs::file_size(data);
  std::optional<Table> during;
  {
    datafile::Journal journal(dir);
    datafile::JournalScope scope(journal);
    const int fd = ::open(data.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string grown(std::size_t{1} << 20, 'g');
    ASSERT_TRUE(grow::write_at(fd, data, former_size,
                               std::as_bytes(std::span(grown.data(), grown.size()))));
    ::close(fd);
    auto t = Table::open(dir, true);
    ASSERT_TRUE(t) << t.error().message();
    during.emplace(std::move(t).value());
    ASSERT_TRUE(journal.roll_back());
  }
  ASSERT_EQ(fs::file_size(data), former_size);

  const pid_t child = ::fork();
  if (child == 0) {
    const auto bytes = during->files().ssm.at(0).second.data_buffer().bytes();
    unsigned sum = 0;
    for (std::byte b : bytes) sum += std::to_integer<unsigned>(b);
    auto col = during->getcol(0, 0, during->nrow());
    ::_exit(col && sum != 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "the read failed");

  EXPECT_TRUE(during->files_replaced());
  auto again = Table::open(dir, true);
  ASSERT_TRUE(again);
  auto col = again->getcol(0, 0, again->nrow());
  ASSERT_TRUE(col);
  EXPECT_EQ(*col, values[0]);
}

}  // namespace
}  // namespace tessaryl::table
