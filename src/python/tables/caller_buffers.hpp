// Copying cells into a NumPy array the caller owns (getcolnp, getcolslicenp):
// the buffer's dtype, not the column's, decides the element type, and every
// element is converted to it, or the copy is refused before anything is
// written. Holds no state; the buffer is borrowed for one call.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::python {

// The element types a caller buffer may have, in the order they are tested.
enum class BufferType {
  Float64, Float32, Int64, Int32, Int16, UInt64, UInt32, UInt16, UInt8, Bool, Complex128, Complex64
};

// A caller's array checked for a fill: its element type and what the copy
// needs of its memory, read once with the interpreter lock held so that the
// copy can run without it. `array` keeps the buffer alive; it is touched
// only with the interpreter lock held.
struct CallerBuffer {
  pybind11::array array;
  BufferType type = BufferType::Float64;
  char* data = nullptr;
  std::uint64_t length = 0;  // elements: the product of the extents
  bool row_major = true;     // else contiguous only in column-major order
  std::vector<std::uint64_t> shape;
  std::vector<std::int64_t> strides;  // bytes
};

// Checks `buf` for a fill, in this order: a NumPy array (subclasses too) of
// one of the twelve dtypes, else TypeError "getcolnp: unsupported buffer
// dtype {}" (an object without "dtype" raises that attribute's error);
// writeable, else ValueError "getcolnp: read-only buffer"; contiguous in
// either order with a data area, else ValueError "getcolnp: non-contiguous
// buffer". Call with the interpreter lock held.
CallerBuffer claim_caller_buffer(pybind11::handle buf);

// The elements per cell a fill places: the element count of the first array
// cell, at least 1 (1 when no cell is an array).
std::uint64_t per_cell_count(const std::vector<record::RecordValue>& cells);

// Copies the cells into the buffer, viewed as one flat run in the row-major
// order of its indices whatever its memory order: element j of array cell i
// goes to position i * per_cell + j (j below per_cell and the cell's element
// count), scalar cell i to position i. Positions past the buffer are dropped;
// positions nothing writes keep their contents. Numbers are cast as NumPy's
// astype casts them (record::element_cast): narrowing keeps the low-order
// bits, floating values truncate toward zero before that (NaN and the
// infinities give 0), doubles round to the nearest float. Cells that cannot
// be converted (text, records, subtables, complex into a real buffer) raise
// TypeError "getcolnp: cannot copy {kind} values into a {dtype} buffer"
// before anything is written. Call with the interpreter lock held; it is
// released for the copy.
void fill_caller_buffer(const CallerBuffer& buf, const std::vector<record::RecordValue>& cells,
                        std::uint64_t per_cell);

// `buf` as the direct fill of a column requires it: the column's own NumPy
// dtype, row-major contiguous, writeable and holding exactly nrow times the
// cell's element count of the column's fixed shape (checked multiplication).
// None when it is not, or when the column has no NumPy dtype or no fixed
// shape: the caller then fills it through the cells.
std::optional<pybind11::array> direct_fill_buffer(const CallerBuffer& buf,
                                                  const tabledesc::ColumnDesc& column,
                                                  std::uint64_t nrow);

}  // namespace tessaryl::python
