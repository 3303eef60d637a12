#include "core/images/regrid.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tessaryl::images {

namespace {

// One coordinate of a system with its unit factors and the trigonometry of
// its reference resolved once. The transforms below repeat the arithmetic of
// CoordinateSystem::to_world and to_pixel operation for operation, so that
// every pixel lands exactly where those would put it, without their
// per-call allocations and unit parsing.
struct LinearAxis {
  std::size_t axis;
  double crval, crpix, cdelt, pc;
  double scale;  // cdelt * pc
};

struct DirectionAxes {
  std::size_t lon, lat;
  double a0, d0, sin_d0, cos_d0;
  double cx, cy;  // cdelt x radians per unit
  double crpix0, crpix1;
  std::array<double, 4> pc;
  double det;
  bool invertible;
};

struct Step {
  bool direction;
  std::size_t index;  // into linear or directions
};

class Transform {
 public:
  static Result<Transform, ImageError> compile(const CoordinateSystem& cs) {
    Transform t;
    t.naxes_ = cs.naxes;
    for (const Coordinate& c : cs.coordinates) {
      if (auto* p = std::get_if<PerAxis>(&c)) {
        for (std::size_t i = 0; i < p->pixel_axes.size(); ++i) {
          if (p->pixel_axes[i] >= cs.naxes)
            return Err(ImageError(CoordError::vector_length(p->pixel_axes[i] + 1, cs.naxes)));
        }
        for (std::size_t i = 0; i < p->pixel_axes.size(); ++i) {
          t.steps_.push_back({false, t.linear_.size()});
          t.linear_.push_back({p->pixel_axes[i], p->crval[i], p->crpix[i], p->cdelt[i], p->pc[i],
                               p->cdelt[i] * p->pc[i]});
        }
        continue;
      }
      const Direction& d = std::get<Direction>(c);
      if (std::max(d.lon_axis, d.lat_axis) >= cs.naxes)
        return Err(ImageError(
            CoordError::vector_length(std::max(d.lon_axis, d.lat_axis) + 1, cs.naxes)));
      TRY_ASSIGN(const double ulon, radians_per(d.units[0]));
      TRY_ASSIGN(const double ulat, radians_per(d.units[1]));
      DirectionAxes a{};
      a.lon = d.lon_axis;
      a.lat = d.lat_axis;
      a.a0 = d.crval[0] * ulon;
      a.d0 = d.crval[1] * ulat;
      a.sin_d0 = std::sin(a.d0);
      a.cos_d0 = std::cos(a.d0);
      a.cx = d.cdelt[0] * ulon;
      a.cy = d.cdelt[1] * ulat;
      a.crpix0 = d.crpix[0];
      a.crpix1 = d.crpix[1];
      a.pc = d.pc;
      a.det = d.pc[0] * d.pc[3] - d.pc[1] * d.pc[2];
      a.invertible = std::abs(a.det) >= std::numeric_limits<double>::min();
      t.steps_.push_back({true, t.directions_.size()});
      t.directions_.push_back(a);
    }
    return t;
  }

  // Every parameter finite.
  bool finite() const {
    for (const LinearAxis& l : linear_) {
      if (!std::isfinite(l.crval) || !std::isfinite(l.crpix) || !std::isfinite(l.cdelt) ||
          !std::isfinite(l.pc))
        return false;
    }
    for (const DirectionAxes& d : directions_) {
      if (!std::isfinite(d.a0) || !std::isfinite(d.d0) || !std::isfinite(d.cx) ||
          !std::isfinite(d.cy) || !std::isfinite(d.crpix0) || !std::isfinite(d.crpix1) ||
          !std::all_of(d.pc.begin(), d.pc.end(), [](double v) { return std::isfinite(v); }))
        return false;
    }
    return true;
  }

  // Whether world positions map back to pixels at all: no zero scale, no
  // singular matrix. The text of the first fault otherwise.
  std::optional<std::string> not_invertible() const {
    for (const LinearAxis& l : linear_) {
      if (l.scale == 0)
        return fmt::format("pixel axis {} has a zero increment", naxes_ - 1 - l.axis);
    }
    for (const DirectionAxes& d : directions_) {
      if (d.cx == 0 || d.cy == 0) return std::string("a direction has a zero increment");
      if (!d.invertible) return std::string("a direction has a singular pc matrix");
    }
    return std::nullopt;
  }

  // What each pixel axis (coordinate-system order) means in world terms.
  std::vector<std::string> world_kinds(const CoordinateSystem& cs) const {
    std::vector<std::string> kinds(naxes_, "nothing");
    for (const Coordinate& c : cs.coordinates) {
      if (auto* p = std::get_if<PerAxis>(&c)) {
        std::string kind = p->name;
        while (!kind.empty() && kind.back() >= '0' && kind.back() <= '9') kind.pop_back();
        for (std::size_t a : p->pixel_axes) kinds[a] = kind;
        continue;
      }
      const Direction& d = std::get<Direction>(c);
      kinds[d.lon_axis] = "longitude";
      kinds[d.lat_axis] = "latitude";
    }
    return kinds;
  }

  // The transforms of CoordinateSystem; `out` has naxes entries. False where
  // those would fail.
  bool to_world(const double* pixel, double* world) const {
    std::fill(world, world + naxes_, 0.0);
    for (const Step& s : steps_) {
      if (!s.direction) {
        const LinearAxis& p = linear_[s.index];
        world[p.axis] = p.crval + (pixel[p.axis] - p.crpix) * p.cdelt * p.pc;
        continue;
      }
      const DirectionAxes& d = directions_[s.index];
      const double d0 = pixel[d.lon] - d.crpix0;
      const double d1 = pixel[d.lat] - d.crpix1;
      const double x = d.cx * (d.pc[0] * d0 + d.pc[1] * d1);
      const double y = d.cy * (d.pc[2] * d0 + d.pc[3] * d1);
      const double r2 = x * x + y * y;
      if (!(r2 < 1)) return false;
      const double h = std::sqrt(1 - r2);
      const double sn = std::clamp(y * d.cos_d0 + h * d.sin_d0, -1.0, 1.0);
      world[d.lon] = d.a0 + std::atan2(x, h * d.cos_d0 - y * d.sin_d0);
      world[d.lat] = std::asin(sn);
    }
    return true;
  }

  bool to_pixel(const double* world, double* pixel) const {
    std::fill(pixel, pixel + naxes_, 0.0);
    for (const Step& s : steps_) {
      if (!s.direction) {
        const LinearAxis& p = linear_[s.index];
        pixel[p.axis] = (world[p.axis] - p.crval) / p.scale + p.crpix;
        continue;
      }
      const DirectionAxes& d = directions_[s.index];
      const double a = world[d.lon], dl = world[d.lat];
      const double sin_dl = std::sin(dl), cos_dl = std::cos(dl);
      const double sin_da = std::sin(a - d.a0), cos_da = std::cos(a - d.a0);
      const double cos_theta = d.sin_d0 * sin_dl + d.cos_d0 * cos_dl * cos_da;
      if (!(cos_theta > 0) || !d.invertible) return false;
      const double x = cos_dl * sin_da / d.cx;
      const double y = (d.cos_d0 * sin_dl - d.sin_d0 * cos_dl * cos_da) / d.cy;
      pixel[d.lon] = (x * d.pc[3] - y * d.pc[1]) / d.det + d.crpix0;
      pixel[d.lat] = (y * d.pc[0] - x * d.pc[2]) / d.det + d.crpix1;
    }
    return true;
  }

 private:
  std::size_t naxes_ = 0;
  std::vector<Step> steps_;
  std::vector<LinearAxis> linear_;
  std::vector<DirectionAxes> directions_;
};

// The nearest index of a position along an axis that is not interpolated:
// halves away from zero; negative and NaN positions give 0.
std::uint64_t nearest_index(double x) {
  if (!(x > 0)) return 0;
  const double r = std::round(x);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

struct Plan {
  const Transform* target;
  const Transform* source;
  std::vector<std::uint64_t> in_shape, in_strides, out_shape, out_strides;
  std::vector<bool> interpolated;  // per NumPy axis
  const double* raster;
};

// One output element. Only the corners along axes with a fractional
// position can carry a non-zero weight (the other factor of such an axis is
// exactly 0, its own exactly 1), so those are enumerated alone, in the same
// increasing corner order and with the same products.
double resample(const Plan& plan, std::uint64_t linear, double* work) {
  const std::size_t n = plan.in_shape.size();
  double* out_pixel = work;
  double* world = work + n;
  double* in_pixel = work + 2 * n;
  std::uint64_t rest = linear;
  for (std::size_t d = 0; d < n; ++d) {
    const std::uint64_t i = rest / plan.out_strides[d];
    rest -= i * plan.out_strides[d];
    out_pixel[n - 1 - d] = static_cast<double>(i);
  }
  if (!plan.target->to_world(out_pixel, world) || !plan.source->to_pixel(world, in_pixel))
    return 0.0;

  std::uint64_t offset = 0;
  std::uint64_t lower[kMaxRegridAxes], upper[kMaxRegridAxes];
  double frac[kMaxRegridAxes];
  std::size_t q = 0;
  for (std::size_t d = 0; d < n; ++d) {
    const double x = in_pixel[n - 1 - d];
    const std::uint64_t len = plan.in_shape[d];
    const std::uint64_t stride = plan.in_strides[d];
    if (!plan.interpolated[d]) {
      const std::uint64_t idx = nearest_index(x);
      if (idx >= len) return 0.0;
      offset += idx * stride;
      continue;
    }
    const std::uint64_t last = len == 0 ? 0 : len - 1;
    if (!(x >= -0.5 && x <= static_cast<double>(last) + 0.5)) return 0.0;
    if (len == 0) return 0.0;
    const double fl = std::floor(x);
    const std::uint64_t base =
        fl <= 0 ? 0 : std::min(static_cast<std::uint64_t>(fl), last);
    const double f = std::clamp(x - static_cast<double>(base), 0.0, 1.0);
    const std::uint64_t up = std::min(base + 1, last);
    if (f == 0) {
      offset += base * stride;
    } else if (f == 1) {
      offset += up * stride;
    } else {
      lower[q] = base * stride;
      upper[q] = up * stride;
      frac[q] = f;
      ++q;
    }
  }
  double sum = 0.0;
  const std::uint64_t corners = std::uint64_t{1} << q;
  for (std::uint64_t m = 0; m < corners; ++m) {
    double weight = 1.0;
    std::uint64_t at = offset;
    for (std::size_t j = 0; j < q; ++j) {
      if (m >> j & 1) {
        weight *= frac[j];
        at += upper[j];
      } else {
        weight *= 1 - frac[j];
        at += lower[j];
      }
    }
    if (weight == 0.0) continue;
    sum += weight * plan.raster[at];
  }
  return sum;
}

std::vector<std::uint64_t> strides_of(const std::vector<std::uint64_t>& shape) {
  std::vector<std::uint64_t> s(shape.size(), 1);
  for (std::size_t d = shape.size(); d-- > 1;) s[d - 1] = s[d] * shape[d];
  return s;
}

}  // namespace

Result<Image, ImageError> regrid(const Image& source, std::span<const std::uint64_t> axes,
                                 const CoordinateSystem& target,
                                 std::span<const std::uint64_t> outshape, unsigned threads) {
  const std::string path = source.path();
  const std::vector<std::uint64_t> in_shape = source.shape();
  const std::size_t ndim = in_shape.size();
  if (outshape.size() != ndim)
    return Err(ImageError::general(
        path, fmt::format("regrid outshape [{}] must have {} axes", fmt::join(outshape, ", "), ndim)));
  for (std::uint64_t a : axes) {
    if (a >= ndim)
      return Err(ImageError::general_nopath(
          fmt::format("regrid axis {} is out of range (the image has {} axes)", a, ndim)));
  }
  std::vector<bool> interpolated(ndim, false);
  for (std::uint64_t a : axes) interpolated[a] = true;
  if (std::count(interpolated.begin(), interpolated.end(), true) >
      static_cast<std::ptrdiff_t>(kMaxRegridAxes))
    return Err(ImageError::general_nopath(
        fmt::format("regrid interpolates along at most {} axes", kMaxRegridAxes)));
  const std::vector<std::uint64_t> out_shape(outshape.begin(), outshape.end());
  if (auto bytes = checked_raster_bytes(out_shape, sizeof(float)); !bytes)
    return Err(ImageError::bad_shape(path, fmt::format("regrid outshape [{}]: {}",
                                                       fmt::join(out_shape, ", "), bytes.error())));

  // The two systems must describe the same kind of axes.
  const CoordinateSystem& own = source.coordsys();
  if (target.naxes != ndim || own.naxes != ndim)
    return Err(ImageError::general(
        path, fmt::format("regrid coordinate system has {} axes, the image has {}",
                          target.naxes == ndim ? own.naxes : target.naxes, ndim)));
  TRY_ASSIGN(const Transform to, Transform::compile(target));
  TRY_ASSIGN(const Transform from, Transform::compile(own));
  const auto target_kinds = to.world_kinds(target), source_kinds = from.world_kinds(own);
  for (std::size_t k = 0; k < ndim; ++k) {
    if (target_kinds[k] != source_kinds[k])
      return Err(ImageError::general(
          path, fmt::format("regrid coordinate system does not match the image: axis {} is {} in "
                            "the image but {} in the target",
                            ndim - 1 - k, source_kinds[k], target_kinds[k])));
  }
  for (const Coordinate& t : target.coordinates) {
    const auto* td = std::get_if<Direction>(&t);
    if (!td) continue;
    for (const Coordinate& s : own.coordinates) {
      const auto* sd = std::get_if<Direction>(&s);
      if (sd && sd->lon_axis == td->lon_axis && !sd->system.empty() && !td->system.empty() &&
          sd->system != td->system)
        return Err(ImageError::general(
            path, fmt::format("regrid coordinate system does not match the image: direction "
                              "frame {} in the image but {} in the target",
                              sd->system, td->system)));
    }
  }
  if (!to.finite() || !from.finite())
    return Err(ImageError::general(
        path, fmt::format("regrid: the {} coordinate system has non-finite parameters",
                          to.finite() ? "image's" : "target")));
  if (auto why = from.not_invertible())
    return Err(ImageError::general(
        path, fmt::format("regrid: the image's coordinate system cannot map world to pixel: {}",
                          *why)));

  TRY_ASSIGN(record::ArrayValue data, source.getdata());
  std::vector<double> raster;
  if (auto* f = std::get_if<std::vector<float>>(&data.data.items)) {
    raster.assign(f->begin(), f->end());
  } else if (auto* d = std::get_if<std::vector<double>>(&data.data.items)) {
    raster = std::move(*d);
  } else {
    return Err(ImageError::general(path, "only numeric rasters regrid"));
  }
  std::uint64_t expected = 1;
  for (std::uint64_t n : in_shape) expected *= n;
  if (raster.size() != expected)
    return Err(ImageError::general(path, "the raster does not have the image's shape"));

  Plan plan{&to, &from, in_shape, strides_of(in_shape), out_shape, strides_of(out_shape),
            interpolated, raster.data()};
  std::uint64_t total = 1;
  for (std::uint64_t n : out_shape) total *= n;
  std::vector<float> out(total);

  // Elements are independent: threads take contiguous ranges.
  constexpr std::uint64_t kPerThread = 1 << 16;
  unsigned count = threads;
  if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  count = static_cast<unsigned>(
      std::clamp<std::uint64_t>(std::min<std::uint64_t>(count, total / kPerThread), 1, count));
  auto run = [&](std::uint64_t begin, std::uint64_t end) {
    std::vector<double> work(3 * ndim + 1);
    for (std::uint64_t i = begin; i < end; ++i)
      out[i] = static_cast<float>(resample(plan, i, work.data()));
  };
  if (count <= 1) {
    run(0, total);
  } else {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < count; ++t) {
      const std::uint64_t begin = total * t / count, end = total * (t + 1) / count;
      try {
        pool.emplace_back(run, begin, end);
      } catch (const std::system_error&) {
        run(begin, end);  // no thread to be had: this one does the share
      }
    }
    run(0, total / count);
  }

  record::ArrayValue result;
  result.shape.assign(out_shape.begin(), out_shape.end());
  result.data = record::ArrayData(std::move(out));
  return Image(MemoryImage{std::move(result), target, ImageMeta::from_image(source), std::nullopt});
}

}  // namespace tessaryl::images
