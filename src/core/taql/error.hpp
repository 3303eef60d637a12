// TaqlError: the one error value of the query engine, with its seven kinds
// and their messages. Errors of the table engine are wrapped once, where a
// statement reads or writes a table. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/table/table_read_error.hpp"
#include "core/writable/write_table_error.hpp"

namespace tessaryl::taql {

class TaqlError {
 public:
  enum class Kind {
    Parse,             // "TaQL parse error: {}"
    Eval,              // "TaQL error: {}"
    TableIndex,        // "table $N references an out-of-range table (got {})"
    UnknownName,       // "unknown column or function: {}"
    UnknownAttribute,  // "attribute `{}` of {} does not exist"
    Read,              // the table engine's read error, unchanged
    Write,             // the table engine's write error, unchanged
  };

  static TaqlError parse(std::string_view text);
  static TaqlError eval(std::string_view text);
  static TaqlError table_index(std::uint64_t n);
  static TaqlError unknown_name(std::string_view name);
  static TaqlError unknown_attribute(std::string_view attribute, std::string_view owner);
  TaqlError(const table::TableReadError& e) : kind_(Kind::Read), message_(e.message()) {}
  TaqlError(const table::WriteTableError& e) : kind_(Kind::Write), message_(e.message()) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const TaqlError&) const = default;

 private:
  TaqlError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}

  Kind kind_;
  std::string message_;
};

template <class T>
using TaqlResultOf = Result<T, TaqlError>;

}  // namespace tessaryl::taql
