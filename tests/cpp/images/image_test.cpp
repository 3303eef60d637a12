/*
 * Opens images by path and wraps one in memory, then checks what the accessors report and how a
 * raster's byte size is worked out. Inputs on disk are made in a temporary directory for each
 * test. The FITS input is put together byte by byte, so the reader is checked without relying on
 * the library's own FITS writer.
 */
#include "core/images/image.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace tessaryl::images {
namespace {

namespace fs = std::filesystem;

TEST(Image, NoSuchImage) {
  testing::TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  EXPECT_EQ(Image::open(missing).error().message(),
            missing + ": no such image (not an image table directory or a FITS file)");
  fs::create_directory(dir.path() / "plain");
  EXPECT_EQ(Image::open((dir.path() / "plain").string()).error().kind(), ImageError::Kind::NoSuchImage);
  // Here table.info exists but is a directory, so finding the name is not enough to make an image
  // table.
  fs::create_directories(dir.path() / "odd" / "table.info");
  EXPECT_EQ(Image::open((dir.path() / "odd").string()).error().kind(), ImageError::Kind::NoSuchImage);
}

TEST(Image, FitsFileOpensAsFitsImage) {
  testing::TempDir dir;
  std::string h;
  for (const char* c : {"SIMPLE  = T", "BITPIX  = -64", "NAXIS   = 2", "NAXIS1  = 3", "NAXIS2  = 2",
                        "BUNIT   = 'Jy'", "END"}) {
    // FITS cards are 80 characters, and header and data each fill blocks of 2880 bytes; the seven
    // cards take 560 and blanks fill the rest.
    std::string card = c;
    card.resize(80, ' ');
    h += card;
  }
  h.resize(2880, ' ');
  std::string data(2880, '\0');
  data[0] = '\x3f';
  data[1] = '\xf0';  // 1.0 big-endian
  const std::string path = (dir.path() / "x.fits").string();
  std::ofstream(path, std::ios::binary) << h + data;
  auto img = Image::open(path);
  ASSERT_TRUE(img) << img.error().message();
  // NAXIS1 runs fastest, so the shape lists the axes in reverse: 3 by 2 in the header reads as {2,
  // 3}.
  EXPECT_EQ(img->shape(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(img->unit(), "'Jy'");
  EXPECT_EQ(img->path(), path);
  EXPECT_EQ(img->miscinfo().size(), 0u);
  auto data_back = img->getdata();
  ASSERT_TRUE(data_back);
  EXPECT_EQ(data_back->shape, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(data_back->data.as<double>(), (std::vector<double>{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(img->coordsys().coordinates.size(), 2u);  // two linear axes
}

TEST(Image, MemoryImageDefaults) {
  MemoryImage m;
  m.data = record::ArrayValue{{2}, record::ArrayData(std::vector<float>{1, 2})};
  m.meta.unit = "'K'";
  Image img(std::move(m));
  EXPECT_EQ(img.unit(), "'K'");
  EXPECT_EQ(img.imageinfo(), ImageMeta::default_info());
  EXPECT_EQ(img.path(), "");
}

TEST(Image, RasterSizeChecks) {
  const std::vector<std::uint64_t> fine{4, 1024, 1024};
  EXPECT_EQ(checked_raster_bytes(fine, 4).value(), 16u << 20);
  const std::vector<std::uint64_t> wide{1ull << 32};
  EXPECT_FALSE(checked_raster_bytes(wide, 4));
  // The product is 2^93, which does not fit in 64 bits; a wrapped product must not pass as a small
  // size.
  const std::vector<std::uint64_t> huge{1u << 31, 1u << 31, 1u << 31};
  EXPECT_FALSE(checked_raster_bytes(huge, 4));
  // A zero axis makes the size 0 even though the other axes alone would overflow.
  const std::vector<std::uint64_t> empty_axis{0, 1u << 31, 1u << 31, 1u << 31};
  EXPECT_EQ(checked_raster_bytes(empty_axis, 4).value(), 0u);
}

}  // namespace
}  // namespace tessaryl::images
