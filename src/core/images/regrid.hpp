// Regridding: an image resampled onto another coordinate system. Each pixel
// of the new raster is taken through world coordinates to a position in the
// source, which is interpolated there multilinearly along the listed axes
// and sampled at the nearest pixel along the others. Stateless; the source
// is only read.
#pragma once

#include <cstdint>
#include <span>

#include "core/base/result.hpp"
#include "core/images/coordinates.hpp"
#include "core/images/image.hpp"
#include "core/images/image_error.hpp"

namespace tessaryl::images {

// At most this many distinct axes are interpolated (2^n corners a pixel).
inline constexpr std::size_t kMaxRegridAxes = 10;

// A new in-memory image of `outshape` (NumPy order) carrying `target` and
// the source's metadata. `axes` are NumPy axis numbers, any order, repeats
// allowed. Refused before any work: an outshape of another axis count or an
// absurd size, an axis out of range or too many axes, a target system whose
// axis count or world axes differ from the source's, a coordinate system
// with non-finite parameters, a source system that cannot map world
// positions back to pixels, and rasters that are not Float or Double.
// Pixels whose conversion fails, or that fall outside the source, are 0.
// `threads` 0 picks a count from the machine and the output size.
Result<Image, ImageError> regrid(const Image& source, std::span<const std::uint64_t> axes,
                                 const CoordinateSystem& target,
                                 std::span<const std::uint64_t> outshape,
                                 unsigned threads = 0);

}  // namespace tessaryl::images
