// The object stream: the framing in which table.dat, the sync record of
// table.lock, storage-manager headers, records and arrays are stored.
//
// Every multi-byte number is in the stream's one byte order (big-endian unless
// the reader or writer was made little-endian); no alignment, no padding.
//
//   OFFSET  SIZE  MEANING (an object)
//   0       4     magic 0xbebebebe, outermost objects only
//   +0      4     uint32 length: from this word to the last byte of the body
//   +4      4+n   type name: uint32 byte count n, then n bytes of UTF-8
//   +8+n    4     uint32 version
//   +12+n   ...   body, as the type defines; only the length marks its end
//
//   bool    1     writer stores 1 or 0; reader takes the lowest bit
//   string  4+n   uint32 byte count, then the UTF-8 bytes, no terminator
//   IPosition     nested object "IPosition"; version 1: uint32 count then
//                 count int32; version 2: uint32 count then count int64
#pragma once

#include <cstdint>

namespace tessaryl::objstream {

inline constexpr std::uint32_t kMagic = 0xbebebebe;
inline constexpr char kIPositionType[] = "IPosition";

}  // namespace tessaryl::objstream
