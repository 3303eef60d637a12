/*
 * Checks the bytes that the encoders produce for the file header, the index stream and its
 * buckets, scalar cells, and array elements and records. Small results are compared with hex text
 * written out by hand. Larger ones are read back, either word by word at fixed offsets with at, or
 * through parse_index, which walks an index stream from its first byte to its last. The growth
 * encoder, the encoder for new files and the bucket builder are also compared with each other, so
 * a change to the index layout has to be made in all of them together.
 */
#include "core/ssm/encode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/objstream/byte_order.hpp"
#include "core/objstream/reader.hpp"
#include "testing/bytes.hpp"

namespace tessaryl::ssm {
namespace {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using testing::hex;

// Nothing here checks the bounds, as load gets only a pointer: off plus the size of T must lie
// within b.
template <class T>
T at(const ByteVec& b, std::size_t off, bool big_endian) {
  return objstream::load<T>(b.data() + off, !big_endian);
}

// An "SSMIndex" object as read back field by field, checking every nested
// head on the way.
struct ParsedIndex {
  std::uint32_t version = 0;
  std::uint32_t nr_used = 0;
  std::uint32_t rows_per_bucket = 0;
  std::uint32_t ncolumns = 0;
  // Held as 64-bit numbers for both versions, although version 1 stores 32-bit ones. Entry i is
  // the last row kept in bucket buckets[i], so the two lists have the same length.
  std::vector<std::uint64_t> last_rows;
  std::vector<std::uint32_t> buckets;
};

// The reads must follow the stream order exactly, since each one moves the reader on. An empty
// index takes 118 bytes: 24 for the outer head with its magic, 12 for three words, 28 for the
// map's head, 12 for its words, and twice 17 for a Block head plus 4 for a count.
ParsedIndex parse_index(const ByteVec& b, bool big_endian) {
  objstream::Reader r(b, !big_endian);
  ParsedIndex p;
  auto head = r.read_object(true, "SSMIndex");
  EXPECT_TRUE(head);
  p.version = head->version;
  p.nr_used = *r.read_u32();
  p.rows_per_bucket = *r.read_u32();
  p.ncolumns = *r.read_u32();
  auto map = r.read_object(false, "SimpleOrderedMap");
  EXPECT_TRUE(map);
  EXPECT_EQ(map->version, 1u);
  EXPECT_EQ(*r.read_i32(), 0);
  EXPECT_EQ(*r.read_u32(), 0u);
  EXPECT_EQ(*r.read_u32(), 1u);
  EXPECT_TRUE(r.read_object(false, "Block"));
  const std::uint32_t n = *r.read_u32();
  // The version in the outer head, not one in the Block, decides whether a row number takes 4 or 8
  // bytes; a wrong choice would misplace everything behind this list.
  for (std::uint32_t i = 0; i < n; ++i)
    p.last_rows.push_back(p.version >= 2 ? *r.read_u64() : *r.read_u32());
  EXPECT_TRUE(r.read_object(false, "Block"));
  const std::uint32_t m = *r.read_u32();
  for (std::uint32_t i = 0; i < m; ++i) p.buckets.push_back(*r.read_u32());
  EXPECT_EQ(r.remaining(), 0u) << "trailing bytes after the index";
  // The outer object's length word covers everything after the magic.
  EXPECT_EQ(at<std::uint32_t>(b, 4, big_endian), b.size() - 4);
  return p;
}

// --- header -------------------------------------------------------------------

TEST(SsmEncodeHeader, VersionAndByteOrderDecideTheLayout) {
  struct Case {
    std::uint32_t version;
    bool big_endian;
    std::size_t size;
    std::size_t words_at;  // offset of bucket_size
  };
  // Version 3 has one more byte than version 2, the byte order flag at offset 29, so its words
  // start at 30 instead of 29. Eleven words of 4 bytes follow, which gives 30 + 44 = 74 and 29 +
  // 44 = 73 bytes.
  const Case cases[] = {
      {3, false, 74, 30}, {3, true, 74, 30}, {2, false, 73, 29}, {2, true, 73, 29}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " be " << c.big_endian);
    SsmHeader h;
    h.version = c.version;
    h.big_endian = c.big_endian;
    // Apart from the two fields set to -1, no two of these values are the same, so a pair of
    // exchanged words is noticed.
    h.bucket_size = 1000;
    h.nr_buckets = 7;
    h.cache_size = 3;
    h.nr_free_buckets = 2;
    h.first_free_bucket = -1;
    h.nr_idx_buckets = 4;
    h.first_idx_bucket = 5;
    h.idx_bucket_offset = 8;
    h.last_string_bucket = -1;
    h.index_length = 118;
    h.nr_indices = 1;
    const ByteVec b = encode_ssm_header(h);
    // The size must be settled before the reads below, which go to fixed offsets up to the last
    // word.
    ASSERT_EQ(b.size(), c.size);
    EXPECT_EQ(at<std::uint32_t>(b, 0, c.big_endian), 0xBEBEBEBEu);
    EXPECT_EQ(at<std::uint32_t>(b, 4, c.big_endian), c.size - 4);
    EXPECT_EQ(at<std::uint32_t>(b, 8, c.big_endian), 13u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 12), 13), "StandardStMan");
    EXPECT_EQ(at<std::uint32_t>(b, 25, c.big_endian), c.version);
    if (c.version >= 3) {
      EXPECT_EQ(static_cast<int>(b[29]), c.big_endian ? 1 : 0);
    }
    // The values stand in the order in which the file stores them, and must be kept in step with
    // the header fields set above.
    const std::int64_t words[] = {1000, 7, 3, 2, -1, 4, 5, 8, -1, 118, 1};
    for (std::size_t i = 0; i < std::size(words); ++i)
      EXPECT_EQ(at<std::int32_t>(b, c.words_at + 4 * i, c.big_endian), words[i]) << "word " << i;
  }
}

// --- index streams ----------------------------------------------------------

TEST(SsmEncodeIndex, LastRowWidthFollowsTheLastEntry) {
  struct Case {
    std::uint64_t last;
    std::uint32_t version;
    std::size_t row_width;
  };
  // 4294967295 is 2^32 - 1, the largest row number that fits 4 bytes; one more switches the stream
  // to version 2. The wider form then applies to the whole list, so the small entry 31 takes 8
  // bytes too: 118 + 16 + 8 = 142 bytes against 118 + 8 + 8 = 134.
  const Case cases[] = {{4294967295ull, 1, 4}, {4294967296ull, 2, 8}};
  for (bool be : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "last " << c.last << " be " << be);
      const std::vector<std::uint64_t> last{31, c.last};
      const std::vector<std::uint32_t> buckets{4, 9};
      const ByteVec b = encode_ssm_index(be, 32, 5, last, buckets);
      // The version follows the magic (4 bytes), the length word (4), the name's length (4) and
      // the 8 characters of the name, hence offset 20.
      EXPECT_EQ(at<std::uint32_t>(b, 20, be), c.version);
      const ParsedIndex p = parse_index(b, be);
      EXPECT_EQ(p.version, c.version);
      EXPECT_EQ(p.nr_used, 2u);
      EXPECT_EQ(p.rows_per_bucket, 32u);
      EXPECT_EQ(p.ncolumns, 5u);
      EXPECT_EQ(p.last_rows, last);
      EXPECT_EQ(p.buckets, buckets);
      // 118 bytes of an empty index, then the rows and bucket numbers.
      EXPECT_EQ(b.size(), 118 + 2 * c.row_width + 2 * 4);
    }
  }
}

// With no last entry there is nothing that could ask for 8-byte rows, so the narrow version is
// used.
TEST(SsmEncodeIndex, EmptyListIsVersionOne) {
  const ByteVec b = encode_ssm_index(false, 32, 1, {}, {});
  const ParsedIndex p = parse_index(b, false);
  EXPECT_EQ(p.version, 1u);
  EXPECT_TRUE(p.last_rows.empty());
  EXPECT_EQ(b.size(), 118u);
}

TEST(SsmBuildIndexStream, DataBucketsCoverEveryRow) {
  struct Case {
    std::uint64_t nrow;
    std::vector<std::uint64_t> last_rows;
  };
  // A bucket's entry is the last row it really holds, counted from 0. With 32 rows per bucket, 33
  // rows need two buckets: the first ends at row 31 and the second, holding a single row, at 32
  // and not at 63. No rows means no buckets.
  const Case cases[] = {{0, {}},        {1, {0}},       {32, {31}},
                        {33, {31, 32}}, {64, {31, 63}}, {65, {31, 63, 64}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nrow << " rows");
    const ByteVec b = build_index_stream(c.nrow, 32, 3);
    const ParsedIndex p = parse_index(b, false);
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(p.nr_used, c.last_rows.size());
    EXPECT_EQ(p.rows_per_bucket, 32u);
    EXPECT_EQ(p.ncolumns, 3u);
    EXPECT_EQ(p.last_rows, c.last_rows);
    std::vector<std::uint32_t> expect_buckets;
    // Data buckets of a new file are numbered from 0 without gaps, so entry i names bucket i.
    for (std::uint32_t i = 0; i < c.last_rows.size(); ++i) expect_buckets.push_back(i);
    EXPECT_EQ(p.buckets, expect_buckets);
    // The same stream as the growth encoder gives for the same entries.
    EXPECT_EQ(b, encode_ssm_index(false, 32, 3, c.last_rows, expect_buckets));
  }
}

// The version depends on the last row number and not on the row count: 2^32 rows do not fit a
// 32-bit count, yet the stream stays at version 1.
TEST(SsmBuildIndexStream, LargestRowCountStillFitsUint32) {
  // 2^32 rows in buckets of 2^31: the last row is 2^32 - 1.
  const ByteVec b = build_index_stream(std::uint64_t{1} << 32, 1u << 31, 1);
  const ParsedIndex p = parse_index(b, false);
  EXPECT_EQ(p.version, 1u);
  EXPECT_EQ(p.last_rows, (std::vector<std::uint64_t>{(1ull << 31) - 1, (1ull << 32) - 1}));
}

// --- scalar cells -----------------------------------------------------------

TEST(SsmEncodeScalarCell, CellBytesByColumnType) {
  struct Case {
    const char* what;
    bool big_endian;
    std::int32_t maxlen;
    DataType type;
    RecordValue value;
    std::string hex;
  };
  // Numbers are converted to the column's type before they are stored: a Short -2 keeps its sign
  // as an Int, 0x1234 in a Char column keeps only 34, and a real number gets a zero imaginary
  // part. A maxlen of 0 or -1 gives the 12-byte string cell, a positive one exactly that many
  // bytes without a length. Types that have no cell give an empty result, not an error.
  const Case cases[] = {
      {"short string inline", false, 0, DataType::String, "abc",
       "61 62 63 00 00 00 00 00 03 00 00 00"},
      {"length word in table order", true, 0, DataType::String, "abc",
       "61 62 63 00 00 00 00 00 00 00 00 03"},
      {"eight bytes still inline", false, 0, DataType::String, "12345678",
       "31 32 33 34 35 36 37 38 08 00 00 00"},
      {"empty string", false, -1, DataType::String, "", "00 00 00 00 00 00 00 00 00 00 00 00"},
      {"fixed length cut", false, 4, DataType::String, "abcdef", "61 62 63 64"},
      {"fixed length padded", false, 4, DataType::String, "ab", "61 62 00 00"},
      {"bool true", false, 0, DataType::Bool, true, "01"},
      {"bool from non-zero int", false, 0, DataType::Bool, 7, "01"},
      {"bool from zero uchar", false, 0, DataType::Bool, std::uint8_t{0}, "00"},
      {"int from short", false, 0, DataType::Int, std::int16_t{-2}, "fe ff ff ff"},
      {"int from short, big-endian", true, 0, DataType::Int, std::int16_t{-2}, "ff ff ff fe"},
      {"char keeps low byte of int", false, 0, DataType::Char, 0x1234, "34"},
      {"int64 from int", false, 0, DataType::Int64, -1, "ff ff ff ff ff ff ff ff"},
      {"double from float", false, 0, DataType::Double, 1.5f, "00 00 00 00 00 00 f8 3f"},
      {"complex from double", false, 0, DataType::Complex, 1.0, "00 00 80 3f 00 00 00 00"},
      {"dcomplex", true, 0, DataType::DComplex, record::DComplex(1, -2),
       "3f f0 00 00 00 00 00 00 c0 00 00 00 00 00 00 00"},
      {"record type has no cell", false, 0, DataType::Record, 5, ""},
      {"table type has no cell", false, 0, DataType::Table, "sub", ""},
      {"array type has no cell", false, 0, DataType::ArrayInt, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = encode_scalar_cell(c.big_endian, c.maxlen, c.type, c.value);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(hex(*r), c.hex);
  }
}

TEST(SsmEncodeScalarCell, RefusesWhatItCannotStore) {
  struct Case {
    const char* what;
    std::int32_t maxlen;
    DataType type;
    RecordValue value;
    std::string message;
  };
  // Nine bytes are one more than the inline part of a cell can hold. Numbers and strings are not
  // converted into each other in either direction, even for "5", and a Complex is not cut down to
  // its real part, although a real number may go into a Complex column.
  const Case cases[] = {
      {"nine bytes need a string bucket", 0, DataType::String, "123456789",
       "string data stored in string buckets (bucket nr 0, len 9) is not supported yet"},
      {"number into a string column", 0, DataType::String, 5, "cannot write a Int value as String"},
      {"number into a fixed string column", 8, DataType::String, 5,
       "cannot write a Int value as String"},
      {"string into an int column", 0, DataType::Int, "5", "cannot write a String value as Int"},
      {"string into a bool column", 0, DataType::Bool, "yes",
       "cannot write a String value as Bool"},
      {"complex into a double column", 0, DataType::Double, record::Complex(1, 1),
       "cannot write a Complex value as Double"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = encode_scalar_cell(false, c.maxlen, c.type, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// --- array elements and records -----------------------------------------------

TEST(SsmEncodeArrayData, BoolsArePackedLeastSignificantBitFirst) {
  std::vector<bool> v(10, false);
  v[0] = true;
  v[3] = true;
  v[9] = true;
  auto r = encode_array_data(false, ArrayData(v));
  ASSERT_TRUE(r);
  // Elements 0 and 3 set bits of value 1 and 8 in the first byte, which gives 09. Element 9 is bit
  // 1 of the second byte, which gives 02; the six bits left over stay zero.
  EXPECT_EQ(hex(*r), "09 02");
}

TEST(SsmEncodeArrayData, ElementsAtTheirWidthInTheRequestedOrder) {
  struct Case {
    const char* what;
    ArrayData data;
    std::string le;
    std::string be;
  };
  // Complex values show that the byte order applies to each part: in big-endian form (1, 2) is
  // still 1 first and then 2. An empty array succeeds and gives no bytes.
  const Case cases[] = {
      {"uchar", std::vector<std::uint8_t>{1, 255}, "01 ff", "01 ff"},
      {"short", std::vector<std::int16_t>{-2, 3}, "fe ff 03 00", "ff fe 00 03"},
      {"ushort", std::vector<std::uint16_t>{0x1234}, "34 12", "12 34"},
      {"int", std::vector<std::int32_t>{0x01020304}, "04 03 02 01", "01 02 03 04"},
      {"uint", std::vector<std::uint32_t>{0xA0B0C0D0u}, "d0 c0 b0 a0", "a0 b0 c0 d0"},
      {"int64", std::vector<std::int64_t>{-2}, "fe ff ff ff ff ff ff ff",
       "ff ff ff ff ff ff ff fe"},
      {"float", std::vector<float>{1.0f}, "00 00 80 3f", "3f 80 00 00"},
      {"double", std::vector<double>{-2.0}, "00 00 00 00 00 00 00 c0", "c0 00 00 00 00 00 00 00"},
      {"complex pairs", std::vector<record::Complex>{{1, 2}}, "00 00 80 3f 00 00 00 40",
       "3f 80 00 00 40 00 00 00"},
      {"dcomplex pairs", std::vector<record::DComplex>{{1, -2}},
       "00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 c0",
       "3f f0 00 00 00 00 00 00 c0 00 00 00 00 00 00 00"},
      {"empty", std::vector<double>{}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto le = encode_array_data(false, c.data);
    auto be = encode_array_data(true, c.data);
    ASSERT_TRUE(le && be);
    EXPECT_EQ(hex(*le), c.le);
    EXPECT_EQ(hex(*be), c.be);
  }
}

TEST(SsmEncodeArrayData, StringElementsAreRefused) {
  auto r = encode_array_data(false, ArrayData(std::vector<std::string>{"a"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "array elements of type String are not supported in the array index file yet");
}

TEST(SsmEncodeArrayRecord, DimensionsAreStoredFastestAxisFirst) {
  std::vector<double> v{1, 2, 3, 4, 5, 6};
  const ArrayValue a{{2, 3}, ArrayData(v)};
  for (bool be : {false, true}) {
    SCOPED_TRACE(be ? "big-endian" : "little-endian");
    auto r = encode_array_record(be, DataType::Double, a);
    ASSERT_TRUE(r) << r.error().message();
    const ByteVec& b = *r;
    // The record is a word for the number of dimensions, one word for each dimension and then the
    // elements: 4 + 8 + 48 = 60 bytes, with the first element at offset 12.
    ASSERT_EQ(b.size(), 4 + 2 * 4 + 6 * 8u);
    EXPECT_EQ(at<std::uint32_t>(b, 0, be), 2u);
    EXPECT_EQ(at<std::uint32_t>(b, 4, be), 3u);
    EXPECT_EQ(at<std::uint32_t>(b, 8, be), 2u);
    // Only the dimensions are turned round, from {2, 3} to 3, 2; the elements stay in the order of
    // the input.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(at<double>(b, 12 + 8 * i, be), v[i]);
  }
}

TEST(SsmEncodeArrayRecord, ElementTypesTheFileCannotHoldAreRefused) {
  struct Case {
    DataType element_type;
    ArrayData data;
    std::string name;
  };
  // Both the declared element type and the type of the data itself must be storable. Ints declared
  // as String are refused by the declared type, and strings declared as Int by the data, which is
  // why that message names String and not Int.
  const Case cases[] = {
      {DataType::String, std::vector<std::string>{"a"}, "String"},
      {DataType::String, std::vector<std::int32_t>{1}, "String"},
      {DataType::Table, std::vector<std::int32_t>{1}, "Table"},
      {DataType::Record, std::vector<std::int32_t>{1}, "Record"},
      {DataType::Int, std::vector<std::string>{"a"}, "String"},
  };
  for (const Case& c : cases) {
    auto r = encode_array_record(false, c.element_type, ArrayValue{{1}, c.data});
    ASSERT_FALSE(r) << c.element_type.name();
    EXPECT_EQ(r.error().message(), "array elements of type " + c.name +
                                       " are not supported in the array index file yet");
  }
}

// The index buckets of a new file hold the index stream cut into chunks
// behind each bucket's head words, as a reader follows the chain; both head
// words carry the big-endian link, as in every file of other writers.
TEST(SsmEncodeIndex, BucketsCarryTheStreamInChunks) {
  struct Case {
    std::uint64_t nrow;
    std::uint32_t bucket_size;
    std::uint64_t first;
  };
  // The first index bucket comes right behind the data buckets, so its number is the row count
  // divided by 32, rounded up: 100 rows give 4, 5000 give 157 and 70000 give 2188. With 2048-byte
  // buckets the stream of 5000 rows, 118 + 157 * 8 = 1374 bytes, fits a single bucket; the other
  // cases need a chain.
  for (const Case c : {Case{0, 64, 0}, Case{1, 64, 1}, Case{100, 64, 4}, Case{5000, 256, 157},
                       Case{5000, 2048, 157}, Case{70000, 300, 2188}}) {
    SCOPED_TRACE(c.nrow);
    SCOPED_TRACE(c.bucket_size);
    const ByteVec stream = build_index_stream(c.nrow, 32, 2);
    const IndexBuckets got = build_index_buckets(c.nrow, 32, 2, c.bucket_size, c.first);
    EXPECT_EQ(got.stream_length, stream.size());
    const std::uint64_t chunk = c.bucket_size - 8;
    // Rounded up, so a partly filled last chunk still gets a bucket. For 100 rows the stream has
    // 118 + 4 * 8 = 150 bytes and a 64-byte bucket takes 56 of them, which makes 3 buckets.
    const std::uint64_t k = (stream.size() + chunk - 1) / chunk;
    ASSERT_EQ(got.bytes.size(), k * c.bucket_size);
    for (std::uint64_t j = 0; j < k; ++j) {
      const std::byte* b = got.bytes.data() + j * c.bucket_size;
      // Each bucket names the next one by its number in the file, and the last holds -1. The three
      // buckets of the 100-row case are numbers 4, 5 and 6 and carry the links 5, 6 and -1.
      const std::int32_t link = j + 1 < k ? static_cast<std::int32_t>(c.first + j + 1) : -1;
      EXPECT_EQ(objstream::load<std::int32_t>(b, false), link);
      EXPECT_EQ(objstream::load<std::int32_t>(b + 4, false), link);
      // The last bucket may hold less than a full chunk: 150 - 112 = 38 bytes in the 100-row case.
      // The remaining 18 bytes of that bucket must be zero.
      const std::uint64_t n = std::min<std::uint64_t>(chunk, stream.size() - j * chunk);
      ASSERT_TRUE(std::equal(b + 8, b + 8 + n, stream.begin() + j * chunk)) << j;
      EXPECT_TRUE(std::all_of(b + 8 + n, b + c.bucket_size,
                              [](std::byte x) { return x == std::byte{0}; }));
    }
  }
}

}  // namespace
}  // namespace tessaryl::ssm
