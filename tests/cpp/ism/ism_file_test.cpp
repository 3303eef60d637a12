/*
 * Checks IncrementalStMan data files in both directions: decoding bytes built by hand, and
 * encoding bytes that are then inspected or read back. Most reading tests start from a FileSpec,
 * whose image() lays out header, buckets and index; the fixture writes that image as table.f<seq>
 * in a temporary directory, opens it as an IsmFile and reads cells directly or through an
 * IsmColumnReader. Bad-input tests spoil one part of the spec, or overwrite bytes of a finished
 * image, and expect an error rather than a value. Encoder tests compare exact byte positions or
 * compare with a second encoding or decoding. The last test reads real tables from a corpus and
 * skips itself when there is none.
 */
#include "core/ism/ism_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/datafile/buffer.hpp"
#include "core/ism/carried.hpp"
#include "core/ism/column_reader.hpp"
#include "core/ism/encode.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/objstream/writer.hpp"
#include "core/ssm/encode.hpp"
#include "core/table/table_dat.hpp"
#include "testing/corpus.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::ism {
namespace {

namespace fs = std::filesystem;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using ByteVec = std::vector<std::byte>;

// Column description for the reading tests. The kind is scalar, so a test that needs another kind,
// such as ColumnsAnIsmCannotRead, has to overwrite it afterwards.
ColumnDesc scalar(const char* name, DataType t) {
  ColumnDesc c;
  c.name = name;
  c.dm_type = c.dm_group = "IncrementalStMan";
  c.data_type = t;
  c.kind = ColumnKind::scalar(RecordValue());
  return c;
}

// Bytes of one number in the requested byte order. The last argument of objstream::store, like
// that of objstream::load, means little-endian, which is why the big-endian flag is negated here
// and why tests on little-endian images pass true.
template <class T>
ByteVec num(T v, bool big_endian) {
  ByteVec out(sizeof(T));
  objstream::store<T>(out.data(), v, !big_endian);
  return out;
}

// Stored form of a scalar of any type chosen at run time, where num needs the type at compile
// time. A failed encoding throws, because the ASSERT macros of GoogleTest only work in functions
// returning void; the exception makes the calling test fail.
ByteVec cell(DataType t, const RecordValue& v, bool big_endian) {
  auto c = ssm::encode_scalar_cell(big_endian, 0, t, v);
  if (!c) throw std::runtime_error(c.error().message());
  return *c;
}

// --- Building files by the format rules ------------------------------------------

struct Run {
  // Row number counted from the first row of the bucket, not of the table. In a bucket that starts
  // at table row 10, row 2 here means table row 12. The value holds until the next run of the same
  // column begins.
  std::uint64_t row;
  ByteVec value;
  std::optional<std::uint32_t> offset = std::nullopt;  // default: where the value was put
};

// One bucket: per column its runs. Values are laid out column after column
// (readers must not care), then the index; word 0 as given when set.
struct BucketSpec {
  std::vector<std::vector<Run>> columns;
  // Chooses 64-bit instead of 32-bit row numbers in the bucket's index and sets bit 0x10000000 of
  // word 0 to announce it. Value offsets stay 32 bits wide either way.
  bool wide_rows = false;
  // Replaces the whole computed word, wide-row bit included. The index itself is still written
  // directly after the values, so a given word can point away from it.
  std::optional<std::uint32_t> word0;

  // Writes word 0, the values, then for each column a run count, its row numbers and its value
  // offsets. The spec must fit in bucket_size, since the writes go through raw pointers; unused
  // bytes at the end stay zero. With an Int run and two Double runs the values take 4 + 16 bytes,
  // word 0 is 24, and the index takes 12 + 20 bytes, so 56 bytes are used.
  ByteVec bytes(std::uint32_t bucket_size, bool be) const {
    ByteVec b(bucket_size);
    // Position of the next byte to write, from the bucket start. Values begin behind the 4 bytes
    // of word 0, and that word can only be filled in once this position has passed the last value.
    std::uint64_t at = 4;
    std::vector<std::vector<std::uint32_t>> offsets(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      for (const Run& r : columns[c]) {
        // Stored offsets count from the end of word 0, hence the 4 taken off: the first value, at
        // bucket byte 4, has offset 0. An offset given in the run changes only the index entry;
        // the value is still put in its normal place.
        offsets[c].push_back(r.offset.value_or(static_cast<std::uint32_t>(at - 4)));
        std::memcpy(b.data() + at, r.value.data(), r.value.size());
        at += r.value.size();
      }
    }
    // The index starts where the values stop, so the position reached is the index offset. The
    // high bit shares the word with it, and a reader has to mask it off: 8 with wide rows is
    // stored as 0x10000008.
    std::uint32_t w0 = static_cast<std::uint32_t>(at) | (wide_rows ? 0x10000000u : 0u);
    objstream::store<std::uint32_t>(b.data(), word0.value_or(w0), !be);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      objstream::store<std::uint32_t>(b.data() + at, static_cast<std::uint32_t>(columns[c].size()),
                                      !be);
      at += 4;
      for (const Run& r : columns[c]) {
        if (wide_rows) {
          objstream::store<std::uint64_t>(b.data() + at, r.row, !be);
          at += 8;
        } else {
          objstream::store<std::uint32_t>(b.data() + at, static_cast<std::uint32_t>(r.row), !be);
          at += 4;
        }
      }
      // All row numbers of a column come first and all its offsets after them, not pairs, so this
      // needs a second loop over the runs.
      for (std::uint32_t o : offsets[c]) {
        objstream::store<std::uint32_t>(b.data() + at, o, !be);
        at += 4;
      }
    }
    return b;
  }
};

// Description of a whole data file. The defaults give a valid file without rows' data, and a test
// changes only the fields it is about. The optional fields let a stored count or flag contradict
// the real contents, while leaving them unset keeps the file consistent.
struct FileSpec {
  bool big_endian = false;
  std::uint32_t version = 5;
  std::optional<std::uint8_t> flag;  // default: the file's byte order
  std::uint32_t bucket_size = 128;
  std::optional<std::uint32_t> nr_buckets;  // default: buckets.size()
  // Distinct values, as with first_free below, so that header words read in the wrong order show
  // up in the comparison in WordsAndIndexRead.
  std::uint32_t cache_size = 7, unique_nr = 8, nr_free = 9;
  std::int32_t first_free = -5;
  // Buckets in the order they lie in the file; a bucket's place in this vector is the number that
  // bucket_numbers refers to.
  std::vector<BucketSpec> buckets;
  // Setting this does not change the bucket count in the header, which still comes from nr_buckets
  // or from the size of buckets. For the index to be found, the length must equal that count times
  // bucket_size.
  std::optional<ByteVec> raw_buckets;  // instead of the buckets' bytes
  // First table row of each index entry, plus one closing value that is the row after the last. A
  // consistent file therefore has one more element here than in bucket_numbers: {0, 10, 25} with
  // two buckets covers rows 0-9 and 10-24.
  std::vector<std::uint64_t> row_starts;
  std::vector<std::uint32_t> bucket_numbers;
  std::uint32_t index_version = 1;
  // Number of index entries declared as used. By default it equals the length of bucket_numbers;
  // UsedBucketNumbers shows what a different count does.
  std::optional<std::uint32_t> nused;
  std::string header_type = kHeaderType;
  std::string index_type = kIndexType;
  std::string block_type = kBlockType;

  // Builds the complete file: the header object, padding to byte 512, the buckets back to back,
  // then the index object. The index has no stored position; it follows from the header as 512 +
  // number of buckets * bucket size. That is 768 for two buckets of 128 bytes, so a wrong count or
  // size in the header makes a reader look elsewhere.
  ByteVec image() const {
    objstream::Writer w(!big_endian);
    w.put_magic();
    w.put_object_start(header_type, version);
    // The byte-order flag exists only from version 5 on. In a version 4 file every later word sits
    // one byte earlier, and the byte order has to come from the table.
    if (version > 4) w.put_u8(flag.value_or(big_endian ? 1 : 0));
    w.put_u32(bucket_size);
    w.put_u32(nr_buckets.value_or(static_cast<std::uint32_t>(buckets.size())));
    w.put_u32(cache_size);
    w.put_u32(unique_nr);
    w.put_u32(nr_free);
    w.put_i32(first_free);
    w.put_object_end();
    ByteVec out = std::move(w).take();
    // Buckets start at byte 512 whatever the length of the header object, and the padding is
    // zeros.
    out.resize(512);
    if (raw_buckets) out.insert(out.end(), raw_buckets->begin(), raw_buckets->end());
    for (const BucketSpec& b : raw_buckets ? std::vector<BucketSpec>{} : buckets) {
      const ByteVec bytes = b.bytes(bucket_size, big_endian);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    // The index is an object stream of its own, with its own magic and length, so it gets a
    // separate writer.
    objstream::Writer x(!big_endian);
    x.put_magic();
    x.put_object_start(index_type, index_version);
    x.put_u32(nused.value_or(static_cast<std::uint32_t>(bucket_numbers.size())));
    x.put_object_start(block_type, 1);
    x.put_u32(static_cast<std::uint32_t>(row_starts.size()));
    for (std::uint64_t s : row_starts) {
      // From index version 2 on, the row starts are 64 bits wide. With version 1 a larger start
      // would be cut to its low 32 bits here, so a spec with such rows must set index_version.
      if (index_version >= 2)
        x.put_u64(s);
      else
        x.put_u32(static_cast<std::uint32_t>(s));
    }
    x.put_object_end();
    // Uses the fixed type name, unlike the first block, so changing block_type spoils the
    // row-start block alone.
    x.put_object_start(kBlockType, 1);
    x.put_u32(static_cast<std::uint32_t>(bucket_numbers.size()));
    for (std::uint32_t b : bucket_numbers) x.put_u32(b);
    x.put_object_end();
    x.put_object_end();
    const ByteVec ix = std::move(x).take();
    out.insert(out.end(), ix.begin(), ix.end());
    return out;
  }
};

// An Int column holding `v` for rows 0-9 and `w` from row 10, over two
// buckets: entry 0 rows 0-9 (bucket 1), entry 1 rows 10-24 (bucket 0).
// A second (Double) column changes at rows 0, 3 and 12.
FileSpec two_bucket_file(bool be, std::int32_t v = 5, std::int32_t w = 6) {
  // The buckets are stored in the reverse of their row order, and bucket_numbers {1, 0} puts them
  // right. A reader that took buckets in file order would return the values of the later rows
  // first.
  FileSpec f;
  f.big_endian = be;
  BucketSpec first, second;
  first.columns = {{{0, num<std::int32_t>(v, be)}},
                   {{0, num<double>(0.5, be)}, {3, num<double>(1.5, be)}}};
  // Row numbers restart at 0 in each bucket, and each bucket begins with a run for every column.
  // So the value 1.5, which already holds from row 3, is stored again here, and the change at
  // table row 12 appears as row 2.
  second.columns = {{{0, num<std::int32_t>(w, be)}},
                    {{0, num<double>(1.5, be)}, {2, num<double>(2.5, be)}}};
  f.buckets = {second, first};
  f.row_starts = {0, 10, 25};
  f.bucket_numbers = {1, 0};
  return f;
}

// Values the Int column of two_bucket_file must give for its 25 rows; the arguments have to match
// those passed to that function.
std::vector<RecordValue> expected_int(std::int32_t v = 5, std::int32_t w = 6) {
  std::vector<RecordValue> out;
  for (int r = 0; r < 25; ++r) out.emplace_back(r < 10 ? v : w);
  return out;
}

// Values of the Double column, with the repeated 1.5 at the bucket boundary merged into one
// stretch of rows 3-11.
std::vector<RecordValue> expected_double() {
  std::vector<RecordValue> out;
  for (int r = 0; r < 25; ++r) out.emplace_back(r < 3 ? 0.5 : r < 12 ? 1.5 : 2.5);
  return out;
}

// Gives each test its own directory for data files. Opening with the same seq writes to the same
// file name, so a test that keeps files of two kinds apart, like EveryTypeInBothByteOrders, uses
// different numbers.
class IsmFileTest : public ::testing::Test {
 protected:
  Result<IsmFile, IsmError> open(const ByteVec& bytes, bool table_be, std::uint32_t seq = 0) {
    write(bytes, seq);
    return IsmFile::open(dir_.path(), seq, table_be);
  }
  // Takes the file's real byte order as the table's. A spec whose flag says otherwise therefore
  // produces a mismatch between file and table.
  Result<IsmFile, IsmError> open(const FileSpec& f) { return open(f.image(), f.big_endian); }
  void write(const ByteVec& bytes, std::uint32_t seq = 0) {
    testing::write_file(
        dir_.path() / fmt::format("table.f{}", seq),
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  testing::TempDir dir_;
};

// --- Header ------------------------------------------------------------------------

struct HeaderCase {
  const char* name;
  std::uint32_t version;
  bool big_endian;
};

// Runs the same file through header versions with and without the flag byte. For version 4 the
// expected byte order can only come from the table argument of open.
class HeaderVersions : public IsmFileTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderVersions, WordsAndIndexRead) {
  FileSpec f = two_bucket_file(GetParam().big_endian);
  f.version = GetParam().version;
  auto file = open(f);
  ASSERT_TRUE(file) << file.error().message();
  const IsmHeader want{GetParam().version, GetParam().big_endian, 128, 2, 7, 8, 9, -5};
  EXPECT_EQ(file->header(), want);
  EXPECT_EQ(file->index().row_starts, (std::vector<std::uint64_t>{0, 10, 25}));
  EXPECT_EQ(file->index().bucket_numbers, (std::vector<std::uint32_t>{1, 0}));
  auto reader = IsmColumnReader::make(*file, scalar("A", DataType::Int), 0);
  ASSERT_TRUE(reader);
  auto values = reader->read(0, 25);
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(*values, expected_int());
}

INSTANTIATE_TEST_SUITE_P(Ism, HeaderVersions,
                         ::testing::Values(HeaderCase{"v4_without_flag_le", 4, false},
                                           HeaderCase{"v4_without_flag_be", 4, true},
                                           HeaderCase{"v5_le", 5, false},
                                           HeaderCase{"v5_be", 5, true},
                                           HeaderCase{"v9_any_version", 9, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IsmFileTest, FlagDisagreeingWithTableFails) {
  FileSpec f = two_bucket_file(false);
  f.flag = 1;
  auto file = open(f);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), IsmError::Kind::EndianMismatch);
  EXPECT_EQ(file.error().message(), "data file endian flag true does not match table flag false");
  // Only the lowest bit of the flag byte counts.
  f.flag = 2;
  EXPECT_TRUE(open(f));
}

struct OpenErrorCase {
  const char* name;
  // A plain function pointer, so the lambdas in the case list must not capture. It receives the
  // valid two-bucket file and alters it before the image is built.
  void (*spoil)(FileSpec&);
  IsmError::Kind kind;
  const char* message;  // empty: not compared
};

class OpenErrors : public IsmFileTest, public ::testing::WithParamInterface<OpenErrorCase> {};

TEST_P(OpenErrors, Refused) {
  FileSpec f = two_bucket_file(false);
  GetParam().spoil(f);
  auto file = open(f);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), GetParam().kind) << file.error().message();
  if (*GetParam().message) {
    EXPECT_EQ(file.error().message(), GetParam().message);
  }
}

// The count and size cases move the place where the index is expected. The good file has 858 bytes
// with the index at 768; three buckets would put it at 512 + 3 * 128 = 896, past the end. With
// 0xffffffff buckets the product exceeds 32 bits and must not wrap back into the file.
INSTANTIATE_TEST_SUITE_P(
    Ism, OpenErrors,
    ::testing::Values(
        OpenErrorCase{"header_name", [](FileSpec& f) { f.header_type = "StandardStMan"; },
                      IsmError::Kind::UnexpectedType,
                      "unexpected object type \"StandardStMan\", expected \"IncrementalStMan\""},
        OpenErrorCase{"block_name", [](FileSpec& f) { f.block_type = "Blo\"ck"; },
                      IsmError::Kind::UnexpectedType,
                      "unexpected object type \"Blo\\\"ck\", expected \"Block\""},
        OpenErrorCase{"index_name", [](FileSpec& f) { f.index_type = "SSMIndex"; },
                      IsmError::Kind::ObjectStream, ""},
        // The index is looked for past buckets the file does not have.
        OpenErrorCase{"more_buckets_than_file", [](FileSpec& f) { f.nr_buckets = 3; },
                      IsmError::Kind::ObjectStream, ""},
        OpenErrorCase{"huge_bucket_count", [](FileSpec& f) { f.nr_buckets = 0xffffffff; },
                      IsmError::Kind::ObjectStream, ""},
        OpenErrorCase{"huge_bucket_size",
                      [](FileSpec& f) {
                        // The raw bytes go with this size: without them image() would build each
                        // bucket at its declared size and allocate about 4 GiB apiece.
                        f.bucket_size = 0xffffffff;
                        f.raw_buckets = ByteVec(256);
                      },
                      IsmError::Kind::ObjectStream, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IsmFileTest, MissingFileNamesThePath) {
  // No file was written for number 3, and the number appears in the expected path as table.f3.
  auto file = IsmFile::open(dir_.path(), 3, false);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), IsmError::Kind::File);
  EXPECT_EQ(file.error().message(),
            (dir_.path() / "table.f3").string() + ": No such file or directory");
}

// Row-start and bucket blocks whose counts promise more than the file holds
// are refused before anything is allocated.
TEST_F(IsmFileTest, HugeBlockCountsAreTruncation) {
  // The two count positions are worked out by hand from the object layout: 768 + 45 = 813 for the
  // row starts and 813 + 33 = 846 for the bucket numbers. The asserts below check that the known
  // counts 3 and 2 are really there, so a change in layout stops the test instead of letting it
  // corrupt some other word.
  const ByteVec good = two_bucket_file(false).image();
  const std::size_t index_at = 512 + 2 * 128;
  // magic, length, "ISMIndex", version, nused, Block length, "Block", version
  const std::size_t row_count_at = index_at + 4 + 4 + 12 + 4 + 4 + 4 + 9 + 4;
  ASSERT_EQ(objstream::load<std::uint32_t>(good.data() + row_count_at, true), 3u);
  const std::size_t bucket_count_at = row_count_at + 4 + 3 * 4 + 4 + 9 + 4;
  ASSERT_EQ(objstream::load<std::uint32_t>(good.data() + bucket_count_at, true), 2u);
  for (std::size_t at : {row_count_at, bucket_count_at}) {
    ByteVec bad = good;
    objstream::store<std::uint32_t>(bad.data() + at, 0xfffffff0u, true);
    auto file = open(bad, false);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), IsmError::Kind::ObjectStream);
  }
}

// Every proper prefix of a file is refused or reads without a crash.
TEST_F(IsmFileTest, TruncationSweep) {
  const ByteVec good = two_bucket_file(false).image();
  // Starts with the empty file and stops one byte short of the whole, so cuts fall within the
  // header, the buckets and the index.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto file = open(ByteVec(good.begin(), good.begin() + n), false);
    // The index is at the end, so every cut breaks it.
    EXPECT_FALSE(file) << "prefix of " << n << " bytes";
  }
}

// --- Index -------------------------------------------------------------------------

TEST(IsmIndex, BucketFor) {
  // Entry i covers rows from start i up to, but not including, start i + 1. A result holds the row
  // within the bucket, the bucket number and the number of rows of the entry: row 249 lies 149
  // rows into the entry that begins at 100 and has 150 rows. The closing start, 250, belongs to no
  // entry.
  const IsmIndex ix{{0, 100, 250}, {0, 1}};
  struct Case {
    std::uint64_t row;
    std::optional<BucketEntry> want;
  };
  const Case cases[] = {
      {0, BucketEntry{0, 0, 100}},   {99, BucketEntry{99, 0, 100}},
      {100, BucketEntry{0, 1, 150}}, {249, BucketEntry{149, 1, 150}},
      {250, std::nullopt},           {~std::uint64_t{0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ix.bucket_for(c.row), c.want) << "row " << c.row;

  EXPECT_EQ((IsmIndex{{}, {}}).bucket_for(0), std::nullopt);
  EXPECT_EQ((IsmIndex{{0}, {}}).bucket_for(0), std::nullopt);
  // A start above row 0 leaves the first rows uncovered.
  EXPECT_EQ((IsmIndex{{5, 10}, {3}}).bucket_for(4), std::nullopt);
  EXPECT_EQ((IsmIndex{{5, 10}, {3}}).bucket_for(5), (BucketEntry{0, 3, 5}));
  // More starts than buckets: only entries with a bucket count.
  EXPECT_EQ((IsmIndex{{0, 10, 20}, {3}}).bucket_for(15), std::nullopt);
  // Starts that go backwards: the entry they end covers nothing.
  EXPECT_EQ((IsmIndex{{0, 10, 5}, {3, 4}}).bucket_for(7), (BucketEntry{7, 3, 10}));
  EXPECT_EQ((IsmIndex{{0, 10, 5}, {3, 4}}).bucket_for(12), std::nullopt);
}

TEST_F(IsmFileTest, UsedBucketNumbers) {
  struct Case {
    std::uint32_t nused;
    std::vector<std::uint32_t> want;
  };
  // Only the first nused bucket numbers are kept, and a count above the stored number keeps them
  // all. The row starts are not shortened along with them, so the two lists may differ by more
  // than one in length.
  for (const Case& c : {Case{1, {1}}, Case{2, {1, 0}}, Case{5, {1, 0}}, Case{0, {}}}) {
    FileSpec f = two_bucket_file(false);
    f.nused = c.nused;
    auto file = open(f);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->index().bucket_numbers, c.want) << "nused " << c.nused;
    EXPECT_EQ(file->index().row_starts.size(), 3u);
  }
}

TEST_F(IsmFileTest, IndexVersion2HasUint64Starts) {
  FileSpec f = two_bucket_file(true);
  f.index_version = 2;
  // The last entry now runs from row 10 to 2^33 - 1 with an unchanged bucket. Reading that last
  // row still gives 6, because a column's final run has no end of its own and lasts as long as the
  // entry does.
  f.row_starts = {0, 10, std::uint64_t{1} << 33};
  auto file = open(f);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->index().row_starts.back(), std::uint64_t{1} << 33);
  auto v = file->read_cell(scalar("A", DataType::Int), 0, (std::uint64_t{1} << 33) - 1);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, RecordValue(std::int32_t{6}));
}

TEST_F(IsmFileTest, EmptyFileCoversNoRow) {
  FileSpec f;
  // A file without rows still has one start, the closing one, and no bucket. Reading zero rows
  // from it succeeds with an empty result; asking for one row is an error.
  f.row_starts = {0};
  auto file = open(f);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->index().bucket_for(0), std::nullopt);
  auto reader = IsmColumnReader::make(*file, scalar("A", DataType::Int), 0);
  ASSERT_TRUE(reader);
  auto none = reader->read(0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto one = reader->read(0, 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), IsmError::Kind::RowNotCovered);
}

// --- Cells -------------------------------------------------------------------------

TEST_F(IsmFileTest, ColumnIndexOfEachColumn) {
  auto file = open(two_bucket_file(false));
  ASSERT_TRUE(file);
  // Bucket 1 in the file is the one for rows 0-9, and column 1 is the Double. Its offsets begin at
  // 4 because the Int value occupies the first 4 bytes of the value area.
  auto ci = file->column_index(1, 1);
  ASSERT_TRUE(ci) << ci.error().message();
  EXPECT_EQ(ci->rows, (std::vector<std::uint64_t>{0, 3}));
  // Values are laid out column after column: the Int first.
  EXPECT_EQ(ci->offsets, (std::vector<std::uint32_t>{4, 12}));
  EXPECT_EQ(ci->run_for(0), 0u);
  EXPECT_EQ(ci->run_for(2), 0u);
  EXPECT_EQ(ci->run_for(3), 1u);
  // A column index knows nothing of the bucket's row count, so a row far beyond it still falls in
  // the last run. Limiting rows to the bucket is the job of the file index.
  EXPECT_EQ(ci->run_for(1000), 1u);
}

// One walk of a bucket's index gives each column's runs as column_index does,
// and the end of the value area (where word 0 puts the index, less 4); run
// lists beyond the manager's columns are refused alike.
TEST_F(IsmFileTest, ColumnIndexesOfAllColumnsAtOnce) {
  auto file = open(two_bucket_file(false));
  ASSERT_TRUE(file);
  for (std::uint32_t bucket : {0u, 1u}) {
    // The caller supplies the number of columns, as 2 here. With 0 columns the result is empty but
    // valid, and with far too many the walk leaves the bucket and is reported as corrupt.
    auto all = file->column_indexes(bucket, 2);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->columns.size(), 2u);
    for (std::uint32_t c = 0; c < 2; ++c) EXPECT_EQ(all->columns[c], *file->column_index(bucket, c));
    auto b = file->bucket_bytes(bucket);
    ASSERT_TRUE(b);
    const auto word0 = objstream::load<std::uint32_t>(b->data(), true);
    EXPECT_EQ(all->area_end, (word0 & kIndexOffsetMask) - 4);
  }
  auto none = file->column_indexes(0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->columns.empty());
  auto beyond = file->column_indexes(0, 1000000);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), IsmError::Kind::CorruptBucket);
}

// Every (start, count) of both columns reads the same values as one cell at a
// time, across the bucket boundary and the run changes.
TEST_F(IsmFileTest, RunsAcrossBuckets) {
  for (bool be : {false, true}) {
    auto file = open(two_bucket_file(be));
    ASSERT_TRUE(file);
    struct Col {
      ColumnDesc desc;
      std::uint32_t position;
      std::vector<RecordValue> want;
    };
    for (const Col& c : {Col{scalar("A", DataType::Int), 0, expected_int()},
                         Col{scalar("B", DataType::Double), 1, expected_double()}}) {
      auto reader = IsmColumnReader::make(*file, c.desc, c.position);
      ASSERT_TRUE(reader);
      // Start 25 with count 0 is included: an empty read directly behind the last row is valid.
      // Together that makes 351 ranges for each column and byte order.
      for (std::uint64_t start = 0; start <= 25; ++start) {
        for (std::uint64_t count = 0; start + count <= 25; ++count) {
          auto got = reader->read(start, count);
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(*got, std::vector<RecordValue>(c.want.begin() + start,
                                                   c.want.begin() + start + count))
              << "start " << start << " count " << count;
        }
        if (start < 25) {
          auto one = reader->cell(start);
          ASSERT_TRUE(one);
          EXPECT_EQ(*one, c.want[start]);
        }
      }
    }
  }
}

TEST_F(IsmFileTest, CopyCellsGivesNativeNumbers) {
  // Big-endian storage and values with unequal bytes make a missed or doubled byte swap visible.
  auto file = open(two_bucket_file(true, -7, 1 << 20));
  ASSERT_TRUE(file);
  auto reader = IsmColumnReader::make(*file, scalar("A", DataType::Int), 0);
  ASSERT_TRUE(reader);
  std::vector<std::int32_t> out(20);
  // The number of cells follows from the size of the output: 20 ints from row 3 are rows 3-22, so
  // the first 7 come from one bucket and the other 13 from the next.
  ASSERT_TRUE(reader->copy_cells(3, std::as_writable_bytes(std::span(out))));
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i + 3 < 10 ? -7 : 1 << 20);

  std::vector<std::byte> stored(8);
  // Eight bytes are two Int cells, rows 9 and 10, one on each side of the bucket boundary. Unlike
  // copy_cells, this call leaves them in the byte order of the file.
  ASSERT_TRUE(reader->copy_stored_cells(9, stored));
  EXPECT_EQ(ByteVec(stored.begin(), stored.begin() + 4), num<std::int32_t>(-7, true));
  EXPECT_EQ(ByteVec(stored.begin() + 4, stored.end()), num<std::int32_t>(1 << 20, true));
}

TEST_F(IsmFileTest, ReadPastTheLastRow) {
  auto file = open(two_bucket_file(false));
  ASSERT_TRUE(file);
  auto reader = IsmColumnReader::make(*file, scalar("A", DataType::Int), 0);
  ASSERT_TRUE(reader);
  auto run = reader->read(20, 10);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), IsmError::Kind::RowNotCovered);
  // The error names the first row that no bucket covers, not the start or the end of the request.
  EXPECT_EQ(run.error().row(), 25u);
  // Plain 64-bit addition of 24 and this count would wrap round to 23, an end before the start.
  auto huge = reader->read(24, ~std::uint64_t{0});  // end saturates; nothing is reserved for it
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().row(), 25u);
  auto one = reader->cell(25);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "row 25 not covered by any bucket");
}

// An index that claims far more rows than the request can be read: a read
// of all of them fails where the file does, without first allocating for
// what the index claims.
TEST_F(IsmFileTest, ClaimedRowCountIsNotAllocated) {
  FileSpec f = two_bucket_file(false);
  f.index_version = 2;
  f.row_starts = {0, 10, std::uint64_t{1} << 40};
  // The second entry points to bucket 9 of a two-bucket file. Opening succeeds all the same, since
  // a bucket number is checked only when its rows are read; the first 10 rows decode before the
  // error comes.
  f.bucket_numbers = {1, 9};
  auto file = open(f);
  ASSERT_TRUE(file);
  auto reader = IsmColumnReader::make(*file, scalar("A", DataType::Int), 0);
  ASSERT_TRUE(reader);
  auto v = reader->read(0, std::uint64_t{1} << 40);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "bucket 9 is out of range (file has 2)");
}

TEST_F(IsmFileTest, WideRowNumbers) {
  FileSpec f;
  f.big_endian = true;
  BucketSpec b;
  b.wide_rows = true;
  // One Short column with runs at rows 0 and 4. The entry has 6 rows, so the first value fills
  // four of them and the second the remaining two.
  b.columns = {{{0, num<std::int16_t>(1, true)}, {4, num<std::int16_t>(-2, true)}}};
  f.buckets = {b};
  f.row_starts = {0, 6};
  f.bucket_numbers = {0};
  auto file = open(f);
  ASSERT_TRUE(file);
  auto reader = IsmColumnReader::make(*file, scalar("S", DataType::Short), 0);
  ASSERT_TRUE(reader);
  auto v = reader->read(0, 6);
  ASSERT_TRUE(v) << v.error().message();
  const std::vector<RecordValue> want{std::int16_t{1}, std::int16_t{1},  std::int16_t{1},
                                      std::int16_t{1}, std::int16_t{-2}, std::int16_t{-2}};
  EXPECT_EQ(*v, want);
}

// One value of every type in each byte order, built from the format rules,
// reads as the same value.
TEST_F(IsmFileTest, EveryTypeInBothByteOrders) {
  const std::vector<std::pair<DataType, RecordValue>> cols = {
      {DataType::Bool, true},
      {DataType::Char, std::uint8_t{0x41}},
      {DataType::UChar, std::uint8_t{200}},
      {DataType::Short, std::int16_t{-1234}},
      {DataType::UShort, std::uint16_t{54321}},
      {DataType::Int, std::int32_t{-123456789}},
      {DataType::UInt, std::uint32_t{4000000000u}},
      {DataType::Float, 1.5f},
      {DataType::Double, -2.25},
      {DataType::Complex, record::Complex(1.0f, -2.0f)},
      {DataType::DComplex, record::DComplex(3.0, -4.0)},
      {DataType::Int64, std::int64_t{-1000000000000000}},
  };
  std::map<bool, std::vector<RecordValue>> read;
  for (bool be : {false, true}) {
    FileSpec f;
    f.big_endian = be;
    // The default of 128 bytes is too small here: one run for each of 12 columns needs 12 * 12 =
    // 144 bytes of index alone.
    f.bucket_size = 512;
    BucketSpec b;
    for (const auto& [t, v] : cols) b.columns.push_back({{0, cell(t, v, be)}});
    f.buckets = {b};
    f.row_starts = {0, 3};
    f.bucket_numbers = {0};
    const std::uint32_t seq = be ? 1 : 0;
    write(f.image(), seq);
    auto file = IsmFile::open(dir_.path(), seq, be);
    ASSERT_TRUE(file) << file.error().message();
    for (std::uint32_t c = 0; c < cols.size(); ++c) {
      // Row 2 is not where the run is stored; the run begins at row 0, so the value has to be
      // carried forward to be found.
      auto v = file->read_cell(scalar("C", cols[c].first), c, 2);
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, cols[c].second) << cols[c].first.name();
      read[be].push_back(*v);
    }
  }
  EXPECT_EQ(read[false], read[true]);
}

// --- Bad input ----------------------------------------------------------------------

struct CellErrorCase {
  const char* name;
  // Works on the two-bucket file like the cases for opening, but the result must still open: the
  // fault has to lie where only reading a cell meets it.
  void (*spoil)(FileSpec&);
  std::uint64_t row;
  IsmError::Kind kind;
  const char* message;  // empty: not compared
};

// The cases read the Double column at position 1. Their rows are 10 or above, which belong to
// index entry 1, stored as buckets[0] of the spec, so that is the bucket they spoil.
class CellErrors : public IsmFileTest, public ::testing::WithParamInterface<CellErrorCase> {};

TEST_P(CellErrors, Refused) {
  FileSpec f = two_bucket_file(false);
  GetParam().spoil(f);
  auto file = open(f);
  ASSERT_TRUE(file) << file.error().message();
  auto v = file->read_cell(scalar("B", DataType::Double), 1, GetParam().row);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), GetParam().kind) << v.error().message();
  if (*GetParam().message) {
    EXPECT_EQ(v.error().message(), GetParam().message);
  }
  // The run route meets the same fault.
  auto reader = IsmColumnReader::make(*file, scalar("B", DataType::Double), 1);
  ASSERT_TRUE(reader);
  // The range covers both entries, so it reaches the spoiled bucket after reading the good one.
  auto run = reader->read(0, 25);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), GetParam().kind);
}

// Table row 13 is row 3 of its bucket and uses the second run, which starts at row 2. An offset of
// 117 puts that value at byte 121, so its 8 bytes end at 129, one past the bucket of 128. An
// offset of 0xfffffffc plus the 4 bytes of word 0 is exactly 2^32, which in 32-bit arithmetic
// would wrap to 0 and look like a valid position. An index offset of 2 would lie inside word 0
// itself.
INSTANTIATE_TEST_SUITE_P(
    Ism, CellErrors,
    ::testing::Values(
        CellErrorCase{"bucket_beyond_file",
                      [](FileSpec& f) {
                        f.bucket_numbers = {1, 7};
                      },
                      12, IsmError::Kind::BucketOutOfRange,
                      "bucket 7 is out of range (file has 2)"},
        CellErrorCase{
            "first_run_after_row", [](FileSpec& f) { f.buckets[0].columns[1][0].row = 1; }, 10,
            IsmError::Kind::NoData, "column 1 of the IncrementalStMan has no data for row 10"},
        CellErrorCase{"value_past_bucket_end",
                      [](FileSpec& f) { f.buckets[0].columns[1][1].offset = 128 - 4 - 7; }, 13,
                      IsmError::Kind::NoData,
                      "column 1 of the IncrementalStMan has no data for row 13"},
        CellErrorCase{"index_offset_past_bucket",
                      [](FileSpec& f) { f.buckets[0].word0 = 0x0ffffff0; }, 12,
                      IsmError::Kind::CorruptBucket, ""},
        CellErrorCase{"index_offset_in_word0", [](FileSpec& f) { f.buckets[0].word0 = 2; }, 12,
                      IsmError::Kind::CorruptBucket, ""},
        CellErrorCase{"runs_out_of_order",
                      [](FileSpec& f) {
                        // Gives the runs the row numbers 1 and 0. Runs must be in ascending row
                        // order, and a list that goes backwards counts as corruption, not as
                        // missing data.
                        f.buckets[0].columns[1][1].row = 0;
                        f.buckets[0].columns[1][0].row = 1;
                      },
                      12, IsmError::Kind::CorruptBucket, ""},
        CellErrorCase{"value_offset_wraps",
                      [](FileSpec& f) { f.buckets[0].columns[1][1].offset = 0xfffffffc; }, 13,
                      IsmError::Kind::NoData, ""},
        CellErrorCase{"bucket_size_below_word0",
                      [](FileSpec& f) {
                        // Three bytes cannot hold word 0. The six raw bytes are two such buckets,
                        // which keeps the index where the header implies, so the file opens and
                        // only the cell read fails.
                        f.bucket_size = 3;
                        f.raw_buckets = ByteVec(6);
                      },
                      12, IsmError::Kind::CorruptBucket, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Run counts that the bucket cannot hold, for the requested column and for a
// column skipped on the way, including counts whose byte size would wrap.
TEST_F(IsmFileTest, CorruptRunCounts) {
  const ByteVec good = two_bucket_file(false).image();
  // Bucket 0 holds entry 1: the Int (4 bytes) and two Doubles, then the index.
  const std::size_t index_at = 512 + 4 + 4 + 16;
  ASSERT_EQ(objstream::load<std::uint32_t>(good.data() + 512, true), index_at - 512);
  const std::size_t second_count_at = index_at + 4 + 4 + 4;
  ASSERT_EQ(objstream::load<std::uint32_t>(good.data() + second_count_at, true), 2u);
  for (std::size_t at : {index_at, second_count_at}) {
    // A run costs 8 bytes of index. For the first column they start at bucket byte 28, where 12
    // runs end at 124 and 13 would end at 132, past 128. For 0x40000000 runs the 4-byte row
    // numbers alone take 2^32 bytes, which 32-bit arithmetic would turn into 0.
    for (std::uint32_t count : {13u, 0x40000000u, 0xffffffffu}) {
      ByteVec bad = good;
      objstream::store<std::uint32_t>(bad.data() + at, count, true);
      auto file = open(bad, false);
      ASSERT_TRUE(file);
      auto v = file->read_cell(scalar("B", DataType::Double), 1, 12);
      ASSERT_FALSE(v) << at << " " << count;
      EXPECT_EQ(v.error().kind(), IsmError::Kind::CorruptBucket) << v.error().message();
    }
  }
  // A column position beyond the manager's columns runs off the index.
  auto file = open(good, false);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->column_index(0, 1000000));
}

TEST_F(IsmFileTest, ColumnsAnIsmCannotRead) {
  auto file = open(two_bucket_file(false));
  ASSERT_TRUE(file);
  ColumnDesc str = scalar("S", DataType::String);
  ColumnDesc arr = scalar("A", DataType::Int);
  arr.kind = ColumnKind::array();
  const std::pair<ColumnDesc, const char*> cases[] = {
      {str, "IncrementalStMan strings are not supported yet"},
      {arr, "column A is not a scalar IncrementalStMan column"},
  };
  // Both ways of reading, a single cell and a column reader, must refuse the column with the same
  // message. The reader refuses when it is made, before a row is asked for.
  for (const auto& [col, message] : cases) {
    auto v = file->read_cell(col, 0, 0);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), message);
    auto reader = IsmColumnReader::make(*file, col, 0);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(), message);
  }
}

// Every byte of a small file set to each of a few values: opening and reading
// every column end in values or errors.
TEST_F(IsmFileTest, ByteCorruptionSweep) {
  const ByteVec good = two_bucket_file(false).image();
  const ColumnDesc cols[] = {scalar("A", DataType::Int), scalar("B", DataType::Double)};
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (std::uint8_t value : {0x00, 0x10, 0x7f, 0xff}) {
      ByteVec bad = good;
      bad[at] = std::byte{value};
      auto file = open(bad, false);
      // Refusing to open is an acceptable outcome. When the file does open, making a reader must
      // still succeed, and the results of the reads are dropped because a value and an error are
      // both allowed.
      if (!file) continue;
      for (std::uint32_t c = 0; c < 2; ++c) {
        auto reader = IsmColumnReader::make(*file, cols[c], c);
        ASSERT_TRUE(reader);
        (void)reader->read(0, 30);
        // Steps through rows 0 to 25, where the last is one past the valid rows; the range read
        // above likewise asks for 30 rows where the intact file has 25.
        for (std::uint64_t r = 0; r < 26; r += 5) (void)reader->cell(r);
      }
    }
  }
}

// --- Encoders ------------------------------------------------------------------------

ByteVec int_cells(std::initializer_list<std::int32_t> v, bool be = false) {
  ByteVec out;
  for (std::int32_t x : v) {
    const ByteVec b = num(x, be);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Reads a word at a byte position of an encoded bucket or index; it does not check the position
// against the length.
std::uint32_t u32(const ByteVec& b, std::size_t at, bool be = false) {
  return objstream::load<std::uint32_t>(b.data() + at, !be);
}

TEST(IsmEncode, BucketRunsAndValueArea) {
  // A row starts a new run only if its value differs from the row before. The last 7 therefore
  // gets a third run and is stored again, although the same value is already in the bucket. The 12
  // bytes of values put the index at 16, and it ends at 44, after which the bucket must be zero.
  const ByteVec cells = int_cells({7, 7, 9, 7});
  const ColumnCells col{cells, 4};
  auto b = encode_ism_bucket(false, 64, 4, std::span(&col, 1));
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 64u);
  EXPECT_EQ(u32(*b, 0), 4u + 12u);  // value area of 12 bytes
  EXPECT_EQ(u32(*b, 16), 3u);       // three runs
  EXPECT_EQ((std::vector<std::uint32_t>{u32(*b, 20), u32(*b, 24), u32(*b, 28)}),
            (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ((std::vector<std::uint32_t>{u32(*b, 32), u32(*b, 36), u32(*b, 40)}),
            (std::vector<std::uint32_t>{0, 4, 8}));
  EXPECT_EQ(static_cast<std::int32_t>(u32(*b, 8)), 9);
  for (std::size_t i = 44; i < 64; ++i) EXPECT_EQ(b->at(i), std::byte{0});
}

// Two columns: values interleave by row, then by column.
TEST(IsmEncode, BucketInterleavesColumnsByRow) {
  // Unlike BucketSpec, which places all values of one column before the next, the encoder places a
  // value when its row comes up. Both layouts are valid, since a reader goes by the offsets.
  const ByteVec a = int_cells({1, 1, 2}, true);
  const ByteVec c = int_cells({10, 11, 11}, true);
  const ColumnCells cols[] = {{a, 4}, {c, 4}};
  auto b = encode_ism_bucket(true, 128, 3, cols);
  ASSERT_TRUE(b);
  // Row 0: a=1, c=10; row 1: c=11; row 2: a=2.
  const std::vector<std::uint32_t> values{u32(*b, 4, true), u32(*b, 8, true), u32(*b, 12, true),
                                          u32(*b, 16, true)};
  EXPECT_EQ(values, (std::vector<std::uint32_t>{1, 10, 11, 2}));
  EXPECT_EQ(u32(*b, 0, true), 20u);
  // Column a: runs 0, 2 at offsets 0, 12; column c: runs 0, 1 at 4, 8.
  const std::vector<std::uint32_t> index{u32(*b, 20, true), u32(*b, 24, true), u32(*b, 28, true),
                                         u32(*b, 32, true), u32(*b, 36, true), u32(*b, 40, true),
                                         u32(*b, 44, true), u32(*b, 48, true), u32(*b, 52, true),
                                         u32(*b, 56, true)};
  EXPECT_EQ(index, (std::vector<std::uint32_t>{2, 0, 2, 0, 12, 2, 0, 1, 4, 8}));
}

// One scratch kept from bucket to bucket, over buckets of all distinct
// values, few runs, fewer rows and none, gives the bytes a fresh one gives,
// whatever the output held before.
TEST(IsmEncode, ScratchKeptFromBucketToBucket) {
  // Makes cells that stay the same for period rows and then change. Successive groups differ by 31
  // modulo 253, and with at most 40 rows no group repeats an earlier one, so period 1 gives all
  // distinct values. The period must not be 0, as it is a divisor.
  const auto cells_of = [](std::uint32_t width, std::uint64_t n, std::uint64_t period) {
    ByteVec out(width * n);
    for (std::uint64_t r = 0; r < n; ++r)
      for (std::uint32_t k = 0; k < width; ++k)
        out[r * width + k] = static_cast<std::byte>((r / period * 31 + k) % 253);
    return out;
  };
  for (const bool be : {false, true}) {
    for (const std::uint32_t width : {1u, 3u, 8u}) {
      BucketScratch scratch;
      // (rows, rows per run of column 0, of column 1; 0: no second column)
      const std::uint64_t shapes[][3] = {{40, 1, 0}, {40, 7, 0}, {25, 1, 3}, {40, 40, 1},
                                         {0, 1, 0},  {40, 1, 1}, {13, 2, 0}};
      for (const auto& [n, p0, p1] : shapes) {
        SCOPED_TRACE(::testing::Message()
                     << be << " width " << width << " rows " << n << " runs " << p0 << "/" << p1);
        const ByteVec a = cells_of(width, n, p0);
        // Built even when there is no second column, so a period of 0 has to be raised to 1 to
        // avoid dividing by zero.
        const ByteVec c = cells_of(4, n, std::max<std::uint64_t>(1, p1));
        std::vector<ColumnCells> cols{{a, width}};
        if (p1 != 0) cols.push_back({c, 4});
        const std::uint32_t size = 4096;
        auto fresh = encode_ism_bucket(be, size, n, cols);
        ASSERT_TRUE(fresh);
        // Filled with a nonzero byte so that any position the encoder fails to write, the unused
        // tail included, differs from the fresh bucket.
        ByteVec kept(size, std::byte{0xab});
        ASSERT_TRUE(encode_ism_bucket_into(be, kept, n, cols, scratch));
        EXPECT_EQ(kept, *fresh);
      }
    }
  }
}

TEST(IsmEncode, BucketThatDoesNotFit) {
  const ByteVec cells = int_cells({1, 2, 3, 4});
  const ColumnCells col{cells, 4};
  // 4 + 16 values + 4 + 32 index = 56.
  EXPECT_TRUE(encode_ism_bucket(false, 56, 4, std::span(&col, 1)));
  EXPECT_FALSE(encode_ism_bucket(false, 55, 4, std::span(&col, 1)));
  // Equal values take one run.
  const ByteVec same = int_cells({5, 5, 5, 5});
  const ColumnCells one{same, 4};
  // Word 0, one value and a one-run index of count, row and offset: 20 bytes that must be an exact
  // fit.
  EXPECT_TRUE(encode_ism_bucket(false, 4 + 4 + 12, 4, std::span(&one, 1)));
}

TEST(IsmEncode, IndexVersions) {
  struct Case {
    std::vector<std::uint64_t> starts;
    std::vector<std::uint32_t> buckets;
    std::uint32_t version;
  };
  // Version 1 is used as long as the starts fit in 32 bits, so 0xffffffff is the last start it can
  // hold and 2^32 needs version 2.
  const Case cases[] = {
      {{}, {}, 1},
      {{0}, {}, 1},
      {{0, 0xffffffff}, {0}, 1},
      {{0, std::uint64_t{1} << 32}, {4}, 2},
  };
  for (const Case& c : cases) {
    for (bool be : {false, true}) {
      ByteVec file(512);
      const ByteVec ix = encode_ism_index(be, c.starts, c.buckets);
      file.insert(file.end(), ix.begin(), ix.end());
      EXPECT_EQ(u32(ix, 4 + 4 + 12, be), c.version);
      auto read = read_index_bytes(file, 32768, 0, be);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->row_starts, c.starts);
      EXPECT_EQ(read->bucket_numbers, c.buckets);
    }
  }
}

TEST_F(IsmFileTest, HeaderEncodesBothVersions) {
  for (std::uint32_t version : {4u, 5u}) {
    for (bool be : {false, true}) {
      // The bucket count is 0 so that the index appended at byte 512 is found. The one byte
      // between the two expected sizes is the byte-order flag, which version 4 lacks.
      const IsmHeader h{version, be, 64, 0, 1, 2, 3, -1};
      ByteVec bytes = encode_ism_header(h);
      EXPECT_EQ(bytes.size(), version > 4 ? 57u : 56u);
      bytes.resize(512);
      const ByteVec ix = encode_ism_index(be, std::vector<std::uint64_t>{0}, {});
      bytes.insert(bytes.end(), ix.begin(), ix.end());
      auto file = open(bytes, be);
      ASSERT_TRUE(file) << file.error().message();
      EXPECT_EQ(file->header(), h);
    }
  }
}

TEST(IsmEncode, RowsPerBucket) {
  struct Case {
    std::uint64_t size, ncols, width, rows;
  };
  // The figures assume that each row changes every column, so a row costs its values plus 8 index
  // bytes per column, after 4 bytes for word 0 and 4 per column for the run counts. One column of
  // width 4 gives (32768 - 8) / 12 = 2730. The result is at least 1 even where no row fits.
  const Case cases[] = {
      {32768, 1, 4, 2730},  {32768, 1, 8, 2047}, {32768, 2, 12, 1169},
      {32768, 0, 0, 32764}, {8, 1, 4, 1},        {4, 5, 40, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rows_per_bucket(c.size, c.ncols, c.width), c.rows) << c.size << " " << c.ncols;
  // With 16-byte values a column needs 4 + 8 + 16 = 28 bytes. 1170 columns and word 0 make 32764
  // bytes, which fits; one more column makes 32792, which does not.
  EXPECT_TRUE(one_row_fits(32768, 1170, 1170 * 16));
  EXPECT_FALSE(one_row_fits(32768, 1171, 1171 * 16));
}

// --- Corpus ---------------------------------------------------------------------------

bool is_main_table(const fs::path& dir) {
  const auto root = testing::corpus_dir();
  return root && fs::equivalent(dir.parent_path(), *root);
}

// Every scalar IncrementalStMan column of the corpus reads all its rows, by
// runs and one by one, with values of its type and plausible times.
TEST(IsmCorpus, EveryColumnDecodes) {
  const std::vector<fs::path> tables = testing::corpus_tables();
  if (tables.empty()) GTEST_SKIP() << "no corpus beside the project";
  int columns_read = 0;
  int columns_refused = 0;
  for (const fs::path& dir : tables) {
    SCOPED_TRACE(dir.string());
    auto bytes = datafile::Buffer::open(dir / "table.dat");
    ASSERT_TRUE(bytes);
    auto t = table::parse_table_dat(bytes->bytes());
    ASSERT_TRUE(t) << t.error().message();
    const columnset::ColumnSet& cs = t->column_set;
    for (const auto& dm : cs.data_managers) {
      if (dm.type_name != "IncrementalStMan") continue;
      auto file = IsmFile::open(dir, dm.seq, t->big_endian);
      ASSERT_TRUE(file) << file.error().message();
      // The closing row start is the number of rows the index covers. It may be larger than the
      // row count of the table, so the check below is not for equality, and all covered rows are
      // read.
      const std::uint64_t rows = file->index().row_starts.back();
      EXPECT_GE(rows, t->nrow);
      for (std::size_t c = 0; c < cs.columns.size(); ++c) {
        // A table can have several data managers; only columns stored by the current one are in
        // this file.
        if (cs.columns[c].seq != dm.seq) continue;
        const ColumnDesc& col = t->desc.columns[c];
        SCOPED_TRACE(col.name);
        // The position among the columns of this data manager, which can differ from the column's
        // place in the table. Bucket indexes are ordered by it, so passing c instead would read
        // another column's runs.
        const auto index = cs.index_in_data_manager(c);
        ASSERT_TRUE(index);
        auto reader = IsmColumnReader::make(*file, col, static_cast<std::uint32_t>(*index));
        if (!reader) {
          // Array and String columns of other writers are refused; their
          // stored values are found for every row all the same.
          EXPECT_TRUE(reader.error().kind() == IsmError::Kind::NotScalar ||
                      reader.error().kind() == IsmError::Kind::StringsNotSupported)
              << reader.error().message();
          // The carried reader is given the number of columns in the whole file, not just the
          // position of the one it reads.
          const auto ncols = static_cast<std::uint32_t>(std::count_if(
              cs.columns.begin(), cs.columns.end(), [&](const auto& x) { return x.seq == dm.seq; }));
          std::vector<Bytes> stored;
          auto got = CarriedReader::make(*file, ncols, static_cast<std::uint32_t>(*index))
                         .cells(0, rows, stored);
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(stored.size(), rows);
          ++columns_refused;
          continue;
        }
        auto values = reader->read(0, rows);
        ASSERT_TRUE(values) << values.error().message();
        ++columns_read;
        // Char cells are decoded to unsigned bytes, whose value type is UChar, so the declared
        // type cannot be compared directly.
        const DataType want =
            col.data_type == DataType::Char ? DataType(DataType::UChar) : col.data_type;
        const bool time_like =
            col.name == "TIME" || col.name == "INTERVAL" || col.name == "EXPOSURE";
        for (std::uint64_t r = 0; r < rows; ++r) {
          const RecordValue& v = (*values)[r];
          ASSERT_EQ(v.data_type(), want) << "row " << r;
          if (time_like) {
            const double* d = v.get_if<double>();
            ASSERT_TRUE(d);
            EXPECT_TRUE(std::isfinite(*d)) << "row " << r;
            if (col.name != "TIME") {
              EXPECT_GE(*d, 0.0) << "row " << r;
            } else if (r > 0 && is_main_table(dir)) {
              EXPECT_GE(*d, *(*values)[r - 1].get_if<double>()) << "row " << r;
            }
          }
          // Reads single cells at every 97th row and at the last, which checks them against the
          // range read without repeating it cell by cell.
          if (r % 97 == 0 || r + 1 == rows) {
            auto one = reader->cell(r);
            ASSERT_TRUE(one) << one.error().message();
            EXPECT_EQ(*one, v) << "row " << r;
          }
        }
      }
    }
  }
  // Guards against a run that passes because nothing was decoded, either for want of matching
  // columns or because most of them were refused.
  EXPECT_GT(columns_read, 0);
  EXPECT_LT(columns_refused, columns_read);
}

}  // namespace
}  // namespace tessaryl::ism
