// TableCreateError: the error of writing a whole table directory and of the
// whole-file data-manager writers.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/sys_error.hpp"

namespace tessaryl::table {

class TableCreateError {
 public:
  enum class Kind { Io, MissingValues, NotScalar, RowCountMismatch };

  TableCreateError() = default;
  TableCreateError(const SysError& e) : kind_(Kind::Io), message_(e.message()) {}

  // An I/O-kind error made with a text of its own.
  static TableCreateError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static TableCreateError missing_values(std::uint64_t columns, std::uint64_t lists);
  static TableCreateError not_scalar(std::string_view column);
  static TableCreateError row_count_mismatch(std::string_view column, std::uint64_t values,
                                             std::uint64_t rows);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const TableCreateError&) const = default;

 private:
  TableCreateError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}

  Kind kind_ = Kind::Io;
  std::string message_;
};

}  // namespace tessaryl::table
