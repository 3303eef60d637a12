/*
 * Builds the value of a cell that was never written and recognises the array form that stands for
 * no array. Scalar and record columns are answered at once. For arrays the described shape is
 * reversed and its element count computed before storage of the matching element type is
 * allocated, and each step that finds the shape too large ends in the same error.
 */
#include "core/table/default_cell.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <new>
#include <span>
#include <string>

#include "core/base/checked.hpp"

namespace tessaryl::table {

using record::ArrayData;
using record::DataType;
using record::RecordError;
using record::RecordValue;

namespace {

RecordError too_large(std::span<const std::int64_t> shape) {
  return RecordError::msg(fmt::format("cell shape [{}] is too large", fmt::join(shape, ", ")));
}

// `count` value-initialised elements, or none when that many cannot be held.
template <class T>
std::optional<ArrayData> zeros(std::uint64_t count) {
  // A vector asked for more than max_size() throws std::length_error, which the handler below does
  // not catch, so such counts are turned away first.
  if (count > std::vector<T>().max_size()) return std::nullopt;
  try {
    return ArrayData(std::vector<T>(static_cast<std::size_t>(count)));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Picks the vector type that holds elements of `elem`; Char and UChar share unsigned bytes.
std::optional<ArrayData> zero_data(DataType elem, std::uint64_t count) {
  switch (elem) {
    case DataType::Bool:
      return zeros<bool>(count);
    case DataType::Char:
    case DataType::UChar:
      return zeros<std::uint8_t>(count);
    case DataType::Short:
      return zeros<std::int16_t>(count);
    case DataType::UShort:
      return zeros<std::uint16_t>(count);
    case DataType::Int:
      return zeros<std::int32_t>(count);
    case DataType::UInt:
      return zeros<std::uint32_t>(count);
    case DataType::Int64:
      return zeros<std::int64_t>(count);
    case DataType::Float:
      return zeros<float>(count);
    case DataType::Double:
      return zeros<double>(count);
    case DataType::Complex:
      return zeros<record::Complex>(count);
    case DataType::DComplex:
      return zeros<record::DComplex>(count);
    case DataType::String:
      return zeros<std::string>(count);
    default:
      return ArrayData(std::vector<double>());  // no array kind
  }
}

}  // namespace

Result<RecordValue, RecordError> default_cell_value(const tabledesc::ColumnDesc& col) {
  switch (col.kind.tag()) {
    case tabledesc::ColumnKind::Tag::Scalar:
      return col.kind.default_value();
    case tabledesc::ColumnKind::Tag::Record:
      return RecordValue(record::TableRecord{});
    case tabledesc::ColumnKind::Tag::Array:
      break;
  }
  const std::span<const std::int64_t> shape =
      col.shape ? std::span<const std::int64_t>(*col.shape) : std::span<const std::int64_t>();

  record::ArrayValue a;
  a.shape.reserve(shape.size());
  for (auto it = shape.rbegin(); it != shape.rend(); ++it) {
    // Checked before the cast, which would otherwise wrap: 2^32 would become an extent of 0.
    if (*it > std::numeric_limits<std::uint32_t>::max()) return Err(too_large(shape));
    a.shape.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(*it, 0)));
  }
  // A column without a shape must get no elements, so the empty case is settled here instead of
  // being left to a product over no extents.
  const std::optional<std::uint64_t> count =
      shape.empty() ? std::optional<std::uint64_t>(0) : checked_product(shape);
  if (!count) return Err(too_large(shape));
  std::optional<ArrayData> data = zero_data(col.data_type, *count);
  if (!data) return Err(too_large(shape));
  a.data = std::move(*data);
  return RecordValue(std::move(a));
}

// Scalar and record cells give false, because only an array value can be the empty form.
bool holds_no_array(const RecordValue& cell) {
  const record::ArrayValue* a = cell.array();
  return a != nullptr && holds_no_array(*a);
}

bool holds_no_array(const record::ArrayValue& a) { return a.shape.empty() && a.data.size() == 0; }

}  // namespace tessaryl::table
