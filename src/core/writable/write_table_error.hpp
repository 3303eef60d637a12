// WriteTableError: the error of a writable table's editing operations and of
// its flush. Callers show the message; none looks at the kind. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/writable/create_error.hpp"

namespace tessaryl::table {

class WriteTableError {
 public:
  enum class Kind {
    RowOutOfRange,  // "row {} is out of range (table has {} rows)"
    NoSuchColumn,   // "column {} does not exist"
    Create,         // the TableCreateError's message
    Storage,        // "storage error: {}"
  };

  WriteTableError(const TableCreateError& e) : kind_(Kind::Create), message_(e.message()) {}

  static WriteTableError row_out_of_range(std::uint64_t row, std::uint64_t nrow);
  static WriteTableError no_such_column(std::string_view name);
  static WriteTableError storage(std::string_view text);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The text a Storage error was made from (the message without its
  // "storage error: " prefix); the message itself for other kinds.
  std::string_view detail() const;
  bool operator==(const WriteTableError&) const = default;

 private:
  WriteTableError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}

  Kind kind_;
  std::string message_;
};

// Whether a flush that failed with `message` may succeed when tried again
// as it is: the system refused for want of room, quota, memory or
// descriptors, reported an I/O error or an interruption, or the table's
// lock could not be had in time. Any other failure (a state of the table or
// of the edits themselves, which the next attempt meets again) is
// permanent.
bool flush_failure_is_transient(std::string_view message);

}  // namespace tessaryl::table
