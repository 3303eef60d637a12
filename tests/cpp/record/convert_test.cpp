/*
 * Checks the conversion of a whole array to the element kind of a requested data type: same kind,
 * numeric conversions, refusals, and finally agreement with the scalar writer. The first three
 * tests pin literal results. The last runs every source kind against every listed target and
 * compares stored bytes, so a rule changed in convert_array_data or write_scalar_value alone fails
 * there.
 */
#include "core/record/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/objstream/writer.hpp"
#include "core/record/stream.hpp"

namespace tessaryl::record {
namespace {

TEST(ConvertArrayData, SameKindComesBackUnchanged) {
  const ArrayData cases[] = {
      std::vector<bool>{true, false},      std::vector<std::uint8_t>{1, 2},
      std::vector<std::int32_t>{-1, 7},    std::vector<double>{NAN, 1.5},
      std::vector<std::string>{"a", "bc"}, std::vector<DComplex>{{1, 2}},
  };
  for (const ArrayData& d : cases) {
    // The target is derived from the data's own kind, so a new entry in the table needs no
    // separate type.
    auto r = convert_array_data(d, array_data_type(d.kind()).element_type().value());
    ASSERT_TRUE(r) << array_kind_name(d.kind());
    if (d.kind() == ArrayKind::Double) {
      // NaN is unequal to itself: compare the bytes.
      ASSERT_EQ(r->size(), d.size());
      // The 8 is the size of a double; the size check just before keeps the comparison inside both
      // buffers.
      EXPECT_EQ(std::memcmp(r->as<double>().data(), d.as<double>().data(), d.size() * 8), 0);
    } else {
      EXPECT_EQ(*r, d);
    }
  }
}

TEST(ConvertArrayData, CharColumnsTakeUCharData) {
  // Char has no vector kind of its own here, so the result holds uint8 elements. 300 is 256 + 44
  // and becomes 44.
  auto r = convert_array_data(ArrayData(std::vector<std::int32_t>{65, 300}), DataType::Char);
  ASSERT_TRUE(r);
  // Int into a byte keeps the low 8 bits, as write_scalar_value does.
  EXPECT_EQ(*r, ArrayData(std::vector<std::uint8_t>{65, 44}));
}

// No single overflow rule covers all pairs. Int64 and double saturate, so 2^40 becomes the largest
// int, while int to short keeps the low 16 bits and 70000 becomes 70000 - 65536 = 4464. Even -1 to
// uint depends on its source: int keeps the bits and gives 0xFFFFFFFF, short saturates to 0. The
// float case uses 2^24 + 1, which lies halfway between two floats and rounds to the even one.
TEST(ConvertArrayData, NumbersConvertByValue) {
  constexpr auto i32max = std::numeric_limits<std::int32_t>::max();
  constexpr auto i32min = std::numeric_limits<std::int32_t>::min();
  struct Case {
    const char* what;
    ArrayData in;
    DataType to;
    ArrayData out;
  };
  const Case cases[] = {
      {"int64 saturates into int", std::vector<std::int64_t>{1ll << 40, -(1ll << 40), 5},
       DataType::Int, std::vector<std::int32_t>{i32max, i32min, 5}},
      {"double truncates and saturates, NaN gives 0",
       std::vector<double>{NAN, 1e20, -1e20, 2.7, -2.7}, DataType::Int,
       std::vector<std::int32_t>{0, i32max, i32min, 2, -2}},
      {"double saturates into uchar", std::vector<double>{-1.0, 300.0}, DataType::UChar,
       std::vector<std::uint8_t>{0, 255}},
      {"int keeps low 16 bits in short", std::vector<std::int32_t>{-5, 70000}, DataType::Short,
       std::vector<std::int16_t>{-5, 4464}},
      {"int keeps its 32 bits in uint", std::vector<std::int32_t>{-1}, DataType::UInt,
       std::vector<std::uint32_t>{0xFFFFFFFFu}},
      {"negative short saturates into uint", std::vector<std::int16_t>{-1}, DataType::UInt,
       std::vector<std::uint32_t>{0}},
      {"uint saturates into int", std::vector<std::uint32_t>{4000000000u}, DataType::Int,
       std::vector<std::int32_t>{i32max}},
      {"bool is 0 or 1", std::vector<bool>{true, false}, DataType::Double,
       std::vector<double>{1, 0}},
      {"non-zero is true", std::vector<std::int32_t>{0, 7, -2}, DataType::Bool,
       std::vector<bool>{false, true, true}},
      {"int to float rounds", std::vector<std::int32_t>{16777217}, DataType::Float,
       std::vector<float>{16777216.0f}},
      {"real into complex", std::vector<double>{1.5}, DataType::Complex,
       std::vector<Complex>{{1.5f, 0}}},
      {"dcomplex narrows to complex", std::vector<DComplex>{{1, -2}}, DataType::Complex,
       std::vector<Complex>{{1, -2}}},
      {"empty data keep the target kind", std::vector<std::int32_t>{}, DataType::Double,
       std::vector<double>{}},
  };
  for (const Case& c : cases) {
    // The rows differ in type more than in name, so the label is what identifies a failing one.
    SCOPED_TRACE(c.what);
    auto r = convert_array_data(c.in, c.to);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.out);
  }
}

// Refusal depends on the kinds and not on the values: a complex 1 + 0i still does not convert to
// Double, nor the string "1" to Int. Table and Record are not element types at all.
TEST(ConvertArrayData, RefusesConversionsThatLoseTheKind) {
  struct Case {
    ArrayData in;
    DataType to;
    std::string message;
  };
  const Case cases[] = {
      {std::vector<std::string>{"1"}, DataType::Int, "cannot convert String array elements to Int"},
      {std::vector<std::int32_t>{1}, DataType::String,
       "cannot convert Int array elements to String"},
      {std::vector<Complex>{{1, 0}}, DataType::Double,
       "cannot convert Complex array elements to Double"},
      {std::vector<DComplex>{{0, 0}}, DataType::Bool,
       "cannot convert DComplex array elements to Bool"},
      {std::vector<std::int32_t>{1}, DataType::Table, "cannot convert Int array elements to Table"},
      {std::vector<std::int32_t>{1}, DataType::Record,
       "cannot convert Int array elements to Record"},
  };
  for (const Case& c : cases) {
    auto r = convert_array_data(c.in, c.to);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// An array element and a scalar cell of the same value must store the same
// bytes: the conversion agrees with write_scalar_value for every pair of
// kinds, including the pairs both refuse.
TEST(ConvertArrayData, AgreesWithScalarWritingForEveryKindPair) {
  // Each source must have at least one element, because the first one is used as the probe below.
  // The values lie outside some targets and inside others: 3.7e9 fits uint but not int, and
  // 65535.9 truncates to the largest ushort, which is too large for short.
  const std::vector<ArrayData> sources = {
      std::vector<bool>{true, false},
      std::vector<std::uint8_t>{0, 200},
      std::vector<std::int16_t>{-300, 32767},
      std::vector<std::uint16_t>{65535, 7},
      std::vector<std::int32_t>{-70000, 70000, -1},
      std::vector<std::uint32_t>{4000000000u, 1},
      std::vector<std::int64_t>{-(1ll << 40), 1ll << 62},
      std::vector<float>{NAN, -2.5f, 3.7e9f, INFINITY},
      std::vector<double>{1e300, -0.5, NAN, 65535.9},
      std::vector<Complex>{{1, 2}},
      std::vector<DComplex>{{3, -4}},
      std::vector<std::string>{"x"},
  };
  const DataType targets[] = {
      DataType::Bool,    DataType::Char,     DataType::UChar, DataType::Short, DataType::UShort,
      DataType::Int,     DataType::UInt,     DataType::Int64, DataType::Float, DataType::Double,
      DataType::Complex, DataType::DComplex, DataType::String};
  for (const ArrayData& src : sources) {
    const std::vector<RecordValue> elems = ArrayValue{{}, src}.elements();
    for (DataType to : targets) {
      SCOPED_TRACE(::testing::Message() << array_kind_name(src.kind()) << " -> " << to.name());
      auto conv = convert_array_data(src, to);
      objstream::Writer probe(true);
      // One element is enough to learn whether the scalar writer takes this pair, provided that
      // its refusal depends on the types alone. The probe's bytes are discarded.
      const bool scalar_ok = write_scalar_value(probe, to, elems[0]).has_value();
      ASSERT_EQ(conv.has_value(), scalar_ok);
      // Both sides refused, so conv holds no value to dereference.
      if (!scalar_ok) continue;
      const std::vector<RecordValue> out = ArrayValue{{}, *conv}.elements();
      ASSERT_EQ(out.size(), elems.size());
      for (std::size_t i = 0; i < elems.size(); ++i) {
        // One writer takes the original element and the other the converted one, both as the
        // target type. New writers for each element keep the buffers down to one value, and
        // comparing bytes also works for NaN, which is unequal to itself.
        objstream::Writer direct(true), via(true);
        ASSERT_TRUE(write_scalar_value(direct, to, elems[i]));
        ASSERT_TRUE(write_scalar_value(via, to, out[i]));
        EXPECT_EQ(direct.buffer(), via.buffer()) << "element " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tessaryl::record
