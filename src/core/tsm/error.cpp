/*
 * Builds the messages of the tiled storage errors, each factory pairing one kind with one text.
 * Callers pass raw values and the wording stays here. Equality compares the text as well as the
 * kind, so two errors of one kind with different values are unequal.
 */
#include "core/tsm/error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/debug_text.hpp"

namespace tessaryl::tsm {

// Two record kinds keep their counterpart here and every other one becomes UnsupportedType; the
// text is carried over unchanged.
TsmError::TsmError(const record::RecordError& e)
    : kind_(e.kind() == record::RecordError::Kind::UnknownDataType ? Kind::UnknownDataType
            : e.kind() == record::RecordError::Kind::ObjectStream  ? Kind::ObjectStream
                                                                   : Kind::UnsupportedType),
      message_(e.message()) {}

TsmError TsmError::unexpected_type(std::string_view found, std::string_view expected) {
  return {Kind::UnexpectedType, fmt::format("unexpected object type {}, expected {}",
                                            debug::quote(found), debug::quote(expected))};
}

TsmError TsmError::row_outside(std::uint64_t row, std::uint64_t nrow) {
  return {Kind::RowOutside, fmt::format("row {} outside the {} rows of the tiled data", row, nrow)};
}

// Both shapes are printed in the order given: cube {4, 3} with tile {2, 3} reads "(cube [4, 3],
// tile [2, 3])".
TsmError TsmError::invalid_geometry(std::span<const std::int64_t> cube,
                                    std::span<const std::int64_t> tile) {
  return {Kind::InvalidGeometry, fmt::format("invalid hypercube geometry (cube [{}], tile [{}])",
                                             fmt::join(cube, ", "), fmt::join(tile, ", "))};
}

TsmError TsmError::unsupported_type(record::DataType t) {
  return {Kind::UnsupportedType, fmt::format("unsupported tiled element type {}", t.name())};
}

TsmError TsmError::several_columns(std::uint64_t ncolumns) {
  return {Kind::SeveralColumns,
          fmt::format("tiled data manager with {} columns is not supported (one array column "
                      "per hypercube)",
                      ncolumns)};
}

// The value comes as text so that one factory serves any field: "row count" with "3000000000"
// begins "row count 3000000000 does not fit".
TsmError TsmError::field_too_large(std::string_view field, std::string_view value) {
  return {Kind::FieldTooLarge,
          fmt::format("{} {} does not fit the tiled header's 32-bit field", field, value)};
}

TsmError TsmError::layout_overflow(std::span<const std::int64_t> cell_shape, std::uint64_t nrow) {
  return {Kind::LayoutOverflow,
          fmt::format("tiled layout of cell shape [{}] with {} rows is too large",
                      fmt::join(cell_shape, ", "), nrow)};
}

// Prints the shape as passed; the column reader hands it over in file order.
TsmError TsmError::cell_too_large(std::span<const std::int64_t> shape) {
  return {Kind::CellTooLarge, fmt::format("cell shape [{}] is too large", fmt::join(shape, ", "))};
}

TsmError TsmError::bad_object_length(std::string_view type_name, std::uint64_t offset,
                                     std::uint32_t length) {
  return {Kind::BadObjectLength,
          fmt::format("object {} at offset {} has length {}, shorter than its own header",
                      debug::quote(type_name), offset, length)};
}

}  // namespace tessaryl::tsm
