/*
 * Tests the update of an IncrementalStMan data file that takes changed cells and added rows. A
 * test puts a file image at table.f0, made by the table builder, assembled by hand or copied from
 * a corpus, runs ism_update on it and compares raw bytes, the index or decoded values. The update
 * answers true when it is done, false when the file cannot be updated this way, and an error text
 * for bad arguments, corrupt data or failed writes; after false or an error the file has to be
 * unchanged. Changed cells travel as encoded bytes, so their byte order must match the file's.
 */
#include "core/writable/ism/ism_update.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/datafile/buffer.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/ism/carried.hpp"
#include "core/ism/column_reader.hpp"
#include "core/ism/encode.hpp"
#include "core/ism/ism_file.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/decode.hpp"
#include "core/ssm/encode.hpp"
#include "core/table/table_dat.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "testing/corpus.hpp"
#include "testing/file_size_limit.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::grow {
namespace {

namespace fs = std::filesystem;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using Bytes = std::vector<std::byte>;
using Values = std::vector<std::vector<RecordValue>>;
using Changes = std::vector<std::vector<IsmChangedCell>>;

// The default is what rows added by an update read back as. Left out, it is an Int 0 even for a
// column of another type, which is enough where no rows are added.
ColumnDesc scalar(std::string name, DataType t, RecordValue def = RecordValue(std::int32_t{0})) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  c.kind = ColumnKind::scalar(std::move(def));
  return c;
}

// Encodes the value as the bytes the file stores, so be has to be the byte order of the file under
// test. It throws instead of asserting because a fatal gtest assertion needs a function that
// returns void.
IsmChangedCell change(std::uint64_t row, DataType t, const RecordValue& v, bool be = false) {
  auto bytes = ssm::encode_scalar_cell(be, 0, t, v);
  if (!bytes) throw std::runtime_error(bytes.error().message());
  return {row, *bytes};
}

std::string text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
Bytes bytes_of(const std::string& s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

// gtest makes a new fixture for each test, so every test has its own directory. The helpers all
// work on table.f0 there, which is data manager number 0, and no table.dat is written: the columns
// are passed to the update and to the readers by the test.
class IsmUpdate : public ::testing::Test {
 protected:
  fs::path file_path() const { return dir_.path() / "table.f0"; }
  void write(const Bytes& image) { testing::write_file(file_path(), text(image)); }
  Bytes file_bytes() const { return bytes_of(testing::read_file(file_path())); }

  // Writes the whole-file image of `values` for `cols`.
  void build(const std::vector<ColumnDesc>& cols, const Values& values, std::uint64_t nrow) {
    tabledesc::TableDesc desc;
    desc.name = std::string(1, 'T');
    desc.columns = cols;
    // All columns go into one group, in order, so a column's place in cols is also its index
    // within the file. A failed assertion below leaves this helper but not the test that called
    // it.
    std::vector<std::size_t> group;
    for (std::size_t i = 0; i < cols.size(); ++i) group.push_back(i);
    auto image = table::build_ism_data(nrow, desc, values, group);
    ASSERT_TRUE(image) << image.error().message();
    write(*image);
  }

  Result<bool, std::string> update(const std::vector<ColumnDesc>& cols, std::uint64_t old_nrow,
                                   std::uint64_t new_nrow, const Changes& changes,
                                   bool check_only = false, bool be = false) {
    // With check_only set, true means that the update could be done, and nothing is written.
    return ism_update(dir_.path(), 0, be, cols, old_nrow, new_nrow, changes, check_only);
  }

  // Every column read back; the index must end at `nrow`.
  Values read(const std::vector<ColumnDesc>& cols, std::uint64_t nrow, bool be = false) {
    // Opens the file anew on each call, so it sees the file an update has put in place. If the
    // open fails, the empty result makes the caller's comparison fail too.
    auto file = ism::IsmFile::open(dir_.path(), 0, be);
    EXPECT_TRUE(file) << file.error().message();
    Values out;
    if (!file) return out;
    // The last item of row_starts is the end of the last bucket's rows and thus the row count of
    // the file.
    EXPECT_EQ(file->index().row_starts.back(), nrow);
    for (std::uint32_t c = 0; c < cols.size(); ++c) {
      auto reader = ism::IsmColumnReader::make(*file, cols[c], c);
      EXPECT_TRUE(reader);
      auto v = reader->read(0, nrow);
      EXPECT_TRUE(v) << v.error().message();
      out.push_back(v ? *v : std::vector<RecordValue>{});
    }
    return out;
  }

  ism::IsmIndex index(bool be = false) {
    auto file = ism::IsmFile::open(dir_.path(), 0, be);
    EXPECT_TRUE(file);
    return file ? file->index() : ism::IsmIndex{};
  }

  testing::TempDir dir_;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
std::vector<RecordValue> ints(std::uint64_t n, std::int32_t (*f)(std::uint64_t)) {
  std::vector<RecordValue> v;
  for (std::uint64_t r = 0; r < n; ++r) v.emplace_back(f(r));
  return v;
}

// Changed cells only: the buckets of the changed rows are re-encoded, the
// others stay byte for byte, and the file keeps its length.
TEST_F(IsmUpdate, ChangedCellsReencodeTheirBucketsOnly) {
  const std::vector<ColumnDesc> cols{scalar("A", DataType::Int), scalar("B", DataType::Double)};
  Values values{ints(6000, [](std::uint64_t r) { return std::int32_t(r / 7); }), {}};
  for (std::uint64_t r = 0; r < 6000; ++r) values[1].emplace_back(double(r % 3));
  build(cols, values, 6000);
  const Bytes before = file_bytes();
  // Rows per bucket for this pair of columns. Rows 1200 and 1201 share bucket 1 (rows 1169-2337)
  // and row 5999 lies in bucket 5, so buckets 0, 2, 3 and 4 must stay as they were.
  const std::uint64_t rpb = 1169;  // an Int and a Double column

  Changes changes{{change(1200, DataType::Int, std::int32_t{-1}),
                   change(1201, DataType::Int, std::int32_t{-2})},
                  {change(5999, DataType::Double, 0.25)}};
  auto r = update(cols, 6000, 6000, changes);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  values[0][1200] = std::int32_t{-1};
  values[0][1201] = std::int32_t{-2};
  values[1][5999] = 0.25;
  EXPECT_EQ(read(cols, 6000), values);

  const Bytes after = file_bytes();
  ASSERT_EQ(after.size(), before.size());
  for (std::uint64_t b = 0; b * rpb < 6000; ++b) {
    const bool changed = b == 1200 / rpb || b == 5999 / rpb;
    // Buckets start after a 512-byte header and are 32768 bytes long, so bucket 1 begins at byte
    // 33280.
    const auto at = before.begin() + 512 + b * 32768;
    const bool same = std::equal(at, at + 32768, after.begin() + 512 + b * 32768);
    // Exactly one of the two may be true: a touched bucket must differ and an untouched one must
    // be equal.
    EXPECT_NE(same, changed) << "bucket " << b;
  }
}

// The last entry holds 2725 of 2730 rows: 10 more rows fill it and start one
// new bucket of 5 rows; new rows take the default and their changed cells.
TEST_F(IsmUpdate, ExtendsTheLastBucketThenAppends) {
  const std::vector<ColumnDesc> cols{scalar("A", DataType::Int, std::int32_t{42})};
  // Neighbouring rows differ, so no two can share a run and the buckets hold as many rows as they
  // would in the worst case.
  Values values{ints(5455, [](std::uint64_t r) { return std::int32_t(r % 2); })};
  build(cols, values, 5455);
  // The first list holds the row starts plus the total, the second the bucket numbers, so the
  // first is one longer: rows 2730-5454 are in bucket 1.
  EXPECT_EQ(index(), (ism::IsmIndex{{0, 2730, 5455}, {0, 1}}));

  // Row 5457 lands in the part added to the old last bucket (5455-5459), row 5464 is the last row
  // of the new bucket (5460-5464).
  Changes changes{{change(5457, DataType::Int, std::int32_t{-7}),
                   change(5464, DataType::Int, std::int32_t{-8})}};
  auto r = update(cols, 5455, 5465, changes);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(index(), (ism::IsmIndex{{0, 2730, 5460, 5465}, {0, 1, 2}}));
  for (int i = 0; i < 10; ++i) values[0].emplace_back(std::int32_t{42});
  values[0][5457] = std::int32_t{-7};
  values[0][5464] = std::int32_t{-8};
  EXPECT_EQ(read(cols, 5465), values);
}

// Growing an empty file, then growing again and changing cells on the way;
// the file reads after every step.
TEST_F(IsmUpdate, GrowsStepByStep) {
  const std::vector<ColumnDesc> cols{scalar("A", DataType::Short, std::int16_t{3}),
                                     scalar("F", DataType::Bool, false)};
  build(cols, {{}, {}}, 0);
  Values want{{}, {}};
  std::uint64_t nrow = 0;
  // The row count goes 1, 2, 2002, 7002, 7005, so the steps cover the first row of an empty file,
  // single rows, and growth by thousands of rows at once.
  for (const std::uint64_t add : {1, 1, 2000, 5000, 3}) {
    Changes changes{{change(nrow, DataType::Short, std::int16_t(nrow % 1000))},
                    {change(nrow + add - 1, DataType::Bool, true)}};
    // The former last row was set to true by the step before and is now set back, which changes a
    // stored cell while growing. It goes in front to keep the list in row order: growing from 2 to
    // 2002 rows gives rows 1 and 2001.
    if (nrow > 0) changes[1].insert(changes[1].begin(), change(nrow - 1, DataType::Bool, false));
    auto r = update(cols, nrow, nrow + add, changes);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    for (std::uint64_t i = 0; i < add; ++i) {
      want[0].emplace_back(std::int16_t{3});
      want[1].emplace_back(false);
    }
    // The expected values follow the order of the update: defaults for the added rows first, then
    // the changed cells over them. Growing from 2002 rows puts 2 in row 2002 of column A.
    want[0][nrow] = std::int16_t(nrow % 1000);
    if (nrow > 0) want[1][nrow - 1] = false;
    want[1][nrow + add - 1] = true;
    nrow += add;
    ASSERT_EQ(read(cols, nrow), want) << "after growing to " << nrow;
  }
}

// Check-only answers without writing.
TEST_F(IsmUpdate, CheckOnlyWritesNothing) {
  const std::vector<ColumnDesc> cols{scalar("A", DataType::Int)};
  build(cols, {ints(100, [](std::uint64_t r) { return std::int32_t(r); })}, 100);
  const Bytes before = file_bytes();
  // Asks for both a changed stored cell and 4900 added rows, so an update that ignored the flag
  // would alter the file.
  auto r = update(cols, 100, 5000, {{change(3, DataType::Int, std::int32_t{9})}}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(file_bytes(), before);
}

// Files and columns that cannot be updated in place answer false and are not
// touched. (String and array columns are carried as stored: see
// tests/cpp/ism/carried_test.cpp.)
TEST_F(IsmUpdate, RefusalsLeaveTheFile) {
  const std::vector<ColumnDesc> ints_only{scalar("A", DataType::Int)};
  build(ints_only, {ints(10, [](std::uint64_t r) { return std::int32_t(r); })}, 10);
  const Bytes good = file_bytes();

  Bytes version3 = good;
  // The version word follows magic, length and the type name.
  objstream::store<std::uint32_t>(version3.data() + 4 + 4 + 4 + 16, 3, true);

  struct Case {
    const char* name;
    std::vector<ColumnDesc> cols;
    std::uint64_t old_nrow;
    Bytes file;
  };
  const Case cases[] = {
      {"default_does_not_encode", {scalar("A", DataType::Int, RecordValue("text"))}, 10, good},
      {"other_row_count", ints_only, 11, good},
      {"header_version_3", ints_only, 10, version3},
      {"not_an_ism_file", ints_only, 10, bytes_of("not a data file")},
  };
  for (const Case& c : cases) {
    for (const bool check_only : {true, false}) {
      // Written again before every call, so that each one starts from the same bytes whatever the
      // call before did.
      write(c.file);
      auto r = update(c.cols, c.old_nrow, 20, {}, check_only);
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_FALSE(*r) << c.name;
      EXPECT_EQ(file_bytes(), c.file) << c.name;
    }
  }
  // Rows are not removed in place.
  write(good);
  auto shrink = update(ints_only, 10, 5, {});
  ASSERT_TRUE(shrink);
  EXPECT_FALSE(*shrink);
  EXPECT_EQ(file_bytes(), good);

  // An absent file is answered with false like the other refusals, not with an error.
  fs::remove(file_path());
  auto missing = update(ints_only, 10, 20, {});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A bucket that holds many equal rows (as other writers fill them) cannot
// take changes that need more runs than it holds.
TEST_F(IsmUpdate, ChangeThatOverflowsABucketIsRefused) {
  // The image is put together by hand to get a bucket of just 64 bytes. Ten equal cells form a
  // single run, so all ten rows fit although ten different values would not.
  Bytes cells;
  for (int r = 0; r < 10; ++r) {
    // The Int 5 with its low byte first, as the file is written with be false.
    const std::byte four[4] = {std::byte{5}, {}, {}, {}};
    cells.insert(cells.end(), four, four + 4);
  }
  const ism::ColumnCells col{cells, 4};
  auto bucket = ism::encode_ism_bucket(false, 64, 10, std::span(&col, 1));
  ASSERT_TRUE(bucket);
  Bytes image = ism::encode_ism_header({5, false, 64, 1, 0, 0, 0, -1});
  // The header is padded to 512 bytes, the bucket follows at once, and the index comes after the
  // last bucket.
  image.resize(512);
  image.insert(image.end(), bucket->begin(), bucket->end());
  const Bytes ix = ism::encode_ism_index(false, std::vector<std::uint64_t>{0, 10},
                                         std::vector<std::uint32_t>{0});
  image.insert(image.end(), ix.begin(), ix.end());
  write(image);

  const std::vector<ColumnDesc> cols{scalar("A", DataType::Int)};
  Changes few{{change(4, DataType::Int, std::int32_t{1})}};
  Changes many;
  many.emplace_back();
  // Row 5 is given the 5 it already holds, so rows 4-6 stay one run. The others split the rows
  // into 0, 1, 2, 3, 4-6, 7, 8 and 9, which makes 8 runs and is too many for 64 bytes.
  for (std::uint64_t r = 1; r < 10; r += 2)
    many[0].push_back(change(r, DataType::Int, std::int32_t(r)));
  // The check must find the overflow as well, or a caller that relied on its answer would meet a
  // refusal later.
  for (const bool check_only : {true, false}) {
    auto r = update(cols, 10, 10, many, check_only);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_EQ(file_bytes(), image);
  }
  // One changed row gives three runs, 0-3, 4 and 5-9, and these still fit the same bucket.
  auto r = update(cols, 10, 10, few);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  std::vector<RecordValue> want(10, std::int32_t{5});
  want[4] = std::int32_t{1};
  EXPECT_EQ(read(cols, 10), Values{want});
}

// These cases come back as errors and not as false. The exact texts are compared, so a change of
// wording in the update has to be made here too.
TEST_F(IsmUpdate, ErrorTexts) {
  const std::vector<ColumnDesc> cols{scalar("A", DataType::Int)};
  build(cols, {ints(10, [](std::uint64_t r) { return std::int32_t(r); })}, 10);
  const Bytes good = file_bytes();
  const std::string path = file_path().string();

  // A changed cell of the wrong width, in a stored row and in a new one.
  for (const std::uint64_t row : {3, 12}) {
    auto r = update(cols, 10, 20, {{IsmChangedCell{row, Bytes(2)}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ISM cell of 2 bytes, want 4");
    EXPECT_EQ(file_bytes(), good);
  }

  // More changed-cell lists than columns.
  auto lists = update(cols, 10, 10, Changes(2));
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error(), path + ": 2 changed-cell lists for 1 IncrementalStMan columns");

  // A stored bucket that cannot be read: its message is the error.
  Bytes corrupt = good;
  // Spoils the first word of bucket 0, right after the header. The changed cell in row 3 makes the
  // update read that bucket.
  objstream::store<std::uint32_t>(corrupt.data() + 512, 0x0ffffff0, true);
  write(corrupt);
  auto bad = update(cols, 10, 10, {{change(3, DataType::Int, std::int32_t{1})}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("bucket 0 of the IncrementalStMan is corrupt: ", 0), 0u)
      << bad.error();
  EXPECT_EQ(file_bytes(), corrupt);

  // More buckets than the header's count can hold (no columns: 32764 rows a bucket).
  write(good);
  // At 32764 rows a bucket, 2^60 rows round up to 35188667580481 buckets. The answer has to come
  // from counting alone, as encoding so many buckets would not end in any useful time.
  const std::uint64_t huge = std::uint64_t{1} << 60;
  for (const bool check_only : {true, false}) {
    auto r = ism_update(dir_.path(), 0, false, {}, 10, huge, {}, check_only);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), path +
                             ": 1152921504606846976 rows need 35188667580481 IncrementalStMan "
                             "buckets, more than its header can count");
  }
  EXPECT_EQ(file_bytes(), good);
}

// Uses a version 4 header and 256-byte buckets, unlike the files the builder makes, to show that
// an update keeps the byte order, version and bucket size it finds.
TEST_F(IsmUpdate, BigEndianFileStaysBigEndian) {
  const bool be = true;
  Bytes cells;
  for (std::int64_t v : {1, 1, 2}) {
    Bytes c(8);
    // The false here selects big-endian bytes, the opposite sense of the be flag used elsewhere in
    // this test.
    objstream::store<std::int64_t>(c.data(), v, false);
    cells.insert(cells.end(), c.begin(), c.end());
  }
  const ism::ColumnCells col{cells, 8};
  auto bucket = ism::encode_ism_bucket(be, 256, 3, std::span(&col, 1));
  ASSERT_TRUE(bucket);
  Bytes image = ism::encode_ism_header({4, be, 256, 1, 0, 0, 0, -1});
  image.resize(512);
  image.insert(image.end(), bucket->begin(), bucket->end());
  const Bytes ix =
      ism::encode_ism_index(be, std::vector<std::uint64_t>{0, 3}, std::vector<std::uint32_t>{0});
  image.insert(image.end(), ix.begin(), ix.end());
  write(image);

  const std::vector<ColumnDesc> cols{scalar("L", DataType::Int64, std::int64_t{-9})};
  // The changed cell is encoded with the same be. Row 1 shares its value with row 0, so the change
  // also splits a stored run.
  auto r = update(cols, 3, 40, {{change(1, DataType::Int64, std::int64_t{7}, be)}}, false, be);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  auto file = ism::IsmFile::open(dir_.path(), 0, be);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->header().version, 4u);
  EXPECT_EQ(file->header().bucket_size, 256u);
  std::vector<RecordValue> want{std::int64_t{1}, std::int64_t{7}, std::int64_t{2}};
  want.resize(40, std::int64_t{-9});
  EXPECT_EQ(read(cols, 40, be), Values{want});
}

// --- Failure part-way and concurrent readers -----------------------------------

using tessaryl::testing::FileSizeLimit;

// A write that fails part-way leaves the former file, whole and readable,
// and no temporary file.
TEST_F(IsmUpdate, FailurePartWayLeavesTheFormerFile) {
  const std::vector<ColumnDesc> cols{scalar("A", DataType::Int)};
  const Values values{ints(3000, [](std::uint64_t r) { return std::int32_t(r / 10); })};
  build(cols, values, 3000);
  const Bytes before = file_bytes();
  // The limits stop the write at the first byte, 88 bytes into the first bucket, 100 bytes past
  // it, and one byte beyond the old length. The last one still fails because 9000 rows need more
  // buckets than 3000.
  for (const rlim_t limit :
       {rlim_t{0}, rlim_t{600}, rlim_t{512 + 32768 + 100}, before.size() + 1}) {
    Result<bool, std::string> r = false;
    {
      // The limit holds for this block, so the result is declared outside it and the checks below
      // run without a limit.
      FileSizeLimit guard(limit);
      r = update(cols, 3000, 9000, {{change(5, DataType::Int, std::int32_t{-1})}});
    }
    ASSERT_FALSE(r) << "limit " << limit;
    // This is the system's text for EFBIG, so the failure is known to come from the limit.
    EXPECT_NE(r.error().find("File too large"), std::string::npos) << r.error();
    EXPECT_EQ(file_bytes(), before);
    EXPECT_EQ(read(cols, 3000), values);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
    // The single entry is table.f0; a temporary file left behind would make it two.
    EXPECT_EQ(entries, 1);
  }
  // The same update succeeds without the limit, so the failed attempts left nothing that hinders a
  // later one.
  auto r = update(cols, 3000, 9000, {{change(5, DataType::Int, std::int32_t{-1})}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
}

// A reader that mapped the file before the update keeps reading the former
// values, never a half-written bucket; the update waits for readers that
// hold the directory's gate.
TEST_F(IsmUpdate, ReadersSeeWholeFiles) {
  const std::vector<ColumnDesc> cols{scalar("A", DataType::Int)};
  const Values values{ints(3000, [](std::uint64_t r) { return std::int32_t(r / 10); })};
  build(cols, values, 3000);
  // Opened before the update and kept to the end, so it stands for a reader that was already at
  // work.
  auto mapped = ism::IsmFile::open(dir_.path(), 0, false);
  ASSERT_TRUE(mapped);
  const Bytes before = file_bytes();

  // Declared outside the block because the join must come after the shared lock is released.
  // Joined inside, the writer would wait for the gate and this thread for the writer.
  std::thread writer;
  {
    const auto gate = flushgate::gate(dir_.path());
    std::shared_lock reading(*gate);
    writer = std::thread([&] {
      auto r = update(cols, 3000, 3000, {{change(5, DataType::Int, std::int32_t{-1})}});
      EXPECT_TRUE(r && *r);
    });
    // However long the writer runs meanwhile, it cannot replace the file
    // while the read side is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An EXPECT and not an ASSERT: returning from here would destroy a thread that is still
    // joinable, and that ends the program.
    EXPECT_EQ(file_bytes(), before);
  }
  writer.join();
  EXPECT_NE(file_bytes(), before);

  // The old mapping has to show the former values and a new open the changed one, which would not
  // hold if the update wrote into the mapped file itself.
  auto reader = ism::IsmColumnReader::make(*mapped, cols[0], 0);
  ASSERT_TRUE(reader);
  auto old_values = reader->read(0, 3000);
  ASSERT_TRUE(old_values);
  EXPECT_EQ(*old_values, values[0]);
  Values now = values;
  now[0][5] = std::int32_t{-1};
  EXPECT_EQ(read(cols, 3000), now);
}

TEST_F(IsmUpdate, KeepsTheFileMode) {
  const std::vector<ColumnDesc> cols{scalar("A", DataType::Int)};
  build(cols, {ints(10, [](std::uint64_t r) { return std::int32_t(r); })}, 10);
  // Since the update puts a new file in place of the old one, the mode has to be carried over.
  // Group read without any rights for others makes a lost mode easy to notice.
  fs::permissions(file_path(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto r = update(cols, 10, 11, {});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(fs::status(file_path()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Files of other writers (their own bucket sizes and entry lengths) take
// changes and new rows and read back.
TEST_F(IsmUpdate, CorpusFilesUpdate) {
  const std::vector<fs::path> tables = testing::corpus_tables();
  if (tables.empty()) GTEST_SKIP() << "no corpus beside the project";
  int updated = 0;
  for (const fs::path& dir : tables) {
    SCOPED_TRACE(dir.string());
    auto td = datafile::Buffer::open(dir / "table.dat");
    ASSERT_TRUE(td);
    auto t = table::parse_table_dat(td->bytes());
    ASSERT_TRUE(t);
    const columnset::ColumnSet& cs = t->column_set;
    for (const auto& dm : cs.data_managers) {
      if (dm.type_name != "IncrementalStMan") continue;
      std::vector<ColumnDesc> cols;
      // Keeps the columns bound to this data manager, in table order, so that their positions
      // serve as column indexes for the readers.
      for (std::size_t c = 0; c < cs.columns.size(); ++c)
        if (cs.columns[c].seq == dm.seq) cols.push_back(t->desc.columns[c]);
      // Copied under the fixture's name whatever its number was, so the helpers work on it and the
      // corpus stays as it is.
      fs::copy_file(dir / fmt::format("table.f{}", dm.seq), file_path(),
                    fs::copy_options::overwrite_existing);
      // copy_file takes over the permissions of the source, which may be read-only.
      fs::permissions(file_path(), fs::perms::owner_read | fs::perms::owner_write);
      const std::uint64_t nrow = index(t->big_endian).row_starts.back();
      // Decides how the file is checked: plain scalars by decoded value, while one String or array
      // column is enough to compare the stored bytes of all columns.
      const bool writable = std::all_of(cols.begin(), cols.end(), [](const ColumnDesc& c) {
        return c.kind.is_scalar() && c.data_type != DataType::String;
      });
      if (!writable) {
        // Array and String columns of other writers are carried as stored,
        // new rows repeating the last value. Files without rows, whose
        // index has an entry of no rows, are left to a whole rewrite.
        const Bytes before = file_bytes();
        std::vector<std::vector<std::byte>> stored;
        {
          auto file = ism::IsmFile::open(dir_.path(), 0, t->big_endian);
          ASSERT_TRUE(file);
          for (std::uint32_t c = 0; c < cols.size(); ++c) {
            std::vector<ism::Bytes> got;
            ASSERT_TRUE(ism::CarriedReader::make(*file, cols.size(), c).cells(0, nrow, got));
            // Copied into vectors of their own, since the file closes with this block and the
            // cells are compared after the update. They lie column after column, so row r of
            // column c is at c * nrow + r.
            for (ism::Bytes b : got) stored.emplace_back(b.begin(), b.end());
          }
        }
        auto r = update(cols, nrow, nrow + 5, {}, false, t->big_endian);
        ASSERT_TRUE(r) << r.error();
        if (!*r) {
          // A refusal is accepted for a file without rows and for no other.
          EXPECT_EQ(nrow, 0u);
          EXPECT_EQ(file_bytes(), before);
          continue;
        }
        auto file = ism::IsmFile::open(dir_.path(), 0, t->big_endian);
        ASSERT_TRUE(file);
        // Runs on over all columns, in step with the order in which the cells were stored. After
        // the row loop of a column, k - 1 is its last stored cell: with 10 rows, column 1 ends at
        // k = 20 and its last cell is 19.
        std::size_t k = 0;
        for (std::uint32_t c = 0; c < cols.size(); ++c) {
          std::vector<ism::Bytes> got;
          ASSERT_TRUE(ism::CarriedReader::make(*file, cols.size(), c).cells(0, nrow + 5, got));
          for (std::uint64_t row = 0; row < nrow; ++row, ++k)
            EXPECT_TRUE(std::ranges::equal(got[row], stored[k])) << c << " " << row;
          // New rows of the undecoded columns repeat the last value.
          if (!ism::carried_column(cols[c])) continue;
          for (std::uint64_t row = nrow; row < nrow + 5; ++row)
            EXPECT_TRUE(std::ranges::equal(got[row], stored[k - 1])) << c << " " << row;
        }
        ++updated;
        continue;
      }
      Values want = read(cols, nrow, t->big_endian);

      // The first column's middle row gets its last row's value, and 5 rows
      // are added.
      const std::uint64_t mid = nrow / 2;
      auto cell = ssm::encode_scalar_cell(t->big_endian, 0, cols[0].data_type, want[0][nrow - 1]);
      ASSERT_TRUE(cell);
      Changes changes(cols.size());
      changes[0].push_back({mid, *cell});
      // The check runs first and leaves the file alone, so the real update starts from the same
      // rows and must give the same answer.
      for (const bool check_only : {true, false}) {
        auto r = update(cols, nrow, nrow + 5, changes, check_only, t->big_endian);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(*r);
      }
      want[0][mid] = want[0][nrow - 1];
      for (std::size_t c = 0; c < cols.size(); ++c) {
        // New rows hold the default as the column's type stores it.
        auto d = ssm::encode_scalar_cell(t->big_endian, 0, cols[c].data_type,
                                         cols[c].kind.default_value());
        ASSERT_TRUE(d);
        auto v = ssm::decode_scalar(*d, cols[c], t->big_endian);
        ASSERT_TRUE(v);
        // Lengthens the column by the 5 new rows and leaves the stored ones as they are.
        want[c].resize(nrow + 5, *v);
      }
      EXPECT_EQ(read(cols, nrow + 5, t->big_endian), want);
      ++updated;
    }
  }
  // Without this, a corpus that holds no such files would pass without testing anything.
  EXPECT_GT(updated, 0);
}

}  // namespace
}  // namespace tessaryl::grow
