// IncrementalStMan data file "table.f{seq}": a 512-byte header area, buckets
// of one fixed size, then the index object to the end of the file. Every
// multi-byte value (header words, bucket words, cells, index) is in the byte
// order that table.dat states for the data files; files written here are
// little-endian.
//
// File:
//   OFFSET                          MEANING
//   0                               header object, zero-padded to 512
//   512 + b * bucket_size           bucket b, 0 <= b < nr_buckets
//   512 + nr_buckets * bucket_size  "ISMIndex" object, to the end of the file
//
// Header object: magic, object "IncrementalStMan" version v (written 5), then
//   SIZE MEANING
//   1    big-endian flag, 1 = big-endian data (only when v > 4)
//   4    bucket_size        (written 32768)
//   4    nr_buckets
//   4    cache_size         (written 0, kept)
//   4    unique_nr          (written 0, kept)
//   4    nr_free_buckets    (written 0, kept)
//   4    first_free_bucket  (int32, written -1, kept)
//
// Bucket (bucket_size bytes):
//   OFFSET  SIZE  MEANING
//   0       4     word 0: bits 0-27 offset of the bucket index from the bucket
//                 start; bits 28-31 non-zero when its row numbers are uint64
//   4       ...   value area; value offsets count from here
//   index   ...   per column of the manager, in its order: uint32 run count
//                 k, k ascending row numbers relative to the bucket's first
//                 row (uint32 or uint64), k uint32 value offsets
// A column's value at row r of a bucket is the one of its last run whose row
// number is not above r. Cells are fixed-width scalars (cell_width).
//
// "ISMIndex" (magic; version 1: uint32 row starts, 2: uint64): uint32 nused,
// nested "Block" (uint32 n, n row starts), nested "Block" (uint32 m, m uint32
// bucket numbers). Entry i holds rows row_starts[i] .. row_starts[i+1]-1 in
// bucket bucket_numbers[i]; the last row start is the row count.
#pragma once

#include <cstdint>

namespace tessaryl::ism {

inline constexpr std::uint64_t kHeaderArea = 512;
inline constexpr char kHeaderType[] = "IncrementalStMan";
inline constexpr char kIndexType[] = "ISMIndex";
inline constexpr char kBlockType[] = "Block";
inline constexpr std::uint32_t kWrittenVersion = 5;
// Header versions above this one carry the big-endian flag byte.
inline constexpr std::uint32_t kLastVersionWithoutFlag = 4;
inline constexpr std::uint32_t kWrittenBucketSize = 32768;
inline constexpr std::uint32_t kBlockVersion = 1;

// Word 0 of a bucket.
inline constexpr std::uint64_t kBucketHead = 4;
inline constexpr std::uint32_t kIndexOffsetMask = 0x0fffffff;
inline constexpr unsigned kWideRowsShift = 28;

// The header words, in file order.
struct IsmHeader {
  std::uint32_t version = kWrittenVersion;
  bool big_endian = false;
  std::uint32_t bucket_size = kWrittenBucketSize;
  std::uint32_t nr_buckets = 0;
  std::uint32_t cache_size = 0;
  std::uint32_t unique_nr = 0;
  std::uint32_t nr_free_buckets = 0;
  std::int32_t first_free_bucket = -1;

  bool operator==(const IsmHeader&) const = default;
};

}  // namespace tessaryl::ism
