/*
 * Turns an image into a single-precision FITS file: fits_header builds the 80-character cards from
 * the coordinates, beam and observation data, and pixel_source wraps the raster of any image kind
 * behind block-wise fill functions. tofits obtains both before it opens the output, so an image
 * that cannot be described or read at all leaves the target untouched. It then writes header,
 * pixels and padding through one callback of an atomic write. Pixels pass through in flat raster
 * order, at most kBlockPixels at a time, and the sources keep alive the tables, locks or buffers
 * they read from.
 */
#include "core/images/fits_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <shared_mutex>
#include <system_error>

#include "core/base/huge_pages.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/images/image_writer.hpp"
#include "core/quanta/calendar.hpp"
#include "core/tsm/cell_copy.hpp"
#include "core/writable/litter.hpp"

namespace tessaryl::images {

using record::ArrayKind;
using record::ArrayValue;
using record::RecordValue;
using record::TableRecord;

namespace card {

namespace {

// Fills up to 80 characters but never cuts, so a caller whose text can grow must check the length
// itself, as text() does.
std::string pad(std::string s) {
  if (s.size() < 80) s.append(80 - s.size(), ' ');
  return s;
}

// The keyword takes columns 1 to 8, "= " columns 9 and 10, and the value is right-aligned to end
// in column 30. A value longer than 20 characters is not cut; it runs on past column 30.
std::string value_card(std::string_view keyword, std::string_view value) {
  return pad(fmt::format("{:<8}= {:>20}", keyword, value));
}

}  // namespace

Result<std::string, std::string> logical(std::string_view keyword, bool value) {
  return value_card(keyword, value ? "T" : "F");
}

Result<std::string, std::string> integer(std::string_view keyword, std::int64_t value) {
  return value_card(keyword, fmt::format("{}", value));
}

Result<std::string, std::string> real(std::string_view keyword, double value) {
  // Infinity and NaN have no form in a numeric card, and the text handling below would turn them
  // into something like "inf.0".
  if (!std::isfinite(value))
    return Err(fmt::format("{}: {} is not a finite number", keyword, value));
  std::string s = fmt::format("{}", value);  // shortest round-trip form
  // Splits at the exponent so that the decimal point goes into the mantissa and the exponent
  // letter becomes a capital E: 1e-05 becomes "1.0E-05", 3 becomes "3.0" and 0.25 stays as it is.
  std::size_t e = s.find('e');
  std::string mant = s.substr(0, e), exp = e == std::string::npos ? "" : s.substr(e + 1);
  if (mant.find('.') == std::string::npos) mant += ".0";
  std::string out = exp.empty() ? mant : mant + "E" + exp;
  return value_card(keyword, out);
}

Result<std::string, std::string> text(std::string_view keyword, std::string_view value) {
  std::string quoted;
  // The range check accepts printable ASCII only. A quote inside the value is doubled, which is
  // how FITS escapes it, so O'Neil is stored as O''Neil.
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
      return Err(fmt::format("{}: the value holds a character FITS cannot store", keyword));
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  // Short strings are blank-filled to eight characters inside the quotes, so Hz becomes 'Hz      '
  // and an empty value becomes eight blanks.
  if (quoted.size() < 8) quoted.append(8 - quoted.size(), ' ');
  std::string s = fmt::format("{:<8}= '{}'", keyword, quoted);
  // Keyword, "= " and the two quotes use 12 columns, which leaves 68 for the value, counted after
  // its quotes were doubled. A longer value is refused instead of truncated.
  if (s.size() > 80) return Err(fmt::format("{}: the value is too long for a FITS card", keyword));
  return pad(std::move(s));
}

}  // namespace card

namespace {

// Strips NULs and blanks from the end only; a string of nothing but padding comes back empty and
// so counts as "not given" in spectral_type.
std::string trim_nul(std::string s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

// The CTYPE and CUNIT of a spectral coordinate: the world type and unit the
// coordinate carries (from the FITS file or the coords record it was read
// from), FREQ/Hz when it carries none; a unit alone decides the type.
std::pair<std::string, std::string> spectral_type(const PerAxis& p) {
  const std::string ctype = trim_nul(p.spectral_type);
  std::string unit = trim_nul(p.unit);
  for (std::string_view t : {"VRAD", "VOPT", "VELO", "FELO", "ZOPT", "WAVE", "AWAV", "FREQ"}) {
    // A prefix match, so a type with a suffix such as "VELO-LSR" is accepted and returned as the
    // bare "VELO".
    if (ctype.rfind(t, 0) != 0) continue;
    // A missing unit gets the natural one of the type: Hz for FREQ, m for the wavelengths, m/s for
    // the velocities, and none for ZOPT, which is a ratio.
    if (unit.empty())
      unit = t == "FREQ" ? "Hz" : t == "ZOPT" ? "" : t == "WAVE" || t == "AWAV" ? "m" : "m/s";
    return {std::string(t), unit};
  }
  // No known type from here on, so the unit decides: "km/s" gives VRAD, "GHz" gives FREQ, "nm"
  // gives WAVE. An unrecognised unit is kept and labelled FREQ.
  if (unit.empty()) unit = "Hz";
  if (unit.find("/s") != std::string::npos) return {"VRAD", unit};
  if (unit.find("Hz") != std::string::npos) return {"FREQ", unit};
  if (unit == "m" || unit == "cm" || unit == "mm" || unit == "um" || unit == "nm" ||
      unit == "Angstrom")
    return {"WAVE", unit};
  return {"FREQ", unit};
}

// Degrees for an angle in radians: of the doubles that the FITS reader
// turns into exactly `rad` again (degrees times the radians per degree), the
// one with the shortest text, so that a value read from FITS is written back
// as it was; the plain quotient when none does.
double degrees_of(double rad) {
  const double per_deg = *radians_per("deg");
  // The division can be off in the last bit, so multiplying q back need not give `rad`; its
  // neighbours are tried for that reason.
  const double q = rad / per_deg;
  double best = q;
  std::size_t best_len = std::string::npos;
  double y = q;
  // Starts two representable doubles below q; the next loop then walks five candidates, from q-2
  // to q+2 steps.
  for (int i = 0; i < 2; ++i) y = std::nextafter(y, -HUGE_VAL);
  for (int i = 0; i < 5; ++i, y = std::nextafter(y, HUGE_VAL)) {
    if (y * per_deg != rad) continue;
    const std::size_t len = fmt::format("{}", y).size();
    // The shortest text wins, and among equal lengths the candidate nearest the plain quotient.
    // best_len starts at the largest value, so the first candidate that converts back exactly is
    // always taken.
    if (len < best_len || (len == best_len && std::abs(y - q) < std::abs(best - q))) {
      best = y;
      best_len = len;
    }
  }
  return best;
}

// Longitude and latitude CTYPE stems and the frame cards of a direction.
struct Frame {
  // An empty radesys means that the frame is already expressed by the CTYPE stems; fits_header
  // then writes neither RADESYS nor EQUINOX.
  std::string lon, lat, radesys;
  std::optional<double> equinox;
};

Frame frame_of(const Direction& d) {
  if (d.system == "GALACTIC") return {"GLON", "GLAT", "", std::nullopt};
  if (d.system == "ECLIPTIC") return {"ELON", "ELAT", "", std::nullopt};
  if (d.system == "SUPERGAL" || d.system == "SUPERGALACTIC")
    return {"SLON", "SLAT", "", std::nullopt};
  if (d.system == "ICRS") return {"RA", "DEC", "ICRS", std::nullopt};
  if (d.system == "B1950") return {"RA", "DEC", "FK4", 1950.0};
  // Every system not matched above ends here and is written as FK5 with equinox 2000.
  return {"RA", "DEC", "FK5", 2000.0};
}

std::string celestial_ctype(const std::string& stem, const std::string& projection) {
  // The stem is dashed out to four characters before the separator, so that the projection code
  // starts at the sixth: RA with SIN gives "RA---SIN", GLON with SIN gives "GLON-SIN".
  std::string s = stem;
  while (s.size() < 4) s += '-';
  return s + "-" + projection;
}

// Quantity `field` of a beam record in degrees, when it holds a Double value.
Result<std::optional<double>, ImageError> beam_degrees(const TableRecord& beam, const char* field,
                                                       const char* default_unit) {
  const RecordValue* v = beam.get(field);
  // A field that is absent or not of the expected form is not an error: the empty optional makes
  // fits_header leave out that beam card. A unit that cannot be converted is an error.
  if (!v || !v->record()) return std::optional<double>{};
  const RecordValue* value = v->record()->get("value");
  const double* x = value ? value->get_if<double>() : nullptr;
  if (!x) return std::optional<double>{};
  const RecordValue* u = v->record()->get("unit");
  // The default applies when the record names no unit; a major axis of 3600 with no unit is read
  // as arcsec and comes out as 1 degree.
  const std::string unit = u && u->string() ? *u->string() : default_unit;
  auto r = angle_to_radians(unit, *x);
  if (!r) return Err(ImageError(r.error()));
  return std::optional<double>(degrees_of(*r));
}

// An MJD as a DATE-OBS value, "YYYY-MM-DDThh:mm:ss.ssssss", rounded to the
// microsecond.
std::string iso_date(double mjd) {
  constexpr std::int64_t kDay = 86400000000;
  // floor, not truncation, keeps the time of day non-negative before MJD 0: -0.25 splits into day
  // -1 and 0.75 of a day, which is 18:00.
  const double day = std::floor(mjd);
  std::int64_t us = std::llround((mjd - day) * 86400e6);
  std::int64_t days = static_cast<std::int64_t>(day);
  // Rounding can lift the last half microsecond of a day to a full 86400 seconds. Without the
  // carry the time would read 24:00:00 instead of midnight of the next day.
  if (us >= kDay) {
    us -= kDay;
    ++days;
  }
  const quanta::YearMonthDay ymd = quanta::mjd_ymd(static_cast<double>(days));
  // The microseconds of the day are split by division: MJD 51544.5 leaves 43200000000, which gives
  // hour 12 and the text 2000-01-01T12:00:00.000000.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", ymd.year, ymd.month, ymd.day,
                     us / 3600000000, us / 60000000 % 60, us / 1000000 % 60, us % 1000000);
}

}  // namespace

Result<std::vector<std::string>, ImageError> fits_header(const Image& image) {
  const std::string path = image.path();
  const std::vector<std::uint64_t> shape = image.shape();
  const CoordinateSystem& cs = image.coordsys();
  const std::size_t n = shape.size();
  // Axis numbers of the coordinates index arrays of length n below, so the two counts must agree
  // before anything else is built.
  if (cs.naxes != n)
    return Err(ImageError::general(
        path, fmt::format("the coordinate system has {} axes, the image {}", cs.naxes, n)));
  std::vector<std::string> cards;
  std::string failure;
  // Collects cards and remembers only the first failure, so the many calls below need no check of
  // their own. The failure is tested once, before the cards are returned; until then the list may
  // lack cards.
  auto add = [&](Result<std::string, std::string> c) {
    if (!c) {
      if (failure.empty()) failure = c.error();
      return;
    }
    cards.push_back(std::move(*c));
  };
  // FITS fixes the order of the opening cards: SIMPLE, BITPIX, NAXIS, then NAXIS1 to NAXISn.
  // BITPIX -32 declares the 32-bit floats that tofits writes.
  add(card::logical("SIMPLE", true));
  add(card::integer("BITPIX", -32));
  add(card::integer("NAXIS", static_cast<std::int64_t>(n)));
  // The shape lists the slowest axis first while FITS counts from the fastest, hence the reversal:
  // a shape of {4, 100, 200} gives NAXIS1 = 200, NAXIS2 = 100 and NAXIS3 = 4. The coordinate axes
  // are already in FITS order, 0-based.
  for (std::size_t k = 0; k < n; ++k)
    add(card::integer(fmt::format("NAXIS{}", k + 1), static_cast<std::int64_t>(shape[n - 1 - k])));
  add(card::logical("EXTEND", true));

  // The linear transform, FITS axes 1-based: only entries off the identity.
  std::vector<std::vector<double>> pc(n, std::vector<double>(n, 0.0));
  for (std::size_t k = 0; k < n; ++k) pc[k][k] = 1.0;
  std::optional<Frame> frame;
  // Marks axes whose cards are written. The first coordinate to claim an axis keeps it, which
  // prevents duplicate CTYPE, CRVAL and similar cards.
  std::vector<bool> owned(n, false);
  for (const Coordinate& c : cs.coordinates) {
    if (const auto* d = std::get_if<Direction>(&c)) {
      if (d->lon_axis >= n || d->lat_axis >= n || owned[d->lon_axis] || owned[d->lat_axis])
        continue;
      const Frame f = frame_of(*d);
      // A header has room for one celestial frame, so the first accepted direction supplies
      // RADESYS and EQUINOX.
      if (!frame) frame = f;
      for (int i = 0; i < 2; ++i) {
        const std::size_t ax = i == 0 ? d->lon_axis : d->lat_axis;
        owned[ax] = true;
        // Reference value and increment may come in any angle unit that angle_to_radians knows;
        // they go through radians so that both are written in degrees, matching the fixed CUNIT.
        auto crval = angle_to_radians(d->units[i], d->crval[i]);
        auto cdelt = angle_to_radians(d->units[i], d->cdelt[i]);
        if (!crval) return Err(ImageError(crval.error()));
        if (!cdelt) return Err(ImageError(cdelt.error()));
        const std::size_t k = ax + 1;
        add(card::text(fmt::format("CTYPE{}", k),
                       celestial_ctype(i == 0 ? f.lon : f.lat, d->projection)));
        add(card::real(fmt::format("CRVAL{}", k), degrees_of(*crval)));
        add(card::real(fmt::format("CDELT{}", k), degrees_of(*cdelt)));
        // Reference pixels are 0-based here and 1-based in FITS, so 127 is written as 128.0.
        add(card::real(fmt::format("CRPIX{}", k), d->crpix[i] + 1.0));
        add(card::text(fmt::format("CUNIT{}", k), "deg"));
      }
      // The four entries are stored row by row, longitude first. They land at the rows and columns
      // of the actual axes, which need not be neighbours.
      pc[d->lon_axis][d->lon_axis] = d->pc[0];
      pc[d->lon_axis][d->lat_axis] = d->pc[1];
      pc[d->lat_axis][d->lon_axis] = d->pc[2];
      pc[d->lat_axis][d->lat_axis] = d->pc[3];
    } else {
      const auto& p = std::get<PerAxis>(c);
      for (std::size_t j = 0; j < p.pixel_axes.size(); ++j) {
        const std::size_t ax = p.pixel_axes[j];
        if (ax >= n || owned[ax]) continue;
        // An axis lacking any of the three values gets no cards and stays unclaimed, so a later
        // coordinate may still describe it.
        if (j >= p.crval.size() || j >= p.crpix.size() || j >= p.cdelt.size()) continue;
        owned[ax] = true;
        std::string ctype, cunit;
        if (p.name.rfind("stokes", 0) == 0) {
          ctype = "STOKES";
        } else if (p.name.rfind("spectral", 0) == 0) {
          std::tie(ctype, cunit) = spectral_type(p);
        } else {
          ctype = fmt::format("LINEAR{}", ax);
        }
        const std::size_t k = ax + 1;
        add(card::text(fmt::format("CTYPE{}", k), ctype));
        add(card::real(fmt::format("CRVAL{}", k), p.crval[j]));
        add(card::real(fmt::format("CDELT{}", k), p.cdelt[j]));
        add(card::real(fmt::format("CRPIX{}", k), p.crpix[j] + 1.0));
        add(card::text(fmt::format("CUNIT{}", k), cunit));
        // These coordinates touch only the diagonal; a missing entry leaves the 1 set at the
        // start.
        if (j < p.pc.size()) pc[ax][ax] = p.pc[j];
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // FITS readers take absent PCi_j cards as the identity matrix, so an unrotated image writes
      // none.
      if (pc[i][j] != (i == j ? 1.0 : 0.0))
        add(card::real(fmt::format("PC{}_{}", i + 1, j + 1), pc[i][j]));
    }
  }
  if (frame && !frame->radesys.empty()) {
    add(card::text("RADESYS", frame->radesys));
    if (frame->equinox) add(card::real("EQUINOX", *frame->equinox));
  }

  // Rest frequency and reference frame have one card each in the header, so the loop stops after
  // the first spectral coordinate, even if that one supplies neither.
  for (const Coordinate& c : cs.coordinates) {
    const auto* p = std::get_if<PerAxis>(&c);
    if (!p || !p->name.starts_with("spectral")) continue;
    if (p->restfreq > 0) add(card::real("RESTFRQ", p->restfreq));
    if (const std::string specsys = specsys_of(p->frame); !specsys.empty())
      add(card::text("SPECSYS", specsys));
    break;
  }
  if (!cs.obs.telescope.empty()) add(card::text("TELESCOP", cs.obs.telescope));
  if (!cs.obs.observer.empty()) add(card::text("OBSERVER", cs.obs.observer));
  // The bounds fall in the years 2 and 9998, which keeps the year within the four digits of
  // iso_date. A NaN date fails both comparisons and is left out as well.
  if (cs.obs.date_mjd && *cs.obs.date_mjd > -678000.0 && *cs.obs.date_mjd < 2973000.0) {
    add(card::text("DATE-OBS", iso_date(*cs.obs.date_mjd)));
    if (cs.obs.date_refer != "UTC") add(card::text("TIMESYS", cs.obs.date_refer));
  }

  const ImageMeta meta = ImageMeta::from_image(image);
  if (!meta.unit.empty()) add(card::text("BUNIT", meta.unit));
  const TableRecord info = image.imageinfo();
  if (const RecordValue* b = info.get("restoringbeam"); b && b->record()) {
    TRY_ASSIGN(auto bmaj, beam_degrees(*b->record(), "major", "arcsec"));
    TRY_ASSIGN(auto bmin, beam_degrees(*b->record(), "minor", "arcsec"));
    TRY_ASSIGN(auto bpa, beam_degrees(*b->record(), "positionangle", "deg"));
    if (bmaj) add(card::real("BMAJ", *bmaj));
    if (bmin) add(card::real("BMIN", *bmin));
    if (bpa) add(card::real("BPA", *bpa));
  }
  // The message carries the keyword from the card function, for example "cannot write FITS card
  // CRVAL3: inf is not a finite number".
  if (!failure.empty())
    return Err(ImageError::general(path, fmt::format("cannot write FITS card {}", failure)));
  return cards;
}

namespace {

// Pixels per block of the export: 4 MiB of output.
constexpr std::uint64_t kBlockPixels = tsm::kCellCopyChunk / 4;

// Pixels [first, first + out.size()) of the raster in flat order as native
// floats, or, for a source marked big-endian, as the big-endian bytes of
// those floats.
using FillBlock =
    std::function<Result<void, ImageError>(std::uint64_t first, std::span<float> out)>;
// Valid flags (0 or 1) of pixels [first, first + out.size()).
using FillMask =
    std::function<Result<void, ImageError>(std::uint64_t first, std::span<std::uint8_t> out)>;

// The functions hold what they read from.
struct PixelSource {
  FillBlock fill;
  // Tells tofits not to swap the bytes again. The one source that sets it has no mask, and this
  // must stay so: tofits stores its NaN in native order and relies on the later swap.
  bool big_endian = false;
  FillMask mask;  // none when every pixel is valid
};

ImageError not_numeric(const std::string& path) {
  return ImageError::general(path, "only numeric rasters export to FITS");
}

template <class T>
void to_floats(const T* in, std::span<float> out) {
  // The output span sets the count. The narrowing rounds: the integer 16777217 has no float and
  // becomes 16777216.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(in[i]);
}

// A raster held in memory, of any numeric kind.
Result<FillBlock, ImageError> memory_blocks(std::shared_ptr<const ArrayValue> raster,
                                            const std::string& path) {
  // Rejects kinds without a single real value per pixel up front, because the fill function below
  // would silently leave the output unset for them.
  switch (raster->data.kind()) {
    case ArrayKind::Bool:
    case ArrayKind::Complex:
    case ArrayKind::DComplex:
    case ArrayKind::String:
      return Err(not_numeric(path));
    default:
      break;
  }
  // The captured shared pointer keeps the raster alive as long as the function is.
  return FillBlock([raster](std::uint64_t first, std::span<float> out) -> Result<void, ImageError> {
    std::visit(
        [&](const auto& v) {
          using T = typename std::decay_t<decltype(v)>::value_type;
          // The test is made at compile time, since a vector<bool> has no data() pointer to its
          // elements.
          if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
            to_floats(v.data() + first, out);
        },
        raster->data.items);
    return {};
  });
}

FillMask memory_mask(std::shared_ptr<const ArrayValue> mask) {
  return [mask](std::uint64_t first, std::span<std::uint8_t> out) -> Result<void, ImageError> {
    const std::vector<bool>& valid = mask->data.as<bool>();
    // The flags are packed bits, so they are unpacked one by one into bytes.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = valid[first + i];
    return {};
  };
}

// FITS pixels: unscaled 32-bit floats as they are stored; all others
// decoded, rounded to float, and NaN (blank) pixels written as the one NaN
// of a masked pixel.
PixelSource fits_blocks(std::shared_ptr<const FitsImage> fits) {
  PixelSource src;
  // Stored bytes are copied without decoding, four per pixel, so pixel 10 starts at byte 40 of the
  // data. NaN bit patterns pass through unchanged on this path.
  if (fits->stored_bytes_are_values() && fits->layout().bitpix == -32) {
    src.big_endian = true;
    src.fill = [fits](std::uint64_t first, std::span<float> out) {
      return fits->read_stored(first * 4, std::as_writable_bytes(out));
    };
  } else {
    // One scratch buffer of doubles serves all calls, so a call must not ask for more than
    // kBlockPixels and two calls must not overlap in time.
    auto wide = std::make_shared<std::vector<double>>(
        static_cast<std::size_t>(std::min(fits->layout().pixels, kBlockPixels)));
    src.fill = [fits, wide](std::uint64_t first, std::span<float> out) -> Result<void, ImageError> {
      const std::span<double> values(wide->data(), out.size());
      TRY(fits->decode_range(first, std::as_writable_bytes(values)));
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::isnan(values[i]) ? std::numeric_limits<float>::quiet_NaN()
                                       : static_cast<float>(values[i]);
      return {};
    };
  }
  return src;
}

// Zero stands for a type that cannot be exported; table_blocks turns it into an error.
std::uint64_t element_bytes(record::DataType type) {
  switch (type) {
    case record::DataType::Char:  // read as UChar, as cells of Char are
    case record::DataType::UChar:
      return 1;
    case record::DataType::Short:
    case record::DataType::UShort:
      return 2;
    case record::DataType::Int:
    case record::DataType::UInt:
    case record::DataType::Float:
      return 4;
    case record::DataType::Int64:
    case record::DataType::Double:
      return 8;
    default:
      return 0;
  }
}

// A tiled cell read a block at a time, with what keeps it readable: the
// table and the read side of its flush gate, so that no flush of this
// process changes the tile file meanwhile.
struct TiledRead {
  // Members are destroyed in reverse order: the reader goes first, then the lock, and last the
  // table that the lock was taken from.
  std::shared_ptr<const table::Table> table;
  std::shared_lock<flushgate::Gate> gate;
  std::optional<tsm::CellPlacement> place;
  std::optional<tsm::CellReader> reader;
  std::vector<std::byte> buffer;
};

// The cell of `column` of `t` (of `shape`) read from its tile file; none
// when it does not lie there as tiled_cell wants it.
Result<std::shared_ptr<TiledRead>, ImageError> tiled_read(std::shared_ptr<const table::Table> t,
                                                          std::size_t column,
                                                          std::span<const std::uint64_t> shape,
                                                          std::uint64_t width, bool bools,
                                                          const std::string& path) {
  auto r = std::make_shared<TiledRead>();
  // The lock comes before the lookup, so the placement found and the bytes read later belong to
  // the same state of the tile file.
  r->gate = t->read_guard();
  const tsm::TsmFile* file = nullptr;
  r->place = tiled_cell(*t, column, shape, file);
  // A null pointer is a successful answer meaning "not readable this way", and the caller falls
  // back to reading the whole array. The lock is released with r.
  if (!r->place) return std::shared_ptr<TiledRead>();
  auto reader = tsm::CellReader::open(*file, *r->place, width, bools);
  if (!reader)
    return Err(
        ImageError::general(path, fmt::format("cannot read the pixels: {}", reader.error())));
  r->reader.emplace(std::move(*reader));
  r->table = std::move(t);
  return r;
}

// An image table's raster from its tile file when it lies there, else read
// whole.
Result<PixelSource, ImageError> table_blocks(const Image& image, const TableImage& t) {
  PixelSource src;
  const record::DataType type = t.table->desc().columns[t.raster_column].data_type;
  const std::uint64_t width = element_bytes(type);
  if (width == 0) return Err(not_numeric(t.path));
  TRY_ASSIGN(std::shared_ptr<TiledRead> r,
             tiled_read(t.table, t.raster_column, t.shape, width, false, t.path));
  if (r) {
    // Floats are read straight into the caller's span; other types need room for one block of raw
    // elements first, 8 MiB for Double.
    if (type != record::DataType::Float)
      r->buffer.resize(
          static_cast<std::size_t>(std::min(r->reader->elements(), kBlockPixels) * width));
    src.fill = [r, type](std::uint64_t first, std::span<float> out) -> Result<void, ImageError> {
      if (type == record::DataType::Float) {
        r->reader->read(first, std::as_writable_bytes(out));
        return {};
      }
      // The buffer holds one block at most, so `out` must not be longer than kBlockPixels; tofits
      // keeps to that.
      const std::span<std::byte> raw(r->buffer.data(), out.size() * r->reader->width());
      r->reader->read(first, raw);
      auto convert = [&](auto tag) {
        using T = decltype(tag);
        for (std::size_t i = 0; i < out.size(); ++i) {
          T v;
          // Copies the bytes instead of casting the pointer, which avoids alignment and aliasing
          // trouble. The tag argument only carries the type.
          std::memcpy(&v, raw.data() + i * sizeof(T), sizeof(T));
          out[i] = static_cast<float>(v);
        }
      };
      switch (type) {
        case record::DataType::Char:
        case record::DataType::UChar:
          convert(std::uint8_t{});
          break;
        case record::DataType::Short:
          convert(std::int16_t{});
          break;
        case record::DataType::UShort:
          convert(std::uint16_t{});
          break;
        case record::DataType::Int:
          convert(std::int32_t{});
          break;
        case record::DataType::UInt:
          convert(std::uint32_t{});
          break;
        case record::DataType::Int64:
          convert(std::int64_t{});
          break;
        // Double is the one type left here, since unsupported types were refused by the width test
        // and Float returned early.
        default:
          convert(double{});
          break;
      }
      return {};
    };
  } else {
    // The fallback holds the complete raster in memory for the whole export.
    TRY_ASSIGN(ArrayValue raster, image.getdata());
    auto held = std::make_shared<const ArrayValue>(std::move(raster));
    TRY_ASSIGN(src.fill, memory_blocks(held, t.path));
  }
  // No mask name means that all pixels are valid; src.mask stays empty and tofits skips the
  // masking step.
  if (t.mask_name.empty()) return src;
  TRY_ASSIGN(MaskTable mask, open_mask_table(t.mask_table, t.shape, t.path));
  // The mask takes the same two routes as the raster, independently of it: one may be read by
  // tiles while the other is loaded whole.
  TRY_ASSIGN(std::shared_ptr<TiledRead> m,
             tiled_read(mask.table, mask.column, t.shape, 1, true, t.mask_table));
  if (m) {
    src.mask = [m](std::uint64_t first, std::span<std::uint8_t> out) -> Result<void, ImageError> {
      m->reader->read(first, std::as_writable_bytes(out));
      return {};
    };
  } else {
    TRY_ASSIGN(ArrayValue flags, read_mask_table(t.mask_table, t.shape, t.path));
    src.mask = memory_mask(std::make_shared<const ArrayValue>(std::move(flags)));
  }
  return src;
}

Result<PixelSource, ImageError> pixel_source(const Image& image) {
  if (const auto* t = std::get_if<TableImage>(&image.kind())) return table_blocks(image, *t);
  if (const auto* f = std::get_if<FitsImageInfo>(&image.kind())) return fits_blocks(f->fits);
  const MemoryImage& m = std::get<MemoryImage>(image.kind());
  // The raster and mask are shared with the image, which outlives the export.
  std::shared_ptr<const ArrayValue> data(std::shared_ptr<const void>(), &m.data);
  PixelSource src;
  TRY_ASSIGN(src.fill, memory_blocks(data, ""));
  if (m.mask) {
    // memory_mask indexes the flags by pixel number without a bounds check, so the element counts
    // have to match here.
    if (m.mask->data.kind() != ArrayKind::Bool || m.mask->data.size() != m.data.data.size())
      return Err(ImageError::general("", "the mask and the raster differ in size"));
    src.mask =
        memory_mask(std::shared_ptr<const ArrayValue>(std::shared_ptr<const void>(), &*m.mask));
  }
  return src;
}

}  // namespace

Result<void, ImageError> tofits(const Image& image, const std::string& out) {
  TRY_ASSIGN(std::vector<std::string> cards, fits_header(image));
  std::string header;
  header.reserve((cards.size() + 1) * 80 + 2880);
  for (const std::string& c : cards) header += c;
  header += fmt::format("{:<80}", "END");
  // The header must fill whole 2880-byte blocks, 36 cards each, and is padded with blanks. 30
  // cards and END make 2480 bytes, so 400 are added; the outer remainder yields 0 when the block
  // is already full.
  header.append((2880 - header.size() % 2880) % 2880, ' ');

  TRY_ASSIGN(PixelSource source, pixel_source(image));
  std::uint64_t pixels = 1;
  for (std::uint64_t n : image.shape()) pixels *= n;
  // The product over no axes would be 1, but an image without axes has no data.
  if (image.shape().empty()) pixels = 0;

  struct stat st {};
  if (::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Err(ImageError::general(out, "cannot create FITS: the path is a directory"));
  table::sweep_stale_temporaries(out);

  // The header, then the data a block at a time: converted, masked pixels
  // set to NaN (the blank of floating-point FITS), byte-swapped to
  // big-endian and written, the kernel starting to write each part out
  // behind the next so that the sync before the rename finds little left.
  std::optional<ImageError> failure;
  // Set once the callback runs, that is, once there is a file to write to; it chooses between the
  // two messages at the end.
  bool created = false;
  const datafile::WriteContent write = [&](int fd) -> Result<void, SysError> {
    created = true;
    tsm::CellOut sink(fd, 0);
    auto put = [&](std::span<const std::byte> bytes) -> Result<void, SysError> {
      if (auto w = sink.write(bytes); !w) return Err(SysError::from_text(w.error()));
      return ok;
    };
    TRY(put(std::as_bytes(std::span(header))));
    // Zero for an image without pixels; then nothing is allocated and the loop does not run.
    const std::size_t block = static_cast<std::size_t>(std::min(pixels, kBlockPixels));
    std::unique_ptr<unsigned char[], HugeDeleter> storage;
    std::vector<std::uint8_t> valid;
    if (block > 0) storage = huge_bytes(block * 4);
    if (source.mask) valid.resize(block);
    for (std::uint64_t first = 0; first < pixels;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(pixels - first, block));
      const std::span<float> values(reinterpret_cast<float*>(storage.get()), n);
      if (auto f = source.fill(first, values); !f) {
        failure = std::move(f).error();
        return Err(SysError::from_text(failure->message()));
      }
      if (source.mask) {
        if (auto f = source.mask(first, std::span(valid.data(), n)); !f) {
          failure = std::move(f).error();
          return Err(SysError::from_text(failure->message()));
        }
        // Done before the byte swap, so that the NaN is swapped along with the other values.
        for (std::size_t i = 0; i < n; ++i) {
          if (!valid[i]) values[i] = std::numeric_limits<float>::quiet_NaN();
        }
      }
      if (!source.big_endian) {
        auto* words = reinterpret_cast<std::uint32_t*>(storage.get());
        // Swaps in place: 1.0f is 0x3F800000, and on a little-endian host it then lies in the file
        // as the bytes 3F 80 00 00.
        for (std::size_t i = 0; i < n; ++i) words[i] = __builtin_bswap32(words[i]);
      }
      TRY(put(std::as_bytes(values)));
      first += n;
    }
    // The data also ends on a block boundary, but with zero bytes rather than blanks. 1000 pixels
    // are 4000 bytes, 1120 into the second 2880-byte block, so 1760 zeros follow.
    const std::vector<std::byte> padding((kFitsBlock - pixels * 4 % kFitsBlock) % kFitsBlock);
    TRY(put(padding));
    sink.finish();
    return ok;
  };
  if (auto written = datafile::write_atomic(out, write, datafile::Durability::Fsync); !written) {
    // A read failure is reported as itself; without this it would appear as a write error on the
    // output path.
    if (failure) return Err(std::move(*failure));
    const std::string_view what = created ? "FITS write" : "cannot create FITS";
    return Err(ImageError::general(out, fmt::format("{}: {}", what, written.error().message())));
  }
  return {};
}

}  // namespace tessaryl::images
