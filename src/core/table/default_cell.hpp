// The value a cell holds before anything was written to it: what new rows
// get when data files grow or a writable table is flushed, and what readers
// return for rows without a stored cell. Stateless; thread-safe.
#pragma once

#include "core/base/result.hpp"
#include "core/record/error.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::table {

// Scalar columns give their description's default, record columns an empty
// record, array columns zeros of the element type with the description's
// shape reversed (slowest axis first; no shape: no elements, negative
// extents: 0). Fails when the shape is too large to be held in memory as
// one array, since shapes come from files.
Result<record::RecordValue, record::RecordError> default_cell_value(
    const tabledesc::ColumnDesc& col);

// Whether a cell holds no array: an array value without axes or elements,
// what a cell of an array column without a fixed shape reads as when it was
// never written (an undefined cell). A written cell without elements has at
// least one axis.
bool holds_no_array(const record::RecordValue& cell);
bool holds_no_array(const record::ArrayValue& a);

}  // namespace tessaryl::table
