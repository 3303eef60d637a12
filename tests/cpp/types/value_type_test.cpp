/*
 * Checks how column type names map to value types and data types, and which value a cell gets by
 * default from its column description. The ValueType tests go from name to type and back; the
 * DefaultCell tests build a ColumnDesc, pass it to default_cell_value and compare the value or the
 * error message. Most tests are tables of cases run in a loop, where an ASSERT guards each
 * dereference and ends the test at the first bad row, while an EXPECT lets the remaining rows run.
 */
#include "core/types/value_type.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/table/default_cell.hpp"

namespace tessaryl {
namespace {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using types::ValueType;

// Several spellings share one type, such as byte and uchar, and letter case does not matter:
// Double, double and DOUBLE all give Double.
TEST(ValueType, AcceptedNamesInAnyCase) {
  struct Case {
    const char* name;
    ValueType::Value type;
  };
  const Case cases[] = {
      {"bool", ValueType::Bool},        {"Boolean", ValueType::Bool},
      {"byte", ValueType::UChar},       {"uchar", ValueType::UChar},
      {"short", ValueType::Short},      {"smallint", ValueType::Short},
      {"ushort", ValueType::UShort},    {"USMALLINT", ValueType::UShort},
      {"int", ValueType::Int},          {"Integer", ValueType::Int},
      {"uint", ValueType::UInt},        {"uinteger", ValueType::UInt},
      {"int64", ValueType::Int64},      {"float", ValueType::Float},
      {"double", ValueType::Double},    {"Double", ValueType::Double},
      {"DOUBLE", ValueType::Double},    {"complex", ValueType::Complex},
      {"fcomplex", ValueType::Complex}, {"dcomplex", ValueType::DComplex},
      {"string", ValueType::String},    {"record", ValueType::Record},
  };
  for (const auto& c : cases) {
    auto t = ValueType::from_type_name(c.name);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(*t, c.type) << c.name;
  }
}

// Matching is on the whole name: blanks are not trimmed, and int64x does not pass as int64. The
// error is the input itself, unchanged. Names such as char and Table fail here even though
// DataType has members called that.
TEST(ValueType, UnknownNamesFailWithTheNameAsGiven) {
  for (const char* name : {"float64", " INT", "INT ", "", "char", "Table", "int64x", "dcomplexx"}) {
    auto t = ValueType::from_type_name(name);
    ASSERT_FALSE(t) << name;
    EXPECT_EQ(t.error(), name);
  }
}

// Each type has one canonical name, which must also be among the accepted ones, so that name() and
// from_type_name() undo each other.
TEST(ValueType, NamesAndDataTypes) {
  struct Case {
    ValueType::Value type;
    const char* name;
    DataType data_type;
  };
  const Case cases[] = {
      {ValueType::Bool, "Bool", DataType::Bool},
      {ValueType::UChar, "UChar", DataType::UChar},
      {ValueType::Short, "Short", DataType::Short},
      {ValueType::UShort, "UShort", DataType::UShort},
      {ValueType::Int, "Int", DataType::Int},
      {ValueType::UInt, "UInt", DataType::UInt},
      {ValueType::Int64, "Int64", DataType::Int64},
      {ValueType::Float, "Float", DataType::Float},
      {ValueType::Double, "Double", DataType::Double},
      {ValueType::Complex, "Complex", DataType::Complex},
      {ValueType::DComplex, "DComplex", DataType::DComplex},
      {ValueType::String, "String", DataType::String},
      {ValueType::Record, "Record", DataType::Record},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueType(c.type).name(), c.name);
    EXPECT_EQ(ValueType(c.type).data_type(), c.data_type) << c.name;
    // Every variant name reads back as itself.
    EXPECT_EQ(*ValueType::from_type_name(c.name), c.type);
  }
}

// A shape of nullopt stands for a column without a declared shape, which is distinct from an empty
// one.
ColumnDesc array_column(DataType elem, std::optional<std::vector<std::int64_t>> shape) {
  ColumnDesc c;
  c.name = "a";
  c.kind = ColumnKind::array();
  c.data_type = elem;
  c.shape = std::move(shape);
  return c;
}

// The column shape {3, 2} gives cell shape {2, 3} and 3 * 2 = 6 zero elements. Char and UChar both
// yield uint8_t data. For the last four rows the shape stays {2, 3} while the data is empty, so
// there the data size does not follow from the shape.
TEST(DefaultCell, ArrayColumnsGiveZerosOfTheElementKind) {
  struct Case {
    DataType elem;
    ArrayData data;
  };
  const Case cases[] = {
      {DataType::Bool, std::vector<bool>(6)},
      {DataType::Char, std::vector<std::uint8_t>(6)},
      {DataType::UChar, std::vector<std::uint8_t>(6)},
      {DataType::Short, std::vector<std::int16_t>(6)},
      {DataType::UShort, std::vector<std::uint16_t>(6)},
      {DataType::Int, std::vector<std::int32_t>(6)},
      {DataType::UInt, std::vector<std::uint32_t>(6)},
      {DataType::Int64, std::vector<std::int64_t>(6)},
      {DataType::Float, std::vector<float>(6)},
      {DataType::Double, std::vector<double>(6)},
      {DataType::Complex, std::vector<record::Complex>(6)},
      {DataType::DComplex, std::vector<record::DComplex>(6)},
      {DataType::String, std::vector<std::string>(6)},
      // Types without an array kind: an empty Double list, shape kept.
      {DataType::Table, std::vector<double>{}},
      {DataType::Record, std::vector<double>{}},
      {DataType::ArrayInt, std::vector<double>{}},
      {DataType::Other, std::vector<double>{}},
  };
  for (const auto& c : cases) {
    auto v = table::default_cell_value(array_column(c.elem, std::vector<std::int64_t>{3, 2}));
    ASSERT_TRUE(v) << c.elem.name();
    // Stops here if the value holds no array, before the pointer is dereferenced.
    ASSERT_NE(v->array(), nullptr);
    EXPECT_EQ(*v->array(), (ArrayValue{{2, 3}, c.data})) << c.elem.name();
  }
}

// Negative extents become 0 and the order is turned round: {4, -1} gives {0, 4} with no elements.
// A missing or empty shape gives 0 elements, not the 1 that an empty product would suggest.
TEST(DefaultCell, ArrayShapesAreReversedAndClamped) {
  struct Case {
    std::optional<std::vector<std::int64_t>> shape;
    std::vector<std::uint32_t> cell_shape;
    std::size_t count;
  };
  const Case cases[] = {
      {std::vector<std::int64_t>{4, 2}, {2, 4}, 8},
      {std::vector<std::int64_t>{3}, {3}, 3},
      {std::nullopt, {}, 0},
      {std::vector<std::int64_t>{}, {}, 0},
      {std::vector<std::int64_t>{4, -1}, {0, 4}, 0},
      {std::vector<std::int64_t>{0, 5}, {5, 0}, 0},
  };
  for (const auto& c : cases) {
    auto v = table::default_cell_value(array_column(DataType::Double, c.shape));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->array()->shape, c.cell_shape);
    EXPECT_EQ(v->array()->data, ArrayData(std::vector<double>(c.count)));
  }
}

// A scalar column returns the default carried in its kind, here 7; a record column returns an
// empty record.
TEST(DefaultCell, ScalarAndRecordColumns) {
  ColumnDesc c;
  c.data_type = DataType::Int;
  c.kind = ColumnKind::scalar(RecordValue(7));
  EXPECT_EQ(*table::default_cell_value(c), RecordValue(7));

  // The same description is reused, so both the data type and the kind have to be replaced.
  c.data_type = DataType::Record;
  c.kind = ColumnKind::record();
  EXPECT_EQ(*table::default_cell_value(c), RecordValue(record::TableRecord{}));
}

// Three separate limits. 2^30 cubed is 2^90, past 64 bits. (2^32 - 1) squared still fits, but not
// once multiplied by 8 bytes per double. The last shape has no elements, yet 2^32 does not fit a
// uint32_t extent. The message lists the extents in column order, not reversed.
TEST(DefaultCell, ShapesTooLargeToHoldFail) {
  // Held as int64_t so that kU32Max + 1 is 4294967296 and does not wrap to 0.
  constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    DataType elem;
    std::vector<std::int64_t> shape;
    const char* message;
  };
  const Case cases[] = {
      // The element count overflows 64 bits.
      {DataType::Bool,
       {1 << 30, 1 << 30, 1 << 30},
       "cell shape [1073741824, 1073741824, 1073741824] is too large"},
      // The count fits, its byte size does not.
      {DataType::Double, {kU32Max, kU32Max}, "cell shape [4294967295, 4294967295] is too large"},
      // Extents that a cell shape cannot hold, even with no elements.
      {DataType::Int, {0, kU32Max + 1}, "cell shape [0, 4294967296] is too large"},
  };
  for (const auto& c : cases) {
    auto v = table::default_cell_value(array_column(c.elem, c.shape));
    ASSERT_FALSE(v) << c.message;
    EXPECT_EQ(v.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tessaryl
