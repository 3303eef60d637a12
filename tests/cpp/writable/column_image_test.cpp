#include "core/writable/column_image.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/datafile/fresh_file.hpp"
#include "core/record/value.hpp"
#include "core/writable/writable_table.hpp"
#include "testing/temp_dir.hpp"
#include "writable_fixture.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using record::ArrayKind;
using testing::TempDir;

constexpr std::uint64_t kRows = 1000;
constexpr std::uint32_t kCell = 4;  // doubles a cell

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Cells rows .. rows + n - 1 of doubles: row r holds r * 10 + k + seed.
std::vector<double> cells(std::uint64_t row, std::uint64_t n, double seed) {
  std::vector<double> out;
  for (std::uint64_t r = row; r < row + n; ++r)
    for (std::uint32_t k = 0; k < kCell; ++k) out.push_back(static_cast<double>(r * 10 + k) + seed);
  return out;
}

std::span<const std::byte> bytes_of(const std::vector<double>& v) {
  return std::as_bytes(std::span(v));
}

// A table whose array column of doubles lies back to back in one data file
// of `dm_type`, every cell written (0.5 a row).
fs::path make(const TempDir& dir, const std::string& dm_type) {
  const fs::path t = dir.path() / "t";
  WritableTable w = WritableTable::create(t, table({array("a", DataType::Double, dm_type, {{kCell}})}));
  w.set_nrow(kRows);
  EXPECT_TRUE(w.putcol_run(0, 0, kRows, std::vector<std::uint32_t>{kCell},
                           record::ArrayData(cells(0, kRows, 0.5))));
  EXPECT_TRUE(w.flush());
  return t;
}

// The file holding the column's cells (TiledShapeStMan's first cube holds
// none).
fs::path data_file(const fs::path& t, const std::string& dm_type) {
  if (dm_type == "StandardStMan") return t / "table.f0";
  return t / (dm_type == "TiledShapeStMan" ? "table.f0_TSM1" : "table.f0_TSM0");
}

class ColumnImages : public ::testing::TestWithParam<const char*> {};

TEST_P(ColumnImages, RowsAreWrittenOnceUntilSealed) {
  TempDir dir;
  const fs::path t = make(dir, GetParam());
  const auto names = listing(t);
  auto w = WritableTable::open(t, kNoLock);
  ASSERT_TRUE(w);
  const std::shared_ptr<ColumnImage> image = w->column_image(0);
  ASSERT_TRUE(image);
  EXPECT_EQ(w->column_image(0), image);  // one image a column
  const auto a = cells(100, 50, 1);
  const auto view = image->write(ArrayKind::Double, 100, bytes_of(a));
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->anonymous());
  EXPECT_EQ(std::memcmp(view->data(), a.data(), a.size() * sizeof(double)), 0);
  // Rows written before, part cells and rows past the file are refused.
  EXPECT_FALSE(image->write(ArrayKind::Double, 149, bytes_of(cells(149, 2, 2))));
  EXPECT_FALSE(image->write(ArrayKind::Double, 0, bytes_of(cells(0, 1, 2)).first(8)));
  EXPECT_FALSE(image->write(ArrayKind::Double, kRows, bytes_of(cells(0, 1, 2))));
  EXPECT_FALSE(image->write(ArrayKind::Double, kRows - 1, bytes_of(cells(0, 2, 2))));
  EXPECT_TRUE(image->write(ArrayKind::Double, 150, bytes_of(cells(150, 2, 2))));
  image->seal();
  EXPECT_FALSE(image->write(ArrayKind::Double, 0, bytes_of(cells(0, 1, 2))));
  EXPECT_EQ(listing(t), names);  // the image has no name
}

TEST_P(ColumnImages, AFlushOfEveryRowTakesTheImageAsTheDataFile) {
  // Rows written through the image and rows buffered in memory: the flush
  // writes the latter into the image and puts it in place.
  TempDir dir;
  const fs::path t = make(dir, GetParam());
  const auto names = listing(t);
  auto w = WritableTable::open(t, kNoLock);
  ASSERT_TRUE(w);
  const std::shared_ptr<ColumnImage> image = w->column_image(0);
  ASSERT_TRUE(image);
  const std::vector<double> all = cells(0, kRows, 7);
  for (std::uint64_t row = 0; row < kRows; row += 250) {
    const std::vector<double> part(all.begin() + static_cast<std::ptrdiff_t>(row * kCell),
                                   all.begin() + static_cast<std::ptrdiff_t>((row + 250) * kCell));
    if (row == 500) {
      ASSERT_TRUE(w->putcol_run(0, row, 250, std::vector<std::uint32_t>{kCell},
                                record::ArrayData(part)));
      continue;
    }
    auto view = image->write(ArrayKind::Double, row, bytes_of(part));
    ASSERT_TRUE(view);
    ASSERT_TRUE(w->putcol_run(0, row, 250, std::vector<std::uint32_t>{kCell}, view));
  }
  struct stat held {};
  ASSERT_EQ(::fstat(image->file().fd, &held), 0);
  ASSERT_TRUE(w->flush());
  EXPECT_EQ(inode_of(data_file(t, GetParam())), held.st_ino);
  EXPECT_EQ(listing(t), names);
  const Values got = read_all(t);
  ASSERT_EQ(got.at(0).size(), kRows);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    const auto& v = got.at(0)[r].array()->data.as<double>();
    ASSERT_EQ(v, cells(r, 1, 7)) << r;
  }
  // A new image after the flush.
  EXPECT_NE(w->column_image(0), image);
}

TEST_P(ColumnImages, AnImageWithRowsNoRunHoldsIsNotTaken) {
  // A row written into the image whose run was replaced before the flush:
  // the flush writes a new file rather than take the image, whose rows may
  // still be read.
  TempDir dir;
  const fs::path t = make(dir, GetParam());
  auto w = WritableTable::open(t, kNoLock);
  ASSERT_TRUE(w);
  const std::shared_ptr<ColumnImage> image = w->column_image(0);
  ASSERT_TRUE(image);
  const auto stale = image->write(ArrayKind::Double, 0, bytes_of(cells(0, 10, 3)));
  ASSERT_TRUE(stale);
  auto view = image->write(ArrayKind::Double, 10, bytes_of(cells(10, kRows - 10, 4)));
  ASSERT_TRUE(view);
  ASSERT_TRUE(w->putcol_run(0, 10, kRows - 10, std::vector<std::uint32_t>{kCell}, view));
  ASSERT_TRUE(w->putcol_run(0, 0, 10, std::vector<std::uint32_t>{kCell},
                            record::ArrayData(cells(0, 10, 5))));
  struct stat held {};
  ASSERT_EQ(::fstat(image->file().fd, &held), 0);
  ASSERT_TRUE(w->flush());
  EXPECT_NE(inode_of(data_file(t, GetParam())), held.st_ino);
  EXPECT_EQ(std::memcmp(stale->data(), cells(0, 10, 3).data(), 10 * kCell * sizeof(double)), 0);
  const Values got = read_all(t);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    const auto& v = got.at(0)[r].array()->data.as<double>();
    ASSERT_EQ(v, cells(r, 1, r < 10 ? 5 : 4)) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Managers, ColumnImages,
                         ::testing::Values("StandardStMan", "TiledColumnStMan", "TiledShapeStMan"));

TEST(FreshFileUnnamed, APreparedFileWithoutANameLosesTheNameItWasGivenUnlessCommitted) {
  TempDir dir;
  const fs::path p = dir.path() / "table.f0";
  testing::write_file(p, std::string(8192, 'o'));
  const auto names = listing(dir.path());
  UniqueFd fd = open_fd(dir.path(), O_TMPFILE | O_RDWR, 0644);
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::ftruncate(fd.get(), 8192), 0);
  const std::string mine(4096, 'n');
  ASSERT_EQ(::pwrite(fd.get(), mine.data(), mine.size(), 0), 4096);
  const datafile::FreshFile::Prepared prepared{{}, fd.get(), nullptr, 8192};
  {
    auto f = datafile::FreshFile::open(p, &prepared);
    ASSERT_TRUE(f);
    EXPECT_EQ(listing(dir.path()).size(), names.size() + 1);  // named now
  }
  EXPECT_EQ(listing(dir.path()), names);  // and not any more
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  // Once named, it is never named again: the flush writes a new file.
  auto f = datafile::FreshFile::open(p, &prepared);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write(0, std::as_bytes(std::span(mine))));
  ASSERT_TRUE((*f)->commit());
  EXPECT_NE(inode_of(p), st.st_ino);
  EXPECT_EQ(testing::read_file(p), mine + std::string(4096, 'o'));
}

}  // namespace
}  // namespace tessaryl::table
