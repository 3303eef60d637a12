/*
 * Checks compact_ism, which writes the kept rows of one IncrementalStMan manager into new files
 * under another sequence number. The centre is check_compaction: it compacts in a scratch
 * directory, builds a table.dat around the new files and compares them with the stored table, by
 * decoded values or by raw bytes. Two fixtures feed it, one with decoded columns and one with
 * String and array columns carried undecoded, and a corpus test adds real tables. Other tests
 * cover refusals, failures and the case of no rows, and the last one asks which columns a rewrite
 * in big-endian order cannot carry.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/ism/carried.hpp"
#include "core/ism/ism_file.hpp"
#include "core/table/table.hpp"
#include "core/table/table_dat.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "core/writable/ism/carried_ism.hpp"
#include "testing/corpus.hpp"
#include "testing/file_size_limit.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"
#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

using namespace fixture;
using ByteVec = std::vector<std::byte>;

// --- Helpers -------------------------------------------------------------------

TableDat read_dat(const fs::path& dir) {
  const std::string text = testing::read_file(dir / kTableDatFile);
  auto dat = parse_table_dat(std::as_bytes(std::span(text)));
  // Thrown because a function that returns a value cannot use the ASSERT macros; GoogleTest
  // reports the exception as a failure of the running test.
  if (!dat) throw std::runtime_error(dat.error().message());
  return std::move(dat).value();
}

void put(const fs::path& path, std::span<const std::byte> bytes) {
  testing::write_file(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The columns of the manager `seq`, in column-set order.
std::vector<std::size_t> columns_of(const TableDat& dat, std::uint32_t seq) {
  // The place of a column in this list is its position within the manager, which the carried
  // reader needs.
  std::vector<std::size_t> out;
  for (std::size_t c = 0; c < dat.column_set.columns.size(); ++c)
    if (dat.column_set.columns[c].seq == seq) out.push_back(c);
  return out;
}

std::vector<RowRange> keep_all_but(std::uint64_t nrow, const std::vector<std::uint64_t>& removed) {
  return kept_ranges(nrow, removed);
}

// Removal patterns over `nrow` rows, buckets of about `bucket` rows.
struct Pattern {
  std::string name;
  std::vector<RowRange> kept;
};
// With 3000 rows and buckets of 409, the middle row is 1500 and the single row left is 2000.
// "Across buckets" removes rows 404 to 1231: the last five of the first bucket, the next two
// buckets whole and the first five of the fourth. Removing every row gives an empty list of
// ranges.
std::vector<Pattern> patterns(std::uint64_t nrow, std::uint64_t bucket) {
  std::vector<Pattern> out;
  const auto removing = [&](std::string name, const std::function<bool(std::uint64_t)>& gone) {
    std::vector<std::uint64_t> removed;
    // Rows are visited in ascending order, so the removed list is sorted and free of duplicates.
    for (std::uint64_t r = 0; r < nrow; ++r)
      if (gone(r)) removed.push_back(r);
    out.push_back({std::move(name), keep_all_but(nrow, removed)});
  };
  removing("none removed", [](std::uint64_t) { return false; });
  removing("middle row", [&](std::uint64_t r) { return r == nrow / 2; });
  removing("every other row", [](std::uint64_t r) { return r % 2 == 0; });
  removing("first and last rows", [&](std::uint64_t r) { return r == 0 || r + 1 == nrow; });
  removing("all rows but one", [&](std::uint64_t r) { return r != nrow * 2 / 3; });
  // Written as r + 5 >= bucket because bucket - 5 would wrap around for buckets of fewer than five
  // rows.
  removing("across buckets",
           [&](std::uint64_t r) { return r + 5 >= bucket && r < 3 * bucket + 5; });
  removing("every row", [](std::uint64_t) { return true; });
  return out;
}

// Copies the files of manager `seq` of the table in `src` into `work`.
void copy_manager_files(const fs::path& src, const fs::path& work, std::uint32_t seq) {
  // The file ending in "i" holds array data and need not exist for a manager, so a missing name is
  // passed over.
  for (const std::string& name : {fmt::format("table.f{}", seq), fmt::format("table.f{}i", seq)})
    if (fs::exists(src / name)) fs::copy_file(src / name, work / name);
}

// The stored bytes of column `column` (of `ncolumns`) of manager `seq` in `dir`,
// rows of `rows`.
std::vector<ByteVec> carried_values(const fs::path& dir, std::uint32_t seq, std::uint32_t ncolumns,
                                    std::uint32_t column, std::span<const RowRange> rows,
                                    bool big_endian) {
  auto file = ism::IsmFile::open(dir, seq, big_endian);
  if (!file) throw std::runtime_error(file.error().message());
  const auto reader = ism::CarriedReader::make(*file, ncolumns, column);
  // The spans of all ranges gather in one list, one entry a row, in the order of the ranges.
  std::vector<ism::Bytes> spans;
  for (const RowRange& r : rows) {
    auto got = reader.values(r.first, r.end, spans);
    if (!got) throw std::runtime_error(got.error());
  }
  std::vector<ByteVec> out;
  // The bytes are copied because the spans are views and the file they were read through is closed
  // on return.
  for (const ism::Bytes b : spans) out.emplace_back(b.begin(), b.end());
  return out;
}

// Compacts manager `dm` of the table in `src` (copied into `work`) to the rows
// `kept`, makes `work` a table of its columns under the new sequence number,
// and checks every cell against the stored table's cells of the kept rows:
// decoded columns through Table reads, carried ones as the bytes stored.
// `oracle`, when given, holds the cells the table was written from.
void check_compaction(const fs::path& src, const TableDat& stored, const columnset::DataManager& dm,
                      std::span<const RowRange> kept, const Values* oracle = nullptr) {
  testing::TempDir work;
  copy_manager_files(src, work.path(), dm.seq);
  const std::vector<std::size_t> cols = columns_of(stored, dm.seq);
  // Any number other than the manager's own would do: old and new files lie side by side in the
  // scratch directory, and equal names would collide.
  const std::uint32_t new_seq = dm.seq + 40;
  CompactJob job{work.path(), &stored, &dm, cols, kept, new_seq};
  CompactOutcome out;
  auto done = compact_ism(job, out);
  // The result has three outcomes: an error for a failure, false for a job that is not taken, and
  // true once the files are written. The two assertions tell the first two apart.
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(*done);
  const std::string main_name = fmt::format("table.f{}", new_seq);
  ASSERT_FALSE(out.written.empty());
  EXPECT_EQ(out.written.front(), main_name);
  // Callers delete files by this list, so a listed name must exist.
  for (const std::string& name : out.written) EXPECT_TRUE(fs::exists(work.path() / name)) << name;
  const fs::path array_file = src / fmt::format("table.f{}i", dm.seq);
  const bool carries = std::any_of(cols.begin(), cols.end(),
                                   [&](std::size_t c) { return carried_ism_column(stored, c); });
  // The array file goes along only if some column is carried, since it is the carried offsets that
  // refer into it. It is copied unchanged, because those offsets are not rewritten.
  if (carries && fs::exists(array_file)) {
    ASSERT_EQ(out.written.size(), 2u);
    EXPECT_EQ(testing::read_file(work.path() / out.written[1]), testing::read_file(array_file));
  } else {
    EXPECT_EQ(out.written.size(), 1u);
  }

  // A table of the manager's columns naming the new files.
  const std::uint64_t nkept = kept_rows(kept);
  // Column k of the new table is column cols[k] of the stored one, which is why the comparisons
  // below use two indices.
  TableDesc desc = stored.desc;
  desc.columns.clear();
  for (const std::size_t c : cols) desc.columns.push_back(stored.desc.columns[c]);
  const DmBlob blob{dm.type_name, new_seq, dm_blob(dm).blob};
  const std::vector<std::uint32_t> seqs(cols.size(), new_seq);
  // The sequence count is new_seq + 1 because numbering starts at 0. The byte order stays that of
  // the stored table, as the new files are written in it.
  auto dat = build_table_dat_with_seq_count(stored.big_endian, nkept, desc, std::span(&blob, 1),
                                            seqs, new_seq + 1);
  ASSERT_TRUE(dat) << dat.error();
  put(work.path() / kTableDatFile, *dat);
  auto fresh = Table::open(work.path(), true);
  ASSERT_TRUE(fresh) << fresh.error().message();
  // The reference is read from the source directory, which the compaction never touches.
  auto before = Table::open(src, true);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(fresh->nrow(), nkept);

  for (std::size_t k = 0; k < cols.size(); ++k) {
    const std::size_t c = cols[k];
    SCOPED_TRACE(fmt::format("column {}", stored.desc.columns[c].name));
    if (carried_ism_column(stored, c)) {
      const auto n = static_cast<std::uint32_t>(cols.size());
      const auto k32 = static_cast<std::uint32_t>(k);
      const RowRange all{0, nkept};
      // With no rows kept the span is made empty, so that no read of an empty range is attempted
      // and both sides are empty lists.
      EXPECT_EQ(carried_values(work.path(), new_seq, n, k32, std::span(&all, nkept ? 1 : 0),
                               stored.big_endian),
                carried_values(src, dm.seq, n, k32, kept, stored.big_endian));
      continue;
    }
    // The stored cells of the kept rows that read.
    std::vector<std::optional<RecordValue>> want;
    for (const RowRange& r : kept) {
      // One unreadable cell can make the whole range fail. The loop below then reads cell by cell
      // and leaves an empty optional for a cell that does not read.
      auto part = before->getcol(c, r.first, r.end - r.first);
      if (part) {
        want.insert(want.end(), part->begin(), part->end());
        continue;
      }
      for (std::uint64_t row = r.first; row < r.end; ++row) {
        auto cell = before->getcell(c, row);
        want.push_back(cell ? std::optional<RecordValue>(*cell) : std::nullopt);
      }
    }
    // Comparing the stored cells with the written values first shows that the reference is right,
    // so an error shared by both reads cannot hide.
    if (oracle) {
      std::vector<std::optional<RecordValue>> from_oracle;
      for (const RowRange& r : kept)
        for (std::uint64_t row = r.first; row < r.end; ++row)
          from_oracle.push_back((*oracle)[c][row]);
      EXPECT_EQ(want, from_oracle);
    }
    auto got = fresh->getcol(k, 0, nkept);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), want.size());
    for (std::uint64_t row = 0; row < want.size(); ++row) {
      // A cell that could not be read from the stored table gives nothing to compare with.
      if (!want[row]) continue;
      ASSERT_EQ((*got)[row], *want[row]) << "new row " << row;
    }
    // Reads the last row through the single-cell path as well, since the loop above only saw
    // values from getcol.
    if (nkept > 0) {
      auto last = fresh->getcell(k, nkept - 1);
      ASSERT_TRUE(last) << last.error().message();
      if (want.back()) {
        EXPECT_EQ(*last, *want.back());
      }
    }
  }
}

const columnset::DataManager& manager(const TableDat& dat, std::uint32_t seq) {
  // The lookup result is dereferenced unchecked, so `seq` must be a manager of `dat`.
  return *dat.column_set.data_manager(seq);
}

// --- A table of decoded columns ---------------------------------------------------

// Six scalar columns of an IncrementalStMan, over several buckets: runs of
// several lengths, values that change every row and a constant.
class CompactIsm : public ::testing::Test {
 protected:
  // Enough for eight buckets of 409 rows, the last with 137, so patterns can remove whole buckets
  // and still leave others on both sides.
  static constexpr std::uint64_t kRows = 3000;
  // 32 bytes of cells and 6 columns a row: (32768 - 4 - 24) / (32 + 48).
  static constexpr std::uint64_t kBucketRows = 409;

  void SetUp() override {
    const std::string ism = "IncrementalStMan";
    const TableDesc desc =
        table({scalar("TIME", DataType::Double, ism), scalar("ANTENNA", DataType::Int, ism),
               scalar("FLAG", DataType::Bool, ism), scalar("VIS", DataType::DComplex, ism),
               scalar("CONST", DataType::Short, ism), scalar("BYTE", DataType::UChar, ism)});
    values_.resize(6);
    // Run lengths are 7 rows for TIME, 100 for FLAG and the whole table for CONST. ANTENNA, VIS
    // and BYTE change on each row: in VIS the real part holds for 500 rows, but the imaginary part
    // does not repeat from one row to the next.
    for (std::uint64_t r = 0; r < kRows; ++r) {
      values_[0].emplace_back(4.5e9 + 1.5 * static_cast<double>(r / 7));
      values_[1].emplace_back(static_cast<std::int32_t>(r % 13) - 6);
      values_[2].emplace_back((r / 100) % 2 == 1);
      values_[3].emplace_back(
          record::DComplex(static_cast<double>(r / 500), -static_cast<double>(r % 3)));
      values_[4].emplace_back(std::int16_t{5});
      values_[5].emplace_back(static_cast<std::uint8_t>(r % 256));
    }
    auto made = create_table(dir_.path(), desc, values_);
    ASSERT_TRUE(made) << made.error().message();
    // Read back from disk because the column set, with its managers and sequence numbers, is made
    // by create_table.
    stored_ = read_dat(dir_.path());
  }

  testing::TempDir dir_;
  Values values_;
  TableDat stored_;
};

TEST_F(CompactIsm, KeptRowsReadBackAsStored) {
  ASSERT_EQ(stored_.column_set.data_managers.size(), 1u);
  const columnset::DataManager& dm = stored_.column_set.data_managers.front();
  auto file = ism::IsmFile::open(dir_.path(), dm.seq, false);
  ASSERT_TRUE(file);
  // The removal patterns meet bucket boundaries as the fixture means them to.
  ASSERT_EQ(file->index().row_starts[1], kBucketRows);
  // check_compaction works on a copy, so each pattern starts from the same stored files.
  for (const Pattern& p : patterns(kRows, kBucketRows)) {
    SCOPED_TRACE(p.name);
    check_compaction(dir_.path(), stored_, dm, p.kept, &values_);
  }
}

// The same table written big-endian is compacted into big-endian files.
TEST_F(CompactIsm, BigEndianKeptRowsReadBackAsStored) {
  testing::TempDir big;
  const TableDesc desc = stored_.desc;
  ASSERT_NO_THROW(create_big_endian_table(big.path(), desc, values_));
  const TableDat stored = read_dat(big.path());
  // Guards against a helper that wrote little-endian, which would turn this into a repeat of the
  // test above.
  ASSERT_TRUE(stored.big_endian);
  const columnset::DataManager& dm = stored.column_set.data_managers.front();
  for (const Pattern& p : patterns(kRows, kBucketRows)) {
    SCOPED_TRACE(p.name);
    check_compaction(big.path(), stored, dm, p.kept, &values_);
  }
}

// Without rows the new file holds no bucket, as the builder writes a table
// without rows, and it grows like one.
TEST_F(CompactIsm, NoRowsKept) {
  const columnset::DataManager& dm = stored_.column_set.data_managers.front();
  CompactOutcome out;
  const std::vector<std::size_t> cols = columns_of(stored_, dm.seq);
  auto done = compact_ism({dir_.path(), &stored_, &dm, cols, {}, 9}, out);
  ASSERT_TRUE(done && *done) << (done ? "" : done.error());
  auto file = ism::IsmFile::open(dir_.path(), 9, false);
  ASSERT_TRUE(file) << file.error().message();
  // Only the end of the rows, 0, is left and no bucket number. A manager with carried columns
  // gives a different index, as NoRowsKeepTheLastValue shows.
  EXPECT_EQ(file->index(), (ism::IsmIndex{{0}, {}}));
  EXPECT_EQ(file->header().nr_buckets, 0u);
}

TEST_F(CompactIsm, RefusesWhatItCannotKeep) {
  const columnset::DataManager& dm = stored_.column_set.data_managers.front();
  const std::vector<std::size_t> cols = columns_of(stored_, dm.seq);
  const std::vector<RowRange> kept{{0, 10}};
  // Another family's manager.
  columnset::DataManager other = dm;
  // Everything but the type name is that of a valid manager, so the type alone decides.
  other.type_name = "StandardStMan";
  // Columns that are not the manager's.
  const std::vector<std::size_t> some(cols.begin(), cols.begin() + 2);
  struct Case {
    const char* name;
    const TableDat* dat;
    const columnset::DataManager* dm;
    const std::vector<std::size_t>* cols;
  };
  for (const Case& c :
       {Case{"other type", &stored_, &other, &cols},
        Case{"part of the columns", &stored_, &dm, &some}}) {
    SCOPED_TRACE(c.name);
    CompactOutcome out;
    // A refusal is the value false, not an error, and it must come before any file is made: the
    // list stays empty and table.f7 does not appear.
    auto done = compact_ism({dir_.path(), c.dat, c.dm, *c.cols, kept, 7}, out);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(*done);
    EXPECT_TRUE(out.written.empty());
    EXPECT_FALSE(fs::exists(dir_.path() / "table.f7"));
  }
}

// Failures are error values naming the file; every file made is listed.
TEST_F(CompactIsm, FailuresNameTheFile) {
  const columnset::DataManager& dm = stored_.column_set.data_managers.front();
  const std::vector<std::size_t> cols = columns_of(stored_, dm.seq);
  // Removing rows 5 and 900 leaves three ranges, 0 to 5, 6 to 900 and 901 to 3000, so rows have to
  // be rewritten in more than one bucket.
  const std::vector<RowRange> kept = kept_ranges(kRows, std::vector<std::uint64_t>{5, 900});
  const fs::path old_file = dir_.path() / fmt::format("table.f{}", dm.seq);
  const std::string original = testing::read_file(old_file);
  const auto run = [&](std::uint32_t new_seq) {
    CompactOutcome out;
    auto done = compact_ism({dir_.path(), &stored_, &dm, cols, kept, new_seq}, out);
    // Clearing the listed files lets each case start without leftovers. A file that was made but
    // not listed would stay behind.
    for (const std::string& name : out.written) fs::remove(dir_.path() / name);
    return std::make_pair(std::move(done), out.written);
  };

  {
    SCOPED_TRACE("new file cannot be made");
    // A directory of that name keeps the file from being created, so nothing was made and nothing
    // may be listed.
    fs::create_directory(dir_.path() / "table.f20");
    auto [done, written] = run(20);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find((dir_.path() / "table.f20").native()), std::string::npos)
        << done.error();
    EXPECT_TRUE(written.empty());
  }
  {
    SCOPED_TRACE("full disk");
    // Declared outside the inner block so that the limit is lifted before the assertions run, as
    // it would also apply to other files the process writes.
    std::pair<Result<bool, std::string>, std::vector<std::string>> got{false, {}};
    {
      // 33380 bytes hold the header and one bucket with 100 bytes to spare, so writing fails
      // partway. The partial file must be listed for the caller to remove.
      testing::FileSizeLimit limit(512 + 32768 + 100);
      got = run(21);
    }
    ASSERT_FALSE(got.first);
    EXPECT_NE(got.first.error().find("table.f21: File too large"), std::string::npos)
        << got.first.error();
    EXPECT_EQ(got.second, std::vector<std::string>{"table.f21"});
  }
  {
    SCOPED_TRACE("bucket index offset out of its bucket");
    std::string bad = original;
    // Byte 98816 is the start of bucket 3, whose first word is the offset of its index. Set to all
    // ones it points far beyond the 32768 bytes of the bucket. Header and file index are
    // untouched, so the file opens and the damage is met only after table.f22 has been made.
    const std::size_t at = 512 + 3 * 32768;
    std::memset(bad.data() + at, 0xff, 4);
    testing::write_file(old_file, bad);
    auto [done, written] = run(22);
    ASSERT_FALSE(done);
    EXPECT_NE(
        done.error().find(old_file.native() + ": bucket 3 of the IncrementalStMan is corrupt"),
        std::string::npos)
        << done.error();
    EXPECT_EQ(written, std::vector<std::string>{"table.f22"});
  }
  // The sizes cut the file before the header, inside it, inside the second bucket and inside the
  // index at the end. Each is found before the new file is created, hence the empty list.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{300}, std::size_t{512 + 32768 + 10}, original.size() - 3}) {
    SCOPED_TRACE(fmt::format("truncated to {} bytes", size));
    testing::write_file(old_file, std::string_view(original).substr(0, size));
    auto [done, written] = run(23);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(old_file.native()), std::string::npos) << done.error();
    EXPECT_TRUE(written.empty());
  }
  // With the original bytes back the same job succeeds, which shows that the failures came from
  // the damage and not from the setup.
  testing::write_file(old_file, original);
  auto [done, written] = run(24);
  EXPECT_TRUE(done && *done);
}

// --- Carried columns ---------------------------------------------------------------

// A manager with a decoded column, a String column and an array column, whose
// values are stored as bytes this module does not decode: they are carried
// byte for byte, and the array file they refer into goes along.
class CompactIsmCarried : public ::testing::Test {
 protected:
  // With 5000 rows the strings form 1250 runs of four and the offsets 500 runs of ten.
  static constexpr std::uint64_t kRows = 5000;

  void SetUp() override {
    const std::string ism = "IncrementalStMan";
    ColumnDesc arr = array("ARR", DataType::Double, ism, std::nullopt);
    desc_ = table({scalar("A", DataType::Int, ism), scalar("S", DataType::String, ism), arr});
    for (std::uint64_t r = 0; r < kRows; ++r) {
      a_.emplace_back(static_cast<std::int32_t>(r / 3));
      // A length and text, as strings are stored; runs of equal values.
      const std::string text = fmt::format("value {}", r / 4 * 37);
      ByteVec s(4);
      const auto len = static_cast<std::uint32_t>(text.size());
      std::memcpy(s.data(), &len, 4);
      for (const char ch : text) s.push_back(static_cast<std::byte>(ch));
      strings_.push_back(std::move(s));
      // An offset into the array file.
      ByteVec o(8);
      // The offsets grow to 64 * 499 = 31936, beyond the 4106 bytes of the array file written
      // below. Nothing here follows them; they are compared only as bytes.
      const std::uint64_t at = 64 * (r / 10);
      std::memcpy(o.data(), &at, 8);
      offsets_.push_back(std::move(o));
    }
    std::vector<IsmColumnSource> sources(3);
    sources[0].width = 4;
    // Fills `out` with the cells of rows first to end, packed at 4 bytes each, so the position is
    // counted from `first` and not from row 0.
    sources[0].cells = [&](std::uint64_t first, std::uint64_t end, std::span<std::byte> out) {
      for (std::uint64_t r = first; r < end; ++r) {
        const std::int32_t v = *a_[r].get_if<std::int32_t>();
        std::memcpy(out.data() + (r - first) * 4, &v, 4);
      }
      return Result<void, std::string>(ok);
    };
    // The inner lambda keeps a reference to the vector. It is given members of the fixture, which
    // outlive the write.
    const auto carried = [](const std::vector<ByteVec>& from) {
      return [&from](std::uint64_t first, std::uint64_t end, std::vector<ism::Bytes>& out) {
        for (std::uint64_t r = first; r < end; ++r) out.emplace_back(from[r]);
        return Result<void, std::string>(ok);
      };
    };
    // The longest stored string is 4 + 11 = 15 bytes, so each value lies within this width, while
    // the spans passed on have their own shorter lengths.
    sources[1].width = 24;
    sources[1].carried = carried(strings_);
    sources[2].width = 8;
    sources[2].carried = carried(offsets_);
    ByteVec image;
    // The writer hands over the file in pieces; appending them in the order they come gives the
    // whole image.
    auto built = write_ism_data(kRows, "T", sources, [&](std::span<const std::byte> piece) {
      image.insert(image.end(), piece.begin(), piece.end());
      return Result<void, std::string>(ok);
    });
    ASSERT_TRUE(built) << built.error().message();
    put(dir_.path() / "table.f0", image);
    testing::write_file(dir_.path() / "table.f0i", std::string(4096, 'x') + "array file");
    const DmBlob blob{ism, 0, ism_blob("ISM")};
    // All three columns are bound to manager 0, so one sequence number is in use.
    auto dat = build_table_dat_with_seq_count(false, kRows, desc_, std::span(&blob, 1),
                                              std::vector<std::uint32_t>{0, 0, 0}, 1);
    ASSERT_TRUE(dat) << dat.error();
    put(dir_.path() / kTableDatFile, *dat);
    stored_ = read_dat(dir_.path());
  }

  testing::TempDir dir_;
  TableDesc desc_;
  std::vector<RecordValue> a_;
  std::vector<ByteVec> strings_, offsets_;
  TableDat stored_;
};

TEST_F(CompactIsmCarried, CarriedBytesAndArrayFileGoAlong) {
  auto file = ism::IsmFile::open(dir_.path(), 0, false);
  ASSERT_TRUE(file);
  // Taken from the file rather than computed, so the patterns follow whatever boundary the writer
  // chose.
  const std::uint64_t bucket = file->index().row_starts.at(1);
  for (const Pattern& p : patterns(kRows, bucket)) {
    SCOPED_TRACE(p.name);
    check_compaction(dir_.path(), stored_, manager(stored_, 0), p.kept);
    // The carried bytes are the ones written (an oracle apart from the
    // reader that check_compaction compares with).
    if (p.kept.empty()) continue;
    const auto& last = p.kept.back();
    // Column 1 of 3 is the string column. One range is read and its last entry compared, which is
    // the last kept row.
    auto got = carried_values(dir_.path(), 0, 3, 1, std::span(&last, 1), false);
    EXPECT_EQ(got.back(), strings_[last.end - 1]);
  }
}

// Without rows, the carried columns keep the value of the last stored row for
// the rows to come, as a table written without rows keeps its values.
TEST_F(CompactIsmCarried, NoRowsKeepTheLastValue) {
  const columnset::DataManager& dm = manager(stored_, 0);
  CompactOutcome out;
  const std::vector<std::size_t> cols{0, 1, 2};
  auto done = compact_ism({dir_.path(), &stored_, &dm, cols, {}, 5}, out);
  ASSERT_TRUE(done && *done) << (done ? "" : done.error());
  EXPECT_EQ(out.written, (std::vector<std::string>{"table.f5", "table.f5i"}));
  auto file = ism::IsmFile::open(dir_.path(), 5, false);
  ASSERT_TRUE(file) << file.error().message();
  // One bucket that spans no rows, where a manager of decoded columns would have none: the carried
  // values need a place to be kept.
  EXPECT_EQ(file->index(), (ism::IsmIndex{{0, 0}, {0}}));
  for (std::uint32_t k : {1u, 2u}) {
    auto last = ism::CarriedReader::make(*file, 3, k).repeated_value(0);
    // The first assertion is for the read itself, the second for the value being present.
    ASSERT_TRUE(last) << last.error();
    ASSERT_TRUE(*last);
    // Both come from row 4999, the last stored one: "value 46213" with its length, and the offset
    // 31936.
    EXPECT_EQ(**last, (k == 1 ? strings_ : offsets_).back());
  }
}

// --- Tables other software wrote -----------------------------------------------------

std::vector<fs::path> real_tables() {
  std::vector<fs::path> out = testing::corpus_tables();
  const auto corpus = testing::corpus_dir();
  if (!corpus) return out;
  const fs::path images = corpus->parent_path() / "image-corpus";
  std::error_code ec;
  // The error code form returns false for a missing directory instead of throwing, so the plain
  // corpus is used alone.
  if (!fs::is_directory(images, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(images, ec))
    if (e.is_regular_file() && e.path().filename() == kTableDatFile)
      out.push_back(e.path().parent_path());
  return out;
}

TEST(CompactIsmCorpus, KeptRowsReadBackAsStored) {
  std::size_t managers = 0;
  for (const fs::path& dir : real_tables()) {
    const TableDat stored = read_dat(dir);
    for (const columnset::DataManager& dm : stored.column_set.data_managers) {
      if (dm.type_name != "IncrementalStMan") continue;
      SCOPED_TRACE(fmt::format("{} manager {}", dir.native(), dm.seq));
      ++managers;
      auto file = ism::IsmFile::open(dir, dm.seq, stored.big_endian);
      ASSERT_TRUE(file) << file.error().message();
      const auto& starts = file->index().row_starts;
      // More than two row starts mean at least two buckets, and starts[1] is then the first real
      // boundary. Otherwise a bucket of just over half the rows is assumed: 10 rows give 6, and
      // "across buckets" removes rows 1 to 9.
      const std::uint64_t bucket = starts.size() > 2 ? starts[1] : stored.nrow / 2 + 1;
      for (const Pattern& p : patterns(stored.nrow, bucket)) {
        SCOPED_TRACE(p.name);
        // No oracle is passed, as the values these tables were written from are not at hand; the
        // stored cells are the only reference.
        check_compaction(dir, stored, dm, p.kept);
      }
    }
  }
  // Whether there was anything to check is known only after the walk, so the skip comes last.
  if (managers == 0) GTEST_SKIP() << "no IncrementalStMan in the corpus";
}

}  // namespace
}  // namespace tessaryl::table

namespace tessaryl::table {
namespace {

// Undecoded values of a big-endian table are carried by a whole rewrite in
// that byte order when every manager of the rewritten table can be written
// in it (the tiled ones too), and only then.
TEST(UncarriableColumn, OnlyWhereAManagerCannotBeWrittenBigEndian) {
  const auto corpus = testing::corpus_dir();
  if (!corpus || !fs::exists(*corpus / "lofar_ndppp.ms" / kTableDatFile))
    GTEST_SKIP() << "no corpus";
  TableDat stored = read_dat(*corpus / "lofar_ndppp.ms");
  const std::vector<tabledesc::ColumnDesc> all = stored.desc.columns;
  std::vector<tabledesc::ColumnDesc> unwritable = all;
  std::size_t tiled = 0;
  for (tabledesc::ColumnDesc& c : unwritable) {
    const columnset::DataManager* dm =
        stored.column_set.data_manager_of(static_cast<std::size_t>(&c - unwritable.data()));
    ASSERT_NE(dm, nullptr);
    if (!tsm::is_tiled_type(dm->type_name)) continue;
    ++tiled;
    // A manager type that no writer here writes.
    c.dm_type = "TiledDataStMan";
  }
  // If nothing was tiled, both column lists would be equal and the refusal below could not be
  // expected.
  ASSERT_GT(tiled, 0u);
  // Little-endian: every column is carried as it lies.
  EXPECT_EQ(uncarriable_column(stored, all), std::nullopt);
  // Only the flag in memory changes; the files are not converted, as the functions below are given
  // nothing but the description.
  stored.big_endian = true;
  EXPECT_TRUE(carries_big_endian(stored, all));
  EXPECT_EQ(uncarriable_column(stored, all), std::nullopt);
  EXPECT_FALSE(carries_big_endian(stored, unwritable));
  const std::optional<std::string> refused = uncarriable_column(stored, unwritable);
  ASSERT_TRUE(refused.has_value());
  // Either name is accepted, so the test does not depend on which such column is reported first.
  EXPECT_TRUE(*refused == "SIGMA" || *refused == "FLAG_CATEGORY") << *refused;
}

}  // namespace
}  // namespace tessaryl::table
