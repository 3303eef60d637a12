// In-place growth of a StandardStMan data file "table.f{seq}" by appended
// rows: the new rows get their columns' defaults in the last data bucket and
// in data buckets appended to the file, the index is written anew (reusing
// the old index buckets first) and the header is rewritten. Files whose
// layout cannot be extended this way are refused (false) and the caller
// rewrites them whole. Stateless; the caller holds the table's write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/columnset/standard_stman.hpp"
#include "core/ssm/array_file.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::grow {

// Bytes of the runs in which appended buckets are written.
inline constexpr std::size_t kSsmWriteBatch = 8388608;

// The encoded default of one column for new rows.
struct SsmDefault {
  enum class Kind : std::uint8_t {
    Bit,         // Bool scalar: `bit`, one bit per cell
    Bytes,       // other scalars, Direct non-Bool arrays: `bytes` copied into each cell
    Record,      // indirect fixed-shape array: `bytes` is one array record, pushed per row
    NoArray,     // indirect array without a usable shape: the reference 0
    DirectBits,  // Direct Bool array: `nbits` cleared bits per cell
  };

  Kind kind = Kind::NoArray;
  bool bit = false;
  std::vector<std::byte> bytes;
  std::uint64_t nbits = 0;

  static SsmDefault make_bit(bool b) { return {Kind::Bit, b, {}, 0}; }
  static SsmDefault make_bytes(std::vector<std::byte> b) {
    return {Kind::Bytes, false, std::move(b), 0};
  }
  static SsmDefault make_record(std::vector<std::byte> r) {
    return {Kind::Record, false, std::move(r), 0};
  }
  static SsmDefault no_array() { return {Kind::NoArray, false, {}, 0}; }
  static SsmDefault direct_bits(std::uint64_t n) { return {Kind::DirectBits, false, {}, n}; }

  // Bits one cell takes in a bucket: 1, 8 x bytes, 64, 64 or nbits; none
  // when 8 x bytes overflows.
  std::optional<std::uint64_t> bits_per_cell() const;

  bool operator==(const SsmDefault&) const = default;
};

// Grows data manager `seq` of the table in `dir` from `old_nrow` to
// `new_nrow` rows. `blob` is the manager's "SSM" blob, `columns` the
// descriptions of its columns in the manager's column order, `big_endian` the
// table's byte order (a big-endian file grows big-endian).
//
// True: grown, or with `check_only` growable (nothing is written then).
// False: the file's layout cannot be grown in place; nothing was written.
// Besides the Part's conditions this refuses bucket sizes of 8 bytes or less
// (no room for index data), a new row count below the old one, a last index
// entry that does not follow the one before it, default array records above
// 1 GiB, and growth that needs bucket numbers above INT32_MAX or an index
// longer than a uint32 can count. Errors: "{path}: {system text}",
// "{path}: header too long", "an array column without an array file"; a
// failure while growing leaves the steps already done in the file.
//
// `written` (empty, or one flag per column) names the indirect array
// columns whose every new row the caller writes right after, in the same
// journalled flush: their new cells get the reference 0 instead of a default
// record each, so that their records are written once, appended by the
// caller, rather than written as defaults and then overwritten.
Result<bool, std::string> ssm_grow(const std::filesystem::path& dir, std::uint32_t seq,
                                   bool big_endian, const columnset::StandardStMan& blob,
                                   std::span<const tabledesc::ColumnDesc> columns,
                                   std::uint64_t old_nrow, std::uint64_t new_nrow, bool check_only,
                                   std::span<const bool> written = {});

// The index buckets of an open file in chain order. Empty when
// first_idx_bucket is negative or nr_idx_buckets is 0; only first_idx_bucket
// when idx_bucket_offset is positive. Otherwise the walk takes buckets that
// lie wholly in the file and stops before one that does not, at a negative
// big-endian link, after nr_idx_buckets buckets, or before a bucket already
// taken (a cyclic chain), so no bucket is listed twice.
std::vector<std::uint32_t> ssm_index_chain(const ssm::StandardStManFile& file);

// Reads exactly `size` bytes at `offset`. The file's size is checked before
// anything is allocated; a range beyond the end, or a short read, gives
// "{path}: unexpected end of file"; other failures "{path}: {system text}".
Result<std::vector<std::byte>, std::string> read_at(int fd, const std::filesystem::path& path,
                                                    std::uint64_t offset, std::uint64_t size);

// Writes `def` into the cell of row `row_in_bucket` of the column whose slot
// starts at `column_offset` of `bucket`. A record default pushes its record
// through `writer` ("an array column without an array file" without one) and
// stores the offset as int64 in the order `big_endian` names. A cell that
// would reach past the bucket is an error and nothing is written or pushed.
Result<void, std::string> put_ssm_default(std::span<std::byte> bucket, std::uint32_t column_offset,
                                          std::uint64_t row_in_bucket, const SsmDefault& def,
                                          ssm::ArrayFile* writer, bool big_endian);

}  // namespace tessaryl::grow
