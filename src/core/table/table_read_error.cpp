/*
 * Builds the errors of table reads. Each factory pairs a Kind, which code can test, with a message
 * for people formatted at once from the arguments, so the views and spans passed in need not
 * outlive the call.
 */
#include "core/table/table_read_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tessaryl::table {

// `column` is free text: column_source passes a position as digits, giving "column 7 does not
// exist".
TableReadError TableReadError::no_such_column(std::string_view column) {
  return {Kind::NoSuchColumn, fmt::format("column {} does not exist", column)};
}

// `manager` is not always a type name; column_source also passes "no spec" when the binding or the
// parsed blob is absent.
TableReadError TableReadError::not_readable(std::string_view column, std::string_view manager) {
  return {Kind::NotReadable,
          fmt::format("column {} is not backed by a readable data manager ({})", column, manager)};
}

TableReadError TableReadError::row_out_of_range(std::uint64_t row, std::string_view column) {
  return {Kind::RowOutOfRange, fmt::format("row {} is out of range for column {}", row, column)};
}

// Corners and shape print in the same axis order, so they compare directly: "slice [0, 0]..[4, 3]
// does not fit the cell shape [4, 4]".
TableReadError TableReadError::slice_out_of_shape(std::span<const std::int64_t> blc,
                                                  std::span<const std::int64_t> trc,
                                                  std::span<const std::uint32_t> shape) {
  return {Kind::SliceOutOfShape,
          fmt::format("slice [{}]..[{}] does not fit the cell shape [{}]", fmt::join(blc, ", "),
                      fmt::join(trc, ", "), fmt::join(shape, ", "))};
}

TableReadError TableReadError::no_array(std::uint64_t row, std::string_view column) {
  return {Kind::NoArray, fmt::format("row {} of column {} holds no array", row, column)};
}

TableReadError TableReadError::raw_path_refused(std::string_view column, std::string_view reason) {
  return {Kind::RawPathRefused,
          fmt::format("column {} cannot be served by the raw (borrowed-buffer) read path: {}",
                      column, reason)};
}

TableReadError TableReadError::beyond_data(std::string_view column, std::string_view detail) {
  return {Kind::BeyondData,
          fmt::format("column {} asks for more than its data files hold: {}", column, detail)};
}

}  // namespace tessaryl::table
