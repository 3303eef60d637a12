#include "core/record/element_cast.hpp"

#include <cmath>
#include <limits>

namespace tessaryl::record {

std::uint64_t truncated_low_bits(double x) {
  if (!std::isfinite(x)) return 0;
  constexpr double k2to63 = 0x1p63;
  constexpr double k2to64 = 0x1p64;
  double t = std::trunc(x);
  if (t < -k2to63 || t >= k2to63) {
    // Beyond 2^63 every double is a multiple of 2^11: the remainder and the
    // step back into the signed range are exact.
    t = std::fmod(t, k2to64);
    if (t >= k2to63) {
      t -= k2to64;
    } else if (t < -k2to63) {
      t += k2to64;
    }
  }
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(t));
}

float narrow_to_float(double x) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (!(std::fabs(x) > kMax)) return static_cast<float>(x);  // NaN too
  // Halfway between the largest float and 2^128: from there on the nearest
  // value (ties to even) is infinity.
  constexpr double kHalfway = 0x1p128 - 0x1p103;
  const float magnitude = std::fabs(x) < kHalfway ? std::numeric_limits<float>::max()
                                                  : std::numeric_limits<float>::infinity();
  return std::signbit(x) ? -magnitude : magnitude;
}

}  // namespace tessaryl::record
