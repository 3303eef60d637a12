/*
 * Exercises Earth-orientation decoding and lookup, time-scale conversion, and the transform
 * between J2000 and azimuth/elevation. The decoding tests build a raw table from integer rows,
 * compress it with zstd and decode it; the corruption cases spoil one property on the way and
 * compare the exact error text. The lookup tests use both small hand-made tables and the built-in
 * one, whose values also feed the expected UT1 results. Time scales and directions are checked
 * against ERFA or known offsets, and by converting there and back within a tolerance.
 */
#include "core/measures/astro.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/measures/eop.hpp"
#include "core/measures/eop_format.hpp"

namespace tessaryl::measures {
namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
// Seconds per day. Offsets known in seconds are divided by this before they are added to an MJD.
constexpr double kDay = 86400.0;
// The angles are in radians, hence the kDeg factors.
const Site kWsrt{6.603 * kDeg, 52.915 * kDeg, 16.0};

// ---- Earth-orientation table ----------------------------------------------

struct Row {
  // Scaled integers as stored: xp and yp count 1e-6 units (100000 decodes to 0.1) and dut1 counts
  // 1e-7 s (3000000 decodes to 0.3). Rows are copied byte for byte into the table, so the field
  // order and the 20-byte size without padding must match the record layout.
  std::int32_t mjd, xp, yp, dut1;
  std::uint32_t flags;
};

// The uncompressed layout of eop_format.hpp for `rows`.
std::vector<std::byte> raw_table(const std::vector<Row>& rows, std::uint32_t count) {
  // The buffer is sized from the rows actually given, while `count` only goes into the header.
  // Keeping them separate lets a test declare a number of rows that the data does not hold.
  std::vector<std::byte> out(eop_format::kHeaderSize + rows.size() * eop_format::kRecordSize);
  std::memcpy(out.data(), eop_format::kMagic.data(), 8);
  const std::uint32_t version = eop_format::kVersion;
  std::memcpy(out.data() + 8, &version, 4);  // the tests run little-endian
  std::memcpy(out.data() + 12, &count, 4);
  for (std::size_t i = 0; i < rows.size(); ++i)
    std::memcpy(out.data() + eop_format::kHeaderSize + i * eop_format::kRecordSize, &rows[i],
                eop_format::kRecordSize);
  return out;
}

std::vector<std::byte> compress(const std::vector<std::byte>& raw) {
  std::vector<std::byte> out(ZSTD_compressBound(raw.size()));
  // ZSTD_compress returns the number of bytes written, so this cuts the worst-case buffer down to
  // the frame itself. The one-shot call also records the content size in the frame header, which
  // the decoder needs.
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

const std::vector<Row> kRows{{50000, 100000, 200000, 3000000, 0},
                             {50001, 110000, 190000, 2000000, 1}};

TEST(EopTable, DecodesRows) {
  auto t = decode_eop_table(compress(raw_table(kRows, 2)));
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].mjd, 50000.0);
  // Exact comparison works if the stored integer is divided by a power of ten, which rounds to the
  // same double as the literal. Multiplying by an inexact 1e-6 could miss by the last bit.
  EXPECT_EQ((*t)[0].xp, 0.1);
  EXPECT_EQ((*t)[0].yp, 0.2);
  EXPECT_EQ((*t)[0].dut1, 0.3);
  EXPECT_FALSE((*t)[0].predicted);
  EXPECT_TRUE((*t)[1].predicted);
}

struct Corruption {
  // Becomes the suffix of the generated test name, so it must be unique and use only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::byte> compressed;
  const char* message;
};

std::vector<Corruption> corruptions() {
  std::vector<Corruption> out;
  out.push_back(
      {"not_zstd", std::vector<std::byte>(8, std::byte{1}), "not a zstd frame with a known size"});
  out.push_back({"short", compress(std::vector<std::byte>(5)),
                 "table of 5 bytes is shorter than its header"});
  auto bad_magic = raw_table(kRows, 2);
  bad_magic[0] = std::byte{'X'};
  out.push_back({"magic", compress(bad_magic), "bad magic"});
  auto bad_version = raw_table(kRows, 2);
  // Offset 8 is the low byte of the little-endian version field, so the decoder reads version 9.
  bad_version[8] = std::byte{9};
  out.push_back({"version", compress(bad_version), "unsupported version 9"});
  // The declared count of 0 agrees with the data here, so the error must come from the table being
  // empty and not from a mismatch.
  out.push_back({"empty", compress(raw_table({}, 0)), "table has no rows"});
  out.push_back({"count_high", compress(raw_table(kRows, 3)),
                 "header declares 3 rows, the data holds 40 bytes of rows"});
  // At 20 bytes a row this count would need 85899345900 bytes, more than 32 bits can hold. It must
  // still be reported as a plain mismatch.
  out.push_back({"count_huge", compress(raw_table(kRows, 0xffffffffu)),
                 "header declares 4294967295 rows, the data holds 40 bytes of rows"});
  // One stray byte after two full rows. Dividing 41 by 20 in integers gives 2 and would match the
  // header, so the comparison has to be made on bytes or on the remainder as well.
  auto ragged = raw_table(kRows, 2);
  ragged.push_back(std::byte{0});
  out.push_back(
      {"ragged", compress(ragged), "header declares 2 rows, the data holds 41 bytes of rows"});
  // 0x6 sets bits 1 and 2 and leaves bit 0, the predicted flag, clear.
  out.push_back(
      {"flags", compress(raw_table({{1, 0, 0, 0, 6}}, 1)), "row 0 has unknown flags 0x6"});
  // Equal days are refused as well as descending ones. Interpolation divides by the distance
  // between neighbouring entries, which a duplicate would make zero.
  out.push_back({"order", compress(raw_table({{5, 0, 0, 0, 0}, {5, 0, 0, 0, 0}}, 2)),
                 "row 1 (MJD 5) does not follow MJD 5"});
  // The cut is made after compression, so the frame header with its content size survives and the
  // failure comes from zstd while decompressing. The expected text after the prefix is zstd's own
  // error string.
  auto truncated = compress(raw_table(kRows, 2));
  truncated.resize(truncated.size() - 3);
  out.push_back({"truncated", truncated, "zstd: Src size is incorrect"});
  return out;
}

class EopCorruption : public ::testing::TestWithParam<Corruption> {};

TEST_P(EopCorruption, IsAnError) {
  auto t = decode_eop_table(GetParam().compressed);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Cases, EopCorruption, ::testing::ValuesIn(corruptions()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EopTable, DeclaredSizeBeyondLimitIsRefused) {
  // A frame header alone (magic, descriptor with an 8-byte content size, window
  // byte) that declares 1 TiB of content.
  std::vector<std::byte> frame;
  // The content size is little-endian with a 1 in its sixth byte: 256^5 = 1099511627776. No
  // compressed data follows, so the refusal has to rest on the declared size alone, before
  // anything is decompressed. The limit is 64 MiB.
  for (int b : {0x28, 0xb5, 0x2f, 0xfd, 0xc0, 0x00, 0, 0, 0, 0, 0x00, 0x01, 0, 0})
    frame.push_back(static_cast<std::byte>(b));
  auto t = decode_eop_table(frame);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "decompressed size 1099511627776 exceeds the limit 67108864");
}

TEST(EopTable, BuiltInCoversItsRangeDaily) {
  auto t = builtin_eop_table();
  ASSERT_TRUE(t) << t.error();
  ASSERT_FALSE(t->empty());
  EXPECT_EQ(t->front().mjd, kEopFirstMjd);
  EXPECT_EQ(t->back().mjd, kEopLastMjd);
  // Stored days are integers and strictly increasing, so matching both ends and this count leaves
  // no room for a gap. That is what makes day minus first day a valid index below.
  EXPECT_EQ(t->size(), static_cast<std::size_t>(kEopLastMjd - kEopFirstMjd + 1));
  // Observed up to 2022-11-29 (MJD 59912), predicted after.
  EXPECT_FALSE((*t)[59912 - 41684].predicted);
  EXPECT_TRUE((*t)[59913 - 41684].predicted);
  EXPECT_TRUE(t->back().predicted);
  EXPECT_EQ(builtin_eop_table()->data(), t->data());  // decoded once
}

TEST(EopTable, KnownObservedRow) {
  // IERS C04, 2022-11-29: x 0.149881", y 0.189736", UT1-UTC -0.0192085 s.
  auto v = eop_at(59912.0);
  ASSERT_TRUE(v);
  // On a tabulated day the interpolation weight is zero, so the entry must come back without
  // rounding error.
  EXPECT_EQ(v->xp, 0.149881);
  EXPECT_EQ(v->yp, 0.189736);
  EXPECT_EQ(v->dut1, -0.0192085);
}

TEST(EopLookup, FixedValuesOutsideTheTable) {
  // The neighbouring doubles just outside the table pin down both limits as inclusive: the
  // slightest step beyond gives the fixed values, while the limits themselves give the first and
  // last rows.
  const double below = std::nextafter(kEopFirstMjd, 0.0);
  const double above = std::nextafter(kEopLastMjd, 1e9);
  EXPECT_EQ(eop_at(below)->dut1, 0.807841);
  EXPECT_EQ(eop_at(below)->xp, 0.035);
  EXPECT_EQ(eop_at(below)->yp, 0.29);
  EXPECT_EQ(eop_at(above)->dut1, -0.147817);
  EXPECT_EQ(eop_at(above)->xp, 0.035);
  EXPECT_EQ(eop_at(above)->yp, 0.29);
  const auto table = *builtin_eop_table();
  EXPECT_EQ(eop_at(kEopFirstMjd)->dut1, table.front().dut1);
  EXPECT_EQ(eop_at(kEopLastMjd)->dut1, table.back().dut1);
}

TEST(EopLookup, Interpolates) {
  const std::vector<EopEntry> t{
      {10, 1, 2, 0.3, false}, {12, 3, 6, -0.1, false}, {13, 0, 0, 0, true}};
  const auto at = [&](double mjd) { return interpolate_eop(t, mjd); };
  // Outside the entries the nearest one is held; nothing is extrapolated.
  EXPECT_EQ(at(5).xp, 1);   // before the first entry
  EXPECT_EQ(at(20).xp, 0);  // after the last
  EXPECT_EQ(at(13).xp, 0);  // on the last
  EXPECT_EQ(at(12).xp, 3);  // on an entry: h = 0 against the entry above
  EXPECT_EQ(at(12).yp, 6);
  EXPECT_EQ(at(12).dut1, -0.1);
  // Halfway through the two-day gap h is 0.5: xp goes 1 to 3, giving 2, and yp 2 to 6, giving 4.
  // At 10.5 h is 0.25, so dut1 is 0.3 - 0.25 * 0.4 = 0.2. The gap is not one day, so a weight
  // taken from the day fraction alone would fail.
  EXPECT_DOUBLE_EQ(at(11).xp, 2);
  EXPECT_DOUBLE_EQ(at(11).yp, 4);
  EXPECT_DOUBLE_EQ(at(10.5).dut1, 0.2);
}

TEST(EopLookup, LeapSecondStepIsNotSmeared) {
  // UT1-UTC goes from -0.4 s to +0.59 s: a leap second at the end of day 20.
  const std::vector<EopEntry> t{{20, 0, 0, -0.4, false}, {21, 0, 0, 0.59, false}};
  // The step of 0.99 s less the whole leap second is a drift of -0.01 s, half of which gives
  // -0.405. Plain linear interpolation would give 0.095. On day 21 itself the new value applies in
  // full.
  EXPECT_NEAR(interpolate_eop(t, 20.5).dut1, -0.405, 1e-12);
  EXPECT_NEAR(interpolate_eop(t, 21).dut1, 0.59, 1e-12);
  // The real table across the leap second at the end of 2016 (MJD 57753).
  const auto table = *builtin_eop_table();
  // Both epochs fall on the day before the step. Smearing the leap second would move the second
  // value by close to a full second.
  const double before = interpolate_eop(table, 57753.0).dut1;
  const double late = interpolate_eop(table, 57753.99).dut1;
  EXPECT_LT(std::abs(late - before), 0.01);
}

// ---- Time scales ---------------------------------------------------------

double convert(double mjd, TimeScale from, TimeScale to) {
  auto r = convert_time_scale(mjd, from, to);
  // The error is read only when the check fails, since gtest evaluates the streamed message just
  // then. The NaN returned on failure makes the caller's EXPECT_NEAR fail too.
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(std::nan(""));
}

TEST(TimeScales, LeapSecondsAndEarthRotation) {
  // The tolerance of 1e-11 day is about 0.9 microseconds, little more than the spacing of doubles
  // near MJD 59000. A UTC day fraction is a share of that day's real length: half of 86401 s is
  // 43200.5 s, which is where the 11.5 below comes from.
  constexpr double mjd = 59000.5;
  EXPECT_NEAR(convert(mjd, TimeScale::UTC, TimeScale::TAI), mjd + 37.0 / kDay, 1e-11);
  EXPECT_NEAR(convert(41681.5, TimeScale::UTC, TimeScale::TAI), 41681.5 + 11.0 / kDay, 1e-11);
  // 1972-12-31 had 86401 s: at its noon half the leap second has passed.
  EXPECT_NEAR(convert(41682.5, TimeScale::UTC, TimeScale::TAI), 41682.5 + 11.5 / kDay, 1e-11);
  EXPECT_NEAR(convert(41683.5, TimeScale::UTC, TimeScale::TAI), 41683.5 + 12.0 / kDay, 1e-11);
  const double dut1 = eop_at(mjd)->dut1;
  EXPECT_NEAR(convert(mjd, TimeScale::UTC, TimeScale::UT1), mjd + dut1 / kDay, 1e-11);
  // The seasonal term is evaluated at the UT1 epoch, not at the UTC one.
  const double ut1 = mjd + dut1 / kDay;
  EXPECT_NEAR(convert(mjd, TimeScale::UTC, TimeScale::UT2), ut1 + ut2_minus_ut1(ut1) / kDay, 1e-11);
  // TAI goes through UTC: the 37 s come off first, and UT1-UTC is looked up at the resulting UTC
  // epoch.
  EXPECT_NEAR(convert(mjd, TimeScale::TAI, TimeScale::UT1),
              mjd - 37.0 / kDay + eop_at(mjd - 37.0 / kDay)->dut1 / kDay, 1e-11);
}

TEST(TimeScales, Ut2SeasonalTerm) {
  // t = 0 at the start of a Besselian year: -0.012 + 0.007 s.
  const double b2000 = 51544.5 + (2000.0 - eraEpb(2400000.5, 51544.5)) * 365.242198781;
  EXPECT_NEAR(ut2_minus_ut1(b2000), -0.005, 1e-9);
  // The four terms are bounded by their amplitudes.
  for (double mjd = 59000; mjd < 59366; mjd += 7) EXPECT_LE(std::fabs(ut2_minus_ut1(mjd)), 0.047);
}

// All 16 pairs of scales, identical ones included, at three epochs. The last epoch lies after the
// final observed day, so predicted values are used too.
class TimeScaleRoundTrip
    : public ::testing::TestWithParam<std::tuple<TimeScale, TimeScale, double>> {};

TEST_P(TimeScaleRoundTrip, ComesBack) {
  const auto [from, to, mjd] = GetParam();
  const double there = convert(mjd, from, to);
  EXPECT_NEAR(convert(there, to, from), mjd, 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Scales, TimeScaleRoundTrip,
                         ::testing::Combine(::testing::Values(TimeScale::UTC, TimeScale::TAI,
                                                              TimeScale::UT1, TimeScale::UT2),
                                            ::testing::Values(TimeScale::UTC, TimeScale::TAI,
                                                              TimeScale::UT1, TimeScale::UT2),
                                            ::testing::Values(44000.25, 59000.5, 61000.75)));

TEST(TimeScales, Errors) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto r = convert_time_scale(bad, TimeScale::UTC, TimeScale::TAI);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AstroError::Kind::NotFinite);
  }
  // Converting a scale to itself must still check the epoch and not simply hand the NaN back.
  EXPECT_EQ(convert_time_scale(std::nan(""), TimeScale::UTC, TimeScale::UTC).error().message(),
            "epoch nan is not a finite MJD");
  EXPECT_EQ(
      convert_time_scale(-std::numeric_limits<double>::infinity(), TimeScale::UT1, TimeScale::UTC)
          .error()
          .message(),
      "epoch -inf is not a finite MJD");
  // Finite, so it passes the first check, but ERFA rejects the date with status -1. The status is
  // kept in the error, and the reverse direction fails the same way.
  auto far = convert_time_scale(1e12, TimeScale::UTC, TimeScale::TAI);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "time scale conversion failed (status -1)");
  EXPECT_EQ(far.error().status(), -1);
  EXPECT_EQ(convert_time_scale(1e12, TimeScale::TAI, TimeScale::UTC).error().message(),
            "time scale conversion failed (status -1)");
  // Before 1960 ERFA's "dubious year" warning is a success.
  EXPECT_TRUE(convert_time_scale(30000.0, TimeScale::UTC, TimeScale::TAI));
}

TEST(TimeScales, Names) {
  EXPECT_EQ(*time_scale_named("UT2"), TimeScale::UT2);
  // Unknown names give a null pointer, and matching is case-sensitive.
  EXPECT_EQ(time_scale_named("ut1"), nullptr);
  EXPECT_EQ(time_scale_named("TDB"), nullptr);
}

// ---- Astrometry ----------------------------------------------------------

TEST(EarthEphemeris, CloseToErfa) {
  for (double mjd : {41684.0, 51544.5, 59000.5, 61547.0}) {
    double pv[2][3], ref_h[2][3], ref_b[2][3];
    // Compared below with the heliocentric reference. The barycentric one differs by the Sun's
    // offset from the barycentre, which can reach about 0.01 au, far beyond these tolerances.
    approximate_earth_pv(mjd, pv);
    eraEpv00(2400000.5, mjd, ref_h, ref_b);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(pv[0][i], ref_h[0][i], 1e-4) << mjd;  // au; the Moon's pull is ~3e-5
      EXPECT_NEAR(pv[1][i], ref_h[1][i], 1e-5) << mjd;  // au/day; ~7e-6
    }
  }
}

TEST(Astrometry, ContextHasNoRefractionOrDiurnalAberration) {
  auto a = apco_astrom(kWsrt, 59000.5);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->refa, 0.0);
  EXPECT_EQ(a->refb, 0.0);
  EXPECT_EQ(a->diurab, 0.0);
  // Julian years of 365.25 days since J2000.0 in TT: UTC plus 37 s gives TAI, and another 32.184 s
  // gives TT.
  EXPECT_NEAR(a->pmt, (59000.5 + (37 + 32.184) / kDay - 51544.5) / 365.25, 1e-12);
  EXPECT_DOUBLE_EQ(a->sphi, std::sin(kWsrt.latitude));
  EXPECT_NEAR(a->em, 1.0, 0.02);   // au
  // The reciprocal Lorentz factor, sqrt(1 - v^2), which at 1e-4 c falls short of 1 by about 5e-9.
  EXPECT_NEAR(a->bm1, 1.0, 1e-8);  // |v| ~ 1e-4 c
}

TEST(Astrometry, AzimuthRangeAndRoundTrip) {
  for (double ra = 0.0; ra < 2 * std::numbers::pi; ra += 0.7) {
    for (double dec : {-0.6, 0.1, 0.9, 1.5}) {
      auto h = j2000_to_azel(kWsrt, 59000.3, ra, dec);
      ASSERT_TRUE(h);
      // The interval is half-open: -pi is excluded and +pi allowed, so due south has a single
      // value.
      EXPECT_GT(h->lon, -std::numbers::pi);
      EXPECT_LE(h->lon, std::numbers::pi);
      auto back = azel_to_j2000(kWsrt, 59000.3, h->lon, h->lat);
      ASSERT_TRUE(back);
      // The remainder removes whole turns. Without it, a start at ra = 0 that returns just below
      // 2pi would look like a large error.
      EXPECT_NEAR(std::remainder(back->lon - ra, 2 * std::numbers::pi), 0.0, 1e-9);
      EXPECT_NEAR(back->lat, dec, 1e-9);
    }
  }
}

TEST(Astrometry, AzimuthBeyondPiComesOutNegative) {
  // The direction observed at azimuth 350 deg, elevation 40 deg.
  auto eq = azel_to_j2000(kWsrt, 59000.3, 350 * kDeg, 40 * kDeg);
  ASSERT_TRUE(eq);
  auto h = j2000_to_azel(kWsrt, 59000.3, eq->lon, eq->lat);
  ASSERT_TRUE(h);
  // 350 degrees folds to -10 because azimuths are returned in (-pi, pi].
  EXPECT_NEAR(h->lon, -10 * kDeg, 1e-9);
  EXPECT_NEAR(h->lat, 40 * kDeg, 1e-9);
  // Azimuths outside [0, 2pi), negative ones included, are accepted.
  for (double az : {-10 * kDeg, 710 * kDeg}) {
    // Both are 350 degrees shifted by one full turn, down to -10 or up to 710, so they must give
    // the same position.
    auto same = azel_to_j2000(kWsrt, 59000.3, az, 40 * kDeg);
    ASSERT_TRUE(same);
    EXPECT_NEAR(same->lon, eq->lon, 1e-12);
    EXPECT_NEAR(same->lat, eq->lat, 1e-12);
  }
}

TEST(Astrometry, RightAscensionInRange) {
  // The sweep runs past a full turn on both sides, from -7 to 6.5 rad, and the right ascension
  // must still be wrapped into [0, 2pi).
  for (double az = -7.0; az < 7.0; az += 0.5) {
    auto eq = azel_to_j2000(kWsrt, 45000.0, az, 0.3);
    ASSERT_TRUE(eq);
    EXPECT_GE(eq->lon, 0.0);
    EXPECT_LT(eq->lon, 2 * std::numbers::pi);
  }
}

TEST(Astrometry, Errors) {
  auto nan = j2000_to_azel(kWsrt, std::nan(""), 0.0, 0.0);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "epoch nan is not a finite MJD");
  auto inf = azel_to_j2000(kWsrt, std::numeric_limits<double>::infinity(), 0.0, 0.0);
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().message(), "epoch inf is not a finite MJD");
  auto far = j2000_to_azel(kWsrt, 1e12, 0.0, 0.0);
  ASSERT_FALSE(far);
  // A failed time-scale conversion reaches the caller as the same error value, with its status
  // intact.
  EXPECT_EQ(far.error(), AstroError::time_scale(-1));
  EXPECT_EQ(far.error().message(), "time scale conversion failed (status -1)");
  // Far past or future epochs outside the leap-second table still convert.
  EXPECT_TRUE(j2000_to_azel(kWsrt, 20000.0, 1.0, 0.5));
  EXPECT_TRUE(j2000_to_azel(kWsrt, 80000.0, 1.0, 0.5));
}

}  // namespace
}  // namespace tessaryl::measures
