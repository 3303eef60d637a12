// Records, record descriptions and arrays in the object stream: the
// "TableRecord", "RecordDesc" and "Array<...>" objects of table and column
// keywords and record cells, and the coercion of scalars to the width of
// their field or column.
//
//   "TableRecord" (written as version 1; any version read):
//     "RecordDesc" object, int32 record_type (written as 1), the values in
//     field order
//   "RecordDesc" (written as version 2; any version read):
//     int32 field count (below 1: none), then per field: string name,
//     int32 type code, [Table: string table-desc name], [Record: nested
//     "RecordDesc"], [array types: "IPosition" shape], [version >= 2: string
//     comment]
//   Values: a Record field whose nested "RecordDesc" has fields holds its
//     values inline (read only); one whose nested description is empty (as
//     written) holds a whole "TableRecord" object. Array fields hold an
//     "Array<...>" object; fields without a declared shape are written [-1].
//   "Array<T>" (written as version 3 and named by the element type, T one of
//     Bool uChar Short uShort Int uInt Int64 float double Complex DComplex
//     String; any name starting "Array" read):
//     uint32 ndim, ndim int32 extents (stream order), [version <= 2: ndim
//     int32 origins], uint32 count, the elements (Bool packed LSB first)
#pragma once

#include <vector>

#include "core/base/result.hpp"
#include "core/objstream/reader.hpp"
#include "core/objstream/writer.hpp"
#include "core/record/error.hpp"
#include "core/record/value.hpp"

namespace tessaryl::record {

// Records nested deeper than this (in the stream or in JSON) are refused.
inline constexpr int kMaxNesting = 1000;

template <class T>
using RecordResult = Result<T, RecordError>;

// Reading. Each reads at the reader's position.
RecordResult<TableRecord> read_table_record(objstream::Reader& r);
RecordResult<RecordDesc> read_record_desc(objstream::Reader& r);
RecordResult<std::vector<RecordValue>> read_record_data(objstream::Reader& r,
                                                        const RecordDesc& desc);
// One scalar of type Bool, Char, UChar, Short, UShort, Int, UInt, Float,
// Double, Complex, DComplex, String or Int64.
RecordResult<RecordValue> read_scalar_value(objstream::Reader& r, DataType type);
// One "Array" object whose elements are of the given element type.
RecordResult<ArrayValue> read_array(objstream::Reader& r, DataType element_type);

// Writing. A failure leaves a partial object in the writer.
RecordResult<void> write_table_record(objstream::Writer& w, const TableRecord& rec);
// The description written for `rec`: array fields typed by the data held and
// shaped [-1] when they declare no shape; Record fields with an empty
// sub-description (their values are written as whole objects).
RecordDesc synced_desc(const TableRecord& rec);
RecordResult<void> write_record_desc(objstream::Writer& w, const RecordDesc& desc);
// The values of `rec` without object header or description, as the synced
// description lays them out.
RecordResult<void> write_record_data_values(objstream::Writer& w, const TableRecord& rec);
void write_array_value(objstream::Writer& w, const std::vector<std::uint32_t>& shape,
                       const ArrayData& data);
// Writes `value` as one scalar of the target type, at exactly that type's
// width. Fails when the value cannot be converted (a string into a number,
// a record or an array into a scalar). Target types that are not scalars
// write nothing.
RecordResult<void> write_scalar_value(objstream::Writer& w, DataType target,
                                      const RecordValue& value);

}  // namespace tessaryl::record
