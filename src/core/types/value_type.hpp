// ValueType: the value-type names that descriptor dicts and dtype lookups
// accept ("int", "DOUBLE", "fcomplex"), and the data type each names.
// A plain value; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/record/data_type.hpp"

namespace tessaryl::types {

class ValueType {
 public:
  enum Value : std::uint8_t {
    Bool,
    UChar,
    Short,
    UShort,
    Int,
    UInt,
    Int64,
    Float,
    Double,
    Complex,
    DComplex,
    String,
    Record
  };

  constexpr ValueType(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // Looks the name up case-insensitively (ASCII). An unknown name fails with
  // the name exactly as given, for the caller to quote.
  static Result<ValueType, std::string> from_type_name(std::string_view name);

  // The variant name ("Int64", "DComplex").
  std::string_view name() const;
  // The scalar data type of the same name.
  record::DataType data_type() const;

 private:
  Value v_;
};

}  // namespace tessaryl::types
