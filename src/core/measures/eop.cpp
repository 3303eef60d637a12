/*
 * Unpacks the embedded, compressed Earth-orientation rows and answers lookups in them by date. A
 * lookup enters at eop_at, which settles dates outside the covered range with fixed values and
 * otherwise takes the shared table from builtin_eop_table and passes it to interpolate_eop. The
 * first such call runs decode_eop_table, whose checks give the interpolation the non-empty,
 * strictly ascending rows it needs. The decoded result, success or error, is the one piece of
 * shared state and is not changed after it is set.
 */
#include "core/measures/eop.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "core/measures/eop_format.hpp"
#include "core/objstream/byte_order.hpp"

namespace tessaryl::measures {

namespace {

namespace ef = eop_format;

// There is no bounds check here: the caller must know that sizeof(T) bytes are left at p, which
// decode_eop_table ensures with its size checks.
template <class T>
T le(const std::byte* p) {
  return objstream::load<T>(p, true);
}

Result<std::vector<std::byte>, std::string> decompress(std::span<const std::byte> in) {
  const unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
    return Err(std::string("not a zstd frame with a known size"));
  // The declared size comes from the input itself, so it is bounded before the vector below
  // allocates that much.
  if (size > ef::kMaxDecodedSize)
    return Err(fmt::format("decompressed size {} exceeds the limit {}", size, ef::kMaxDecodedSize));
  std::vector<std::byte> out(static_cast<std::size_t>(size));
  const std::size_t got = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  if (ZSTD_isError(got)) return Err(fmt::format("zstd: {}", ZSTD_getErrorName(got)));
  if (got != out.size())
    return Err(fmt::format("decompressed {} bytes, the frame declares {}", got, out.size()));
  return out;
}

}  // namespace

Result<std::vector<EopEntry>, std::string> decode_eop_table(std::span<const std::byte> compressed) {
  TRY_ASSIGN(const std::vector<std::byte> raw, decompress(compressed));
  if (raw.size() < ef::kHeaderSize)
    return Err(fmt::format("table of {} bytes is shorter than its header", raw.size()));
  if (std::memcmp(raw.data(), ef::kMagic.data(), ef::kMagic.size()) != 0)
    return Err(std::string("bad magic"));
  const auto version = le<std::uint32_t>(raw.data() + 8);
  if (version != ef::kVersion) return Err(fmt::format("unsupported version {}", version));
  // Widened to 64 bits so that the row offsets computed from it below cannot wrap in 32-bit
  // arithmetic.
  const std::uint64_t count = le<std::uint32_t>(raw.data() + 12);
  if (count == 0) return Err(std::string("table has no rows"));
  const std::size_t body = raw.size() - ef::kHeaderSize;
  // Both tests are needed: 50 bytes of rows give 50 / 20 = 2, which would match a count of 2, but
  // the remainder of 10 shows a truncated or extra row.
  if (body % ef::kRecordSize != 0 || body / ef::kRecordSize != count)
    return Err(
        fmt::format("header declares {} rows, the data holds {} bytes of rows", count, body));

  std::vector<EopEntry> table;
  table.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::byte* r = raw.data() + ef::kHeaderSize + i * ef::kRecordSize;
    const auto flags = le<std::uint32_t>(r + 16);
    if ((flags & ~ef::kFlagPredicted) != 0)
      return Err(fmt::format("row {} has unknown flags {:#x}", i, flags));
    EopEntry e{static_cast<double>(le<std::int32_t>(r)),
               le<std::int32_t>(r + 4) / ef::kPolePerArcsec,
               le<std::int32_t>(r + 8) / ef::kPolePerArcsec,
               le<std::int32_t>(r + 12) / ef::kDut1PerSecond, (flags & ef::kFlagPredicted) != 0};
    // The binary search in interpolate_eop depends on this order; equal dates are refused too,
    // since the search would pass over the earlier row.
    if (!table.empty() && e.mjd <= table.back().mjd)
      return Err(fmt::format("row {} (MJD {}) does not follow MJD {}", i, e.mjd, table.back().mjd));
    table.push_back(e);
  }
  return table;
}

Result<std::span<const EopEntry>, std::string> builtin_eop_table() {
  // Concurrent first callers block in call_once until decoded is set, so the pointer is non-null
  // at the check below.
  static std::once_flag once;
  static Result<std::vector<EopEntry>, std::string>* decoded = nullptr;
  std::call_once(once, [] {
    // Never destroyed: lookups may run during static destruction elsewhere.
    decoded =
        new Result<std::vector<EopEntry>, std::string>(decode_eop_table(embedded_eop_table()));
  });
  if (!decoded->has_value())
    return Err(fmt::format("built-in Earth-orientation table: {}", decoded->error()));
  return std::span<const EopEntry>(decoded->value());
}

EopValues interpolate_eop(std::span<const EopEntry> table, double mjd) {
  // Finds the first row strictly later than mjd, so a date equal to a row's own makes that row lo
  // with h = 0 and returns its values unchanged.
  const auto above = std::upper_bound(table.begin(), table.end(), mjd,
                                      [](double m, const EopEntry& e) { return m < e.mjd; });
  const EopEntry* e;
  if (above == table.begin()) {
    e = &table.front();
  } else if (above == table.end()) {
    e = &table.back();
  } else {
    const EopEntry& lo = *(above - 1);
    const EopEntry& hi = *above;
    const double h = std::clamp((mjd - lo.mjd) / (hi.mjd - lo.mjd), 0.0, 1.0);
    // A leap second between the entries makes UT1-UTC jump by a whole
    // second at the end of the earlier day; interpolating across the jump
    // would smear it over the day, so the step is taken out of the later
    // value.
    const double step = std::round(hi.dut1 - lo.dut1);
    // With lo.dut1 = -0.410 and hi.dut1 = 0.588 the difference 0.998 rounds to a step of 1,
    // hi_dut1 becomes -0.412, and halfway between the rows the result is -0.411.
    const double hi_dut1 = hi.dut1 - step;
    return {lo.xp + (hi.xp - lo.xp) * h, lo.yp + (hi.yp - lo.yp) * h,
            lo.dut1 + (hi_dut1 - lo.dut1) * h};
  }
  return {e->xp, e->yp, e->dut1};
}

Result<EopValues, std::string> eop_at(double mjd) {
  // The range is tested before the table is fetched, so dates outside it get an answer even when
  // decoding fails. Both end dates themselves are looked up in the table.
  if (mjd < kEopFirstMjd) return kEopBefore;
  if (mjd > kEopLastMjd) return kEopAfter;
  TRY_ASSIGN(const std::span<const EopEntry> table, builtin_eop_table());
  return interpolate_eop(table, mjd);
}

}  // namespace tessaryl::measures
