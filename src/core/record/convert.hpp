// Conversion of array elements to the element type of a column, by value and
// with the rules record::write_scalar_value applies to one scalar, so that an
// array cell and a scalar cell of the same values store the same numbers.
// Pure functions; thread-safe.
#pragma once

#include <optional>

#include "core/base/result.hpp"
#include "core/record/data_type.hpp"
#include "core/record/error.hpp"
#include "core/record/value.hpp"

namespace tessaryl::record {

// The ArrayData kind that holds elements of a column of this element type
// (Char columns hold UChar data); none for types that are no element kind
// (Table, Record, array types, Other, Quantity).
std::optional<ArrayKind> array_kind_for(DataType element_type);

// `data` with its elements converted to the kind of `element_type`, or the
// data unchanged when they already are of that kind. Between numeric kinds:
// a conversion that write_scalar_value lists keeps its rule (Short or Int into
// UChar keep their low 8 bits, Int into UShort its low 16, and so on); the
// others convert by value, integers saturating at the target's limits, NaN
// giving 0, Bool as 0 or 1, a real number into a complex one with imaginary
// part 0; any non-zero number into Bool gives true. Refused with a message:
// String to or from another kind, complex into a real kind or Bool, and
// element types that have no element kind.
Result<ArrayData, RecordError> convert_array_data(const ArrayData& data, DataType element_type);

}  // namespace tessaryl::record
