// How a column's cells are laid out in StandardStMan buckets: element sizes
// and the Direct (fixed-shape, inline) array column test.
#pragma once

#include <cstdint>
#include <optional>

#include "core/record/data_type.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::ssm {

inline constexpr std::int32_t kOptionDirect = 1;
inline constexpr std::int32_t kOptionFixedShape = tabledesc::kOptionFixedShape;

// Bytes of one element of this type: Char and UChar 1, Short and UShort 2,
// Int, UInt and Float 4, Double, Complex and Int64 8, DComplex 16; 0 for Bool
// (one bit). Types beyond DComplex in the data-type order (Int64 among them)
// count 8; String 8 as well (a reference).
std::uint32_t element_size(record::DataType t);

// Bytes of one fixed-width scalar value of this type, in a cell or in
// memory: Bool, Char and UChar 1, Short and UShort 2, Int, UInt and Float 4,
// Double, Complex and Int64 8, DComplex 16; 0 for every other type.
std::uint32_t scalar_width(record::DataType t);

// Bytes of one StandardStMan scalar cell: maxlen for a String column with a
// maximum length, else 12 (a string reference); 0 for Bool (one bit) and
// for types without a fixed width.
std::uint32_t scalar_cell_bytes(record::DataType t, std::int32_t maxlen);

// Product of the fixed shape when it is present, non-empty and every extent
// is above 0 (and the product fits 64 bits); none otherwise.
std::optional<std::uint64_t> direct_nelem(const tabledesc::ColumnDesc& col);

// An array column of non-String elements with the Direct option and a fixed
// shape of at least one dimension, each above 0.
bool is_direct_array(const tabledesc::ColumnDesc& col);

// The element count of a String array column whose cells all have the
// description's shape: the Direct or FixedShape option and a shape as
// direct_nelem takes it. Its cells hold their elements without the shape.
std::optional<std::uint64_t> fixed_string_array_nelem(const tabledesc::ColumnDesc& col);

// Bits of one Direct cell: the element count for Bool, count * 8 * element
// size otherwise; 0 without a usable shape or when the bit count overflows.
std::uint64_t direct_cell_bits(const tabledesc::ColumnDesc& col);

}  // namespace tessaryl::ssm
