/*
 * Builds the image layer's own errors, each a kind for code to branch on and a finished message
 * for people. The text is made at once, so the views passed in need not outlive the call, and an
 * offset or reason survives only inside it.
 */
#include "core/images/image_error.hpp"

#include <fmt/format.h>

namespace tessaryl::images {

ImageError ImageError::no_such_image(std::string_view path) {
  return {Kind::NoSuchImage,
          fmt::format("{}: no such image (not an image table directory or a FITS file)", path)};
}

ImageError ImageError::fits_io(std::string_view path, std::string_view text) {
  return {Kind::FitsIo, fmt::format("{}: {}", path, text)};
}

ImageError ImageError::not_fits(std::string_view path, std::string_view reason) {
  return {Kind::NotFits, fmt::format("{}: not a FITS file ({})", path, reason)};
}

ImageError ImageError::malformed_card(std::string_view path, std::uint64_t offset,
                                      std::string_view reason) {
  return {Kind::MalformedCard,
          fmt::format("{}: malformed card at byte {}: {}", path, offset, reason)};
}

ImageError ImageError::unsupported(std::string_view path, std::string_view reason) {
  return {Kind::Unsupported, fmt::format("{}: unsupported FITS feature: {}", path, reason)};
}

// The text has the same form as that of fits_io and general, so only the kind tells the three
// apart.
ImageError ImageError::fits_data(std::string_view path, std::string_view reason) {
  return {Kind::FitsData, fmt::format("{}: {}", path, reason)};
}

ImageError ImageError::general(std::string_view path, std::string_view message) {
  return {Kind::General, fmt::format("{}: {}", path, message)};
}

// For callers that know no path, such as check_putdata.
ImageError ImageError::general_nopath(std::string_view message) {
  return {Kind::General, std::string(message)};
}

ImageError ImageError::bad_shape(std::string_view path, std::string_view reason) {
  return {Kind::BadShape, fmt::format("{}: absurd image shape: {}", path, reason)};
}

}  // namespace tessaryl::images
