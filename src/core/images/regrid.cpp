#include "core/images/regrid.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/huge_pages.hpp"
#include "core/tsm/cell_copy.hpp"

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
        return Err(
            ImageError(CoordError::vector_length(std::max(d.lon_axis, d.lat_axis) + 1, cs.naxes)));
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

  // The transforms of CoordinateSystem, one step (coordinate) at a time:
  // each writes only the axes of its own coordinate, from the axes of its
  // own coordinate. False where the library transform would fail.
  std::size_t steps() const { return steps_.size(); }

  bool world_step(std::size_t k, const double* pixel, double* world) const {
    const Step& s = steps_[k];
    if (!s.direction) {
      const LinearAxis& p = linear_[s.index];
      world[p.axis] = p.crval + (pixel[p.axis] - p.crpix) * p.cdelt * p.pc;
      return true;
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
    return true;
  }

  bool pixel_step(std::size_t k, const double* world, double* pixel) const {
    const Step& s = steps_[k];
    if (!s.direction) {
      const LinearAxis& p = linear_[s.index];
      pixel[p.axis] = (world[p.axis] - p.crval) / p.scale + p.crpix;
      return true;
    }
    const DirectionAxes& d = directions_[s.index];
    const double a = world[d.lon], dl = world[d.lat];
    // sin and cos of one argument: the compiler fuses each pair into one
    // sincos call, which gives the same bits as the two separate calls.
    const double sin_dl = std::sin(dl), cos_dl = std::cos(dl);
    const double sin_da = std::sin(a - d.a0), cos_da = std::cos(a - d.a0);
    const double cos_theta = d.sin_d0 * sin_dl + d.cos_d0 * cos_dl * cos_da;
    if (!(cos_theta > 0) || !d.invertible) return false;
    const double x = cos_dl * sin_da / d.cx;
    const double y = (d.cos_d0 * sin_dl - d.sin_d0 * cos_dl * cos_da) / d.cy;
    pixel[d.lon] = (x * d.pc[3] - y * d.pc[1]) / d.det + d.crpix0;
    pixel[d.lat] = (y * d.pc[0] - x * d.pc[2]) / d.det + d.crpix1;
    return true;
  }

  // The axes (coordinate-system order) step k reads and writes.
  std::vector<std::size_t> step_axes(std::size_t k) const {
    const Step& s = steps_[k];
    if (!s.direction) return {linear_[s.index].axis};
    return {directions_[s.index].lon, directions_[s.index].lat};
  }

  // Whether no axis belongs to two steps, so that steps can be evaluated
  // separately in any grouping.
  bool disjoint() const {
    std::vector<bool> seen(naxes_, false);
    for (std::size_t k = 0; k < steps_.size(); ++k) {
      for (std::size_t a : step_axes(k)) {
        if (seen[a]) return false;
        seen[a] = true;
      }
    }
    return true;
  }

 private:
  std::size_t naxes_ = 0;
  std::vector<Step> steps_;
  std::vector<LinearAxis> linear_;
  std::vector<DirectionAxes> directions_;
};

// The per-row division of the work. Pixel axis 0 (the last NumPy axis) is
// the only one that changes along an output row, so a coordinate step that
// does not involve it gives the same world (and then pixel) values for the
// whole row: those are computed once a row, the others once a pixel, by the
// same arithmetic.
// A source axis: its coordinate-system pixel axis, length, last index,
// the largest interpolated position (last + 0.5) and stride.
struct SourceAxis {
  std::size_t pixel;
  std::uint64_t len, last;
  double high;
  std::uint64_t stride;
};

struct Plan {
  const Transform* target;
  const Transform* source;
  std::vector<std::uint64_t> out_shape;
  std::vector<SourceAxis> nearest, linear;          // linear in ascending NumPy order
  std::vector<std::size_t> row_world, pixel_world;  // target steps
  std::vector<std::size_t> row_pixel, pixel_pixel;  // source steps
};

void split_steps(Plan& plan, std::size_t ndim) {
  const bool separable = plan.target->disjoint() && plan.source->disjoint();
  std::vector<bool> varying(ndim, false);  // world axes that change along a row
  for (std::size_t k = 0; k < plan.target->steps(); ++k) {
    const auto axes = plan.target->step_axes(k);
    const bool moves =
        !separable || std::find(axes.begin(), axes.end(), std::size_t{0}) != axes.end();
    (moves ? plan.pixel_world : plan.row_world).push_back(k);
    if (moves)
      for (std::size_t a : axes) varying[a] = true;
  }
  for (std::size_t k = 0; k < plan.source->steps(); ++k) {
    const auto axes = plan.source->step_axes(k);
    const bool moves = !separable || std::any_of(axes.begin(), axes.end(),
                                                 [&](std::size_t a) { return varying[a]; });
    (moves ? plan.pixel_pixel : plan.row_pixel).push_back(k);
  }
}

// The nearest index of a position along an axis that is not interpolated:
// halves away from zero; negative and NaN positions give 0.
std::uint64_t nearest_index(double x) {
  if (!(x > 0)) return 0;
  const double r = std::round(x);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// The value at source position `in_pixel` (coordinate-system order). Only
// the corners along axes with a fractional position can carry a non-zero
// weight (the other factor of such an axis is exactly 0, its own exactly 1),
// so those are enumerated alone, in the same increasing corner order and
// with the same products. Float elements widen to double exactly.
template <class T>
double interpolate(const Plan& plan, const double* in_pixel, const T* raster) {
  std::uint64_t offset = 0;
  for (const SourceAxis& a : plan.nearest) {
    const std::uint64_t idx = nearest_index(in_pixel[a.pixel]);
    if (idx >= a.len) return 0.0;
    offset += idx * a.stride;
  }
  std::uint64_t lower[kMaxRegridAxes], upper[kMaxRegridAxes];
  double frac[kMaxRegridAxes];
  std::size_t q = 0;
  for (const SourceAxis& a : plan.linear) {
    const double x = in_pixel[a.pixel];
    if (!(x >= -0.5 && x <= a.high)) return 0.0;
    if (a.len == 0) return 0.0;
    // Raster lengths are far below 2^63, so the signed conversions are exact.
    const double fl = std::floor(x);
    const std::uint64_t base =
        fl <= 0 ? 0 : std::min(static_cast<std::uint64_t>(static_cast<std::int64_t>(fl)), a.last);
    const double f = std::clamp(x - static_cast<double>(static_cast<std::int64_t>(base)), 0.0, 1.0);
    const std::uint64_t up = std::min(base + 1, a.last);
    if (f == 0) {
      offset += base * a.stride;
    } else if (f == 1) {
      offset += up * a.stride;
    } else {
      lower[q] = base * a.stride;
      upper[q] = up * a.stride;
      frac[q] = f;
      ++q;
    }
  }
  const auto at = [&](std::uint64_t i) { return static_cast<double>(raster[offset + i]); };
  // The usual cases written out, corner by corner in the general order.
  if (q == 0) return 0.0 + at(0);
  if (q == 1) {
    const double w0 = 1 - frac[0], w1 = frac[0];
    return 0.0 + w0 * at(lower[0]) + w1 * at(upper[0]);
  }
  if (q == 2) {
    const double g0 = 1 - frac[0], g1 = 1 - frac[1];
    const double w[4] = {g0 * g1, frac[0] * g1, g0 * frac[1], frac[0] * frac[1]};
    const std::uint64_t i[4] = {lower[0] + lower[1], upper[0] + lower[1], lower[0] + upper[1],
                                upper[0] + upper[1]};
    double sum = 0.0;
    for (int m = 0; m < 4; ++m)
      if (w[m] != 0.0) sum += w[m] * at(i[m]);
    return sum;
  }
  double sum = 0.0;
  const std::uint64_t corners = std::uint64_t{1} << q;
  for (std::uint64_t m = 0; m < corners; ++m) {
    double weight = 1.0;
    std::uint64_t corner = 0;
    for (std::size_t j = 0; j < q; ++j) {
      if (m >> j & 1) {
        weight *= frac[j];
        corner += upper[j];
      } else {
        weight *= 1 - frac[j];
        corner += lower[j];
      }
    }
    if (weight == 0.0) continue;
    sum += weight * at(corner);
  }
  return sum;
}

// Pixels of a row are taken in blocks, each stage (world, then source
// pixel, then interpolation) over the whole block before the next: short
// independent iterations keep the processor busy across the long chain of
// dependent operations of one pixel.
constexpr std::size_t kBlock = 32;

// Doubles of work space regrid_rows needs for `ndim` axes.
std::size_t work_size(std::size_t ndim) { return 3 * ndim * (kBlock + 1) + 1; }

// Output rows [begin, end) (a row runs along the last NumPy axis) into
// `out`, which holds zeros.
template <class T>
void regrid_rows(const Plan& plan, const T* raster, float* out, std::uint64_t begin,
                 std::uint64_t end, double* work) {
  const std::size_t n = plan.out_shape.size();
  const std::uint64_t row_len = n == 0 ? 1 : plan.out_shape[n - 1];
  double* out_pixel = work;
  double* world = work + n;
  double* in_pixel = work + 2 * n;
  // Per pixel of a block: its output pixel, world and source pixel vectors.
  double* block_out = work + 3 * n;
  double* block_world = block_out + kBlock * n;
  double* block_in = block_world + kBlock * n;
  bool good[kBlock];
  for (std::uint64_t row = begin; row < end; ++row) {
    std::uint64_t rest = row;
    for (std::size_t d = n - 1; d-- > 0;) {
      out_pixel[n - 1 - d] = static_cast<double>(rest % plan.out_shape[d]);
      rest /= plan.out_shape[d];
    }
    if (n > 0) out_pixel[0] = 0.0;
    std::fill(world, world + n, 0.0);
    std::fill(in_pixel, in_pixel + n, 0.0);
    bool ok = true;
    for (std::size_t k : plan.row_world) ok = ok && plan.target->world_step(k, out_pixel, world);
    for (std::size_t k : plan.row_pixel) ok = ok && plan.source->pixel_step(k, world, in_pixel);
    if (!ok) continue;  // every pixel of the row fails the same way: zeros
    // The row's values in every slot; the per-pixel steps overwrite only
    // their own axes.
    for (std::size_t b = 0; b < kBlock; ++b) {
      std::copy(out_pixel, out_pixel + n, block_out + b * n);
      std::copy(world, world + n, block_world + b * n);
      std::copy(in_pixel, in_pixel + n, block_in + b * n);
    }
    float* o = out + row * row_len;
    for (std::uint64_t first = 0; first < row_len; first += kBlock) {
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, row_len - first));
      for (std::size_t b = 0; b < count; ++b) {
        double* op = block_out + b * n;
        double* wp = block_world + b * n;
        if (n > 0) op[0] = static_cast<double>(first + b);
        good[b] = true;
        for (std::size_t k : plan.pixel_world) {
          if (!plan.target->world_step(k, op, wp)) {
            good[b] = false;
            break;
          }
        }
      }
      for (std::size_t b = 0; b < count; ++b) {
        if (!good[b]) continue;
        const double* wp = block_world + b * n;
        double* ip = block_in + b * n;
        for (std::size_t k : plan.pixel_pixel) {
          if (!plan.source->pixel_step(k, wp, ip)) {
            good[b] = false;
            break;
          }
        }
      }
      for (std::size_t b = 0; b < count; ++b) {
        if (good[b]) o[first + b] = static_cast<float>(interpolate(plan, block_in + b * n, raster));
      }
    }
  }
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
    return Err(ImageError::general(path, fmt::format("regrid outshape [{}] must have {} axes",
                                                     fmt::join(outshape, ", "), ndim)));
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
    return Err(ImageError::bad_shape(
        path, fmt::format("regrid outshape [{}]: {}", fmt::join(out_shape, ", "), bytes.error())));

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
        path,
        fmt::format("regrid: the image's coordinate system cannot map world to pixel: {}", *why)));

  const float* floats = nullptr;
  const double* doubles = nullptr;
  std::size_t elements = 0;
  // The raster of an image table that lies in its tile file as the numbers
  // themselves is read where it is mapped, under the read side of the
  // table's flush gate: the source is not copied. Any other raster is read
  // whole.
  std::shared_lock<flushgate::Gate> gate;
  if (const auto* t = std::get_if<TableImage>(&source.kind())) {
    const record::DataType type = t->table->desc().columns[t->raster_column].data_type;
    const std::size_t width = type == record::DataType::Float    ? 4
                              : type == record::DataType::Double ? 8
                                                                 : 0;
    gate = t->table->read_guard();
    const tsm::TsmFile* file = nullptr;
    const std::optional<tsm::CellPlacement> place =
        width == 0 ? std::nullopt : tiled_cell(*t->table, t->raster_column, t->shape, file);
    const std::span<const std::byte> bytes =
        place ? tsm::mapped_numbers(*file, *place) : std::span<const std::byte>();
    if (!bytes.empty() && reinterpret_cast<std::uintptr_t>(bytes.data()) % width == 0) {
      elements = bytes.size() / width;
      if (width == 4)
        floats = reinterpret_cast<const float*>(bytes.data());
      else
        doubles = reinterpret_cast<const double*>(bytes.data());
    } else {
      gate.unlock();
    }
  }
  record::ArrayValue data;
  if (!floats && !doubles) {
    TRY_ASSIGN(data, source.getdata());
    if (auto* f = std::get_if<std::vector<float>>(&data.data.items)) {
      floats = f->data();
      elements = f->size();
    } else if (auto* d = std::get_if<std::vector<double>>(&data.data.items)) {
      doubles = d->data();
      elements = d->size();
    } else {
      return Err(ImageError::general(path, "only numeric rasters regrid"));
    }
  }
  std::uint64_t expected = 1;
  for (std::uint64_t n : in_shape) expected *= n;
  if (elements != expected)
    return Err(ImageError::general(path, "the raster does not have the image's shape"));

  Plan plan{&to, &from, out_shape, {}, {}, {}, {}, {}, {}};
  const std::vector<std::uint64_t> in_strides = strides_of(in_shape);
  for (std::size_t d = 0; d < ndim; ++d) {
    const std::uint64_t last = in_shape[d] == 0 ? 0 : in_shape[d] - 1;
    (interpolated[d] ? plan.linear : plan.nearest)
        .push_back(
            {ndim - 1 - d, in_shape[d], last, static_cast<double>(last) + 0.5, in_strides[d]});
  }
  split_steps(plan, ndim);
  std::uint64_t total = 1;
  for (std::uint64_t n : out_shape) total *= n;
  // Advised for huge pages: faulting in a large result 4 KiB at a time
  // inside the zero fill costs more than the regridding on some machines.
  std::vector<float> out = huge_advised_vector<float>(total);
  const std::uint64_t row_len = ndim == 0 ? 1 : out_shape[ndim - 1];
  const std::uint64_t rows = row_len == 0 ? 0 : total / row_len;

  // Rows are independent: threads take chunks of rows from a shared
  // counter, so that a thread slowed by a busy machine holds up no others.
  constexpr std::uint64_t kPerThread = 1 << 16;
  constexpr std::uint64_t kPerChunk = 1 << 13;
  unsigned count = threads;
  if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  count = static_cast<unsigned>(
      std::clamp<std::uint64_t>(std::min<std::uint64_t>(count, total / kPerThread), 1, count));
  const std::uint64_t chunk =
      std::max<std::uint64_t>(1, kPerChunk / std::max<std::uint64_t>(row_len, 1));
  std::atomic<std::uint64_t> next{0};
  auto run = [&] {
    std::vector<double> work(work_size(ndim));
    for (;;) {
      const std::uint64_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= rows) return;
      const std::uint64_t end = std::min(rows, begin + chunk);
      if (floats)
        regrid_rows(plan, floats, out.data(), begin, end, work.data());
      else
        regrid_rows(plan, doubles, out.data(), begin, end, work.data());
    }
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < count; ++t) {
      try {
        pool.emplace_back(run);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the others share the rows
      }
    }
    run();
  }

  record::ArrayValue result;
  result.shape.assign(out_shape.begin(), out_shape.end());
  result.data = record::ArrayData(std::move(out));
  return Image(MemoryImage{std::move(result), target, ImageMeta::from_image(source), std::nullopt});
}

}  // namespace tessaryl::images
