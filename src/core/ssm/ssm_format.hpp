// StandardStMan data file "table.f{seq}": a 512-byte header area, then
// buckets of one fixed size (data, index and string buckets share one
// numbering). Multi-byte values are in the table's byte order except the four
// head words of a string bucket, the chain link of an index bucket and the
// integers inside a String array cell, which are big-endian in every file.
//
// Header object (magic, "StandardStMan", version 2 or 3); offsets for
// version 3 (version 2 has no byte-order byte, its words start at 29):
//   OFFSET SIZE MEANING
//   25     4    version
//   29     1    byte order: 1 = big-endian data (version >= 3 only)
//   30     4    bucket_size
//   34     4    nr_buckets
//   38     4    cache_size          (written 2, kept, not used)
//   42     4    nr_free_buckets     (written 0, kept, not used)
//   46     4    first_free_bucket   (written -1, kept, not used)
//   50     4    nr_idx_buckets
//   54     4    first_idx_bucket    (-1 when none)
//   58     4    idx_bucket_offset   (<= 0: index data at +8 of each bucket)
//   62     4    last_string_bucket  (-1 when none; kept, not used)
//   66     4    index_length        (bytes of the index stream)
//   70     4    nr_indices          ("SSMIndex" objects in the stream)
//
// Bucket b lies at 512 + b * bucket_size. Index bucket: two big-endian int32
// words, each the next index bucket (-1 in the last; the first word is not
// read, and files of earlier writers of this module hold -1 in it), then the
// index data. String bucket: big-endian int32 0, used, free, next (-1 none),
// then the data area.
//
// String array cell content (big-endian integers): uint32 ndim, ndim uint32
// dimensions (first stored axis first), uint32 1, then per element a uint32
// length and the text. In a column whose shape is fixed (FixedShape or
// Direct option) the elements alone, without the three leading parts; files
// of earlier writers of this module hold the whole form there too.
//
// A record cell is a 12-byte string reference (bucket, offset, length) to
// the record's content: magic 0xbebebebe and a "TableRecord" object in the
// table's byte order. Files of earlier writers hold the record's JSON text
// instead, which never begins with the magic byte.
//
// "SSMIndex" (magic; version 1: uint32 last rows, 2: uint64): uint32 nr_used,
// uint32 rows_per_bucket, uint32 ncolumns, nested "SimpleOrderedMap" (int32
// default, uint32 n, uint32 increment, n int32 pairs), nested "Block" of last
// rows, nested "Block" of uint32 bucket numbers.
//
// Array index file "table.f{seq}i": uint32 version (non-zero: records start
// with a uint32 reference count), uint64 logical length, 4 zero bytes, then
// records from offset 16: uint32 ndim, ndim uint32 dimensions (first stored
// axis first), the elements (Bool packed LSB first).
#pragma once

#include <cstdint>

namespace tessaryl::ssm {

inline constexpr std::uint64_t kHeaderArea = 512;
inline constexpr char kHeaderType[] = "StandardStMan";
inline constexpr char kIndexType[] = "SSMIndex";
inline constexpr std::uint32_t kWrittenVersion = 3;
// Rows per data bucket of files this system writes, unless 32 rows take less
// than the smallest bucket.
inline constexpr std::uint32_t kRowsPerBucket = 32;
inline constexpr std::uint64_t kStringBucketHead = 16;
inline constexpr std::uint64_t kIndexBucketHead = 8;
inline constexpr std::uint64_t kArrayFileHead = 16;
// Strings of at most this many bytes are stored inline in a 12-byte cell.
inline constexpr std::uint32_t kInlineStringMax = 8;
inline constexpr std::uint32_t kStringCellBytes = 12;

// The header words, in file order.
struct SsmHeader {
  std::uint32_t version = kWrittenVersion;
  bool big_endian = false;
  std::uint32_t bucket_size = 0;
  std::uint32_t nr_buckets = 0;
  std::uint32_t cache_size = 0;
  std::uint32_t nr_free_buckets = 0;
  std::int32_t first_free_bucket = -1;
  std::uint32_t nr_idx_buckets = 0;
  std::int32_t first_idx_bucket = -1;
  std::int32_t idx_bucket_offset = 0;
  std::int32_t last_string_bucket = -1;
  std::uint32_t index_length = 0;
  std::uint32_t nr_indices = 0;

  bool operator==(const SsmHeader&) const = default;
};

}  // namespace tessaryl::ssm
