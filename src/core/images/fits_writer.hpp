// FITS export: an image of any kind written as a single primary HDU of
// 32-bit IEEE floats, its header describing the image's own coordinates
// (axis types, units, reference frame, PC matrix) and restoring beam. The
// pixels go from the image's storage to the file a few MiB at a time, so
// the memory taken does not grow with the image. The file is written under
// a temporary sibling, synced and renamed over the target, so a failure or
// a kill leaves the old file, also when it is the one the image was opened
// from. Stateless.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/images/image.hpp"
#include "core/images/image_error.hpp"

namespace tessaryl::images {

// 80-byte FITS header cards. Values that FITS cannot hold (strings with
// non-printable characters or too long for one card, NaN and infinities)
// are refused with the reason text.
namespace card {
Result<std::string, std::string> logical(std::string_view keyword, bool value);
Result<std::string, std::string> integer(std::string_view keyword, std::int64_t value);
// Shortest text that reads back to the same double (at most 17 digits).
Result<std::string, std::string> real(std::string_view keyword, double value);
// Quotes inside the value are doubled.
Result<std::string, std::string> text(std::string_view keyword, std::string_view value);
}  // namespace card

// The header cards (without END) for `image`.
Result<std::vector<std::string>, ImageError> fits_header(const Image& image);

// Writes `image` as the FITS file `path` (absolute): the header, then the
// raster in flat order as big-endian floats (integers and doubles rounded
// to float, masked pixels NaN), read from an image table's tile file, a FITS
// file or memory a block at a time; only a raster that lies in no tile file
// is read whole first.
Result<void, ImageError> tofits(const Image& image, const std::string& path);

}  // namespace tessaryl::images
