/*
 * Checks how table and column descriptions are parsed from and written to an object stream, and
 * how stored_form foretells what a write followed by a read gives back. The reading tests lay out
 * their bytes field by field with RawColumn and table_desc_object, so a mistake made alike in the
 * writer and the parser cannot hide there. The writing tests parse the output back, walk it with a
 * Reader, or compare a hex dump with one put together from u32 and str. The field order is
 * therefore spelled out in several places, and a change of layout has to reach them all.
 */
#include "core/tabledesc/table_desc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/record/stream.hpp"
#include "testing/bytes.hpp"

namespace tessaryl::tabledesc {
namespace {

using objstream::Reader;
using objstream::Writer;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using record::TableRecord;
using testing::hex;

// A column description as the format lays it out, with the fields that the
// tests vary. `payload` writes what follows the third marker word.
struct RawColumn {
  // The defaults describe a valid Int scalar whose default value is 42. write does not look at
  // cls, so a test that turns this into an array column has to set shape and payload as well.
  std::string cls = "ScalarColumnDesc<Int     ";
  std::string name = "c";
  std::int32_t code = DataType::Int;
  std::optional<std::vector<std::int64_t>> shape;  // written when present
  std::function<void(Writer&)> payload = [](Writer& w) { w.put_i32(42); };

  void write(Writer& w) const {
    w.put_u32(1);
    w.put_string(cls);
    w.put_u32(1);
    w.put_string(name);
    w.put_string("comment");
    w.put_string("StandardStMan");
    w.put_string("group");
    w.put_i32(code);
    w.put_i32(0);   // option
    w.put_i32(-1);  // ndim
    // Only array columns have this object in the stream. Writing it for a scalar, or leaving it
    // out for an array, would shift every field after it.
    if (shape) w.put_iposition(*shape);
    w.put_i32(0);  // maxlen
    ASSERT_TRUE(record::write_table_record(w, TableRecord{}));
    w.put_u32(1);
    payload(w);
  }
};

TableRecord one_field(const char* name, RecordValue v) {
  TableRecord r;
  r.set(name, std::move(v));
  return r;
}

// A "TableDesc" object of the given version; private keywords are written
// unless the version is 1.
std::vector<std::byte> table_desc_object(std::uint32_t version,
                                         const std::vector<RawColumn>& cols = {}) {
  // The version in the object header decides the layout and is unrelated to the string "1.0" that
  // the description itself carries. The two keyword records differ (k = 1, p = 2) so that a parser
  // mixing them up is noticed.
  Writer w;
  w.put_object_start("TableDesc", version);
  w.put_string("desc");
  w.put_string("1.0");
  w.put_string("a comment");
  EXPECT_TRUE(record::write_table_record(w, one_field("k", 1)));
  if (version != 1) {
    EXPECT_TRUE(record::write_table_record(w, one_field("p", 2)));
  }
  w.put_u32(static_cast<std::uint32_t>(cols.size()));
  // Nothing follows the columns, so an object without any ends in the four bytes of its column
  // count.
  for (const auto& c : cols) c.write(w);
  w.put_object_end();
  return std::move(w).take();
}

// Version 0 is tried as well, to show that the rule is "not equal to 1" and not "greater than 1".
// In version 1 the parser has to go straight from the keywords to the column count.
TEST(TableDescRead, PrivateKeywordsAbsentOnlyInVersionOne) {
  for (std::uint32_t version : {0u, 1u, 2u, 3u}) {
    auto bytes = table_desc_object(version, {RawColumn{}});
    bytes.push_back(std::byte{0x5a});  // what follows the object
    Reader r(bytes);
    auto d = parse_table_desc(r);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->name, "desc");
    EXPECT_EQ(d->version, "1.0");
    EXPECT_EQ(d->comment, "a comment");
    EXPECT_EQ(d->keywords, one_field("k", 1));
    EXPECT_EQ(d->private_keywords, version == 1 ? TableRecord{} : one_field("p", 2)) << version;
    ASSERT_EQ(d->columns.size(), 1u);
    EXPECT_EQ(d->columns[0].kind, ColumnKind::scalar(42));
    // Just the extra byte is left, so the parser neither stops short of the object's end nor reads
    // past it.
    EXPECT_EQ(r.remaining(), 1u);
  }
}

// The class prefix selects the kind and the type code alone selects the data type:
// "ScalarColumnDesc<double  " with the Int code is an Int scalar, and its payload is read as the
// integer 42. What follows the "<" may be missing, unclosed or closed. The record class needs no
// "<", while Failures shows that the scalar and array classes do.
TEST(TableDescRead, ClassNamesClassifyByPrefix) {
  const auto array_payload = [](Writer& w) { w.put_u8(1); };
  // A record column ends at the third marker word, even when its code is Int. A parser that read a
  // default value because of the code would run out of data here.
  const auto no_payload = [](Writer&) {};
  const std::vector<std::int64_t> shape{3, 4};
  struct Case {
    std::string cls;
    std::int32_t code;
    ColumnKind::Tag kind;
    DataType data_type;
  };
  const Case cases[] = {
      {"ScalarColumnDesc<Int     ", DataType::Int, ColumnKind::Tag::Scalar, DataType::Int},
      {"ScalarColumnDesc<Int     >", DataType::Int, ColumnKind::Tag::Scalar, DataType::Int},
      {"ScalarColumnDesc<", DataType::Int, ColumnKind::Tag::Scalar, DataType::Int},
      // The type word never overrides the code.
      {"ScalarColumnDesc<double  ", DataType::Int, ColumnKind::Tag::Scalar, DataType::Int},
      {"ArrayColumnDesc<", DataType::Double, ColumnKind::Tag::Array, DataType::Double},
      {"ArrayColumnDesc<double  >", DataType::Float, ColumnKind::Tag::Array, DataType::Float},
      {"ScalarRecordColumnDesc", DataType::Record, ColumnKind::Tag::Record, DataType::Record},
      {"ScalarRecordColumnDesc", DataType::Int, ColumnKind::Tag::Record, DataType::Int},
      {"ScalarRecordColumnDesc<x>", DataType::Record, ColumnKind::Tag::Record, DataType::Record},
  };
  for (const auto& c : cases) {
    RawColumn raw;
    raw.cls = c.cls;
    raw.code = c.code;
    if (c.kind == ColumnKind::Tag::Array) {
      raw.shape = shape;
      raw.payload = array_payload;
    } else if (c.kind == ColumnKind::Tag::Record) {
      raw.payload = no_payload;
    }
    Writer w;
    raw.write(w);
    Reader r(w.buffer());
    auto col = parse_column_desc(r);
    ASSERT_TRUE(col) << c.cls << ": " << col.error().message();
    EXPECT_EQ(col->kind.tag(), c.kind) << c.cls;
    EXPECT_EQ(col->data_type, c.data_type) << c.cls;
    EXPECT_EQ(col->shape.has_value(), c.kind == ColumnKind::Tag::Array) << c.cls;
    if (c.kind == ColumnKind::Tag::Scalar) {
      EXPECT_EQ(col->kind.default_value(), RecordValue(42));
    }
    EXPECT_EQ(r.remaining(), 0u) << c.cls;
  }
}

TEST(TableDescRead, Failures) {
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    bool whole;  // a "TableDesc" object rather than one column
    TableDescError::Kind kind;
    std::string message;
  };
  const auto column = [](auto edit) {
    RawColumn raw;
    edit(raw);
    Writer w;
    raw.write(w);
    return std::move(w).take();
  };
  // The object has no body and is never closed, so the type name must be checked before anything
  // behind the header is read.
  const auto object = [](const char* type) {
    Writer w;
    w.put_object_start(type, 2);
    return std::move(w).take();
  };
  // A column count far beyond the data.
  auto huge_count = table_desc_object(2);
  // The count is stored high byte first, so these two bytes turn 0 into 0x0000ffff = 65535.
  // Parsing then fails at the first marker word of the first column, which is why the expected
  // message gives the buffer size both as the offset and as the bytes at hand.
  huge_count[huge_count.size() - 1] = std::byte{0xff};
  huge_count[huge_count.size() - 2] = std::byte{0xff};

  // Codes 31 and 18 give a Record error and not UnknownColumnClass, because the class was accepted
  // and the code is what gets refused. The quoted class shows that names are escaped in messages:
  // a quote or line break in the data appears as a backslash sequence.
  const Case cases[] = {
      {"other object", object("TableDescX"), true, TableDescError::Kind::UnexpectedObject,
       "unexpected object type \"TableDescX\", expected \"TableDesc\""},
      {"class without <", column([](RawColumn& c) { c.cls = "ScalarColumnDesc"; }), false,
       TableDescError::Kind::UnknownColumnClass,
       "unknown column description class \"ScalarColumnDesc\""},
      {"short array class", column([](RawColumn& c) { c.cls = "ArrayColumnDesc"; }), false,
       TableDescError::Kind::UnknownColumnClass,
       "unknown column description class \"ArrayColumnDesc\""},
      {"quoted class", column([](RawColumn& c) { c.cls = "X\"\n"; }), false,
       TableDescError::Kind::UnknownColumnClass, "unknown column description class \"X\\\"\\n\""},
      {"type code", column([](RawColumn& c) { c.code = 31; }), false, TableDescError::Kind::Record,
       "unknown DataType value 31"},
      {"scalar default of an array type", column([](RawColumn& c) { c.code = 18; }), false,
       TableDescError::Kind::Record, "unknown DataType value 18"},
      {"column count", huge_count, true, TableDescError::Kind::ObjectStream,
       fmt::format("buffer too short: need 4 bytes at offset {0}, have {0}", huge_count.size())},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    std::optional<TableDescError> e;
    if (c.whole) {
      if (auto d = parse_table_desc(r); !d) e = d.error();
    } else {
      if (auto d = parse_column_desc(r); !d) e = d.error();
    }
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->kind(), c.kind) << c.what;
    EXPECT_EQ(e->message(), c.message) << c.what;
  }
}

// Cuts the bytes at each length from 0 to one short of the end. The array column stands last, so
// the longest cut removes only its single payload byte; the parser has to demand that byte
// although an array kind holds no default value. Parsing the full buffer at the end shows that the
// cut alone made the others fail.
TEST(TableDescRead, EveryTruncationFails) {
  RawColumn array_col;
  array_col.cls = "ArrayColumnDesc<Int     ";
  array_col.shape = std::vector<std::int64_t>{2};
  array_col.payload = [](Writer& w) { w.put_u8(0); };
  const auto bytes = table_desc_object(2, {RawColumn{}, array_col});
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    Reader r(std::span<const std::byte>(bytes).first(n));
    EXPECT_FALSE(parse_table_desc(r)) << n;
  }
  Reader r(bytes);
  EXPECT_TRUE(parse_table_desc(r));
}

// One column of each kind and data type, with values unlike the defaults.
TableDesc every_kind() {
  TableDesc d;
  d.name = "every";
  d.version = "2";
  d.comment = "all kinds";
  d.keywords.set("unit", "Jy");
  d.private_keywords.set("seq", 3);
  struct Scalar {
    const char* name;
    DataType type;
    RecordValue value;
  };
  const Scalar scalars[] = {
      {"b", DataType::Bool, true},
      {"ch", DataType::Char, std::uint8_t{65}},
      {"uc", DataType::UChar, std::uint8_t{200}},
      {"sh", DataType::Short, std::int16_t{-2}},
      {"us", DataType::UShort, std::uint16_t{65535}},
      {"i", DataType::Int, -7},
      {"ui", DataType::UInt, std::uint32_t{4000000000u}},
      {"f", DataType::Float, 0.5f},
      {"d", DataType::Double, -1e300},
      {"c", DataType::Complex, record::Complex(1, -2)},
      {"dc", DataType::DComplex, record::DComplex(3, 4)},
      {"s", DataType::String, "def\xc3\xa9"},
      {"i64", DataType::Int64, std::int64_t{-1} << 40},
  };
  int n = 0;
  for (const auto& s : scalars) {
    ColumnDesc c;
    c.name = s.name;
    c.comment = fmt::format("comment {}", s.name);
    c.dm_type = n % 2 ? "IncrementalStMan" : "StandardStMan";
    c.dm_group = fmt::format("g{}", n);
    c.data_type = s.type;
    c.kind = ColumnKind::scalar(s.value);
    c.option = n;
    c.maxlen = 10 * n;
    // The increment must come last, as the lines above take their values from the same n. Column
    // "ch" is built with n = 1 and gets IncrementalStMan, group g1, option 1 and maxlen 10. The
    // thirteen scalars use 0 to 12, and the array loop goes on from 13.
    c.keywords.set("n", n++);
    d.columns.push_back(c);
  }
  for (const auto& s : scalars) {
    ColumnDesc c;
    c.name = std::string("a") + s.name;
    c.dm_type = "TiledShapeStMan";
    c.dm_group = "tiled";
    c.data_type = s.type;
    c.kind = ColumnKind::array();
    // The dimension count and the shape are varied separately and need not agree: "ab" (n = 13)
    // has ndim 1 beside a shape of three extents, "ach" (n = 14) has ndim 2 and no shape. The
    // stored ndim must come back unchanged in both.
    c.ndim = n % 3;
    // Storing sets the 4 for a column with a non-empty shape. Starting from 0, such a column would
    // not come back equal to what was given.
    c.option = 4;
    if (n++ % 2) c.shape = std::vector<std::int64_t>{4, 3, 2};
    d.columns.push_back(c);
  }
  ColumnDesc rec;
  rec.name = "rec";
  rec.data_type = DataType::Record;
  rec.kind = ColumnKind::record();
  rec.keywords.set("nested", one_field("x", 1.5));
  d.columns.push_back(rec);
  return d;
}

TEST(TableDescWrite, EveryKindRoundTripsInBothByteOrders) {
  // Only the copy used for comparison is adjusted. The writer gets the description just as
  // every_kind builds it, so these changes have to come from writing and reading.
  TableDesc expected = every_kind();
  // Array columns always come back with a shape, scalar and record columns
  // with 0 dimensions.
  for (auto& c : expected.columns) {
    if (c.kind.is_array() && !c.shape) c.shape = std::vector<std::int64_t>{};
    if (!c.kind.is_array()) c.ndim = 0;
  }
  for (bool le : {false, true}) {
    Writer w(le);
    ASSERT_TRUE(write_table_desc(w, every_kind()));
    Reader r(w.buffer(), le);
    auto back = parse_table_desc(r);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, expected) << le;
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(TableDescStoredForm, EqualsWhatTheStreamGivesBack) {
  TableDesc given = every_kind();
  // From a dict: a scalar with a shape, keywords holding arrays and tables.
  given.columns[0].shape = std::vector<std::int64_t>{2};
  given.columns[1].keywords.set("units", ArrayValue{{1}, std::vector<std::string>{"s"}});
  given.keywords.set("sub", record::TableRef{"SUB"});
  given.keywords.set("nested", one_field("a", ArrayValue{{2}, std::vector<double>{1, 2}}));
  Writer w;
  ASSERT_TRUE(write_table_desc(w, given));
  Reader r(w.buffer());
  auto back = parse_table_desc(r);
  ASSERT_TRUE(back) << back.error().message();
  // Without a real difference here, a stored_form that returned its argument unchanged would pass
  // the checks below.
  ASSERT_FALSE(*back == given);

  const TableDesc stored = stored_form(given);
  EXPECT_EQ(stored, *back);
  // A description that has been through the stream once must not change again.
  EXPECT_EQ(stored_form(stored), stored);
  EXPECT_EQ(stored.columns[0].shape, std::nullopt);
  for (std::size_t i = 0; i < given.columns.size(); ++i) {
    EXPECT_EQ(stored_form(given.columns[i]), back->columns[i]) << given.columns[i].name;
  }
  // What cannot be written stays as given.
  ColumnDesc bad;
  bad.data_type = DataType::Int;
  bad.kind = ColumnKind::scalar("seven");
  EXPECT_EQ(stored_form(bad), bad);
}

TEST(TableDescStoredForm, ColumnsGivenAShapeCarryTheFixedShapeOption) {
  const auto array = [](std::int32_t option, std::optional<std::vector<std::int64_t>> shape) {
    ColumnDesc c;
    c.name = "A";
    c.data_type = DataType::Float;
    c.kind = ColumnKind::array();
    c.ndim = 1;
    c.option = option;
    c.shape = std::move(shape);
    return c;
  };
  using Shape = std::vector<std::int64_t>;
  // The 4 is set like a bit, not added like a number: option 0 becomes 4, 1 becomes 5, and 4 stays
  // 4. An empty shape counts as no shape and leaves the option at 0.
  EXPECT_EQ(stored_form(array(0, Shape{3})).option, 4);
  EXPECT_EQ(stored_form(array(1, Shape{3})).option, 5);
  EXPECT_EQ(stored_form(array(4, Shape{3})).option, 4);
  EXPECT_EQ(stored_form(array(0, Shape{})).option, 0);
  EXPECT_EQ(stored_form(array(0, std::nullopt)).option, 0);
  TableDesc t;
  t.columns = {array(0, Shape{2, 2}), array(2, std::nullopt)};
  const TableDesc stored = stored_form(t);
  EXPECT_EQ(stored.columns[0].option, 4);
  EXPECT_EQ(stored.columns[1].option, 2);
}

// The type word is padded with blanks to eight characters and no ">" closes it. Types without a
// word of their own get "Other", and several of these share code 13, so ArrayInt, ArrayString and
// Quantity cannot be told apart once written, whereas Table keeps 12 and ArrayInt64 keeps 30.
TEST(TableDescWrite, ClassNameAndTypeCode) {
  struct Case {
    DataType type;
    ColumnKind kind;
    const char* cls;
    std::int32_t code;
  };
  const Case cases[] = {
      {DataType::Int, ColumnKind::scalar(0), "ScalarColumnDesc<Int     ", 5},
      {DataType::Char, ColumnKind::scalar(std::uint8_t{0}), "ScalarColumnDesc<uChar   ", 1},
      {DataType::DComplex, ColumnKind::scalar(record::DComplex()), "ScalarColumnDesc<DComplex", 10},
      {DataType::Double, ColumnKind::array(), "ArrayColumnDesc<double  ", 8},
      {DataType::Int64, ColumnKind::array(), "ArrayColumnDesc<Int64   ", 29},
      {DataType::Record, ColumnKind::record(), "ScalarRecordColumnDesc", 25},
      {DataType::Table, ColumnKind::scalar(record::TableRef{"t"}), "ScalarColumnDesc<Other   ", 12},
      {DataType::ArrayInt, ColumnKind::array(), "ArrayColumnDesc<Other   ", 13},
      {DataType::ArrayString, ColumnKind::array(), "ArrayColumnDesc<Other   ", 13},
      {DataType::ArrayInt64, ColumnKind::array(), "ArrayColumnDesc<Other   ", 30},
      {DataType::Other, ColumnKind::array(), "ArrayColumnDesc<Other   ", 13},
      {DataType::Quantity, ColumnKind::array(), "ArrayColumnDesc<Other   ", 13},
      {DataType::ArrayQuantity, ColumnKind::array(), "ArrayColumnDesc<Other   ", 13},
  };
  for (const auto& c : cases) {
    ColumnDesc col;
    col.data_type = c.type;
    col.kind = c.kind;
    Writer w;
    ASSERT_TRUE(write_column_desc(w, col)) << c.type.name();
    Reader r(w.buffer());
    ASSERT_TRUE(r.skip(4));
    EXPECT_EQ(*r.read_string(), c.cls) << c.type.name();
    ASSERT_TRUE(r.skip(4));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.read_string());
    EXPECT_EQ(*r.read_i32(), c.code) << c.type.name();
  }
}

// The class text of a Char column says uChar, so only type code 1 can bring Char back.
TEST(TableDescWrite, CharColumnKeepsItsType) {
  ColumnDesc col;
  col.data_type = DataType::Char;
  col.kind = ColumnKind::scalar(std::uint8_t{9});
  Writer w;
  ASSERT_TRUE(write_column_desc(w, col));
  Reader r(w.buffer());
  auto back = parse_column_desc(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data_type, DataType::Char);
  EXPECT_EQ(back->kind, ColumnKind::scalar(std::uint8_t{9}));
}

TEST(TableDescWrite, RecordColumnKeepsItsKindWhateverItsCode) {
  // The reader takes the kind from the class name, so a record column with
  // another type code must still be written with the record class.
  ColumnDesc col;
  col.name = "r";
  col.data_type = DataType::Int;
  col.kind = ColumnKind::record();
  Writer w;
  ASSERT_TRUE(write_column_desc(w, col));
  w.put_u32(77);  // whatever follows must stay in place
  Reader r(w.buffer());
  auto back = parse_column_desc(r);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->kind.is_record());
  // Under a scalar class with no default value written, the parser would have taken this word for
  // the Int default.
  EXPECT_EQ(*r.read_u32(), 77u);
}

// Nothing stops a ColumnDesc from holding a default that does not fit its data type; the mismatch
// comes to light when the column is written.
TEST(TableDescWrite, DefaultThatCannotBeConvertedFails) {
  ColumnDesc col;
  col.data_type = DataType::Int;
  col.kind = ColumnKind::scalar("seven");
  Writer w;
  auto r = write_column_desc(w, col);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TableDescError::Kind::Record);
}

// Big-endian bytes of the pieces of a column description.
std::string u32(std::uint32_t v) {
  return fmt::format("{:02x} {:02x} {:02x} {:02x}", v >> 24, (v >> 16) & 255, (v >> 8) & 255,
                     v & 255);
}
// A length word and then the bytes, with no terminator: str("x") is "00 00 00 01 78". Each byte
// brings its own leading blank, so str("") has none at its end.
std::string str(std::string_view s) {
  std::string out = u32(static_cast<std::uint32_t>(s.size()));
  for (char c : s) out += fmt::format(" {:02x}", static_cast<unsigned char>(c));
  return out;
}
// An empty "TableRecord" object.
const char kEmptyRecord[] =
    "00 00 00 35 00 00 00 0b 54 61 62 6c 65 52 65 63 6f 72 64 00 00 00 01 "
    "00 00 00 1a 00 00 00 0a 52 65 63 6f 72 64 44 65 73 63 00 00 00 02 "
    "00 00 00 00 00 00 00 01";

TEST(TableDescWrite, ColumnBytes) {
  struct Case {
    ColumnDesc col;
    std::string bytes;
  };
  ColumnDesc scalar;
  scalar.name = "x";
  scalar.dm_type = "S";
  scalar.dm_group = "G";
  scalar.data_type = DataType::Short;
  scalar.kind = ColumnKind::scalar(std::int16_t{-2});
  scalar.maxlen = 3;
  ColumnDesc array = scalar;
  array.data_type = DataType::Double;
  array.kind = ColumnKind::array();
  array.ndim = 2;
  array.option = 5;
  array.shape = std::vector<std::int64_t>{3, 4};
  // Even without a shape an array column is written with an IPosition, of count 0. That is why a
  // missing shape is read back as an empty one.
  ColumnDesc variable = array;
  variable.option = 0;
  variable.ndim = -1;
  variable.shape = std::nullopt;
  // The length word of an object counts itself: 4 for the length, 13 for the name, 4 for the
  // version and 4 for the count make 25, and two extents of 4 bytes each bring that to 33. The
  // scalar's -2 takes two bytes, ff fe, and an array column ends in one byte 00 where a scalar has
  // its default.
  const Case cases[] = {
      // A scalar column has 0 dimensions, however many it holds (-1 from a dict).
      {scalar,
       fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {}", u32(1),
                   str("ScalarColumnDesc<Short   "), u32(1), str("x"), str(""), str("S"), str("G"),
                   u32(3), u32(0), u32(0), u32(3), kEmptyRecord, u32(1), "ff fe")},
      {variable, fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}", u32(1),
                             str("ArrayColumnDesc<double  "), u32(1), str("x"), str(""),
                             str("S"), str("G"), u32(8), u32(0), u32(0xffffffff),
                             // IPosition object, version 1, count 0
                             u32(25), str("IPosition"), u32(1), u32(0), u32(3), kEmptyRecord,
                             u32(1), "00")},
      {array, fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}", u32(1),
                          str("ArrayColumnDesc<double  "), u32(1), str("x"), str(""), str("S"),
                          str("G"), u32(8), u32(5), u32(2),
                          // IPosition object, version 1, count 2, extents 3 and 4
                          u32(33), str("IPosition"), u32(1), u32(2), u32(3), u32(4), u32(3),
                          kEmptyRecord, u32(1), "00")},
  };
  for (const auto& c : cases) {
    Writer w;
    ASSERT_TRUE(write_column_desc(w, c.col));
    EXPECT_EQ(hex(w.buffer()), c.bytes);
  }
}

// Scalar and record columns are written with 0 dimensions; the -1 that
// earlier writers of ours stored reads as 0 too, so both forms give one
// description in memory.
TEST(TableDescWrite, ScalarAndRecordColumnsHaveNoDimensions) {
  for (ColumnKind kind : {ColumnKind::scalar(0), ColumnKind::record()}) {
    for (std::int32_t held : {-1, 0, 2}) {
      ColumnDesc col;
      col.data_type = kind.is_record() ? DataType::Record : DataType::Int;
      col.kind = kind;
      col.ndim = held;
      Writer w;
      ASSERT_TRUE(write_column_desc(w, col));
      Reader r(w.buffer());
      ASSERT_TRUE(r.skip(4));
      ASSERT_TRUE(r.read_string());
      ASSERT_TRUE(r.skip(4));
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.read_string());
      ASSERT_TRUE(r.skip(8));  // type code, option
      EXPECT_EQ(*r.read_i32(), 0) << held;
    }
  }
  // The bytes are laid out by hand because write_column_desc stores 0 here and could not supply
  // the -1.
  RawColumn old;  // ndim -1
  Writer w;
  old.write(w);
  Reader r(w.buffer());
  auto col = parse_column_desc(r);
  ASSERT_TRUE(col);
  EXPECT_EQ(col->ndim, 0);
}

TEST(TableDescWrite, TableDescBytes) {
  TableDesc d;
  d.name = "n";
  Writer w;
  ASSERT_TRUE(write_table_desc(w, d));
  const std::string body = fmt::format("{} {} {} {} {} {} {}", str("TableDesc"), u32(2), str("n"),
                                       str(""), str(""), kEmptyRecord, kEmptyRecord);
  // Length word, then the body, then a column count of 0.
  EXPECT_EQ(hex(w.buffer()),
            fmt::format("{} {} {}", u32(4 + 13 + 4 + 13 + 53 + 53 + 4), body, u32(0)));
}

}  // namespace
}  // namespace tessaryl::tabledesc
