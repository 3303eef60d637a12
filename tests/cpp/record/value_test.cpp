/*
 * Checks record values from the outside: type codes and numpy names, fields of a TableRecord, the
 * elements of an ArrayValue and the debug text. A TableRecord keeps two lists, desc.fields and
 * values, matched by position, and some tests push to them directly to build states that set does
 * not produce. The text tests compare whole strings, so a change in number format, quoting or
 * field order fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/base/debug_text.hpp"
#include "core/record/debug.hpp"
#include "core/record/error.hpp"
#include "core/record/value.hpp"

namespace tessaryl::record {
namespace {

TEST(DataType, CodesAndUnknownCodes) {
  EXPECT_EQ(*DataType::from_i32(25), DataType::Record);
  EXPECT_EQ(*DataType::from_i32(13), DataType::ArrayBool);
  EXPECT_EQ(*DataType::from_i32(30), DataType::ArrayInt64);
  EXPECT_EQ(data_type_code(DataType::Record), 25);
  // 31 is one past ArrayInt64, and -1 covers negative input. The error has to carry the rejected
  // code both as a number and in its message.
  for (int code : {-1, 31}) {
    auto r = DataType::from_i32(code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RecordError::Kind::UnknownDataType);
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), "unknown DataType value " + std::to_string(code));
  }
  EXPECT_EQ(DataType(DataType::ArrayInt).name(), "ArrayInt");
  EXPECT_EQ(*DataType(DataType::ArrayChar).element_type(), DataType::Char);
  // Being an array type does not guarantee an element type, nor does each type have an array form,
  // so callers must test these results before dereferencing them.
  EXPECT_FALSE(DataType(DataType::ArrayQuantity).element_type());
  EXPECT_FALSE(DataType(DataType::Table).array_type());
}

TEST(DataType, NumpyNames) {
  EXPECT_FALSE(data_type_to_np(DataType::Char));
  EXPECT_FALSE(data_type_to_np(DataType::String));
  EXPECT_FALSE(data_type_to_np(DataType::ArrayInt));
  EXPECT_FALSE(data_type_to_np(std::nullopt));
  EXPECT_EQ(*data_type_to_np(DataType::Int64), "int64");
  EXPECT_EQ(*data_type_to_np(DataType::DComplex), "complex128");

  struct Case {
    const char* kind;
    int size;
    const char* name;  // null: none
  };
  // The kind has to match as a whole, so "ii" gives nothing. The size matters for "f", where 4
  // gives float32 and 2 gives nothing, yet "b" gives bool even with size 8.
  const Case cases[] = {{"f", 2, nullptr},      {"f", 4, "float32"}, {"b", 8, "bool"},
                        {"i", 3, nullptr},      {"ii", 4, nullptr},  {"u", 8, "uint64"},
                        {"c", 16, "complex128"}, {"c", 4, nullptr},  {"", 4, nullptr}};
  for (const auto& c : cases) {
    auto r = np_kind_itemsize(c.kind, c.size);
    if (c.name)
      EXPECT_EQ(r.value_or("?"), c.name) << c.kind << c.size;
    else
      EXPECT_FALSE(r) << c.kind << c.size;
  }
}

TEST(TableRecord, SetReplacesInPlaceAndAppends) {
  TableRecord r;
  r.set("s", std::string("x"));
  r.set("t", 1.5);
  // The second set turns field 0 from String into Int and keeps its position, so two fields
  // remain, not three.
  r.set("s", 5);
  ASSERT_EQ(r.desc.fields.size(), 2u);
  EXPECT_EQ(r.desc.fields[0].name, "s");
  EXPECT_EQ(r.desc.fields[0].data_type, DataType::Int);
  EXPECT_EQ(*r.get("s"), RecordValue(5));

  r.set("a", ArrayValue{{2}, std::vector<std::int64_t>{1, 2}});
  EXPECT_EQ(r.desc.fields[2].data_type, DataType::ArrayInt64);
  // The array's own shape {2} is not copied into the field description.
  EXPECT_FALSE(r.desc.fields[2].shape);

  TableRecord nested;
  nested.set("x", 1);
  r.set("t", nested);
  ASSERT_TRUE(r.desc.fields[1].sub_desc);
  EXPECT_EQ(r.desc.fields[1].sub_desc->get(), nested.desc);
  r.set("t", 3);  // the sub-description stays, the type follows the value
  EXPECT_EQ(r.desc.fields[1].data_type, DataType::Int);
  EXPECT_TRUE(r.desc.fields[1].sub_desc);
  EXPECT_EQ(r.size(), 3u);
}

TEST(TableRecord, DuplicateNamesUseTheFirst) {
  TableRecord r;
  r.set("a", 1);
  // Pushing to both lists keeps them in step: index 1 pairs a second "a" with the value 2.
  // Removing by name then takes out index 0 alone, and the later get finds 2.
  r.desc.fields.push_back(r.desc.fields[0]);
  r.values.push_back(RecordValue(2));
  EXPECT_EQ(*r.get("a"), RecordValue(1));
  r.remove("a");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r.get("a"), RecordValue(2));
  r.remove("missing");
  EXPECT_EQ(r.size(), 1u);
}

TEST(TableRecord, FieldWithoutValueIsAbsent) {
  TableRecord r;
  r.set("a", 1);
  // This leaves two fields but one value, so index 1 is past the end of values. Reading must give
  // null there, and set must bring both lists back to equal length.
  r.desc.fields.push_back({"b", DataType::Int, {}, {}, {}, ""});
  EXPECT_EQ(r.get("b"), nullptr);
  r.set("b", 7);  // never writes outside the values list
  EXPECT_EQ(*r.get("b"), RecordValue(7));
  EXPECT_EQ(r.values.size(), r.desc.fields.size());
}

TEST(ArrayValue, Elements) {
  EXPECT_TRUE((ArrayValue{{0}, std::vector<double>{}}).elements().empty());
  // std::vector<bool> packs its bits and has no real bool to refer to, so each element has to be
  // converted to a value of its own.
  ArrayValue b{{3}, std::vector<bool>{true, false, true}};
  auto e = b.elements();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], RecordValue(true));
  EXPECT_EQ(e[1], RecordValue(false));
  ArrayValue c{{1}, std::vector<Complex>{{1, 2}}};
  EXPECT_EQ(c.elements()[0], RecordValue(Complex(1, 2)));
}

TEST(DebugText, Floats) {
  struct Case {
    double v;
    const char* text;
  };
  // The plain form runs from 0.0001 up to 1e15, and 1e-5 and 1e16 switch to an exponent. Comparing
  // text also tells -0.0 from 0.0, which are equal as numbers.
  const Case cases[] = {{1.0, "1.0"},       {0.25, "0.25"},   {1e-5, "1e-5"},
                        {1e16, "1e16"},     {1e20, "1e20"},   {0.0001, "0.0001"},
                        {-1.5e-7, "-1.5e-7"}, {0.0, "0.0"},   {-0.0, "-0.0"},
                        {1e15, "1000000000000000.0"}, {0.1, "0.1"},
                        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                        {INFINITY, "inf"}, {-INFINITY, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(debug::float_text(c.v), c.text) << c.v;
  // Widened to double, 0.1f is about 0.10000000149, so the digits must be chosen at float
  // precision to give "0.1".
  EXPECT_EQ(debug::float_text(0.1f), "0.1");
  EXPECT_EQ(debug::float_text(1.0f), "1.0");
}

TEST(DebugText, Quoting) {
  EXPECT_EQ(debug::quote("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  // The explicit length 2 keeps the leading NUL, at which a plain C string would end.
  EXPECT_EQ(debug::quote(std::string_view("\0\x01", 2)), "\"\\0\\u{1}\"");
  EXPECT_EQ(debug::quote("\xc3\xa9\xc2\x85"), "\"\xc3\xa9\\u{85}\"");
}

TEST(DebugText, Values) {
  struct Case {
    RecordValue v;
    const char* text;
  };
  TableRecord rec;
  rec.set("a", 1);
  const Case cases[] = {
      {RecordValue(1e-5), "Double(1e-5)"},
      {RecordValue(1.0f), "Float(1.0)"},
      {RecordValue(true), "Bool(true)"},
      {RecordValue(std::uint8_t{7}), "UChar(7)"},
      {RecordValue(std::int64_t{5}), "Int64(5)"},
      {RecordValue(Complex(1, 2)), "Complex(1.0, 2.0)"},
      {RecordValue(DComplex(1, 2)), "DComplex(1.0, 2.0)"},
      {RecordValue("q\""), "String(\"q\\\"\")"},
      {RecordValue(TableRef{"sub"}), "Table(\"sub\")"},
      {RecordValue(ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}}),
       "Array(ArrayValue { shape: [2, 3], data: Int([1, 2, 3, 4, 5, 6]) })"},
      {RecordValue(ArrayValue{{1}, std::vector<Complex>{{1, 2}}}),
       "Array(ArrayValue { shape: [1], data: Complex([(1.0, 2.0)]) })"},
      {RecordValue(rec),
       "Record(TableRecord { desc: RecordDesc { fields: [RecordDescField { name: \"a\", "
       "data_type: Int, sub_desc: None, shape: None, table_desc_name: None, comment: \"\" }] "
       "}, record_type: 1, values: [Int(1)] })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.v), c.text);
  // The cast gives the null pointer a type, so that the pointer overload is chosen.
  EXPECT_EQ(debug_string(static_cast<const RecordValue*>(nullptr)), "None");
  RecordValue five(5);
  EXPECT_EQ(debug_string(&five), "Some(Int(5))");
}

}  // namespace
}  // namespace tessaryl::record
