// Byte layout of the built-in Earth-orientation table, written by
// tools/make_eop_table.py and read by eop.cpp. The file is one zstd frame;
// decompressed, it is little-endian throughout:
//
//   OFFSET  SIZE  MEANING
//   0       8     magic "TSYLEOP1"
//   8       4     u32 format version (kVersion)
//   12      4     u32 record count n
//   16      20*n  records, MJD strictly ascending:
//
// Record:
//   OFFSET  SIZE  MEANING
//   0       4     i32 MJD (day, 0h UTC)
//   4       4     i32 pole coordinate xp in micro-arcseconds
//   8       4     i32 pole coordinate yp in micro-arcseconds
//   12      4     i32 UT1-UTC in units of 1e-7 s
//   16      4     u32 flags: bit 0 set when the row is predicted, not observed
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaryl::measures::eop_format {

inline constexpr std::string_view kMagic = "TSYLEOP1";
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kRecordSize = 20;
inline constexpr std::uint32_t kFlagPredicted = 1;
inline constexpr double kPolePerArcsec = 1e6;  // stored units per arcsec
inline constexpr double kDut1PerSecond = 1e7;  // stored units per second
// Larger decompressed sizes are refused before allocating (the real table
// is about 400 kB).
inline constexpr std::size_t kMaxDecodedSize = std::size_t{64} << 20;

}  // namespace tessaryl::measures::eop_format
