/*
 * Checks the JSON text form of records in both directions: text parsed into a TableRecord, values
 * and records written as text, and written text fed back to the parser. Most tests are tables of
 * cases run through one loop, and parse_field wraps a lone value in a one-field object so that
 * value rules can be tested alone. A round trip doesn't always return its input, because the
 * parser produces fewer kinds than the writer accepts; every_kind and every_kind_read_back hold
 * the two sides. Failures are compared by exact message text, so rewording an error breaks cases
 * here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "core/record/debug.hpp"
#include "core/record/json.hpp"

namespace tessaryl::record {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Fields are set one at a time in list order, so each name gets its value and its description
// entry together.
TableRecord make(std::initializer_list<std::pair<const char*, RecordValue>> fields) {
  TableRecord r;
  for (const auto& [name, value] : fields) r.set(name, value);
  return r;
}

ArrayValue arr1(ArrayData data) {
  // The length must be taken before the return statement moves the data away. Three elements give
  // the shape {3}.
  const auto n = static_cast<std::uint32_t>(data.size());
  return ArrayValue{{n}, std::move(data)};
}

// The record form of an array written by the writer.
TableRecord written_array(std::vector<std::int32_t> shape, ArrayData read_back) {
  // A {2,3} array of six elements comes back as a record: "shape" is a flat Int array holding 2
  // and 3, and "array" is a flat array of six. The dimensions survive only as the contents of
  // "shape", so both members go through arr1.
  return make({{"shape", arr1(std::move(shape))}, {"array", arr1(std::move(read_back))}});
}

// The text comparison comes first so that a mismatch prints both records in readable form; the
// equality check then covers the records themselves.
void expect_record(const TableRecord& got, const TableRecord& want) {
  EXPECT_EQ(debug_string(got), debug_string(want));
  EXPECT_TRUE(got == want);
}

// The value of the single field of {"a":<json>}.
RecordValue parse_field(const std::string& json) {
  // The parser takes only an object at the top level, as the "[]" case in Failures shows, so the
  // value is wrapped before parsing.
  auto r = parse_json_record("{\"a\":" + json + "}");
  if (!r) {
    // ASSERT macros need a function returning void, so the failure is recorded by hand and an
    // empty value returned. The caller's loop can then go on to its next case.
    ADD_FAILURE() << json << ": " << r.error().message();
    return {};
  }
  EXPECT_EQ(r->desc.fields.size(), 1u) << json;
  // The type declared in the description and the type of the stored value are held separately and
  // must agree.
  EXPECT_EQ(r->desc.fields[0].data_type, r->values[0].data_type()) << json;
  return r->values[0];
}

bool same_double(double a, double b) {
  // NaN has to be settled before the byte comparison: two NaNs may differ in their bits yet count
  // as the same result here, while a NaN and a number never match.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;  // tells -0.0 from 0.0
}

// ---------------------------------------------------------------------------
// Parser

TEST(JsonParse, ScalarTypes) {
  struct Case {
    const char* json;
    // The kind matters as much as the number: 1 must give an Int, 2147483648 an Int64 and 1.0 a
    // Double.
    RecordValue want;
  };
  // An integer takes Int if it fits and Int64 otherwise, so 2147483647 stays Int and one more does
  // not. A dot or an exponent makes a Double even for whole values such as 1e2. Exponents out of
  // range are not errors: 1e999 becomes infinity and -1e-999 becomes -0.0, keeping the sign.
  // Without a dot, -0 is the Int 0, and null reads as an empty String.
  const Case cases[] = {
      {"true", true},
      {"false", false},
      {"null", std::string()},
      {"\"x\"", std::string("x")},
      {"1", 1},
      {"007", 7},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", std::int32_t{-2147483647 - 1}},
      {"2147483648", std::int64_t{2147483648}},
      {"-2147483649", std::int64_t{-2147483649}},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"1.0", 1.0},
      {"1.", 1.0},
      {"-.5", -0.5},
      {"1e2", 100.0},
      {"1.5e+3", 1500.0},
      {"-2.5E-1", -0.25},
      {"0.1", 0.1},
      {"1e999", kInf},
      {"-1e999", -kInf},
      {"123456789e99999999999999999999", kInf},
      {"0.0000001e-999", 0.0},
      {"-1e-999", -0.0},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"inf", kInf},
      {"-inf", -kInf},
  };
  for (const auto& c : cases) {
    const RecordValue got = parse_field(c.json);
    EXPECT_EQ(got.kind(), c.want.kind()) << c.json;
    // Doubles need the bitwise comparison, because == takes -0.0 and 0.0 as equal and would let
    // the wrong sign through for -1e-999.
    if (const double* d = got.get_if<double>())
      EXPECT_TRUE(same_double(*d, *c.want.get_if<double>())) << c.json << " gave " << *d;
    else
      EXPECT_TRUE(got == c.want) << c.json << " gave " << debug_string(got);
  }
  // Case matters for this word. The lower-case form is taken as a broken `null` and fails, as a
  // case in Failures shows.
  const RecordValue nan = parse_field("NaN");
  ASSERT_TRUE(nan.is<double>());
  EXPECT_TRUE(std::isnan(*nan.get_if<double>()));
}

TEST(JsonParse, ObjectStructure) {
  // Vertical tab and form feed count as white space here, although the JSON standard allows only
  // space, tab, line feed and carriage return.
  for (const char* text : {"{}", " \n{ \t}\r\n", "\x0b\x0c{}"}) {
    auto r = parse_json_record(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->desc.fields.size(), 0u);
    EXPECT_EQ(r->values.size(), 0u);
  }

  // A repeated key is neither refused nor merged. Both fields are kept in text order, and lookup
  // by name finds the first: get gives 1, while 2 is reachable only by index.
  auto dup = parse_json_record("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(dup);
  ASSERT_EQ(dup->desc.fields.size(), 2u);
  EXPECT_EQ(dup->desc.fields[1].name, "a");
  EXPECT_EQ(*dup->get("a"), RecordValue(1));
  EXPECT_EQ(dup->values[1], RecordValue(2));

  // Nested records carry their description as the field's sub-description;
  // other fields have none, and no shape, table name or comment.
  auto nested = parse_json_record(
      " { \"r\" : { \"x\" : \"s\" , \"y\" : {} } , \"v\" : [ 1 , 2 ] , \"k\":true } ");
  ASSERT_TRUE(nested) << nested.error().message();
  expect_record(*nested,
                make({{"r", make({{"x", "s"}, {"y", TableRecord{}}})},
                      {"v", arr1(std::vector<std::int32_t>{1, 2})},
                      {"k", true}}));
  const RecordDescField& r = nested->desc.fields[0];
  ASSERT_TRUE(r.sub_desc);
  // The nested description exists twice, once in the parent's field and once in the nested record
  // value, and the two must stay equal.
  EXPECT_EQ(r.sub_desc->get(), nested->values[0].record()->desc);
  for (const RecordDescField& f : nested->desc.fields) {
    EXPECT_FALSE(f.shape);
    EXPECT_FALSE(f.table_desc_name);
    EXPECT_EQ(f.comment, "");
    if (f.name != "r") {
      EXPECT_FALSE(f.sub_desc) << f.name;
    }
  }
  // The text has no place for a record type, so the parser's result has to carry this fixed value.
  EXPECT_EQ(nested->record_type, 1);
}

TEST(JsonParse, Arrays) {
  struct Case {
    const char* json;
    ArrayValue want;
  };
  // One element type is chosen for the whole array, so a single large element widens the rest:
  // [1,2147483648] is entirely Int64. A null beside strings is an empty String element.
  const Case cases[] = {
      {"[1,2,3]", arr1(std::vector<std::int32_t>{1, 2, 3})},
      {"[ 1 , -2 ]", arr1(std::vector<std::int32_t>{1, -2})},
      {"[1,2147483648]", arr1(std::vector<std::int64_t>{1, 2147483648})},
      {"[true,false]", arr1(std::vector<bool>{true, false})},
      {"[\"a\",null]", arr1(std::vector<std::string>{"a", ""})},
      {"[1.0,1.5]", arr1(std::vector<double>{1.0, 1.5})},
      // Integers mixed with floats make a Double array, in either order.
      {"[1,2.5]", arr1(std::vector<double>{1, 2.5})},
      {"[2.5,1,2147483648]", arr1(std::vector<double>{2.5, 1, 2147483648.0})},
      {"[1,inf,-inf]", arr1(std::vector<double>{1, kInf, -kInf})},
      // Empty arrays and arrays of records or arrays are empty String arrays.
      {"[]", arr1(std::vector<std::string>{})},
      {"[ ]", arr1(std::vector<std::string>{})},
      {"[[1],[2]]", arr1(std::vector<std::string>{})},
      {"[{\"x\":1},{}]", arr1(std::vector<std::string>{})},
      {"[[],{}]", arr1(std::vector<std::string>{})},
  };
  for (const auto& c : cases) {
    const RecordValue got = parse_field(c.json);
    // This has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(got.array()) << c.json;
    EXPECT_EQ(*got.array(), c.want) << c.json << " gave " << debug_string(got);
  }

  // NaN is unequal to itself, so the elements are checked one by one instead of comparing whole
  // arrays. The integer beside it must have become 1.0.
  const RecordValue nans = parse_field("[NaN,1]");
  ASSERT_TRUE(nans.array());
  const auto& d = nans.array()->data.as<double>();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_TRUE(std::isnan(d[0]));
  EXPECT_EQ(d[1], 1.0);
}

TEST(JsonParse, StringEscapes) {
  struct Case {
    const char* json;  // the text between the quotes
    // A std::string is needed for the case whose result is one NUL byte; a plain literal would end
    // there and look empty.
    std::string want;
  };
  const Case cases[] = {
      {"\\u0041", "A"},
      {"\\u+041", "A"},
      {"\\u00e9\\u00E9", "\xc3\xa9\xc3\xa9"},
      {"\\u20AC", "\xe2\x82\xac"},
      {"x\\uD83Dy", "xy"},
      {"\\uDFFF", ""},
      {"\\u0000", std::string(1, '\0')},
      {"\\\"\\\\\\/", "\"\\/"},
      {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", "h\xc3\xa9llo \xf0\x9f\x98\x80"},
      {"\xc2\xa0", "\xc2\xa0"},  // no-break space is not a control
      {"", ""},
  };
  for (const auto& c : cases) {
    const RecordValue got = parse_field(std::string("\"") + c.json + "\"");
    ASSERT_TRUE(got.string()) << c.json;
    EXPECT_EQ(*got.string(), c.want) << c.json;
  }
}

// Numbers are gathered as one run of characters before conversion, so 1-2 is a bad int and not a
// missing comma. Words work the other way: `true` is matched first and the rest is looked at
// afterwards, so trueish fails at the i, byte 105. A leading dot or plus sign cannot start a
// value, although -.5 is accepted in ScalarTypes.
TEST(JsonParse, Failures) {
  struct Case {
    // One case holds a NUL inside its text, so it is built with an explicit length of 10 bytes; a
    // const char* would cut it short.
    std::string text;
    // Some(n) gives the next byte in decimal, for example 34 for a quote, and None means the end
    // of the text. For a multi-byte character that is its first byte, 195 for the two-byte one
    // used here, while the `found` messages show the whole character.
    const char* message;
  };
  const Case cases[] = {
      // Object framing.
      {"", "JSON: expected `{`, found end"},
      {"  ", "JSON: expected `{`, found end"},
      {"[]", "JSON: expected `{`, found `[`"},
      {"\xc3\xa9", "JSON: expected `{`, found `\xc3\xa9`"},
      {"{} x", "trailing JSON after object"},
      {"{}{}", "trailing JSON after object"},
      {"{", "JSON: expected `\"`, found end"},
      {"{a:1}", "JSON: expected `\"`, found `a`"},
      {"{\"a\":1,}", "JSON: expected `\"`, found `}`"},
      {"{\"a\"", "JSON: expected `:`, found end"},
      {"{\"a\" 1}", "JSON: expected `:`, found `1`"},
      {"{\"a\":1 \"b\":2}", "JSON: expected `,` or `}` in object, found Some(34)"},
      {"{\"a\":1;", "JSON: expected `,` or `}` in object, found Some(59)"},
      {"{\"a\":1", "JSON: expected `,` or `}` in object, found None"},
      {"{\"a\":1,,}", "JSON: expected `\"`, found `,`"},
      // Value starts and words.
      {"{\"a\":", "JSON: unexpected value start None"},
      {"{\"a\":}", "JSON: unexpected value start Some(125)"},
      {"{\"a\":+1}", "JSON: unexpected value start Some(43)"},
      {"{\"a\":.5}", "JSON: unexpected value start Some(46)"},
      {"{\"a\":\xc3\xa9}", "JSON: unexpected value start Some(195)"},
      {"{\"a\":nul}", "JSON: expected `null`"},
      {"{\"a\":tru}", "JSON: expected `true`"},
      {"{\"a\":fals}", "JSON: expected `false`"},
      {"{\"a\":nan}", "JSON: expected `null`"},
      {"{\"a\":Nan}", "JSON: expected `NaN`"},
      {"{\"a\":in}", "JSON: expected `inf`"},
      {"{\"a\":-in}", "JSON: expected `-inf`"},
      {"{\"a\":trueish}", "JSON: expected `,` or `}` in object, found Some(105)"},
      {"{\"a\":infinity}", "JSON: expected `,` or `}` in object, found Some(105)"},
      // Numbers.
      {"{\"a\":-}", "JSON: bad int"},
      {"{\"a\":1-2}", "JSON: bad int"},
      {"{\"a\":--1}", "JSON: bad int"},
      {"{\"a\":1+}", "JSON: bad int"},
      {"{\"a\":9223372036854775808}", "JSON: bad int"},
      {"{\"a\":-9223372036854775809}", "JSON: bad int"},
      {"{\"a\":1e}", "JSON: bad float"},
      {"{\"a\":1e+}", "JSON: bad float"},
      {"{\"a\":1.2.3}", "JSON: bad float"},
      {"{\"a\":-.}", "JSON: bad float"},
      {"{\"a\":-+1.0}", "JSON: bad float"},
      {"{\"a\":1e5e5}", "JSON: bad float"},
      {"{\"a\":1.0-}", "JSON: bad float"},
      // Arrays.
      {"{\"a\":[1,]}", "JSON: unexpected value start Some(93)"},
      {"{\"a\":[,]}", "JSON: unexpected value start Some(44)"},
      {"{\"a\":[1 2]}", "JSON: expected `,` or `]` in array, found Some(50)"},
      {"{\"a\":[1", "JSON: expected `,` or `]` in array, found None"},
      {"{\"a\":[1,\"x\"]}", "JSON: mixed-type array in keyword"},
      {"{\"a\":[true,1]}", "JSON: mixed-type array in keyword"},
      {"{\"a\":[1.5,false]}", "JSON: mixed-type array in keyword"},
      {"{\"a\":[1,{}]}", "JSON: mixed-type array in keyword"},
      {"{\"a\":[[1],\"x\"]}", "JSON: mixed-type array in keyword"},
      {"{\"a\":[null,1]}", "JSON: mixed-type array in keyword"},
      // Strings.
      {"{\"a\":\"abc", "JSON: unterminated string"},
      {"{\"a", "JSON: unterminated string"},
      {"{\"a\":\"x\ny\"}", "JSON: newline in string"},
      {"{\"a\":\"x\ry\"}", "JSON: newline in string"},
      {"{\"a\":\"x\ty\"}", "JSON: unescaped control char in string"},
      {std::string("{\"a\":\"x\0\"}", 10), "JSON: unescaped control char in string"},
      {"{\"a\":\"\x7f\"}", "JSON: unescaped control char in string"},
      {"{\"a\":\"\xc2\x85\"}", "JSON: unescaped control char in string"},
      {"{\"a\":\"\xc2\x9f\"}", "JSON: unescaped control char in string"},
      {"{\"a\":\"\\x\"}", "JSON: unknown escape"},
      {"{\"a\":\"\\U0041\"}", "JSON: unknown escape"},
      {"{\"a\":\"\\", "JSON: bad escape"},
      {"{\"a\":\"\\u4", "JSON: bad \\u escape"},
      {"{\"a\":\"\\u41\"", "JSON: bad \\u escape"},
      {"{\"a\":\"\\u41\"}", "JSON: bad \\u hex"},
      {"{\"a\":\"\\u-041\"}", "JSON: bad \\u hex"},
      {"{\"a\":\"\\u++41\"}", "JSON: bad \\u hex"},
      {"{\"a\":\"\\u 041\"}", "JSON: bad \\u hex"},
      {"{\"a\":\"\\u12\xc3\xa9\"}", "JSON: bad \\u hex"},
      {"{\"a\":\"\\u123\xc3\xa9\"}", "JSON: bad \\u"},
      {"{\"a\":\"\\u1\xe2\x82\xac\"}", "JSON: bad \\u hex"},
      {"{\"a\":\"\\u12\xe2\x82\xac\"}", "JSON: bad \\u"},
      // Text that is not UTF-8, inside strings or out.
      {"{\"a\":\"\xff\"}", "JSON: invalid UTF-8"},
      {"{\"a\":\"\xc3\"}", "JSON: invalid UTF-8"},
      {"{\"a\":\"\xed\xa0\x80\"}", "JSON: invalid UTF-8"},
      {"{\"a\":\"\xc0\xaf\"}", "JSON: invalid UTF-8"},
      {"{}\x80", "JSON: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_record(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), RecordError::Kind::Message) << c.text;
    // The UTF-8 cases include an encoded surrogate and an overlong slash, which look well formed
    // byte by byte. A stray byte after the closing brace must report the encoding, not trailing
    // text.
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// The innermost {} counts as a level, so levels - 1 objects are wrapped around it: 3 gives
// {"a":{"a":{}}}. The argument must be at least 1, because levels - 1 becomes an unsigned count.
std::string nested_objects(int levels) {
  std::string s;
  for (int i = 1; i < levels; ++i) s += "{\"a\":";
  s += "{}";
  s.append(levels - 1, '}');
  return s;
}

// With 3 levels the text is {"a":[[]]}. The argument must be at least 2, or the field would have
// no value.
std::string nested_arrays(int levels) {  // one object holding levels-1 arrays
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(JsonParse, NestingLimit) {
  const std::string too_deep = "JSON: nesting deeper than 1000 levels";
  // Objects and arrays share one depth count, and the outermost object is part of it, so both
  // builders must pass at 1000 and fail at 1001.
  for (auto* make_text : {&nested_objects, &nested_arrays}) {
    auto ok = parse_json_record(make_text(1000));
    // The streamed message is evaluated only when the check fails, so error() isn't called on a
    // successful result.
    EXPECT_TRUE(ok) << ok.error().message();
    auto deep = parse_json_record(make_text(1001));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), too_deep);
  }

  auto mixed = parse_json_record("{\"a\":[{\"b\":[{}]}]}");
  ASSERT_TRUE(mixed);

  // Unterminated runs far beyond the limit fail at the limit.
  std::string objects;
  // None of these levels is closed. Reporting the depth instead of a missing end shows that the
  // limit is applied on the way down, before recursion could exhaust the stack.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  for (const std::string& text : {"{\"a\":" + std::string(100000, '['), objects}) {
    auto r = parse_json_record(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), too_deep);
  }
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWrite, Values) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    RecordValue value;
    // Spacing is part of the expected text: the two parts of a complex number are separated by a
    // comma and a space, while fields and array elements have a comma alone.
    const char* json;
  };
  // Arrays become an object with "shape" and "array", even when empty. Large and small doubles are
  // spelled out without an exponent, so 1e20 needs all its digits plus the .0 that keeps it a
  // double.
  const Case cases[] = {
      {true, "true"},
      {false, "false"},
      {std::uint8_t{255}, "255"},
      {std::int16_t{-7}, "-7"},
      {std::uint16_t{65535}, "65535"},
      {-123, "-123"},
      {std::uint32_t{4000000000u}, "4000000000"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      // Floats are written as their exact double value; integral values keep
      // a fractional part so that they read back as doubles.
      {0.1f, "0.10000000149011612"},
      {1.0f, "1.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-3.0, "-3.0"},
      {1e20, "100000000000000000000.0"},
      {1e-7, "0.0000001"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {nan, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {Complex(1, -0.5f), "[1.0, -0.5]"},
      {DComplex(0.25, 2), "[0.25, 2.0]"},
      {DComplex(nan, -kInf), "[NaN, -inf]"},
      {"a\"b", "\"a\\\"b\""},
      {TableRef{"sub"}, "\"sub\""},
      {TableRecord{}, "{}"},
      {make({{"x", 1}, {"y", make({{"z", "s"}})}}), "{\"x\":1,\"y\":{\"z\":\"s\"}}"},
      {ArrayValue{{2, 2}, std::vector<std::int32_t>{1, 2, 3, 4}},
       "{\"shape\":[2,2],\"array\":[1,2,3,4]}"},
      {ArrayValue{{3}, std::vector<bool>{true, false, true}},
       "{\"shape\":[3],\"array\":[true,false,true]}"},
      {ArrayValue{{2}, std::vector<std::uint8_t>{0, 255}}, "{\"shape\":[2],\"array\":[0,255]}"},
      {ArrayValue{{1}, std::vector<std::int16_t>{-1}}, "{\"shape\":[1],\"array\":[-1]}"},
      {ArrayValue{{1}, std::vector<std::uint16_t>{9}}, "{\"shape\":[1],\"array\":[9]}"},
      {ArrayValue{{1}, std::vector<std::uint32_t>{4000000000u}},
       "{\"shape\":[1],\"array\":[4000000000]}"},
      {ArrayValue{{1}, std::vector<std::int64_t>{-9}}, "{\"shape\":[1],\"array\":[-9]}"},
      {ArrayValue{{2}, std::vector<float>{0.5f, 1}}, "{\"shape\":[2],\"array\":[0.5,1.0]}"},
      {ArrayValue{{2}, std::vector<double>{nan, 2}}, "{\"shape\":[2],\"array\":[NaN,2.0]}"},
      {ArrayValue{{1}, std::vector<Complex>{{1, 2}}},
       "{\"shape\":[1],\"array\":[[1.0, 2.0]]}"},
      {ArrayValue{{2}, std::vector<DComplex>{{3, 4}, {0.5, -1}}},
       "{\"shape\":[2],\"array\":[[3.0, 4.0],[0.5, -1.0]]}"},
      {ArrayValue{{2}, std::vector<std::string>{"a", "\n"}},
       "{\"shape\":[2],\"array\":[\"a\",\"\\n\"]}"},
      {ArrayValue{{}, std::vector<double>{}}, "{\"shape\":[],\"array\":[]}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_json_string_ctx(c.value), c.json) << debug_string(c.value);
}

TEST(JsonWrite, TableValuesWithDirectory) {
  const std::filesystem::path dir = "/data/obs.ms";
  // With a directory, a Table value gains the "Table: " prefix and its reference is resolved
  // against that directory.
  EXPECT_EQ(to_json_string_ctx(RecordValue(TableRef{"sub"}), &dir),
            "\"Table: /data/obs.ms/sub\"");
  // The directory reaches Table values in nested records.
  const TableRecord r = make({{"t", TableRef{"./other.ms"}},
                              {"n", make({{"u", TableRef{"././ANTENNA"}}})}});
  EXPECT_EQ(to_json_string_ctx(r, &dir),
            "{\"t\":\"Table: /data/other.ms\",\"n\":{\"u\":\"Table: /data/obs.ms/ANTENNA\"}}");
  // Without a directory the stored reference is written as it stands, with no prefix and no
  // normalising.
  EXPECT_EQ(to_json_string_ctx(r),
            "{\"t\":\"./other.ms\",\"n\":{\"u\":\"././ANTENNA\"}}");
}

TEST(JsonWrite, OnlyFieldsWithValues) {
  TableRecord r = make({{"a", 1}, {"b", 2}});
  // The description now lists two fields for one value. The writer must stop at the shorter list,
  // and the second half checks the reverse, one value without a field.
  r.values.pop_back();
  EXPECT_EQ(to_json_string_ctx(r), "{\"a\":1}");
  r.desc.fields.clear();
  EXPECT_EQ(to_json_string_ctx(r), "{}");
}

TEST(JsonWrite, QuotedText) {
  struct Case {
    std::string text;
    const char* json;
  };
  // The escaped set is the control characters below U+0020, U+007F, and U+0080 to U+009F, besides
  // the quote and backslash. The parser refuses those controls when unescaped, so leaving one out
  // here would produce text that cannot be read back. The slash and U+00A0 stay as they are.
  const Case cases[] = {
      {"", "\"\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string(1, '\0'), "\"\\u0000\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"\xc2\x80\xc2\x85\xc2\x9f", "\"\\u0080\\u0085\\u009f\""},
      {"\xc2\xa0 h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"\xc2\xa0 h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.text;
}

// ---------------------------------------------------------------------------
// Round trips

TEST(JsonRoundTrip, StringsReadBackUnchanged) {
  std::string every_ascii;
  for (int c = 0; c < 128; ++c) every_ascii.push_back(static_cast<char>(c));
  const std::string cases[] = {
      every_ascii,
      "quote \" backslash \\ newline \n tab \t",
      "\xc2\x80\xc2\x9f\xc2\xa0",
      "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
  };
  for (const auto& s : cases) {
    TableRecord r;
    r.set(s, s);  // the text as key and as value
    auto back = parse_json_record(to_json_string_ctx(r));
    ASSERT_TRUE(back) << back.error().message();
    expect_record(*back, r);
  }
}

TEST(JsonRoundTrip, DoublesStayDoubles) {
  // Whole values are the delicate ones. Without a fractional part, 123456789012345678 would come
  // back as an Int64, and 1e20 would fail as an int beyond 64 bits.
  const double cases[] = {1.0,
                          -0.0,
                          0.0,
                          0.5,
                          0.1,
                          1e20,
                          1e300,
                          1e-300,
                          4.9406564584124654e-324,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::lowest(),
                          123456789012345678.0,
                          kInf,
                          -kInf,
                          std::numeric_limits<double>::quiet_NaN()};
  for (double d : cases) {
    auto back = parse_json_record(to_json_string_ctx(make({{"d", d}})));
    ASSERT_TRUE(back) << d << ": " << back.error().message();
    const double* got = back->values[0].get_if<double>();
    // A null pointer here means that the value came back as another kind, so the test must stop
    // before comparing.
    ASSERT_TRUE(got) << d;
    EXPECT_TRUE(same_double(*got, d)) << d << " came back as " << *got;
    EXPECT_EQ(back->desc.fields[0].data_type, DataType::Double);
  }

  // Double arrays, integral elements included, read back as Double arrays.
  for (const std::vector<double>& v :
       {std::vector<double>{1.0, 1.5}, std::vector<double>{1.0, 2.0}, std::vector<double>{-0.0}}) {
    const TableRecord r = make({{"a", arr1(v)}});
    auto back = parse_json_record(to_json_string_ctx(r));
    ASSERT_TRUE(back) << back.error().message();
    expect_record(*back, make({{"a", written_array({static_cast<std::int32_t>(v.size())}, v)}}));
  }
}

// A record with every value kind, and what its JSON text reads back as: the
// parser knows only Bool, Int, Int64, Double, String, Record and arrays.
TableRecord every_kind() {
  TableRecord nested = make({{"n", std::int16_t{-3}}, {"s", "inner"}});
  // Sizes are chosen to show both integer results: 200 and 65000 read back as Int, while
  // 4000000000 and 1 << 40 exceed its range and read back as Int64.
  return make({
      {"b", true},
      {"uc", std::uint8_t{200}},
      {"sh", std::int16_t{-7}},
      {"us", std::uint16_t{65000}},
      {"i", -123456},
      {"ui", std::uint32_t{4000000000u}},
      {"i64", std::int64_t{1} << 40},
      {"f", 1.5f},
      {"d", -2.0},
      {"c", Complex(1, -2)},
      {"dc", DComplex(3, 0.5)},
      {"str", "h\xc3\xa9llo\n"},
      {"tab", TableRef{"./SUB"}},
      {"rec", nested},
      {"empty", TableRecord{}},
      {"ab", ArrayValue{{2}, std::vector<bool>{true, false}}},
      {"auc", ArrayValue{{2}, std::vector<std::uint8_t>{1, 255}}},
      {"ash", ArrayValue{{1}, std::vector<std::int16_t>{-1}}},
      {"aus", ArrayValue{{1}, std::vector<std::uint16_t>{9}}},
      {"ai", ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}}},
      {"aui", ArrayValue{{2}, std::vector<std::uint32_t>{7, 4000000000u}}},
      {"ai64", ArrayValue{{2}, std::vector<std::int64_t>{-9, std::int64_t{1} << 40}}},
      {"af", ArrayValue{{2}, std::vector<float>{0.5f, 1}}},
      {"ad", ArrayValue{{1, 2}, std::vector<double>{1e300, 2}}},
      {"ac", ArrayValue{{1}, std::vector<Complex>{{1, 2}}}},
      {"adc", ArrayValue{{1}, std::vector<DComplex>{{3, 4}}}},
      {"as", ArrayValue{{3}, std::vector<std::string>{"a", "", "c"}}},
      {"a0", ArrayValue{{0}, std::vector<double>{}}},
  });
}

// Only the "tab" field depends on how the text was written, so its expected string is passed in.
// The other fields follow every_kind in name and order, and a field added there needs its
// counterpart here. The empty Double array becomes a String array, since no element is left to
// show its type.
TableRecord every_kind_read_back(const char* table_text) {
  return make({
      {"b", true},
      {"uc", 200},
      {"sh", -7},
      {"us", 65000},
      {"i", -123456},
      {"ui", std::int64_t{4000000000}},
      {"i64", std::int64_t{1} << 40},
      {"f", 1.5},
      {"d", -2.0},
      {"c", arr1(std::vector<double>{1, -2})},
      {"dc", arr1(std::vector<double>{3, 0.5})},
      {"str", "h\xc3\xa9llo\n"},
      {"tab", table_text},
      {"rec", make({{"n", -3}, {"s", "inner"}})},
      {"empty", TableRecord{}},
      {"ab", written_array({2}, std::vector<bool>{true, false})},
      {"auc", written_array({2}, std::vector<std::int32_t>{1, 255})},
      {"ash", written_array({1}, std::vector<std::int32_t>{-1})},
      {"aus", written_array({1}, std::vector<std::int32_t>{9})},
      {"ai", written_array({2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6})},
      {"aui", written_array({2}, std::vector<std::int64_t>{7, 4000000000})},
      {"ai64", written_array({2}, std::vector<std::int64_t>{-9, std::int64_t{1} << 40})},
      {"af", written_array({2}, std::vector<double>{0.5, 1})},
      {"ad", written_array({1, 2}, std::vector<double>{1e300, 2})},
      // Complex elements are pairs, and arrays of arrays keep no elements.
      {"ac", written_array({1}, std::vector<std::string>{})},
      {"adc", written_array({1}, std::vector<std::string>{})},
      {"as", written_array({3}, std::vector<std::string>{"a", "", "c"})},
      {"a0", written_array({0}, std::vector<std::string>{})},
  });
}

TEST(JsonRoundTrip, EveryValueKind) {
  const TableRecord r = every_kind();
  {
    auto back = parse_json_record(to_json_string_ctx(r));
    ASSERT_TRUE(back) << back.error().message();
    expect_record(*back, every_kind_read_back("./SUB"));
  }
  {
    const std::filesystem::path dir = "/data/obs.ms";
    auto back = parse_json_record(to_json_string_ctx(r, &dir));
    ASSERT_TRUE(back) << back.error().message();
    // The reference ./SUB has one leading group, so it lands beside obs.ms and not inside it.
    expect_record(*back, every_kind_read_back("Table: /data/SUB"));
  }
}

TEST(JsonRoundTrip, ParsedKindsReadBackEqual) {
  // These are kinds that the parser itself produces, so the input can serve as the expected
  // result. An array would come back in its shape-and-array record form, and none is included.
  const TableRecord r = make({{"b", false},
                              {"i", -5},
                              {"i64", std::numeric_limits<std::int64_t>::max()},
                              {"d", 3.0},
                              {"s", ""},
                              {"r", make({{"r", make({{"x", 0.25}})}, {"e", TableRecord{}}})}});
  auto back = parse_json_record(to_json_string_ctx(r));
  ASSERT_TRUE(back) << back.error().message();
  expect_record(*back, r);
}

}  // namespace
}  // namespace tessaryl::record
