// The conversion of the values UPDATE and INSERT store to the type of the
// column that receives them, one rule for every route (cell by cell, whole
// typed columns, result cells). Pure functions; thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/data_type.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/taql/error.hpp"

namespace tessaryl::taql {

// A real number (bool, an integer or a floating value) as an integer:
// Bool 0 or 1, floating values truncated toward zero and saturated at the
// Int64 limits (NaN gives 0).
template <class From>
std::int64_t as_integer(From x) {
  if constexpr (std::is_floating_point_v<From>) {
    const double t = std::trunc(static_cast<double>(x));
    if (std::isnan(t)) return 0;
    if (t >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  } else {
    return static_cast<std::int64_t>(x);
  }
}

// A real number as an element of the real type To, by the rule below:
// into Bool true unless its integer is 0, into a floating type by value,
// into an integer type its integer wrapped to the width (C++20 conversion
// to a narrower integer type is modular).
template <class To, class From>
To real_as(From x) {
  if constexpr (std::is_same_v<To, From>) {
    return x;
  } else if constexpr (std::is_same_v<To, bool>) {
    return as_integer(x) != 0;
  } else if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(x);
  } else {
    return static_cast<To>(as_integer(x));
  }
}

// The elements of `data` as elements of type `type` (Bool, the integers,
// Float, Double, Complex, DComplex or String; data of any other type is
// returned unchanged):
//   - into an integer type, a number becomes an integer (Bool 0 or 1,
//     floating values truncated toward zero, saturating at the Int64 limits,
//     NaN giving 0) and is then wrapped to the target width (300 gives
//     UChar 44);
//   - into Bool, a number is true unless that integer is 0 (0.5 is false);
//   - into Float or Double, a number by value; into Complex or DComplex, a
//     complex number at the target precision, a real one with imaginary
//     part 0;
//   - into String, a text stays, a number becomes its text form (3.0 gives
//     3, 1e20 gives 100000000000000000000, 2.5 gives 2.5).
// Refused with the reason, rather than replaced by 0: text into a number,
// a complex number into a real number or a text.
Result<record::ArrayData, std::string> coerce_elements(record::DataType type,
                                                       record::ArrayData data);

// `value` as a cell of `column`. A scalar column takes a scalar by the
// element rule above; a String column also takes a subtable reference (its
// path) and a record (its JSON text); a complex column also takes the
// two-element array that an expression computes for a complex number. An
// array column takes an array, its elements converted, and a one-dimensional
// array of as many elements as the column's fixed cell shape takes that
// shape (expressions do not keep shapes); a complex number is for it the
// array of its two parts, as an expression computes it, and any other
// scalar fills a cell of the column's fixed shape (filled_cell). The array must then
// keep the column's fixed shape and number of axes, refused otherwise with
// table::cell_shape_refusal's message (a cell that holds no array passes in
// a column without a fixed shape). Record and Char columns take the value
// unchanged. Any other value is refused with "column {}: cannot store a {}
// value in a {} [array ]column[: {reason}]".
Result<record::RecordValue, TaqlError> coerce_to(const tabledesc::ColumnDesc& column,
                                                 record::RecordValue value);

// A cell of array column `column` of `shape` (slowest axis first) whose
// every element is `scalar`, converted by the element rule; refused as
// coerce_to refuses a value (a scalar that is no number, text or Bool, or
// one the element rule refuses). The shape is not checked here.
Result<record::RecordValue, TaqlError> filled_cell(const tabledesc::ColumnDesc& column,
                                                   const record::RecordValue& scalar,
                                                   std::vector<std::uint32_t> shape);

}  // namespace tessaryl::taql
