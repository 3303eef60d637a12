// Measures (directions, positions on the Earth, epochs), the frame in which
// they are converted (at most one measure of each kind), and their
// conversions: directions between J2000/ICRS and AZEL/AZELGEO, epochs among
// UTC, TAI, UT1 and UT2, position relabelling. No state of its own: the frame
// belongs to the caller. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/measures/astro.hpp"

namespace tessaryl::measures {

enum class MeasureKind : std::uint8_t { Direction = 0, Position = 1, Epoch = 2 };

// Components in fixed internal units: direction (lon, lat) rad; position
// WGS84 (lon rad, lat rad, height m) or ITRF (x, y, z m); epoch MJD in days.
struct Measure {
  std::string refer;  // compared byte for byte
  double m0 = 0.0;
  double m1 = 0.0;
  double m2 = 0.0;
  MeasureKind kind = MeasureKind::Direction;

  bool operator==(const Measure&) const = default;
};

// The frame: at most one measure of each kind, in the order they were put.
struct Measures {
  std::vector<Measure> items;

  // The frame's measure of `kind`, or nullptr.
  const Measure* find(MeasureKind kind) const;
};

class MeasuresError {
 public:
  enum class Kind {
    Quantity,      // "quantity error: {}"
    MissingFrame,  // "missing frame information: {}"
    BadRefer,      // "bad reference type: {}"
    Conversion,    // "conversion error: {}"
  };

  MeasuresError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // The message without the kind's prefix.
  const std::string& detail() const { return detail_; }
  // The display text: the kind's template with the detail.
  std::string message() const;
  bool operator==(const MeasuresError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

// Puts `m` into the frame, replacing the measure of its kind; it goes last.
void do_frame(Measures& frame, Measure m);

// The upper-cased direction code, when it is one of the fourteen accepted.
Result<std::string, MeasuresError> normalize_dir_refer(std::string_view text);

// `m` (a direction) in the reference `target`: identity, or J2000/ICRS to and
// from AZEL/AZELGEO with the frame's position and epoch.
Result<Measure, MeasuresError> convert_direction(const Measures& frame, const Measure& m,
                                                 std::string_view target);

// The position angle (rad, east of north) at direction a towards direction b;
// b is first converted to a's reference when they differ.
Result<double, MeasuresError> posangle(const Measures& frame, const Measure& a, const Measure& b);

// The geodetic site of a WGS84 or ITRF position.
Result<Site, MeasuresError> site_of(const Measure& position);

// An epoch measure in the upper-case code `target`: among UTC, TAI, UT1 and UT2
// the time-scale offsets are applied; sidereal targets need a position frame
// (unsupported); other codes are bad reference types.
Result<Measure, MeasuresError> convert_epoch(const Measure& m, std::string_view target);

// A position relabelled with the upper-case code `target`: only ITRF to ITRF
// and WGS84 to WGS84; everything else is a bad reference type.
Result<Measure, MeasuresError> convert_position(const Measure& m, std::string_view target);

// A failed quantity operation's message as a quantity error.
MeasuresError qerr(std::string message);

// ASCII upper case of `text`.
std::string upper(std::string_view text);

}  // namespace tessaryl::measures
