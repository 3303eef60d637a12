// Directions between the ICRS and the observed horizon system (azimuth,
// elevation) of an observatory at a UTC epoch, by SOFA's CIO-based astrometry
// (through ERFA) with the built-in Earth-orientation table, an approximate
// Earth ephemeris and no refraction; and the offsets among the time scales
// UTC, TAI, UT1 and UT2. Stateless apart from the shared Earth-orientation
// table; every function is thread-safe.
#pragma once

#include <erfa.h>
#include <erfam.h>

#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace tessaryl::measures {

// A geodetic site on the WGS84 ellipsoid.
struct Site {
  double longitude = 0.0;  // rad, east positive
  double latitude = 0.0;   // rad
  double height = 0.0;     // m above the ellipsoid
};

// A pair of spherical angles: (azimuth, elevation) or (right ascension,
// declination), radians.
struct Angles {
  double lon = 0.0;
  double lat = 0.0;
};

class AstroError {
 public:
  enum class Kind {
    TimeScale,  // "time scale conversion failed (status {})"
    NotFinite,  // "epoch {} is not a finite MJD"
    EopTable,   // the built-in Earth-orientation table could not be decoded
  };

  static AstroError time_scale(int status);
  static AstroError not_finite(double mjd);
  static AstroError eop_table(std::string message) { return {Kind::EopTable, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The failing routine's status for TimeScale; 0 otherwise.
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  bool operator==(const AstroError&) const = default;

 private:
  AstroError(Kind k, std::string m, int status = 0)
      : kind_(k), message_(std::move(m)), status_(status) {}

  Kind kind_;
  std::string message_;
  int status_;
};

// The heliocentric position (au) and velocity (au/day) of the Earth-Moon
// barycentre from the JPL approximate Keplerian elements (1800-2050), in the
// J2000 equatorial frame; T is counted from the UTC MJD.
void approximate_earth_pv(double utc_mjd, double pv[2][3]);

// The star-independent astrometry context of `site` at a UTC MJD.
Result<eraASTROM, AstroError> apco_astrom(const Site& site, double utc_mjd);

// ICRS (ra, dec) to observed (azimuth in (-pi, pi], elevation).
Result<Angles, AstroError> j2000_to_azel(const Site& site, double utc_mjd, double ra, double dec);

// Observed (azimuth, any value; elevation) to ICRS (ra in [0, 2pi), dec).
Result<Angles, AstroError> azel_to_j2000(const Site& site, double utc_mjd, double az, double el);

enum class TimeScale { UTC, TAI, UT1, UT2 };

// The scale named by an upper-case code, or nothing.
const TimeScale* time_scale_named(std::string_view code);

// UT2-UT1 in seconds at a UT1 MJD (the IERS seasonal formula).
double ut2_minus_ut1(double ut1_mjd);

// An MJD in one time scale expressed in another: TAI-UTC from ERFA's leap
// seconds, UT1-UTC from the Earth-orientation table, UT2-UT1 seasonal.
Result<double, AstroError> convert_time_scale(double mjd, TimeScale from, TimeScale to);

}  // namespace tessaryl::measures
