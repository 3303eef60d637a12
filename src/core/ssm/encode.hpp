// Encoders of the StandardStMan byte forms: the header object, the index
// stream, scalar cells, record cells and array records of the array index
// file. Pure functions; every result is a fresh byte list owned by the
// caller. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/data_type.hpp"
#include "core/record/value.hpp"
#include "core/ssm/error.hpp"
#include "core/ssm/ssm_format.hpp"

namespace tessaryl::ssm {

using ByteVec = std::vector<std::byte>;

// The header object, unpadded: 74 bytes for version 3 and above, 73 for
// version 2 (no byte-order byte). Words are in the order `h.big_endian` names.
ByteVec encode_ssm_header(const SsmHeader& h);

// One "SSMIndex" object in the given byte order; version 2 (uint64 last rows)
// when the last entry of `last_rows` is 2^32 or more, else version 1.
ByteVec encode_ssm_index(bool big_endian, std::uint32_t rows_per_bucket, std::uint32_t ncolumns,
                       std::span<const std::uint64_t> last_rows,
                       std::span<const std::uint32_t> bucket_numbers);

// The little-endian index stream of a new file whose data buckets are
// 0, 1, ...; last rows are uint32.
// REQUIRES: rows_per_bucket > 0, nrow <= 2^32.
ByteVec build_index_stream(std::uint64_t nrow, std::uint32_t rows_per_bucket, std::uint32_t ncolumns);

// Writes the head of an index bucket: the number of the next index bucket of
// the chain (-1 in the last) as a big-endian int32 into both head words, as
// every writer of the format does. Readers follow the second word only.
void set_index_link(std::byte* bucket, std::int32_t next);

// The index buckets of such a file when they are buckets first, first + 1,
// ...: the stream of build_index_stream (stream_length bytes, in the byte
// order `big_endian` names) cut into chunks of bucket_size - 8 bytes, each
// behind the head of its bucket (set_index_link), zeros after the last.
// REQUIRES: as build_index_stream; bucket_size > 8; first + the bucket
// count fits an int32.
struct IndexBuckets {
  ByteVec bytes;                   // the buckets
  std::uint64_t stream_length = 0;  // of the index stream in them
};
IndexBuckets build_index_buckets(std::uint64_t nrow, std::uint32_t rows_per_bucket,
                                 std::uint32_t ncolumns, std::uint32_t bucket_size,
                                 std::uint64_t first, bool big_endian = false);

// The stream of encode_ssm_index cut into index buckets as above, linked as
// buckets 0, 1, ...: a caller placing them elsewhere relinks each bucket
// with set_index_link itself.
// REQUIRES: bucket_size > 8.
IndexBuckets encode_ssm_index_buckets(bool big_endian, std::uint32_t rows_per_bucket,
                                      std::uint32_t ncolumns,
                                      std::span<const std::uint64_t> last_rows,
                                      std::span<const std::uint32_t> bucket_numbers,
                                      std::uint32_t bucket_size);

// The fixed-width cell of one scalar for a column of type `type`. Numbers are
// converted by record::write_scalar_value; a value it cannot convert, or a
// non-String value for a String column, is refused rather than written as
// zero. Bool gives one byte (0 or 1); the caller places the bit. String with
// maxlen > 0: maxlen bytes, zero-padded; otherwise 12 bytes (text inline, the
// length word at +8), and text above 8 bytes gives the string-bucket error.
// Types without a fixed width (Table, Record, arrays) give an empty cell.
Result<ByteVec, SsmError> encode_scalar_cell(bool big_endian, std::int32_t maxlen,
                                           record::DataType type, const record::RecordValue& value);

// The content of a record cell, which the cell refers to like a long string:
// the magic word and the record's "TableRecord" object in the given byte
// order, so that every value (arrays of every element type and shape, nested
// records) reads back with its own type. Fails only for a record that is
// inconsistent in itself (the record writer's messages).
Result<ByteVec, SsmError> encode_record_cell(bool big_endian, const record::TableRecord& rec);

// The elements of `data` in its own kind: Bool packed LSB first into
// ceil(n / 8) bytes, others at their width in the given byte order, complex
// values as (real, imaginary). String data are refused.
Result<ByteVec, SsmError> encode_array_data(bool big_endian, const record::ArrayData& data);

// One array record without reference count: uint32 ndim, the dimensions in
// file order (the reverse of `array.shape`), then the elements. Element types
// that the array index file cannot hold (String and the non-numeric types)
// are refused. The data are encoded in their own kind, not converted.
Result<ByteVec, SsmError> encode_array_record(bool big_endian, record::DataType element_type,
                                            const record::ArrayValue& array);

}  // namespace tessaryl::ssm
