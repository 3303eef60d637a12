// Constants, real, integer-preserving, complex, type-test, conditional and
// array functions.
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/taql/functions_lib.hpp"

namespace tessaryl::taql::fn {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The constants take any arguments and ignore them. One function each:
// floating-point template arguments are not available in every compiler we
// build with (clang for the fuzz targets).
Res speed_of_light(std::string_view, Args) { return TqValue(299792458.0); }
Res euler_e(std::string_view, Args) { return TqValue(std::numbers::e); }
Res pi(std::string_view, Args) { return TqValue(std::numbers::pi); }

// The row's arity of 1 guarantees a[0]. Only the argument's kind is checked, not the domain of F:
// SQRT of -1.0 gives NaN, not an error.
template <double (*F)(double)>
Res real1(std::string_view name, Args a) {
  auto x = as_f(a[0]);
  if (!x) return non_number(name, a[0]);
  return TqValue(F(*x));
}

// `err` is the whole error message, the same whichever argument is not a number. Being a third
// parameter, it keeps this from fitting the table's eval pointer, so the rows wrap it in lambdas.
template <double (*F)(double, double)>
Res real2(std::string_view, Args a, std::string_view err) {
  auto x = as_f(a[0]), y = as_f(a[1]);
  if (!x || !y) return fail(std::string(err));
  return TqValue(F(*x, *y));
}

// Matches the Int kind alone, without converting: null for a Float or a Bool. Callers test it
// before as_f so that integers are not rounded through a double.
const std::int64_t* int_of(const TqValue& v) { return v.get_if<std::int64_t>(); }
const double* float_of(const TqValue& v) { return v.get_if<double>(); }

// ABS, FLOOR, CEIL, ROUND: Int unchanged (ABS: absolute value, wrapping),
// Float through F, anything else an error naming the value.
template <double (*F)(double), bool Abs>
Res int_keep(std::string_view name, Args a, std::string_view lower) {
  if (a.empty()) return arity(name, 1, 0);
  if (const auto* i = int_of(a[0])) {
    if (!Abs) return TqValue(*i);
    // Negating through unsigned avoids signed overflow: -5 becomes 5, while the smallest Int,
    // which has no positive counterpart, comes back as itself.
    return TqValue(*i < 0 ? static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(*i)) : *i);
  }
  if (const auto* f = float_of(a[0])) return TqValue(F(*f));
  // A Bool ends here as well, since neither lookup above matches it.
  return fail(fmt::format("{}({})", lower, debug(a[0])));
}

// x * y saturating at the end of the Int range its sign points to.
std::int64_t sat_mul(std::int64_t x, std::int64_t y) {
  std::int64_t r = 0;
  if (!__builtin_mul_overflow(x, y, &r)) return r;
  // A product with a zero factor cannot overflow, so the two signs alone decide the end: 2^40
  // times -2^40 gives kMin.
  return ((x < 0) != (y < 0)) ? kMin : kMax;
}

Res square(std::string_view, Args a) {
  // A square is never negative, so overflow gives kMax; 3037000500 is the first positive integer
  // for which that happens.
  if (const auto* i = int_of(a[0])) return TqValue(sat_mul(*i, *i));
  if (auto x = as_f(a[0])) return TqValue(*x * *x);
  return fail(fmt::format("square({})", debug(a[0])));
}

Res cube(std::string_view, Args a) {
  if (const auto* i = int_of(a[0])) {
    std::int64_t sq = 0, r = 0;
    // When the square overflows, the second multiplication is skipped, and the sign of the
    // argument picks the end. 2097152 cubed is 2^63, one too many, and gives kMax; -2097152 cubed
    // is exactly kMin and fits.
    if (__builtin_mul_overflow(*i, *i, &sq) || __builtin_mul_overflow(sq, *i, &r))
      return TqValue(*i < 0 ? kMin : kMax);
    return TqValue(r);
  }
  if (auto x = as_f(a[0])) return TqValue(*x * *x * *x);
  return fail(fmt::format("cube({})", debug(a[0])));
}

// The result is an Int for a Float argument too. NaN gives 0 because both comparisons are false,
// and so does a value that is not a number.
Res sign(std::string_view, Args a) {
  if (const auto* i = int_of(a[0])) return TqValue(std::int64_t{(*i > 0) - (*i < 0)});
  const double x = as_f(a[0]).value_or(0.0);
  return TqValue(std::int64_t{(x > 0) - (x < 0)});
}

// Truncation towards zero, saturating; NaN gives 0.
std::int64_t to_int(double x) {
  if (std::isnan(x)) return 0;
  // The bound is 2^63, one above kMax, which a double cannot hold exactly; hence >= here. -2^63 is
  // exact and fits, so the lower test is a strict <. Both must precede the cast, which is
  // undefined for values out of range.
  if (x >= 9223372036854775808.0) return kMax;
  if (x < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(x);
}

Res integer(std::string_view name, Args a) {
  // An Int stays exact: converting through a double would round above 2^53.
  if (const auto* i = int_of(a[0])) return TqValue(*i);
  if (const auto* b = a[0].get_if<bool>()) return TqValue(std::int64_t{*b});
  if (const auto* f = float_of(a[0])) return TqValue(to_int(*f));
  return non_number(name, a[0]);
}

// The magnitude, not its square. An Int stays an Int, with the same wrapping as ABS, and
// everything else gives a Float: -3 gives 3, -3.0 gives 3.0 and the list (3, 4) gives 5.0. A value
// that complex_parts reads as (0, 0) gives 0.0 instead of an error.
Res norm(std::string_view, Args a) {
  if (const auto* i = int_of(a[0]))
    return TqValue(*i < 0 ? static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(*i)) : *i);
  auto [re, im] = complex_parts(a[0]);
  return TqValue(std::hypot(re, im));
}

// Builds the form complex_parts reads back: a list of exactly two Floats.
TqValue complex_value(double re, double im) { return TqValue(Arr{TqValue(re), TqValue(im)}); }

Res complex(std::string_view name, Args a) {
  // Both arguments are checked before either optional is dereferenced below, and the error names
  // the first that is not a number. first(2) needs two arguments, which the row's arity ensures.
  for (const TqValue& v : a.first(2)) {
    if (!as_f(v)) return fail(fmt::format("{}(a,b): non-number {}", name, debug(v)));
  }
  return complex_value(*as_f(a[0]), *as_f(a[1]));
}

// A plain number is its own real part, given as a Float even when it is an Int.
Res real(std::string_view, Args a) { return TqValue(complex_parts(a[0]).first); }
Res imag(std::string_view, Args a) { return TqValue(complex_parts(a[0]).second); }
// The result is a two-element list even for a plain number: 2 gives (2.0, -0.0).
Res conj(std::string_view, Args a) {
  auto [re, im] = complex_parts(a[0]);
  return complex_value(re, -im);
}
// Unlike norm, this has no Int branch: -3 gives the Float 3.0.
Res ampl(std::string_view, Args a) {
  auto [re, im] = complex_parts(a[0]);
  return TqValue(std::hypot(re, im));
}
Res phase(std::string_view, Args a) {
  auto [re, im] = complex_parts(a[0]);
  // The angle is in radians from -pi to pi, with the imaginary part first: -1.0 reads as (-1, 0)
  // and gives pi, and (0, 0) gives 0.
  return TqValue(std::atan2(im, re));
}

Res isnan_f(std::string_view, Args a) {
  // The row allows a call without arguments, so a[0] is guarded. Any value but a Float, a list
  // holding NaN included, gives false.
  const double* f = a.empty() ? nullptr : float_of(a[0]);
  return TqValue(f && std::isnan(*f));
}
Res isinf_f(std::string_view, Args a) {
  const double* f = a.empty() ? nullptr : float_of(a[0]);
  return TqValue(f && std::isinf(*f));
}
Res isfinite_f(std::string_view, Args a) {
  const double* f = a.empty() ? nullptr : float_of(a[0]);
  // The test is turned round from the two above: whatever is not a Float counts as finite, as does
  // a call without arguments.
  return TqValue(!f || std::isfinite(*f));
}
Res always_false(std::string_view, Args) { return TqValue(false); }
Res always_true(std::string_view, Args) { return TqValue(true); }

// Both branches arrive as finished values, so this only chooses between them; it cannot keep the
// other from being evaluated.
Res iif(std::string_view, Args a) { return a[0].truthy() ? a[1] : a[2]; }

// List arguments stay nested: (1, 2) and 3 give a list of two elements, where flatten gives three.
Res array(std::string_view, Args a) { return TqValue(Arr(a.begin(), a.end())); }
Res flatten(std::string_view, Args a) {
  Arr out;
  for (const TqValue& v : a) {
    // Only one level is opened: the argument (1, (2, 3)) adds 1 and the list (2, 3). `part` is a
    // copy of its own, so its elements can be moved out without touching the arguments.
    Arr part = flat_elements(v);
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return TqValue(std::move(out));
}
Res ndim(std::string_view, Args a) {
  return TqValue(std::int64_t{!a.empty() && a[0].kind() == TqValue::Kind::Arr});
}
// Gives the length of the outermost list alone, even when its elements are lists; a scalar or a
// call without arguments gives an empty list.
Res shape(std::string_view, Args a) {
  if (!a.empty()) {
    if (const Arr* arr = a[0].get_if<Arr>())
      return TqValue(Arr{TqValue(static_cast<std::int64_t>(arr->size()))});
  }
  return TqValue(Arr{});
}
Res count(std::string_view, Args a) {
  if (a.empty()) return TqValue(std::int64_t{0});
  if (const Arr* arr = a[0].get_if<Arr>()) return TqValue(static_cast<std::int64_t>(arr->size()));
  if (const auto* s = a[0].get_if<std::string>())
    return TqValue(static_cast<std::int64_t>(code_points(*s).size()));
  return TqValue(std::int64_t{1});
}
Res areverse(std::string_view, Args a) {
  if (a.empty()) return TqValue(std::int64_t{0});
  // Only the outer order is reversed; elements that are lists keep theirs.
  if (const Arr* arr = a[0].get_if<Arr>()) return TqValue(Arr(arr->rbegin(), arr->rend()));
  return a[0];
}
Res transpose(std::string_view, Args a) {
  if (a.empty()) return TqValue(std::int64_t{0});
  return a[0];
}

// The standard functions are overloaded for several types; these wrappers give each a single
// double signature that can serve as the template argument F of real1, real2 and int_keep.
double d_sqrt(double x) { return std::sqrt(x); }
double d_cbrt(double x) { return std::cbrt(x); }
double d_exp(double x) { return std::exp(x); }
double d_log(double x) { return std::log(x); }
double d_log10(double x) { return std::log10(x); }
double d_sin(double x) { return std::sin(x); }
double d_cos(double x) { return std::cos(x); }
double d_tan(double x) { return std::tan(x); }
double d_asin(double x) { return std::asin(x); }
double d_acos(double x) { return std::acos(x); }
double d_atan(double x) { return std::atan(x); }
double d_sinh(double x) { return std::sinh(x); }
double d_cosh(double x) { return std::cosh(x); }
double d_tanh(double x) { return std::tanh(x); }
double d_floor(double x) { return std::floor(x); }
double d_ceil(double x) { return std::ceil(x); }
// Halves go away from zero, not to the even neighbour: 2.5 gives 3.0 and -2.5 gives -3.0.
double d_round(double x) { return std::round(x); }
double d_abs(double x) { return std::fabs(x); }
double d_pow(double x, double y) { return std::pow(x, y); }
// Despite its name, x is the ordinate here: (1, 0) gives pi / 2.
double d_atan2(double x, double y) { return std::atan2(x, y); }
// The result takes the sign of x: -7 and 3 give -1. A zero y gives NaN.
double d_fmod(double x, double y) { return std::fmod(x, y); }

// Marks a row without an upper limit on arguments. Where the minimum is 0 as well, the function
// must cope with an empty span.
constexpr std::uint32_t N = kAnyArgs;

// Names must be upper case, since scalar_func compares them exactly. min_args has to cover every
// argument the function indexes without a check of its own: iif reads a[2], so its row asks for 3.
// This category is searched first, so a name added here hides the same name in the later ones.
constexpr ScalarFunction kMath[] = {
    {"C", 0, N, "ignored", speed_of_light},
    {"E", 0, N, "ignored", euler_e},
    {"PI", 0, N, "ignored", pi},
    {"SQRT", 1, 1, "number", real1<d_sqrt>},
    {"CBRT", 1, 1, "number", real1<d_cbrt>},
    {"EXP", 1, 1, "number", real1<d_exp>},
    {"LOG", 1, 1, "number", real1<d_log>},
    {"LN", 1, 1, "number", real1<d_log>},
    {"LOG10", 1, 1, "number", real1<d_log10>},
    {"SIN", 1, 1, "number", real1<d_sin>},
    {"COS", 1, 1, "number", real1<d_cos>},
    {"TAN", 1, 1, "number", real1<d_tan>},
    {"ASIN", 1, 1, "number", real1<d_asin>},
    {"ACOS", 1, 1, "number", real1<d_acos>},
    {"ATAN", 1, 1, "number", real1<d_atan>},
    {"SINH", 1, 1, "number", real1<d_sinh>},
    {"COSH", 1, 1, "number", real1<d_cosh>},
    {"TANH", 1, 1, "number", real1<d_tanh>},
    {"POW", 2, 2, "number, number",
     [](std::string_view n, Args a) { return real2<d_pow>(n, a, "pow(a,b)"); }},
    {"ATAN2", 2, 2, "number, number",
     [](std::string_view n, Args a) { return real2<d_atan2>(n, a, "atan2(a,b)"); }},
    {"FMOD", 2, 2, "number, number",
     [](std::string_view n, Args a) { return real2<d_fmod>(n, a, "fmod(a,b)"); }},
    {"ABS", 1, 1, "number", [](std::string_view n, Args a) { return int_keep<d_abs, true>(n, a, "abs"); }},
    {"FLOOR", 1, 1, "number",
     [](std::string_view n, Args a) { return int_keep<d_floor, false>(n, a, "floor"); }},
    {"CEIL", 1, 1, "number",
     [](std::string_view n, Args a) { return int_keep<d_ceil, false>(n, a, "ceil"); }},
    {"ROUND", 1, 1, "number",
     [](std::string_view n, Args a) { return int_keep<d_round, false>(n, a, "round"); }},
    {"SQUARE", 1, 1, "number", square},
    {"SQR", 1, 1, "number", square},
    {"CUBE", 1, 1, "number", cube},
    {"SIGN", 1, 1, "number", sign},
    {"INT", 1, 1, "number", integer},
    {"INTEGER", 1, 1, "number", integer},
    {"NORM", 1, 1, "number or complex", norm},
    {"COMPLEX", 2, 2, "number, number", complex},
    {"FORMCOMPLEX", 2, 2, "number, number", complex},
    {"REAL", 1, 1, "complex", real},
    {"IMAG", 1, 1, "complex", imag},
    {"CONJ", 1, 1, "complex", conj},
    {"AMPL", 1, 1, "complex", ampl},
    {"AMPLITUDE", 1, 1, "complex", ampl},
    {"ARG", 1, 1, "complex", phase},
    {"PHASE", 1, 1, "complex", phase},
    {"ISNAN", 0, N, "any", isnan_f},
    {"ISINF", 0, N, "any", isinf_f},
    {"ISFINITE", 0, N, "any", isfinite_f},
    {"ISNULL", 0, N, "any", always_false},
    {"ISDEFINED", 0, N, "any", always_true},
    {"IIF", 3, 3, "condition, any, any", iif},
    {"ARRAY", 0, N, "any ...", array},
    {"FLATTEN", 0, N, "any ...", flatten},
    {"ARRAYFLATTEN", 0, N, "any ...", flatten},
    {"NDIM", 0, N, "any", ndim},
    {"SHAPE", 0, N, "any", shape},
    {"COUNT", 0, N, "any", count},
    {"NELEMENTS", 0, N, "any", count},
    {"AREVERSE", 0, N, "any", areverse},
    {"REVERSEARRAY", 0, N, "any", areverse},
    {"TRANSPOSE", 0, N, "any", transpose},
};

}  // namespace

std::span<const ScalarFunction> math_functions() { return kMath; }

}  // namespace tessaryl::taql::fn
