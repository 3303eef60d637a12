// The FITS reader: the primary header and data unit of a FITS file holding
// one n-dimensional image. The header is read, parsed and checked once at
// opening; pixels are read with positional reads and decoded on demand, or
// mapped privately for callers that read the stored values in place. An
// open FitsImage holds the file open, is immutable and may be read from any
// number of threads.
//
// Layout (big-endian throughout):
//   OFFSET          SIZE        MEANING
//   0               2880 x h    header: blocks of 36 cards of 80 ASCII bytes,
//                               the last block holding the END card
//   2880 x h        |BITPIX|/8  pixels, NAXIS1 fastest, two's complement
//                   x product   integers (8: unsigned bytes) or IEEE floats
// Card: bytes 0-7 keyword, 8-9 "= " when the card has a value, 10-79 the
// value and an optional "/ comment".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "core/images/coordinates.hpp"
#include "core/images/image_error.hpp"
#include "core/record/value.hpp"

namespace tessaryl::images {

inline constexpr std::size_t kFitsBlock = 2880;
inline constexpr std::size_t kFitsCard = 80;
inline constexpr std::int64_t kFitsMaxAxes = 20;

// A value text that is neither a string, a logical, an integer nor a float
// (free text, complex pairs): kept so that only the cards the image needs
// have to parse.
struct UnparsedCard {
  std::string reason;  // "bad integer {quoted}" or "bad float {quoted}"
  bool operator==(const UnparsedCard&) const = default;
};

// String (quotes removed), Logical, Int, Float, or a value that did not parse.
using CardValue = std::variant<std::string, bool, std::int64_t, double, UnparsedCard>;

struct HeaderCard {
  std::string keyword;
  std::optional<CardValue> value;
  std::uint64_t offset = 0;  // byte offset of the card in the file
};

// The parsed header: at most one card per keyword (the last one in the
// file), in the order of those last cards; COMMENT, HISTORY and blank
// keywords dropped. The typed lookups fail only for a card whose value did
// not parse; a card of another type counts as absent.
class FitsHeader {
 public:
  void add(HeaderCard card);
  // Drops the cards that later ones replaced. Call once after the last add.
  void finish();

  const std::vector<HeaderCard>& cards() const { return cards_; }
  const HeaderCard* find(std::string_view keyword) const;

  Result<std::optional<double>, ImageError> number(std::string_view keyword) const;
  Result<std::optional<std::string>, ImageError> text(std::string_view keyword) const;
  Result<std::optional<bool>, ImageError> logical(std::string_view keyword) const;
  Result<std::optional<double>, ImageError> axis_number(std::string_view prefix,
                                                        std::size_t axis) const;

  void set_path(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }

 private:
  Result<const CardValue*, ImageError> parsed(std::string_view keyword) const;

  std::string path_;
  std::vector<HeaderCard> cards_;
  std::vector<bool> replaced_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One card's value text (bytes 10-79) parsed by the FITS rules; none when
// the card has no value.
std::optional<CardValue> parse_card_value(std::string_view field);

struct ParsedHeader {
  FitsHeader header;
  std::uint64_t data_start = 0;  // end of the block holding END
};

// Splits the file's header into cards up to END. Fails as not a FITS file
// without "SIMPLE  =" at the start or without an END card in the file.
Result<ParsedHeader, ImageError> parse_header(std::span<const std::byte> file,
                                              std::string_view path);

// Where the pixels are and how to read them.
struct FitsLayout {
  std::vector<std::uint64_t> shape;  // NumPy order: NAXISn .. NAXIS1
  std::int32_t bitpix = -32;
  double bscale = 1.0;
  double bzero = 0.0;
  std::optional<std::int64_t> blank;  // integer data only
  std::uint64_t data_start = 0;
  std::uint64_t data_len = 0;
  std::uint64_t pixels = 0;  // product of the shape
};

// Checks the header of a primary image and locates its data in a file of
// `file_size` bytes: SIMPLE = T; no groups, extension, PCOUNT or GCOUNT
// other than 0 and 1; NAXIS 1..20; axis lengths whole numbers that fit 32
// bits with a product that fits 64; a supported BITPIX; the data inside the
// file.
Result<FitsLayout, ImageError> check_header(const FitsHeader& header, std::uint64_t data_start,
                                            std::uint64_t file_size);

// The coordinate system the WCS cards describe, with naxes = NAXIS. The
// celestial pair is found by CTYPE (RA/DEC, GLON/GLAT, ELON/ELAT,
// SLON/SLAT, in any order); PC, CD and CROTA2 are applied as FITS defines
// them; SIN is the only projection; RADESYS/EQUINOX decide J2000 or ICRS.
// Anything the model cannot represent is refused as an unsupported feature.
Result<CoordinateSystem, ImageError> from_fits(const FitsHeader& header, std::size_t naxes);

// The frequency frame a SPECSYS value names ("BARYCENT" gives "BARY",
// "SOURCE" "REST", ...; HELIOCEN is taken as BARY); empty for other values.
std::string spectral_frame(std::string_view specsys);
// The SPECSYS value of a frequency frame; empty for frames FITS does not name.
std::string specsys_of(std::string_view frame);

// The image information of the cards: imagetype, objectname and the
// restoring beam from BMAJ, BMIN, BPA (degrees).
Result<record::TableRecord, ImageError> fits_imageinfo(const FitsHeader& header);

enum class PixelType { Float32, Float64 };

// A private copy-on-write map of a FITS file's stored pixel bytes: writes
// change this map only, never the file. Unmapped when dropped.
class RawPixels {
 public:
  RawPixels(const RawPixels&) = delete;
  RawPixels& operator=(const RawPixels&) = delete;
  ~RawPixels();

  std::byte* data() { return static_cast<std::byte*>(base_) + skip_; }
  std::size_t size() const { return len_ - skip_; }

 private:
  friend class FitsImage;
  RawPixels(void* base, std::size_t len, std::size_t skip) : base_(base), len_(len), skip_(skip) {}
  void* base_;
  std::size_t len_;
  std::size_t skip_;  // from the page boundary to the first pixel
};

class FitsImage {
 public:
  static Result<std::shared_ptr<const FitsImage>, ImageError> open(const std::string& path);

  const std::string& path() const { return path_; }
  const FitsHeader& header() const { return header_; }
  const FitsLayout& layout() const { return layout_; }
  const CoordinateSystem& coordsys() const { return coordsys_; }
  const record::TableRecord& imageinfo() const { return imageinfo_; }
  // BUNIT as written; empty when absent.
  const std::string& bunit() const { return bunit_; }

  // Float32 for unscaled BITPIX -32 data, Float64 for everything else
  // (scaled values, integers with BLANK pixels as NaN).
  PixelType pixel_type() const;
  // Reads and decodes every pixel into `out`, native byte order: integers
  // scaled by BSCALE and BZERO with BLANK pixels NaN, floats scaled when
  // either is set. No allocation, no lock; safe to call with the
  // interpreter lock released. Fails when the file can no longer be read
  // or has been cut short since opening.
  // REQUIRES: out.size() == layout().pixels x (4 or 8 by pixel_type()).
  Result<void, ImageError> decode_into(std::span<std::byte> out) const;
  // decode_into of the pixels [first, first + n) into `out`, n being
  // out.size() / (4 or 8 by pixel_type()).
  // REQUIRES: first + n <= layout().pixels.
  Result<void, ImageError> decode_range(std::uint64_t first, std::span<std::byte> out) const;
  // Reads the stored pixel bytes [offset, offset + out.size()) of the data
  // region into `out`, as stored (big-endian). Fails as decode_into does.
  // REQUIRES: offset + out.size() <= layout().data_len.
  Result<void, ImageError> read_stored(std::uint64_t offset, std::span<std::byte> out) const;
  // The pixels as an array of shape layout().shape.
  Result<record::ArrayValue, ImageError> decode() const;

  // Whether the stored bytes are the pixel values themselves: floating-point
  // data without BSCALE or BZERO, big-endian IEEE values.
  bool stored_bytes_are_values() const;
  // The stored pixel bytes, mapped afresh from the file, for callers that
  // read big-endian values in place. REQUIRES: layout().data_len > 0.
  Result<std::unique_ptr<RawPixels>, ImageError> map_stored_pixels() const;

 private:
  FitsImage() = default;

  std::string path_;
  UniqueFd fd_;
  FitsHeader header_;
  FitsLayout layout_;
  CoordinateSystem coordsys_;
  record::TableRecord imageinfo_;
  std::string bunit_;
};

}  // namespace tessaryl::images
