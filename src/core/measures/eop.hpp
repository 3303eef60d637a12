// The built-in table of IERS Earth-orientation parameters (pole coordinates
// and UT1-UTC per day, MJD 41684 to 61547; later days predicted) and its
// interpolated lookup. The table is decoded once, at its first use, and then
// shared read-only: every function here is thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace tessaryl::measures {

struct EopEntry {
  double mjd = 0.0;   // day, 0h UTC
  double xp = 0.0;    // arcsec
  double yp = 0.0;    // arcsec
  double dut1 = 0.0;  // UT1-UTC, s
  bool predicted = false;
};

struct EopValues {
  double xp = 0.0;    // arcsec
  double yp = 0.0;    // arcsec
  double dut1 = 0.0;  // UT1-UTC, s
};

// The MJD range served by the table; outside it the fixed values below hold.
inline constexpr double kEopFirstMjd = 41684.0;
inline constexpr double kEopLastMjd = 61547.0;
inline constexpr EopValues kEopBefore{0.035, 0.29, 0.807841};
inline constexpr EopValues kEopAfter{0.035, 0.29, -0.147817};

// Decodes one zstd frame in the layout of eop_format.hpp. Sizes and counts are
// checked against the decompressed bytes; MJDs must ascend strictly.
Result<std::vector<EopEntry>, std::string> decode_eop_table(std::span<const std::byte> compressed);

// The built-in table, decoded on the first call; an error only when the
// embedded bytes are corrupt (every later call returns the same error).
Result<std::span<const EopEntry>, std::string> builtin_eop_table();

// Linear interpolation in `table` at `mjd`: the first entry's values below it,
// the last entry's at or above the last, an entry's own values on its MJD.
// UT1-UTC is interpolated without the whole-second step of a leap second
// between two entries, which belongs to the instant the leap second ends.
// REQUIRES: `table` is non-empty and sorted by ascending MJD; mjd is finite.
EopValues interpolate_eop(std::span<const EopEntry> table, double mjd);

// The Earth orientation at a UTC MJD: kEopBefore below kEopFirstMjd,
// kEopAfter above kEopLastMjd, else interpolated in the built-in table.
// REQUIRES: mjd is finite.
Result<EopValues, std::string> eop_at(double mjd);

// The compressed bytes of the built-in table (a generated source).
std::span<const std::byte> embedded_eop_table();

}  // namespace tessaryl::measures
