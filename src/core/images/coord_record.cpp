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

template <class T>
RecordValue array_of(std::vector<T> items, std::vector<std::uint32_t> shape = {}) {
  if (shape.empty()) shape = {static_cast<std::uint32_t>(items.size())};
  return ArrayValue{std::move(shape), record::ArrayData(std::move(items))};
}

RecordValue ints(const std::vector<std::size_t>& axes) {
  std::vector<std::int32_t> v;
  for (std::size_t a : axes) v.push_back(static_cast<std::int32_t>(a));
  return array_of(std::move(v));
}

TableRecord quantity(double value, const char* unit) {
  TableRecord q;
  q.set("value", value);
  q.set("unit", unit);
  return q;
}

TableRecord measure(const char* type, const char* refer,
                    std::initializer_list<std::pair<const char*, TableRecord>> parts) {
  TableRecord m;
  m.set("type", type);
  m.set("refer", refer);
  for (const auto& [name, q] : parts) m.set(name, q);
  return m;
}

TableRecord direction_record(const Direction& d) {
  TableRecord r;
  r.set("system", d.system);
  r.set("projection", d.projection);
  r.set("units", array_of(std::vector<std::string>{d.units[0], d.units[1]}));
  r.set("projection_parameters", array_of(std::vector<double>{0, 0}));
  r.set("axes", array_of(std::vector<std::string>{"Right Ascension", "Declination"}));
  r.set("conversionSystem", d.system);
  r.set("longpole", 180.0);
  r.set("latpole", 0.0);
  r.set("crval", array_of(std::vector<double>{d.crval[0], d.crval[1]}));
  r.set("crpix", array_of(std::vector<double>{d.crpix[0], d.crpix[1]}));
  r.set("cdelt", array_of(std::vector<double>{d.cdelt[0], d.cdelt[1]}));
  r.set("pc", array_of(std::vector<double>(d.pc.begin(), d.pc.end()), {2, 2}));
  return r;
}

TableRecord per_axis_record(const PerAxis& p) {
  TableRecord r;
  if (!p.stokes.empty()) {
    r.set("axes", array_of(std::vector<std::string>{"Stokes"}));
    r.set("pc", array_of(std::vector<double>{p.pc.empty() ? 1.0 : p.pc[0]}, {1, 1}));
  }
  r.set("crval", array_of(p.crval));
  r.set("crpix", array_of(p.crpix));
  r.set("cdelt", array_of(p.cdelt));
  if (!p.stokes.empty()) r.set("stokes", array_of(p.stokes));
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
  const std::string& name = coordinate_name(c);
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  if (start == name.size() || name.size() - start > 9) return fallback;
  return static_cast<std::size_t>(std::stoul(name.substr(start)));
}

// The first top-level field whose name begins with `prefix`.
RecordValue* first_with_prefix(TableRecord& r, std::string_view prefix) {
  for (std::size_t i = 0; i < r.desc.fields.size() && i < r.values.size(); ++i) {
    if (r.desc.fields[i].name.starts_with(prefix)) return &r.values[i];
  }
  return nullptr;
}

std::optional<double> first_number(const TableRecord& r, std::string_view name) {
  const RecordValue* v = r.get(name);
  if (!v) return std::nullopt;
  auto n = f64s(*v);
  if (!n || n->empty()) return std::nullopt;
  return n->front();
}

std::int64_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775807.0) return INT64_MAX;
  if (r <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

void complete_stokes(TableRecord& top) {
  RecordValue* v = first_with_prefix(top, "stokes");
  if (!v || !v->record() || v->record()->get("axes")) return;
  TableRecord& sub = *v->record();
  std::vector<std::string> names;
  const RecordValue* crval = sub.get("crval");
  auto codes = crval ? f64s(*crval) : std::nullopt;
  if (codes && !codes->empty()) {
    const std::int64_t s0 = round_saturating(codes->front());
    for (std::size_t j = 0; j < codes->size(); ++j)
      names.push_back(stokes_letters(s0 + static_cast<std::int64_t>(j)));
  } else {
    names = {"I"};
  }
  sub.set("axes", array_of(std::vector<std::string>{"Stokes"}));
  sub.set("pc", array_of(std::vector<double>{1.0}, {1, 1}));
  sub.set("stokes", array_of(std::move(names)));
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

// `type` and `unit` are those of the spectral coordinate the sub-record
// belongs to; empty for frequency in Hz.
void complete_spectral(TableRecord& top, std::string_view type, std::string_view unit) {
  RecordValue* v = first_with_prefix(top, "spectral");
  if (!v || !v->record()) return;
  TableRecord& sub = *v->record();
  if (type.empty()) type = "FREQ";
  if (unit.empty() && type == "FREQ") unit = "Hz";
  if (!sub.get("wcs")) {
    TableRecord wcs;
    wcs.set("crval", first_number(sub, "crval").value_or(1.415e9));
    wcs.set("crpix", first_number(sub, "crpix").value_or(0.0));
    wcs.set("cdelt", first_number(sub, "cdelt").value_or(1000.0));
    wcs.set("pc", 1.0);
    // The type padded with NULs to nine characters, as the frequency type is.
    std::string ctype(type);
    if (ctype.size() < 9) ctype.append(9 - ctype.size(), '\0');
    wcs.set("ctype", std::move(ctype));
    sub.set("wcs", std::move(wcs));
  }
  const std::pair<const char*, RecordValue> defaults[] = {
      {"version", std::int32_t{2}},
      {"system", "LSRK"},
      {"restfreq", 0.0},
      {"restfreqs", array_of(std::vector<double>{0.0})},
      {"velType", std::int32_t{0}},
      {"nativeType", std::int32_t{0}},
      {"velUnit", "km/s"},
      {"waveUnit", "mm"},
      {"formatUnit", ""},
      {"unit", std::string(unit)},
      {"name", spectral_name(type)},
  };
  for (const auto& [name, value] : defaults) {
    if (!sub.get(name)) sub.set(name, value);
  }
  if (!sub.get("conversion")) {
    TableRecord conv;
    conv.set("direction", measure("direction", "J2000",
                                  {{"m1", quantity(std::numbers::pi / 2, "rad")},
                                   {"m0", quantity(0.0, "rad")}}));
    conv.set("position", measure("position", "ITRF",
                                 {{"m2", quantity(0.0, "m")},
                                  {"m1", quantity(0.0, "rad")},
                                  {"m0", quantity(0.0, "rad")}}));
    conv.set("epoch", measure("epoch", "LAST", {{"m0", quantity(0.0, "d")}}));
    conv.set("system", "LSRK");
    sub.set("conversion", std::move(conv));
  }
}

}  // namespace

TableRecord completed_record(std::span<const Coordinate> coordinates) {
  TableRecord r;
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    const Coordinate& c = coordinates[i];
    if (auto* d = std::get_if<Direction>(&c)) {
      r.set("direction0", direction_record(*d));
    } else {
      const PerAxis& p = std::get<PerAxis>(c);
      r.set(p.name, per_axis_record(p));
    }
    r.set(fmt::format("pixelmap{}", number_of(c, i)), ints(pixel_axes_of(c)));
  }
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    const Coordinate& c = coordinates[i];
    const std::vector<std::size_t> axes = pixel_axes_of(c);
    const std::size_t n = number_of(c, i);
    r.set(fmt::format("worldmap{}", n), ints(axes));
    r.set(fmt::format("worldreplace{}", n), array_of(crval_of(c)));
    r.set(fmt::format("pixelreplace{}", n), array_of(std::vector<double>(axes.size(), 0.0)));
    r.set(fmt::format("pixelmap{}", n), ints(axes));
  }
  r.set("telescope", "UNKNOWN");
  r.set("observer", "UNKNOWN");
  r.set("obsdate", measure("epoch", "UTC", {{"m0", quantity(0.0, "d")}}));
  TableRecord pointing;
  pointing.set("value", array_of(std::vector<double>{0.0, 0.0}));
  pointing.set("initial", true);
  r.set("pointingcenter", std::move(pointing));
  r.set("telescopeposition", measure("position", "ITRF",
                                     {{"m0", quantity(0.0, "rad")},
                                      {"m1", quantity(0.0, "rad")},
                                      {"m2", quantity(0.0, "m")}}));
  complete_stokes(r);
  const PerAxis* spectral = nullptr;
  for (const Coordinate& c : coordinates) {
    const auto* p = std::get_if<PerAxis>(&c);
    if (p && p->name.starts_with("spectral")) {
      spectral = p;
      break;
    }
  }
  complete_spectral(r, spectral ? spectral->spectral_type : "", spectral ? spectral->unit : "");
  return r;
}

TableRecord to_record(const CoordinateSystem& cs) {
  TableRecord r = cs.source_record ? *cs.source_record : completed_record(cs.coordinates);
  for (const Coordinate& c : cs.coordinates) {
    RecordValue* sub = r.get(coordinate_name(c));
    if (!sub || !sub->record()) continue;
    std::vector<std::int64_t> axes;
    for (std::size_t a : pixel_axes_of(c))
      axes.push_back(static_cast<std::int64_t>(cs.naxes) - 1 - static_cast<std::int64_t>(a));
    std::sort(axes.begin(), axes.end());
    sub->record()->set("_image_axes", array_of(std::move(axes)));
  }
  return r;
}

}  // namespace tessaryl::images
