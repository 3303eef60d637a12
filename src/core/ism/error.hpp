// IsmError: the error of IncrementalStMan files and their cell readers. Each
// kind has one message form; see the factories. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/sys_error.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/objstream/error.hpp"
#include "core/ssm/error.hpp"

namespace tessaryl::ism {

class IsmError {
 public:
  enum class Kind {
    File,            // "{path}: {system text}"
    Sys,             // the system text alone
    ObjectStream,    // the object-stream message
    UnexpectedType,  // unexpected object type "{}", expected "{}"
    EndianMismatch,
    RowNotCovered,  // row() holds the row
    BucketOutOfRange,
    NoData,
    Decode,  // the scalar decoder's SsmError message
    StringsNotSupported,
    NotScalar,
    CorruptBucket,  // a bucket whose word 0 or run lists cannot be right
  };

  IsmError() = default;
  IsmError(datafile::FileIoError e) : kind_(Kind::File), message_(e.message()) {}
  IsmError(objstream::ObjectStreamError e) : kind_(Kind::ObjectStream), message_(e.message()) {}
  IsmError(ssm::SsmError e) : kind_(Kind::Decode), message_(e.message()) {}

  static IsmError sys(const SysError& e) { return {Kind::Sys, e.message()}; }
  static IsmError unexpected_type(std::string_view found, std::string_view expected);
  static IsmError endian_mismatch(bool file_big_endian, bool table_big_endian);
  static IsmError row_not_covered(std::uint64_t row);
  static IsmError bucket_out_of_range(std::uint64_t bucket, std::uint64_t nr_buckets);
  static IsmError no_data(std::uint64_t column, std::uint64_t row);
  static IsmError strings_not_supported();
  static IsmError not_scalar(std::string_view column);
  // "bucket {bucket} of the IncrementalStMan is corrupt: {what}"
  static IsmError corrupt_bucket(std::uint64_t bucket, std::string_view what);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The row of a RowNotCovered error; 0 for the other kinds.
  std::uint64_t row() const { return row_; }
  bool operator==(const IsmError&) const = default;

 private:
  IsmError(Kind k, std::string m, std::uint64_t row = 0)
      : kind_(k), message_(std::move(m)), row_(row) {}

  Kind kind_ = Kind::Sys;
  std::string message_;
  std::uint64_t row_ = 0;
};

}  // namespace tessaryl::ism
