#include "core/images/coordinates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/base/debug_text.hpp"
#include "core/quanta/unit.hpp"

namespace tessaryl::images {

using record::ArrayValue;
using record::RecordValue;
using record::TableRecord;

CoordError CoordError::unsupported_projection(std::string_view projection) {
  return {Kind::UnsupportedProjection,
          fmt::format("unsupported direction projection {} (SIN is implemented)",
                      debug::quote(projection))};
}

CoordError CoordError::bad_field(std::string_view path, std::string_view expected) {
  return {Kind::BadField, fmt::format("coordinate record field {}: expected {}", path, expected)};
}

CoordError CoordError::outside_hemisphere(double r) {
  return {Kind::OutsideHemisphere,
          fmt::format("world coordinate is outside the projection hemisphere (r = {:.6f})", r)};
}

CoordError CoordError::vector_length(std::uint64_t length, std::uint64_t naxes) {
  return {Kind::VectorLength,
          fmt::format("pixel/world vector length {}, image has {} axes", length, naxes)};
}

CoordError CoordError::bad_unit(std::string_view unit) {
  return {Kind::BadUnit, fmt::format("{} is not an angle unit", debug::quote(unit))};
}

const std::string& coordinate_name(const Coordinate& c) {
  return std::visit([](const auto& x) -> const std::string& { return x.name; }, c);
}

std::optional<std::vector<double>> f64s(const RecordValue& value) {
  using Storage = RecordValue::Storage;
  const Storage& s = value.storage();
  if (auto* v = std::get_if<std::int32_t>(&s)) return std::vector<double>{double(*v)};
  if (auto* v = std::get_if<std::int64_t>(&s)) return std::vector<double>{double(*v)};
  if (auto* v = std::get_if<float>(&s)) return std::vector<double>{double(*v)};
  if (auto* v = std::get_if<double>(&s)) return std::vector<double>{*v};
  const ArrayValue* a = value.array();
  if (!a) return std::nullopt;
  return std::visit(
      [](const auto& items) -> std::optional<std::vector<double>> {
        using T = typename std::decay_t<decltype(items)>::value_type;
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return std::vector<double>(items.begin(), items.end());
        } else {
          return std::nullopt;
        }
      },
      a->data.items);
}

Result<double, CoordError> radians_per(std::string_view unit) {
  const std::string_view u = quanta::trim_space(unit);
  // Spellings of image records that the unit parser does not know.
  std::string_view name = u;
  if (u == "degree" || u == "degrees") name = "deg";
  if (u == "'") name = "arcmin";
  if (u == "\"") name = "arcsec";
  if (name.empty()) return Err(CoordError::bad_unit(unit));
  auto parsed = quanta::parse_unit(name);
  constexpr quanta::Exponents kRad{0, 0, 0, 0, 0, 0, 0, 1};
  if (!parsed || parsed->exponents != kRad || !std::isfinite(parsed->factor))
    return Err(CoordError::bad_unit(unit));
  return parsed->factor;
}

Result<double, CoordError> angle_to_radians(std::string_view unit, double value) {
  TRY_ASSIGN(const double f, radians_per(unit));
  return value * f;
}

std::string stokes_letters(std::int64_t code) {
  static constexpr std::array<std::string_view, 4> kPositive{"I", "Q", "U", "V"};
  static constexpr std::array<std::string_view, 8> kNegative{"RR", "LL", "RL", "LR",
                                                             "XX", "YY", "XY", "YX"};
  if (code >= 1 && code <= 4) return std::string(kPositive[code - 1]);
  if (code <= -1 && code >= -8) return std::string(kNegative[-code - 1]);
  return fmt::format("S{}", code);
}

std::span<const std::string_view> standard_stokes() {
  static constexpr std::array<std::string_view, 32> kStandard{
      "I",         "Q",         "U",      "V",      "RR",      "RL",      "LR",       "LL",
      "XX",        "XY",        "YX",     "YY",     "RX",      "RY",      "LX",       "LY",
      "XR",        "XL",        "YR",     "YL",     "PP",      "PQ",      "QP",       "QQ",
      "RCircular", "LCircular", "Linear", "Ptotal", "Plinear", "PFtotal", "PFlinear", "Pangle"};
  return kStandard;
}

namespace {

constexpr std::array<std::string_view, 4> kPrefixes{"direction", "stokes", "spectral", "linear"};

// The number after `prefix` in a field name: unsigned decimal, one leading
// "+" allowed; none when the name does not have that form.
std::optional<std::uint64_t> numbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::size_t to_axis(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

std::optional<std::string> text_field(const TableRecord& r, std::string_view name) {
  const RecordValue* v = r.get(name);
  if (!v || !v->string()) return std::nullopt;
  std::string s = *v->string();
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::optional<std::vector<double>> numbers(const TableRecord& r, std::string_view name) {
  const RecordValue* v = r.get(name);
  if (!v) return std::nullopt;
  return f64s(*v);
}

std::optional<std::vector<std::string>> texts(const TableRecord& r, std::string_view name) {
  const RecordValue* v = r.get(name);
  if (!v || !v->array()) return std::nullopt;
  auto* s = std::get_if<std::vector<std::string>>(&v->array()->data.items);
  if (!s) return std::nullopt;
  return *s;
}

Result<Direction, CoordError> direction_from(const std::string& name, const TableRecord& sub,
                                             const std::vector<std::size_t>& pixelmap) {
  auto crval = numbers(sub, "crval");
  if (!crval) return Err(CoordError::bad_field(name + ".crval", "a numeric array"));
  auto crpix = numbers(sub, "crpix").value_or(std::vector<double>{0, 0});
  auto cdelt = numbers(sub, "cdelt");
  if (!cdelt) return Err(CoordError::bad_field(name + ".cdelt", "a numeric array"));
  Direction d;
  d.name = name;
  d.projection = text_field(sub, "projection").value_or("SIN");
  if (d.projection != "SIN") return Err(CoordError::unsupported_projection(d.projection));
  if (auto pc = numbers(sub, "pc"); pc && pc->size() == 4) std::copy_n(pc->begin(), 4, d.pc.begin());
  if (crval->size() < 2 || cdelt->size() < 2)
    return Err(CoordError::bad_field(name + ".crval/cdelt", "two values (long, lat)"));
  d.crval = {(*crval)[0], (*crval)[1]};
  d.cdelt = {(*cdelt)[0], (*cdelt)[1]};
  if (const RecordValue* u = sub.get("units"); u && u->array()) {
    if (auto* s = std::get_if<std::vector<std::string>>(&u->array()->data.items)) {
      d.units = {s->size() > 0 ? (*s)[0] : "rad", s->size() > 1 ? (*s)[1] : "rad"};
    }
  }
  // Checked here so that a bad unit fails the open, not the first transform.
  for (const std::string& u : d.units) TRY(radians_per(u));
  d.system = text_field(sub, "system").value_or("");
  d.crpix = {crpix.size() > 0 ? crpix[0] : 0.0, crpix.size() > 1 ? crpix[1] : 0.0};
  d.lon_axis = pixelmap.empty() ? 0 : pixelmap[0];
  d.lat_axis = pixelmap.size() < 2 ? 1 : pixelmap[1];
  return d;
}

Result<PerAxis, CoordError> per_axis_from(const std::string& name, const TableRecord& sub,
                                          const std::vector<std::size_t>& pixelmap) {
  PerAxis p;
  p.name = name;
  auto crval = numbers(sub, "crval");
  auto cdelt = numbers(sub, "cdelt");
  std::optional<std::vector<double>> crpix, pc;
  if (crval && cdelt) {
    crpix = numbers(sub, "crpix");
    pc = numbers(sub, "pc");
  } else {
    const RecordValue* wv = sub.get("wcs");
    if (!wv || !wv->record())
      return Err(CoordError::bad_field(name + ".crval", "a numeric array or a wcs sub-record"));
    const TableRecord& wcs = *wv->record();
    crval = numbers(wcs, "crval").value_or(std::vector<double>{});
    crpix = numbers(wcs, "crpix").value_or(std::vector<double>{});
    cdelt = numbers(wcs, "cdelt").value_or(std::vector<double>{});
    pc = numbers(wcs, "pc").value_or(std::vector<double>{1.0});
  }
  const std::size_t n = crval->size();
  p.crval = std::move(*crval);
  p.crpix = crpix && crpix->size() == n ? std::move(*crpix) : std::vector<double>(n, 0.0);
  p.cdelt = cdelt->size() == n ? std::move(*cdelt) : std::vector<double>(n, 1.0);
  p.pc = pc && pc->size() == n ? std::move(*pc) : std::vector<double>(n, 1.0);
  if (pixelmap.size() == n) {
    p.pixel_axes = pixelmap;
  } else {
    for (std::size_t i = 0; i < n; ++i) p.pixel_axes.push_back(i);
  }
  p.stokes = texts(sub, "stokes").value_or(std::vector<std::string>{});
  if (name.starts_with("spectral")) {
    p.unit = text_field(sub, "unit").value_or("");
    if (const RecordValue* wv = sub.get("wcs"); wv && wv->record())
      p.spectral_type = text_field(*wv->record(), "ctype").value_or("");
    if (auto f = numbers(sub, "restfreq"); f && !f->empty()) p.restfreq = f->front();
    p.frame = text_field(sub, "system").value_or("");
  }
  return p;
}

// The observation fields of a coords record; what is missing stays unknown.
ObsInfo obs_from(const TableRecord& record) {
  ObsInfo obs;
  obs.telescope = text_field(record, "telescope").value_or("");
  obs.observer = text_field(record, "observer").value_or("");
  const RecordValue* date = record.get("obsdate");
  const TableRecord* epoch = date ? date->record() : nullptr;
  const RecordValue* m0 = epoch ? epoch->get("m0") : nullptr;
  const TableRecord* q = m0 ? m0->record() : nullptr;
  const auto refer = epoch ? text_field(*epoch, "refer") : std::nullopt;
  const auto value = q ? numbers(*q, "value") : std::nullopt;
  const auto unit = q ? text_field(*q, "unit") : std::nullopt;
  // An unknown date is stored as LAST 0.
  if (refer && *refer != "LAST" && value && value->size() == 1 && unit &&
      (*unit == "d" || *unit == "s")) {
    obs.date_mjd = *unit == "d" ? value->front() : value->front() / 86400.0;
    obs.date_refer = *refer;
  }
  return obs;
}

// The SIN deprojection of intermediate coordinates (x, y) in radians about
// the reference direction (a0, d0).
Result<std::pair<double, double>, CoordError> sin_to_world(double x, double y, double a0,
                                                           double d0) {
  const double r2 = x * x + y * y;
  if (!(r2 < 1)) return Err(CoordError::outside_hemisphere(std::sqrt(r2)));
  const double h = std::sqrt(1 - r2);
  const double s = std::clamp(y * std::cos(d0) + h * std::sin(d0), -1.0, 1.0);
  return std::pair{a0 + std::atan2(x, h * std::cos(d0) - y * std::sin(d0)), std::asin(s)};
}

Result<void, CoordError> check_axes(const Coordinate& c, std::size_t naxes) {
  std::size_t top = 0;
  if (auto* d = std::get_if<Direction>(&c)) {
    top = std::max(d->lon_axis, d->lat_axis);
  } else {
    for (std::size_t a : std::get<PerAxis>(c).pixel_axes) {
      if (a >= naxes) return Err(CoordError::vector_length(std::uint64_t(a) + 1, naxes));
    }
    return ok;
  }
  if (top >= naxes) return Err(CoordError::vector_length(std::uint64_t(top) + 1, naxes));
  return ok;
}

}  // namespace

Result<CoordinateSystem, CoordError> from_record(const TableRecord& record, std::size_t naxes) {
  struct Entry {
    std::string_view prefix;
    std::uint64_t number;
    const TableRecord* sub;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < record.desc.fields.size() && i < record.values.size(); ++i) {
    const std::string& field = record.desc.fields[i].name;
    for (std::string_view prefix : kPrefixes) {
      auto n = numbered(field, prefix);
      if (!n) continue;
      const RecordValue* first = record.get(field);
      if (first && first->record()) entries.push_back({prefix, *n, first->record()});
      break;
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.number < b.number; });
  CoordinateSystem cs;
  cs.naxes = naxes;
  for (const Entry& e : entries) {
    const std::string name = fmt::format("{}{}", e.prefix, e.number);
    std::vector<std::size_t> pixelmap;
    if (const RecordValue* pm = record.get(fmt::format("pixelmap{}", e.number))) {
      if (auto v = f64s(*pm)) {
        for (double x : *v) pixelmap.push_back(to_axis(x));
      }
    }
    if (e.prefix == "direction") {
      TRY_ASSIGN(Direction d, direction_from(name, *e.sub, pixelmap));
      cs.coordinates.emplace_back(std::move(d));
    } else {
      TRY_ASSIGN(PerAxis p, per_axis_from(name, *e.sub, pixelmap));
      cs.coordinates.emplace_back(std::move(p));
    }
  }
  cs.obs = obs_from(record);
  cs.source_record = record;
  return cs;
}

CoordinateSystem default_for(std::span<const std::uint64_t> shape) {
  CoordinateSystem cs;
  const std::size_t n = shape.size();
  cs.naxes = n;
  if (n == 0) return cs;
  auto single = [](std::string name, double crval, double crpix, double cdelt, std::size_t axis) {
    PerAxis p;
    p.name = std::move(name);
    p.crval = {crval};
    p.crpix = {crpix};
    p.cdelt = {cdelt};
    p.pc = {1.0};
    p.pixel_axes = {axis};
    if (p.name.starts_with("spectral")) {
      p.spectral_type = "FREQ";
      p.unit = "Hz";
      p.frame = "LSRK";
    }
    return p;
  };
  if (n == 1) {
    cs.coordinates.emplace_back(single("spectral0", 1.415e9, 0, 1000, 0));
    return cs;
  }
  Direction d;
  d.name = "direction0";
  d.system = "J2000";
  d.projection = "SIN";
  d.units = {"'", "'"};
  d.crpix = {double(shape[n - 1] / 2), double(shape[n - 2] / 2)};
  d.cdelt = {-1, 1};
  cs.coordinates.emplace_back(std::move(d));
  for (std::size_t k = 2; k < n; ++k) {
    const std::uint64_t length = shape[n - 1 - k];
    const std::span<const std::string_view> stokes = standard_stokes();
    if (k == 2 && length <= stokes.size()) {
      // One Stokes type per pixel, numbered from 1 like the standard order.
      PerAxis s = single("stokes1", 1, 0, 1, 2);
      s.stokes.assign(stokes.begin(), stokes.begin() + std::max<std::uint64_t>(length, 1));
      cs.coordinates.emplace_back(std::move(s));
    } else if (k == 2) {
      cs.coordinates.emplace_back(single("linear1", 0, double(length / 2), 1, k));
    } else if (k == 3) {
      cs.coordinates.emplace_back(single("spectral2", 1.415e9, 1, 1000, 3));
    } else {
      cs.coordinates.emplace_back(
          single(fmt::format("linear{}", k - 1), 0, double(length / 2), 1, k));
    }
  }
  return cs;
}

Result<std::vector<double>, CoordError> CoordinateSystem::to_world(
    std::span<const double> pixel) const {
  if (pixel.size() != naxes) return Err(CoordError::vector_length(pixel.size(), naxes));
  std::vector<double> world(naxes, 0.0);
  for (const Coordinate& c : coordinates) {
    TRY(check_axes(c, naxes));
    if (auto* p = std::get_if<PerAxis>(&c)) {
      for (std::size_t i = 0; i < p->pixel_axes.size(); ++i) {
        const std::size_t a = p->pixel_axes[i];
        world[a] = p->crval[i] + (pixel[a] - p->crpix[i]) * p->cdelt[i] * p->pc[i];
      }
      continue;
    }
    const Direction& d = std::get<Direction>(c);
    TRY_ASSIGN(const double ulon, radians_per(d.units[0]));
    TRY_ASSIGN(const double ulat, radians_per(d.units[1]));
    const double d0 = pixel[d.lon_axis] - d.crpix[0];
    const double d1 = pixel[d.lat_axis] - d.crpix[1];
    const double x = d.cdelt[0] * ulon * (d.pc[0] * d0 + d.pc[1] * d1);
    const double y = d.cdelt[1] * ulat * (d.pc[2] * d0 + d.pc[3] * d1);
    TRY_ASSIGN(const auto w, sin_to_world(x, y, d.crval[0] * ulon, d.crval[1] * ulat));
    world[d.lon_axis] = w.first;
    world[d.lat_axis] = w.second;
  }
  return world;
}

Result<std::vector<double>, CoordError> CoordinateSystem::to_pixel(
    std::span<const double> world) const {
  if (world.size() != naxes) return Err(CoordError::vector_length(world.size(), naxes));
  std::vector<double> pixel(naxes, 0.0);
  for (const Coordinate& c : coordinates) {
    TRY(check_axes(c, naxes));
    if (auto* p = std::get_if<PerAxis>(&c)) {
      for (std::size_t i = 0; i < p->pixel_axes.size(); ++i) {
        const std::size_t a = p->pixel_axes[i];
        pixel[a] = (world[a] - p->crval[i]) / (p->cdelt[i] * p->pc[i]) + p->crpix[i];
      }
      continue;
    }
    const Direction& d = std::get<Direction>(c);
    TRY_ASSIGN(const double ulon, radians_per(d.units[0]));
    TRY_ASSIGN(const double ulat, radians_per(d.units[1]));
    const double a0 = d.crval[0] * ulon, d0 = d.crval[1] * ulat;
    const double a = world[d.lon_axis], dl = world[d.lat_axis];
    const double cos_theta =
        std::sin(d0) * std::sin(dl) + std::cos(d0) * std::cos(dl) * std::cos(a - a0);
    if (!(cos_theta > 0)) return Err(CoordError::outside_hemisphere(dl));
    const double det = d.pc[0] * d.pc[3] - d.pc[1] * d.pc[2];
    if (!(std::abs(det) >= std::numeric_limits<double>::min()))
      return Err(CoordError::bad_field("direction.pc", "an invertible 2x2 matrix"));
    // Intermediate coordinates, then undo the increments and the PC matrix.
    const double x = std::cos(dl) * std::sin(a - a0) / (d.cdelt[0] * ulon);
    const double y = (std::cos(d0) * std::sin(dl) - std::sin(d0) * std::cos(dl) * std::cos(a - a0)) /
                     (d.cdelt[1] * ulat);
    pixel[d.lon_axis] = (x * d.pc[3] - y * d.pc[1]) / det + d.crpix[0];
    pixel[d.lat_axis] = (y * d.pc[0] - x * d.pc[2]) / det + d.crpix[1];
  }
  return pixel;
}

}  // namespace tessaryl::images
