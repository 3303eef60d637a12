/*
 * Builds the error values of the StandardStMan code: a factory pairs one Kind with one formatted
 * text. Code that has to react branches on the kind, as read_record_cell does, while the numbers
 * go into the text alone and cannot be taken back out of the error. Since equality compares kind
 * and text, two errors of the same kind with different numbers are unequal.
 */
#include "core/ssm/error.hpp"

#include <fmt/format.h>

#include "core/base/debug_text.hpp"

namespace tessaryl::ssm {

// `found` is read from the file's object header, so the names are quoted rather than put into the
// text bare.
SsmError SsmError::unexpected_type(std::string_view found, std::string_view expected) {
  return {Kind::UnexpectedType, fmt::format("unexpected object type {}, expected {}",
                                            debug::quote(found), debug::quote(expected))};
}

SsmError SsmError::endian_mismatch(bool file_big_endian, bool table_big_endian) {
  return {Kind::EndianMismatch, fmt::format("data file endian flag {} does not match table flag {}",
                                            file_big_endian, table_big_endian)};
}

// The 64-bit signed parameter takes both uint32 bucket numbers and int32 links without changing
// their value.
SsmError SsmError::no_such_bucket(std::int64_t bucket) {
  return {Kind::NoSuchBucket,
          fmt::format("index says bucket {} but the file has no such bucket", bucket)};
}

// `count` is a size, so the first index refused is `count` itself: index 3 of 3 entries.
SsmError SsmError::index_not_found(std::uint64_t index, std::uint64_t count) {
  return {Kind::IndexNotFound, fmt::format("index {} not found (file holds {})", index, count)};
}

SsmError SsmError::row_not_covered(std::uint64_t row) {
  return {Kind::RowNotCovered, fmt::format("row {} not covered by any indexed bucket", row)};
}

// `offset` counts from the start of the bucket, not of the file. A position that overflowed is
// passed as 2^64 - 1 and printed as that number.
SsmError SsmError::cell_outside_bucket(std::uint64_t offset, std::uint64_t len,
                                       std::int64_t bucket) {
  return {Kind::CellOutsideBucket,
          fmt::format("cell at offset {} (len {}) falls outside bucket {}", offset, len, bucket)};
}

SsmError SsmError::string_in_buckets(std::int64_t bucket, std::int64_t len) {
  return {Kind::StringInBuckets,
          fmt::format("string data stored in string buckets (bucket nr {}, len {}) is not "
                      "supported yet",
                      bucket, len)};
}

SsmError SsmError::array_truncated(std::uint64_t promised, std::uint64_t present) {
  return {Kind::ArrayTruncated,
          fmt::format("array element region is truncated: {} elements promised, {} present",
                      promised, present)};
}

SsmError SsmError::not_supported(std::string_view column) {
  return {Kind::NotSupported, fmt::format("array columns are not supported yet (column {})", column)};
}

SsmError SsmError::not_standard_stman(std::string_view column, std::string_view dm_type) {
  return {Kind::NotStandardStMan,
          fmt::format("column {} has no StandardStMan data (data-manager type {})", column,
                      dm_type)};
}

SsmError SsmError::missing_array_file(std::string_view column, std::string_view file_name) {
  return {Kind::MissingArrayFile,
          fmt::format("array column {} needs the {} array index file, which is missing", column,
                      file_name)};
}

SsmError SsmError::array_ref_outside(std::int64_t ref, std::uint64_t len) {
  return {Kind::ArrayRefOutside,
          fmt::format("array reference {} falls outside the array index file (len {})", ref, len)};
}

SsmError SsmError::unsupported_elements(std::string_view type_name) {
  return {Kind::UnsupportedElements,
          fmt::format("array elements of type {} are not supported in the array index file yet",
                      type_name)};
}

// The three numbers need not be those of the cell: string_bytes also names a later bucket of the
// chain, with offset 0.
SsmError SsmError::bad_string_ref(std::int64_t bucket, std::int64_t offset, std::int64_t len) {
  return {Kind::BadStringRef, fmt::format("bad string reference: bucket {}, offset {}, length {}",
                                          bucket, offset, len)};
}

}  // namespace tessaryl::ssm
