/*
 * Converts directions, epochs and positions between reference codes, choosing the route by string
 * comparison and leaving the numerical work to the astrometry functions and ERFA. A direction
 * conversion normalizes the target code, checks that the pair is supported, and only then draws
 * the site and epoch from the caller's frame; posangle goes through the same path to bring two
 * directions into one reference. Failures from the numerical layer are rewrapped as MeasuresError,
 * so callers handle a single error type.
 */
#include "core/measures/measures.hpp"

#include <erfa.h>
#include <erfam.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace tessaryl::measures {

namespace {

using Kind = MeasuresError::Kind;

// Being listed here only makes a code valid as a name. Most have no conversion: B1950 passes
// normalize_dir_refer, yet convert_direction accepts it only when source and target are the same.
constexpr std::array<std::string_view, 14> kDirectionCodes{
    "APP",   "AZEL",  "ICRS",    "J2000",    "JMEAN",    "JTRUE",    "B1950",
    "BMEAN", "BTRUE", "AZELGEO", "APPARENT", "GALACTIC", "ECLIPTIC", "SUPERGALACTIC"};

// These two lists only select which error convert_epoch reports; the first is matched against the
// source and the second against the target.
constexpr std::array<std::string_view, 9> kSolarAndSidereal{"UTC",  "TAI",  "UT1",  "UT2",  "GMST",
                                                            "GAST", "LAST", "LMST", "GMST1"};
constexpr std::array<std::string_view, 5> kSidereal{"GMST", "GAST", "LAST", "LMST", "GMST1"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool is_horizon(std::string_view r) { return r == "AZEL" || r == "AZELGEO"; }
bool is_celestial(std::string_view r) { return r == "J2000" || r == "ICRS"; }

MeasuresError conversion(std::string detail) { return {Kind::Conversion, std::move(detail)}; }

// The frame's site and epoch for a horizon conversion; the position is looked
// for first.
Result<std::pair<Site, double>, MeasuresError> horizon_frame(const Measures& frame) {
  const Measure* pos = frame.find(MeasureKind::Position);
  if (pos == nullptr)
    return Err(MeasuresError(Kind::MissingFrame, "position frame required for AZEL"));
  const Measure* epoch = frame.find(MeasureKind::Epoch);
  if (epoch == nullptr)
    return Err(MeasuresError(Kind::MissingFrame, "epoch frame required for AZEL"));
  TRY_ASSIGN(const Site site, site_of(*pos));
  return std::pair{site, epoch->m0};
}

Measure direction(std::string refer, Angles a) {
  return {std::move(refer), a.lon, a.lat, 0.0, MeasureKind::Direction};
}

}  // namespace

// The pointer refers into items, so it is invalidated by a later do_frame on the same frame.
const Measure* Measures::find(MeasureKind kind) const {
  for (const Measure& m : items)
    if (m.kind == kind) return &m;
  return nullptr;
}

std::string MeasuresError::message() const {
  switch (kind_) {
    case Kind::Quantity:
      return fmt::format("quantity error: {}", detail_);
    case Kind::MissingFrame:
      return fmt::format("missing frame information: {}", detail_);
    case Kind::BadRefer:
      return fmt::format("bad reference type: {}", detail_);
    case Kind::Conversion:
      return fmt::format("conversion error: {}", detail_);
  }
  // Reached only if kind_ holds a value outside the enumerators; the switch has no default and
  // each case returns.
  return detail_;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // Only the bytes a to z change, whatever the locale, so the length stays the same and non-ASCII
  // bytes pass through.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Taking m by value keeps it valid through the erase even if the caller passed an element of this
// same frame. Erasing before appending keeps the one-per-kind rule.
void do_frame(Measures& frame, Measure m) {
  std::erase_if(frame.items, [&](const Measure& x) { return x.kind == m.kind; });
  frame.items.push_back(std::move(m));
}

Result<std::string, MeasuresError> normalize_dir_refer(std::string_view text) {
  std::string code = upper(text);
  if (!one_of(code, kDirectionCodes)) return Err(MeasuresError(Kind::BadRefer, std::move(code)));
  return code;
}

Result<Measure, MeasuresError> convert_direction(const Measures& frame, const Measure& m,
                                                 std::string_view target) {
  TRY_ASSIGN(std::string t, normalize_dir_refer(target));
  // Identity comes first, so it needs no position or epoch and works for codes that have no
  // conversion. Only the target was upper-cased; m.refer must already be in upper case to match.
  if (m.refer == t) return m;
  if (is_horizon(t)) {
    if (!is_celestial(m.refer))
      return Err(conversion(
          fmt::format("{} -> {}: only J2000/ICRS direction inputs are supported", m.refer, t)));
    // The frame is consulted only after the pair is accepted, so an unsupported pair is reported
    // as such even when the frame is empty.
    TRY_ASSIGN(const auto site_epoch, horizon_frame(frame));
    auto r = j2000_to_azel(site_epoch.first, site_epoch.second, m.m0, m.m1);
    if (!r) return Err(conversion(r.error().message()));
    // AZEL and AZELGEO get the same numbers; they differ only in the label carried over from t.
    return direction(std::move(t), *r);
  }
  if (is_horizon(m.refer)) {
    if (!is_celestial(t))
      return Err(conversion(
          fmt::format("AZEL -> {}: only J2000/ICRS direction outputs are supported", t)));
    TRY_ASSIGN(const auto site_epoch, horizon_frame(frame));
    auto r = azel_to_j2000(site_epoch.first, site_epoch.second, m.m0, m.m1);
    if (!r) return Err(conversion(r.error().message()));
    return direction(std::move(t), *r);
  }
  // Pairs with no horizon side end here, J2000 to ICRS included.
  return Err(
      conversion(fmt::format("direction {} -> {} is not in the supported subset", m.refer, t)));
}

Result<double, MeasuresError> posangle(const Measures& frame, const Measure& a, const Measure& b) {
  if (a.kind != MeasureKind::Direction || b.kind != MeasureKind::Direction)
    return Err(conversion("posangle takes direction measures"));
  Measure to = b;
  if (b.refer != a.refer) {
    TRY_ASSIGN(to, convert_direction(frame, b, a.refer));
  }
  const double l1 = a.m0, p1 = a.m1, l2 = to.m0, p2 = to.m1;
  // This is the usual spherical formula with both arguments divided by cos(p2), which is positive
  // away from the poles and so leaves the quadrant unchanged. From (0, 0) towards (0.1, 0) it
  // gives atan2(0.0998, 0) = pi/2, due east; towards (0, 0.1) it gives atan2(0, 0.1003) = 0, due
  // north.
  return std::atan2(std::sin(l2 - l1),
                    std::cos(p1) * std::tan(p2) - std::sin(p1) * std::cos(l2 - l1));
}

// The codes are matched exactly, without upper-casing, and an unmatched one is returned as the
// error's detail.
Result<Site, MeasuresError> site_of(const Measure& position) {
  if (position.refer == "WGS84") return Site{position.m0, position.m1, position.m2};
  if (position.refer == "ITRF") {
    // ERFA's geocentric-to-geodetic routine is Fukushima's (2006) closed form
    // on the WGS84 ellipsoid, polar-axis case included.
    double xyz[3] = {position.m0, position.m1, position.m2};
    Site s;
    eraGc2gd(ERFA_WGS84, xyz, &s.longitude, &s.latitude, &s.height);
    return s;
  }
  return Err(MeasuresError(Kind::BadRefer, position.refer));
}

Result<Measure, MeasuresError> convert_epoch(const Measure& m, std::string_view target) {
  const auto relabel = [&](double mjd) {
    return Measure{std::string(target), mjd, 0.0, 0.0, MeasureKind::Epoch};
  };
  // Equality is tested before the code is looked up, so a measure already in the target reference
  // succeeds even if the code is no known time scale. The result is rebuilt from the MJD alone,
  // with m1 and m2 set to zero.
  if (m.refer == target) return relabel(m.m0);
  const TimeScale* from = time_scale_named(m.refer);
  const TimeScale* to = time_scale_named(target);
  if (from != nullptr && to != nullptr) {
    auto r = convert_time_scale(m.m0, *from, *to);
    if (!r) return Err(conversion(r.error().message()));
    return relabel(*r);
  }
  // UTC to LAST is reported here as a conversion error, because the code is known but cannot be
  // computed; UTC to an unlisted code falls through to the bad reference type below.
  if (one_of(m.refer, kSolarAndSidereal) && one_of(target, kSidereal))
    return Err(conversion("sidereal-time epoch conversion needs a position frame"));
  return Err(MeasuresError(Kind::BadRefer, std::string(target)));
}

Result<Measure, MeasuresError> convert_position(const Measure& m, std::string_view target) {
  // Unlike in convert_epoch, matching labels are not enough: the code must also be one of these
  // two, so an unknown label is refused even against itself.
  if ((target == "ITRF" || target == "WGS84") && m.refer == target) {
    Measure out = m;
    out.refer = std::string(target);
    return out;
  }
  return Err(MeasuresError(Kind::BadRefer, std::string(target)));
}

MeasuresError qerr(std::string message) { return {Kind::Quantity, std::move(message)}; }

}  // namespace tessaryl::measures
