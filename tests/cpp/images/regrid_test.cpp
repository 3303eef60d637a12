/*
 * Checks regrid against a slow, direct resampling that visits each output pixel and each corner
 * around its source position. Both take the same path: output pixel to world through the target
 * coordinates, world to source pixel through the image's own, then linear weights on the chosen
 * axes and the nearest pixel on the others. Results are compared bit for bit, so the order of
 * arithmetic in the reference is part of the check. Further tests fix the behaviour at the edges,
 * the refused arguments, and the handling of non-finite pixels and empty axes.
 */
#include "core/images/regrid.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tessaryl::images {
namespace {

// The shape comes in as 64-bit lengths and is narrowed to the 32-bit ones of ArrayValue, so each
// axis must stay below 2^32. The unit and the origin entry are there for the metadata test to find
// again in the result.
Image memory_image(std::vector<std::uint64_t> shape, record::ArrayData data, CoordinateSystem cs) {
  record::ArrayValue a;
  a.shape.assign(shape.begin(), shape.end());
  a.data = std::move(data);
  ImageMeta meta;
  meta.unit = "Jy/beam";
  meta.miscinfo.set("origin", "test");
  return Image(MemoryImage{std::move(a), std::move(cs), std::move(meta), std::nullopt});
}

// The sine makes neighbours differ unevenly and the slope keeps its periods apart, so a wrong
// index or a swapped axis changes the result.
std::vector<float> ramp(std::uint64_t n) {
  std::vector<float> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.37 * i) * 10 + i * 0.01);
  return v;
}

// The first coordinate must be a Direction, or std::get throws; the one-axis systems below hold a
// PerAxis there and must not be passed in.
Direction& direction(CoordinateSystem& cs) { return std::get<Direction>(cs.coordinates[0]); }

// The resampling written out plainly: every corner, the library transforms.
std::vector<float> reference(const std::vector<double>& src, const std::vector<std::uint64_t>& in,
                             const CoordinateSystem& own, const std::vector<std::uint64_t>& axes,
                             const CoordinateSystem& target, const std::vector<std::uint64_t>& out) {
  const std::size_t n = in.size();
  // The axes are treated as a set, so {1, 0} means the same as {0, 1} and {1, 1} the same as {1}.
  // A repeated axis left in would have its weight applied twice.
  std::vector<std::uint64_t> a(axes);
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::vector<std::uint64_t> is(n, 1), os(n, 1);
  // Strides with the last axis fastest: an input of {2, 3, 4} gives {12, 4, 1}.
  for (std::size_t d = n; d-- > 1;) {
    is[d - 1] = is[d] * in[d];
    os[d - 1] = os[d] * out[d];
  }
  std::uint64_t total = 1;
  for (auto v : out) total *= v;
  std::vector<float> result(total);
  for (std::uint64_t lin = 0; lin < total; ++lin) {
    std::vector<double> p(n);
    // Coordinate systems take pixel positions in the reverse of the array's axis order. With an
    // output of {9, 11}, element 25 is row 2, column 3, and p becomes {3, 2}.
    for (std::size_t d = 0; d < n; ++d) p[n - 1 - d] = double(lin / os[d] % out[d]);
    auto w = target.to_world(p);
    // A pixel without a world position, or whose world position has no source pixel, keeps the 0
    // that result was filled with.
    if (!w) continue;
    auto q = own.to_pixel(*w);
    if (!q) continue;
    std::vector<double> x(q->rbegin(), q->rend());
    double sum = 0.0;
    // Bit j of m picks the lower or upper neighbour on axis a[j], so two axes give four corners.
    // With no axes there is a single corner of weight 1, which is plain nearest-pixel sampling.
    for (std::uint64_t m = 0; m < (std::uint64_t{1} << a.size()); ++m) {
      double weight = 1.0;
      std::vector<std::uint64_t> idx(n);
      for (std::size_t d = 0; d < n; ++d) {
        const double r = std::round(x[d]);
        // This is the nearest pixel, kept on axes that are not interpolated. The negated test also
        // sends NaN to 0, which must not reach the integer conversion.
        idx[d] = !(x[d] > 0) ? 0 : std::uint64_t(r);
      }
      for (std::size_t j = 0; j < a.size(); ++j) {
        const std::uint64_t len = in[a[j]], last = len == 0 ? 0 : len - 1;
        const double xv = x[a[j]];
        // Positions up to half a pixel beyond the outer pixel centres still count. The condition
        // is negated so that NaN fails it too, and the zero weight survives the remaining axes
        // because their factors are finite.
        if (!(xv >= -0.5 && xv <= double(last) + 0.5)) {
          weight = 0;
          continue;
        }
        // Clamping repeats the edge pixel: on an axis of length 4, position 3.3 gives base 3 and f
        // 0.3, and both neighbours are pixel 3, so its weights add up to 1. At -0.3 the base is 0
        // and f is 0.
        const std::uint64_t base = std::clamp(std::floor(xv), 0.0, double(last));
        const double f = std::clamp(xv - double(base), 0.0, 1.0);
        if (m >> j & 1) {
          weight *= f;
          idx[a[j]] = std::min(base + 1, last);
        } else {
          weight *= 1 - f;
          idx[a[j]] = base;
        }
      }
      // A corner of zero weight must be skipped before its pixel is read, since 0 times NaN or
      // infinity is NaN and would spoil the sum.
      if (weight == 0.0) continue;
      bool inside = true;
      std::uint64_t at = 0;
      for (std::size_t d = 0; d < n; ++d) {
        // A nearest index is not bounded above, and an empty source axis has no valid index at
        // all; src[at] is read only when every index is in range.
        inside = inside && idx[d] < in[d];
        at += idx[d] * is[d];
      }
      sum += inside ? weight * src[at] : weight * 0.0;
    }
    // The sum is kept in double and narrowed once; rounding each term to float would change the
    // last bits.
    result[lin] = static_cast<float>(sum);
  }
  return result;
}

// One comparison run. The shapes and axes are in array order, while edit turns a copy of the
// source's coordinates into the target's, whose crpix and cdelt entries run in pixel order, the
// reverse of the array's.
struct Case {
  const char* name;
  std::vector<std::uint64_t> shape, out;
  std::vector<std::uint64_t> axes;
  void (*edit)(CoordinateSystem&);
};

TEST(Regrid, AgreesBitForBitWithThePlainResampling) {
  const std::vector<Case> cases = {
      {"identity", {9, 11}, {9, 11}, {0, 1}, [](CoordinateSystem&) {}},
      {"shift", {9, 11}, {9, 11}, {1, 0}, [](CoordinateSystem& c) { direction(c).crpix[0] += 0.3; direction(c).crpix[1] -= 0.45; }},
      {"increment", {9, 11}, {12, 7}, {0, 1}, [](CoordinateSystem& c) { direction(c).cdelt[0] *= 0.7; direction(c).cdelt[1] *= 1.3; }},
      {"reference value", {9, 11}, {9, 11}, {0, 1}, [](CoordinateSystem& c) { direction(c).crval = {2.5, -1.75}; }},
      {"rotation", {9, 11}, {9, 11}, {0, 1}, [](CoordinateSystem& c) { direction(c).pc = {0.8, -0.6, 0.6, 0.8}; }},
      {"nearest only", {9, 11}, {9, 11}, {}, [](CoordinateSystem& c) { direction(c).crpix[0] += 0.7; }},
      {"one axis", {9, 11}, {9, 11}, {1, 1}, [](CoordinateSystem& c) { direction(c).crpix = {4.2, 3.6}; }},
      {"cube", {2, 3, 6, 7}, {2, 3, 6, 7}, {2, 3}, [](CoordinateSystem& c) { direction(c).crpix[1] += 0.25; }},
      {"spectral", {5, 2, 6, 7}, {4, 2, 6, 7}, {0, 3}, [](CoordinateSystem& c) { std::get<PerAxis>(c.coordinates[2]).crpix[0] += 0.4; direction(c).cdelt[0] *= 1.1; }},
      // Rows longer than the blocks the pixels are taken in, some pixels
      // beyond the hemisphere, and enough pixels for several threads.
      {"long rows", {6, 75}, {7, 75}, {0, 1}, [](CoordinateSystem& c) { direction(c).crpix = {40.3, 2.6}; }},
      {"hemisphere", {9, 75}, {9, 75}, {0, 1}, [](CoordinateSystem& c) { direction(c).cdelt[0] *= 150; direction(c).cdelt[1] *= 40; }},
      {"threads", {2, 2, 250, 200}, {2, 2, 250, 200}, {0, 2, 3}, [](CoordinateSystem& c) { std::get<PerAxis>(c.coordinates[2]).crpix[0] += 0.4; direction(c).crpix[0] -= 0.35; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both systems start from the input shape even where the output shape differs, so edit is the
    // only source of a coordinate change.
    const CoordinateSystem own = default_for(c.shape);
    CoordinateSystem target = own;
    c.edit(target);
    std::uint64_t total = 1;
    for (auto v : c.shape) total *= v;
    const std::vector<float> data = ramp(total);
    const Image src = memory_image(c.shape, record::ArrayData(data), own);
    const auto expected = reference(std::vector<double>(data.begin(), data.end()), c.shape, own,
                                    c.axes, target, c.out);
    // The same expected pixels serve for one and three threads, so dividing the work must not
    // alter a single bit.
    for (unsigned threads : {1u, 3u}) {
      auto r = regrid(src, c.axes, target, c.out, threads);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->shape(), c.out);
      const auto& got = std::get<MemoryImage>(r->kind()).data.data.as<float>();
      ASSERT_EQ(got.size(), expected.size());
      // Comparing bit patterns also tells -0 from +0, which float equality would not.
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
    }
  }
}

TEST(Regrid, EdgesAndMetadata) {
  // A linear axis: pixel positions follow the reference pixel exactly.
  CoordinateSystem own = default_for(std::vector<std::uint64_t>{4});
  const Image src = memory_image({4}, record::ArrayData(std::vector<double>{1, 2, 4, 8}), own);
  // Lowering the target's reference pixel by shift makes output pixel i fall on source position i
  // + shift.
  auto at = [&](double shift) {
    CoordinateSystem t = own;
    std::get<PerAxis>(t.coordinates[0]).crpix[0] -= shift;
    auto r = regrid(src, std::vector<std::uint64_t>{0}, t, std::vector<std::uint64_t>{4});
    return std::get<MemoryImage>(r->kind()).data.data.as<float>();
  };
  // The positions are 0.5, 1.5, 2.5 and 3.5: the first three average neighbours, such as (1 + 2) /
  // 2 = 1.5, and the last still yields 8.
  EXPECT_EQ(at(0.5), (std::vector<float>{1.5, 3, 6, 8}));  // last + 0.5 keeps the last pixel
  EXPECT_EQ(at(-0.5), (std::vector<float>{1, 1.5, 3, 6}));  // -0.5 still interpolates
  // Just past the half-pixel margin the result is 0, not the edge value.
  EXPECT_EQ(at(-0.51)[0], 0.0f);
  auto r = regrid(src, std::vector<std::uint64_t>{}, own, std::vector<std::uint64_t>{4});
  ASSERT_TRUE(r);
  // The unit went in without quotes and comes back with them.
  EXPECT_EQ(r->unit(), "'Jy/beam'");
  EXPECT_EQ(r->miscinfo(), src.miscinfo());
  EXPECT_EQ(r->path(), "");
  EXPECT_EQ(r->coordsys().naxes, 1u);
}

TEST(Regrid, RefusedArguments) {
  const std::vector<std::uint64_t> shape{1, 1, 4, 5};
  const CoordinateSystem own = default_for(shape);
  const Image src = memory_image(shape, record::ArrayData(ramp(20)), own);
  const std::vector<std::uint64_t> all{0, 1, 2, 3};
  EXPECT_EQ(regrid(src, all, own, std::vector<std::uint64_t>{2, 3}).error().message(),
            ": regrid outshape [2, 3] must have 4 axes");
  // Two axes are out of range here, and the message names the first, 4.
  EXPECT_EQ(regrid(src, std::vector<std::uint64_t>{1, 4, 9}, own, shape).error().message(),
            "regrid axis 4 is out of range (the image has 4 axes)");
  EXPECT_EQ(regrid(src, all, default_for(std::vector<std::uint64_t>{4, 5}), shape).error().message(),
            ": regrid coordinate system has 2 axes, the image has 4");
  const std::uint64_t big = std::numeric_limits<std::uint32_t>::max();
  // The product is about 2^97 elements, so the size check has to notice the overflow before any
  // memory is requested.
  EXPECT_EQ(regrid(src, all, own, std::vector<std::uint64_t>{big, big, big, 2}).error().kind(),
            ImageError::Kind::BadShape);
  // One axis of 2^32 is refused even with all others 1, as array shapes hold 32-bit lengths.
  EXPECT_EQ(regrid(src, all, own, std::vector<std::uint64_t>{big + 1, 1, 1, 1}).error().kind(),
            ImageError::Kind::BadShape);
  // Stokes where the image has its spectral axis.
  CoordinateSystem swapped = own;
  std::get<PerAxis>(swapped.coordinates[1]).pixel_axes = {3};
  std::get<PerAxis>(swapped.coordinates[2]).pixel_axes = {2};
  EXPECT_NE(regrid(src, all, swapped, shape).error().message().find("does not match"), std::string::npos);
  CoordinateSystem galactic = own;
  direction(galactic).system = "GALACTIC";
  EXPECT_NE(regrid(src, all, galactic, shape).error().message().find("frame J2000"), std::string::npos);
  CoordinateSystem stray = own;
  // Pixel axis 5 would need position vectors of length 6, which is the length the message reports.
  std::get<PerAxis>(stray.coordinates[2]).pixel_axes = {5};
  EXPECT_EQ(regrid(src, all, stray, shape).error().message(),
            "pixel/world vector length 6, image has 4 axes");
  CoordinateSystem nan = own;
  direction(nan).crval[0] = std::nan("");
  EXPECT_NE(regrid(src, all, nan, shape).error().message().find("non-finite"), std::string::npos);
  CoordinateSystem singular = own;
  // The determinant is 1 * 4 - 2 * 2 = 0. A source has to be inverted from world to pixel, which
  // this matrix does not allow; a target is only followed from pixel to world.
  direction(singular).pc = {1, 2, 2, 4};
  const Image degenerate = memory_image(shape, record::ArrayData(ramp(20)), singular);
  EXPECT_NE(regrid(degenerate, all, own, shape).error().message().find("singular"), std::string::npos);
  // The same matrix in the target maps onto a line: a defined result.
  EXPECT_TRUE(regrid(src, all, singular, shape));
  const Image ints = memory_image(shape, record::ArrayData(std::vector<std::int32_t>(20, 1)), own);
  EXPECT_EQ(regrid(ints, all, own, shape).error().message(), ": only numeric rasters regrid");
  // Eleven interpolated axes would mean 2^11 = 2048 corners for a pixel. All axes have length 1,
  // so the number of axes is refused and not the size.
  std::vector<std::uint64_t> many(11);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i;
  const std::vector<std::uint64_t> ones(11, 1);
  const Image wide = memory_image(ones, record::ArrayData(std::vector<float>{3}), default_for(ones));
  EXPECT_NE(regrid(wide, many, default_for(ones), ones).error().message().find("at most 10"),
            std::string::npos);
}

TEST(Regrid, BadPixelsAndEmptyAxes) {
  const std::vector<std::uint64_t> shape{3, 4};
  const CoordinateSystem own = default_for(shape);
  std::vector<float> data = ramp(12);
  // In the 3 by 4 image these are row 1, column 1 and, below, row 2, column 2.
  data[5] = std::numeric_limits<float>::quiet_NaN();
  data[10] = std::numeric_limits<float>::infinity();
  const Image src = memory_image(shape, record::ArrayData(data), own);
  // NaN and inf spread to every pixel whose corners with non-zero weight
  // reach them, as plain arithmetic does.
  CoordinateSystem shifted = own;
  // Output column i falls near source column i - 0.25 and so mixes columns i - 1 and i, which
  // carries each bad pixel into the next column as well.
  direction(shifted).crpix[0] += 0.25;
  const std::vector<std::uint64_t> both{0, 1};
  auto moved = regrid(src, both, shifted, shape);
  ASSERT_TRUE(moved);
  const auto& got = std::get<MemoryImage>(moved->kind()).data.data.as<float>();
  const auto expected =
      reference(std::vector<double>(data.begin(), data.end()), shape, own, both, shifted, shape);
  int bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    bad += !std::isfinite(expected[i]);
    // NaN never equals itself, so it is tested by kind; infinities and finite values can be
    // compared directly.
    if (std::isnan(expected[i])) EXPECT_TRUE(std::isnan(got[i])) << i;
    else EXPECT_EQ(got[i], expected[i]) << i;
  }
  // More bad pixels than the two planted ones must come out, or the spreading would not have been
  // exercised.
  EXPECT_GT(bad, 2);
  const std::vector<std::uint64_t> empty{0, 4};
  const Image none = memory_image(empty, record::ArrayData(std::vector<float>{}), default_for(empty));
  // The source has no pixels to sample, yet the call succeeds and fills the requested shape with
  // zeros.
  auto filled = regrid(none, std::vector<std::uint64_t>{0, 1}, default_for(empty), shape);
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_EQ(std::get<MemoryImage>(filled->kind()).data.data.as<float>(), std::vector<float>(12, 0.0f));
  // In the other direction an output without elements is a valid request too, and its zero axis is
  // kept in the shape.
  auto nothing = regrid(src, std::vector<std::uint64_t>{1}, own, empty);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->shape(), empty);
}

}  // namespace
}  // namespace tessaryl::images
