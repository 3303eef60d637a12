// TsmError: the error of the tiled storage managers: their header file, cell
// placement, tile decoding and encoding, layout and header writing. A plain
// value; each kind has one message form (see the factories).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/datafile/file_io_error.hpp"
#include "core/objstream/error.hpp"
#include "core/record/data_type.hpp"
#include "core/record/error.hpp"

namespace tessaryl::tsm {

class TsmError {
 public:
  enum class Kind {
    ObjectStream,     // the object-stream message, unchanged
    File,             // "{path}: {system text}"
    UnexpectedType,   // unexpected object type "{}", expected "{}"
    RowOutside,       // row {} outside the {} rows of the tiled data
    InvalidGeometry,  // invalid hypercube geometry (cube [..], tile [..])
    UnsupportedType,  // unsupported tiled element type {}
    UnknownDataType,  // unknown DataType value {}
    SeveralColumns,   // a manager whose tiles interleave several columns
    FieldTooLarge,    // a value the written header's 32-bit fields cannot hold
    LayoutOverflow,   // a layout whose byte counts overflow 64 bits
    CellTooLarge,     // a default cell too large to be held in memory
    BadObjectLength,  // an object whose length word is shorter than its header
  };

  TsmError() = default;
  TsmError(objstream::ObjectStreamError e) : kind_(Kind::ObjectStream), message_(e.message()) {}
  TsmError(datafile::FileIoError e) : kind_(Kind::File), message_(e.message()) {}
  // Record errors reach this layer only from data-type codes and array
  // conversion; both keep their text.
  TsmError(const record::RecordError& e);

  static TsmError unexpected_type(std::string_view found, std::string_view expected);
  static TsmError row_outside(std::uint64_t row, std::uint64_t nrow);
  static TsmError invalid_geometry(std::span<const std::int64_t> cube,
                                   std::span<const std::int64_t> tile);
  static TsmError unsupported_type(record::DataType t);
  static TsmError several_columns(std::uint64_t ncolumns);
  static TsmError field_too_large(std::string_view field, std::string_view value);
  static TsmError cell_too_large(std::span<const std::int64_t> shape);
  static TsmError layout_overflow(std::span<const std::int64_t> cell_shape, std::uint64_t nrow);
  static TsmError bad_object_length(std::string_view type_name, std::uint64_t offset,
                                    std::uint32_t length);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const TsmError&) const = default;

 private:
  TsmError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}

  Kind kind_ = Kind::ObjectStream;
  std::string message_;
};

}  // namespace tessaryl::tsm
