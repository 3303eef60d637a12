// A TiledCellStMan filled flush after flush: the growth that places the new
// rows' cells and appends their hypercubes writes the headers and tile files
// of the route that reads and writes the whole header twice a flush.
#include "core/writable/tsm/cell_fill.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/datafile/write_atomic.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/writable_table.hpp"
#include "testing/corpus.hpp"
#include "testing/temp_dir.hpp"
#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

using namespace fixture;
using Files = std::map<std::string, std::string>;

// The bytes of every data file of the table in `dir`.
Files data_files(const fs::path& dir) {
  Files out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // rfind with start position 0 can match only at the beginning, so this keeps names that start
    // with "table.f", headers and tile files alike, and leaves other files out of the comparison.
    if (name.rfind("table.f", 0) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Tells whether a file was changed in place or replaced: a new file renamed over the old one has
// another inode. Gives 0 when stat fails.
std::uint64_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

template <class T>
std::vector<T> counting(std::uint64_t r, std::uint64_t n) {
  std::vector<T> v(n);
  // Counts r, r + 3, r + 6 and so on. Going through float gives Complex a real value to be made
  // from, and the numbers here are small enough for float to hold exactly.
  for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<T>(static_cast<float>(r + 3 * i));
  return v;
}

// The cell of row `r`: none every `gap`-th row, else of a shape that
// changes every few rows (with cells of no elements among them when
// `empties`), its elements counting from r.
std::optional<RecordValue> cell_of(DataType type, std::uint64_t r, std::uint64_t gap,
                                   bool empties) {
  // With a gap of 7, rows 6, 13 and 20 have no cell; a gap of 0 leaves none out.
  if (gap && r % gap == gap - 1) return std::nullopt;
  // Rows 0 to 4 get n = 1, rows 5 to 9 get 2, rows 10 to 14 get 3, then it starts over. With
  // empties, rows 4, 17 and 30 get n = 0: an array of shape {3, 0}, which is put like other cells,
  // unlike a row of the gap.
  const std::uint32_t n = empties && r % 13 == 4 ? 0 : 1 + static_cast<std::uint32_t>(r / 5 % 3);
  const std::uint64_t count = 3ull * n;
  ArrayData data;
  switch (type) {
    case DataType::Bool: {
      // Cells have 0, 3, 6 or 9 elements, never a multiple of 8 except 0, so the last byte of a
      // Bool cell is partly filled.
      std::vector<bool> v(count);
      for (std::uint64_t i = 0; i < count; ++i) v[i] = (r + i) % 3 == 0;
      data = ArrayData(std::move(v));
      break;
    }
    case DataType::Int:
      data = ArrayData(counting<std::int32_t>(r, count));
      break;
    case DataType::Float:
      data = ArrayData(counting<float>(r, count));
      break;
    case DataType::Complex:
      data = ArrayData(counting<record::Complex>(r, count));
      break;
    default:
      data = ArrayData(counting<double>(r, count));
  }
  return RecordValue(ArrayValue{{3, n}, std::move(data)});
}

struct FillCase {
  const char* label;
  DataType type;
  std::uint32_t version;  // of the header's TiledStMan object
  std::uint64_t gap;
  bool empties;
};

// GoogleTest finds this by argument lookup and shows the label instead of the raw bytes of the
// struct.
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.label; }

class CellFill : public ::testing::TestWithParam<FillCase> {
 protected:
  // The switch is global to the process, so it is put back even after a failed test; otherwise
  // later tests would run on the slow route.
  void TearDown() override { grow::set_cell_fill_enabled(true); }

  // Fills a table flush after flush, the fast route on or off; its files.
  Files fill(const fs::path& dir, bool fast, std::vector<std::uint64_t>* inodes = nullptr) {
    // Must come before the flushes, which are what the switch affects.
    grow::set_cell_fill_enabled(fast);
    const FillCase& c = GetParam();
    TableDesc desc = table({array("map", c.type, "TiledCellStMan", std::nullopt)});
    // Gap 0 and no empties: row 0 gets a real 3 by 1 cell in each case, so the first flush writes
    // a header with a hypercube that later flushes can append to.
    std::vector<RecordValue> first{*cell_of(c.type, 0, 0, false)};
    auto made = WritableTable::create_with_lock(dir, desc, kNoLock);
    EXPECT_TRUE(made) << made.error();
    made->set_nrow(1);
    EXPECT_TRUE(made->putcell(0, 0, first[0]));
    EXPECT_TRUE(made->flush());
    // The table just created is taken to have version 2, so only the other versions need their
    // header rewritten.
    if (c.version != 2) {
      // The header as a writer of that version gives it.
      auto file = tsm::TsmFile::open(dir, 0, false, /*with_extras=*/true);
      // The extras were asked for at opening because write_tsm_header needs them along with the
      // header to write it again in full.
      EXPECT_TRUE(file) << file.error().message();
      tsm::TsmHeader h = file->header();
      h.version = c.version;
      auto bytes = tsm::write_tsm_header(h, *file->extras());
      EXPECT_TRUE(bytes) << bytes.error().message();
      // Assigning an error destroys the open TsmFile, so it is no longer held when its header is
      // replaced on the next line.
      file = Err(tsm::TsmError());
      EXPECT_TRUE(datafile::write_atomic(dir / tsm::header_file_name(0), *bytes,
                                         datafile::Durability::None));
    }
    // Opened anew so that the flushes below start from the header now on disk, whatever its
    // version.
    auto t = WritableTable::open(dir, kNoLock);
    EXPECT_TRUE(t) << t.error().message();
    for (std::uint64_t flush = 0; flush < 6; ++flush) {
      // The flushes add 37, 38 and so on up to 42 rows, 238 in all with the first. The changing
      // count makes flushes end at different points of the shape and gap patterns.
      const std::uint64_t from = t->nrow(), to = from + 37 + flush;
      t->set_nrow(to);
      for (std::uint64_t r = from; r < to; ++r)
        if (auto v = cell_of(c.type, r, c.gap, c.empties)) {
          auto put = t->putcell(0, r, *v);
          EXPECT_TRUE(put) << put.error().message();
        }
      auto f = t->flush();
      EXPECT_TRUE(f) << f.error().message();
      // Taken after each flush, so entry i belongs to flush i.
      if (inodes) inodes->push_back(inode(dir / tsm::header_file_name(0)));
    }
    return data_files(dir);
  }

  testing::TempDir tmp_;
};

TEST_P(CellFill, AppendedHeadersAreTheBytesOfTheWholeHeaderRoute) {
  std::vector<std::uint64_t> inodes;
  // Both runs put the same cells in the same flushes and differ only in the route, so the
  // resulting files can be compared byte by byte.
  const Files fast = fill(tmp_.path() / "fast", true, &inodes);
  const Files whole = fill(tmp_.path() / "whole", false);
  // Equal counts, together with each name of one set being found in the other, prove that the two
  // sets of names are the same.
  ASSERT_EQ(fast.size(), whole.size());
  for (const auto& [name, bytes] : whole) {
    ASSERT_TRUE(fast.contains(name)) << name;
    // Compared inside EXPECT_TRUE so that a difference prints the file name and not the whole
    // binary content.
    EXPECT_TRUE(fast.at(name) == bytes) << name << " differs";
  }
  // Later flushes appended to the header in place, keeping its file.
  ASSERT_EQ(inodes.size(), 6u);
  EXPECT_EQ(inodes[2], inodes[5]);

  // Every cell reads back as put.
  auto stored = Table::open(tmp_.path() / "fast", true);
  ASSERT_TRUE(stored) << stored.error().message();
  const FillCase& c = GetParam();
  for (std::uint64_t r = 0; r < stored->nrow(); ++r) {
    auto got = stored->getcell(0, r);
    // Uses the same arguments as fill, where row 0 was put without gap or empties.
    const auto want = cell_of(c.type, r, r == 0 ? 0 : c.gap, r == 0 ? false : c.empties);
    if (!want) {
      // A row that was never put may come back as an error, as a value that is no array, or as an
      // array without axes. A put cell of shape {3, 0} has axes and goes to the equality check
      // below.
      EXPECT_TRUE(!got || !got->array() || got->array()->shape.empty()) << "row " << r;
      continue;
    }
    ASSERT_TRUE(got) << "row " << r << ": " << got.error().message();
    EXPECT_TRUE(*got == *want) << "row " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CellFill,
    ::testing::Values(FillCase{"Double", DataType::Double, 2, 7, false},
                      FillCase{"FloatOfHeaderVersion1", DataType::Float, 1, 5, false},
                      FillCase{"Bool", DataType::Bool, 2, 0, false},
                      FillCase{"IntWithEmptyCells", DataType::Int, 2, 9, true},
                      FillCase{"ComplexOfHeaderVersion3", DataType::Complex, 3, 4, true}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.label); });

// An image another program wrote, its pixel column filled by rows of
// planes flush after flush: the same bytes either route.
TEST(CellFillCorpus, ImageFilledByRowsGivesTheBytesOfTheWholeHeaderRoute) {
  const auto corpus = testing::corpus_dir();
  const fs::path image =
      corpus ? corpus->parent_path() / "image-corpus" / "kat7.image" : fs::path();
  // The images lie in a directory beside the corpus; where either is missing the test is skipped,
  // not failed.
  if (!corpus || !fs::is_directory(image)) GTEST_SKIP() << "no image corpus";
  testing::TempDir tmp;
  std::vector<std::uint64_t> inodes;
  const auto run = [&](const char* name, bool fast) {
    grow::set_cell_fill_enabled(fast);
    const fs::path dir = tmp.path() / name;
    fs::copy(image, dir, fs::copy_options::recursive);
    // The copy may have come from read-only files. The directory itself also needs search
    // permission, hence owner_all, before its entries can be visited and made writable.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(dir))
      fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::add);
    auto t = WritableTable::open(dir, kNoLock);
    EXPECT_TRUE(t) << t.error().message();
    for (std::uint64_t flush = 0; flush < 4; ++flush) {
      const std::uint64_t from = t->nrow();
      t->set_nrow(from + 2);
      for (std::uint64_t r = from; r < from + 2; ++r) {
        // Each plane is filled with its own row number, so data placed at the wrong row changes
        // the bytes.
        std::vector<float> plane(64 * 64, static_cast<float>(r));
        EXPECT_TRUE(t->putcell(0, r, RecordValue(ArrayValue{{1, 1, 64, 64}, std::move(plane)})));
      }
      auto f = t->flush();
      EXPECT_TRUE(f) << f.error().message();
      // Only the fast run is expected to keep its header file, so the other run records nothing.
      if (fast) inodes.push_back(inode(dir / tsm::header_file_name(0)));
    }
    return data_files(dir);
  };
  const Files fast = run("fast", true);
  const Files whole = run("whole", false);
  // There is no fixture to restore the switch here; doing it before the first ASSERT below means
  // an early return cannot leave it off.
  grow::set_cell_fill_enabled(true);
  ASSERT_EQ(fast.size(), whole.size());
  for (const auto& [name, bytes] : whole) {
    ASSERT_TRUE(fast.contains(name)) << name;
    EXPECT_TRUE(fast.at(name) == bytes) << name << " differs";
  }
  ASSERT_EQ(inodes.size(), 4u);
  // Compares the second flush with the fourth; the first is left free to replace the header file.
  EXPECT_EQ(inodes[1], inodes[3]);
}

}  // namespace
}  // namespace tessaryl::table
