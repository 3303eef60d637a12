// The reductions (SUM ... NFALSE) with their plural (SUMS ...) and running
// (RUNNINGSUM, BOXEDSUM ...) forms.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/taql/functions_lib.hpp"

namespace tessaryl::taql::fn {
namespace {

// 128-bit accumulators for exact integer sums (a GCC extension).
__extension__ typedef __int128 i128;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

constexpr std::array<std::string_view, 19> kReductions = {
    "SUM",   "PRODUCT",  "SUMSQR",         "MIN",    "MAX",          "AVG",
    "MEAN",  "VARIANCE", "SAMPLEVARIANCE", "STDDEV", "SAMPLESTDDEV", "AVDEV",
    "RMS",   "MEDIAN",   "FRACTILE",       "ANY",    "ALL",          "NTRUE",
    "NFALSE"};

using Input = StatInput;

Result<Input, TaqlError> gather(std::string_view name, Args args) {
  Input in;
  auto add = [&](const TqValue& v) -> Result<bool, TaqlError> {
    if (const auto* b = v.get_if<bool>()) {
      in.v.push_back(*b ? 1.0 : 0.0);
      in.ints.push_back(*b);
    } else if (const auto* i = v.get_if<std::int64_t>()) {
      in.v.push_back(static_cast<double>(*i));
      in.ints.push_back(*i);
    } else if (const auto* f = v.get_if<double>()) {
      in.v.push_back(*f);
      in.all_int = false;
    } else {
      return Err(TaqlError::eval(fmt::format("{} on non-number {}", name, debug(v))));
    }
    return true;
  };
  for (const TqValue& a : args) {
    if (const Arr* arr = a.get_if<Arr>()) {
      for (const TqValue& e : *arr) TRY(add(e));
    } else {
      TRY(add(a));
    }
  }
  if (!in.all_int) in.ints.clear();
  return in;
}

std::int64_t saturate(i128 x) {
  if (x > kMax) return kMax;
  if (x < kMin) return kMin;
  return static_cast<std::int64_t>(x);
}

// Exact integer sum, saturating once at the end (no intermediate overflow:
// 128 bits hold the sum of any count of 64-bit values that fits memory).
std::int64_t int_sum(std::span<const std::int64_t> v, bool squares) {
  IntReduction r(squares ? Reduction::SumSqr : Reduction::Sum);
  r.add(v);
  return r.result();
}

std::int64_t int_product(std::span<const std::int64_t> v) {
  IntReduction r(Reduction::Product);
  r.add(v);
  return r.result();
}

double sum_of(std::span<const double> v) {
  double s = -0.0;
  for (double x : v) s += x;
  return s;
}

double median_of(std::span<const double> v) {
  const std::size_t n = v.size();
  if (n == 0) return 0.0;
  if (n % 2) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

double sq_dev(std::span<const double> v, double m) {
  double s = -0.0;
  for (double x : v) s += (x - m) * (x - m);
  return s;
}

// The index of ⌊p⌋ or ⌈p⌉; negative and NaN give 0.
std::size_t index_of(double p) {
  return (std::isnan(p) || p < 0) ? 0 : static_cast<std::size_t>(p);
}

Res fractile(std::string_view called, Args args) {
  if (args.size() != 2) return fail("fractile expects (array, fraction)");
  TRY_ASSIGN(Input in, gather(called, args.first(1)));
  auto f = as_f(args[1]);
  if (!f) return fail("fractile fraction must be numeric");
  std::sort(in.v.begin(), in.v.end(), total_less);
  return TqValue(fractile_of(in.v, *f));
}

Res logical(std::string_view stem, Args args) {
  std::int64_t n = 0, yes = 0;
  auto add = [&](const TqValue& v) {
    ++n;
    yes += v.truthy();
  };
  for (const TqValue& a : args) {
    if (const Arr* arr = a.get_if<Arr>()) {
      for (const TqValue& e : *arr) add(e);
    } else {
      add(a);
    }
  }
  if (stem == "ANY") return TqValue(yes > 0);
  if (stem == "ALL") return TqValue(n > 0 && yes == n);
  if (stem == "NTRUE") return TqValue(yes);
  return TqValue(n - yes);
}

}  // namespace

bool is_reduction(std::string_view stem) {
  return std::find(kReductions.begin(), kReductions.end(), stem) != kReductions.end();
}

Res reduce(std::string_view stem, std::string_view called, Args args) {
  if (stem == "FRACTILE") return fractile(called, args);
  if (stem == "ANY" || stem == "ALL" || stem == "NTRUE" || stem == "NFALSE")
    return logical(stem, args);
  TRY_ASSIGN(Input in, gather(called, args));
  return reduce_numbers(stem, in);
}

bool total_less(double a, double b) {
  auto key = [](double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? bits ^ kMax : bits;
  };
  return key(a) < key(b);
}

void sort_input(StatInput& in) {
  std::sort(in.v.begin(), in.v.end(), total_less);
  if (in.all_int) {
    std::sort(in.ints.begin(), in.ints.end());
  } else {
    in.ints.clear();
  }
}

double fractile_of(const std::vector<double>& sorted, double fraction) {
  const std::size_t n = sorted.size();
  if (n == 0) return 0.0;
  // A fraction above 1 is taken as 1 (the maximum).
  const double frac = fraction > 1.0 ? 1.0 : fraction;
  const double p = frac * static_cast<double>(n - 1);
  const std::size_t lo = std::min(index_of(std::floor(p)), n - 1);
  const std::size_t hi = std::min(index_of(std::ceil(p)), n - 1);
  if (lo == hi) return sorted[lo];
  return sorted[lo] + (p - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

void IntReduction::add(std::span<const std::int64_t> block) {
  switch (r_) {
    case Reduction::Sum:
      for (std::int64_t x : block) sum_ += x;
      break;
    case Reduction::SumSqr: {
      // Squares only grow the sum: once past the cap it saturates.
      constexpr i128 cap = static_cast<i128>(1) << 100;
      for (std::int64_t x : block) {
        if (capped_) break;
        sum_ += static_cast<i128>(x) * x;
        capped_ = sum_ > cap;
      }
      break;
    }
    case Reduction::Product:
      // |product| never falls while no factor is 0: overflow at any step is
      // overflow of the whole product.
      for (std::int64_t x : block) {
        if (x == 0) zero_ = true;
        if (zero_) break;
        negative_ ^= x < 0;
        if (!overflow_ && __builtin_mul_overflow(product_, x, &product_)) overflow_ = true;
      }
      break;
    default:
      for (std::int64_t x : block) {
        if (!best_ || (r_ == Reduction::Min ? x < *best_ : x > *best_)) best_ = x;
      }
      break;
  }
}

void IntReduction::add_bools(std::uint64_t ones, std::uint64_t zeros) {
  switch (r_) {
    case Reduction::Sum:
    case Reduction::SumSqr:
      sum_ += ones;
      capped_ = capped_ || (r_ == Reduction::SumSqr && sum_ > (static_cast<i128>(1) << 100));
      break;
    case Reduction::Product:
      zero_ = zero_ || zeros > 0;
      break;
    default:
      if (ones > 0) add(std::array<std::int64_t, 1>{1});
      if (zeros > 0) add(std::array<std::int64_t, 1>{0});
      break;
  }
}

std::int64_t IntReduction::result() const {
  switch (r_) {
    case Reduction::Sum:
      return saturate(sum_);
    case Reduction::SumSqr:
      return capped_ ? kMax : saturate(sum_);
    case Reduction::Product:
      if (zero_) return 0;
      if (overflow_) return negative_ ? kMin : kMax;
      return product_;
    default:
      return best_.value_or(0);
  }
}

Res reduce_numbers(std::string_view stem, const StatInput& in) {
  return reduce_values(stem, in.v, in.ints, in.all_int);
}

namespace {

// The signed total-order key of a double: keys compare as the values do in
// the total order, and equal keys are equal bit patterns. The map is its
// own inverse.
std::int64_t order_key(std::int64_t bits) { return bits ^ ((bits >> 63) & kMax); }

// Sorts unsigned keys ascending: an LSD radix sort by bytes, all eight
// byte histograms counted in one pass and bytes that every key shares
// skipped. Faster than comparison sorting for the hundreds of elements of a
// typical cell.
void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& buffer) {
  const std::size_t n = keys.size();
  std::array<std::array<std::uint32_t, 256>, 8> count{};
  for (std::uint64_t k : keys) {
    for (int b = 0; b < 8; ++b) ++count[b][(k >> (8 * b)) & 0xff];
  }
  buffer.resize(n);
  std::uint64_t* src = keys.data();
  std::uint64_t* dst = buffer.data();
  for (int b = 0; b < 8; ++b) {
    std::array<std::uint32_t, 256>& c = count[b];
    if (c[(src[0] >> (8 * b)) & 0xff] == n) continue;
    std::uint32_t at = 0;
    for (std::uint32_t& x : c) {
      const std::uint32_t here = x;
      x = at;
      at += here;
    }
    for (std::size_t i = 0; i < n; ++i) dst[c[(src[i] >> (8 * b)) & 0xff]++] = src[i];
    std::swap(src, dst);
  }
  if (src != keys.data()) std::copy(src, src + n, keys.data());
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TESSARYL_SORT_NETWORK 1

// Up to 256 doubles sorted by a bitonic network in AVX-512 registers of
// eight total-order keys each, several times faster than the radix sort
// for a cell of that size. Only called where the processor has AVX-512F.
namespace net {

// GCC 12 warns of the deliberately undefined registers inside its AVX-512
// intrinsics (its bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define TESSARYL_AVX512 __attribute__((target("avx512f")))

using V = __m512i;

// The lanes selected by `hi` take the greater of v and p, the others the
// lesser.
TESSARYL_AVX512 inline V exchange(V v, V p, __mmask8 hi) {
  return _mm512_mask_blend_epi64(hi, _mm512_min_epi64(v, p), _mm512_max_epi64(v, p));
}
// Lane i paired with lane i ^ 4, i ^ 2, i ^ 1.
TESSARYL_AVX512 inline V pair4(V v) { return _mm512_shuffle_i64x2(v, v, 0x4E); }
TESSARYL_AVX512 inline V pair2(V v) { return _mm512_permutex_epi64(v, 0x4E); }
TESSARYL_AVX512 inline V pair1(V v) { return _mm512_shuffle_epi32(v, _MM_PERM_BADC); }

// The bitonic sort of one register's lanes.
TESSARYL_AVX512 inline V sort_lanes(V v) {
  v = exchange(v, pair1(v), 0x66);
  v = exchange(v, pair2(v), 0x3C);
  v = exchange(v, pair1(v), 0x5A);
  v = exchange(v, pair4(v), 0xF0);
  v = exchange(v, pair2(v), 0xCC);
  return exchange(v, pair1(v), 0xAA);
}
// Sorts a bitonic register.
TESSARYL_AVX512 inline V merge_lanes(V v) {
  v = exchange(v, pair4(v), 0xF0);
  v = exchange(v, pair2(v), 0xCC);
  return exchange(v, pair1(v), 0xAA);
}
TESSARYL_AVX512 inline V reverse_lanes(V v) {
  return _mm512_permutexvar_epi64(_mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7), v);
}

// Merges the sorted runs of M registers of r[0 .. R-1] pairwise, then the
// doubled runs, until one run is left: the second run of each pair is
// reversed, which makes the pair bitonic, and then sorted by half-cleaners
// across registers and within them.
template <int R, int M>
TESSARYL_AVX512 inline void merge_runs(V* r) {
  if constexpr (M < R) {
#pragma GCC unroll 32
    for (int base = 0; base < R; base += 2 * M) {
      V* a = r + base;
      V* b = a + M;
#pragma GCC unroll 32
      for (int i = 0; i < (M + 1) / 2; ++i) {
        const V t = reverse_lanes(b[i]);
        b[i] = reverse_lanes(b[M - 1 - i]);
        b[M - 1 - i] = t;
      }
#pragma GCC unroll 32
      for (int d = M; d >= 1; d /= 2) {
#pragma GCC unroll 64
        for (int i = 0; i < 2 * M; ++i) {
          if (i & d) continue;
          const V x = a[i], y = a[i + d];
          a[i] = _mm512_min_epi64(x, y);
          a[i + d] = _mm512_max_epi64(x, y);
        }
      }
#pragma GCC unroll 64
      for (int i = 0; i < 2 * M; ++i) a[i] = merge_lanes(a[i]);
    }
    merge_runs<R, 2 * M>(r);
  }
}

TESSARYL_AVX512 inline V keys(V bits) {
  return _mm512_xor_si512(bits,
                          _mm512_and_si512(_mm512_srai_epi64(bits, 63), _mm512_set1_epi64(kMax)));
}

// in[0 .. n-1] sorted into out, for n <= 8 R: the registers past n are
// filled with the greatest key, which sorts last.
template <int R>
TESSARYL_AVX512 void sort(const double* in, std::size_t n, double* out) {
  V r[R];
  const auto lanes = [n](int i) -> __mmask8 {
    const std::size_t at = static_cast<std::size_t>(i) * 8;
    const std::size_t left = at < n ? n - at : 0;
    return left >= 8 ? 0xFF : static_cast<__mmask8>((1u << left) - 1);
  };
  const V pad = _mm512_set1_epi64(kMax);
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i) {
    r[i] = sort_lanes(keys(_mm512_mask_loadu_epi64(pad, lanes(i), in + 8 * i)));
  }
  merge_runs<R, 1>(r);
#pragma GCC unroll 32
  for (int i = 0; i < R; ++i) _mm512_mask_storeu_epi64(out + 8 * i, lanes(i), keys(r[i]));
}

#undef TESSARYL_AVX512
#pragma GCC diagnostic pop

}  // namespace net

// Whether the sorting network serves the processor.
bool network_usable() {
  static const bool usable = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return usable;
}

// Sorts in[0 .. n-1] into out by the network when it can: 2 <= n <= 256
// on a processor with AVX-512F.
bool network_sort(const double* in, std::size_t n, double* out) {
  if (n < 2 || n > 256 || !network_usable()) return false;
  if (n <= 8) {
    net::sort<1>(in, n, out);
  } else if (n <= 16) {
    net::sort<2>(in, n, out);
  } else if (n <= 32) {
    net::sort<4>(in, n, out);
  } else if (n <= 64) {
    net::sort<8>(in, n, out);
  } else if (n <= 128) {
    net::sort<16>(in, n, out);
  } else {
    net::sort<32>(in, n, out);
  }
  return true;
}
#endif

// The values ascending in the total order of doubles, in `scratch`. Sums,
// products and deviations add over this order: each partial sum rounds, so
// the order is part of the result. Sorted as unsigned keys of that order.
std::span<const double> ascending(std::span<const double> v, std::vector<double>& scratch) {
  if (std::is_sorted(v.begin(), v.end(), total_less)) return v;
  scratch.resize(v.size());
#ifdef TESSARYL_SORT_NETWORK
  if (network_sort(v.data(), v.size(), scratch.data())) return scratch;
#endif
  // The signed key of the total order, made unsigned by flipping its sign
  // bit; the map is its own inverse.
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const auto key = [](std::uint64_t bits) { return (bits & kSign) ? ~bits : bits | kSign; };
  const auto value = [](std::uint64_t k) { return (k & kSign) ? k & ~kSign : ~k; };
  thread_local std::vector<std::uint64_t> keys, buffer;
  keys.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) keys[i] = key(std::bit_cast<std::uint64_t>(v[i]));
  if (v.size() < 64 || v.size() > UINT32_MAX) {
    std::sort(keys.begin(), keys.end());
  } else {
    radix_sort(keys, buffer);
  }
  for (std::size_t i = 0; i < v.size(); ++i) scratch[i] = std::bit_cast<double>(value(keys[i]));
  return scratch;
}

// A reduction's result: Bool and Int in i, Float in f.
struct Reduced {
  ReducedKind kind;
  std::int64_t i = 0;
  double f = 0.0;
};

Reduced as_int(std::int64_t x) { return {ReducedKind::Int, x, 0.0}; }
Reduced as_float(double x) { return {ReducedKind::Float, 0, x}; }

// The reduction of one list of numbers; `ints` holds them as integers when
// all_int. MIN and MAX take them in any order, exact integer sums too.
Reduced reduce_list(Reduction r, std::span<const double> values, std::span<const std::int64_t> ints,
                    bool all_int) {
  using enum Reduction;
  const std::size_t size = values.size();
  switch (r) {
    case Any:
    case All:
    case NTrue:
    case NFalse: {
      std::int64_t yes = 0;
      for (double x : values) yes += x != 0.0;
      const auto count = static_cast<std::int64_t>(size);
      if (r == Any) return {ReducedKind::Bool, yes > 0, 0.0};
      if (r == All) return {ReducedKind::Bool, count > 0 && yes == count, 0.0};
      return as_int(r == NTrue ? yes : count - yes);
    }
    case Min:
    case Max: {
      const bool mn = r == Min;
      if (all_int) {
        if (ints.empty()) return as_int(0);
        return as_int(mn ? *std::min_element(ints.begin(), ints.end())
                         : *std::max_element(ints.begin(), ints.end()));
      }
      if (values.empty()) return as_float(0.0);
      // The least (greatest) key in the total order: equal keys are equal
      // bit patterns, so which of equal values is taken does not show.
      std::int64_t best = order_key(std::bit_cast<std::int64_t>(values[0]));
      for (double x : values) {
        const std::int64_t k = order_key(std::bit_cast<std::int64_t>(x));
        best = mn ? std::min(best, k) : std::max(best, k);
      }
      return as_float(std::bit_cast<double>(order_key(best)));
    }
    case Sum:
    case SumSqr:
      if (all_int) return as_int(int_sum(ints, r == SumSqr));
      break;
    case Product:
      if (all_int) return as_int(int_product(ints));
      break;
    default:
      break;
  }
  thread_local std::vector<double> scratch;
  const std::span<const double> v = ascending(values, scratch);
  const double n = static_cast<double>(size);
  switch (r) {
    case Sum:
    case SumSqr: {
      double s = -0.0;
      if (r == SumSqr) {
        for (double x : v) s += x * x;
      } else {
        for (double x : v) s += x;
      }
      return as_float(s);
    }
    case Product: {
      double p = 1.0;
      for (double x : v) p *= x;
      return as_float(p);
    }
    default:
      break;
  }
  if (v.empty()) return as_float(0.0);
  if (r == Median) return as_float(median_of(v));
  const double m = sum_of(v) / n;
  switch (r) {
    case Variance:
      return as_float(sq_dev(v, m) / n);
    case Stddev:
      return as_float(std::sqrt(sq_dev(v, m) / n));
    case SampleVariance:
      return as_float(size == 1 ? 0.0 : sq_dev(v, m) / (n - 1));
    case SampleStddev:
      return as_float(size == 1 ? 0.0 : std::sqrt(sq_dev(v, m) / (n - 1)));
    case Avdev: {
      double s = -0.0;
      for (double x : v) s += std::fabs(x - m);
      return as_float(s / n);
    }
    case Rms: {
      double s = -0.0;
      for (double x : v) s += x * x;
      return as_float(std::sqrt(s / n));
    }
    default:
      return as_float(m);
  }
}

constexpr std::pair<std::string_view, Reduction> kReductionNames[] = {
    {"SUM", Reduction::Sum},
    {"PRODUCT", Reduction::Product},
    {"SUMSQR", Reduction::SumSqr},
    {"MIN", Reduction::Min},
    {"MAX", Reduction::Max},
    {"AVG", Reduction::Mean},
    {"MEAN", Reduction::Mean},
    {"VARIANCE", Reduction::Variance},
    {"SAMPLEVARIANCE", Reduction::SampleVariance},
    {"STDDEV", Reduction::Stddev},
    {"SAMPLESTDDEV", Reduction::SampleStddev},
    {"AVDEV", Reduction::Avdev},
    {"RMS", Reduction::Rms},
    {"MEDIAN", Reduction::Median},
    {"ANY", Reduction::Any},
    {"ALL", Reduction::All},
    {"NTRUE", Reduction::NTrue},
    {"NFALSE", Reduction::NFalse},
};

}  // namespace

std::optional<Reduction> reduction_of(std::string_view stem) {
  for (const auto& [name, r] : kReductionNames) {
    if (name == stem) return r;
  }
  return std::nullopt;
}

bool reads_ints(Reduction r) {
  return r == Reduction::Sum || r == Reduction::SumSqr || r == Reduction::Product ||
         r == Reduction::Min || r == Reduction::Max;
}

ReducedKind reduced_kind(Reduction r, bool real, bool empty) {
  switch (r) {
    case Reduction::Any:
    case Reduction::All:
      return ReducedKind::Bool;
    case Reduction::NTrue:
    case Reduction::NFalse:
      return ReducedKind::Int;
    case Reduction::Sum:
    case Reduction::SumSqr:
    case Reduction::Product:
    case Reduction::Min:
    case Reduction::Max:
      // An empty cell of a real column counts as a list of integers.
      return !real || empty ? ReducedKind::Int : ReducedKind::Float;
    default:
      return ReducedKind::Float;
  }
}

bool reduce_cells(Reduction r, bool real, ReducedKind kind, std::span<const double> values,
                  std::span<const std::int64_t> ints, std::span<const std::size_t> at, void* out) {
  const bool int_cells = !real && reads_ints(r);
  for (std::size_t c = 0; c + 1 < at.size(); ++c) {
    const std::size_t from = at[c];
    const std::size_t size = at[c + 1] - from;
    const bool all_int = !real || size == 0;
    const Reduced x = reduce_list(
        r, values.subspan(from, size),
        int_cells ? ints.subspan(from, size) : std::span<const std::int64_t>(), all_int);
    if (x.kind != kind) return false;
    switch (kind) {
      case ReducedKind::Bool:
        static_cast<std::uint8_t*>(out)[c] = x.i != 0;
        break;
      case ReducedKind::Int:
        static_cast<std::int64_t*>(out)[c] = x.i;
        break;
      case ReducedKind::Float:
        static_cast<double*>(out)[c] = x.f;
        break;
    }
  }
  return true;
}

Res reduce_values(std::string_view stem, std::span<const double> values,
                  std::span<const std::int64_t> ints, bool all_int) {
  const std::optional<Reduction> r = reduction_of(stem);
  if (!r || *r == Reduction::Any || *r == Reduction::All || *r == Reduction::NTrue ||
      *r == Reduction::NFalse) {
    return fail(fmt::format("{} is not a reduction of numbers", stem));
  }
  const Reduced x = reduce_list(*r, values, ints, all_int);
  if (x.kind == ReducedKind::Int) return TqValue(x.i);
  return TqValue(x.f);
}

namespace {

// The unsigned key of a double in the total order, as `ascending` sorts,
// and back.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
std::uint64_t sort_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits & kSignBit) ? ~bits : bits | kSignBit;
}
double from_sort_key(std::uint64_t k) {
  return std::bit_cast<double>((k & kSignBit) ? k & ~kSignBit : ~k);
}

// Feeds the numbers of `source` to `take` in ascending order, holding at
// most `budget` of them. The keys in lo .. hi (`count` numbers) are read
// whole when they fit; else counted by ranges of keys, the ranges taken in
// turn, each read again (a range of one key is `count` times that value).
template <class Take>
Result<void, TaqlError> ascending_range(const NumberSource& source, std::uint64_t budget,
                                        std::uint64_t lo, std::uint64_t hi, std::uint64_t count,
                                        Take& take) {
  if (lo == hi) {
    const double x = from_sort_key(lo);
    for (std::uint64_t k = 0; k < count; ++k) take(x);
    return ok;
  }
  if (count <= budget) {
    std::vector<std::uint64_t> keys;
    keys.reserve(count);
    TRY(source([&](std::span<const double> block) {
      for (const double x : block) {
        const std::uint64_t k = sort_key(x);
        if (k >= lo && k <= hi) keys.push_back(k);
      }
    }));
    std::sort(keys.begin(), keys.end());
    for (const std::uint64_t k : keys) take(from_sort_key(k));
    return ok;
  }
  // 2^16 buckets of keys, each with its count and its least and greatest
  // key.
  constexpr int kBits = 16;
  const int width = static_cast<int>(std::bit_width(hi - lo));
  const int shift = std::max(0, width - kBits);
  const std::size_t nbucket = static_cast<std::size_t>(((hi - lo) >> shift) + 1);
  std::vector<std::uint64_t> counts(nbucket, 0), least(nbucket, UINT64_MAX), most(nbucket, 0);
  TRY(source([&](std::span<const double> block) {
    for (const double x : block) {
      const std::uint64_t k = sort_key(x);
      if (k < lo || k > hi) continue;
      const std::size_t b = static_cast<std::size_t>((k - lo) >> shift);
      ++counts[b];
      least[b] = std::min(least[b], k);
      most[b] = std::max(most[b], k);
    }
  }));
  // Neighbouring buckets are read together while they fit.
  for (std::size_t b = 0; b < nbucket;) {
    if (counts[b] == 0) {
      ++b;
      continue;
    }
    std::uint64_t total = counts[b];
    std::size_t e = b + 1;
    while (e < nbucket && total + counts[e] <= budget) total += counts[e++];
    std::size_t last = e - 1;
    while (counts[last] == 0) --last;
    TRY(ascending_range(source, budget, least[b], most[last], total, take));
    b = e;
  }
  return ok;
}

}  // namespace

Res reduce_ascending(std::string_view stem, std::uint64_t n, const NumberSource& source,
                     std::uint64_t budget, double fraction) {
  const std::optional<Reduction> r = reduction_of(stem);
  const bool picks = !r || *r == Reduction::Median;
  budget = std::max<std::uint64_t>(budget, 1);
  const double count = static_cast<double>(n);
  // The positions a median or fractile reads, as median_of and fractile_of
  // take them.
  std::uint64_t lo = n / 2, hi = n / 2;
  double p = 0.0;
  if (!r) {
    const double frac = fraction > 1.0 ? 1.0 : fraction;
    p = frac * static_cast<double>(n - 1);
    lo = std::min<std::uint64_t>(index_of(std::floor(p)), n - 1);
    hi = std::min<std::uint64_t>(index_of(std::ceil(p)), n - 1);
  } else if (n % 2 == 0) {
    lo = n / 2 - 1;
  }
  double lo_value = 0.0, hi_value = 0.0;
  std::uint64_t at = 0;
  double s = -0.0, product = 1.0, mean = 0.0;
  bool deviations = false;  // the second pass of the variances
  auto take = [&](double x) {
    if (picks) {
      if (at == lo) lo_value = x;
      if (at == hi) hi_value = x;
      ++at;
    } else if (deviations) {
      s += (x - mean) * (x - mean);
    } else if (*r == Reduction::SumSqr || *r == Reduction::Rms) {
      s += x * x;
    } else if (*r == Reduction::Product) {
      product *= x;
    } else {
      s += x;
    }
  };
  TRY(ascending_range(source, budget, 0, UINT64_MAX, n, take));
  if (!r) {
    if (lo == hi) return TqValue(lo_value);
    return TqValue(lo_value + (p - static_cast<double>(lo)) * (hi_value - lo_value));
  }
  switch (*r) {
    case Reduction::Sum:
    case Reduction::SumSqr:
      return TqValue(s);
    case Reduction::Product:
      return TqValue(product);
    case Reduction::Median:
      return TqValue(n % 2 ? lo_value : (lo_value + hi_value) * 0.5);
    case Reduction::Mean:
      return TqValue(s / count);
    case Reduction::Rms:
      return TqValue(std::sqrt(s / count));
    case Reduction::Variance:
    case Reduction::Stddev: {
      mean = s / count;
      s = -0.0;
      deviations = true;
      TRY(ascending_range(source, budget, 0, UINT64_MAX, n, take));
      return TqValue(*r == Reduction::Variance ? s / count : std::sqrt(s / count));
    }
    default:
      return fail(fmt::format("{} is not a reduction taken in ascending order", stem));
  }
}

Res plural(std::string_view name, std::string_view stem, Args args) {
  std::vector<Arr> lists;
  lists.reserve(args.size());
  std::size_t n = 0;
  for (const TqValue& a : args) {
    lists.push_back(flat_elements(a));
    n = std::max(n, lists.back().size());
  }
  for (std::size_t k = 0; k < lists.size(); ++k) {
    if (lists[k].size() != 1 && lists[k].size() != n) {
      return fail(fmt::format("{}: argument {} has {} elements, expected {}", name, k + 1,
                              lists[k].size(), n));
    }
  }
  Arr out;
  out.reserve(n);
  std::vector<TqValue> at(lists.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < lists.size(); ++k)
      at[k] = lists[k].size() == 1 ? lists[k][0] : lists[k][i];
    TRY_ASSIGN(TqValue r, reduce(stem, stem, at));
    out.push_back(std::move(r));
  }
  return TqValue(std::move(out));
}

Res running(std::string_view stem, Args args) {
  Arr values;
  for (const TqValue& a : args) {
    for (TqValue& e : flat_elements(a)) {
      if (!as_f(e)) return non_number(stem, e);
      values.push_back(std::move(e));
    }
  }
  Arr out;
  out.reserve(values.size());
  for (std::size_t j = 0; j < values.size(); ++j) {
    const TqValue prefix(Arr(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(j + 1)));
    TRY_ASSIGN(TqValue r, reduce(stem, stem, std::span<const TqValue>(&prefix, 1)));
    out.push_back(std::move(r));
  }
  return TqValue(std::move(out));
}

namespace {

template <std::size_t I>
Res reduction(std::string_view called, Args args) {
  return reduce(kReductions[I], called, args);
}

constexpr std::uint32_t N = kAnyArgs;

constexpr ScalarFunction kStats[] = {
    {"SUM", 0, N, "numbers ...", reduction<0>},
    {"PRODUCT", 0, N, "numbers ...", reduction<1>},
    {"SUMSQR", 0, N, "numbers ...", reduction<2>},
    {"MIN", 0, N, "numbers ...", reduction<3>},
    {"MAX", 0, N, "numbers ...", reduction<4>},
    {"AVG", 0, N, "numbers ...", reduction<5>},
    {"MEAN", 0, N, "numbers ...", reduction<6>},
    {"VARIANCE", 0, N, "numbers ...", reduction<7>},
    {"SAMPLEVARIANCE", 0, N, "numbers ...", reduction<8>},
    {"STDDEV", 0, N, "numbers ...", reduction<9>},
    {"SAMPLESTDDEV", 0, N, "numbers ...", reduction<10>},
    {"AVDEV", 0, N, "numbers ...", reduction<11>},
    {"RMS", 0, N, "numbers ...", reduction<12>},
    {"MEDIAN", 0, N, "numbers ...", reduction<13>},
    {"FRACTILE", 0, N, "numbers, fraction", reduction<14>},
    {"ANY", 0, N, "any ...", reduction<15>},
    {"ALL", 0, N, "any ...", reduction<16>},
    {"NTRUE", 0, N, "any ...", reduction<17>},
    {"NFALSE", 0, N, "any ...", reduction<18>},
};

}  // namespace

std::span<const ScalarFunction> stats_functions() { return kStats; }

}  // namespace tessaryl::taql::fn
