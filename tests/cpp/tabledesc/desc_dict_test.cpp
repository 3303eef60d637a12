/*
 * Checks how column description dicts and whole JSON table descriptions become ColumnDesc and
 * TableDesc values. Single-column tests assemble a record with dict, pass it to
 * column_from_desc_dict and compare the result or the error text. The JSON tests go through
 * TableDesc::from_desc_json, which sorts the top-level members into keywords and columns. A string
 * valueType is required, whereas the optional keys fall back to defaults when they are missing or
 * of the wrong kind.
 */
#include "core/tabledesc/desc_dict.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessaryl::tabledesc {
namespace {

using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using record::TableRecord;

// A dict from (key, value) pairs; repeated keys are kept.
TableRecord dict(std::vector<std::pair<std::string, RecordValue>> items) {
  // Fields and values are parallel lists, so each item must be pushed to both. The field comes
  // first because it reads the type from v, which the second push moves away.
  TableRecord r;
  for (auto& [k, v] : items) {
    r.desc.fields.push_back({k, v.data_type(), std::nullopt, std::nullopt, std::nullopt, ""});
    r.values.push_back(std::move(v));
  }
  return r;
}

RecordValue int_array(std::vector<std::int32_t> v) {
  // The length is taken before v is moved into the array, since a moved-from vector no longer has
  // a dependable size.
  const auto n = static_cast<std::uint32_t>(v.size());
  return ArrayValue{{n}, std::move(v)};
}

TEST(DescDict, ValueTypeAloneGivesAScalarWithDefaults) {
  auto c = column_from_desc_dict("c", dict({{"valueType", "int"}}));
  ASSERT_TRUE(c) << c.error().message();
  // The whole struct is compared, so members not set here must keep their initial values. An ndim
  // of -1 means that no dimension count was given.
  ColumnDesc expected;
  expected.name = "c";
  expected.dm_type = "StandardStMan";
  expected.dm_group = "StandardStMan";
  expected.data_type = DataType::Int;
  expected.kind = ColumnKind::scalar(0);
  expected.ndim = -1;
  EXPECT_EQ(*c, expected);
}

TEST(DescDict, ScalarDefaultsPerValueType) {
  struct Case {
    const char* value_type;
    DataType data_type;
    RecordValue default_value;
  };
  // The casts choose the exact type of each default value; a bare 0 would make an Int, which is
  // right only for the "int" row.
  const Case cases[] = {
      {"bool", DataType::Bool, false},
      {"uchar", DataType::UChar, std::uint8_t{0}},
      {"short", DataType::Short, std::int16_t{0}},
      {"ushort", DataType::UShort, std::uint16_t{0}},
      {"int", DataType::Int, 0},
      {"uint", DataType::UInt, std::uint32_t{0}},
      {"int64", DataType::Int64, std::int64_t{0}},
      {"float", DataType::Float, 0.0f},
      {"double", DataType::Double, 0.0},
      {"complex", DataType::Complex, record::Complex(0, 0)},
      {"dcomplex", DataType::DComplex, record::DComplex(0, 0)},
      {"string", DataType::String, ""},
  };
  for (const auto& c : cases) {
    auto col = column_from_desc_dict("c", dict({{"valueType", c.value_type}}));
    ASSERT_TRUE(col) << c.value_type;
    EXPECT_EQ(col->data_type, c.data_type) << c.value_type;
    EXPECT_EQ(col->kind, ColumnKind::scalar(c.default_value)) << c.value_type;
  }
}

TEST(DescDict, KindFollowsRecordTypeThenNdimKey) {
  struct Case {
    const char* what;
    TableRecord d;
    ColumnKind::Tag kind;
    std::int32_t ndim;
  };
  // A record valueType decides the kind first, even beside ndim. Otherwise the mere presence of
  // ndim makes an array, and an unusable value just leaves the count at -1. An Int64 is cut to its
  // low 32 bits, so 0x100000003 gives 3. Keys are case-sensitive, so "Ndim" has no effect,
  // although the value "Record" is accepted with a capital.
  const Case cases[] = {
      {"ndim", dict({{"valueType", "double"}, {"ndim", 2}}), ColumnKind::Tag::Array, 2},
      {"ndim not a number", dict({{"valueType", "double"}, {"ndim", "x"}}), ColumnKind::Tag::Array,
       -1},
      {"ndim as Int64", dict({{"valueType", "double"}, {"ndim", std::int64_t{0x100000003}}}),
       ColumnKind::Tag::Array, 3},
      {"record", dict({{"valueType", "record"}}), ColumnKind::Tag::Record, -1},
      {"record with ndim", dict({{"valueType", "Record"}, {"ndim", 1}}), ColumnKind::Tag::Record,
       1},
      {"Ndim is another key", dict({{"valueType", "int"}, {"Ndim", 1}}), ColumnKind::Tag::Scalar,
       -1},
  };
  for (const auto& c : cases) {
    auto col = column_from_desc_dict("c", c.d);
    ASSERT_TRUE(col) << c.what;
    EXPECT_EQ(col->kind.tag(), c.kind) << c.what;
    EXPECT_EQ(col->ndim, c.ndim) << c.what;
  }
}

TEST(DescDict, ShapesAreReversedIntoFileOrder) {
  // A shape may also arrive as a record holding the numbers under "array"; a record with only
  // another key counts as having no shape.
  TableRecord wrapped;
  wrapped.set("array", int_array({3, 4}));
  TableRecord no_array;
  no_array.set("other", int_array({3, 4}));
  using Shape = std::optional<std::vector<std::int64_t>>;
  struct Case {
    const char* what;
    RecordValue shape;
    Shape expected;
  };
  // Dicts list the axes in the opposite order to ColumnDesc, so [3, 4] becomes [4, 3]. Double
  // elements keep the length but each turn into 0. An empty array gives an empty shape, which
  // differs from the nullopt of a value that holds no array.
  const Case cases[] = {
      {"int array", int_array({3, 4}), std::vector<std::int64_t>{4, 3}},
      {"int64 array", ArrayValue{{3}, std::vector<std::int64_t>{1, 2, std::int64_t{1} << 40}},
       std::vector<std::int64_t>{std::int64_t{1} << 40, 2, 1}},
      {"record with array", wrapped, std::vector<std::int64_t>{4, 3}},
      {"double elements count as 0", ArrayValue{{2}, std::vector<double>{3, 4}},
       std::vector<std::int64_t>{0, 0}},
      {"empty array", ArrayValue{{0}, std::vector<std::int32_t>{}}, std::vector<std::int64_t>{}},
      {"record without array", no_array, std::nullopt},
      {"number", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    auto col =
        column_from_desc_dict("c", dict({{"valueType", "float"}, {"ndim", 2}, {"shape", c.shape}}));
    ASSERT_TRUE(col) << c.what;
    EXPECT_EQ(col->shape, c.expected) << c.what;
  }
}

TEST(DescDict, DataManagerTypeAndGroup) {
  struct Case {
    std::optional<RecordValue> dm_type;
    bool with_shape;
    const char* expected;
  };
  // A missing, empty or non-string type falls back to StandardStMan. TiledShapeStMan is kept only
  // together with a shape, while TSMExpStMan, TiledCellStMan and TSMBoundedStMan are replaced even
  // with one. Names are compared exactly and unknown ones pass through, so the lower-case spelling
  // survives without a shape.
  const Case cases[] = {
      {std::nullopt, false, "StandardStMan"},
      {RecordValue(""), false, "StandardStMan"},
      {RecordValue(5), false, "StandardStMan"},
      {RecordValue("IncrementalStMan"), false, "IncrementalStMan"},
      {RecordValue("TiledShapeStMan"), true, "TiledShapeStMan"},
      {RecordValue("TiledShapeStMan"), false, "StandardStMan"},
      {RecordValue("TSMExpStMan"), true, "StandardStMan"},
      {RecordValue("TiledCellStMan"), true, "StandardStMan"},
      {RecordValue("TSMBoundedStMan"), true, "StandardStMan"},
      {RecordValue("TiledColumnStMan"), false, "TiledColumnStMan"},
      {RecordValue("tiledshapestman"), false, "tiledshapestman"},
  };
  for (const auto& c : cases) {
    TableRecord d = dict({{"valueType", "int"}, {"ndim", 1}});
    // The key is added only when a value is given, which keeps the missing case apart from the
    // empty string.
    if (c.dm_type) d.set("dataManagerType", *c.dm_type);
    if (c.with_shape) d.set("shape", int_array({2}));
    auto col = column_from_desc_dict("c", d);
    ASSERT_TRUE(col);
    EXPECT_EQ(col->dm_type, c.expected) << c.expected << " " << c.with_shape;
  }

  struct GroupCase {
    RecordValue group;
    const char* expected;
  };
  // The group follows the same fallback: an empty string or a number yields StandardStMan.
  const GroupCase groups[] = {{"g", "g"}, {"", "StandardStMan"}, {1.5, "StandardStMan"}};
  for (const auto& g : groups) {
    auto col =
        column_from_desc_dict("c", dict({{"valueType", "int"}, {"dataManagerGroup", g.group}}));
    ASSERT_TRUE(col);
    EXPECT_EQ(col->dm_group, g.expected);
  }
}

TEST(DescDict, OtherKeys) {
  TableRecord kw;
  kw.set("unit", "m");
  // The first of two equal keys wins, hence "first". The option is given as Int64 and maxlen as
  // Int, and both are read.
  auto col = column_from_desc_dict("c", dict({{"valueType", "string"},
                                              {"comment", "first"},
                                              {"comment", "second"},
                                              {"option", std::int64_t{-1}},
                                              {"maxlen", 16},
                                              {"keywords", kw}}));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->comment, "first");
  EXPECT_EQ(col->option, -1);
  EXPECT_EQ(col->maxlen, 16);
  EXPECT_EQ(col->keywords, kw);

  // Values of the wrong kind fall back to the defaults.
  col = column_from_desc_dict("c", dict({{"valueType", "string"},
                                         {"comment", 3},
                                         {"option", 2.0},
                                         {"maxlen", std::int16_t{4}},
                                         {"keywords", "k"}}));
  ASSERT_TRUE(col);
  EXPECT_EQ(col->comment, "");
  EXPECT_EQ(col->option, 0);
  EXPECT_EQ(col->maxlen, 0);
  EXPECT_EQ(col->keywords, TableRecord{});
}

TEST(DescDict, ErrorMessages) {
  struct Case {
    RecordValue value;
    const char* message;
  };
  // Messages print the offending value with its type, and quotes inside strings are escaped. None
  // means the key is absent, which includes a different case such as "valuetype"; Some shows a
  // value that is not a string. With a repeated key the first value decides, so the valid "int"
  // after 1.0 does not help. Type names are not trimmed, which explains the two spaces before int.
  const Case cases[] = {
      {5, "column c: expected a desc dict, got Int(5)"},
      {"x\"", "column c: expected a desc dict, got String(\"x\\\"\")"},
      {1e-5, "column c: expected a desc dict, got Double(1e-5)"},
      {dict({}), "column c: missing string valueType (None)"},
      {dict({{"valuetype", "int"}}), "column c: missing string valueType (None)"},
      {dict({{"valueType", 3}}), "column c: missing string valueType (Some(Int(3)))"},
      {dict({{"valueType", 1.0}, {"valueType", "int"}}),
       "column c: missing string valueType (Some(Double(1.0)))"},
      {dict({{"valueType", "float64"}}), "column c: bad valueType float64"},
      {dict({{"valueType", " int"}}), "column c: bad valueType  int"},
      {dict({{"valueType", "table"}}), "column c: bad valueType table"},
  };
  for (const auto& c : cases) {
    auto col = column_from_desc_dict("c", c.value);
    ASSERT_FALSE(col) << c.message;
    EXPECT_EQ(col.error().kind(), TableDescError::Kind::DescDict);
    EXPECT_EQ(col.error().message(), c.message);
  }
}

TEST(DescJson, TableKeywordsAndColumns) {
  // Repeated names are settled differently by level. The second "_keywords_" replaces the first
  // outright, so only b remains, while inside TIME the first valueType wins and the column is a
  // Double. The hypercolumn member does not become a column, which leaves DATA and TIME in the
  // order of the text.
  auto d = TableDesc::from_desc_json(R"({
    "_keywords_": {"a": 1},
    "DATA": {"valueType": "dcomplex", "ndim": 2, "shape": [3, 4],
             "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TSM"},
    "_private_keywords_": {"p": "x"},
    "_define_hypercolumn_": {"TSM": {"HCdatanames": ["DATA"]}},
    "_keywords_": {"b": 2},
    "TIME": {"valueType": "double", "comment": "time", "valueType": "int"}
  })");
  ASSERT_TRUE(d) << d.error().message();
  // The JSON has no members for the table's name, version or comment, so they stay empty.
  EXPECT_EQ(d->name, "");
  EXPECT_EQ(d->version, "");
  EXPECT_EQ(d->comment, "");
  TableRecord kw;
  kw.set("b", 2);
  EXPECT_EQ(d->keywords, kw);
  TableRecord pkw;
  pkw.set("p", "x");
  EXPECT_EQ(d->private_keywords, pkw);
  ASSERT_EQ(d->columns.size(), 2u);
  EXPECT_EQ(d->columns[0].name, "DATA");
  EXPECT_EQ(d->columns[0].data_type, DataType::DComplex);
  EXPECT_EQ(d->columns[0].kind, ColumnKind::array());
  EXPECT_EQ(d->columns[0].shape, (std::vector<std::int64_t>{4, 3}));
  EXPECT_EQ(d->columns[0].dm_type, "TiledShapeStMan");
  EXPECT_EQ(d->columns[0].dm_group, "TSM");
  EXPECT_EQ(d->columns[1].name, "TIME");
  EXPECT_EQ(d->columns[1].data_type, DataType::Double);
  EXPECT_EQ(d->columns[1].comment, "time");
}

TEST(DescJson, NonRecordKeywordsAreIgnored) {
  // The reserved names are recognised even when their value is not an object: the number and the
  // list are dropped instead of being taken for columns, which would fail.
  auto d = TableDesc::from_desc_json(R"({"_keywords_": 3, "_private_keywords_": [1],
                                         "c": {"valueType": "int"}})");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->keywords, TableRecord{});
  EXPECT_EQ(d->private_keywords, TableRecord{});
  ASSERT_EQ(d->columns.size(), 1u);
}

TEST(DescJson, Failures) {
  // One bad column fails the whole description; the valid column a before it is not returned as a
  // partial result.
  auto bad_column = TableDesc::from_desc_json(R"({"a": {"valueType": "int"}, "c": 5})");
  ASSERT_FALSE(bad_column);
  EXPECT_EQ(bad_column.error().message(), "column c: expected a desc dict, got Int(5)");

  // The text ends where a value should follow. Such a parse error has the kind Record rather than
  // DescDict, and its wording is not pinned beyond being non-empty.
  auto bad_text = TableDesc::from_desc_json("{\"a\": ");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().kind(), TableDescError::Kind::Record);
  EXPECT_FALSE(bad_text.error().message().empty());
}

}  // namespace
}  // namespace tessaryl::tabledesc
