/*
 * Works out how many bytes or bits a column's cell takes in a bucket, from its data type, maximum
 * length, options and fixed shape. direct_nelem judges the shape for both array tests and for
 * direct_cell_bits, so all three accept the same shapes. No state is kept.
 */
#include "core/ssm/column_layout.hpp"

#include "core/base/checked.hpp"

namespace tessaryl::ssm {

using record::DataType;

std::uint32_t element_size(DataType t) {
  switch (t) {
    case DataType::Bool: return 0;
    case DataType::Char:
    case DataType::UChar: return 1;
    case DataType::Short:
    case DataType::UShort: return 2;
    case DataType::Int:
    case DataType::UInt:
    case DataType::Float: return 4;
    case DataType::Double:
    case DataType::Complex: return 8;
    case DataType::DComplex: return 16;
    default: return 8;
  }
}

std::uint32_t scalar_width(DataType t) {
  switch (t) {
    case DataType::Bool:
    case DataType::Char:
    case DataType::UChar: return 1;
    case DataType::Short:
    case DataType::UShort: return 2;
    case DataType::Int:
    case DataType::UInt:
    case DataType::Float: return 4;
    case DataType::Double:
    case DataType::Complex:
    case DataType::Int64: return 8;
    case DataType::DComplex: return 16;
    default: return 0;
  }
}

std::uint32_t scalar_cell_bytes(DataType t, std::int32_t maxlen) {
  if (t == DataType::String) return maxlen > 0 ? static_cast<std::uint32_t>(maxlen) : 12;
  // Bool has to be caught before scalar_width, which counts it as one byte; in a bucket it is a
  // single bit.
  if (t == DataType::Bool) return 0;
  return scalar_width(t);
}

std::optional<std::uint64_t> direct_nelem(const tabledesc::ColumnDesc& col) {
  if (!col.shape || col.shape->empty()) return std::nullopt;
  for (std::int64_t e : *col.shape)
    if (e <= 0) return std::nullopt;
  return checked_product<std::int64_t>(*col.shape);
}

bool is_direct_array(const tabledesc::ColumnDesc& col) {
  return col.kind.is_array() && col.data_type != DataType::String &&
         (col.option & kOptionDirect) != 0 && direct_nelem(col).has_value();
}

std::optional<std::uint64_t> fixed_string_array_nelem(const tabledesc::ColumnDesc& col) {
  if (!col.kind.is_array() || col.data_type != DataType::String ||
      (col.option & (kOptionDirect | kOptionFixedShape)) == 0)
    return std::nullopt;
  return direct_nelem(col);
}

std::uint64_t direct_cell_bits(const tabledesc::ColumnDesc& col) {
  const auto n = direct_nelem(col);
  if (!n) return 0;
  // Bool goes its own way because element_size gives 0 for it and would make the product 0. A
  // shape of 4 by 3 takes 12 bits for Bool and 12 * 8 * 4 = 384 bits for Float.
  if (col.data_type == DataType::Bool) return *n;
  return checked_mul(*n, 8ull * element_size(col.data_type)).value_or(0);
}

}  // namespace tessaryl::ssm
