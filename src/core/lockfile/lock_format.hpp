// table.lock: byte layout and record-lock ranges. All numbers big-endian.
//
//   OFFSET     SIZE  MEANING
//   0          4     uint32 request count n (0 to 32): processes waiting
//   4          8n    n entries: int32 process id, then 4 zero bytes
//   4+8n..259        unused; bytes of removed entries may remain
//   260        4     uint32 L, length of the change record; 0 or missing: none
//   264        L     change record: "sync" object with magic (TableSyncData)
//
//   change record ("sync", big-endian object stream)
//   0          4     magic 0xbebebebe
//   4          4     object length, from this word to the end
//   8          8     type name "sync" (uint32 4, then the letters)
//   16         4     version: 1 when nrow < 2^32, else 2
//   20         4|8   nrow: uint32 (v1) or uint64 (v2)
//   next       4     int32 column count; negative: the record ends after
//                    the modify counter (short form)
//   next       4     uint32 modify counter
//   next       4     uint32 table change counter
//   next             nested "Block" version 1 without magic: uint32 length,
//                    type name, uint32 version, uint32 k, k uint32 counters
//
//   RECORD-LOCK RANGE (start, length; whence = start of file)
//   0, 1             table lock: read for readers, write for a writer
//   1, 1 or 2        in-use lock: a read lock while the descriptor is open;
//                    length 2 for the permanent modes
//   1048576, 1       probe: write-locked and released once at attach
#pragma once

#include <cstdint>

namespace tessaryl::lockfile {

inline constexpr char kLockFileName[] = "table.lock";
inline constexpr std::uint64_t kHeadSize = 260;
inline constexpr std::uint32_t kMaxRequests = 32;
inline constexpr std::uint64_t kRequestEntrySize = 8;
inline constexpr std::uint64_t kRecordLengthOffset = 260;
inline constexpr std::uint64_t kRecordOffset = 264;
// A length word above this is taken as "no record".
inline constexpr std::uint32_t kMaxRecordLength = 0x4000000;
// The most bytes read when a table.lock is searched for change records
// without a parse (a row-count scan or patch): the head and the longest
// record. A longer file is searched in these bytes only.
inline constexpr std::uint64_t kMaxScanBytes = kRecordOffset + kMaxRecordLength;

inline constexpr char kSyncType[] = "sync";
inline constexpr char kBlockType[] = "Block";

inline constexpr std::int64_t kTableLockStart = 0;
inline constexpr std::int64_t kInUseStart = 1;
inline constexpr std::int64_t kProbeStart = 1048576;

}  // namespace tessaryl::lockfile
