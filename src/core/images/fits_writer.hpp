// FITS export: an image of any kind written as a single primary HDU of
// 32-bit IEEE floats, its header describing the image's own coordinates
// (axis types, units, reference frame, PC matrix) and restoring beam. The
// file is written under a temporary sibling and renamed over the target, so
// a failure leaves the old file, also when it is the one the image was
// opened from. Stateless.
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

// Writes `image` as the FITS file `path` (absolute).
Result<void, ImageError> tofits(const Image& image, const std::string& path);

}  // namespace tessaryl::images
