#include "core/images/fits_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <filesystem>
#include <memory>
#include <numbers>
#include <system_error>

#include "core/base/huge_pages.hpp"
#include "core/images/image_writer.hpp"
#include "core/quanta/calendar.hpp"

namespace tessaryl::images {

namespace fs = std::filesystem;
using record::ArrayKind;
using record::ArrayValue;
using record::RecordValue;
using record::TableRecord;

namespace card {

namespace {

std::string pad(std::string s) {
  if (s.size() < 80) s.append(80 - s.size(), ' ');
  return s;
}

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
  if (!std::isfinite(value))
    return Err(fmt::format("{}: {} is not a finite number", keyword, value));
  std::string s = fmt::format("{}", value);  // shortest round-trip form
  std::size_t e = s.find('e');
  std::string mant = s.substr(0, e), exp = e == std::string::npos ? "" : s.substr(e + 1);
  if (mant.find('.') == std::string::npos) mant += ".0";
  std::string out = exp.empty() ? mant : mant + "E" + exp;
  return value_card(keyword, out);
}

Result<std::string, std::string> text(std::string_view keyword, std::string_view value) {
  std::string quoted;
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
      return Err(fmt::format("{}: the value holds a character FITS cannot store", keyword));
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  if (quoted.size() < 8) quoted.append(8 - quoted.size(), ' ');
  std::string s = fmt::format("{:<8}= '{}'", keyword, quoted);
  if (s.size() > 80)
    return Err(fmt::format("{}: the value is too long for a FITS card", keyword));
  return pad(std::move(s));
}

}  // namespace card

namespace {

std::atomic<unsigned long> g_seq{0};

std::string errno_text(int code) { return std::generic_category().message(code); }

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
    if (ctype.rfind(t, 0) != 0) continue;
    if (unit.empty()) unit = t == "FREQ" ? "Hz" : t == "ZOPT" ? "" : t == "WAVE" || t == "AWAV" ? "m" : "m/s";
    return {std::string(t), unit};
  }
  if (unit.empty()) unit = "Hz";
  if (unit.find("/s") != std::string::npos) return {"VRAD", unit};
  if (unit.find("Hz") != std::string::npos) return {"FREQ", unit};
  if (unit == "m" || unit == "cm" || unit == "mm" || unit == "um" || unit == "nm" || unit == "Angstrom")
    return {"WAVE", unit};
  return {"FREQ", unit};
}

// Degrees for an angle in radians: of the doubles that the FITS reader
// turns into exactly `rad` again (degrees times the radians per degree), the
// one with the shortest text, so that a value read from FITS is written back
// as it was; the plain quotient when none does.
double degrees_of(double rad) {
  const double per_deg = *radians_per("deg");
  const double q = rad / per_deg;
  double best = q;
  std::size_t best_len = std::string::npos;
  double y = q;
  for (int i = 0; i < 2; ++i) y = std::nextafter(y, -HUGE_VAL);
  for (int i = 0; i < 5; ++i, y = std::nextafter(y, HUGE_VAL)) {
    if (y * per_deg != rad) continue;
    const std::size_t len = fmt::format("{}", y).size();
    if (len < best_len || (len == best_len && std::abs(y - q) < std::abs(best - q))) {
      best = y;
      best_len = len;
    }
  }
  return best;
}

// Longitude and latitude CTYPE stems and the frame cards of a direction.
struct Frame {
  std::string lon, lat, radesys;
  std::optional<double> equinox;
};

Frame frame_of(const Direction& d) {
  if (d.system == "GALACTIC") return {"GLON", "GLAT", "", std::nullopt};
  if (d.system == "ECLIPTIC") return {"ELON", "ELAT", "", std::nullopt};
  if (d.system == "SUPERGAL" || d.system == "SUPERGALACTIC") return {"SLON", "SLAT", "", std::nullopt};
  if (d.system == "ICRS") return {"RA", "DEC", "ICRS", std::nullopt};
  if (d.system == "B1950") return {"RA", "DEC", "FK4", 1950.0};
  return {"RA", "DEC", "FK5", 2000.0};
}

std::string celestial_ctype(const std::string& stem, const std::string& projection) {
  std::string s = stem;
  while (s.size() < 4) s += '-';
  return s + "-" + projection;
}

// Quantity `field` of a beam record in degrees, when it holds a Double value.
Result<std::optional<double>, ImageError> beam_degrees(const TableRecord& beam, const char* field,
                                                       const char* default_unit) {
  const RecordValue* v = beam.get(field);
  if (!v || !v->record()) return std::optional<double>{};
  const RecordValue* value = v->record()->get("value");
  const double* x = value ? value->get_if<double>() : nullptr;
  if (!x) return std::optional<double>{};
  const RecordValue* u = v->record()->get("unit");
  const std::string unit = u && u->string() ? *u->string() : default_unit;
  auto r = angle_to_radians(unit, *x);
  if (!r) return Err(ImageError(r.error()));
  return std::optional<double>(degrees_of(*r));
}

// An MJD as a DATE-OBS value, "YYYY-MM-DDThh:mm:ss.ssssss", rounded to the
// microsecond.
std::string iso_date(double mjd) {
  constexpr std::int64_t kDay = 86400000000;
  const double day = std::floor(mjd);
  std::int64_t us = std::llround((mjd - day) * 86400e6);
  std::int64_t days = static_cast<std::int64_t>(day);
  if (us >= kDay) {
    us -= kDay;
    ++days;
  }
  const quanta::YearMonthDay ymd = quanta::mjd_ymd(static_cast<double>(days));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", ymd.year, ymd.month, ymd.day,
                     us / 3600000000, us / 60000000 % 60, us / 1000000 % 60, us % 1000000);
}

}  // namespace

Result<std::vector<std::string>, ImageError> fits_header(const Image& image) {
  const std::string path = image.path();
  const std::vector<std::uint64_t> shape = image.shape();
  const CoordinateSystem& cs = image.coordsys();
  const std::size_t n = shape.size();
  if (cs.naxes != n)
    return Err(ImageError::general(
        path, fmt::format("the coordinate system has {} axes, the image {}", cs.naxes, n)));
  std::vector<std::string> cards;
  std::string failure;
  auto add = [&](Result<std::string, std::string> c) {
    if (!c) {
      if (failure.empty()) failure = c.error();
      return;
    }
    cards.push_back(std::move(*c));
  };
  add(card::logical("SIMPLE", true));
  add(card::integer("BITPIX", -32));
  add(card::integer("NAXIS", static_cast<std::int64_t>(n)));
  for (std::size_t k = 0; k < n; ++k)
    add(card::integer(fmt::format("NAXIS{}", k + 1), static_cast<std::int64_t>(shape[n - 1 - k])));
  add(card::logical("EXTEND", true));

  // The linear transform, FITS axes 1-based: only entries off the identity.
  std::vector<std::vector<double>> pc(n, std::vector<double>(n, 0.0));
  for (std::size_t k = 0; k < n; ++k) pc[k][k] = 1.0;
  std::optional<Frame> frame;
  std::vector<bool> owned(n, false);
  for (const Coordinate& c : cs.coordinates) {
    if (const auto* d = std::get_if<Direction>(&c)) {
      if (d->lon_axis >= n || d->lat_axis >= n || owned[d->lon_axis] || owned[d->lat_axis]) continue;
      const Frame f = frame_of(*d);
      if (!frame) frame = f;
      for (int i = 0; i < 2; ++i) {
        const std::size_t ax = i == 0 ? d->lon_axis : d->lat_axis;
        owned[ax] = true;
        auto crval = angle_to_radians(d->units[i], d->crval[i]);
        auto cdelt = angle_to_radians(d->units[i], d->cdelt[i]);
        if (!crval) return Err(ImageError(crval.error()));
        if (!cdelt) return Err(ImageError(cdelt.error()));
        const std::size_t k = ax + 1;
        add(card::text(fmt::format("CTYPE{}", k), celestial_ctype(i == 0 ? f.lon : f.lat, d->projection)));
        add(card::real(fmt::format("CRVAL{}", k), degrees_of(*crval)));
        add(card::real(fmt::format("CDELT{}", k), degrees_of(*cdelt)));
        add(card::real(fmt::format("CRPIX{}", k), d->crpix[i] + 1.0));
        add(card::text(fmt::format("CUNIT{}", k), "deg"));
      }
      pc[d->lon_axis][d->lon_axis] = d->pc[0];
      pc[d->lon_axis][d->lat_axis] = d->pc[1];
      pc[d->lat_axis][d->lon_axis] = d->pc[2];
      pc[d->lat_axis][d->lat_axis] = d->pc[3];
    } else {
      const auto& p = std::get<PerAxis>(c);
      for (std::size_t j = 0; j < p.pixel_axes.size(); ++j) {
        const std::size_t ax = p.pixel_axes[j];
        if (ax >= n || owned[ax]) continue;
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
        if (j < p.pc.size()) pc[ax][ax] = p.pc[j];
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (pc[i][j] != (i == j ? 1.0 : 0.0)) add(card::real(fmt::format("PC{}_{}", i + 1, j + 1), pc[i][j]));
    }
  }
  if (frame && !frame->radesys.empty()) {
    add(card::text("RADESYS", frame->radesys));
    if (frame->equinox) add(card::real("EQUINOX", *frame->equinox));
  }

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
  if (!failure.empty()) return Err(ImageError::general(path, fmt::format("cannot write FITS card {}", failure)));
  return cards;
}

Result<void, ImageError> tofits(const Image& image, const std::string& out) {
  const std::string path = image.path();
  TRY_ASSIGN(std::vector<std::string> cards, fits_header(image));
  std::string header;
  header.reserve((cards.size() + 1) * 80 + 2880);
  for (const std::string& c : cards) header += c;
  header += fmt::format("{:<80}", "END");
  header.append((2880 - header.size() % 2880) % 2880, ' ');

  // The data part: the raster as big-endian 32-bit floats. Unscaled float
  // FITS pixels are read straight into the output buffer.
  // Every byte of the buffer is written below. From the huge-page pool: a
  // raster of up to 16 MiB gets back pages already faulted in.
  std::unique_ptr<unsigned char[], HugeDeleter> encoded;
  const unsigned char* data = nullptr;
  std::size_t data_bytes = 0;
  if (const auto* f = std::get_if<FitsImageInfo>(&image.kind());
      f && f->fits->pixel_type() == PixelType::Float32) {
    data_bytes = f->fits->layout().pixels * 4;
    encoded = huge_bytes(data_bytes);
    TRY(f->fits->decode_into(std::span<std::byte>(reinterpret_cast<std::byte*>(encoded.get()), data_bytes)));
    for (std::size_t i = 0; i < data_bytes; i += 4) {
      std::uint32_t v;
      std::memcpy(&v, encoded.get() + i, 4);
      v = __builtin_bswap32(v);
      std::memcpy(encoded.get() + i, &v, 4);
    }
    data = encoded.get();
  } else {
    TRY_ASSIGN(ArrayValue raster, image.getdata());
    switch (raster.data.kind()) {
      case ArrayKind::Bool:
      case ArrayKind::Complex:
      case ArrayKind::DComplex:
      case ArrayKind::String:
        return Err(ImageError::general(path, "only numeric rasters export to FITS"));
      default:
        break;
    }
    if (raster.data.kind() != ArrayKind::Float) raster = coerce_float(raster);
    std::vector<float>& values = raster.data.as<float>();
    // Masked pixels are written as NaN, the blank of floating-point FITS.
    TRY_ASSIGN(std::optional<ArrayValue> mask, image.getmask());
    if (mask) {
      const std::vector<bool>& valid = mask->data.as<bool>();
      if (valid.size() != values.size())
        return Err(ImageError::general(path, "the mask and the raster differ in size"));
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (!valid[i]) values[i] = std::numeric_limits<float>::quiet_NaN();
      }
    }
    data_bytes = values.size() * 4;
    encoded = huge_bytes(data_bytes);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint32_t be = __builtin_bswap32(std::bit_cast<std::uint32_t>(values[i]));
      std::memcpy(encoded.get() + 4 * i, &be, 4);
    }
    data = encoded.get();
  }
  const std::string padding((2880 - data_bytes % 2880) % 2880, '\0');

  const fs::path target(out);
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Err(ImageError::general(out, "cannot create FITS: the path is a directory"));
  const fs::path temp = target.parent_path() / fmt::format(".{}.tessaryl-new-{}-{}", target.filename().native(),
                                                           ::getpid(), ++g_seq);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Err(ImageError::general(out, fmt::format("cannot create FITS: {}", errno_text(errno))));
  auto write_all = [&](const void* p, std::size_t len) -> int {
    const char* c = static_cast<const char*>(p);
    while (len > 0) {
      const ssize_t w = ::write(fd, c, len);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      c += w;
      len -= static_cast<std::size_t>(w);
    }
    return 0;
  };
  int code = write_all(header.data(), header.size());
  if (code == 0 && data_bytes > 0) code = write_all(data, data_bytes);
  if (code == 0) code = write_all(padding.data(), padding.size());
  // No fsync: like other FITS writers the file is left to the page cache;
  // the rename still never shows a partly written file to readers.
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), target.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return Err(ImageError::general(out, fmt::format("FITS write: {}", errno_text(code))));
  }
  return {};
}

}  // namespace tessaryl::images
