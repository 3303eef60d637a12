/*
 * Builds StandardStMan images in memory and reads them back word by word against the format.
 * Column descriptions and value lists go through build() or straight to build_ssm_data, which
 * yields the data image, a blob with the column offsets and, for indirect numeric arrays, an array
 * file. The helpers le, be, header and bucket_at then pick bytes out of the image: 512 bytes of
 * header, followed by equal-sized data, index and string buckets in that order. StringBuckets is
 * also tested alone, where small buckets make splitting and chaining easy to follow.
 */
#include "core/writable/ssm/build_ssm.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/objstream/byte_order.hpp"
#include "core/ssm/encode.hpp"
#include "testing/bytes.hpp"

namespace tessaryl::table {
namespace {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using tabledesc::TableDesc;
using testing::hex;
using Bytes = std::vector<std::byte>;
using Values = std::vector<std::vector<RecordValue>>;

// --- descriptions -------------------------------------------------------------

ColumnDesc scalar(std::string name, DataType t, std::int32_t maxlen = 0) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  // Matters for strings: with 0 a cell is a 12-byte reference that holds up to 8 bytes itself,
  // while a positive maxlen makes a fixed field of that many bytes, so 4 keeps abcd of abcdef.
  c.maxlen = maxlen;
  c.kind = ColumnKind::scalar(RecordValue());
  return c;
}

ColumnDesc array(std::string name, DataType t,
                 std::optional<std::vector<std::int64_t>> shape = std::nullopt,
                 bool direct = false) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  c.kind = ColumnKind::array();
  c.shape = std::move(shape);
  // Option 1 (Direct) puts numeric elements into the data bucket. With 0 and no shape, numbers go
  // to the array file and strings to string buckets.
  c.option = direct ? 1 : 0;
  return c;
}

ColumnDesc record_column(std::string name) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = DataType::Record;
  c.kind = ColumnKind::record();
  return c;
}

TableDesc table(std::vector<ColumnDesc> cols) {
  TableDesc d;
  d.name = std::string(1, 'T');  // assigning a literal trips a false -Wrestrict in g++ 12
  d.columns = std::move(cols);
  return d;
}

// Shape and data are not compared here, so a test can pass a pair that disagrees and expect the
// builder to refuse it.
RecordValue arr(std::vector<std::uint32_t> shape, ArrayData data) {
  return ArrayValue{std::move(shape), std::move(data)};
}

// Builds every column of `desc` as one data manager.
Result<SsmImages, TableCreateError> build(const TableDesc& desc, const Values& values,
                                          std::uint64_t nrow) {
  // The group lists column positions, here 0 up to the last one in order. values[c][r] is the cell
  // of column c in row r, and a table without rows still needs one empty list per column.
  std::vector<std::size_t> group(desc.columns.size());
  std::iota(group.begin(), group.end(), std::size_t{0});
  return build_ssm_data(nrow, "DM", desc, values, group);
}

// --- reading images back by the format --------------------------------------------

template <class T>
T le(const Bytes& b, std::size_t off) {
  // The header words and the numeric data cells are little-endian in these images, while the link
  // words of index buckets, the head of string buckets and string array contents are big-endian.
  // Reading with the wrong helper gives a byte-swapped number.
  return objstream::load<T>(b.data() + off, true);
}
template <class T>
T be(const Bytes& b, std::size_t off) {
  return objstream::load<T>(b.data() + off, false);
}

// The order is the order in the file: word w lies at 30 + 4 * w, so kNrIndices, number 10, is at
// 70 and the words end at 74. Moving or inserting an enumerator would shift the words after it.
enum Word {
  kBucketSize,
  kNrBuckets,
  kCacheSize,
  kNrFree,
  kFirstFree,
  kNrIdx,
  kFirstIdx,
  kIdxOffset,
  kLastString,
  kIndexLength,
  kNrIndices
};

std::int64_t header(const Bytes& image, Word w) {
  return le<std::int32_t>(image, 30 + 4 * static_cast<std::size_t>(w));
}

// Bucket 0 starts right behind the 512-byte header; with buckets of 128 bytes, bucket 2 starts at
// 768. b must not be negative: -1 would wrap round to an offset before the first bucket.
std::size_t bucket_at(const Bytes& image, std::int64_t b) {
  return 512 + static_cast<std::size_t>(b) * static_cast<std::size_t>(header(image, kBucketSize));
}

std::string text_at(const Bytes& image, std::size_t off, std::size_t n) {
  return {reinterpret_cast<const char*>(image.data() + off), n};
}

// Follows the index chain and collects index_length bytes, checking the
// head words of each index bucket: both the big-endian link.
Bytes index_stream_of(const Bytes& image) {
  const auto bs = static_cast<std::size_t>(header(image, kBucketSize));
  const std::int64_t off = header(image, kIdxOffset);
  // An offset word of 0 means a chain whose buckets start their data at 8, behind the two link
  // words. A positive word gives the start directly, which is 8 as well for the one-bucket index
  // below.
  const std::size_t start = off > 0 ? static_cast<std::size_t>(off) : 8;
  auto left = static_cast<std::size_t>(header(image, kIndexLength));
  Bytes out;
  std::int64_t b = header(image, kFirstIdx);
  // Bounded by the bucket count in the header, so a chain that runs in a circle still ends the
  // loop.
  for (std::int64_t i = 0; i < header(image, kNrIdx); ++i) {
    EXPECT_GE(b, 0) << "chain ends early at index bucket " << i;
    if (b < 0) break;
    const std::size_t at = bucket_at(image, b);
    // A bucket of 128 bytes takes 120 index bytes, so a stream of 134 is read as 120 and 14.
    const std::size_t n = std::min(left, bs - start);
    out.insert(out.end(), image.begin() + at + start, image.begin() + at + start + n);
    left -= n;
    b = be<std::int32_t>(image, at + 4);
    EXPECT_EQ(be<std::int32_t>(image, at), b) << "first head word of index bucket " << i;
  }
  EXPECT_EQ(b, -1) << "the last index bucket links to -1";
  return out;
}

// Cells fill each byte from the lowest bit: row 10 is bit 2 of byte 1.
bool bit(const Bytes& image, std::size_t byte_off, std::uint64_t k) {
  return (static_cast<unsigned>(image[byte_off + k / 8]) >> (k % 8)) & 1u;
}

// --- layout -----------------------------------------------------------------

TEST(BuildSsm, EmptyTableHasOnlyIndexBuckets) {
  struct Case {
    DataType type;
    std::int64_t bucket_size;
    std::int64_t nr_idx;
    std::int64_t idx_offset;
    std::uint32_t rows_per_bucket;
  };
  // 118 index bytes fit one bucket of the smallest size, 128 bytes, which a
  // Bool column gets too, holding 1024 rows.
  const Case cases[] = {{DataType::Int, 128, 1, 8, 32}, {DataType::Bool, 128, 1, 8, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.name());
    auto r = build(table({scalar("c", c.type)}), Values{{}}, 0);
    ASSERT_TRUE(r) << r.error().message();
    const Bytes& img = r->data;
    EXPECT_EQ(img.size(), static_cast<std::size_t>(512 + c.bucket_size * c.nr_idx));
    EXPECT_EQ(le<std::uint32_t>(img, 0), 0xBEBEBEBEu);
    EXPECT_EQ(static_cast<int>(img[29]), 0) << "little-endian";
    const Bytes index = ssm::build_index_stream(0, c.rows_per_bucket, 1);
    // Listed in the order of Word, which is what lets the loop below use w as the index. Without
    // rows there is no data bucket, so the index starts at bucket 0 and is all there is.
    const std::int64_t expect[] = {c.bucket_size,
                                   c.nr_idx,
                                   2,
                                   0,
                                   -1,
                                   c.nr_idx,
                                   0,
                                   c.idx_offset,
                                   -1,
                                   static_cast<std::int64_t>(index.size()),
                                   1};
    for (int w = kBucketSize; w <= kNrIndices; ++w)
      EXPECT_EQ(header(img, static_cast<Word>(w)), expect[w]) << "header word " << w;
    // The 11 words end at 30 + 44 = 74; the rest of the header must be zero. ASSERT stops at the
    // first bad byte instead of reporting hundreds.
    for (std::size_t i = 74; i < 512; ++i) ASSERT_EQ(static_cast<int>(img[i]), 0) << i;
    EXPECT_EQ(index_stream_of(img), index);
    for (std::int64_t k = 0; k + 1 < c.nr_idx; ++k)
      EXPECT_EQ(be<std::int32_t>(img, bucket_at(img, k) + 4), k + 1);
    EXPECT_FALSE(r->array_file);
    EXPECT_EQ(r->blob.name, "DM");
    EXPECT_EQ(r->blob.column_offsets, std::vector<std::uint32_t>{0});
    EXPECT_EQ(r->blob.column_index, std::vector<std::uint32_t>{0});
  }
}

// An index longer than a bucket's index area is chained through index
// buckets: both head words of each hold the next one's number, big-endian,
// and -1 in the last; their data start at +8 (offset word 0).
TEST(BuildSsm, IndexOfSeveralBucketsIsChainedThroughBothHeadWords) {
  // 32 Int rows fill a bucket, so rows 32 to 39 open a second one, and the index takes buckets 2
  // and 3.
  const std::uint64_t nrow = 40;  // two data buckets: a 134-byte index stream
  std::vector<RecordValue> v(nrow, RecordValue(std::int32_t{7}));
  auto r = build(table({scalar("i", DataType::Int)}), Values{v}, nrow);
  ASSERT_TRUE(r) << r.error().message();
  const Bytes& img = r->data;
  EXPECT_EQ(header(img, kBucketSize), 128);
  EXPECT_EQ(header(img, kNrIdx), 2);
  EXPECT_EQ(header(img, kFirstIdx), 2);
  EXPECT_EQ(header(img, kIdxOffset), 0);
  EXPECT_EQ(hex(std::span(img).subspan(bucket_at(img, 2), 8)), "00 00 00 03 00 00 00 03");
  EXPECT_EQ(hex(std::span(img).subspan(bucket_at(img, 3), 8)), "ff ff ff ff ff ff ff ff");
  EXPECT_EQ(index_stream_of(img), ssm::build_index_stream(nrow, 32, 1));
}

// 32 cells of a Bool column take 4 bytes: its bucket is the smallest, 128
// bytes, and holds 1024 rows.
TEST(BuildSsm, BoolCellsArePackedBitsAcrossBuckets) {
  const std::uint64_t nrow = 1100;
  const std::uint64_t rpb = 1024;
  std::vector<RecordValue> v;
  std::vector<bool> expect;
  for (std::uint64_t r = 0; r < nrow; ++r) {
    // Row 5 is not a multiple of 3, so its bit is set only if the number 7 counts as true. Row 4
    // gives a zero byte value and must stay clear.
    if (r == 5)
      v.emplace_back(7);  // a number: non-zero is true
    else if (r == 4)
      v.emplace_back(std::uint8_t{0});
    else
      v.emplace_back(r % 3 == 0);
    expect.push_back(r == 5 || r % 3 == 0);
  }
  auto r = build(table({scalar("b", DataType::Bool)}), Values{v}, nrow);
  ASSERT_TRUE(r) << r.error().message();
  const Bytes& img = r->data;
  ASSERT_EQ(header(img, kBucketSize), 128);
  // Two data buckets, then the index buckets.
  EXPECT_EQ(header(img, kFirstIdx), 2);
  EXPECT_EQ(index_stream_of(img), ssm::build_index_stream(nrow, rpb, 1));
  for (std::uint64_t row = 0; row < nrow; ++row)
    EXPECT_EQ(bit(img, bucket_at(img, row / rpb), row % rpb), expect[row]) << "row " << row;
  // Rows past the end of the last bucket stay zero.
  const std::size_t b1 = bucket_at(img, 1);
  // Bucket 1 holds 1100 - 1024 = 76 rows, which take 10 bytes after rounding up: (76 + 7) / 8 =
  // 10. The check starts at byte 10.
  for (std::size_t i = (nrow - rpb + 7) / 8; i < 128; ++i)
    EXPECT_EQ(static_cast<int>(img[b1 + i]), 0) << i;
}

// Columns whose 32 cells take less than 128 bytes share a bucket of 128
// bytes that holds as many rows as fit, a multiple of 8, each slot whole
// bytes: Bool and Short (17 bits a row) 56 rows, slots of 7 and 112 bytes.
TEST(BuildSsm, SmallRowsFillTheSmallestBucket) {
  // The 1024 bits of a bucket divided by 17 give 60 whole rows, which is rounded down to 56. Rows
  // 56 to 59 therefore go to a second bucket, so 60 rows exercise the boundary.
  const std::uint64_t nrow = 60;
  std::vector<RecordValue> flags, shorts;
  for (std::uint64_t r = 0; r < nrow; ++r) {
    flags.emplace_back(r % 2 == 1);
    shorts.emplace_back(static_cast<std::int16_t>(100 + r));
  }
  auto r = build(table({scalar("b", DataType::Bool), scalar("s", DataType::Short)}),
                 Values{flags, shorts}, nrow);
  ASSERT_TRUE(r) << r.error().message();
  const Bytes& img = r->data;
  EXPECT_EQ(header(img, kBucketSize), 128);
  EXPECT_EQ(r->blob.column_offsets, (std::vector<std::uint32_t>{0, 7}));
  EXPECT_EQ(index_stream_of(img), ssm::build_index_stream(nrow, 56, 2));
  for (std::uint64_t row = 0; row < nrow; ++row) {
    const std::size_t b = bucket_at(img, static_cast<std::int64_t>(row / 56));
    EXPECT_EQ(bit(img, b, row % 56), row % 2 == 1) << row;
    EXPECT_EQ(le<std::int16_t>(img, b + 7 + 2 * (row % 56)), static_cast<std::int16_t>(100 + row));
  }
}

TEST(BuildSsm, ColumnOffsetsFollowThirtyTwoCellsOfEachColumn) {
  const Values v = {{true, false, true}, {10, std::int16_t{-20}, 30}};
  auto r = build(table({scalar("b", DataType::Bool), scalar("i", DataType::Int)}), v, 3);
  ASSERT_TRUE(r) << r.error().message();
  const Bytes& img = r->data;
  // A row takes 33 bits, and only 31 such rows would fit in 128 bytes. The bucket is therefore
  // sized for 32 rows: 4 bytes of bits and 128 of Ints.
  EXPECT_EQ(header(img, kBucketSize), 132);
  EXPECT_EQ(r->blob.column_offsets, (std::vector<std::uint32_t>{0, 4}));
  EXPECT_EQ(r->blob.column_index, (std::vector<std::uint32_t>{0, 0}));
  const std::size_t b0 = bucket_at(img, 0);
  EXPECT_EQ(static_cast<int>(img[b0]), 0b101);
  EXPECT_EQ(le<std::int32_t>(img, b0 + 4), 10);
  EXPECT_EQ(le<std::int32_t>(img, b0 + 8), -20);
  EXPECT_EQ(le<std::int32_t>(img, b0 + 12), 30);
  EXPECT_EQ(le<std::int32_t>(img, b0 + 16), 0);
}

// --- strings and records ------------------------------------------------------

TEST(BuildSsm, LongStringsAndRecordsGoToStringBuckets) {
  record::TableRecord one;
  one.set("a", 1);
  // The strings of 8 and 9 bytes lie on either side of the limit: the shorter fits into its
  // 12-byte reference, the longer leaves for a string bucket.
  const Values v = {
      {"12345678", "123456789"},
      {record::TableRecord{}, one},
      {"abcdef", "ab"},
  };
  const TableDesc desc = table(
      {scalar("s", DataType::String), record_column("rec"), scalar("f", DataType::String, 4)});
  auto r = build(desc, v, 2);
  ASSERT_TRUE(r) << r.error().message();
  const Bytes& img = r->data;
  // 32 cells of 12-byte references (384 bytes), twice, and of 4-byte fields.
  ASSERT_EQ(header(img, kBucketSize), 384 + 384 + 128);
  EXPECT_EQ(r->blob.column_offsets, (std::vector<std::uint32_t>{0, 384, 768}));
  // One data bucket, one index bucket, one string bucket.
  EXPECT_EQ(header(img, kNrIdx), 1);
  EXPECT_EQ(header(img, kFirstIdx), 1);
  EXPECT_EQ(header(img, kNrBuckets), 3);
  EXPECT_EQ(header(img, kLastString), 2);
  EXPECT_EQ(img.size(), 512u + 3 * 896);
  EXPECT_EQ(index_stream_of(img), ssm::build_index_stream(2, 32, 3));

  // A record goes to the string buckets in its object form, whatever its size.
  const auto text_of = [](const record::TableRecord& rec) {
    const std::vector<std::byte> b = *ssm::encode_record_cell(false, rec);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const std::string rec0 = text_of(record::TableRecord{}), rec1 = text_of(one);
  const auto n0 = static_cast<std::uint32_t>(rec0.size()),
             n1 = static_cast<std::uint32_t>(rec1.size());
  const std::size_t d = bucket_at(img, 0);
  EXPECT_EQ(text_at(img, d, 8), "12345678");
  EXPECT_EQ(le<std::uint32_t>(img, d + 8), 8u);
  // A reference is bucket, offset and length. Column s stores its 9 bytes first, so the records
  // start at 9 and at 9 + n0: cells are stored column by column, not row by row, which would have
  // put rec0 at 0.
  const std::uint32_t ref_s1[] = {2, 0, 9};
  const std::uint32_t ref_rec0[] = {2, 9, n0};
  const std::uint32_t ref_rec1[] = {2, 9 + n0, n1};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(le<std::uint32_t>(img, d + 12 + 4 * i), ref_s1[i]);
    EXPECT_EQ(le<std::uint32_t>(img, d + 384 + 4 * i), ref_rec0[i]);
    EXPECT_EQ(le<std::uint32_t>(img, d + 396 + 4 * i), ref_rec1[i]);
  }
  // The length 8 is given because the text contains zero bytes, at which a plain literal would
  // end. abcdef is cut to four bytes and ab is filled up with zeros.
  EXPECT_EQ(text_at(img, d + 768, 8), std::string("abcdab\0\0", 8));

  // Four big-endian words head a string bucket: here 0, then bytes used, bytes free and the next
  // bucket or -1. They take 16 bytes, which leaves 896 - 16 = 880 for text.
  const std::size_t s = bucket_at(img, 2);
  EXPECT_EQ(be<std::int32_t>(img, s), 0);
  const std::size_t used = 9 + rec0.size() + rec1.size();
  EXPECT_EQ(be<std::int32_t>(img, s + 4), static_cast<std::int32_t>(used));
  EXPECT_EQ(be<std::int32_t>(img, s + 8), static_cast<std::int32_t>(880 - used));
  EXPECT_EQ(be<std::int32_t>(img, s + 12), -1);
  EXPECT_EQ(text_at(img, s + 16, used), "123456789" + rec0 + rec1);
  EXPECT_EQ(rec0.substr(0, 4), "\xbe\xbe\xbe\xbe");
}

TEST(BuildSsm, RecordColumnNeedsRecords) {
  auto r = build(table({record_column("rec")}), Values{{5}}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TableCreateError::Kind::Io);
  EXPECT_EQ(r.error().message(), "T.rec: expected a record cell, got Int(5)");
}

TEST(StringBuckets, ShortOfFiftyFreeBytesAStringThatDoesNotFitStartsANewBucket) {
  struct Case {
    std::size_t first;  // bytes stored before the 60-byte string
    StringBuckets::Ref ref;
    std::int32_t used0, next0, used1;
  };
  // Capacity 100: 49 bytes free moves the string on, 50 split it.
  const Case cases[] = {{51, {8, 0}, 51, -1, 60}, {50, {7, 50}, 100, 8, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // Buckets of 116 bytes leave 100 for text after the 16-byte head, and numbering starts at 7,
    // so buckets()[0] is bucket 7.
    StringBuckets sb(116, 7);
    const StringBuckets::Ref head = sb.put(Bytes(c.first, std::byte{'x'}));
    EXPECT_EQ(head.bucket, 7u);
    EXPECT_EQ(head.offset, 0u);
    Bytes s(60);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::byte>('A' + i % 26);
    // With 50 bytes free the string is split 50 and 10, and bucket 7 links to 8. With 49 free
    // nothing of it goes into bucket 7, which keeps 51 used bytes and the link -1.
    const StringBuckets::Ref ref = sb.put(s);
    EXPECT_EQ(ref.bucket, c.ref.bucket);
    EXPECT_EQ(ref.offset, c.ref.offset);
    ASSERT_EQ(sb.size(), 2u);
    const Bytes& b0 = sb.buckets()[0];
    const Bytes& b1 = sb.buckets()[1];
    EXPECT_EQ(be<std::int32_t>(b0, 0), 0);
    EXPECT_EQ(be<std::int32_t>(b0, 4), c.used0);
    EXPECT_EQ(be<std::int32_t>(b0, 8), 100 - c.used0);
    EXPECT_EQ(be<std::int32_t>(b0, 12), c.next0);
    EXPECT_EQ(be<std::int32_t>(b1, 4), c.used1);
    EXPECT_EQ(be<std::int32_t>(b1, 8), 100 - c.used1);
    EXPECT_EQ(be<std::int32_t>(b1, 12), -1);
    // The string's bytes, read along the chain from its reference.
    Bytes back(b0.begin() + 16 + c.first, b0.begin() + 16 + c.used0);
    // In the case that moves the string, the range above runs from 16 + 51 to 16 + 51 and is empty
    // already; bucket 8 holds all 60 bytes.
    if (ref.bucket == 8) back.clear();
    back.insert(back.end(), b1.begin() + 16, b1.begin() + 16 + c.used1);
    EXPECT_EQ(back, s);
  }
}

TEST(StringBuckets, LongStringChainsThroughSeveralBuckets) {
  StringBuckets sb(116, 3);
  // 250 bytes fill two buckets of 100 and half of a third. The byte values 0 to 249 do not repeat,
  // so a swapped or missing piece shows.
  Bytes s(250);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::byte>(i);
  const StringBuckets::Ref ref = sb.put(s);
  EXPECT_EQ(ref.bucket, 3u);
  EXPECT_EQ(ref.offset, 0u);
  ASSERT_EQ(sb.size(), 3u);
  const std::int32_t used[] = {100, 100, 50};
  const std::int32_t next[] = {4, 5, -1};
  Bytes back;
  for (std::size_t i = 0; i < 3; ++i) {
    const Bytes& b = sb.buckets()[i];
    ASSERT_EQ(b.size(), 116u);
    EXPECT_EQ(be<std::int32_t>(b, 4), used[i]);
    EXPECT_EQ(be<std::int32_t>(b, 8), 100 - used[i]);
    EXPECT_EQ(be<std::int32_t>(b, 12), next[i]);
    back.insert(back.end(), b.begin() + 16, b.begin() + 16 + used[i]);
  }
  EXPECT_EQ(back, s);
}

TEST(BuildSsm, StringArrayContentIsBigEndianInAStringBucket) {
  const Values v = {{arr({2}, std::vector<std::string>{"a", "bc"}), arr({}, ArrayData())}};
  auto r = build(table({array("s", DataType::String)}), v, 2);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->array_file) << "String arrays live in string buckets";
  const Bytes& img = r->data;
  // String buckets come after the index buckets, so with a single one it is the last bucket of the
  // file.
  const std::int64_t sbucket = header(img, kNrBuckets) - 1;
  const std::size_t d = bucket_at(img, 0);
  EXPECT_EQ(le<std::uint32_t>(img, d), static_cast<std::uint32_t>(sbucket));
  EXPECT_EQ(le<std::uint32_t>(img, d + 4), 0u);
  EXPECT_EQ(le<std::uint32_t>(img, d + 8), 23u);
  EXPECT_EQ(hex(std::span(img).subspan(d + 12, 12)), hex(Bytes(12)));
  // The 23 bytes are three words of 4, then 4 + 1 for a and 4 + 2 for bc. Adding 16 skips the
  // bucket's head.
  const std::size_t s = bucket_at(img, sbucket) + 16;
  EXPECT_EQ(hex(std::span(img).subspan(s, 23)),
            "00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 01 61 00 00 00 02 62 63");
}

// A column whose shape is fixed (FixedShape or Direct option) keeps the
// elements alone: each a big-endian length and its text. A cell without an
// array stays 12 zero bytes; one of another element count is refused.
TEST(BuildSsm, FixedShapeStringArrayContentIsTheElementsAlone) {
  for (const std::int32_t option : {4, 1}) {
    SCOPED_TRACE(option);
    ColumnDesc c = array("s", DataType::String, std::vector<std::int64_t>{2});
    c.option = option;
    const Values v = {{arr({2}, std::vector<std::string>{"a", "bc"}), arr({}, ArrayData())}};
    auto r = build(table({c}), v, 2);
    ASSERT_TRUE(r) << r.error().message();
    const Bytes& img = r->data;
    const std::int64_t sbucket = header(img, kNrBuckets) - 1;
    const std::size_t d = bucket_at(img, 0);
    EXPECT_EQ(le<std::uint32_t>(img, d), static_cast<std::uint32_t>(sbucket));
    EXPECT_EQ(le<std::uint32_t>(img, d + 8), 11u);
    EXPECT_EQ(hex(std::span(img).subspan(d + 12, 12)), hex(Bytes(12)));
    EXPECT_EQ(hex(std::span(img).subspan(bucket_at(img, sbucket) + 16, 11)),
              "00 00 00 01 61 00 00 00 02 62 63");

    auto wrong = build(table({c}), Values{{arr({3}, std::vector<std::string>{"a", "b", "c"})}}, 1);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "T.s: a fixed-shape cell needs 2 elements, got 3");
  }
}

// --- arrays -------------------------------------------------------------------

// Whole columns given as flat runs make the image their value lists make,
// across bucket boundaries and beside a column given as values.
TEST(BuildSsm, RunsMakeTheImageOfTheirValues) {
  const TableDesc desc =
      table({scalar("d", DataType::Double),
             array("c", DataType::Complex, std::vector<std::int64_t>{3, 2}, true),
             scalar("s", DataType::String), scalar("i", DataType::Short)});
  // A row needs 8 + 48 + 12 + 2 = 70 bytes, so a bucket is sized for 32 rows and the 70 rows
  // spread over three of them: 32, 32 and 6.
  const std::uint64_t nrow = 70;
  std::vector<double> d;
  std::vector<record::Complex> c;
  std::vector<std::int16_t> i;
  Values values(4);
  for (std::uint64_t row = 0; row < nrow; ++row) {
    d.push_back(0.5 * static_cast<double>(row));
    values[0].emplace_back(d.back());
    std::vector<record::Complex> cell;
    for (int k = 0; k < 6; ++k) cell.emplace_back(static_cast<float>(row), static_cast<float>(k));
    // The run is the cells one after another, six elements a row. It has to be filled before cell
    // is moved into the value list.
    c.insert(c.end(), cell.begin(), cell.end());
    values[1].push_back(arr({2, 3}, std::move(cell)));
    values[2].emplace_back(std::string(row % 5, 'x'));
    i.push_back(static_cast<std::int16_t>(-static_cast<int>(row)));
    values[3].emplace_back(i.back());
  }
  auto whole = build(desc, values, nrow);
  ASSERT_TRUE(whole) << whole.error().message();

  const ArrayData runs_data[] = {ArrayData(d), ArrayData(c), ArrayData(i)};
  const std::vector<const ArrayData*> runs = {&runs_data[0], &runs_data[1], nullptr, &runs_data[2]};
  // Columns that come as runs may leave their value lists empty; the null run makes column s take
  // its 70 values from here.
  const Values only_strings = {{}, {}, values[2], {}};
  const std::vector<std::size_t> group = {0, 1, 2, 3};
  auto from_runs = build_ssm_data(nrow, "DM", desc, only_strings, group, runs);
  ASSERT_TRUE(from_runs) << from_runs.error().message();
  EXPECT_EQ(from_runs->data, whole->data);
  EXPECT_EQ(from_runs->blob, whole->blob);

  // A run of another element kind, or of another length, is refused.
  const ArrayData floats{std::vector<float>(nrow)};
  const ArrayData short_run{std::vector<double>(nrow - 1)};
  // floats has the right length and the wrong type, short_run the right type and 69 values for 70
  // rows; each is refused rather than converted or padded.
  for (const ArrayData* bad : {&floats, &short_run}) {
    const std::vector<const ArrayData*> one = {bad, &runs_data[1], nullptr, &runs_data[2]};
    auto r = build_ssm_data(nrow, "DM", desc, only_strings, group, one);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("does not fit the column"), std::string::npos);
  }
  // A Bool column, stored as packed bits, and an array column without the Direct option are not
  // taken as runs, even when the array has a fixed shape.
  EXPECT_FALSE(ssm_takes_run(scalar("b", DataType::Bool)));
  EXPECT_FALSE(ssm_takes_run(array("a", DataType::Double, std::vector<std::int64_t>{2})));
}

TEST(BuildSsm, DirectCellsTakeAnyShapeOfTheRightCount) {
  const TableDesc desc =
      table({array("d", DataType::Double, std::vector<std::int64_t>{2, 3}, true)});
  // Three shapes, each of 6 elements as the column demands: only the count is compared, and
  // elements are stored in the order given, without transposing.
  const Values v = {{
      arr({3, 2}, std::vector<double>{1, 2, 3, 4, 5, 6}),
      arr({6}, std::vector<std::int32_t>{7, 8, 9, 10, 11, 12}),  // converted to doubles
      arr({2, 3}, std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}),
  }};
  auto r = build(desc, v, 3);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->array_file);
  const Bytes& img = r->data;
  EXPECT_EQ(header(img, kBucketSize), 32 * 48);
  const double expect[3][6] = {
      {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {0.5, 1.5, 2.5, 3.5, 4.5, 5.5}};
  const std::size_t d = bucket_at(img, 0);
  for (std::size_t row = 0; row < 3; ++row)
    for (std::size_t i = 0; i < 6; ++i)
      EXPECT_EQ(le<double>(img, d + 48 * row + 8 * i), expect[row][i]) << row << "," << i;
}

TEST(BuildSsm, DirectCellsAreConvertedToTheColumnType) {
  struct Case {
    const char* what;
    DataType type;
    std::int64_t n;
    ArrayData data;
    std::string cell;
  };
  // Narrowing an integer keeps the low bits: 70000 is 0x11170, so a Short stores 0x1170, in file
  // order 70 11. Doubles are cut toward zero, -2.5 giving -2. For Bool only the second of 0, 2, 0
  // is non-zero, which sets bit 1 and gives 02.
  const Case cases[] = {
      {"int into double", DataType::Double, 2, std::vector<std::int32_t>{1, -2},
       "00 00 00 00 00 00 f0 3f 00 00 00 00 00 00 00 c0"},
      {"double into int", DataType::Int, 2, std::vector<double>{1.5, -2.5},
       "01 00 00 00 fe ff ff ff"},
      {"int into short keeps low bits", DataType::Short, 2, std::vector<std::int32_t>{70000, -1},
       "70 11 ff ff"},
      {"int into char", DataType::Char, 2, std::vector<std::int32_t>{65, 66}, "41 42"},
      {"double into complex", DataType::Complex, 1, std::vector<double>{1},
       "00 00 80 3f 00 00 00 00"},
      {"int into bool bits", DataType::Bool, 3, std::vector<std::int32_t>{0, 2, 0}, "02"},
      {"bool into int64", DataType::Int64, 1, std::vector<bool>{true}, "01 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TableDesc desc = table({array("d", c.type, std::vector<std::int64_t>{c.n}, true)});
    auto r = build(desc, Values{{arr({static_cast<std::uint32_t>(c.n)}, c.data)}}, 1);
    ASSERT_TRUE(r) << r.error().message();
    // A hex text of n bytes has 3n - 1 characters, so dividing by 3 and adding 1 gives n back: 41
    // 42 has 5, and 5 / 3 + 1 = 2.
    const std::size_t bytes = c.cell.size() / 3 + 1;
    EXPECT_EQ(hex(std::span(r->data).subspan(bucket_at(r->data, 0), bytes)), c.cell);
  }
}

TEST(BuildSsm, ArrayCellsThatCannotBeStoredAreRefused) {
  struct Case {
    const char* what;
    ColumnDesc col;
    RecordValue value;
    std::string message;
  };
  const auto direct6 = array("d", DataType::Double, std::vector<std::int64_t>{2, 3}, true);
  const auto indirect = array("a", DataType::Float);
  // Two separate counts are checked: the shape against the column's 6, and the shape against the
  // data. The second case has a fitting shape [6] but 4 elements, and only the second check can
  // catch it.
  const Case cases[] = {
      {"direct count", direct6, arr({4}, std::vector<double>(4)),
       "T.d: a Direct (fixed-shape) cell needs 6 elements, got 4"},
      {"shape promises more than the data", direct6, arr({6}, std::vector<double>(4)),
       "T.d: an array of shape [6] holds 4 elements"},
      {"strings into a double column", direct6, arr({6}, std::vector<std::string>(6)),
       "encode T.d: cannot convert String array elements to Double"},
      {"complex into a double column", direct6, arr({6}, std::vector<record::Complex>(6)),
       "encode T.d: cannot convert Complex array elements to Double"},
      {"scalar into a direct column", direct6, 1.5,
       "T.d: expected an array value for an array column"},
      {"strings into an indirect column", indirect, arr({1}, std::vector<std::string>{"x"}),
       "encode T.a: cannot convert String array elements to Float"},
      {"indirect shape and data disagree", indirect, arr({3}, std::vector<float>(2)),
       "T.a: an array of shape [3] holds 2 elements"},
      {"scalar into an indirect column", indirect, 5,
       "T.a: expected an array value for an array column"},
      {"numbers into a String array column", array("s", DataType::String),
       arr({1}, std::vector<std::int32_t>{1}),
       "encode T.s: array elements of type String are not supported in the array index file yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = build(table({c.col}), Values{{c.value}}, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TableCreateError::Kind::Io);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(BuildSsm, IndirectArraysAreRecordsOfTheArrayFile) {
  {
    auto r = build(table({array("a", DataType::Float)}), Values{{}}, 0);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->array_file) << "an indirect column always gets a file";
    // The 16-byte head alone: the file size sits as a little-endian 64-bit number at 4, and 0x10
    // is 16.
    EXPECT_EQ(hex(*r->array_file), "00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00");
  }
  const Values v = {{
      arr({2}, std::vector<std::int32_t>{1, 2}),  // converted to floats
      arr({2, 1}, std::vector<float>{3, 4}),
  }};
  auto r = build(table({array("a", DataType::Float)}), v, 2);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->array_file);
  const Bytes& af = *r->array_file;
  // The head takes 16 bytes, the first record 4 + 4 + 8 = 16 and the second, with one more
  // dimension, 20: 52 in all.
  ASSERT_EQ(af.size(), 16u + 16 + 20);
  EXPECT_EQ(le<std::uint32_t>(af, 0), 0u);
  EXPECT_EQ(le<std::uint64_t>(af, 4), af.size());
  EXPECT_EQ(le<std::uint32_t>(af, 12), 0u);
  // Record 1 at 16: ndim 1, dim 2, two floats; record 2 at 32: ndim 2, the
  // dimensions in file order (1 then 2 reversed), two floats.
  const std::uint32_t words[] = {1, 2};
  EXPECT_EQ(le<std::uint32_t>(af, 16), words[0]);
  EXPECT_EQ(le<std::uint32_t>(af, 20), words[1]);
  EXPECT_EQ(le<float>(af, 24), 1.0f);
  EXPECT_EQ(le<float>(af, 28), 2.0f);
  EXPECT_EQ(le<std::uint32_t>(af, 32), 2u);
  EXPECT_EQ(le<std::uint32_t>(af, 36), 1u);
  EXPECT_EQ(le<std::uint32_t>(af, 40), 2u);
  EXPECT_EQ(le<float>(af, 44), 3.0f);
  EXPECT_EQ(le<float>(af, 48), 4.0f);
  const std::size_t d = bucket_at(r->data, 0);
  // The data bucket keeps only the 64-bit file offset of each record, 8 bytes a cell, so the cells
  // must match the places checked above.
  EXPECT_EQ(le<std::uint64_t>(r->data, d), 16u);
  EXPECT_EQ(le<std::uint64_t>(r->data, d + 8), 32u);
}

// --- scalar conversions and refusals ------------------------------------------

TEST(BuildSsm, ScalarCellsAreConvertedOrRefused) {
  struct Case {
    const char* what;
    DataType type;
    RecordValue value;
    std::string cell;     // hex of the cell when accepted
    std::string message;  // the error otherwise
  };
  // Numbers are converted among themselves, with UChar keeping the low byte of 0x1234, but text is
  // not parsed: the string 5 is refused as an Int, and so is true as a Bool.
  const Case cases[] = {
      {"short into int", DataType::Int, std::int16_t{-2}, "fe ff ff ff", ""},
      {"int64 into double", DataType::Double, std::int64_t{3}, "00 00 00 00 00 00 08 40", ""},
      {"int into uchar keeps the low byte", DataType::UChar, 0x1234, "34", ""},
      {"string into int", DataType::Int, "5", "", "encode T.c: cannot write a String value as Int"},
      {"number into string", DataType::String, 5, "",
       "encode T.c: cannot write a Int value as String"},
      {"string into bool", DataType::Bool, "true", "",
       "encode T.c: cannot write a String value as Bool"},
      {"array into int", DataType::Int, arr({1}, std::vector<std::int32_t>{1}), "",
       "encode T.c: cannot write a Array value as Int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = build(table({scalar("c", c.type)}), Values{{c.value}}, 1);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      const std::size_t n = c.cell.size() / 3 + 1;
      EXPECT_EQ(hex(std::span(r->data).subspan(bucket_at(r->data, 0), n)), c.cell);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), TableCreateError::Kind::Io);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(BuildSsm, RefusesWhatTheFormatCannotHold) {
  const auto wide = [](std::string name, std::int64_t n) {
    return array(std::move(name), DataType::Double, std::vector<std::int64_t>{n}, true);
  };
  struct Case {
    const char* what;
    std::uint64_t nrow;
    std::vector<ColumnDesc> cols;
    std::vector<std::size_t> group;
    Values values;
    TableCreateError::Kind kind;
    std::string message;
  };
  const auto io = TableCreateError::Kind::Io;
  // The row limit is tested before the lists are counted, as the first case passes an empty list
  // for over four billion rows and still gets the limit error. The last two cases have no rows, so
  // it is the layout that is refused. One cell of 2^24 doubles is 2^30 bits; two columns of 2^23
  // doubles need 2 * 32 * 2^26 = 2^32 bytes for 32 rows.
  const Case cases[] = {
      {"more rows than uint32 last rows",
       (1ull << 32) + 1,
       {scalar("a", DataType::Int)},
       {0},
       Values{{}},
       io,
       "T: 4294967297 rows are more than a StandardStMan file can hold (4294967296)"},
      {"group beyond the description",
       0,
       {scalar("a", DataType::Int)},
       {5},
       Values{{}},
       io,
       "T: data-manager column position 5 is beyond the 1 columns of the description"},
      {"group beyond the value lists",
       0,
       {scalar("a", DataType::Int), scalar("b", DataType::Int)},
       {1},
       Values{{}},
       io,
       "T: no value list for column b at position 1 (1 lists)"},
      {"value list shorter than the rows",
       3,
       {scalar("a", DataType::Int)},
       {0},
       Values{{1, 2}},
       TableCreateError::Kind::RowCountMismatch,
       "value count 2 does not match row count 3 for column a"},
      {"cell wider than a bucket",
       0,
       {wide("d", 1 << 24)},
       {0},
       Values{{}},
       io,
       "T.d: a cell of 1073741824 bits is wider than a StandardStMan bucket can hold"},
      {"columns wider than a bucket",
       0,
       {wide("d", 1 << 23), wide("e", 1 << 23)},
       {0, 1},
       Values{{}, {}},
       io,
       "T: the columns need buckets of 4294967296 bytes, more than a StandardStMan file can hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = build_ssm_data(c.nrow, "DM", table(c.cols), c.values, c.group);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Taking the finished buckets out between puts changes neither the
// references nor the buckets: they are those a writer holding every bucket
// makes.
TEST(StringBuckets, TakenBucketsAreThoseOfTheWholeList) {
  StringBuckets whole(116, 9), streamed(116, 9);
  std::vector<Bytes> taken;
  // The lengths cover a split, a chain and a move: 3 leaves 97 bytes, so 99 is split 97 and 2; 250
  // goes on over 98, 100 and 52; 40 fills up to 92, and 60 then finds 8 free and starts a new
  // bucket.
  for (std::size_t n : {3, 99, 250, 0, 40, 60, 8, 500, 1, 70, 45}) {
    Bytes s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::byte>(n + i);
    const StringBuckets::Ref a = whole.put(s);
    const StringBuckets::Ref b = streamed.put(s);
    EXPECT_EQ(a.bucket, b.bucket) << n;
    EXPECT_EQ(a.offset, b.offset) << n;
    for (Bytes& t : streamed.take_finished()) taken.push_back(std::move(t));
    // Only one bucket stays behind after each put. size() counts the taken buckets too, so it
    // keeps step with the writer that gave none away.
    EXPECT_EQ(streamed.buckets().size(), 1u);
    EXPECT_EQ(streamed.size(), whole.size());
  }
  // The argument true also hands out the last, partly filled bucket; without it the tail of the
  // text would be missing from taken.
  for (Bytes& t : streamed.take_finished(true)) taken.push_back(std::move(t));
  EXPECT_TRUE(streamed.buckets().empty());
  EXPECT_EQ(taken, whole.buckets());
}

TEST(BuildSsm, GroupOrderDecidesOffsetsAndSkipsOtherColumns) {
  const TableDesc desc = table(
      {scalar("x", DataType::Double), scalar("i", DataType::Int), scalar("s", DataType::Short)});
  // Column x belongs to another data manager and has no values here.
  const Values v = {{}, {1, 2}, {std::int16_t{3}, std::int16_t{4}}};
  // Positions into the description, in storage order: s comes first with 32 * 2 = 64 bytes, then i
  // with 128. The offsets follow the group, not the description.
  const std::vector<std::size_t> group = {2, 1};
  auto r = build_ssm_data(2, "DM", desc, v, group);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->blob.column_offsets, (std::vector<std::uint32_t>{0, 64}));
  EXPECT_EQ(header(r->data, kBucketSize), 64 + 128);
  const std::size_t d = bucket_at(r->data, 0);
  EXPECT_EQ(le<std::int16_t>(r->data, d + 2), 4);
  EXPECT_EQ(le<std::int32_t>(r->data, d + 64 + 4), 2);
}

}  // namespace
}  // namespace tessaryl::table
