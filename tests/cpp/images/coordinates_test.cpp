/*
 * Tests the coordinate model itself: unit and Stokes tables, default systems, pixel to world
 * conversion and back, and the reading of coordinate records. World angles are in radians, and the
 * direction conversions use the SIN projection, so expected values follow from asin and atan2 of
 * small offsets. Failures come back as values whose exact message text is compared, which makes
 * the wording part of what is tested. The helpers at the top build record fields and a direction
 * sub-record that single tests then alter.
 */
#include "core/images/coordinates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tessaryl::images {
namespace {

using record::ArrayValue;
using record::RecordValue;
using record::TableRecord;
constexpr double kPi = std::numbers::pi;

// The length is taken before the vector is moved from; afterwards v.size() could no longer be
// relied on.
RecordValue doubles(std::vector<double> v) {
  const auto n = static_cast<std::uint32_t>(v.size());
  return ArrayValue{{n}, record::ArrayData(std::move(v))};
}
RecordValue texts(std::vector<std::string> v) {
  const auto n = static_cast<std::uint32_t>(v.size());
  return ArrayValue{{n}, record::ArrayData(std::move(v))};
}

// The reference pixel is fixed at {10, 20}, so a caller that converts pixels has to count its
// offsets from there.
TableRecord direction_sub(std::vector<double> crval, std::vector<double> cdelt,
                          std::vector<std::string> units = {"deg", "deg"}) {
  TableRecord d;
  d.set("system", "J2000");
  d.set("projection", "SIN");
  d.set("units", texts(std::move(units)));
  d.set("crval", doubles(std::move(crval)));
  d.set("crpix", doubles({10, 20}));
  d.set("cdelt", doubles(std::move(cdelt)));
  return d;
}

TEST(Coordinates, AngleUnits) {
  struct Case {
    const char* unit;
    double radians;  // of one unit
  };
  const Case cases[] = {
      {"deg", kPi / 180},         {" deg ", kPi / 180},        {"degree", kPi / 180},
      {"'", kPi / 10800},         {"arcmin", kPi / 10800},     {"\"", kPi / 648000},
      {"arcsec", kPi / 648000},   {"mas", kPi / 648000000},    {"rad", 1.0},
  };
  for (const Case& c : cases) {
    auto r = radians_per(c.unit);
    ASSERT_TRUE(r) << c.unit;
    // The tolerance is relative, because the factors run from 1 down to about 5e-9 and a fixed one
    // would pass wrong values for the small units.
    EXPECT_NEAR(*r, c.radians, 1e-15 * c.radians) << c.unit;
  }
  // Matching is case-sensitive, so "Deg" is refused although "deg" is known, and an empty unit is
  // an error too.
  for (const char* bad : {"", "Jy", "m", "Deg", "furlong"}) {
    auto r = radians_per(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), CoordError::Kind::BadUnit);
  }
  EXPECT_EQ(radians_per("Jy").error().message(), "\"Jy\" is not an angle unit");
}

TEST(Coordinates, StokesNames) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {1, "I"},   {2, "Q"},   {3, "U"},   {4, "V"},   {-1, "RR"}, {-2, "LL"}, {-3, "RL"},
      {-4, "LR"}, {-5, "XX"}, {-6, "YY"}, {-7, "XY"}, {-8, "YX"}, {0, "S0"},  {5, "S5"},
      {-9, "S-9"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(stokes_letters(code), name) << code;
}

TEST(Coordinates, DefaultSystems) {
  EXPECT_TRUE(default_for(std::vector<std::uint64_t>{}).coordinates.empty());
  const std::vector<std::uint64_t> shape{3, 4, 5, 6};
  CoordinateSystem cs = default_for(shape);
  ASSERT_EQ(cs.coordinates.size(), 3u);
  const auto& d = std::get<Direction>(cs.coordinates[0]);
  // Pixel axes count from the last dimension of the shape, so the direction lies on lengths 6 and
  // 5. Half of each, rounded down, gives {3, 2}; stokes then has pixel axis 2, the dimension of
  // length 4.
  EXPECT_EQ(d.crpix, (std::array<double, 2>{3, 2}));
  EXPECT_EQ(std::get<PerAxis>(cs.coordinates[1]).pixel_axes, std::vector<std::size_t>{2});
  EXPECT_EQ(std::get<PerAxis>(cs.coordinates[2]).name, "spectral2");
  const std::vector<std::uint64_t> six{1, 1, 1, 1, 8, 8};
  CoordinateSystem cs6 = default_for(six);
  // The number in a name counts coordinates, not axes. The direction uses two of the six axes, so
  // the last two axes are linear3 and linear4.
  EXPECT_EQ(coordinate_name(cs6.coordinates[3]), "linear3");
  EXPECT_EQ(coordinate_name(cs6.coordinates[4]), "linear4");

  const std::vector<std::uint64_t> plane{256, 256};
  CoordinateSystem p = default_for(plane);
  auto w = p.to_world(std::vector<double>{129, 128});
  ASSERT_TRUE(w);
  // The reference pixel is {128, 128} and the first increment is minus one arcminute, so pixel 129
  // is one step of -kPi / 10800 away, and SIN turns that into its arcsine.
  EXPECT_NEAR((*w)[0], std::asin(-kPi / 10800), 1e-17);
  EXPECT_NEAR((*w)[1], 0.0, 1e-17);
  auto back = p.to_pixel(*w);
  ASSERT_TRUE(back);
  EXPECT_NEAR((*back)[0], 129, 1e-9);
  EXPECT_NEAR((*back)[1], 128, 1e-9);
}

TEST(Coordinates, VectorLengthAndAxisRange) {
  CoordinateSystem cs = default_for(std::vector<std::uint64_t>{1, 1, 4, 4});
  auto r = cs.to_world(std::vector<double>{0, 0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pixel/world vector length 3, image has 4 axes");
  // An axis number beyond the image raises the length that is needed: axis 5 asks for 6 values, so
  // even a vector of 4, which fits the image, is refused.
  std::get<PerAxis>(cs.coordinates[1]).pixel_axes = {5};
  EXPECT_EQ(cs.to_world(std::vector<double>(4, 0.0)).error().message(),
            "pixel/world vector length 6, image has 4 axes");
}

// The PC matrix acts on pixel offsets before CDELT scales them, as FITS
// defines: a 90 degree rotation with unequal increments shows which.
TEST(Coordinates, PcAppliedBeforeIncrements) {
  Direction d;
  d.name = "direction0";
  d.system = "J2000";
  d.projection = "SIN";
  d.crval = {0, 0};
  d.crpix = {0, 0};
  d.cdelt = {1e-4, 2e-4};
  // Row by row: pc00, pc01, pc10, pc11. Scaling before the rotation would give x = -1 * (2e-4 * 3)
  // = -6e-4 instead of -3e-4, which is why the two increments differ.
  d.pc = {0, -1, 1, 0};
  CoordinateSystem cs;
  cs.coordinates = {d};
  cs.naxes = 2;
  auto w = cs.to_world(std::vector<double>{0, 3});  // offset 3 along the latitude axis
  ASSERT_TRUE(w);
  // x = cdelt0 * (pc00 * 0 + pc01 * 3) = -3e-4; y = cdelt1 * (pc10 * 0 + pc11 * 3) = 0.
  EXPECT_NEAR((*w)[0], std::atan2(-3e-4, std::sqrt(1 - 9e-8)), 1e-15);
  EXPECT_NEAR((*w)[1], 0.0, 1e-15);
  auto p = cs.to_pixel(*w);
  ASSERT_TRUE(p);
  EXPECT_NEAR((*p)[0], 0, 1e-9);
  EXPECT_NEAR((*p)[1], 3, 1e-9);
}

TEST(Coordinates, HemisphereAndSingularMatrix) {
  Direction d;
  d.name = "direction0";
  d.cdelt = {1, 1};
  CoordinateSystem cs;
  cs.coordinates = {d};
  cs.naxes = 2;
  // The limit itself is refused: an offset of one pixel at increment 1 gives r = 1 exactly.
  EXPECT_EQ(cs.to_world(std::vector<double>{1, 0}).error().message(),
            "world coordinate is outside the projection hemisphere (r = 1.000000)");
  // A point half a turn away projects onto the centre, so r is 0 and cannot reveal it; the far
  // side has to be recognised separately.
  EXPECT_EQ(cs.to_pixel(std::vector<double>{kPi, 0}).error().message(),
            "world coordinate is outside the projection hemisphere (r = 0.000000)");
  // The determinant is 1 * 4 - 2 * 2 = 0. Pixel to world needs no inverse and still works, here
  // with x = 0.1 and y = 0.2, while world to pixel must report the matrix.
  std::get<Direction>(cs.coordinates[0]).pc = {1, 2, 2, 4};
  EXPECT_TRUE(cs.to_world(std::vector<double>{0.1, 0}));
  EXPECT_EQ(cs.to_pixel(std::vector<double>{0.1, 0}).error().message(),
            "coordinate record field direction.pc: expected an invertible 2x2 matrix");
}

// The spectral entry is set first and still comes out second, since the number in the field name
// decides the order. "+02" is read as 2 and the name is rewritten to "spectral2", while "linearx"
// has no number and is passed over. The first map puts longitude on pixel axis 1 and latitude on
// axis 0, and the -1 in the other ends up as axis 0. Scalars in wcs become vectors of one value.
TEST(Coordinates, FromRecordReadsCoordinatesInNumberOrder) {
  TableRecord r;
  TableRecord spectral;
  TableRecord wcs;
  wcs.set("crval", 1e9);
  wcs.set("crpix", 2.0);
  wcs.set("cdelt", 1e6);
  spectral.set("wcs", wcs);
  r.set("spectral+02", spectral);
  r.set("direction0", direction_sub({180, -30}, {-1.0 / 3600, 1.0 / 3600}));
  r.set("pixelmap0", doubles({1, 0}));
  r.set("pixelmap2", doubles({-1}));
  r.set("linearx", TableRecord{});
  auto cs = from_record(r, 3);
  ASSERT_TRUE(cs) << cs.error().message();
  ASSERT_EQ(cs->coordinates.size(), 2u);
  const auto& d = std::get<Direction>(cs->coordinates[0]);
  EXPECT_EQ(d.lon_axis, 1u);
  EXPECT_EQ(d.lat_axis, 0u);
  const auto& s = std::get<PerAxis>(cs->coordinates[1]);
  EXPECT_EQ(s.name, "spectral2");
  EXPECT_EQ(s.pixel_axes, std::vector<std::size_t>{0});
  EXPECT_EQ(s.crval, std::vector<double>{1e9});
  EXPECT_EQ(s.crpix, std::vector<double>{2});
  EXPECT_TRUE(cs->source_record.has_value());
}

TEST(Coordinates, FromRecordRefusals) {
  struct Case {
    const char* what;
    TableRecord sub;
    const char* message;
  };
  TableRecord tan = direction_sub({0, 0}, {1, 1});
  tan.set("projection", "TAN");
  TableRecord scalar = direction_sub({0, 0}, {1, 1});
  // A scalar is accepted as numeric but counts as one value, so the complaint is about the number
  // of values; the text below fails earlier, as not numeric.
  scalar.set("crval", 1.0);
  TableRecord text = direction_sub({0, 0}, {1, 1});
  text.set("crval", "x");
  TableRecord sin_nul = direction_sub({0, 0}, {1, 1});
  // The explicit length keeps the two NULs in the string; a projection name padded this way must
  // still be taken as SIN.
  sin_nul.set("projection", std::string("SIN\0\0", 5));
  const Case cases[] = {
      {"tan", tan, "unsupported direction projection \"TAN\" (SIN is implemented)"},
      {"scalar", scalar,
       "coordinate record field direction0.crval/cdelt: expected two values (long, lat)"},
      {"text", text, "coordinate record field direction0.crval: expected a numeric array"},
      {"unit", direction_sub({0, 0}, {1, 1}, {"deg", "Hz"}), "\"Hz\" is not an angle unit"},
      {"mas", direction_sub({0, 0}, {1, 1}, {"mas", "mas"}), nullptr},
      {"sin-nul", sin_nul, nullptr},
  };
  for (const Case& c : cases) {
    TableRecord r;
    r.set("direction0", c.sub);
    auto cs = from_record(r, 2);
    // A null message marks a record that has to be accepted.
    if (c.message) {
      ASSERT_FALSE(cs) << c.what;
      EXPECT_EQ(cs.error().message(), c.message) << c.what;
    } else {
      EXPECT_TRUE(cs) << c.what << ": " << cs.error().message();
    }
  }
  TableRecord r;
  r.set("spectral1", TableRecord{});
  EXPECT_EQ(from_record(r, 1).error().message(),
            "coordinate record field spectral1.crval: expected a numeric array or a wcs sub-record");
}

TEST(Coordinates, MilliarcsecondUnitsConvert) {
  TableRecord r;
  r.set("direction0", direction_sub({0, 0}, {-1, 1}, {"mas", "mas"}));
  auto cs = from_record(r, 2);
  ASSERT_TRUE(cs);
  auto w = cs->to_world(std::vector<double>{11, 20});  // one pixel from crpix
  ASSERT_TRUE(w);
  // For an angle this small the arcsine differs from its argument by about 2e-26, far below the
  // tolerance, so the plain increment can stand as the expected value.
  EXPECT_NEAR((*w)[0], -kPi / 648000000, 1e-20);
}

}  // namespace
}  // namespace tessaryl::images
