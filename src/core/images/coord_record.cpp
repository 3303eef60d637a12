/*
 * Turns a coordinate system into a table record. A source record, when there is one, is copied as
 * the base; otherwise completed_record() builds one from the coordinates and the observation info,
 * giving each coordinate a subrecord and four numbered map fields, and filling in fixed defaults
 * for what is unknown. Either way to_record() then adds the image axes to the subrecords, which it
 * finds by coordinate name, so the names used while building must match those it looks up.
 */
#include "core/images/coord_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tessaryl::images {

using record::ArrayValue;
using record::RecordValue;
using record::TableRecord;

namespace {

// Without a shape the array has one dimension, as long as `items`; no items give shape {0}. A
// given shape must multiply out to the number of items, as {2, 2} does for four.
template <class T>
RecordValue array_of(std::vector<T> items, std::vector<std::uint32_t> shape = {}) {
  // The size has to be read here, before the next line moves the items away.
  if (shape.empty()) shape = {static_cast<std::uint32_t>(items.size())};
  return ArrayValue{std::move(shape), record::ArrayData(std::move(items))};
}

RecordValue ints(const std::vector<std::size_t>& axes) {
  std::vector<std::int32_t> v;
  for (std::size_t a : axes) v.push_back(static_cast<std::int32_t>(a));
  return array_of(std::move(v));
}

// A quantity record with its two fields in the given order: other writers
// give some "value" first and some "unit" first.
TableRecord quantity(double value, const char* unit, bool unit_first = false) {
  TableRecord q;
  if (unit_first) q.set("unit", unit);
  q.set("value", value);
  if (!unit_first) q.set("unit", unit);
  return q;
}

// The parts are set after type and refer, in the order listed, so callers control the field order.
TableRecord measure(const char* type, const char* refer,
                    std::initializer_list<std::pair<const char*, TableRecord>> parts) {
  TableRecord m;
  m.set("type", type);
  m.set("refer", refer);
  for (const auto& [name, q] : parts) m.set(name, q);
  return m;
}

// A position measure at the origin, its fields as other writers order them.
TableRecord zero_position() {
  return measure("position", "ITRF",
                 {{"m2", quantity(0.0, "m")},
                  {"m1", quantity(0.0, "rad", true)},
                  {"m0", quantity(0.0, "rad", true)}});
}

// Frames whose two axes are a longitude and a latitude rather than right
// ascension and declination.
bool is_lonlat_frame(std::string_view system) {
  return system == "GALACTIC" || system == "SUPERGAL" || system == "SUPERGALACTIC" ||
         system == "ECLIPTIC" || system == "MECLIPTIC" || system == "TECLIPTIC";
}

// Values per axis go longitude first, then latitude, in all the arrays. The system is written
// twice, as the frame of the coordinate and as the one to convert to, so no conversion is asked
// for.
TableRecord direction_record(const Direction& d) {
  TableRecord r;
  r.set("system", d.system);
  r.set("projection", d.projection);
  r.set("projection_parameters", array_of(std::vector<double>{0, 0}));
  r.set("crval", array_of(std::vector<double>{d.crval[0], d.crval[1]}));
  r.set("crpix", array_of(std::vector<double>{d.crpix[0], d.crpix[1]}));
  r.set("cdelt", array_of(std::vector<double>{d.cdelt[0], d.cdelt[1]}));
  r.set("pc", array_of(std::vector<double>(d.pc.begin(), d.pc.end()), {2, 2}));
  r.set("axes", array_of(is_lonlat_frame(d.system)
                             ? std::vector<std::string>{"Longitude", "Latitude"}
                             : std::vector<std::string>{"Right Ascension", "Declination"}));
  r.set("units", array_of(std::vector<std::string>{d.units[0], d.units[1]}));
  r.set("conversionSystem", d.system);
  // The native pole of the zenithal projection lies at the reference point:
  // its latitude is the reference latitude, in degrees.
  r.set("longpole", 180.0);
  // Goes through radians so that any unit angle_to_radians() accepts ends up in degrees: pi/4
  // radians becomes 45. When it gives no value the pole latitude is 0.
  const auto lat = angle_to_radians(d.units[1], d.crval[1]);
  r.set("latpole", lat ? *lat * 180.0 / std::numbers::pi : 0.0);
  return r;
}

// Rounds halves away from zero (2.5 gives 3). NaN gives 0, and values beyond the range give its
// nearest end, since casting them to an integer would be undefined.
std::int64_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The literal rounds to 2^63 as a double, one past INT64_MAX, so the comparison must include
  // equality.
  if (r >= 9223372036854775807.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

// The names of a Stokes coordinate: its own, else those its FITS codes
// give from the first value on, else "I".
std::vector<std::string> stokes_names(const PerAxis& p) {
  if (!p.stokes.empty()) return p.stokes;
  if (p.crval.empty()) return {"I"};
  std::vector<std::string> names;
  // Only the first value and the number of values count: the codes are taken as consecutive, so
  // crval 1, 2, 3 names codes 1, 2 and 3, while 1, 5 would name 1 and 2.
  const std::int64_t s0 = round_saturating(p.crval.front());
  for (std::size_t j = 0; j < p.crval.size(); ++j)
    names.push_back(stokes_letters(s0 + static_cast<std::int64_t>(j)));
  return names;
}

TableRecord stokes_record(const PerAxis& p) {
  TableRecord r;
  r.set("axes", array_of(std::vector<std::string>{"Stokes"}));
  r.set("stokes", array_of(stokes_names(p)));
  r.set("crval", array_of(p.crval));
  r.set("crpix", array_of(p.crpix));
  r.set("cdelt", array_of(p.cdelt));
  r.set("pc", array_of(std::vector<double>{p.pc.empty() ? 1.0 : p.pc[0]}, {1, 1}));
  return r;
}

// The record name of a spectral world type.
const char* spectral_name(std::string_view type) {
  if (type == "VRAD") return "Radio velocity";
  if (type == "VOPT" || type == "VELO") return "Optical velocity";
  if (type == "ZOPT") return "Redshift";
  if (type == "WAVE") return "Wavelength";
  if (type == "AWAV") return "Air wavelength";
  return "Frequency";
}

// Writes a single linear axis: of the per-axis lists only the first values are used, and empty
// lists give the constants below. The frame, LSRK when none is given, serves both as the system
// and as the conversion target.
TableRecord spectral_record(const PerAxis& p) {
  std::string_view type = p.spectral_type;
  std::string unit = p.unit;
  // The type is settled before the unit, so that with both empty the unit becomes Hz. Another type
  // without a unit keeps the empty one, as Hz would be wrong for it.
  if (type.empty()) type = "FREQ";
  if (unit.empty() && type == "FREQ") unit = "Hz";
  const std::string frame = p.frame.empty() ? "LSRK" : p.frame;
  TableRecord r;
  r.set("version", std::int32_t{2});
  r.set("system", frame);
  r.set("restfreq", p.restfreq);
  r.set("restfreqs", array_of(std::vector<double>{p.restfreq}));
  r.set("velType", std::int32_t{0});
  r.set("velUnit", "km/s");
  r.set("waveUnit", "mm");
  r.set("formatUnit", "");
  TableRecord wcs;
  wcs.set("crval", p.crval.empty() ? 1.415e9 : p.crval.front());
  wcs.set("crpix", p.crpix.empty() ? 0.0 : p.crpix.front());
  wcs.set("cdelt", p.cdelt.empty() ? 1000.0 : p.cdelt.front());
  wcs.set("pc", p.pc.empty() ? 1.0 : p.pc.front());
  // The type padded with NULs to nine characters, as the frequency type is.
  std::string ctype(type);
  // "FREQ" gets five NULs; a type of nine characters or more stays as it is.
  if (ctype.size() < 9) ctype.append(9 - ctype.size(), '\0');
  wcs.set("ctype", std::move(ctype));
  r.set("wcs", std::move(wcs));
  r.set("unit", unit);
  r.set("name", spectral_name(type));
  TableRecord conv;
  conv.set("direction", measure("direction", "J2000",
                                {{"m1", quantity(std::numbers::pi / 2, "rad")},
                                 {"m0", quantity(0.0, "rad", true)}}));
  conv.set("position", zero_position());
  conv.set("epoch", measure("epoch", "LAST", {{"m0", quantity(0.0, "d")}}));
  conv.set("system", frame);
  r.set("conversion", std::move(conv));
  return r;
}

// Matches by prefix because names may carry a number, as "spectral2" does. Other names get the
// bare axis arrays, without a unit or a matrix.
TableRecord per_axis_record(const PerAxis& p) {
  if (p.name.starts_with("stokes")) return stokes_record(p);
  if (p.name.starts_with("spectral")) return spectral_record(p);
  TableRecord r;
  r.set("crval", array_of(p.crval));
  r.set("crpix", array_of(p.crpix));
  r.set("cdelt", array_of(p.cdelt));
  return r;
}

std::vector<std::size_t> pixel_axes_of(const Coordinate& c) {
  if (auto* d = std::get_if<Direction>(&c)) return {d->lon_axis, d->lat_axis};
  return std::get<PerAxis>(c).pixel_axes;
}

std::vector<double> crval_of(const Coordinate& c) {
  if (auto* d = std::get_if<Direction>(&c)) return {d->crval[0], d->crval[1]};
  return std::get<PerAxis>(c).crval;
}

// The number a coordinate's name ends in ("spectral2" is 2): the index of
// the pixelmap/worldmap fields that belong to it, which from_record reads
// back by that number. `fallback` when the name has no number.
std::size_t number_of(const Coordinate& c, std::size_t fallback) {
  // Walks back over the trailing digits: for "spectral2", of nine characters, start stops at 8 and
  // the substring is "2".
  const std::string& name = coordinate_name(c);
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  // Nine digits fit any unsigned long, so stoul cannot throw; a longer number counts as none.
  if (start == name.size() || name.size() - start > 9) return fallback;
  return static_cast<std::size_t>(std::stoul(name.substr(start)));
}

}  // namespace

// The result depends only on the arguments. Coordinates keep their order, and the position in the
// list numbers the map fields of a coordinate whose name gives no usable number.
TableRecord completed_record(std::span<const Coordinate> coordinates, const ObsInfo& obs) {
  TableRecord r;
  r.set("telescope", obs.telescope.empty() ? "UNKNOWN" : obs.telescope);
  r.set("observer", obs.observer.empty() ? "UNKNOWN" : obs.observer);
  // An unknown date is LAST 0.
  r.set("obsdate", obs.date_mjd ? measure("epoch", obs.date_refer.c_str(),
                                          {{"m0", quantity(*obs.date_mjd, "d")}})
                                : measure("epoch", "LAST", {{"m0", quantity(0.0, "d")}}));
  TableRecord pointing;
  pointing.set("value", array_of(std::vector<double>{0.0, 0.0}));
  pointing.set("initial", true);
  r.set("pointingcenter", std::move(pointing));
  r.set("telescopeposition", zero_position());
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    const Coordinate& c = coordinates[i];
    if (auto* d = std::get_if<Direction>(&c)) {
      r.set("direction0", direction_record(*d));
    } else {
      const PerAxis& p = std::get<PerAxis>(c);
      r.set(p.name, per_axis_record(p));
    }
    const std::vector<std::size_t> axes = pixel_axes_of(c);
    const std::size_t n = number_of(c, i);
    // World and pixel maps get the same axis list, so each world axis is paired with the pixel
    // axis at the same place. The replacement values are the reference values for the world side
    // and zeros, one per axis, for the pixel side.
    r.set(fmt::format("worldmap{}", n), ints(axes));
    r.set(fmt::format("worldreplace{}", n), array_of(crval_of(c)));
    r.set(fmt::format("pixelmap{}", n), ints(axes));
    r.set(fmt::format("pixelreplace{}", n), array_of(std::vector<double>(axes.size(), 0.0)));
  }
  return r;
}

TableRecord to_record(const CoordinateSystem& cs) {
  // A copy in both cases, so adding fields below leaves cs unchanged. With a source record, cs.obs
  // is not consulted.
  TableRecord r = cs.source_record ? *cs.source_record : completed_record(cs.coordinates, cs.obs);
  for (const Coordinate& c : cs.coordinates) {
    RecordValue* sub = r.get(coordinate_name(c));
    // A source record may lack this field or hold something other than a record there; the
    // coordinate then gets no axes entry.
    if (!sub || !sub->record()) continue;
    std::vector<std::int64_t> axes;
    // Axes are counted from the other end: with naxes 4, axes 0 and 1 become 3 and 2, then 2, 3
    // once sorted. The subtraction is done in signed numbers, so an axis beyond naxes would give a
    // negative value instead of wrapping around.
    for (std::size_t a : pixel_axes_of(c))
      axes.push_back(static_cast<std::int64_t>(cs.naxes) - 1 - static_cast<std::int64_t>(a));
    std::sort(axes.begin(), axes.end());
    sub->record()->set("_image_axes", array_of(std::move(axes)));
  }
  return r;
}

}  // namespace tessaryl::images
