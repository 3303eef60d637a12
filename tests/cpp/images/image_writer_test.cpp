/*
 * Writes image tables and FITS files and checks them mostly by opening the result again through
 * Image. The table tests cover creation, replacement, masks and later pixel updates. Refusals
 * matter as much as successes here: after a refused call the tests look at the directory to see
 * that former contents stand and nothing new was left. The card tests at the end compare single
 * FITS header cards as text, since column positions are part of that format.
 */
#include "core/images/image_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/images/fits_writer.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::images {
namespace {

namespace fs = std::filesystem;
using record::ArrayValue;

TEST(ImageWriter, CreatesAnImageTableThatOpens) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "a.im").string();
  const std::vector<std::uint64_t> shape{2, 3, 4};
  // The pixels go in as 32-bit integers and are read back as float below, so creation converts
  // them to the stored type.
  ArrayValue data{{2, 3, 4}, record::ArrayData(std::vector<std::int32_t>(24, 7))};
  ASSERT_TRUE(create_table_image(path, shape, default_for(shape), {}, data, Replace::Never));
  auto img = Image::open(path);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->shape(), shape);
  auto raster = img->getdata();
  ASSERT_TRUE(raster);
  EXPECT_EQ(raster->data.as<float>(), std::vector<float>(24, 7.0f));
  EXPECT_EQ(fs::file_size(dir.path() / "a.im" / "table.info"), 25u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "a.im" / "logtable"));
  EXPECT_EQ(img->imageinfo(), ImageMeta::default_info());
}

TEST(ImageWriter, ReplacesOnlyImageTables) {
  testing::TempDir dir;
  const std::vector<std::uint64_t> shape{2};
  const auto cs = default_for(shape);
  const std::string image = (dir.path() / "img").string();
  ASSERT_TRUE(create_table_image(image, shape, cs, {}, std::nullopt, Replace::Never));
  EXPECT_FALSE(create_table_image(image, shape, cs, {}, std::nullopt, Replace::Never));
  // The new image has length 3 instead of 2, so the shape read back tells the replacement from the
  // former image.
  ASSERT_TRUE(create_table_image(image, std::vector<std::uint64_t>{3}, default_for(std::vector<std::uint64_t>{3}),
                                 {}, std::nullopt, Replace::ImageTable));
  EXPECT_EQ(Image::open(image)->shape(), std::vector<std::uint64_t>{3});

  fs::create_directory(dir.path() / "plain");
  std::ofstream(dir.path() / "plain" / "keep") << "x";
  std::ofstream(dir.path() / "file") << "x";
  // The link points at a real image table, so its refusal shows that the link itself is judged and
  // not what it leads to.
  fs::create_directory_symlink(image, dir.path() / "link");
  for (const char* name : {"plain", "file", "link"}) {
    const std::string p = (dir.path() / name).string();
    auto r = create_table_image(p, shape, cs, {}, std::nullopt, Replace::ImageTable);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message().find("cannot replace existing image"), std::string::npos);
  }
  // The directory still holds its one entry, so the refused replacement did not empty it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "plain"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // The four entries are img, plain, file and link.
  EXPECT_EQ(entries, 4u);  // no staging directory left behind
}

TEST(ImageWriter, MaskWrittenAndReadBack) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "m.im").string();
  const std::vector<std::uint64_t> shape{2, 3};
  // True marks a good pixel: the false entries, 1 and 5, are the ones that become NaN in the FITS
  // file.
  const std::vector<bool> valid{true, false, true, true, true, false};
  ArrayValue mask{{2, 3}, record::ArrayData(valid)};
  ArrayValue data{{2, 3}, record::ArrayData(std::vector<float>{1, 2, 3, 4, 5, 6})};
  ASSERT_TRUE(create_table_image(path, shape, default_for(shape), {}, data, Replace::Never, mask));
  auto img = Image::open(path);
  ASSERT_TRUE(img);
  auto read = img->getmask();
  // The outer test is for a read error, the inner one for an image that has no mask.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->data.as<bool>(), valid);
  EXPECT_EQ((*read)->shape, (std::vector<std::uint32_t>{2, 3}));

  // An in-memory image with the same mask exports its masked pixels as NaN.
  Image mem(MemoryImage{data, default_for(shape), {}, mask});
  const std::string out = (dir.path() / "m.fits").string();
  ASSERT_TRUE(tofits(mem, out));
  auto back = Image::open(out);
  ASSERT_TRUE(back);
  auto pixels = back->getdata();
  ASSERT_TRUE(pixels);
  const auto& v = pixels->data.as<float>();
  for (std::size_t i = 0; i < valid.size(); ++i) EXPECT_EQ(std::isnan(v[i]), !valid[i]) << i;
  // The FITS file was given its mask only as NaN pixels, so the mask read back has to be derived
  // from them.
  auto blanks = back->getmask();
  ASSERT_TRUE(blanks && *blanks);
  EXPECT_EQ((*blanks)->data.as<bool>(), valid);

  // A mask of the wrong shape or kind is refused before anything is written.
  const std::string bad = (dir.path() / "bad.im").string();
  // Shape {3, 2} has the same six elements as the image, so a check of the element count alone
  // would let it through.
  EXPECT_FALSE(create_table_image(bad, shape, default_for(shape), {}, data, Replace::Never,
                                  ArrayValue{{3, 2}, record::ArrayData(valid)}));
  // Here the shape fits and only the element type is wrong; floats are not taken as truth values.
  EXPECT_FALSE(create_table_image(bad, shape, default_for(shape), {}, data, Replace::Never,
                                  ArrayValue{{2, 3}, record::ArrayData(std::vector<float>(6))}));
  EXPECT_FALSE(fs::exists(bad));
}

TEST(ImageWriter, PutDataChecks) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "p.im").string();
  const std::vector<std::uint64_t> shape{4, 3};
  ASSERT_TRUE(create_table_image(path, shape, default_for(shape), {}, std::nullopt, Replace::Never));
  // Both shapes hold 12 elements, so the axes must be compared one by one.
  ArrayValue wrong{{3, 4}, record::ArrayData(std::vector<double>(12, 1.0))};
  EXPECT_EQ(put_data(path, wrong).error().message(),
            "putdata: array shape [3, 4] does not match the image [4, 3]");
  ArrayValue strings{{4, 3}, record::ArrayData(std::vector<std::string>(12, "x"))};
  EXPECT_EQ(put_data(path, strings).error().message(),
            "putdata: invalid data type Array<String> for an image that stores Float");
  // 0.1 as a double differs from 0.1f; the comparison below holds because the values are narrowed
  // to the stored Float.
  ArrayValue doubles{{4, 3}, record::ArrayData(std::vector<double>(12, 0.1))};
  ASSERT_TRUE(put_data(path, doubles));
  EXPECT_EQ(Image::open(path)->getdata()->data.as<float>(), std::vector<float>(12, 0.1f));
}

TEST(FitsCard, Formatting) {
  // A fixed-format value ends in column 30: nine characters up to the equals sign, 20 blanks, then
  // the T.
  EXPECT_EQ(*card::logical("SIMPLE", true), fmt::format("{:<80}", "SIMPLE  =                    T"));
  struct {
    double value;
    const char* text;
  } reals[] = {{180.0, "180.0"}, {0.1, "0.1"}, {1e-5, "1.0E-05"}, {150.123456789012345, "150.12345678901235"},
               {-2.5e100, "-2.5E+100"}};
  for (const auto& r : reals) {
    auto c = card::real("CRVAL1", r.value);
    ASSERT_TRUE(c);
    // Ten characters of keyword and indicator are followed by the value, right-justified in 20.
    EXPECT_EQ(c->substr(0, 30), fmt::format("CRVAL1  = {:>20}", r.text));
    // The text must give back the identical double, so digits may be dropped only as far as the
    // value still round-trips.
    EXPECT_EQ(std::stod(c->substr(10, 20)), r.value);
  }
  // A FITS header has no notation for NaN or infinity, so these must fail instead of being
  // printed.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_FALSE(card::real("CRVAL1", bad));
  // The inner quote is doubled and the string padded to eight characters: Jy''b is five, so three
  // blanks follow before the closing quote.
  EXPECT_EQ(card::text("BUNIT", "Jy'b")->substr(0, 20), "BUNIT   = 'Jy''b   '");
  EXPECT_FALSE(card::text("BUNIT", "a\nb"));
  // 80 columns less ten for the keyword part and two for the quotes leave 68 characters; one more
  // is refused, not cut off.
  EXPECT_FALSE(card::text("BUNIT", std::string(69, 'x')));
  EXPECT_TRUE(card::text("BUNIT", std::string(68, 'x')));
  EXPECT_EQ(card::text("BUNIT", std::string(68, 'x'))->size(), 80u);
}

}  // namespace
}  // namespace tessaryl::images
