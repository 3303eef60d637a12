// The reductions (SUM ... NFALSE) with their plural (SUMS ...) and running
// (RUNNINGSUM, BOXEDSUM ...) forms.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "core/taql/functions_lib.hpp"

namespace tessaryl::taql::fn {
namespace {

// 128-bit accumulators for exact integer sums (a GCC extension).
__extension__ typedef __int128 i128;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

constexpr std::array<std::string_view, 19> kReductions = {
    "SUM",    "PRODUCT",      "SUMSQR", "MIN",   "MAX",    "AVG",      "MEAN",
    "VARIANCE", "SAMPLEVARIANCE", "STDDEV", "SAMPLESTDDEV", "AVDEV", "RMS", "MEDIAN",
    "FRACTILE", "ANY",        "ALL",    "NTRUE", "NFALSE"};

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
  i128 s = 0;
  constexpr i128 cap = static_cast<i128>(1) << 100;
  for (std::int64_t x : v) {
    s += squares ? static_cast<i128>(x) * x : x;
    if (squares && s > cap) return kMax;
  }
  return saturate(s);
}

std::int64_t int_product(std::span<const std::int64_t> v) {
  bool negative = false, overflow = false;
  std::int64_t p = 1;
  for (std::int64_t x : v) {
    if (x == 0) return 0;
    negative ^= x < 0;
    if (!overflow && __builtin_mul_overflow(p, x, &p)) overflow = true;
  }
  if (overflow) return negative ? kMin : kMax;
  return p;
}

double sum_of(std::span<const double> v) {
  double s = -0.0;
  for (double x : v) s += x;
  return s;
}

double median_of(const std::vector<double>& v) {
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
std::size_t index_of(double p) { return (std::isnan(p) || p < 0) ? 0 : static_cast<std::size_t>(p); }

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

Res reduce_numbers(std::string_view stem, const StatInput& in) {
  return reduce_values(stem, in.v, in.ints, in.all_int);
}

namespace {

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

// The values ascending in the total order of doubles, in `scratch`. Sums,
// products and deviations add over this order: each partial sum rounds, so
// the order is part of the result. Sorted as unsigned keys of that order.
std::span<const double> ascending(std::span<const double> v, std::vector<double>& scratch) {
  if (std::is_sorted(v.begin(), v.end(), total_less)) return v;
  // The signed key of the total order, made unsigned by flipping its sign
  // bit; the map is its own inverse.
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const auto key = [](std::uint64_t bits) {
    return (bits & kSign) ? ~bits : bits | kSign;
  };
  const auto value = [](std::uint64_t k) { return (k & kSign) ? k & ~kSign : ~k; };
  thread_local std::vector<std::uint64_t> keys, buffer;
  keys.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) keys[i] = key(std::bit_cast<std::uint64_t>(v[i]));
  if (v.size() < 64 || v.size() > UINT32_MAX) {
    std::sort(keys.begin(), keys.end());
  } else {
    radix_sort(keys, buffer);
  }
  scratch.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) scratch[i] = std::bit_cast<double>(value(keys[i]));
  return scratch;
}

}  // namespace

Res reduce_values(std::string_view stem, std::span<const double> values,
                  std::span<const std::int64_t> ints, bool all_int) {
  const double n = static_cast<double>(values.size());
  const bool any_order = stem == "MIN" || stem == "MAX" || stem == "MEDIAN" ||
                       (all_int && (stem == "SUM" || stem == "SUMSQR" || stem == "PRODUCT"));
  thread_local std::vector<double> scratch;
  const std::span<const double> v = any_order ? values : ascending(values, scratch);
  if (stem == "SUM" || stem == "SUMSQR") {
    const bool sq = stem == "SUMSQR";
    if (all_int) return TqValue(int_sum(ints, sq));
    double s = -0.0;
    for (double x : v) s += sq ? x * x : x;
    return TqValue(s);
  }
  if (stem == "PRODUCT") {
    if (all_int) return TqValue(int_product(ints));
    double p = 1.0;
    for (double x : v) p *= x;
    return TqValue(p);
  }
  if (stem == "MIN" || stem == "MAX") {
    const bool mn = stem == "MIN";
    if (all_int) {
      if (ints.empty()) return TqValue(std::int64_t{0});
      return TqValue(mn ? *std::min_element(ints.begin(), ints.end())
                        : *std::max_element(ints.begin(), ints.end()));
    }
    if (v.empty()) return TqValue(0.0);
    // The first of the least (greatest) in the total order: equal keys are
    // equal bit patterns.
    double best = v[0];
    for (double x : v) {
      if (mn ? total_less(x, best) : total_less(best, x)) best = x;
    }
    return TqValue(best);
  }
  if (v.empty()) return TqValue(0.0);
  const double m = sum_of(v) / n;
  if (stem == "AVG" || stem == "MEAN") return TqValue(m);
  if (stem == "VARIANCE") return TqValue(sq_dev(v, m) / n);
  if (stem == "STDDEV") return TqValue(std::sqrt(sq_dev(v, m) / n));
  if (stem == "SAMPLEVARIANCE") return TqValue(v.size() == 1 ? 0.0 : sq_dev(v, m) / (n - 1));
  if (stem == "SAMPLESTDDEV")
    return TqValue(v.size() == 1 ? 0.0 : std::sqrt(sq_dev(v, m) / (n - 1)));
  if (stem == "AVDEV") {
    double s = -0.0;
    for (double x : v) s += std::fabs(x - m);
    return TqValue(s / n);
  }
  if (stem == "RMS") {
    double s = -0.0;
    for (double x : v) s += x * x;
    return TqValue(std::sqrt(s / n));
  }
  if (stem != "MEDIAN") return fail(fmt::format("{} is not a reduction of numbers", stem));
  std::vector<double> sorted(v.begin(), v.end());
  std::sort(sorted.begin(), sorted.end(), total_less);
  return TqValue(median_of(sorted));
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
    for (std::size_t k = 0; k < lists.size(); ++k) at[k] = lists[k].size() == 1 ? lists[k][0] : lists[k][i];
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
