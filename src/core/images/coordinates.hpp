// Coordinate systems of images: the mapping of pixel positions to world
// positions (sky direction, Stokes, spectral, linear) and back, built from an
// image coordinate record or as the default for a bare shape. Plain values;
// thread-compatible.
//
// Pixel axes are numbered fastest first (pixel axis k is FITS axis k + 1);
// image shapes in NumPy order list them slowest first. Direction world values
// are radians. The linear part follows FITS: the intermediate coordinate of a
// direction is CDELT x (PC . (p - CRPIX)), the PC matrix applied before the
// increments scale it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/value.hpp"

namespace tessaryl::images {

class CoordError {
 public:
  enum class Kind {
    UnsupportedProjection,  // "unsupported direction projection {quoted} (SIN is implemented)"
    BadField,               // "coordinate record field {}: expected {}"
    OutsideHemisphere,      // "world coordinate is outside the projection hemisphere (r = {:.6})"
    VectorLength,           // "pixel/world vector length {}, image has {} axes"
    BadUnit,                // "{quoted} is not an angle unit"
  };

  static CoordError unsupported_projection(std::string_view projection);
  static CoordError bad_field(std::string_view path, std::string_view expected);
  static CoordError outside_hemisphere(double r);
  static CoordError vector_length(std::uint64_t length, std::uint64_t naxes);
  static CoordError bad_unit(std::string_view unit);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const CoordError&) const = default;

 private:
  CoordError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

// A sky direction over two pixel axes. `crval` and `cdelt` are in `units`.
struct Direction {
  std::string name;        // "direction" + number
  std::string system;      // reference frame ("J2000", "ICRS", "GALACTIC", ...)
  std::string projection;  // always "SIN"
  std::array<std::string, 2> units{"rad", "rad"};
  std::array<double, 2> crval{0, 0};
  std::array<double, 2> crpix{0, 0};  // 0-based
  std::array<double, 2> cdelt{1, 1};
  std::array<double, 4> pc{1, 0, 0, 1};  // row-major pc00 pc01 pc10 pc11
  std::size_t lon_axis = 0;
  std::size_t lat_axis = 1;

  bool operator==(const Direction&) const = default;
};

// Stokes, spectral and linear coordinates: one entry per world axis.
// INVARIANT: crval, crpix, cdelt, pc and pixel_axes have the same length.
struct PerAxis {
  std::string name;  // "stokes", "spectral" or "linear" + number
  std::vector<double> crval;
  std::vector<double> crpix;  // 0-based
  std::vector<double> cdelt;
  std::vector<double> pc;  // one scale factor per axis
  std::vector<std::size_t> pixel_axes;
  std::vector<std::string> stokes;  // names of a Stokes coordinate, else empty
  // A spectral coordinate's world type as FITS names it ("FREQ", "VRAD",
  // "VOPT", "WAVE", ...) and the unit of its crval and cdelt; empty when
  // unknown (frequency in Hz is assumed then).
  std::string spectral_type;
  std::string unit;
  // A spectral coordinate's rest frequency in Hz (0 when unknown) and its
  // frequency reference frame ("LSRK", "BARY", "TOPO", "REST", ...; empty
  // for LSRK).
  double restfreq = 0.0;
  std::string frame;

  bool operator==(const PerAxis&) const = default;
};

using Coordinate = std::variant<Direction, PerAxis>;

const std::string& coordinate_name(const Coordinate& c);

// What is known of the observation an image comes from; empty texts and no
// date when unknown.
struct ObsInfo {
  std::string telescope;
  std::string observer;
  std::optional<double> date_mjd;  // the observation date, MJD in days
  std::string date_refer = "UTC";  // its time scale

  bool operator==(const ObsInfo&) const = default;
};

struct CoordinateSystem {
  std::vector<Coordinate> coordinates;
  ObsInfo obs;
  // The record this system was read from; the base of the record written
  // back. Absent for default and FITS systems; cleared by edits.
  std::optional<record::TableRecord> source_record;
  std::size_t naxes = 0;

  // Vectors in coordinate-system order, of length naxes. The first bad
  // coordinate or point ends the transform.
  Result<std::vector<double>, CoordError> to_world(std::span<const double> pixel) const;
  Result<std::vector<double>, CoordError> to_pixel(std::span<const double> world) const;
};

// The system a coords record describes, for an image of `naxes` axes. Angle
// units must be known angle units and projections SIN.
Result<CoordinateSystem, CoordError> from_record(const record::TableRecord& record,
                                                 std::size_t naxes);

// The default system for an image shape given in NumPy order: a direction
// over the last two axes, the third from last a Stokes axis (one name per
// pixel, in the order I, Q, U, V, RR, RL, LR, LL, XX, XY, YX, YY, ...; a
// linear axis when it is longer than that list), the fourth a spectral
// axis, further ones linear; a one-axis shape is spectral. Never fails.
CoordinateSystem default_for(std::span<const std::uint64_t> shape);

// The numeric value (Int, Int64, Float, Double scalar or array) as doubles.
std::optional<std::vector<double>> f64s(const record::RecordValue& value);

// The size of one `unit` in radians: deg, degree(s), arcmin, ', arcsec, ",
// mas, rad and anything else the unit parser reads as an angle (white space
// around it ignored); any other unit, the empty one included, is an error.
Result<double, CoordError> radians_per(std::string_view unit);
// value x radians_per(unit).
Result<double, CoordError> angle_to_radians(std::string_view unit, double value);

// The name of a Stokes code as FITS numbers them: 1..4 I Q U V, -1..-4 RR LL
// RL LR, -5..-8 XX YY XY YX; any other code "S{code}".
std::string stokes_letters(std::int64_t code);

// The Stokes types in their standard order, which numbers them from 1.
std::span<const std::string_view> standard_stokes();

}  // namespace tessaryl::images
