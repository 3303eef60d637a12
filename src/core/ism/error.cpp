/*
 * Builds the IsmError values whose messages carry details of their own, each factory pairing a
 * kind with its finished text. The details survive only inside that text, apart from the row of an
 * uncovered-row error. Equality compares the text too, so rewording a message changes which errors
 * compare equal.
 */
#include "core/ism/error.hpp"

#include <fmt/format.h>

#include "core/base/debug_text.hpp"

namespace tessaryl::ism {

IsmError IsmError::unexpected_type(std::string_view found, std::string_view expected) {
  return {Kind::UnexpectedType, fmt::format("unexpected object type {}, expected {}",
                                            debug::quote(found), debug::quote(expected))};
}

IsmError IsmError::endian_mismatch(bool file_big_endian, bool table_big_endian) {
  return {Kind::EndianMismatch, fmt::format("data file endian flag {} does not match table flag {}",
                                            file_big_endian, table_big_endian)};
}

IsmError IsmError::row_not_covered(std::uint64_t row) {
  // The row is passed on as a number as well, so callers can get it from row() without parsing the
  // message.
  return {Kind::RowNotCovered, fmt::format("row {} not covered by any bucket", row), row};
}

IsmError IsmError::bucket_out_of_range(std::uint64_t bucket, std::uint64_t nr_buckets) {
  return {Kind::BucketOutOfRange,
          fmt::format("bucket {} is out of range (file has {})", bucket, nr_buckets)};
}

IsmError IsmError::no_data(std::uint64_t column, std::uint64_t row) {
  // The column is given by its position among the manager's columns, because the cell lookups that
  // raise this do not know its name.
  return {Kind::NoData,
          fmt::format("column {} of the IncrementalStMan has no data for row {}", column, row)};
}

IsmError IsmError::strings_not_supported() {
  return {Kind::StringsNotSupported, "IncrementalStMan strings are not supported yet"};
}

IsmError IsmError::not_scalar(std::string_view column) {
  return {Kind::NotScalar,
          fmt::format("column {} is not a scalar IncrementalStMan column", column)};
}

IsmError IsmError::corrupt_bucket(std::uint64_t bucket, std::string_view what) {
  return {Kind::CorruptBucket,
          fmt::format("bucket {} of the IncrementalStMan is corrupt: {}", bucket, what)};
}

}  // namespace tessaryl::ism
