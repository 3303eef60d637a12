// TableReadError: the error of reading cells and columns of an open Table.
// Wraps the storage managers' errors and shows their messages unchanged. A
// plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/ism/error.hpp"
#include "core/ssm/error.hpp"
#include "core/tsm/error.hpp"

namespace tessaryl::table {

class TableReadError {
 public:
  enum class Kind {
    NoSuchColumn,     // "column {} does not exist"
    NotReadable,      // "column {} is not backed by a readable data manager ({})"
    RowOutOfRange,    // "row {} is out of range for column {}"
    SliceOutOfShape,  // "slice {}..{} does not fit the cell shape {}"
    NoArray,          // "row {} of column {} holds no array"
    RawPathRefused,   // "column {} cannot be served by the raw ... path: {}"
    BeyondData,       // "column {} asks for more than its data files hold: {}"
    Ssm,              // the SsmError message
    Ism,              // the IsmError message
    Tsm,              // the TsmError message
  };

  TableReadError(ssm::SsmError e) : kind_(Kind::Ssm), message_(e.message()) {}
  TableReadError(ism::IsmError e) : kind_(Kind::Ism), message_(e.message()) {}
  TableReadError(tsm::TsmError e) : kind_(Kind::Tsm), message_(e.message()) {}

  static TableReadError no_such_column(std::string_view column);
  static TableReadError not_readable(std::string_view column, std::string_view manager);
  static TableReadError row_out_of_range(std::uint64_t row, std::string_view column);
  static TableReadError slice_out_of_shape(std::span<const std::int64_t> blc,
                                           std::span<const std::int64_t> trc,
                                           std::span<const std::uint32_t> shape);
  // A cell that holds no array (never written) read as a value.
  static TableReadError no_array(std::uint64_t row, std::string_view column);
  static TableReadError raw_path_refused(std::string_view column, std::string_view reason);
  static TableReadError beyond_data(std::string_view column, std::string_view detail);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const TableReadError&) const = default;

 private:
  TableReadError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace tessaryl::table
