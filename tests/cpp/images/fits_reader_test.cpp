/*
 * Tests the FITS reader on small files assembled in memory and written to a temporary directory.
 * The helpers lay out 80-byte cards and 2880-byte blocks, and the fixture writes the bytes, opens
 * them and turns a failure into its message. From there the tests follow the reader's own path:
 * card values, header checks, decoding of pixels, coordinates from the header cards, and beam
 * information. Many expectations are pieces of an error message searched for in the whole text,
 * with "opened" standing for success.
 */
#include "core/images/fits_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace tessaryl::images {
namespace {

constexpr double kDeg = std::numbers::pi / 180;

// An 80-byte card "KEY     = value".
std::string card(const std::string& key, const std::string& value) {
  // The key is padded or cut to 8 bytes and the whole card to 80, so an overlong value would lose
  // its end silently. An empty value leaves out the "= " as well, which is what the END card
  // needs.
  std::string c = key;
  c.resize(8, ' ');
  if (!value.empty()) c += "= " + value;
  c.resize(80, ' ');
  return c;
}

// A primary HDU: the cards, END, padding, then `data` padded to a block.
std::string fits_file(const std::vector<std::string>& cards, const std::string& data) {
  std::string h;
  for (const auto& c : cards) h += c;
  h += card("END", "");
  // Rounds up to whole blocks: five cards with END are 400 bytes and become (400 + 2879) / 2880 *
  // 2880 = 2880. Header padding is blanks, data padding is zero bytes.
  h.resize((h.size() + 2879) / 2880 * 2880, ' ');
  std::string d = data;
  // Data that is empty stays empty, since 2879 / 2880 is 0 and no block is added.
  d.resize((d.size() + 2879) / 2880 * 2880, '\0');
  return h + d;
}

// The lengths are in FITS order, so the first one becomes NAXIS1.
std::vector<std::string> image_cards(int bitpix, std::vector<int> axes) {
  std::vector<std::string> c{card("SIMPLE", "T"), card("BITPIX", std::to_string(bitpix)),
                             card("NAXIS", std::to_string(axes.size()))};
  for (std::size_t k = 0; k < axes.size(); ++k)
    c.push_back(card("NAXIS" + std::to_string(k + 1), std::to_string(axes[k])));
  return c;
}

class FitsTest : public ::testing::Test {
 protected:
  // The counter gives each file of a test its own name, so an image opened earlier keeps its file.
  // It starts at 0 for each test because GoogleTest builds a new fixture object every time.
  std::string write(const std::string& bytes) {
    std::string name = "f";
    name += std::to_string(n_++);
    name += ".fits";
    const std::string path = (dir_.path() / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anyone opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  Result<std::shared_ptr<const FitsImage>, ImageError> open(const std::string& bytes) {
    return FitsImage::open(write(bytes));
  }
  std::string error_of(const std::string& bytes) {
    auto r = open(bytes);
    return r ? std::string("opened") : r.error().message();
  }

  testing::TempDir dir_;
  int n_ = 0;
};

TEST(FitsCards, Values) {
  struct Case {
    const char* field;
    CardValue value;
  };
  // A doubled quote inside a text stands for one, trailing blanks are dropped, and a text without
  // its closing quote is still accepted. D works as an exponent letter like E. A value that cannot
  // be read is kept as an UnparsedCard with its reason instead of failing at once, so a bad card
  // matters only to a reader that needs it.
  const Case cases[] = {
      {"  'it''s  '  / c", CardValue(std::string("it's"))},
      {"'open ended   ", CardValue(std::string("open ended"))},
      {" T", CardValue(true)},
      {"F / no", CardValue(false)},
      {"-42", CardValue(std::int64_t{-42})},
      {"+7", CardValue(std::int64_t{7})},
      {"1.0E2", CardValue(100.0)},
      {"1D-3", CardValue(0.001)},
      {"12abc", CardValue(UnparsedCard{"bad integer \"12abc\""})},
      {"(1.0, 2.0)", CardValue(UnparsedCard{"bad float \"(1.0, 2.0)\""})},
      {"some free text", CardValue(UnparsedCard{"bad float \"some free text\""})},
  };
  for (const Case& c : cases) {
    auto v = parse_card_value(c.field);
    ASSERT_TRUE(v.has_value()) << c.field;
    EXPECT_EQ(*v, c.value) << c.field;
  }
  EXPECT_FALSE(parse_card_value("   / only a comment").has_value());
}

TEST_F(FitsTest, NotFitsAndHeaderStructure) {
  // 79 bytes are one short of a single card. The name f0.fits relies on this being the first file
  // the test writes.
  EXPECT_EQ(error_of(std::string(79, ' ')), dir_.path().string() + "/f0.fits: not a FITS file (no SIMPLE card)");
  // One complete block that starts like a FITS file but is otherwise blank, so the search for END
  // runs into the end of the file.
  std::string noend(2880, ' ');
  std::memcpy(noend.data(), card("SIMPLE", "T").data(), 80);
  EXPECT_NE(error_of(noend).find("not a FITS file (no END card)"), std::string::npos);
  // The END card in a block that the file does not hold completely.
  std::string cut = fits_file(image_cards(-32, {1}), std::string(4, '\0'));
  // The END card lies at bytes 320 to 399, well inside the 2000 that are kept; the file is refused
  // because the block is not complete.
  EXPECT_NE(error_of(cut.substr(0, 2000)).find("no END card"), std::string::npos);
}

TEST_F(FitsTest, RefusedHeaders) {
  // The extra cards come after the basic ones, so a second NAXIS1 replaces the first. The 64 data
  // bytes are enough for the small shapes used here.
  auto with = [](std::vector<std::string> cards, std::vector<std::string> more) {
    cards.insert(cards.end(), more.begin(), more.end());
    return fits_file(cards, std::string(64, '\0'));
  };
  // Some numbers follow from the layout: 100 * 100 doubles take 80000 bytes, so the data would run
  // from 2880 to 82880 in a file of 5760, and a card after four others starts at byte 320. Four
  // axes of 65536 multiply to 2^64, one more than 64 bits can hold. A zero-length axis is allowed.
  // A malformed BSCALE stops the opening because the value is needed, while malformed DATE-OBS and
  // OBJECT cards do not.
  const std::pair<std::string, const char*> cases[] = {
      {fits_file({card("SIMPLE", "F"), card("BITPIX", "8"), card("NAXIS", "1"), card("NAXIS1", "1")}, "x"),
       "unsupported FITS feature: SIMPLE is not T"},
      {with(image_cards(8, {4}), {card("GROUPS", "T")}), "random-groups records"},
      {with(image_cards(8, {4}), {card("XTENSION", "'IMAGE'")}), "extension HDUs"},
      {with(image_cards(8, {4}), {card("PCOUNT", "2")}), "PCOUNT 2 in a primary image"},
      {with(image_cards(8, {4}), {card("GCOUNT", "3")}), "GCOUNT 3 in a primary image"},
      {fits_file(image_cards(8, {}), "x"), "no data array (NAXIS = 0)"},
      {with({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "21")}, {}), "missing/absurd NAXIS"},
      {fits_file(image_cards(24, {4}), "x"), "BITPIX 24"},
      {fits_file(image_cards(8, {-5}), "x"), "absurd image shape: NAXIS1 = -5.0 is not a whole number"},
      {fits_file(image_cards(8, {1, 0}), "x"), "opened"},
      {with(image_cards(8, {2}), {card("NAXIS1", "2.5")}), "NAXIS1 = 2.5 is not a whole number"},
      {with(image_cards(8, {2}), {card("NAXIS1", "4294967296")}), "NAXIS1 = 4294967296.0"},
      {fits_file(image_cards(8, {65536, 65536, 65536, 65536}), "x"), "overflows 64 bits"},
      {fits_file(image_cards(-64, {100, 100}), "x"), "data region 2880..82880 exceeds file length 5760"},
      {with(image_cards(8, {4}), {card("BSCALE", "12abc")}), "malformed card at byte 320: bad integer \"12abc\""},
      {with(image_cards(8, {4}), {card("DATE-OBS", "(1.0, 2.0)"), card("OBJECT", "free text")}), "opened"},
  };
  for (const auto& [bytes, message] : cases) {
    const std::string got = error_of(bytes);
    EXPECT_NE(got.find(message), std::string::npos) << got << "\n  wanted: " << message;
  }
}

TEST_F(FitsTest, DecodingScalesAndBlanks) {
  // BITPIX 8 with BSCALE 2, BZERO -1: 0xFF gives 509.
  auto a = open(fits_file([&] {
    auto c = image_cards(8, {2});
    c.push_back(card("BSCALE", "2"));
    c.push_back(card("BZERO", "-1"));
    return c;
  }(), std::string("\xff\x00", 2)));
  ASSERT_TRUE(a) << a.error().message();
  // Bytes are unsigned: 255 * 2 - 1 = 509 and 0 * 2 - 1 = -1.
  EXPECT_EQ((*a)->decode()->data.as<double>(), (std::vector<double>{509.0, -1.0}));

  // BITPIX 16 with BLANK: the blank pixel is NaN, the other scaled.
  auto b = open(fits_file([&] {
    auto c = image_cards(16, {3});
    c.push_back(card("BLANK", "-32768"));
    c.push_back(card("BSCALE", "0.5"));
    return c;
  }(), std::string("\xff\xfe\x80\x00\x00\x04", 6)));
  ASSERT_TRUE(b);
  const auto v = (*b)->decode()->data.as<double>();
  // Samples are big-endian and signed: ff fe is -2, scaled to -1, and 00 04 is 4, scaled to 2.
  // BLANK is compared with the stored number, here 80 00 = -32768, not with the scaled one.
  EXPECT_EQ(v[0], -1.0);
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_EQ(v[2], 2.0);

  // BITPIX -32: float32 unscaled, doubles once BSCALE applies.
  const std::string one_half("\x3f\xc0\x00\x00", 4);  // 1.5f
  auto f = open(fits_file(image_cards(-32, {1}), one_half));
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->decode()->data.as<float>(), std::vector<float>{1.5f});
  auto g = open(fits_file([&] {
    auto c = image_cards(-32, {1});
    c.push_back(card("BSCALE", "2.0"));
    c.push_back(card("BZERO", "1.0"));
    return c;
  }(), one_half));
  ASSERT_TRUE(g);
  // 1.5 * 2 + 1 = 4, now held as a double.
  EXPECT_EQ((*g)->decode()->data.as<double>(), std::vector<double>{4.0});
}

TEST_F(FitsTest, LongHeadersAndFilesCutAfterOpening) {
  // Seven header blocks: read in growing runs until END.
  auto c = image_cards(-64, {4});
  // Four basic cards, these 240 and END make 245 cards or 19600 bytes, which round up to seven
  // blocks of 2880.
  for (int i = 0; i < 240; ++i) c.push_back(card("KEY" + std::to_string(i), std::to_string(i)));
  std::string data(32, '\0');
  data[0] = '\x40';  // 2.0
  const std::string path = write(fits_file(c, data));
  auto img = FitsImage::open(path);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ((*img)->layout().data_start, 7u * 2880);
  EXPECT_EQ((*img)->decode()->data.as<double>(), (std::vector<double>{2, 0, 0, 0}));
  // Cut short after opening: decoding fails instead of reading past the end.
  std::filesystem::resize_file(path, 7 * 2880 + 8);
  auto cut = (*img)->decode();
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message().find("the file ends inside the data region"), std::string::npos);
}

TEST_F(FitsTest, CoordinatesFromCards) {
  auto c = image_cards(-32, {4, 4, 4, 2});
  for (const auto& x : {card("CTYPE1", "'DEC--SIN'"), card("CTYPE2", "'RA---SIN'"),
                        card("CRVAL1", "-30.0"), card("CRVAL2", "150.0"), card("CDELT1", "0.001"),
                        card("CDELT2", "-0.001"), card("CRPIX2", "3.0"), card("CTYPE3", "'STOKES'"),
                        card("CRVAL3", "-1.0"), card("CDELT3", "-1.0"), card("CRPIX3", "1.0"),
                        card("CTYPE4", "'FREQ'"), card("CRVAL4", "1.4E9")}) {
    c.push_back(x);
  }
  auto img = open(fits_file(c, std::string(4 * 4 * 4 * 2 * 4, '\0')));
  ASSERT_TRUE(img) << img.error().message();
  const CoordinateSystem& cs = (*img)->coordsys();
  ASSERT_EQ(cs.coordinates.size(), 3u);
  const auto& d = std::get<Direction>(cs.coordinates[0]);
  // Axes are found by their CTYPE, not their position, and crval and crpix are then stored
  // longitude first.
  EXPECT_EQ(d.lon_axis, 1u);  // RA, although it comes second
  EXPECT_EQ(d.lat_axis, 0u);
  EXPECT_EQ(d.system, "ICRS");
  // No CUNIT card is given, so the values count as degrees and are stored in radians.
  EXPECT_DOUBLE_EQ(d.crval[0], 150 * kDeg);
  EXPECT_DOUBLE_EQ(d.crval[1], -30 * kDeg);
  // FITS counts pixels from 1 and the model from 0, so CRPIX2 = 3 becomes 2 and the missing CRPIX1
  // becomes 0 - 1 = -1.
  EXPECT_EQ(d.crpix, (std::array<double, 2>{2.0, -1.0}));  // CRPIX1 missing: 0 in FITS counting
  const auto& s = std::get<PerAxis>(cs.coordinates[1]);
  // Pixel k along this axis has the code -1 - k, so its four pixels are -1, -2, -3 and -4.
  EXPECT_EQ(s.stokes, (std::vector<std::string>{"RR", "LL", "RL", "LR"}));
  EXPECT_EQ(std::get<PerAxis>(cs.coordinates[2]).name, "spectral2");
}

TEST_F(FitsTest, FramesAndRefusedWcs) {
  // Later cards replace earlier ones of the same name, so a case can override the default RA/DEC
  // pair by adding its own CTYPE cards.
  auto with = [](std::vector<std::string> more) {
    auto c = image_cards(-32, {2, 2});
    c.push_back(card("CTYPE1", "'RA---SIN'"));
    c.push_back(card("CTYPE2", "'DEC--SIN'"));
    c.insert(c.end(), more.begin(), more.end());
    return fits_file(c, std::string(16, '\0'));
  };
  struct Case {
    std::string bytes;
    const char* expect;  // system, or a piece of the error
  };
  // RADESYS decides the frame when present, and EQUINOX alone selects J2000 or B1950. FK4 and FK5
  // are accepted at their usual equinoxes, 1950 and 2000, and refused at 1975. With neither card
  // the frame is ICRS. The remaining cases are header combinations that would make the matrix or
  // projection ambiguous or that are not implemented; each must be named in the error.
  const Case cases[] = {
      {with({}), "ICRS"},
      {with({card("RADESYS", "'FK5'")}), "J2000"},
      {with({card("EQUINOX", "2000.0")}), "J2000"},
      {with({card("RADESYS", "'ICRS'"), card("EQUINOX", "2000.0")}), "ICRS"},
      {with({card("EQUINOX", "1950.0")}), "B1950"},
      {with({card("RADESYS", "'FK4'")}), "B1950"},
      {with({card("RADESYS", "'FK4'"), card("EQUINOX", "1975.0")}), "FK4 frame at equinox 1975"},
      {with({card("RADESYS", "'FK5'"), card("EQUINOX", "1975.0")}), "FK5 frame at equinox 1975"},
      {with({card("RADESYS", "'GAPPT'")}), "RADESYS \"GAPPT\""},
      {with({card("CTYPE1", "'GLON-SIN'"), card("CTYPE2", "'GLAT-SIN'")}), "GALACTIC"},
      {with({card("CTYPE1", "'RA---TAN'"), card("CTYPE2", "'DEC--TAN'")}),
       "projection \"TAN\" of \"RA---TAN\" (SIN is implemented)"},
      {with({card("CTYPE2", "'GLAT-SIN'")}), "do not form one longitude/latitude pair"},
      {with({card("CD1_1", "1.0"), card("PC1_1", "1.0")}), "both a PC and a CD matrix"},
      {with({card("CROTA2", "10.0"), card("PC1_1", "1.0")}), "CROTA2 together with a PC or CD matrix"},
      {with({card("CROTA1", "10.0")}), "CROTA1 on an axis that is not the celestial latitude"},
      {with({card("LONPOLE", "90.0")}), "LONPOLE 90"},
      {with({card("PV2_1", "0.1")}), "PV2_1 (the slant form)"},
      {with({card("CUNIT1", "'Hz'")}), "CUNIT1 \"Hz\" is not an angle unit"},
      {with({card("CUNIT1", "'mas'"), card("CUNIT2", "'mas'")}), "ICRS"},
      {with({card("CRVAL1", "'x'")}), "ICRS"},  // a text where a number belongs counts as absent
      {with({card("CRVAL1", "1x")}), "malformed card"},
  };
  for (const Case& c : cases) {
    auto img = open(c.bytes);
    // On success the frame name is compared, on failure the message, so one expected text serves
    // both kinds of case.
    const std::string got =
        img ? std::get<Direction>((*img)->coordsys().coordinates.at(0)).system : img.error().message();
    EXPECT_NE(got.find(c.expect), std::string::npos) << got << "\n  wanted: " << c.expect;
  }
}

TEST_F(FitsTest, CdAndCrotaMatrices) {
  auto with = [](std::vector<std::string> more) {
    auto c = image_cards(-32, {2, 2});
    c.push_back(card("CTYPE1", "'RA---SIN'"));
    c.push_back(card("CTYPE2", "'DEC--SIN'"));
    c.insert(c.end(), more.begin(), more.end());
    return fits_file(c, std::string(16, '\0'));
  };
  auto cd = open(with({card("CD1_1", "-2.0E-4"), card("CD1_2", "1.0E-4"), card("CD2_2", "3.0E-4")}));
  ASSERT_TRUE(cd) << cd.error().message();
  const auto& d = std::get<Direction>((*cd)->coordsys().coordinates[0]);
  // The CD entries are taken over unchanged as the matrix, with the missing CD2_1 as 0. They
  // already contain the pixel scale, so the increment is left as one degree in radians.
  EXPECT_EQ(d.pc, (std::array<double, 4>{-2e-4, 1e-4, 0.0, 3e-4}));
  EXPECT_DOUBLE_EQ(d.cdelt[0], kDeg);

  auto rot = open(with({card("CDELT1", "-1.0E-3"), card("CDELT2", "2.0E-3"), card("CROTA2", "30.0")}));
  ASSERT_TRUE(rot);
  const auto& r = std::get<Direction>((*rot)->coordsys().coordinates[0]);
  // The rotation is applied to pixel offsets before the increments, so its off-diagonal terms
  // carry their ratio: CDELT2 / CDELT1 = -2 in the first row and the inverse, -1/2, in the second.
  // A sign or ratio swapped between rows would fail here because the increments are unequal.
  const double c30 = std::cos(30 * kDeg), s30 = std::sin(30 * kDeg);
  EXPECT_NEAR(r.pc[0], c30, 1e-15);
  EXPECT_NEAR(r.pc[1], -s30 * -2.0, 1e-15);
  EXPECT_NEAR(r.pc[2], s30 / -2.0, 1e-15);
  EXPECT_NEAR(r.pc[3], c30, 1e-15);
}

TEST_F(FitsTest, BeamInformation) {
  auto c = image_cards(-32, {1});
  c.push_back(card("BMAJ", "0.001"));
  c.push_back(card("BPA", "45.0"));
  c.push_back(card("BUNIT", "'Jy/beam'"));
  auto img = open(fits_file(c, std::string(4, '\0')));
  ASSERT_TRUE(img);
  const auto* beam = (*img)->imageinfo().get("restoringbeam")->record();
  ASSERT_NE(beam, nullptr);
  // BMAJ is in degrees and stored in arcseconds: 0.001 * 3600 = 3.6.
  EXPECT_DOUBLE_EQ(*beam->get("major")->record()->get("value")->get_if<double>(), 3.6);
  // A missing BMIN leaves its field out; the beam record still exists with what the header gives.
  EXPECT_EQ(beam->get("minor"), nullptr);
  EXPECT_EQ((*img)->bunit(), "Jy/beam");
}

}  // namespace
}  // namespace tessaryl::images
