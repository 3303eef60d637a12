// The conversion of the values UPDATE and INSERT store to the type of the
// column that receives them, one rule for every route (cell by cell, whole
// typed columns, result cells). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/data_type.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/taql/error.hpp"

namespace tessaryl::taql {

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
