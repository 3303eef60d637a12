/*
 * Checks the writer and the parser of a storage-manager blob against each other and against bytes
 * laid out by hand. Values are written and compared as hex, or parsed back and compared whole.
 * RawBlob builds the inputs that the fields of StandardStMan do not cover, such as other object
 * names or an extra block. The failing inputs pin the kind of error, and some of them the exact
 * message.
 */
#include "core/columnset/standard_stman.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/objstream/error.hpp"
#include "core/objstream/writer.hpp"
#include "testing/bytes.hpp"

namespace tessaryl::columnset {
namespace {

using objstream::Writer;
using table::TableDatError;
using testing::hex;

// A blob laid out by hand, with the object names and extra content that the
// tests vary.
struct RawBlob {
  // The defaults make a blob that parses; a test changes one field at a time, so a failure has a
  // single cause.
  std::string outer = "SSM";
  std::string block1 = "Block";
  std::string block2 = "Block";
  std::vector<std::uint32_t> offsets = {0, 128};
  std::vector<std::uint32_t> index = {0, 0};
  bool third_block = false;

  // The third block goes in before the last put_object_end, so it lies inside the outer object and
  // is counted in its length.
  std::vector<std::byte> write() const {
    Writer w;
    w.put_magic();
    w.put_object_start(outer, 2);
    w.put_string("ssm0");
    // The count is taken from the vector, so this helper cannot write one that disagrees with its
    // elements.
    const auto block = [&w](const std::string& name, const std::vector<std::uint32_t>& v) {
      w.put_object_start(name, 1);
      w.put_u32(static_cast<std::uint32_t>(v.size()));
      for (std::uint32_t x : v) w.put_u32(x);
      w.put_object_end();
    };
    block(block1, offsets);
    block(block2, index);
    if (third_block) block("Block", {7, 7, 7});
    w.put_object_end();
    return std::move(w).take();
  }
};

TEST(StandardStManBlob, ExactBytes) {
  const StandardStMan ssm{"StandardStMan", {0, 128}, {0, 0}};
  // Lengths count their own four bytes but not the magic. A block is 4 + 9 + 4 + 4 + 8 = 29
  // (0x1d): length, name, version, count, two elements. The outer object is 4 + 7 + 4 + 17 + 2 *
  // 29 = 90 (0x5a).
  const std::string expected =
      "be be be be "
      "00 00 00 5a "                                         // SSM object length
      "00 00 00 03 53 53 4d "                                // "SSM"
      "00 00 00 02 "                                         // version
      "00 00 00 0d 53 74 61 6e 64 61 72 64 53 74 4d 61 6e "  // name
      "00 00 00 1d 00 00 00 05 42 6c 6f 63 6b 00 00 00 01 "  // "Block" v1
      "00 00 00 02 00 00 00 00 00 00 00 80 "
      "00 00 00 1d 00 00 00 05 42 6c 6f 63 6b 00 00 00 01 "
      "00 00 00 02 00 00 00 00 00 00 00 00";
  EXPECT_EQ(hex(write_standard_stman(ssm)), expected);
}

TEST(StandardStManBlob, RoundTrip) {
  // The second case stores an empty name and is still parsed with "StandardStMan", so the name
  // passed in is not compared with the stored one. 4000000000 does not fit a signed 32-bit
  // integer.
  const StandardStMan cases[] = {
      {"StandardStMan", {0, 128}, {0, 0}},
      {"", {}, {}},
      {"SSM \"quoted\"", {4, 8, 12, 4000000000u}, {0, 1}},  // counts need not agree
  };
  for (const StandardStMan& ssm : cases) {
    SCOPED_TRACE(ssm.name);
    const std::vector<std::byte> bytes = write_standard_stman(ssm);
    auto back = parse_standard_stman(bytes, "StandardStMan");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, ssm);
  }
}

// Extra content is tried in both places: a block within the outer object, and a stray byte after
// its end.
TEST(StandardStManBlob, IgnoresWhatFollowsTheSecondBlock) {
  RawBlob third;
  third.third_block = true;
  std::vector<std::byte> trailing = RawBlob{}.write();
  trailing.push_back(std::byte{0x99});
  const StandardStMan expected{"ssm0", {0, 128}, {0, 0}};
  for (const auto& bytes : {third.write(), trailing}) {
    auto r = parse_standard_stman(bytes, "StandardStMan");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, expected);
  }
}

// The manager name handed to the parser has a quote in it, as does one block name, so the messages
// also show that quotes are escaped. Only a wrong outer type counts as BlobType and names the
// manager.
TEST(StandardStManBlob, WrongObjectTypes) {
  struct Case {
    const char* what;
    RawBlob blob;
    TableDatError::Kind kind;
    std::string message;
  };
  RawBlob outer, first, second;
  outer.outer = "ISM";
  first.block1 = "Blok\"";
  second.block2 = "IPosition";
  const Case cases[] = {
      {"outer", outer, TableDatError::Kind::BlobType,
       R"(data-manager blob has type "ISM", expected "SSM" for "Standard\"StMan")"},
      {"first block", first, TableDatError::Kind::UnexpectedObject,
       R"(unexpected object type "Blok\"", expected "Block")"},
      {"second block", second, TableDatError::Kind::UnexpectedObject,
       R"(unexpected object type "IPosition", expected "Block")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_standard_stman(c.blob.write(), "Standard\"StMan");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Changing the first byte gives 0xbfbebebe, since the magic is read big-endian; the error carries
// offset 0 and that value.
TEST(StandardStManBlob, BadMagicIsAnObjectStreamError) {
  std::vector<std::byte> bytes = RawBlob{}.write();
  bytes[0] = std::byte{0xbf};
  auto r = parse_standard_stman(bytes, "StandardStMan");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TableDatError::Kind::ObjectStream);
  EXPECT_EQ(r.error().message(), objstream::ObjectStreamError::bad_magic(0, 0xbfbebebe).message());
}

// Cuts at each length from 0 to one byte short. The blob ends with the last element of the second
// block, so even the longest cut loses needed data.
TEST(StandardStManBlob, EveryTruncationFails) {
  const std::vector<std::byte> bytes = write_standard_stman({"ssm", {1, 2, 3}, {0, 0, 0}});
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = parse_standard_stman(std::span(bytes).first(n), "StandardStMan");
    ASSERT_FALSE(r) << "length " << n;
    EXPECT_EQ(r.error().kind(), TableDatError::Kind::ObjectStream) << "length " << n;
  }
}

// Claims 4294967295 elements and supplies one. The block is read directly, so no magic precedes
// it.
TEST(StandardStManBlob, HugeBlockCountRunsOutOfData) {
  Writer w;
  w.put_object_start("Block", 1);
  w.put_u32(0xffffffffu);
  w.put_u32(5);
  const std::vector<std::byte> bytes = std::move(w).take();
  objstream::Reader r(bytes);
  auto block = read_block_u32(r);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().kind(), TableDatError::Kind::ObjectStream);
}

}  // namespace
}  // namespace tessaryl::columnset
