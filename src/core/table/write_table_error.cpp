/*
 * Builds the messages of failed table writes. storage() puts a fixed prefix before the given text
 * and detail() takes it off again, so both use the one constant.
 */
#include "core/table/write_table_error.hpp"

#include <fmt/format.h>

namespace tessaryl::table {
namespace {
constexpr std::string_view kStoragePrefix = "storage error: ";
}

WriteTableError WriteTableError::row_out_of_range(std::uint64_t row, std::uint64_t nrow) {
  return {Kind::RowOutOfRange, fmt::format("row {} is out of range (table has {} rows)", row, nrow)};
}

WriteTableError WriteTableError::no_such_column(std::string_view name) {
  return {Kind::NoSuchColumn, fmt::format("column {} does not exist", name)};
}

WriteTableError WriteTableError::storage(std::string_view text) {
  return {Kind::Storage, fmt::format("{}{}", kStoragePrefix, text)};
}

// The view points into message_, so it must not outlive this error.
std::string_view WriteTableError::detail() const {
  std::string_view m = message_;
  if (kind_ == Kind::Storage && m.starts_with(kStoragePrefix)) m.remove_prefix(kStoragePrefix.size());
  return m;
}

}  // namespace tessaryl::table
