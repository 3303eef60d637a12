// SsmError: the error of StandardStMan files, their cell readers, encoders
// and array records. Each kind has one message form; see the factories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/sys_error.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/objstream/error.hpp"
#include "core/record/error.hpp"

namespace tessaryl::ssm {

class SsmError {
 public:
  enum class Kind {
    File,                 // "{path}: {system text}"
    Sys,                  // the system text alone
    ObjectStream,         // the object-stream message
    Record,               // a record cell's content or value conversion
    UnexpectedType,       // unexpected object type "{}", expected "{}"
    EndianMismatch,
    NoSuchBucket,
    IndexNotFound,
    RowNotCovered,
    CellOutsideBucket,
    StringInBuckets,      // the long-string signal of the scalar decoder
    ArrayTruncated,
    NotSupported,         // array columns are not supported yet (column {})
    NotStandardStMan,
    MissingArrayFile,
    ArrayRefOutside,
    UnsupportedElements,
    BadStringRef,
  };

  SsmError() = default;
  SsmError(datafile::FileIoError e) : kind_(Kind::File), message_(e.message()) {}
  SsmError(objstream::ObjectStreamError e) : kind_(Kind::ObjectStream), message_(e.message()) {}
  SsmError(record::RecordError e) : kind_(Kind::Record), message_(e.message()) {}

  static SsmError sys(const SysError& e) { return {Kind::Sys, e.message()}; }
  static SsmError unexpected_type(std::string_view found, std::string_view expected);
  static SsmError endian_mismatch(bool file_big_endian, bool table_big_endian);
  static SsmError no_such_bucket(std::int64_t bucket);
  static SsmError index_not_found(std::uint64_t index, std::uint64_t count);
  static SsmError row_not_covered(std::uint64_t row);
  static SsmError cell_outside_bucket(std::uint64_t offset, std::uint64_t len, std::int64_t bucket);
  static SsmError string_in_buckets(std::int64_t bucket, std::int64_t len);
  static SsmError array_truncated(std::uint64_t promised, std::uint64_t present);
  static SsmError not_supported(std::string_view column);
  static SsmError not_standard_stman(std::string_view column, std::string_view dm_type);
  static SsmError missing_array_file(std::string_view column, std::string_view file_name);
  static SsmError array_ref_outside(std::int64_t ref, std::uint64_t len);
  static SsmError unsupported_elements(std::string_view type_name);
  static SsmError bad_string_ref(std::int64_t bucket, std::int64_t offset, std::int64_t len);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const SsmError&) const = default;

 private:
  SsmError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}

  Kind kind_ = Kind::Sys;
  std::string message_;
};

}  // namespace tessaryl::ssm
