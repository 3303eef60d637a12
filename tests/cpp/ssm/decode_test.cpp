/*
 * Checks the decoders that turn stored bytes back into values: scalar cells, array elements,
 * string arrays, bit ranges, bulk runs and lossy UTF-8. The tables of cases hold bytes built by
 * hand or by the encode helpers; the decoder runs on them, and the value or the error it gives is
 * compared. Tests on the SsmDecodeTest fixture run once per byte order, with the same flag given
 * to helper and decoder. The string array tests build their input with Content, whose words are
 * big-endian whatever order the table uses. No state passes from one test to another.
 */
#include "core/ssm/decode.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/objstream/byte_order.hpp"
#include "core/record/debug.hpp"
#include "testing/bytes.hpp"

namespace tessaryl::ssm {
namespace {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using testing::bytes;

// The bytes of `values` stored one after another in the given byte order.
template <class T>
std::vector<std::byte> encode(const std::vector<T>& values, bool big_endian) {
  // The buffer gets its full size first, because store writes through a bare pointer and cannot
  // grow it. The last argument of store is true for little-endian, hence the negation. For
  // example, the 16-bit value 54321 (0xd431) becomes d4 31 in big-endian order and 31 d4 in
  // little-endian order.
  std::vector<std::byte> out(values.size() * sizeof(T));
  for (std::size_t i = 0; i < values.size(); ++i)
    objstream::store<T>(out.data() + i * sizeof(T), values[i], !big_endian);
  return out;
}

// Complex pairs as the file holds them: real part, then imaginary, each its
// own number in the file's byte order.
template <class C>
std::vector<std::byte> encode_complex(const std::vector<C>& values, bool big_endian) {
  // Flattening the pairs first lets encode order each part by its own width. A pair such as (1.5f,
  // -2.0f) becomes two 4-byte floats; reversing its 8 bytes as one number would also exchange the
  // real and the imaginary part.
  std::vector<typename C::value_type> parts;
  for (const C& c : values) parts.insert(parts.end(), {c.real(), c.imag()});
  return encode(parts, big_endian);
}

// For strings, maxlen selects the cell layout: 0 stands for the 12-byte cell with a length word, a
// positive value for a fixed cell of that many bytes. The tests of other types leave it at 0. The
// name matters only where an error message quotes it, and the test that checks this sets its own.
tabledesc::ColumnDesc column(DataType t, std::int32_t maxlen = 0) {
  tabledesc::ColumnDesc c;
  c.name = "c";
  c.data_type = t;
  c.maxlen = maxlen;
  return c;
}

// Tests that compare through this text treat two values as equal when their debug strings are, and
// a failed EXPECT_EQ then prints both sides in readable form.
std::string dbg(const RecordValue& v) { return record::debug_string(v); }

// The parameter is true for big-endian. A test must pass be() both to the helper that builds the
// bytes and to the decoder; if only one of them got it, the multi-byte cases would come out with
// their bytes reversed.
class SsmDecodeTest : public ::testing::TestWithParam<bool> {
 protected:
  bool be() const { return GetParam(); }
};

// The lambda gives each run a readable suffix in place of a bare index. gtest needs these names to
// be unique within the suite and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Both, SsmDecodeTest, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "BigEndian" : "LittleEndian";
});

// --- decode_scalar ------------------------------------------------------------

TEST_P(SsmDecodeTest, DecodeScalarReadsEveryFixedWidthType) {
  struct Case {
    DataType type;
    std::vector<std::byte> cell;
    RecordValue want;
  };
  // Several values have their top bit set so that a wrong signedness shows up: 54321 read as a
  // signed 16-bit number would be -11215, and 4000000000 read as a signed 32-bit number would be
  // -294967296. Each cell is exactly as wide as its type, which the truncation check in the loop
  // relies on.
  const Case cases[] = {
      {DataType::Bool, bytes({0x01}), true},
      {DataType::Bool, bytes({0xfe}), false},              // only bit 0 counts
      {DataType::Char, bytes({0xff}), std::uint8_t{255}},  // read as UChar
      {DataType::UChar, bytes({0x7f}), std::uint8_t{127}},
      {DataType::Short, encode<std::int16_t>({-12345}, be()), std::int16_t{-12345}},
      {DataType::UShort, encode<std::uint16_t>({54321}, be()), std::uint16_t{54321}},
      {DataType::Int, encode<std::int32_t>({-70000}, be()), std::int32_t{-70000}},
      {DataType::UInt, encode<std::uint32_t>({4000000000u}, be()), std::uint32_t{4000000000u}},
      {DataType::Float, encode<float>({1.5f}, be()), 1.5f},
      {DataType::Double, encode<double>({-2.25}, be()), -2.25},
      {DataType::Int64, encode<std::int64_t>({-(std::int64_t{1} << 40)}, be()),
       -(std::int64_t{1} << 40)},
      {DataType::Complex, encode_complex<record::Complex>({{1.5f, -2.0f}}, be()),
       record::Complex(1.5f, -2.0f)},
      {DataType::DComplex, encode_complex<record::DComplex>({{0.5, 8.0}}, be()),
       record::DComplex(0.5, 8.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.name());
    auto v = decode_scalar(c.cell, column(c.type), be());
    // A fatal assertion is needed here, since the next line dereferences the result and must not
    // do so when it holds an error.
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(dbg(*v), dbg(c.want));
    // One byte short of the value: the object-stream truncation error.
    auto cut = decode_scalar(std::span(c.cell).first(c.cell.size() - 1), column(c.type), be());
    // For the one-byte types the cut leaves an empty span, and that must fail as well instead of
    // reading as zero or false.
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), SsmError::Kind::ObjectStream);
  }
}

TEST_P(SsmDecodeTest, DecodeScalarStrings) {
  // A 12-byte cell: inline text over the bucket and offset words, then length.
  const auto cell12 = [&](std::string_view text, std::int32_t len) {
    std::vector<std::byte> cell(12);
    // The text may have at most 8 bytes: bytes 8 to 11 belong to the length word written next, and
    // a text of more than 12 bytes would be copied past the end of the cell. Shorter text leaves
    // zeros behind it, as the vector starts zeroed.
    std::memcpy(cell.data(), text.data(), text.size());
    objstream::store<std::int32_t>(cell.data() + 8, len, !be());
    return cell;
  };
  struct Case {
    const char* name;
    std::vector<std::byte> cell;
    std::int32_t maxlen;
    std::string want;
  };
  // With a positive maxlen the text ends at the zero padding or at the end of the cell. With
  // maxlen 0 the length word decides: length 3 takes "abc" out of "abcdefgh", and a negative
  // length reads as an empty string. The byte 0xff is not valid UTF-8 and turns into the three
  // bytes ef bf bd. Its literal is split because a "b" right after \xff would be read as one more
  // hex digit.
  const Case cases[] = {
      {"fixed, zero padded", bytes(std::string_view("abc\0\0", 5)), 5, "abc"},
      {"fixed, no zero", bytes("abcde"), 5, "abcde"},
      {"fixed, invalid UTF-8",
       bytes("a\xff"
             "b"),
       3,
       "a\xef\xbf\xbd"
       "b"},
      {"inline 8 bytes", cell12("exactly8", 8), 0, "exactly8"},
      {"inline 3 bytes", cell12("abcdefgh", 3), 0, "abc"},
      {"inline empty", cell12("", 0), 0, ""},
      {"negative length", cell12("abc", -3), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decode_scalar(c.cell, column(DataType::String, c.maxlen), be());
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(dbg(*v), dbg(RecordValue(c.want)));
  }

  // Longer than 8 bytes: the signal to read the string from string buckets.
  auto cell = cell12("", 9);
  // With length 9 the first two words are no longer text but a bucket number and an offset.
  // Writing 5 into the first word proves that the message takes its bucket number from there, in
  // the table's byte order.
  objstream::store<std::int32_t>(cell.data(), 5, !be());
  auto v = decode_scalar(cell, column(DataType::String), be());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), SsmError::Kind::StringInBuckets);
  EXPECT_EQ(v.error().message(),
            "string data stored in string buckets (bucket nr 5, len 9) is not supported yet");

  // Eleven bytes cut into the length word, so the decoder cannot tell inline text from a bucket
  // reference and must report truncation, not StringInBuckets.
  auto short_cell = decode_scalar(std::span(cell).first(11), column(DataType::String), be());
  ASSERT_FALSE(short_cell);
  EXPECT_EQ(short_cell.error().kind(), SsmError::Kind::ObjectStream);
}

TEST(SsmDecodeScalar, TypesWithoutScalarCellsAreRefused) {
  for (DataType t : {DataType::Table, DataType::ArrayInt, DataType::Record, DataType::Other,
                     DataType::Quantity, DataType::ArrayQuantity, DataType::ArrayInt64}) {
    tabledesc::ColumnDesc col = column(t);
    col.name = "col";
    // Sixteen bytes are as many as the widest scalar cell, DComplex, needs. The refusal therefore
    // comes from the column type and not from a cell that is too short.
    auto v = decode_scalar(bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), col, false);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(),
              fmt::format("array columns are not supported yet (column {} (col))", t.name()));
  }
}

// --- decode_array_elements ------------------------------------------------------

TEST_P(SsmDecodeTest, DecodeArrayElementsEveryKind) {
  struct Case {
    DataType type;
    std::vector<std::byte> region;
    std::uint64_t nelem;
    ArrayData want;
  };
  // In the first case the byte 0b10100101 yields 1 0 1 0 0 1 0 1 and the two low bits of
  // 0b11111101 yield 1 0, ten elements in all; the six set bits above them must not show. The last
  // case has no bytes and no elements and must still give an empty vector of the right element
  // type.
  const Case cases[] = {
      // Bits least significant first; the unused bits of the last byte ignored.
      {DataType::Bool, bytes({0b10100101, 0b11111101}), 10,
       std::vector<bool>{true, false, true, false, false, true, false, true, true, false}},
      {DataType::Char, bytes({1, 0xff}), 2, std::vector<std::uint8_t>{1, 255}},
      {DataType::UChar, bytes({7}), 1, std::vector<std::uint8_t>{7}},
      {DataType::Short, encode<std::int16_t>({-1, 300}, be()), 2,
       std::vector<std::int16_t>{-1, 300}},
      {DataType::UShort, encode<std::uint16_t>({65535, 2}, be()), 2,
       std::vector<std::uint16_t>{65535, 2}},
      {DataType::Int, encode<std::int32_t>({-5, 1 << 20, 7}, be()), 3,
       std::vector<std::int32_t>{-5, 1 << 20, 7}},
      {DataType::UInt, encode<std::uint32_t>({3000000000u}, be()), 1,
       std::vector<std::uint32_t>{3000000000u}},
      {DataType::Float, encode<float>({0.5f, -1.25f}, be()), 2, std::vector<float>{0.5f, -1.25f}},
      {DataType::Double, encode<double>({1e300, -0.0}, be()), 2, std::vector<double>{1e300, -0.0}},
      {DataType::Int64, encode<std::int64_t>({std::int64_t{1} << 50}, be()), 1,
       std::vector<std::int64_t>{std::int64_t{1} << 50}},
      {DataType::Complex, encode_complex<record::Complex>({{1, 2}, {-3, 4.5f}}, be()), 2,
       std::vector<record::Complex>{{1, 2}, {-3, 4.5f}}},
      {DataType::DComplex, encode_complex<record::DComplex>({{1e-3, -7}}, be()), 1,
       std::vector<record::DComplex>{{1e-3, -7}}},
      {DataType::Int, {}, 0, std::vector<std::int32_t>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.name());
    // The shape {3, 1} is the same for every case although nelem runs from 0 to 10. The decoder
    // takes its count from nelem alone and hands the shape through unchanged; making the two agree
    // is up to its caller.
    auto v = decode_array_elements(be(), c.type, {3u, 1u}, c.nelem, c.region);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_NE(v->array(), nullptr);
    EXPECT_EQ(dbg(*v), dbg(ArrayValue{{3u, 1u}, c.want}));
  }
}

TEST(SsmDecodeArrayElements, RefusesPartialRegionsAndUnsupportedKinds) {
  struct Case {
    DataType type;
    std::vector<std::byte> region;
    std::uint64_t nelem;
    std::string message;
  };
  // The number present counts whole elements only: 6 bytes hold one 4-byte Int, 24 bytes hold one
  // 16-byte DComplex, and one byte holds 8 Bools. The Table case asks for zero elements from an
  // empty region and is refused all the same, so the type is checked even when there is nothing to
  // read.
  const Case cases[] = {
      {DataType::Int, bytes({1, 2, 3, 4, 5, 6}), 2,
       "array element region is truncated: 2 elements promised, 1 present"},
      {DataType::DComplex, std::vector<std::byte>(24), 2,
       "array element region is truncated: 2 elements promised, 1 present"},
      {DataType::Bool, bytes({0xff}), 9,
       "array element region is truncated: 9 elements promised, 8 present"},
      {DataType::String, std::vector<std::byte>(8), 1,
       "array elements of type String are not supported in the array index file yet"},
      {DataType::Table,
       {},
       0,
       "array elements of type Table are not supported in the array index file yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto v = decode_array_elements(false, c.type, {}, c.nelem, c.region);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
  }
}

// --- decode_string_array_content -------------------------------------------------

// Content words are big-endian in every file.
struct Content {
  std::vector<std::byte> b;
  Content& i32(std::int32_t v) {
    // The old size is kept as an offset, not as a pointer, because resize may move the storage.
    const std::size_t at = b.size();
    b.resize(at + 4);
    objstream::store<std::int32_t>(b.data() + at, v, /*little_endian=*/false);
    return *this;
  }
  Content& text(std::string_view s) {
    // An element is a length word followed directly by its bytes, with no terminator and no
    // padding, so "abc" takes 7 bytes and an empty string takes 4.
    i32(static_cast<std::int32_t>(s.size()));
    for (char c : s) b.push_back(static_cast<std::byte>(c));
    return *this;
  }
};

TEST(SsmDecodeStringArrayContent, ReadsShapeReversedAndElements) {
  // Stored dimensions (3, 2): first axis fastest; handed back as [2, 3].
  Content c;
  // The words are the number of dimensions, the dimensions 3 and 2, and one word that the decoder
  // skips. Six elements follow, 3 times 2, and keep their stored order; only the shape is
  // reversed.
  c.i32(2).i32(3).i32(2).i32(1);
  for (auto s : {"a", "", "ccc", "\xc3\xa9", "e", "bad\xff"}) c.text(s);
  auto a = decode_string_array_content(c.b);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->shape, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(a->data.as<std::string>(),
            (std::vector<std::string>{"a", "", "ccc", "\xc3\xa9", "e", "bad\xef\xbf\xbd"}));

  Content scalar;  // ndim 0: no elements, whatever follows
  scalar.i32(0).i32(1).text("ignored");
  auto s = decode_string_array_content(scalar.b);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->shape.empty());
  EXPECT_TRUE(s->data.as<std::string>().empty());
}

TEST(SsmDecodeStringArrayContent, MalformedContentNamesWhereItFails) {
  struct Case {
    const char* name;
    Content content;
    std::string message;
  };
  // These three words take 12 bytes, so the first element's length word starts at offset 12 in the
  // cases built on it.
  Content ok1;  // shape [2], skip word, then elements as each case needs
  ok1.i32(1).i32(2).i32(1);
  // The content is taken by value, so each case changes its own copy and ok1 stays as it is for
  // the next one.
  const auto with = [](Content c, auto&& f) {
    f(c);
    return c;
  };
  // A word that is missing is reported at the offset where it would start, a word with a bad value
  // at the offset just behind it. In "text beyond content" the header takes 12 bytes, "x" with its
  // length 5 and the next length word 4, which gives offset 21; 5 bytes are wanted there and one
  // is left.
  const Case cases[] = {
      {"shorter than ndim", with(Content{}, [](Content& c) { c.b.resize(3); }),
       "bad string reference: bucket 0, offset 0, length 0"},
      {"negative ndim", Content{}.i32(-1), "bad string reference: bucket 0, offset 4, length 0"},
      {"dimension missing", Content{}.i32(2).i32(1),
       "bad string reference: bucket 0, offset 8, length 0"},
      {"negative dimension", Content{}.i32(2).i32(1).i32(-4).i32(1),
       "bad string reference: bucket 0, offset 12, length 0"},
      {"skipped word missing", Content{}.i32(1).i32(1),
       "bad string reference: bucket 0, offset 8, length 0"},
      {"element length missing", with(ok1, [](Content& c) { c.text("x"); }),
       "bad string reference: bucket 0, offset 17, length 0"},
      {"negative element length", with(ok1, [](Content& c) { c.i32(-2); }),
       "bad string reference: bucket 0, offset 16, length -2"},
      {"text beyond content",
       with(ok1, [](Content& c) { c.text("x").i32(5).b.push_back(std::byte{'y'}); }),
       "bad string reference: bucket 0, offset 21, length 5"},
      // An element count that overflows cannot be met and fails at the end.
      {"overflowing count", Content{}.i32(3).i32(1 << 30).i32(1 << 30).i32(1 << 30).i32(1),
       "bad string reference: bucket 0, offset 20, length 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = decode_string_array_content(c.content.b);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.message);
  }
}

// --- decode_fixed_string_array_content ----------------------------------------------

// A column of a fixed shape holds the elements alone, as every writer of the
// format stores them; files this module wrote before hold the whole form.
// Both read, whichever form is asked to win a tie.
TEST(SsmDecodeFixedStringArrayContent, ReadsTheElementsAloneAndTheWholeForm) {
  // The shape comes in the stored order, while the decoded array reports it reversed, as {2, 3}.
  const std::vector<std::int64_t> shape = {3, 2};  // first stored axis first
  Content bare;
  for (auto s : {"a", "", "ccc", "d", "e", "ff"}) bare.text(s);
  Content whole;
  whole.i32(2).i32(3).i32(2).i32(1);
  // The whole form is the bare form behind a header of four words, so both inputs must decode to
  // the same elements.
  whole.b.insert(whole.b.end(), bare.b.begin(), bare.b.end());
  for (const Content* c : {&bare, &whole}) {
    for (const bool shape_first : {false, true}) {
      auto a = decode_fixed_string_array_content(c->b, shape, shape_first);
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a->shape, (std::vector<std::uint32_t>{2, 3}));
      EXPECT_EQ(a->data.as<std::string>(),
                (std::vector<std::string>{"a", "", "ccc", "d", "e", "ff"}));
    }
  }
}

// Content that both forms fill exactly (an element of the whole form whose
// text mimics the rest): `shape_first` decides.
TEST(SsmDecodeFixedStringArrayContent, ATieIsDecidedByTheMarker) {
  const std::vector<std::int64_t> shape = {2};
  Content c;
  // Read as the whole form, this is a header of 12 bytes, then "x" and 500 times "y". Read bare,
  // the first word 1 is a length, and its text is byte 4, a zero. Bytes 5 to 8 are then 00 00 02
  // 00, a length of 512, and the 512 bytes from offset 9 end exactly at 521. Changing the 500
  // breaks the tie, since the second length would no longer meet the end.
  c.i32(1).i32(2).i32(1).text("x").text(std::string(500, 'y'));
  ASSERT_EQ(c.b.size(), 521u);  // bare: a 1-byte text, then one of 512 bytes

  auto whole = decode_fixed_string_array_content(c.b, shape, true);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->data.as<std::string>(), (std::vector<std::string>{"x", std::string(500, 'y')}));

  auto bare = decode_fixed_string_array_content(c.b, shape, false);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->shape, std::vector<std::uint32_t>{2});
  ASSERT_EQ(bare->data.as<std::string>().size(), 2u);
  EXPECT_EQ(bare->data.as<std::string>()[0], std::string(1, '\0'));
  EXPECT_TRUE(bare->data.as<std::string>()[1].ends_with(std::string(500, 'y')));
}

TEST(SsmDecodeFixedStringArrayContent, ContentOfNeitherFormFails) {
  const std::vector<std::int64_t> shape = {2};
  Content one;  // a single element
  one.text("abc");
  Content extra;  // two elements and a stray byte
  extra.text("a").text("b").b.push_back(std::byte{1});
  // The first content ends before its second element, the second has one byte left after two
  // elements: a form is accepted only when it uses up the content exactly. Only the start of the
  // message is compared, so the offset reported is left open.
  for (const Content* c : {&one, &extra}) {
    for (const bool shape_first : {false, true}) {
      auto a = decode_fixed_string_array_content(c->b, shape, shape_first);
      ASSERT_FALSE(a);
      EXPECT_TRUE(a.error().message().starts_with("bad string reference: bucket 0, offset "))
          << a.error().message();
    }
  }
}

// --- Bits and bulk runs ---------------------------------------------------------------

TEST(SsmReadArrayCell, ExpandsBitsFromAnyFirstBit) {
  const auto b = bytes({0b10110000, 0b00000011});
  // Starting at bit 4, the first byte gives its upper half, 1 1 0 1 from the low end, and the
  // second byte gives its two lowest bits, 1 1.
  auto v = read_array_cell(b, 4, 6);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<bool>{true, true, false, true, true, true}));
  // A start at bit 16, just behind the last bit, is accepted as long as no bits are asked for.
  auto none = read_array_cell(b, 16, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto cut = read_array_cell(b, 4, 13);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            "array element region is truncated: 13 elements promised, 12 present");
  // The start is 2^64 - 1, and adding 2 wraps around to 1, which a plain comparison of the sum
  // with the 16 bits present would let through.
  EXPECT_FALSE(read_array_cell(b, ~std::uint64_t{0}, 2));  // no overflow into a pass
}

TEST_P(SsmDecodeTest, DecodeScalarRunCopiesCellsInNativeOrder) {
  const auto check = [&](DataType type, const auto& values, std::vector<std::byte> cells) {
    SCOPED_TRACE(type.name());
    using T = typename std::decay_t<decltype(values)>::value_type;
    // The output is sized to the number of values beforehand, because decode_scalar_run fills a
    // span of raw bytes and takes the number of elements it must deliver from that span.
    std::vector<T> out(values.size());
    auto r = decode_scalar_run(cells, type, be(),
                               std::as_writable_bytes(std::span(out.data(), out.size())));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out, values);
  };
  check(DataType::UChar, std::vector<std::uint8_t>{1, 2, 250}, bytes({1, 2, 250}));
  const std::vector<std::int16_t> shorts{-2, 513, 7};
  check(DataType::Short, shorts, encode(shorts, be()));
  const std::vector<std::int32_t> ints{-1, 1 << 24, 99};
  check(DataType::Int, ints, encode(ints, be()));
  const std::vector<double> doubles{0.1, -1e10, 3.0};
  check(DataType::Double, doubles, encode(doubles, be()));
  const std::vector<std::int64_t> longs{-(std::int64_t{1} << 60), 5};
  check(DataType::Int64, longs, encode(longs, be()));
  // Complex parts are swapped each on its own, not the pair as one number.
  const std::vector<record::Complex> cx{{1, -2}, {0.25f, 8}};
  check(DataType::Complex, cx, encode_complex(cx, be()));
  const std::vector<record::DComplex> dcx{{1e-9, 2}};
  check(DataType::DComplex, dcx, encode_complex(dcx, be()));
}

TEST(SsmDecodeScalarRun, RefusesMismatchedSizesAndTypesWithoutFixedWidth) {
  std::vector<std::byte> out(8);
  // The 8 bytes of output promise two Ints, while the 6 bytes of input hold only one whole Int.
  auto r = decode_scalar_run(std::vector<std::byte>(6), DataType::Int, false, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "array element region is truncated: 2 elements promised, 1 present");
  // Input and output are both 8 bytes here, so only the type can cause the refusal. Bool is among
  // the refused types although decode_scalar reads single Bool cells.
  for (DataType t : {DataType::Bool, DataType::String, DataType::Record}) {
    auto u = decode_scalar_run(std::vector<std::byte>(8), t, false, out);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(),
              fmt::format("array columns are not supported yet (column {})", t.name()));
  }
}

TEST(SsmUtf8Lossy, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A sequence that starts correctly and is cut short becomes one replacement character, as with
  // e2 82 or f4 8f bf. Where the second byte is not allowed after the lead, each byte is replaced
  // on its own: f0 needs 90 to bf next, so f0 80 gives two, and ed a0 80 gives three.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xe2\x82"
       "b",
       "a\xef\xbf\xbd"
       "b"},                                                     // cut 3-byte sequence: one
      {"ab\xe2\x82", "ab\xef\xbf\xbd"},                          // ... also at the end
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong lead: each byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x80x", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {"\xf4\x8f\xbf", "\xef\xbf\xbd"},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    // The trace shows the input as hex, since much of it is not valid text and would not print
    // legibly.
    SCOPED_TRACE(testing::hex(std::as_bytes(std::span(c.in))));
    EXPECT_EQ(utf8_lossy(std::as_bytes(std::span(c.in))), c.want);
  }
}

}  // namespace
}  // namespace tessaryl::ssm
