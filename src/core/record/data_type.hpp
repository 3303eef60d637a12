// DataType: the table format's data-type code of a value, column or array
// element. The enumerator values are the codes stored in files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/result.hpp"

namespace tessaryl::record {

class RecordError;

class DataType {
 public:
  enum Value : std::int32_t {
    Bool = 0,
    Char = 1,
    UChar = 2,
    Short = 3,
    UShort = 4,
    Int = 5,
    UInt = 6,
    Float = 7,
    Double = 8,
    Complex = 9,
    DComplex = 10,
    String = 11,
    Table = 12,
    ArrayBool = 13,
    ArrayChar = 14,
    ArrayUChar = 15,
    ArrayShort = 16,
    ArrayUShort = 17,
    ArrayInt = 18,
    ArrayUInt = 19,
    ArrayFloat = 20,
    ArrayDouble = 21,
    ArrayComplex = 22,
    ArrayDComplex = 23,
    ArrayString = 24,
    Record = 25,
    Other = 26,
    Quantity = 27,
    ArrayQuantity = 28,
    Int64 = 29,
    ArrayInt64 = 30,
  };

  constexpr DataType(Value v = Bool) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // Codes 0 to 30; any other code is RecordError::UnknownDataType.
  static Result<DataType, RecordError> from_i32(std::int32_t code);

  // Debug form: the variant name (ArrayInt).
  std::string_view name() const;
  bool is_array() const;
  // Element type of an array type (ArrayInt gives Int); none for
  // ArrayQuantity and for non-array types.
  std::optional<DataType> element_type() const;
  // The array type whose elements are of this scalar type; none when there is
  // no such array type.
  std::optional<DataType> array_type() const;

 private:
  Value v_;
};

std::int32_t data_type_code(DataType t);

// NumPy dtype name of a scalar type ("int32"), none for types without one.
std::optional<std::string_view> data_type_to_np(std::optional<DataType> t);

// NumPy dtype name of a kind character and item size ("f", 8 gives "float64").
std::optional<std::string_view> np_kind_itemsize(std::string_view kind, std::uint64_t itemsize);

}  // namespace tessaryl::record
