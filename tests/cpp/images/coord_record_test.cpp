/*
 * Tests the conversion between coordinate systems and the nested table records that store them.
 * Default systems are built from an image shape, completed into a record, and checked for field
 * order, reference pixels and axis numbers. The last test reads a completed record back with
 * from_record() and expects to_record() to give the same fields again, apart from the axis numbers
 * it adds.
 */
#include "core/images/coord_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaryl::images {
namespace {

using record::RecordValue;
using record::TableRecord;

std::vector<std::string> field_names(const TableRecord& r) {
  std::vector<std::string> names;
  for (const auto& f : r.desc.fields) names.push_back(f.name);
  return names;
}

// A missing field, or one that cannot be read as numbers, gives an empty vector, so a wrong layout
// shows up as a failed comparison.
std::vector<double> numbers(const TableRecord& r, const char* name) {
  const RecordValue* v = r.get(name);
  return v ? f64s(*v).value_or(std::vector<double>{}) : std::vector<double>{};
}

// The layout of the records other writers give image tables: the
// observation fields first, then per coordinate its sub-record and maps.
TEST(CoordRecord, DefaultFourAxisLayout) {
  const std::vector<std::uint64_t> shape{4, 1, 64, 64};
  const CoordinateSystem cs = default_for(shape);
  const TableRecord r = completed_record(cs.coordinates);
  EXPECT_EQ(field_names(r),
            (std::vector<std::string>{
                "telescope",  "observer",  "obsdate",       "pointingcenter", "telescopeposition",
                "direction0", "worldmap0", "worldreplace0", "pixelmap0",      "pixelreplace0",
                "stokes1",    "worldmap1", "worldreplace1", "pixelmap1",      "pixelreplace1",
                "spectral2",  "worldmap2", "worldreplace2", "pixelmap2",      "pixelreplace2"}));
  const TableRecord& direction = *r.get("direction0")->record();
  EXPECT_EQ(field_names(direction),
            (std::vector<std::string>{"system", "projection", "projection_parameters", "crval",
                                      "crpix", "cdelt", "pc", "axes", "units", "conversionSystem",
                                      "longpole", "latpole"}));
  // Half of each 64-pixel axis: 64 / 2 = 32.
  EXPECT_EQ(numbers(direction, "crpix"), (std::vector<double>{32, 32}));
  const TableRecord& stokes = *r.get("stokes1")->record();
  EXPECT_EQ(field_names(stokes),
            (std::vector<std::string>{"axes", "stokes", "crval", "crpix", "cdelt", "pc"}));
  const TableRecord& spectral = *r.get("spectral2")->record();
  EXPECT_EQ(
      field_names(spectral),
      (std::vector<std::string>{"version", "system", "restfreq", "restfreqs", "velType", "velUnit",
                                "waveUnit", "formatUnit", "wcs", "unit", "name", "conversion"}));
  // An unknown observation date is LAST 0.
  const TableRecord& date = *r.get("obsdate")->record();
  EXPECT_EQ(*date.get("refer")->string(), "LAST");
  EXPECT_EQ(numbers(*spectral.get("wcs")->record(), "crpix"), std::vector<double>{1.0});
  // The length 9 counts FREQ and five NUL bytes; without it the string would end at the first NUL
  // and the padding would go unchecked.
  EXPECT_EQ(*spectral.get("wcs")->record()->get("ctype")->string(), std::string("FREQ\0\0\0\0\0", 9));

  const TableRecord full = to_record(cs);
  // These numbers index the shape {4, 1, 64, 64} from its front: the direction has the two 64s,
  // stokes the 1 and spectral the 4.
  EXPECT_EQ(numbers(*full.get("direction0")->record(), "_image_axes"), (std::vector<double>{2, 3}));
  EXPECT_EQ(numbers(*full.get("stokes1")->record(), "_image_axes"), std::vector<double>{1});
  EXPECT_EQ(numbers(*full.get("spectral2")->record(), "_image_axes"), std::vector<double>{0});
}

TEST(CoordRecord, EmptySystemAndStokesCompletion) {
  EXPECT_EQ(field_names(completed_record({})),
            (std::vector<std::string>{"telescope", "observer", "obsdate", "pointingcenter",
                                      "telescopeposition"}));
  // The stokes names are derived from crval when the coordinate brings none. A fractional code
  // goes to a whole one, here 1.5 to 2, which is Q; a code without a name becomes S and its
  // number.
  for (const auto& [crval, name] : {std::pair{5.0, "S5"}, std::pair{1.5, "Q"}, std::pair{-1.0, "RR"}}) {
    PerAxis s;
    s.name = "stokes0";
    s.crval = {crval};
    s.crpix = {0};
    s.cdelt = {1};
    s.pc = {1};
    s.pixel_axes = {0};
    const std::vector<Coordinate> cs{s};
    const TableRecord r = completed_record(cs);
    const auto* names = r.get("stokes0")->record()->get("stokes")->array();
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->data.as<std::string>(), std::vector<std::string>{name}) << crval;
  }
}

TEST(CoordRecord, RoundTripKeepsSourceRecord) {
  const std::vector<std::uint64_t> shape{2, 3, 16, 16};
  const TableRecord written = completed_record(default_for(shape).coordinates);
  auto cs = from_record(written, 4);
  ASSERT_TRUE(cs) << cs.error().message();
  EXPECT_EQ(cs->coordinates, default_for(shape).coordinates);
  TableRecord back = to_record(*cs);
  // to_record() adds _image_axes to the three sub-records, which the written record never had, so
  // they must go before the two can be equal.
  for (const char* name : {"direction0", "stokes1", "spectral2"}) back.get(name)->record()->remove("_image_axes");
  EXPECT_EQ(back, written);
}

}  // namespace
}  // namespace tessaryl::images
