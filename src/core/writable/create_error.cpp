/*
 * Pairs each mismatch between the supplied values and the table description with a kind, which
 * callers can test without parsing the message text.
 */
#include "core/writable/create_error.hpp"

#include <fmt/format.h>

namespace tessaryl::table {

TableCreateError TableCreateError::missing_values(std::uint64_t columns, std::uint64_t lists) {
  return {Kind::MissingValues, fmt::format("no rows supplied for column {} columns, {} value lists",
                                           columns, lists)};
}

TableCreateError TableCreateError::not_scalar(std::string_view column) {
  return {Kind::NotScalar,
          fmt::format("column {} is not a scalar column (array columns are not writable yet)",
                      column)};
}

TableCreateError TableCreateError::row_count_mismatch(std::string_view column,
                                                      std::uint64_t values, std::uint64_t rows) {
  // The column is the first parameter but the last format argument: 3 values against 5 rows reads
  // "value count 3 does not match row count 5".
  return {Kind::RowCountMismatch,
          fmt::format("value count {} does not match row count {} for column {}", values, rows,
                      column)};
}

}  // namespace tessaryl::table
