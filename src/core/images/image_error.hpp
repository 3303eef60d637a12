// ImageError: the error of the images layer (opening image tables and FITS
// files, reading their data), shown through its message. Wraps the table
// layer's and the coordinate systems' errors once. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/columnset/table_dat_error.hpp"
#include "core/images/coordinates.hpp"
#include "core/table/table_read_error.hpp"
#include "core/writable/write_table_error.hpp"

namespace tessaryl::images {

class ImageError {
 public:
  enum class Kind {
    NoSuchImage,    // "{path}: no such image (not an image table directory or a FITS file)"
    TableOpen,      // the table layer's open error
    TableRead,      // the table layer's read error
    FitsIo,         // "{path}: {system text}"
    NotFits,        // "{path}: not a FITS file ({reason})"
    MalformedCard,  // "{path}: malformed card at byte {offset}: {reason}"
    Unsupported,    // "{path}: unsupported FITS feature: {reason}"
    FitsData,       // "{path}: {reason}"
    Coord,          // the CoordError's message
    General,        // "{path}: {message}"
    BadShape,       // "{path}: absurd image shape: {reason}"
    TableWrite,     // the table layer's write error
  };

  ImageError(table::TableDatError e) : kind_(Kind::TableOpen), message_(e.message()) {}
  ImageError(table::TableReadError e) : kind_(Kind::TableRead), message_(e.message()) {}
  ImageError(table::WriteTableError e) : kind_(Kind::TableWrite), message_(e.message()) {}
  ImageError(CoordError e) : kind_(Kind::Coord), message_(e.message()) {}

  static ImageError no_such_image(std::string_view path);
  static ImageError fits_io(std::string_view path, std::string_view text);
  static ImageError not_fits(std::string_view path, std::string_view reason);
  static ImageError malformed_card(std::string_view path, std::uint64_t offset,
                                   std::string_view reason);
  static ImageError unsupported(std::string_view path, std::string_view reason);
  static ImageError fits_data(std::string_view path, std::string_view reason);
  static ImageError general(std::string_view path, std::string_view message);
  // A general error whose message carries no path.
  static ImageError general_nopath(std::string_view message);
  static ImageError bad_shape(std::string_view path, std::string_view reason);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const ImageError&) const = default;

 private:
  ImageError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace tessaryl::images
