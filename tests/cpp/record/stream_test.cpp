/*
 * Checks the binary form of records: written and read back in both byte orders, compared with
 * exact bytes, and read from objects put together by hand with Writer. The hand-built streams
 * cover older layouts, damaged counts and excessive nesting, which write_table_record would not
 * produce itself. Layout order matters throughout: an object header, then the description, the
 * record type and the values. Fields and values are paired by position, and several tests break
 * that pairing to pin the error message.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/record/stream.hpp"
#include "testing/bytes.hpp"

namespace tessaryl::record {
namespace {

using objstream::Reader;
using objstream::Writer;
using testing::hex;

TableRecord every_kind() {
  TableRecord nested;
  nested.set("n", std::int16_t{-3});
  nested.set("s", "inner");
  TableRecord r;
  r.set("b", true);
  r.set("uc", std::uint8_t{200});
  r.set("sh", std::int16_t{-7});
  r.set("us", std::uint16_t{65000});
  r.set("i", -123456);
  r.set("ui", std::uint32_t{4000000000u});
  r.set("i64", std::int64_t{1} << 40);
  r.set("f", 1.5f);
  r.set("d", -2.25);
  r.set("c", Complex(1, -2));
  r.set("dc", DComplex(3, 4));
  r.set("str", "h\xc3\xa9llo");
  r.set("tab", TableRef{"./SUB"});
  r.set("rec", nested);
  r.set("empty", TableRecord{});
  // Ten flags don't fit one byte, so the packed form has to cross a byte boundary.
  r.set("ab", ArrayValue{{10}, std::vector<bool>{1, 0, 0, 1, 1, 0, 1, 0, 0, 1}});
  r.set("auc", ArrayValue{{2}, std::vector<std::uint8_t>{1, 255}});
  r.set("ash", ArrayValue{{1}, std::vector<std::int16_t>{-1}});
  r.set("aus", ArrayValue{{1}, std::vector<std::uint16_t>{9}});
  r.set("ai", ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}});
  r.set("aui", ArrayValue{{1}, std::vector<std::uint32_t>{7}});
  r.set("ai64", ArrayValue{{1}, std::vector<std::int64_t>{-9}});
  r.set("af", ArrayValue{{2}, std::vector<float>{0.5f, 1}});
  r.set("ad", ArrayValue{{1, 1}, std::vector<double>{1e300}});
  r.set("ac", ArrayValue{{1}, std::vector<Complex>{{1, 2}}});
  r.set("adc", ArrayValue{{1}, std::vector<DComplex>{{3, 4}}});
  r.set("as", ArrayValue{{3}, std::vector<std::string>{"a", "", "ccc"}});
  r.set("a0", ArrayValue{{0}, std::vector<double>{}});
  // The value differs from the 1 that the writer stores, so the round trip succeeds only if
  // as_read resets it.
  r.record_type = 7;
  return r;
}

// A record after a round trip: the record type written (1), Table fields with
// the (empty) table-description name; everything else as built.
TableRecord as_read(TableRecord r) {
  // The record is taken by value, so the caller's original stays as built.
  r.record_type = 1;
  // One index serves both lists, so the record must hold a value for each of its fields.
  for (std::size_t i = 0; i < r.desc.fields.size(); ++i) {
    auto& f = r.desc.fields[i];
    if (f.data_type == DataType::Table && !f.table_desc_name) f.table_desc_name = "";
    if (TableRecord* n = r.values[i].record()) {
      *n = as_read(*n);
      f.sub_desc = Shared<RecordDesc>(n->desc);
    }
  }
  return r;
}

TEST(RecordStream, EveryKindRoundTripsInBothByteOrders) {
  // Reader and Writer must be given the same flag.
  for (bool le : {false, true}) {
    const TableRecord r = every_kind();
    Writer w(le);
    ASSERT_TRUE(write_table_record(w, r));
    Reader rd(w.buffer(), le);
    auto back = read_table_record(rd);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, as_read(r));
    // Leftover bytes would mean that the reader stopped early, even if the values happened to
    // match.
    EXPECT_EQ(rd.remaining(), 0u);
  }
}

TEST(RecordStream, EmptyRecordBytes) {
  Writer w;
  ASSERT_TRUE(write_table_record(w, TableRecord{}));
  // Each object's length counts its own four bytes. The inner one is 4 + 4 + 10 + 4 for length,
  // name and version, plus 4 for the field count, which makes 26 or 1a. The outer one is 23 bytes
  // of header, those 26 and 4 for the record type, which makes 53 or 35.
  EXPECT_EQ(hex(w.buffer()),
            "00 00 00 35 00 00 00 0b 54 61 62 6c 65 52 65 63 6f 72 64 00 00 00 01 "
            "00 00 00 1a 00 00 00 0a 52 65 63 6f 72 64 44 65 73 63 00 00 00 02 "
            "00 00 00 00 00 00 00 01");
  Reader rd(w.buffer());
  EXPECT_EQ(*read_table_record(rd), TableRecord{});
}

// Bytes of the "RecordDesc" object of a record with one field `name` of the
// given type code, followed by what `extra` adds after the type code.
template <class Extra>
void put_one_field_desc(Writer& w, const char* name, std::int32_t code, Extra extra) {
  w.put_object_start("RecordDesc", 2);
  w.put_i32(1);
  w.put_string(name);
  w.put_i32(code);
  // What belongs here depends on the type code: a sub-description for a Record (25), a declared
  // shape for an array, nothing for a plain scalar such as Int (5).
  extra();
  // This is the field's comment, which version 2 descriptions carry.
  w.put_string("");
  w.put_object_end();
}

// A nested record is a whole "TableRecord" object with its own description;
// the parent's field holds an empty one.
TEST(RecordStream, NestedRecordsAreWholeObjects) {
  TableRecord inner;
  inner.set("x", 1);
  TableRecord r;
  r.set("full", inner);
  Writer w;
  ASSERT_TRUE(write_table_record(w, r));

  Writer expected;
  expected.put_object_start("TableRecord", 1);
  put_one_field_desc(expected, "full", 25, [&] {
    // The empty description, with a field count of zero, is what goes into the parent even though
    // the nested record has a field.
    expected.put_object_start("RecordDesc", 2);
    expected.put_i32(0);
    expected.put_object_end();
  });
  // The outer record type stands between the description and the first value.
  expected.put_i32(1);
  expected.put_object_start("TableRecord", 1);
  put_one_field_desc(expected, "x", 5, [] {});
  // Two different numbers that are both 1: first the nested record's type, then the value of x.
  expected.put_i32(1);
  expected.put_i32(1);
  expected.put_object_end();
  expected.put_object_end();
  EXPECT_EQ(hex(w.buffer()), hex(expected.buffer()));

  Reader rd(w.buffer());
  auto back = read_table_record(rd);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, as_read(r));
}

// Earlier writers of ours stored a nested record with fields inline: its
// description inside the parent's, its values bare, no record type.
TEST(RecordStream, InlineNestedRecordsOfOlderFilesRead) {
  Writer w;
  w.put_object_start("TableRecord", 1);
  // The sub-description has a field this time, and that marks the values as stored inline. Compare
  // the empty one in the test above.
  put_one_field_desc(w, "m", 25, [&] { put_one_field_desc(w, "x", 5, [] {}); });
  // Only the outer record has a type. The 42 that follows is already the value of x, with no
  // object header or type for m before it.
  w.put_i32(0);
  w.put_i32(42);
  w.put_object_end();
  Reader rd(w.buffer());
  auto back = read_table_record(rd);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(rd.remaining(), 0u);
  const TableRecord* m = back->get("m")->record();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m->get("x"), RecordValue(42));
  EXPECT_EQ(back->record_type, 0);  // kept as read

  // Written again in the whole-object form, it reads back with the same values.
  Writer again;
  // The inline form was only read; writing does not reproduce it, so the values are compared and
  // not the bytes.
  ASSERT_TRUE(write_table_record(again, *back));
  Reader rd2(again.buffer());
  auto twice = read_table_record(rd2);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice->get("m")->record()->get("x"), RecordValue(42));
}

// Array fields are declared with any shape unless they declare their own;
// an empty declared shape (as earlier writers of ours stored) counts as none.
TEST(RecordStream, ArrayFieldsAreDeclaredWithAnyShape) {
  const ArrayValue a{{2}, std::vector<double>{1, 2}};
  // Each pair is a declared shape and the shape expected in the stream. Absent and empty both give
  // {-1}, while {2} is written as it is.
  for (auto [declared, written] :
       {std::pair{std::optional<std::vector<std::int64_t>>{}, std::vector<std::int64_t>{-1}},
        std::pair{std::optional(std::vector<std::int64_t>{}), std::vector<std::int64_t>{-1}},
        std::pair{std::optional(std::vector<std::int64_t>{2}), std::vector<std::int64_t>{2}}}) {
    TableRecord r;
    r.set("a", a);
    r.desc.fields[0].shape = declared;
    Writer w;
    ASSERT_TRUE(write_table_record(w, r));
    Writer expected;
    put_one_field_desc(expected, "a", DataType::ArrayDouble,
                       [&] { expected.put_iposition(written); });
    const std::string desc = hex(expected.buffer());
    // The description sits inside a larger object with the array value after it, so its bytes are
    // searched for instead of comparing the whole buffer.
    EXPECT_NE(hex(w.buffer()).find(desc), std::string::npos) << desc;
    // Any shape is held as none, as records are built.
    Reader rd(w.buffer());
    auto back = read_table_record(rd);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->desc.fields[0].shape,
              written[0] == -1 ? std::nullopt : std::optional(written));
  }
}

// An array object is named by its element type.
TEST(RecordStream, ArrayObjectsAreNamedByElementType) {
  const std::pair<ArrayData, const char*> cases[] = {
      {ArrayData(std::vector<bool>{true}), "Array<Bool>"},
      {ArrayData(std::vector<std::uint8_t>{1}), "Array<uChar>"},
      {ArrayData(std::vector<std::int16_t>{1}), "Array<Short>"},
      {ArrayData(std::vector<std::uint16_t>{1}), "Array<uShort>"},
      {ArrayData(std::vector<std::int32_t>{1}), "Array<Int>"},
      {ArrayData(std::vector<std::uint32_t>{1}), "Array<uInt>"},
      {ArrayData(std::vector<std::int64_t>{1}), "Array<Int64>"},
      {ArrayData(std::vector<float>{1}), "Array<float>"},
      {ArrayData(std::vector<double>{1}), "Array<double>"},
      {ArrayData(std::vector<Complex>{{1, 2}}), "Array<Complex>"},
      {ArrayData(std::vector<DComplex>{{1, 2}}), "Array<DComplex>"},
      {ArrayData(std::vector<std::string>{"s"}), "Array<String>"},
  };
  for (const auto& [data, name] : cases) {
    Writer w;
    write_array_value(w, {1}, data);
    Reader rd(w.buffer());
    auto h = rd.read_object_start(false);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type_name, name);
    // Arrays are written as version 3, which has no origins between the shape and the element
    // count.
    EXPECT_EQ(h->version, 3u);
  }
}

TEST(RecordStream, RecordsThatDisagreeWithThemselvesStillReadBack) {
  // Two fields of one name, each written from its own value; an array field
  // whose declared type differs from the elements it holds.
  TableRecord r;
  r.set("a", 1);
  // The field and its value are pushed into the two lists separately, which allows the repeated
  // name and the mismatch between ArrayInt and Bool elements.
  r.desc.fields.push_back({"a", DataType::ArrayInt, {}, {}, {}, ""});
  r.values.push_back(ArrayValue{{2}, std::vector<bool>{true, false}});
  Writer w;
  ASSERT_TRUE(write_table_record(w, r));
  Reader rd(w.buffer());
  auto back = read_table_record(rd);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->values.size(), 2u);
  EXPECT_EQ(back->values[0], RecordValue(1));
  EXPECT_EQ(back->values[1], RecordValue(ArrayValue{{2}, std::vector<bool>{true, false}}));
  // The type read back follows the elements and not the declaration, or the Bool data could not be
  // read again.
  EXPECT_EQ(back->desc.fields[1].data_type, DataType::ArrayBool);
}

TEST(RecordStream, RecordDescVersionOneHasNoComments) {
  Writer w;
  w.put_object_start("TableRecord", 1);
  w.put_object_start("RecordDesc", 1);
  w.put_i32(1);
  w.put_string("v");
  w.put_i32(5);
  // The object ends right after the type code. A reader expecting a comment would take the next
  // four zero bytes, the record type, for an empty string and everything after it would shift.
  w.put_object_end();
  w.put_i32(0);
  w.put_i32(42);
  w.put_object_end();
  Reader rd(w.buffer());
  auto r = read_table_record(rd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->desc.fields[0].comment, "");
  EXPECT_EQ(*r->get("v"), RecordValue(42));
}

TEST(RecordStream, BoolArrayPacking) {
  Writer w;
  std::vector<bool> v(10);
  // Bits fill each byte from the lowest up: element 0 gives 01 in the first byte, and element 9 is
  // bit 1 of the second, giving 02.
  v[0] = v[9] = true;
  write_array_value(w, {10}, ArrayData(v));
  const auto& b = w.buffer();
  // ..., ndim 1, extent 10, count 10, then two packed bytes.
  EXPECT_EQ(hex(std::span(b).last(14)), "00 00 00 01 00 00 00 0a 00 00 00 0a 01 02");
  Reader rd(b);
  auto a = read_array(rd, DataType::Bool);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, ArrayData(v));
}

// Builds a 2 by 3 Int array holding 1 to 6, with name and version free to vary. The caller must
// ask for origins where the version has them, which the cases below do for versions 1 and 2.
std::vector<std::byte> array_object(const char* name, std::uint32_t version, bool origins) {
  Writer w;
  w.put_object_start(name, version);
  w.put_u32(2);
  w.put_i32(2);
  w.put_i32(3);
  // One origin per dimension, stored between the extents and the element count.
  if (origins) {
    w.put_i32(0);
    w.put_i32(0);
  }
  // The count repeats the product of the extents, 2 * 3.
  w.put_u32(6);
  for (int i = 1; i <= 6; ++i) w.put_i32(i);
  w.put_object_end();
  return std::move(w).take();
}

TEST(RecordStream, ArrayObjectNamesAndVersions) {
  struct Case {
    const char* name;
    std::uint32_t version;
    bool origins;
  };
  // A bare "Array" and "Array<void>" are accepted as well as the typed name, so the element type
  // has to come from the caller's DataType argument.
  const Case cases[] = {{"Array<Int>", 3, false},
                        {"Array", 3, false},
                        {"Array<void>", 1, true},
                        {"Array<void>", 2, true},
                        {"Array<void>", 3, false}};
  for (const auto& c : cases) {
    auto b = array_object(c.name, c.version, c.origins);
    Reader rd(b);
    auto a = read_array(rd, DataType::Int);
    ASSERT_TRUE(a) << c.name << c.version;
    // No reversal on this path.
    EXPECT_EQ(a->shape, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(a->data, ArrayData(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
  }
  auto b = array_object("Vector", 3, false);
  Reader rd(b);
  auto a = read_array(rd, DataType::Int);
  ASSERT_FALSE(a);
  // The offset is the end of the header: 4 bytes of length, 4 for the name's length, 6 for
  // "Vector" and 4 for the version make 18.
  EXPECT_EQ(a.error().message(),
            "unexpected object type at offset 18: expected \"Array<...>\", found \"Vector\"");
}

TEST(RecordStream, ArrayCountBeyondDataFailsBeforeAllocating) {
  struct Case {
    DataType elem;
    std::uint32_t count;
    // The data starts at offset 31, after the count. With 12 bytes present the buffer ends at 43:
    // one Double fills 31 to 39 and the next lacks room. For Complex the parts are read singly, so
    // the failure comes at the second element's imaginary part, at 43.
    int extra;  // bytes of element data present
    std::string message;
  };
  // Array body starts after a 4+4+11+4 byte header; ndim 0, count at 27.
  const Case cases[] = {
      {DataType::Double, 0xffffffff, 12,
       "buffer too short: need 8 bytes at offset 39, have 43"},
      {DataType::Complex, 0xffffffff, 12,
       "buffer too short: need 4 bytes at offset 43, have 43"},
      {DataType::DComplex, 3, 24, "buffer too short: need 8 bytes at offset 55, have 55"},
      {DataType::Bool, 0xffffffff, 3, "buffer too short: need 1 bytes at offset 34, have 34"},
      {DataType::String, 0xffffffff, 0, "buffer too short: need 4 bytes at offset 31, have 31"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.put_object_start("Array<void>", 3);
    w.put_u32(0);
    w.put_u32(c.count);
    for (int i = 0; i < c.extra; ++i) w.put_u8(0);
    Reader rd(w.buffer());
    auto a = read_array(rd, c.elem);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.message) << c.elem.name();
  }
}

TEST(RecordStream, UnreadableFieldTypes) {
  for (auto [type, code] : {std::pair{DataType::ArrayQuantity, 28},
                            std::pair{DataType::Other, 26}, std::pair{DataType::Quantity, 27}}) {
    Writer w;
    w.put_object_start("TableRecord", 1);
    w.put_object_start("RecordDesc", 2);
    w.put_i32(1);
    w.put_string("q");
    w.put_i32(code);
    // An array field carries a shape before its comment. Without it the reader would take the
    // comment's bytes for the shape and fail for another reason than the type code.
    if (DataType(type).is_array()) w.put_iposition({});
    w.put_string("");
    w.put_object_end();
    w.put_i32(0);
    w.put_object_end();
    Reader rd(w.buffer());
    auto r = read_table_record(rd);
    ASSERT_FALSE(r);
    // These codes have DataType constants of their own, yet a record holding them is refused with
    // the same message as a code that has none.
    EXPECT_EQ(r.error().message(), "unknown DataType value " + std::to_string(code));
  }
}

TEST(RecordStream, LegacyKeywordSetAndUnknownCode) {
  Writer w;
  w.put_object_start("KeywordSet", 1);
  w.put_object_end();
  Reader rd(w.buffer());
  EXPECT_EQ(read_table_record(rd).error().message(),
            "unsupported legacy keyword set object \"KeywordSet\"");

  Writer w2;
  w2.put_object_start("RecordDesc", 2);
  w2.put_i32(1);
  w2.put_string("x");
  // The object is left unfinished on purpose, since reading must stop at the type code.
  w2.put_i32(99);
  Reader rd2(w2.buffer());
  EXPECT_EQ(read_record_desc(rd2).error().message(), "unknown DataType value 99");

  Writer w3;
  w3.put_object_start("TableRecord", 1);
  // The description has no field count at all, so the failure comes from the stream layer and
  // keeps that layer's error kind.
  w3.put_object_start("RecordDesc", 2);
  w3.put_object_end();
  w3.put_object_end();
  Reader rd3(w3.buffer());
  auto r3 = read_table_record(rd3);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().kind(), RecordError::Kind::ObjectStream);
}

TEST(RecordStream, NestingLimit) {
  // A chain of empty-description Record fields, each holding a whole nested
  // TableRecord object, deeper than the limit.
  Writer w;
  // A few levels over the limit are enough, and the margin leaves the test independent of which
  // level is counted first.
  const int depth = kMaxNesting + 5;
  for (int i = 0; i < depth; ++i) {
    w.put_object_start("TableRecord", 1);
    w.put_object_start("RecordDesc", 2);
    w.put_i32(1);
    w.put_string("r");
    w.put_i32(25);
    // The empty description tells the reader that a whole TableRecord object follows as the value.
    w.put_object_start("RecordDesc", 2);
    w.put_i32(0);
    w.put_object_end();
    w.put_string("");
    w.put_object_end();
    // After this record type the reader expects the value of r, which is the object that the next
    // pass opens. None of the outer objects is closed, so the limit must stop the descent.
    w.put_i32(0);
  }
  Reader rd(w.buffer());
  auto r = read_table_record(rd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "record nesting deeper than 1000 levels");

  // Sub-descriptions nested beyond the limit.
  Writer d;
  // Here each type code is followed directly by the next description, so the depth builds up
  // within descriptions and no record value is reached.
  for (int i = 0; i < depth; ++i) {
    d.put_object_start("RecordDesc", 2);
    d.put_i32(1);
    d.put_string("r");
    d.put_i32(25);
  }
  Reader rd2(d.buffer());
  EXPECT_EQ(read_record_desc(rd2).error().message(), "record nesting deeper than 1000 levels");

  TableRecord deep;
  for (int i = 0; i < depth; ++i) {
    TableRecord outer;
    // The record is built from the inside out, each pass wrapping the previous chain in one more
    // level.
    outer.set("r", std::move(deep));
    deep = std::move(outer);
  }
  Writer w3;
  EXPECT_EQ(write_table_record(w3, deep).error().message(),
            "record nesting deeper than 1000 levels");
}

TEST(RecordStream, WriterFailuresOnInconsistentRecords) {
  struct Case {
    const char* name;
    TableRecord rec;
    std::string message;
  };
  std::vector<Case> cases;
  {
    TableRecord r;
    r.desc.fields.push_back({"r", DataType::Record, {}, {}, {}, ""});
    r.values.push_back(RecordValue(1));
    cases.push_back({"record field without sub-desc", r, "missing sub-desc"});
    // The first case keeps its own copy of r, so adding the description here changes only the
    // second case: the field is now complete but its value is an Int.
    r.desc.fields[0].sub_desc = Shared<RecordDesc>(RecordDesc{});
    cases.push_back({"record field holding an int", r, "missing record value"});
  }
  {
    TableRecord r;
    r.desc.fields.push_back({"arr", DataType::ArrayInt, {}, {}, {}, ""});
    r.values.push_back(RecordValue(1));
    cases.push_back({"array field holding an int", r, "missing array value for arr"});
  }
  {
    TableRecord r;
    r.desc.fields.push_back({"i", DataType::Int, {}, {}, {}, ""});
    cases.push_back({"scalar field without value", r, "missing field value"});
  }
  {
    TableRecord nested;
    nested.set("x", 1);
    // The field stays in the nested description while its value is gone, so the lists no longer
    // pair up.
    nested.values.clear();
    TableRecord r;
    r.desc.fields.push_back({"n", DataType::Record, RecordDesc{}, {}, {}, ""});
    r.values.push_back(RecordValue(nested));
    cases.push_back({"nested record without value", r, "missing field value"});
  }
  {
    TableRecord r;
    r.set("i", 1);
    // Replacing the value alone leaves the field declared as Int, which the writer must notice.
    r.values[0] = RecordValue("text");
    cases.push_back({"string into an int field", r, "cannot write a String value as Int"});
  }
  for (const auto& c : cases) {
    Writer w;
    auto res = write_table_record(w, c.rec);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(), c.message) << c.name;
  }
  // Values written without their record's object need one for every field.
  TableRecord no_value;
  no_value.set("x", 1);
  no_value.values.clear();
  Writer w;
  // The same gap inside a whole record is reported as "missing field value"; this entry point has
  // its own message.
  EXPECT_EQ(write_record_data_values(w, no_value).error().message(), "missing nested value");
}

TEST(RecordStream, ScalarCoercion) {
  struct Case {
    DataType target;
    RecordValue value;
    const char* bytes;  // big-endian
  };
  // Whether a number wraps or saturates depends on the pair of types, not on the target alone. Int
  // -1 to UInt wraps to ff ff ff ff, but Short -5 to UInt saturates to 0. Int 0x1234 to UChar
  // keeps the low byte 34, but Double 300.0 stops at ff. Fractions are cut towards zero, so -2.7
  // gives -2, and NaN gives 0. For Bool, anything non-zero is true, 0.5 included.
  const Case cases[] = {
      // Listed rules.
      {DataType::Bool, RecordValue(7), "01"},
      {DataType::Bool, RecordValue(std::uint8_t{0}), "00"},
      {DataType::UChar, RecordValue(0x1234), "34"},
      {DataType::UChar, RecordValue(std::int16_t{-1}), "ff"},
      {DataType::Short, RecordValue(std::uint16_t{65535}), "ff ff"},
      {DataType::Short, RecordValue(0x12345), "23 45"},
      {DataType::UShort, RecordValue(std::uint32_t{0x10002}), "00 02"},
      {DataType::Int, RecordValue(std::int16_t{-2}), "ff ff ff fe"},
      {DataType::Int, RecordValue(std::uint16_t{65535}), "00 00 ff ff"},
      {DataType::UInt, RecordValue(-1), "ff ff ff ff"},
      {DataType::Float, RecordValue(0.1), "3d cc cc cd"},
      {DataType::Double, RecordValue(1.5f), "3f f8 00 00 00 00 00 00"},
      {DataType::Complex, RecordValue(DComplex(1, 2)), "3f 80 00 00 40 00 00 00"},
      {DataType::Int64, RecordValue(-1), "ff ff ff ff ff ff ff ff"},
      {DataType::String, RecordValue(TableRef{"t"}), "00 00 00 01 74"},
      {DataType::Table, RecordValue("t"), "00 00 00 01 74"},
      // Unlisted numbers convert by value, saturating at the target's limits.
      {DataType::Int, RecordValue(std::uint32_t{7}), "00 00 00 07"},
      {DataType::Int, RecordValue(std::uint32_t{4000000000u}), "7f ff ff ff"},
      {DataType::Int, RecordValue(std::int64_t{-1} << 40), "80 00 00 00"},
      {DataType::Int, RecordValue(-2.7), "ff ff ff fe"},
      {DataType::Int, RecordValue(std::numeric_limits<double>::quiet_NaN()), "00 00 00 00"},
      {DataType::Int64, RecordValue(2.5), "00 00 00 00 00 00 00 02"},
      {DataType::Int64, RecordValue(1e30), "7f ff ff ff ff ff ff ff"},
      {DataType::UChar, RecordValue(300.0), "ff"},
      {DataType::UInt, RecordValue(std::int16_t{-5}), "00 00 00 00"},
      {DataType::Double, RecordValue(3), "40 08 00 00 00 00 00 00"},
      {DataType::Bool, RecordValue(0.5), "01"},
      {DataType::DComplex, RecordValue(2.0f),
       "40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      // Non-scalar targets write nothing.
      {DataType::Record, RecordValue(1), ""},
  };
  for (const auto& c : cases) {
    Writer w;
    // A Record target succeeds with no bytes written, so success alone doesn't show that a value
    // was stored.
    ASSERT_TRUE(write_scalar_value(w, c.target, c.value)) << c.target.name();
    EXPECT_EQ(hex(w.buffer()), c.bytes) << c.target.name();
  }
  struct Bad {
    DataType target;
    RecordValue value;
    const char* message;
  };
  // Text is never parsed as a number or a number printed as text, and a Complex is not cut down to
  // its real part, although the reverse step from Float to DComplex is allowed.
  const Bad bad[] = {
      {DataType::String, RecordValue(5), "cannot write a Int value as String"},
      {DataType::Int, RecordValue("5"), "cannot write a String value as Int"},
      {DataType::Double, RecordValue(Complex(1, 1)), "cannot write a Complex value as Double"},
      {DataType::Int, RecordValue(TableRecord{}), "cannot write a Record value as Int"},
      {DataType::Float, RecordValue(ArrayValue{}), "cannot write a Array value as Float"},
  };
  for (const auto& c : bad) {
    Writer w;
    auto r = write_scalar_value(w, c.target, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tessaryl::record
