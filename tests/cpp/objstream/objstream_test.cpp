/*
 * Checks the binary object format from both sides: Writer output against exact bytes, and Reader
 * results against written or handmade buffers. An object is a length word, a type name, a version
 * and a body, with a magic word before an outermost object when asked for. The byte order is
 * chosen when a Writer or Reader is constructed, and big-endian is the default. Reader calls
 * return either a value or an error whose message gives the offset.
 */
#include <gtest/gtest.h>

#include "core/objstream/reader.hpp"
#include "core/objstream/writer.hpp"
#include "testing/bytes.hpp"

namespace tessaryl::objstream {
namespace {

using testing::bytes;
using testing::hex;

// The length word counts itself: 4 for the length, 4 + 9 for the name, 4 for the version, 4 for
// the element count and 2 * 4 for the values make 33, or 0x21.
TEST(ObjectStreamWriter, IPositionBigEndianIs33Bytes) {
  Writer w;
  const std::int64_t shape[] = {2, 3};
  w.put_iposition(shape);
  EXPECT_EQ(hex(w.buffer()),
            "00 00 00 21 00 00 00 09 49 50 6f 73 69 74 69 6f 6e 00 00 00 01 "
            "00 00 00 02 00 00 00 02 00 00 00 03");
}

TEST(ObjectStreamWriter, NestedLengthsPatchedInnerFirst) {
  for (bool le : {false, true}) {
    Writer w(le);
    w.put_magic();
    w.put_object_start("Outer", 7);
    w.put_u8(9);
    w.put_object_start("In", 1);
    w.put_u32(5);
    // Each end call closes the innermost open object, so this one belongs to "In" and the next to
    // "Outer".
    w.put_object_end();
    w.put_object_end();
    const auto& b = w.buffer();
    Reader r(b, le);
    auto outer = r.read_object_start(true);
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->type_name, "Outer");
    EXPECT_EQ(outer->version, 7u);
    // The magic word is not part of the length: the buffer has 40 bytes and the outer length is
    // 36, inner object included.
    EXPECT_EQ(outer->length, b.size() - 4);
    ASSERT_EQ(*r.read_u8(), 9);
    auto inner = r.read_object(false, "In");
    ASSERT_TRUE(inner);
    // Length word, name count, the two letters of "In", version and the u32 body: 18 bytes.
    EXPECT_EQ(inner->length, 4u + 4 + 2 + 4 + 4);
    EXPECT_EQ(*r.read_u32(), 5u);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// A string is a 32-bit count in the stream's byte order followed by its characters, which are the
// same in both orders.
TEST(ObjectStreamWriter, NumbersInBothByteOrders) {
  Writer be(false), le(true);
  for (Writer* w : {&be, &le}) {
    w->put_i16(-2);
    w->put_u32(0x01020304);
    w->put_f64(1.5);
    w->put_bool(true);
    w->put_string("ab");
  }
  EXPECT_EQ(hex(be.buffer()),
            "ff fe 01 02 03 04 3f f8 00 00 00 00 00 00 01 00 00 00 02 61 62");
  EXPECT_EQ(hex(le.buffer()),
            "fe ff 04 03 02 01 00 00 00 00 00 00 f8 3f 01 02 00 00 00 61 62");
  for (auto [w, little] : {std::pair{&be, false}, std::pair{&le, true}}) {
    // The bytes carry no mark of their order, so the Reader has to be told the one used for
    // writing.
    Reader r(w->buffer(), little);
    EXPECT_EQ(*r.read_i16(), -2);
    EXPECT_EQ(*r.read_u32(), 0x01020304u);
    EXPECT_EQ(*r.read_f64(), 1.5);
    EXPECT_TRUE(*r.read_bool());
    EXPECT_EQ(*r.read_string(), "ab");
  }
}

TEST(ObjectStreamReader, LengthWordIsNotChecked) {
  auto b = bytes({0xbe, 0xbe, 0xbe, 0xbe, 0, 0, 0x30, 0x39, 0, 0, 0, 1, 'X', 0, 0, 0, 4});
  Reader r(b);
  auto h = r.read_object_start(true);
  ASSERT_TRUE(h);
  // 0x3039 is 12345, far more than the 17 bytes present, and is still returned as read.
  EXPECT_EQ(h->length, 12345u);
  EXPECT_EQ(h->type_name, "X");
  EXPECT_EQ(h->version, 4u);
  // Magic 4, length 4, name count 4, name 1 and version 4 put the body at 17, here the end of the
  // buffer.
  EXPECT_EQ(h->body_pos, 17u);
}

struct ErrorCase {
  const char* name;
  std::vector<std::byte> data;
  // The reader's first position. Offsets in messages still count from the start of the buffer, and
  // "have" is the size of the whole buffer, not what is left.
  std::uint64_t start;
  int op;  // 0 object with magic, 1 string, 2 iposition
  std::string message;
};

TEST(ObjectStreamReader, ErrorsAndMessages) {
  std::vector<std::byte> string_short(17);
  string_short[13] = std::byte{5};  // count 5 at position 10, 3 bytes left after it
  // The count at 40 to 43 is 2. Byte 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot
  // continue it. The message names the offset of the count, not of the bad byte.
  std::vector<std::byte> bad_utf8(46);
  bad_utf8[43] = std::byte{2};
  bad_utf8[44] = std::byte{0xc3};
  bad_utf8[45] = std::byte{0x28};
  // In the wrong type case the offset is 16 because the full header, version included, is read
  // before the name is compared.
  const ErrorCase cases[] = {
      {"magic short", bytes({0xbe, 0xbe}), 0, 0,
       "buffer too short: need 4 bytes at offset 0, have 2"},
      {"bad magic", bytes({0, 0, 0, 0, 0, 0, 0, 0}), 0, 0,
       "bad object-stream magic at offset 0: expected 0xbebebebe, found 0x00000000"},
      {"bad magic value", bytes({0x12, 0xab, 0, 1}), 0, 0,
       "bad object-stream magic at offset 0: expected 0xbebebebe, found 0x12ab0001"},
      {"string short", string_short, 10, 1,
       "buffer too short: need 5 bytes at offset 14, have 17"},
      {"string count short", bytes({0, 0}), 0, 1,
       "buffer too short: need 4 bytes at offset 0, have 2"},
      {"bad utf8", bad_utf8, 40, 1, "invalid string at offset 40: not valid UTF-8"},
      {"huge count", bytes({0xff, 0xff, 0xff, 0xff, 'a'}), 0, 1,
       "buffer too short: need 4294967295 bytes at offset 4, have 5"},
      {"wrong type", bytes({0, 0, 0, 20, 0, 0, 0, 4, 'V', 'e', '"', 'c', 0, 0, 0, 1}), 0, 2,
       "unexpected object type at offset 16: expected \"IPosition\", found \"Ve\\\"c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.data, false, c.start);
    std::string msg;
    if (c.op == 0) {
      auto res = r.read_object_start(true);
      ASSERT_FALSE(res);
      msg = res.error().message();
    } else if (c.op == 1) {
      auto res = r.read_string();
      ASSERT_FALSE(res);
      msg = res.error().message();
    } else {
      auto res = r.read_iposition();
      ASSERT_FALSE(res);
      msg = res.error().message();
    }
    EXPECT_EQ(msg, c.message);
  }
}

// Builds the object by hand so that version, count and value width can contradict each other,
// which put_iposition does not allow.
std::vector<std::byte> iposition(std::uint32_t version, std::uint32_t count,
                                 std::initializer_list<std::int64_t> values, bool wide) {
  Writer w;
  w.put_object_start("IPosition", version);
  w.put_u32(count);
  for (auto v : values) {
    if (wide)
      w.put_i64(v);
    else
      w.put_i32(static_cast<std::int32_t>(v));
  }
  // Has to come before take, because it fills in the length word.
  w.put_object_end();
  return std::move(w).take();
}

TEST(ObjectStreamReader, IPositionVersions) {
  {
    // Version 1 stores 32-bit values, and -1 shows that they are sign-extended.
    auto b = iposition(1, 2, {-1, 7}, false);
    Reader r(b);
    EXPECT_EQ(*r.read_iposition(), (std::vector<std::int64_t>{-1, 7}));
  }
  {
    // Version 2 stores 64-bit values; 2^40 would not fit in 32 bits.
    auto b = iposition(2, 2, {int64_t{1} << 40, 3}, true);
    Reader r(b);
    EXPECT_EQ(*r.read_iposition(), (std::vector<std::int64_t>{int64_t{1} << 40, 3}));
  }
  {
    auto b = iposition(3, 2, {1, 2}, false);
    Reader r(b);
    auto res = r.read_iposition();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), "unsupported object version 3");
  }
  {
    // The same unknown version is accepted when there are no values to read.
    auto b = iposition(3, 0, {}, false);
    Reader r(b);
    EXPECT_TRUE(r.read_iposition()->empty());
  }
  {
    // A count far beyond the data fails without claiming memory for it.
    auto b = iposition(2, 0xffffffff, {5}, true);
    Reader r(b);
    auto res = r.read_iposition();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ObjectStreamError::Kind::Truncated);
    // The width of a single value, not of the whole claimed array.
    EXPECT_EQ(res.error().needed(), 8u);
  }
}

TEST(ObjectStreamReader, BoolTakesLowestBit) {
  // Only the lowest bit decides, so 0xfe and 0x02 are false although they are not zero.
  auto b = bytes({0xff, 0xfe, 0x02, 0x03});
  Reader r(b);
  EXPECT_TRUE(*r.read_bool());
  EXPECT_FALSE(*r.read_bool());
  EXPECT_FALSE(*r.read_bool());
  EXPECT_TRUE(*r.read_bool());
  auto end = r.read_bool();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "buffer too short: need 1 bytes at offset 4, have 4");
}

TEST(ObjectStreamReader, SkipAndFixedWidthTruncation) {
  auto b = bytes({1, 2, 3});
  Reader r(b);
  // A failed call does not move the position: skip(1) then starts at 0, and after the failed
  // read_u64 at offset 1 the bytes 2 and 3 are still there to give 0x0203.
  EXPECT_EQ(r.skip(4).error().message(), "buffer too short: need 4 bytes at offset 0, have 3");
  EXPECT_TRUE(r.skip(1));
  EXPECT_EQ(r.read_u64().error().message(), "buffer too short: need 8 bytes at offset 1, have 3");
  EXPECT_EQ(r.read_i16().value(), 0x0203);
}

}  // namespace
}  // namespace tessaryl::objstream
