/*
 * Checks the conversion of directions, epochs and positions between reference codes, the position
 * angle between two directions, and the frame that supplies a site and a time. Small builders make
 * the measures, and the frame is filled with do_frame before it is passed to a conversion. Results
 * are compared by value, with tolerances where rounding is expected, and failures by error kind
 * and exact message text. Changing the wording of a message, or the order in which the library
 * checks its inputs, therefore breaks tests here.
 */
#include "core/measures/measures.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

namespace tessaryl::measures {
namespace {

using Kind = MeasuresError::Kind;
constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;

// Both angles are in radians; the third value of a direction is zero.
Measure dir(std::string refer, double lon, double lat) {
  return {std::move(refer), lon, lat, 0.0, MeasureKind::Direction};
}
// The meaning of the three values depends on the code: longitude and latitude in radians and
// height in metres for WGS84, geocentric x, y and z in metres for ITRF.
Measure pos(std::string refer, double a, double b, double c) {
  return {std::move(refer), a, b, c, MeasureKind::Position};
}
Measure epoch(std::string refer, double mjd) {
  return {std::move(refer), mjd, 0.0, 0.0, MeasureKind::Epoch};
}

// Holds both things a conversion to or from the horizon needs, a position and an epoch. The site's
// degrees become radians here, so 52.915 degrees is stored as about 0.9235.
Measures observatory_frame() {
  Measures f;
  do_frame(f, pos("WGS84", 6.603 * kDeg, 52.915 * kDeg, 16.0));
  do_frame(f, epoch("UTC", 59000.3));
  return f;
}

// The ASSERT leaves this helper before error() is read on a result that holds a value, but it does
// not end the calling test, which goes on to its next check.
void expect_error(const auto& r, Kind kind, const std::string& message) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
}

TEST(MeasuresError, DisplayText) {
  EXPECT_EQ(MeasuresError(Kind::Quantity, "x").message(), "quantity error: x");
  EXPECT_EQ(MeasuresError(Kind::MissingFrame, "x").message(), "missing frame information: x");
  EXPECT_EQ(MeasuresError(Kind::BadRefer, "").message(), "bad reference type: ");
  EXPECT_EQ(MeasuresError(Kind::Conversion, "x").message(), "conversion error: x");
  EXPECT_EQ(qerr("unknown unit q"), MeasuresError(Kind::Quantity, "unknown unit q"));
}

// Putting a second epoch removes the first and appends the new one. The position, put second,
// therefore moves to index 0 and the TAI epoch lands at index 1.
TEST(Frame, HoldsOneMeasureOfEachKindLastPutLast) {
  Measures f;
  do_frame(f, epoch("UTC", 1.0));
  do_frame(f, pos("ITRF", 1, 2, 3));
  do_frame(f, epoch("TAI", 2.0));
  ASSERT_EQ(f.items.size(), 2u);
  EXPECT_EQ(f.items[0], pos("ITRF", 1, 2, 3));
  EXPECT_EQ(f.items[1], epoch("TAI", 2.0));
  EXPECT_EQ(f.find(MeasureKind::Epoch)->refer, "TAI");
  EXPECT_EQ(f.find(MeasureKind::Direction), nullptr);
}

TEST(DirectionRefer, Normalize) {
  for (const char* code :
       {"APP", "AZEL", "ICRS", "J2000", "JMEAN", "JTRUE", "B1950", "BMEAN", "BTRUE", "AZELGEO",
        "APPARENT", "GALACTIC", "ECLIPTIC", "SUPERGALACTIC"}) {
    std::string lower(code);
    // tolower is undefined for a negative char, hence the cast to unsigned char first.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(*normalize_dir_refer(lower), code);
  }
  EXPECT_EQ(*normalize_dir_refer("supergalactic"), "SUPERGALACTIC");
  expect_error(normalize_dir_refer("j2001"), Kind::BadRefer, "bad reference type: J2001");
  expect_error(normalize_dir_refer(""), Kind::BadRefer, "bad reference type: ");
  // Only the ASCII letters are upper-cased; the two bytes of the non-ASCII letter come back in the
  // message as they went in.
  expect_error(normalize_dir_refer("gal\xc3\xa4"), Kind::BadRefer,
               "bad reference type: GAL\xc3\xa4");
}

struct DirectionCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  Measure m;
  const char* target;
  Kind kind;
  const char* message;
};

class DirectionErrors : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(DirectionErrors, Fail) {
  const DirectionCase& c = GetParam();
  // The frame is complete, so none of these failures can be blamed on a missing position or epoch.
  Measures f = observatory_frame();
  const Measures before = f;
  expect_error(convert_direction(f, c.m, c.target), c.kind, c.message);
  EXPECT_EQ(f.items, before.items);
}

// The target code is upper-cased before use, but the code of the input measure is taken as it
// stands: target "j2001" is reported as J2001, while input "j2000" is quoted in lower case and
// does not match J2000. For an AZELGEO input the expected message says AZEL, the name shared by
// both horizon codes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectionErrors,
    ::testing::Values(
        DirectionCase{"bad_target", dir("J2000", 0, 0), "j2001", Kind::BadRefer,
                      "bad reference type: J2001"},
        DirectionCase{"lower_case_input", dir("j2000", 0, 0), "J2000", Kind::Conversion,
                      "conversion error: direction j2000 -> J2000 is not in the supported subset"},
        DirectionCase{"j2000_icrs", dir("J2000", 0, 0), "ICRS", Kind::Conversion,
                      "conversion error: direction J2000 -> ICRS is not in the supported subset"},
        DirectionCase{"icrs_galactic", dir("ICRS", 0, 0), "GALACTIC", Kind::Conversion,
                      "conversion error: direction ICRS -> GALACTIC is not in the supported "
                      "subset"},
        DirectionCase{"azel_azelgeo", dir("AZEL", 0, 0), "AZELGEO", Kind::Conversion,
                      "conversion error: AZEL -> AZELGEO: only J2000/ICRS direction inputs are "
                      "supported"},
        DirectionCase{"galactic_azel", dir("GALACTIC", 0, 0), "azel", Kind::Conversion,
                      "conversion error: GALACTIC -> AZEL: only J2000/ICRS direction inputs are "
                      "supported"},
        DirectionCase{"azelgeo_b1950", dir("AZELGEO", 0, 0), "B1950", Kind::Conversion,
                      "conversion error: AZEL -> B1950: only J2000/ICRS direction outputs are "
                      "supported"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty frame is enough when the input already has the wanted code, because nothing has to be
// computed.
TEST(ConvertDirection, Identity) {
  const Measure m = dir("J2000", 1.0, 0.5);
  EXPECT_EQ(*convert_direction({}, m, "j2000"), m);
}

// The position is looked up before the epoch, so a frame with neither, or with an epoch alone,
// complains about the position. The epoch is named only once a position is there.
TEST(ConvertDirection, NeedsPositionThenEpoch) {
  const Measure m = dir("J2000", 1.0, 0.5);
  Measures f;
  expect_error(convert_direction(f, m, "AZEL"), Kind::MissingFrame,
               "missing frame information: position frame required for AZEL");
  do_frame(f, epoch("UTC", 59000.0));
  expect_error(convert_direction(f, m, "AZEL"), Kind::MissingFrame,
               "missing frame information: position frame required for AZEL");
  Measures p;
  do_frame(p, pos("ITRF", 6378137, 0, 0));
  expect_error(convert_direction(p, m, "AZEL"), Kind::MissingFrame,
               "missing frame information: epoch frame required for AZEL");
  // Going from the horizon to J2000 needs the same frame, and the message still names AZEL, the
  // input's side.
  expect_error(convert_direction(p, dir("AZEL", 0, 0), "J2000"), Kind::MissingFrame,
               "missing frame information: epoch frame required for AZEL");
  Measures bad;
  // The position's code is matched exactly, unlike the conversion target, so lower case is refused
  // even though the frame has both measures.
  do_frame(bad, pos("itrf", 1, 2, 3));
  do_frame(bad, epoch("UTC", 59000.0));
  expect_error(convert_direction(bad, m, "AZEL"), Kind::BadRefer, "bad reference type: itrf");
}

TEST(ConvertDirection, ToHorizonAndBack) {
  const Measures f = observatory_frame();
  const Measure m = dir("ICRS", 4.0, 0.8);
  auto h = convert_direction(f, m, "azelgeo");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->refer, "AZELGEO");
  EXPECT_EQ(h->kind, MeasureKind::Direction);
  EXPECT_EQ(h->m2, 0.0);
  auto h2 = convert_direction(f, dir("J2000", 4.0, 0.8), "AZEL");
  EXPECT_EQ(h2->m0, h->m0);  // J2000 and ICRS, AZEL and AZELGEO alike
  EXPECT_EQ(h2->m1, h->m1);
  // The way back must use the same frame, since horizon angles hold for one site and one instant.
  // A difference of up to 1e-9 radians is accepted.
  auto back = convert_direction(f, *h, "J2000");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->refer, "J2000");
  EXPECT_NEAR(back->m0, 4.0, 1e-9);
  EXPECT_NEAR(back->m1, 0.8, 1e-9);
}

TEST(ConvertDirection, EpochErrorsBecomeConversionErrors) {
  Measures f = observatory_frame();
  do_frame(f, epoch("UTC", std::nan("")));
  expect_error(convert_direction(f, dir("J2000", 0, 0), "AZEL"), Kind::Conversion,
               "conversion error: epoch nan is not a finite MJD");
  // Replaces the NaN epoch in the frame. This one is finite, so it passes the first check and
  // fails later, in the time scale conversion.
  do_frame(f, epoch("UTC", 1e12));
  expect_error(convert_direction(f, dir("AZEL", 0, 0), "ICRS"), Kind::Conversion,
               "conversion error: time scale conversion failed (status -1)");
}

// The same point is given once as geocentric metres and once as longitude, latitude and height, so
// both frames must lead to the same horizon angles.
TEST(ConvertDirection, ItrfSiteEqualsWgs84Site) {
  double xyz[3];
  eraGd2gc(ERFA_WGS84, -1.2, 0.6, 2100.0, xyz);
  Measures itrf, wgs;
  do_frame(itrf, pos("ITRF", xyz[0], xyz[1], xyz[2]));
  do_frame(itrf, epoch("UTC", 52000.0));
  do_frame(wgs, pos("WGS84", -1.2, 0.6, 2100.0));
  do_frame(wgs, epoch("UTC", 52000.0));
  auto a = convert_direction(itrf, dir("J2000", 2.0, -0.3), "AZEL");
  auto b = convert_direction(wgs, dir("J2000", 2.0, -0.3), "AZEL");
  EXPECT_NEAR(a->m0, b->m0, 1e-12);
  EXPECT_NEAR(a->m1, b->m1, 1e-12);
}

TEST(SiteOf, WgsAndItrf) {
  const Site w = *site_of(pos("WGS84", 0.1, -0.2, 300.0));
  EXPECT_EQ(w.longitude, 0.1);
  EXPECT_EQ(w.latitude, -0.2);
  EXPECT_EQ(w.height, 300.0);

  // 6378137 m is the equatorial radius of the WGS84 ellipsoid, so this point lies on its surface
  // and the height comes out as zero.
  const Site eq = *site_of(pos("ITRF", 6378137.0, 0.0, 0.0));
  EXPECT_EQ(eq.longitude, 0.0);
  EXPECT_EQ(eq.latitude, 0.0);
  EXPECT_NEAR(eq.height, 0.0, 1e-9);

  // On the polar axis the longitude is undefined, and zero is expected. The distance from the
  // centre is the polar radius, so the height is zero too.
  const Site south = *site_of(pos("ITRF", 0.0, 0.0, -6356752.314245179));
  EXPECT_EQ(south.longitude, 0.0);
  EXPECT_EQ(south.latitude, -kPi / 2);
  EXPECT_EQ(south.height, 0.0);
  // A distance of 1e-20 m from the axis must still give exactly the pole, with the 5 m beyond the
  // polar radius as the height.
  const Site north = *site_of(pos("ITRF", 1e-20, 0.0, 6356752.314245179 + 5.0));
  EXPECT_EQ(north.latitude, kPi / 2);
  EXPECT_NEAR(north.height, 5.0, 1e-9);

  // Round trip through geodetic to geocentric.
  double xyz[3];
  eraGd2gc(ERFA_WGS84, -2.5, -0.7, 1234.5, xyz);
  const Site s = *site_of(pos("ITRF", xyz[0], xyz[1], xyz[2]));
  EXPECT_NEAR(s.longitude, -2.5, 1e-14);
  EXPECT_NEAR(s.latitude, -0.7, 1e-14);
  EXPECT_NEAR(s.height, 1234.5, 1e-8);

  expect_error(site_of(pos("itrf", 1, 2, 3)), Kind::BadRefer, "bad reference type: itrf");
  expect_error(site_of(pos("", 1, 2, 3)), Kind::BadRefer, "bad reference type: ");
}

// The angle runs from north through east: 0 for a target due north, pi/2 for one due east and
// -pi/2 for one due west. Both directions are J2000, so the frame may be empty.
TEST(Posangle, NorthAndEast) {
  EXPECT_EQ(*posangle({}, dir("J2000", 0, 0), dir("J2000", 0, 0.5)), 0.0);
  EXPECT_DOUBLE_EQ(*posangle({}, dir("J2000", 0, 0), dir("J2000", kPi / 2, 0)), kPi / 2);
  EXPECT_DOUBLE_EQ(*posangle({}, dir("J2000", 0, 0), dir("J2000", -0.1, 0)), -kPi / 2);
}

TEST(Posangle, ConvertsTheSecondDirection) {
  const Measures f = observatory_frame();
  const Measure a = dir("J2000", 1.0, 0.4);
  const Measure b = dir("J2000", 1.0, 0.6);
  // b lies due north of a, with the same longitude and latitude 0.6 against 0.4. Given as AZEL, it
  // has to be brought back to a's code before the angle comes out as zero.
  const Measure b_azel = *convert_direction(f, b, "AZEL");
  EXPECT_NEAR(*posangle(f, a, b_azel), 0.0, 1e-9);
  expect_error(posangle({}, a, b_azel), Kind::MissingFrame,
               "missing frame information: position frame required for AZEL");
  expect_error(posangle({}, a, epoch("UTC", 1.0)), Kind::Conversion,
               "conversion error: posangle takes direction measures");
  expect_error(posangle({}, pos("ITRF", 1, 2, 3), a), Kind::Conversion,
               "conversion error: posangle takes direction measures");
  // The second direction is the input of the conversion, so its code is quoted in a conversion
  // error. The first one supplies the target, so its bad code is upper-cased and reported as a bad
  // reference type.
  expect_error(posangle({}, a, dir("J2001", 0, 0)), Kind::Conversion,
               "conversion error: direction J2001 -> J2000 is not in the supported subset");
  expect_error(posangle({}, dir("j2001", 0, 0), a), Kind::BadRefer, "bad reference type: J2001");
}

TEST(ConvertEpoch, AppliesTimeScaleOffsets) {
  const auto tai = convert_epoch(epoch("UTC", 59000.5), "TAI");
  ASSERT_TRUE(tai);
  EXPECT_EQ(tai->refer, "TAI");
  EXPECT_EQ(tai->kind, MeasureKind::Epoch);
  // TAI is 37 s ahead of UTC at this date, about 0.000428 days. The tolerance of 1e-11 days is
  // just under a microsecond.
  EXPECT_NEAR(tai->m0, 59000.5 + 37.0 / 86400.0, 1e-11);
  const auto utc = convert_epoch(*tai, "UTC");
  EXPECT_NEAR(utc->m0, 59000.5, 1e-11);
  // The same code: a copy, whatever the code.
  EXPECT_EQ(*convert_epoch(epoch("TDB", 5.0), "TDB"), epoch("TDB", 5.0));
  // The input carries 7 and 8 in its other two values, yet the result must equal an epoch that has
  // zeros there.
  EXPECT_EQ(*convert_epoch({"UT1", 5.0, 7.0, 8.0, MeasureKind::Epoch}, "UT1"), epoch("UT1", 5.0));
}

TEST(ConvertEpoch, Errors) {
  const std::string sidereal =
      "conversion error: sidereal-time epoch conversion needs a position frame";
  expect_error(convert_epoch(epoch("UTC", 1.0), "GMST"), Kind::Conversion, sidereal);
  // A sidereal target gives this error even when the source is sidereal as well.
  expect_error(convert_epoch(epoch("LAST", 1.0), "GMST1"), Kind::Conversion, sidereal);
  expect_error(convert_epoch(epoch("UTC", 1.0), "TDB"), Kind::BadRefer, "bad reference type: TDB");
  // The error names the target even when the source code is the one not accepted: UTC is a valid
  // target from TAI, but not from TDT, GMST or lower-case utc.
  expect_error(convert_epoch(epoch("TDT", 1.0), "UTC"), Kind::BadRefer, "bad reference type: UTC");
  expect_error(convert_epoch(epoch("GMST", 1.0), "UTC"), Kind::BadRefer, "bad reference type: UTC");
  expect_error(convert_epoch(epoch("utc", 1.0), "TAI"), Kind::BadRefer, "bad reference type: TAI");
  expect_error(convert_epoch(epoch("UTC", std::numeric_limits<double>::infinity()), "UT1"),
               Kind::Conversion, "conversion error: epoch inf is not a finite MJD");
  expect_error(convert_epoch(epoch("UTC", 1e12), "TAI"), Kind::Conversion,
               "conversion error: time scale conversion failed (status -1)");
}

// No coordinates are computed here: ITRF to WGS84 is refused in both directions. Unlike an epoch,
// a position with an unknown code is refused even when source and target are equal, as with FOO.
TEST(ConvertPosition, RelabelsOnlyTheSameFrame) {
  const Measure itrf = pos("ITRF", 1, 2, 3);
  EXPECT_EQ(*convert_position(itrf, "ITRF"), itrf);
  EXPECT_EQ(*convert_position(pos("WGS84", 1, 2, 3), "WGS84"), pos("WGS84", 1, 2, 3));
  expect_error(convert_position(itrf, "WGS84"), Kind::BadRefer, "bad reference type: WGS84");
  expect_error(convert_position(pos("WGS84", 1, 2, 3), "ITRF"), Kind::BadRefer,
               "bad reference type: ITRF");
  expect_error(convert_position(pos("itrf", 1, 2, 3), "ITRF"), Kind::BadRefer,
               "bad reference type: ITRF");
  expect_error(convert_position(pos("FOO", 1, 2, 3), "FOO"), Kind::BadRefer,
               "bad reference type: FOO");
}

}  // namespace
}  // namespace tessaryl::measures
