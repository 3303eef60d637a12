/*
 * Converts directions between J2000 and azimuth/elevation at a site, and epochs between UTC, TAI,
 * UT1 and UT2, using ERFA. Both direction conversions first build an eraASTROM in apco_astrom from
 * Earth orientation values, the time scales and an analytic Earth orbit, then run ERFA's quick
 * transforms one way or the other. Time scale conversions go through UTC. Epochs are MJD in days,
 * angles radians, and failures come back as AstroError.
 */
#include "core/measures/astro.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <numbers>
#include <utility>

#include "core/measures/eop.hpp"

namespace tessaryl::measures {

namespace {

constexpr double kMjdZero = 2400000.5;
constexpr double kDay = 86400.0;
constexpr double kArcsec = 4.84813681109536e-6;  // rad
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Adds `days` to the part of a two-part Julian date of smaller magnitude,
// which keeps the most precision.
void add_days(double& d1, double& d2, double days) {
  if (std::fabs(d1) > std::fabs(d2)) {
    d2 += days;
  } else {
    d1 += days;
  }
}

struct TwoPart {
  double d1;
  double d2;
};

// Splits an MJD into the Julian date of its midnight and the fraction of the day, so the fraction
// keeps its precision: 51544.75 gives 2451544.5 and 0.75. floor keeps the fraction non-negative
// for negative MJDs too.
TwoPart utc_date(double mjd) {
  const double day = std::floor(mjd);
  return {day + kMjdZero, mjd - day};
}

// The large offset is taken from d1 before d2 is added; summing the two parts first would round
// the day fraction against a number of about 2.4 million.
double to_mjd(double d1, double d2) { return (d1 - kMjdZero) + d2; }

// ERFA statuses: negative is a failure, positive a warning ("dubious year").
Result<TwoPart, AstroError> utc_to_tai(TwoPart utc) {
  TwoPart tai{};
  const int j = eraUtctai(utc.d1, utc.d2, &tai.d1, &tai.d2);
  if (j < 0) return Err(AstroError::time_scale(j));
  return tai;
}

Result<EopValues, AstroError> earth_orientation(double mjd) {
  auto r = eop_at(mjd);
  if (!r) return Err(AstroError::eop_table(std::move(r).error()));
  return *r;
}

// Reduces an angle into [0, 2pi).
double wrap(double a) {
  // fmod keeps the sign of its argument, so -0.5 stays -0.5 and gets one turn added, giving about
  // 5.783.
  a = std::fmod(a, kTwoPi);
  return a < 0.0 ? a + kTwoPi : a;
}

}  // namespace

AstroError AstroError::time_scale(int status) {
  return {Kind::TimeScale, fmt::format("time scale conversion failed (status {})", status), status};
}

AstroError AstroError::not_finite(double mjd) {
  return {Kind::NotFinite, fmt::format("epoch {} is not a finite MJD", mjd)};
}

// Fills pv[0] with the Earth's position from the Sun (au) and pv[1] with its velocity (au/day), in
// J2000 equatorial axes. Orbital elements that drift linearly with time give the mean anomaly,
// Kepler's equation the place in the orbit plane, and three rotations the final axes.
void approximate_earth_pv(double utc_mjd, double pv[2][3]) {
  constexpr double kDeg = std::numbers::pi / 180.0;
  constexpr double kGauss2 = 0.0002959122082855911;  // k^2, au^3/day^2
  constexpr double kCosEps = 0.9174820620699532;     // J2000 mean obliquity
  constexpr double kSinEps = 0.39777715593013446;

  // Julian centuries from J2000.0: MJD 88069.5 gives t = 1.
  const double t = (utc_mjd - 51544.5) / 36525.0;
  const double a = 1.00000261 + 0.00000562 * t;
  const double e = 0.01671123 - 0.00004392 * t;
  const double incl = -0.01294668 * t * kDeg;
  const double mean_lon = 100.46457166 + 35999.37244981 * t;
  const double peri = (102.93768193 + 0.32327364 * t) * kDeg;

  // Mean anomaly. peri is already in radians, hence the division by kDeg; at t = 0 the difference
  // is about -2.473 degrees, which becomes 357.527.
  double m = std::fmod(mean_lon - peri / kDeg, 360.0);
  if (m < 0.0) m += 360.0;
  m *= kDeg;
  double ea = m;
  // Newton steps on ea - e sin(ea) = m, starting from ea = m. With e near 0.017 the divisor stays
  // close to 1, so a few steps are enough.
  for (int i = 0; i < 4; ++i)
    ea = wrap(ea - (ea - e * std::sin(ea) - m) / (1.0 - e * std::cos(ea)));

  const double root = std::sqrt(1.0 - e * e);
  // Mean motion in radians per day, about 0.0172 for a near 1. Divided by denom it is the rate of
  // the eccentric anomaly, which turns the position row of orbit into the velocity row.
  const double n = std::sqrt(kGauss2 / (a * a * a));
  const double denom = 1.0 - e * std::cos(ea);
  const double orbit[2][2] = {
      {a * (std::cos(ea) - e), a * root * std::sin(ea)},
      {-n * a * std::sin(ea) / denom, n * a * root * std::cos(ea) / denom},
  };
  // Position and velocity get the same rotation; the slow drift of peri and incl is not part of
  // the velocity.
  for (int k = 0; k < 2; ++k) {
    // Perihelion longitude about the ecliptic pole (node at 0), inclination
    // about x, then the J2000 ecliptic to the J2000 equator.
    const double x = orbit[k][0] * std::cos(peri) - orbit[k][1] * std::sin(peri);
    const double y0 = orbit[k][0] * std::sin(peri) + orbit[k][1] * std::cos(peri);
    const double y = y0 * std::cos(incl);
    const double z = y0 * std::sin(incl);
    pv[k][0] = x;
    pv[k][1] = y * kCosEps - z * kSinEps;
    pv[k][2] = y * kSinEps + z * kCosEps;
  }
}

// Computes what depends on site and epoch but not on the direction. The refraction constants
// handed to eraApco are zero, so azimuths and elevations derived from the result are those without
// an atmosphere. The epoch is checked first, before floor and the table lookup see it.
Result<eraASTROM, AstroError> apco_astrom(const Site& site, double utc_mjd) {
  if (!std::isfinite(utc_mjd)) return Err(AstroError::not_finite(utc_mjd));
  TRY_ASSIGN(const EopValues eop, earth_orientation(utc_mjd));

  const TwoPart utc = utc_date(utc_mjd);
  TRY_ASSIGN(const TwoPart tai, utc_to_tai(utc));
  TwoPart tt = tai;
  add_days(tt.d1, tt.d2, 32.184 / kDay);

  int iy = 0, im = 0, id = 0;
  double fd = 0.0, dat = 0.0;
  // eraDat takes a calendar date; with day fraction 0 it gives TAI-UTC in seconds at the start of
  // that UTC day. Its positive status is let through as a warning, as in utc_to_tai.
  if (eraJd2cal(utc.d1, utc.d2, &iy, &im, &id, &fd) != 0) return Err(AstroError::time_scale(-1));
  if (eraDat(iy, im, id, 0.0, &dat) < 0) return Err(AstroError::time_scale(-1));
  // UT1 = TAI + (UT1-UTC) - (TAI-UTC): with dut1 = -0.1 and dat = 37, UT1 lies 37.1 s before TAI.
  TwoPart ut1 = tai;
  add_days(ut1.d1, ut1.d2, (eop.dut1 - dat) / kDay);

  const double t = ((tt.d1 - ERFA_DJ00) + tt.d2) / ERFA_DJC;
  double rbpn[3][3];
  eraPnm06a(tt.d1, tt.d2, rbpn);  // the one evaluation of the nutation series
  double x = 0.0, y = 0.0;
  // The pole coordinates x and y come out of the matrix, and eraS06 needs them, so this order is
  // fixed.
  eraBpn2xy(rbpn, &x, &y);
  const double s = eraS06(tt.d1, tt.d2, x, y);
  // The Earth's rotation follows UT1, while precession and nutation above take TT.
  const double theta = eraEra00(ut1.d1, ut1.d2);
  const double sp = -47e-6 * kArcsec * t;

  double ebpv[2][3];
  approximate_earth_pv(utc_mjd, ebpv);
  eraASTROM astrom{};
  // The Sun is taken at the barycentre: heliocentric = barycentric.
  eraApco(tt.d1, tt.d2, ebpv, ebpv[0], x, y, s, theta, site.longitude, site.latitude, site.height,
          eop.xp * kArcsec, eop.yp * kArcsec, sp, 0.0, 0.0, &astrom);
  return astrom;
}

// The four zeros given to eraAtciq are proper motion, parallax and radial velocity: the source is
// treated as fixed and infinitely far. The azimuth is returned in (-pi, pi], so 3pi/2 becomes
// -pi/2.
Result<Angles, AstroError> j2000_to_azel(const Site& site, double utc_mjd, double ra, double dec) {
  TRY_ASSIGN(eraASTROM astrom, apco_astrom(site, utc_mjd));
  double ri = 0.0, di = 0.0;
  eraAtciq(ra, dec, 0.0, 0.0, 0.0, 0.0, &astrom, &ri, &di);
  double aob = 0.0, zob = 0.0, hob = 0.0, dob = 0.0, rob = 0.0;
  eraAtioq(ri, di, &astrom, &aob, &zob, &hob, &dob, &rob);
  double az = wrap(aob);
  if (az > std::numbers::pi) az -= kTwoPi;
  return Angles{az, std::numbers::pi / 2 - zob};
}

// Runs the steps of j2000_to_azel backwards. "A" tells eraAtoiq that the pair is azimuth and
// zenith distance, hence pi/2 - el; the right ascension is wrapped to be non-negative.
Result<Angles, AstroError> azel_to_j2000(const Site& site, double utc_mjd, double az, double el) {
  TRY_ASSIGN(eraASTROM astrom, apco_astrom(site, utc_mjd));
  double ri = 0.0, di = 0.0;
  eraAtoiq("A", wrap(az), std::numbers::pi / 2 - el, &astrom, &ri, &di);
  double rc = 0.0, dc = 0.0;
  eraAticq(ri, di, &astrom, &rc, &dc);
  return Angles{wrap(rc), dc};
}

// Matches the exact upper-case code and gives nullptr for other text. The table is static, so the
// returned pointer stays valid after the call.
const TimeScale* time_scale_named(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, TimeScale>, 4> kScales{{
      {"UTC", TimeScale::UTC},
      {"TAI", TimeScale::TAI},
      {"UT1", TimeScale::UT1},
      {"UT2", TimeScale::UT2},
  }};
  for (const auto& [name, scale] : kScales)
    if (name == code) return &scale;
  return nullptr;
}

// Seasonal difference in seconds, with w the phase within the Besselian year: at its start w = 0
// and the result is -0.012 + 0.007 = -0.005.
double ut2_minus_ut1(double ut1_mjd) {
  const double b = eraEpb(kMjdZero, ut1_mjd);
  const double w = kTwoPi * (b - std::floor(b));
  return 0.022 * std::sin(w) - 0.012 * std::cos(w) - 0.006 * std::sin(2 * w) +
         0.007 * std::cos(2 * w);
}

namespace {

// Fixed-point inversion of mjd = x + f(x)/86400 for a slowly varying offset
// f (UT1-UTC or UT2-UT1): three steps reach double precision.
template <class F>
Result<double, AstroError> invert(double mjd, F offset) {
  double x = mjd;
  for (int i = 0; i < 3; ++i) {
    TRY_ASSIGN(const double off, offset(x));
    x = mjd - off / kDay;
  }
  return x;
}

Result<double, AstroError> to_utc(double mjd, TimeScale from) {
  const auto dut1 = [](double utc) -> Result<double, AstroError> {
    TRY_ASSIGN(const EopValues eop, earth_orientation(utc));
    return eop.dut1;
  };
  switch (from) {
    case TimeScale::UTC:
      return mjd;
    case TimeScale::TAI: {
      // utc_date only splits the number, so it serves for a TAI date as well.
      const TwoPart tai = utc_date(mjd);
      TwoPart utc{};
      const int j = eraTaiutc(tai.d1, tai.d2, &utc.d1, &utc.d2);
      if (j < 0) return Err(AstroError::time_scale(j));
      return to_mjd(utc.d1, utc.d2);
    }
    case TimeScale::UT1:
      return invert(mjd, dut1);
    case TimeScale::UT2: {
      // UT2 is undone in two stages, because the seasonal term is a function of UT1 and dut1 is
      // looked up by UTC.
      TRY_ASSIGN(const double ut1, invert(mjd, [](double u) -> Result<double, AstroError> {
                   return ut2_minus_ut1(u);
                 }));
      return invert(ut1, dut1);
    }
  }
  return mjd;
}

Result<double, AstroError> from_utc(double mjd, TimeScale to) {
  switch (to) {
    case TimeScale::UTC:
      return mjd;
    case TimeScale::TAI: {
      TRY_ASSIGN(const TwoPart tai, utc_to_tai(utc_date(mjd)));
      return to_mjd(tai.d1, tai.d2);
    }
    case TimeScale::UT1:
    case TimeScale::UT2: {
      // No inversion is needed in this direction: the lookup takes the UTC epoch at hand.
      TRY_ASSIGN(const EopValues eop, earth_orientation(mjd));
      const double ut1 = mjd + eop.dut1 / kDay;
      if (to == TimeScale::UT1) return ut1;
      return ut1 + ut2_minus_ut1(ut1) / kDay;
    }
  }
  return mjd;
}

}  // namespace

Result<double, AstroError> convert_time_scale(double mjd, TimeScale from, TimeScale to) {
  if (!std::isfinite(mjd)) return Err(AstroError::not_finite(mjd));
  // Equal scales return the input bit for bit and need no Earth orientation values; UT1 to UT2
  // does need them, since it passes through UTC.
  if (from == to) return mjd;
  TRY_ASSIGN(const double utc, to_utc(mjd, from));
  return from_utc(utc, to);
}

}  // namespace tessaryl::measures
