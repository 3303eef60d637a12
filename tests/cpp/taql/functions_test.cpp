// The function library through scalar_func: names and aliases, argument
// counts and kinds, results and error texts; and the matchers on patterns
// that backtrack heavily.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/taql/functions.hpp"
#include "core/taql/match.hpp"

namespace tessaryl::taql {
namespace {

using V = TqValue;
// These limits are the values integer results saturate to in the tables below. kMax also serves as
// a bit mask further down: it has every bit set except the sign bit.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

V I(std::int64_t i) { return V(i); }
V F(double f) { return V(f); }
// Takes a C string, so a text ends at its first NUL byte. Non-ASCII texts are passed as UTF-8
// escapes.
V S(const char* s) { return V(std::string(s)); }
// Takes the elements by value and moves them into one array value. Calls nest, so A({A({I(4)})})
// is an array holding an array, which the flattening rows need.
V A(std::vector<V> v) { return V(Arr(std::move(v))); }

// Folds both outcomes of scalar_func into one string: the error message on failure, the debug form
// on success. The debug form names the type, so Int(2) and Float(2.0) do not compare equal, and a
// function that changes its result type fails its row.
std::string call(std::string_view name, std::vector<V> args) {
  auto r = scalar_func(name, args);
  if (!r) return r.error().message();
  return debug(*r);
}

// One row of a table: the function name as a query would spell it, the arguments in order, and the
// exact text that call() must return, be it a value or an error.
struct Case {
  std::string_view name;
  std::vector<V> args;
  std::string expected;
};

// Runs a table row by row. EXPECT_EQ does not stop the test, so one run reports all the rows that
// differ.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string args;
    // Renders the arguments for the failure message, because many rows share a function name and
    // the name alone would not tell which one failed.
    for (const V& a : c.args) args += debug(a) + " ";
    EXPECT_EQ(call(c.name, c.args), c.expected) << c.name << " " << args;
  }
}

// Covers constants, elementary functions, complex pairs and array shape functions. Argument counts
// are part of the contract: SQRT without arguments is an error that states the expected count,
// while C accepts two arguments and still returns its constant, and ISFINITE and ISDEFINED answer
// true for none.
TEST(Functions, Math) {
  const double nan = std::nan("");
  // Integer results saturate instead of wrapping: 4000000000 squared is 1.6e19, above kMax, so
  // SQUARE gives kMax, and the cube of -3000000 is -2.7e19, so CUBE gives kMin. ABS of kMin stays
  // kMin, as 2^63 does not fit in 64 bits. ROUND takes halves away from zero (2.5 to 3, -2.5 to
  // -3). INT truncates towards zero, clamps 1e300 to kMax and maps NaN to 0. COUNT of a string
  // counts characters, so a six-byte text with one two-byte letter gives 5.
  check({
      {"C", {I(1), I(2)}, "Float(299792458.0)"},
      {"PI", {}, "Float(3.141592653589793)"},
      {"E", {}, "Float(2.718281828459045)"},
      {"SQRT", {I(4)}, "Float(2.0)"},
      {"SQRT", {S("x")}, "TaQL error: SQRT on non-number Str(\"x\")"},
      {"SQRT", {}, "TaQL error: SQRT expects 1 argument(s), got 0"},
      {"LN", {I(1)}, "Float(0.0)"},
      {"LOG", {I(0)}, "Float(-inf)"},
      {"POW", {S("a"), I(2)}, "TaQL error: pow(a,b)"},
      {"POW", {I(2)}, "TaQL error: POW expects 2 argument(s), got 1"},
      {"POW", {I(2), I(10)}, "Float(1024.0)"},
      {"ATAN2", {I(1), I(0)}, "Float(1.5707963267948966)"},
      {"FMOD", {I(-7), I(3)}, "Float(-1.0)"},
      {"ABS", {}, "TaQL error: ABS expects 1 argument(s), got 0"},
      {"ABS", {I(1), I(2)}, "TaQL error: ABS expects 1 argument(s), got 2"},
      {"ABS", {I(kMin)}, "Int(-9223372036854775808)"},
      {"ABS", {I(-3)}, "Int(3)"},
      {"ABS", {V(true)}, "TaQL error: abs(Bool(true))"},
      {"FLOOR", {}, "TaQL error: FLOOR expects 1 argument(s), got 0"},
      {"FLOOR", {I(2)}, "Int(2)"},
      {"FLOOR", {F(2.5)}, "Float(2.0)"},
      {"FLOOR", {V(true)}, "TaQL error: floor(Bool(true))"},
      {"CEIL", {F(2.1)}, "Float(3.0)"},
      {"ROUND", {F(2.5)}, "Float(3.0)"},
      {"ROUND", {F(-2.5)}, "Float(-3.0)"},
      {"SQUARE", {I(4000000000)}, "Int(9223372036854775807)"},
      {"SQR", {F(1.5)}, "Float(2.25)"},
      {"SQUARE", {S("a")}, "TaQL error: square(Str(\"a\"))"},
      {"CUBE", {I(-3000000)}, "Int(-9223372036854775808)"},
      {"CUBE", {I(-3)}, "Int(-27)"},
      {"SIGN", {F(-0.0)}, "Int(0)"},
      {"SIGN", {F(nan)}, "Int(0)"},
      {"SIGN", {S("x")}, "Int(0)"},
      {"SIGN", {I(-5)}, "Int(-1)"},
      {"INT", {F(-2.7)}, "Int(-2)"},
      {"INT", {F(1e300)}, "Int(9223372036854775807)"},
      {"INT", {F(nan)}, "Int(0)"},
      {"INTEGER", {V(true)}, "Int(1)"},
      // Integers stay exact, also above 2^53.
      {"INT", {I(9007199254740993)}, "Int(9007199254740993)"},
      {"INT", {S("x")}, "TaQL error: INT on non-number Str(\"x\")"},
      {"NORM", {A({I(3), I(4)})}, "Float(5.0)"},
      {"NORM", {I(-3)}, "Int(3)"},
      {"NORM", {S("x")}, "Float(0.0)"},
      {"AMPL", {I(-3)}, "Float(3.0)"},
      {"COMPLEX", {I(1), I(2)}, "Arr([Float(1.0), Float(2.0)])"},
      {"FORMCOMPLEX", {I(1), S("b")}, "TaQL error: FORMCOMPLEX(a,b): non-number Str(\"b\")"},
      {"CONJ", {A({I(1), I(2)})}, "Arr([Float(1.0), Float(-2.0)])"},
      {"PHASE", {A({I(0), I(1)})}, "Float(1.5707963267948966)"},
      {"REAL", {A({I(1), I(2), I(3)})}, "Float(0.0)"},
      {"IMAG", {A({I(1), I(2)})}, "Float(2.0)"},
      {"ISFINITE", {S("abc")}, "Bool(true)"},
      {"ISFINITE", {}, "Bool(true)"},
      {"ISFINITE", {F(INFINITY)}, "Bool(false)"},
      {"ISINF", {F(-INFINITY)}, "Bool(true)"},
      {"ISNULL", {I(1)}, "Bool(false)"},
      {"ISNAN", {I(1)}, "Bool(false)"},
      {"ISNAN", {F(nan)}, "Bool(true)"},
      {"ISDEFINED", {}, "Bool(true)"},
      {"IIF", {I(0), S("a"), S("b")}, "Str(\"b\")"},
      {"IIF", {I(1), I(2)}, "TaQL error: IIF expects 3 argument(s), got 2"},
      {"ARRAY", {}, "Arr([])"},
      {"ARRAY", {I(1), A({I(2)})}, "Arr([Int(1), Arr([Int(2)])])"},
      {"FLATTEN", {A({I(1), I(2)}), I(3), A({A({I(4)})})},
       "Arr([Int(1), Int(2), Int(3), Arr([Int(4)])])"},
      {"ARRAYFLATTEN", {}, "Arr([])"},
      {"NDIM", {A({})}, "Int(1)"},
      {"NDIM", {}, "Int(0)"},
      {"SHAPE", {I(5)}, "Arr([])"},
      {"SHAPE", {A({I(1), I(2), I(3)})}, "Arr([Int(3)])"},
      {"COUNT", {S("h\xc3\xa9llo")}, "Int(5)"},
      {"NELEMENTS", {I(7)}, "Int(1)"},
      {"COUNT", {}, "Int(0)"},
      {"AREVERSE", {A({I(1), I(2)})}, "Arr([Int(2), Int(1)])"},
      {"REVERSEARRAY", {}, "Int(0)"},
      {"TRANSPOSE", {S("x")}, "Str(\"x\")"},
      {"", {}, "unknown column or function: "},
      {"SUMX", {I(1)}, "unknown column or function: SUMX"},
      {"RUNNINGFRACTILE", {I(1)}, "unknown column or function: RUNNINGFRACTILE"},
      {"RUNNINGX", {I(1)}, "unknown column or function: RUNNINGX"},
  });
}

// Arguments may be scalars, arrays or a mix; one array level is opened, so SUM of [1, 2] and 3 is
// 6, but an array inside an array is a non-number. Empty input gives 0 for SUM, MIN and MAX, 1 for
// PRODUCT and false for ALL. The plural forms reduce across their arguments position by position,
// pairing a scalar with every element: MAXS of [1, 5] and 3 is [3, 5].
TEST(Functions, Reductions) {
  const double nan = std::nan("");
  // Saturation applies to the final total, not to each step: kMax + 1 - 5 must give ...803, where
  // clamping after the first addition would give ...802. FRACTILE interpolates between sorted
  // neighbours at position fraction * (n - 1): for [10, 20] and 0.25 that is 0.25, hence 12.5.
  // VARIANCE divides by n, so 1 to 4 gives 5 / 4 = 1.25. The RUNNING and BOXED rows expect results
  // over growing prefixes; in BOXEDSUM the trailing 2 is one more value, hence 1, 3, 5.
  check({
      {"SUM", {}, "Int(0)"},
      {"SUM", {I(1), F(2.5)}, "Float(3.5)"},
      {"SUM", {A({I(1), I(2)}), I(3)}, "Int(6)"},
      {"SUM", {V(true), V(true)}, "Int(2)"},
      {"SUM", {S("a")}, "TaQL error: SUM on non-number Str(\"a\")"},
      {"SUM", {A({A({I(1), I(2)})})}, "TaQL error: SUM on non-number Arr([Int(1), Int(2)])"},
      // Integer sums are exact in 64 bits and saturate on overflow.
      {"SUM", {I(9007199254740993)}, "Int(9007199254740993)"},
      {"SUM", {I(9007199254740993), I(2)}, "Int(9007199254740995)"},
      {"SUM", {I(kMax), I(1)}, "Int(9223372036854775807)"},
      {"SUM", {I(kMax), I(1), I(-5)}, "Int(9223372036854775803)"},
      {"SUM", {I(kMin), I(-1)}, "Int(-9223372036854775808)"},
      {"SUMSQR", {I(3037000500), I(1)}, "Int(9223372036854775807)"},
      {"SUMSQR", {I(3), I(4)}, "Int(25)"},
      {"PRODUCT", {}, "Int(1)"},
      {"PRODUCT", {I(3037000499), I(3037000499)}, "Int(9223372030926249001)"},
      {"PRODUCT", {I(kMax), I(-2)}, "Int(-9223372036854775808)"},
      {"PRODUCT", {I(kMax), I(2), I(0)}, "Int(0)"},
      {"PRODUCT", {F(1.5), I(2)}, "Float(3.0)"},
      {"MIN", {}, "Int(0)"},
      {"MAX", {}, "Int(0)"},
      {"MIN", {I(2), F(1.5)}, "Float(1.5)"},
      {"MAX", {I(1), I(2)}, "Int(2)"},
      {"MAX", {I(9007199254740993), I(1)}, "Int(9007199254740993)"},
      {"MAX", {F(nan), I(1)}, "Float(NaN)"},
      {"MIN", {F(nan), I(1)}, "Float(1.0)"},
      {"MIN", {F(-nan), I(1)}, "Float(NaN)"},
      {"MEDIAN", {I(3), I(1), I(2)}, "Float(2.0)"},
      {"MEDIAN", {I(4), I(1), I(3), I(2)}, "Float(2.5)"},
      {"MEDIAN", {}, "Float(0.0)"},
      {"MEAN", {}, "Float(0.0)"},
      {"AVG", {I(1), I(2)}, "Float(1.5)"},
      {"VARIANCE", {I(1), I(2), I(3), I(4)}, "Float(1.25)"},
      {"SAMPLESTDDEV", {I(5)}, "Float(0.0)"},
      {"SAMPLEVARIANCE", {I(5)}, "Float(0.0)"},
      {"AVDEV", {I(1), I(2), I(3), I(4)}, "Float(1.0)"},
      {"STDDEV", {I(1), I(3)}, "Float(1.0)"},
      {"FRACTILE", {A({I(1), I(2), I(3), I(4)}), F(0.5)}, "Float(2.5)"},
      {"FRACTILE", {A({I(10), I(20)}), F(0.25)}, "Float(12.5)"},
      {"FRACTILE", {A({I(5), I(1)}), F(-0.3)}, "Float(1.0)"},
      {"FRACTILE", {A({I(5), I(1)}), F(nan)}, "Float(1.0)"},
      // Fractions above 1 clamp to the maximum.
      {"FRACTILE", {A({I(5), I(1), I(3)}), F(1.7)}, "Float(5.0)"},
      {"FRACTILE", {A({I(5), I(1), I(3)}), F(INFINITY)}, "Float(5.0)"},
      {"FRACTILE", {A({}), F(0.5)}, "Float(0.0)"},
      {"FRACTILE", {A({I(1), I(2)}), S("x")}, "TaQL error: fractile fraction must be numeric"},
      {"FRACTILE", {A({I(1), I(2)})}, "TaQL error: fractile expects (array, fraction)"},
      {"FRACTILE", {A({S("a")}), S("x")}, "TaQL error: FRACTILE on non-number Str(\"a\")"},
      {"ALL", {}, "Bool(false)"},
      {"ALL", {A({})}, "Bool(false)"},
      {"ANY", {}, "Bool(false)"},
      {"ALL", {I(1), S("x")}, "Bool(true)"},
      {"NTRUE", {I(0), I(1), F(2.5)}, "Int(2)"},
      {"NFALSE", {A({I(0), V(false), I(3)})}, "Int(2)"},
      {"SUMS", {A({I(1), I(2), I(3)}), A({I(10), I(20), I(30)})},
       "Arr([Int(11), Int(22), Int(33)])"},
      {"MAXS", {A({I(1), I(5)}), I(3)}, "Arr([Int(3), Int(5)])"},
      {"FRACTILES", {A({I(1), I(2)}), A({F(0.5), I(1)})}, "Arr([Float(1.0), Float(2.0)])"},
      {"SUMS", {A({A({I(1), I(2)}), A({I(3), I(4), I(5)})})}, "Arr([Int(3), Int(12)])"},
      {"SUMS", {A({I(1), I(2)}), A({I(1), I(2), I(3)})},
       "TaQL error: SUMS: argument 1 has 2 elements, expected 3"},
      {"SUMS", {A({}), I(1)}, "TaQL error: SUMS: argument 1 has 0 elements, expected 1"},
      {"SUMS", {}, "Arr([])"},
      {"RUNNINGSUM", {A({I(1), I(2), I(3)})}, "Arr([Int(1), Int(3), Int(6)])"},
      {"RUNNINGMAX", {A({I(3), I(1), I(4)})}, "Arr([Int(3), Int(3), Int(4)])"},
      {"BOXEDSUM", {A({I(1), I(2)}), I(2)}, "Arr([Int(1), Int(3), Int(5)])"},
      {"BOXEDMEDIAN", {A({I(1), I(3)})}, "Arr([Float(1.0), Float(2.0)])"},
      {"RUNNINGSUM", {S("a")}, "TaQL error: SUM on non-number Str(\"a\")"},
      {"RUNNINGALL", {V(true), S("x")}, "TaQL error: ALL on non-number Str(\"x\")"},
      {"RUNNINGSUM", {}, "Arr([])"},
  });
}

// Sums, means and medians take the values sorted ascending in the total
// order of doubles, whichever sort serves the count (a sorting network up to
// 256 values, radix and comparison sorts past it): every count up to 300,
// bit for bit against std::sort and a sequential sum. Values of many
// magnitudes make the order show in the rounding; some counts add signed
// zeros, infinities and NaNs of both signs, which MIN and MAX order too.
TEST(Functions, ReductionsSortInTheTotalOrderAtEveryCount) {
  // The fixed seed repeats the same inputs from run to run of a build, so the count printed by a
  // failure is enough to reproduce it.
  std::mt19937_64 rng(11);
  // Maps a double to an integer that sorts in the total order. Bit patterns of positive values
  // already ascend as integers; those of negative values grow with magnitude, so the XOR flips all
  // bits but the sign to reverse them. For example -0.0 becomes -1, just below +0.0 at 0. NaNs
  // with the sign bit set come first, the other NaNs last.
  const auto key = [](double x) {
    const auto b = std::bit_cast<std::int64_t>(x);
    return b < 0 ? b ^ kMax : b;
  };
  // Results are compared as bit patterns because == would call two NaNs different and -0.0 equal
  // to 0.0. A value that holds no double yields 0 instead of a read through a null pointer.
  const auto bits = [](const V& v) {
    const double* f = v.get_if<double>();
    return f ? std::bit_cast<std::uint64_t>(*f) : std::uint64_t{0};
  };
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // The two NaNs differ in sign and in payload, so the bitwise comparison shows which of them a
  // function returned.
  const double specials[] = {-0.0, 0.0, INFINITY, -INFINITY,
                             std::bit_cast<double>(std::uint64_t{0x7ff8000000000123}),
                             std::bit_cast<double>(std::uint64_t{0xfff8000000000456})};
  // Starts at 1 because front(), back() and the median's middle index need at least one element.
  for (std::size_t n = 1; n <= 300; ++n) {
    std::vector<double> xs(n);
    // Scales a value from [-1, 1) by a power of two from -40 to 39. The remainder is cast to int
    // before 40 is subtracted, since the unsigned subtraction would wrap for remainders below 40.
    for (double& x : xs) x = std::ldexp(unit(rng), static_cast<int>(rng() % 80) - 40);
    if (n % 5 == 0) {
      // Overwrites up to n / 5 slots with special values; fewer when a slot is drawn twice. For n
      // = 10 that is two draws.
      for (std::size_t k = 0; k < n / 5; ++k) xs[rng() % n] = specials[rng() % 6];
    }
    // Copies one element over another, so that some counts hold equal values and the sort has to
    // cope with ties.
    if (n % 7 == 0) xs[rng() % n] = xs[rng() % n];
    std::vector<V> args;
    for (double x : xs) args.push_back(F(x));
    std::vector<double> sorted = xs;
    // Comparing by key is required here: a plain < is no strict weak ordering once NaNs are
    // present, and std::sort would then have undefined behaviour.
    std::sort(sorted.begin(), sorted.end(), [&](double a, double b) { return key(a) < key(b); });
    // Starts at -0.0, the true neutral element of floating-point addition: -0.0 + -0.0 stays -0.0,
    // while a start at 0.0 would turn a sum of negative zeros into +0.0 and fail the bit
    // comparison.
    double sum = -0.0;
    for (double x : sorted) sum += x;
    // An odd count takes the middle element, an even one the mean of the two around the middle:
    // for n = 4 these are sorted[1] and sorted[2].
    const double median =
        n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5;
    // Passes the values as a single array argument, still in their unsorted order; the expected
    // results come from the separate sorted copy.
    const std::vector<V> list{A(args)};
    const auto sum_got = scalar_func("SUM", list);
    const auto mean_got = scalar_func("MEAN", list);
    const auto median_got = scalar_func("MEDIAN", list);
    const auto min_got = scalar_func("MIN", list);
    const auto max_got = scalar_func("MAX", list);
    // Must be an ASSERT: the lines after it dereference all five results, so the test has to stop
    // when one is an error.
    ASSERT_TRUE(sum_got && mean_got && median_got && min_got && max_got) << n;
    EXPECT_EQ(bits(*sum_got), std::bit_cast<std::uint64_t>(sum)) << n;
    // Expects the mean to be the sorted sum divided once by n. Adding up x / n instead would round
    // differently and fail.
    EXPECT_EQ(bits(*mean_got), std::bit_cast<std::uint64_t>(sum / static_cast<double>(n))) << n;
    EXPECT_EQ(bits(*median_got), std::bit_cast<std::uint64_t>(median)) << n;
    // The minimum is the first value in the total order, so a NaN with its sign bit set wins over
    // -infinity; in the same way a positive NaN is the maximum. This agrees with the NaN rows of
    // MIN and MAX in the Reductions table.
    EXPECT_EQ(bits(*min_got), std::bit_cast<std::uint64_t>(sorted.front())) << n;
    EXPECT_EQ(bits(*max_got), std::bit_cast<std::uint64_t>(sorted.back())) << n;
  }
}

// Dates are day numbers whose fraction is the time of day, so 12:00 adds 0.5. A number is accepted
// where a date string is, and negative day numbers count backwards: day 0 is weekday 3, day -1 is
// weekday 2. TIME gives the time of day as an angle, with a full day as 2 pi; -0.25 wraps to three
// quarters of a day, 4.712.
TEST(Functions, DatesAndAngles) {
  // The day of month may run past the month's end and rolls over: 2021-02-31 is day 59276, that is
  // 3 March. Month 13 and hour 24 are errors. HMS wraps into one turn, so -pi/2 gives 18h, and an
  // angle 0.0004 s short of a full turn rounds up to 24h and prints as 00h. DMS keeps the sign
  // even when the degrees are zero: -pi/360 is half a degree below zero and prints as -000d30m.
  check({
      {"MJD", {S("2020-01-01")}, "Float(58849.0)"},
      {"MJD", {S("2020/1/1 12:00")}, "Float(58849.5)"},
      {"MJD", {S("2020-01-01T06:00:00")}, "Float(58849.25)"},
      {"MJD", {S("  2000-01-01  ")}, "Float(51544.0)"},
      {"MJD", {I(58849)}, "Float(58849.0)"},
      {"MJD", {S("2021-02-31")}, "Float(59276.0)"},
      {"MJD", {S("+2020-01-01")}, "Float(58849.0)"},
      {"MJD", {S("2020-+-1-01")}, "TaQL error: invalid date string \"2020-+-1-01\""},
      {"MJD", {S("2020-01-01 +-1")}, "TaQL error: invalid date string \"2020-01-01 +-1\": hour"},
      {"MJD", {S("2020-01-01 1:2:+-3")}, "TaQL error: invalid date string \"2020-01-01 1:2:+-3\""},
      {"MJD", {S("2020-13-01")}, "TaQL error: invalid date string \"2020-13-01\""},
      {"MJD", {S("2020-01")}, "TaQL error: invalid date string \"2020-01\""},
      {"MJD", {S("2020--01-01")}, "TaQL error: invalid date string \"2020--01-01\""},
      {"MJD", {S("")}, "TaQL error: invalid date string \"\""},
      {"MJD", {S("2020-01-01 24:00")}, "TaQL error: invalid date string \"2020-01-01 24:00\""},
      {"MJD", {S("2020-xx-01")}, "TaQL error: invalid date string \"2020-xx-01\": month"},
      {"MJD", {S("2020-01-01 12:x")}, "TaQL error: invalid date string \"2020-01-01 12:x\": minute"},
      {"MJD", {S("2020-01-01 12:00:x")}, "TaQL error: invalid date string \"2020-01-01 12:00:x\""},
      {"MJD", {S("2020-01-01 1:2:3:4")}, "TaQL error: invalid date string \"2020-01-01 1:2:3:4\""},
      {"MJD", {S("2020-01-01 12:00 whatever")}, "Float(58849.5)"},
      {"MJD", {V(true)}, "TaQL error: date/time on non-date Bool(true)"},
      {"MJD", {}, "TaQL error: MJD expects 1 argument(s), got 0"},
      {"YEAR", {S("2000-01-01")}, "Int(2000)"},
      {"DATE", {S("2020-01-01 18:00")}, "Float(58849.0)"},
      {"TIME", {S("2020-01-01 12:00")}, "Float(3.141592653589793)"},
      {"TIME", {F(-0.25)}, "Float(4.71238898038469)"},
      {"DOW", {S("2020-01-01")}, "Int(3)"},
      {"CDOW", {S("2020-01-01")}, "Str(\"Wed\")"},
      {"DOW", {I(0)}, "Int(3)"},
      {"DOW", {I(-1)}, "Int(2)"},
      {"CMONTH", {S("2020-03-15")}, "Str(\"Mar\")"},
      {"CDATE", {S("2020-01-05")}, "Str(\"05-Jan-2020\")"},
      {"CTIME", {S("2020-01-01 12:30:05.25")}, "Str(\"12:30:05.250\")"},
      {"CDATETIME", {S("2020-01-05 06:07:08")}, "Str(\"2020/01/05/06:07:08.000\")"},
      // Rounded seconds carry into the minute, hour and day.
      {"CTIME", {S("2020-01-01 12:30:59.9996")}, "Str(\"12:31:00.000\")"},
      {"CTOD", {S("2020-12-31 23:59:59.9999")}, "Str(\"2021/01/01/00:00:00.000\")"},
      {"WEEK", {S("2021-01-01")}, "Int(0)"},
      {"WEEK", {S("2019-12-30")}, "Int(53)"},
      {"HMS", {F(M_PI)}, "Str(\"12h00m00.000\")"},
      {"HMS", {F(-M_PI / 2)}, "Str(\"18h00m00.000\")"},
      {"HMS", {S("x")}, "TaQL error: HMS on non-number"},
      {"HMS", {F(2 * M_PI * (1 - 0.0004 / 86400))}, "Str(\"00h00m00.000\")"},
      {"DMS", {F(M_PI / 4)}, "Str(\"+045d00m00.000\")"},
      {"DMS", {F(-M_PI / 360)}, "Str(\"-000d30m00.000\")"},
      {"DMS", {F(-0.0)}, "Str(\"+000d00m00.000\")"},
      {"DMS", {F((10 + 59.9996 / 3600) * M_PI / 180)}, "Str(\"+010d01m00.000\")"},
      {"DMS", {F((10 + 59.0 / 60 + 59.9996 / 3600) * M_PI / 180)}, "Str(\"+011d00m00.000\")"},
      {"HDMS", {A({I(0), F(M_PI)})}, "Arr([Str(\"+000d00m00.000\"), Str(\"+180d00m00.000\")])"},
      {"HDMS", {A({I(1), S("x")})}, "TaQL error: hdms on non-number"},
  });
}

// Some literals are split in two, as in "\xc3\x9f" "e", because a hex escape swallows all the hex
// digits after it and e or B would become part of it. UPPER and LOWER leave the non-ASCII letters
// of these rows as they are, whereas lengths, reversal and SUBSTR count whole characters and not
// bytes.
TEST(Functions, Strings) {
  // SUBSTR counts from 0 and includes its end: (1, 3) of hello is ell. Negative positions count
  // from the end, so an end of -2 is index 3 and gives ell again. Positions out of range are
  // clamped, so a start of 10 yields the last character, and a start past the end gives nothing.
  // REPLACE works from left to right without overlaps: aaa with aa to b gives ba.
  check({
      {"UPPER", {S("stra\xc3\x9f" "e")}, "Str(\"STRA\xc3\x9f" "E\")"},
      {"LOWER", {S("\xc3\x80" "B")}, "Str(\"\xc3\x80" "b\")"},
      {"CAPITALIZE", {S("hELLO wORLD")}, "Str(\"Hello world\")"},
      {"CAPITALIZE", {S("")}, "Str(\"\")"},
      {"UPPER", {I(1)}, "TaQL error: UPPER on non-string Int(1)"},
      {"UPPER", {}, "TaQL error: UPPER expects 1 argument(s), got 0"},
      {"TO_UPPER", {S("a"), I(2)}, "Str(\"A\")"},
      {"SREVERSE", {S("abc")}, "Str(\"cba\")"},
      {"REVERSESTRING", {S("h\xc3\xa9")}, "Str(\"\xc3\xa9h\")"},
      {"LEN", {S("h\xc3\xa9llo")}, "Int(5)"},
      {"TRIM", {S("  a b  ")}, "Str(\"a b\")"},
      {"TRIM", {S("\xe3\x80\x80" "a\xc2\xa0")}, "Str(\"a\")"},
      {"LTRIM", {S("xxaxx"), S("x")}, "Str(\"axx\")"},
      {"RTRIM", {S("xxaxx"), S("x")}, "Str(\"xxa\")"},
      {"TRIM", {S("abcba"), S("ab")}, "Str(\"c\")"},
      {"TRIM", {S("  a  "), S("")}, "Str(\"a\")"},
      {"TRIM", {S("xxx"), S("x")}, "Str(\"\")"},
      {"TRIM", {}, "TaQL error: TRIM expects 1 or 2 arguments, got 0"},
      {"TRIM", {S("a"), I(1)}, "TaQL error: TRIM on non-string Int(1)"},
      {"SUBSTR", {S("hello"), I(1), I(3)}, "Str(\"ell\")"},
      {"SUBSTR", {S("hello"), I(1)}, "Str(\"ello\")"},
      {"SUBSTR", {S("hello"), I(-3)}, "Str(\"llo\")"},
      {"SUBSTR", {S("hello"), I(1), I(-2)}, "Str(\"ell\")"},
      {"SUBSTR", {S("hello"), I(10)}, "Str(\"o\")"},
      {"SUBSTR", {S("hello"), I(3), I(1)}, "Str(\"\")"},
      {"SUBSTR", {S(""), I(0)}, "Str(\"\")"},
      {"SUBSTRING", {S("hello"), I(-10), I(100)}, "Str(\"hello\")"},
      {"SUBSTR", {S("hello"), V(true)}, "Str(\"ello\")"},
      {"SUBSTR", {S("h\xc3\xa9llo"), I(1), I(1)}, "Str(\"\xc3\xa9\")"},
      {"SUBSTR", {S("hello"), F(1.5)}, "TaQL error: SUBSTR: start must be an integer"},
      {"SUBSTR", {S("hello"), I(1), S("x")}, "TaQL error: SUBSTR: end must be an integer"},
      {"SUBSTR", {S("hello")}, "TaQL error: SUBSTR expects 2 or 3 arguments, got 1"},
      {"REPLACE", {S("a.b.c"), S("."), S("/")}, "Str(\"a/b/c\")"},
      {"REPLACE", {S("aaa"), S("aa"), S("b")}, "Str(\"ba\")"},
      {"REPLACE", {S("abc"), S(""), S("-")}, "Str(\"-a-b-c-\")"},
      {"REPLACE", {S("a"), S("a"), I(1)}, "TaQL error: REPLACE on non-string Int(1)"},
      {"REPLACE", {S("a")}, "TaQL error: REPLACE expects 3 argument(s), got 1"},
      {"STR", {F(3.0)}, "Str(\"3\")"},
      {"STRING", {}, "TaQL error: STRING expects 1 argument(s), got 0"},
      {"REGEX", {I(1)}, "TaQL error: REGEX expects a string pattern, got Int(1)"},
      {"PATTERN", {S("*.ms")}, "Regex(Pattern, \"*.ms\")"},
      {"SQLPATTERN", {S("A%")}, "Regex(SqlPattern, \"A%\")"},
  });
}

TEST(Functions, RegistryHasNoDuplicates) {
  std::vector<std::string_view> names;
  for (auto category : function_categories())
    for (const ScalarFunction& f : category) names.push_back(f.name);
  // Sorting brings equal names side by side; adjacent_find compares neighbours and would miss
  // duplicates further apart.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  // Guards the check above, which would also pass on an empty or half-filled registry.
  EXPECT_GT(names.size(), 110u);
  // Dates far outside the calendar still name a month.
  for (double m : {double(INFINITY), double(-INFINITY), double(NAN), 1e300, -1e300}) {
    // Infinities, NaN and 1e300 have no day number that fits an integer, so the call must cope
    // with them before any conversion. The test asks for a string result and leaves its text open.
    auto r = scalar_func("CDATE", std::vector<V>{F(m)});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->get_if<std::string>());
  }
}

// Patterns whose plain backtracking explores exponentially (or high
// polynomially) many paths; each answers at once with the remembered
// outcomes.
TEST(Matchers, HeavyBacktrackingStaysCheap) {
  const std::string as(40, 'a');
  // Forty letters can be cut into non-empty runs in 2^39 ways, and plain backtracking would try
  // them all before it reports that no b follows. Nothing here measures time: a lost shortcut
  // shows as a test that does not finish.
  EXPECT_FALSE(regex_search(as, "(a*)*b"));
  EXPECT_FALSE(regex_search(as, "a*a*a*a*a*a*a*a*a*a*a*a*a*a*c"));
  std::string opts;
  // Builds thirty optional letters. Followed by thirty required ones, they match a text of exactly
  // 30 letters when every optional one stays empty, the last combination a greedy search tries.
  // With 29 letters the required part cannot be met and all combinations fail.
  for (int k = 0; k < 30; ++k) opts += "a?";
  EXPECT_FALSE(regex_search(std::string(29, 'a'), "^" + opts + std::string(30, 'a') + "$"));
  EXPECT_TRUE(regex_search(std::string(30, 'a'), "^" + opts + std::string(30, 'a') + "$"));
  // The same patterns with a text that does match, so that a matcher which gives up early and
  // answers false is caught too.
  EXPECT_TRUE(regex_search(as + "b", "(a*)*b"));
  EXPECT_TRUE(regex_search(as + "c", "a*a*a*a*a*a*a*a*a*a*a*a*a*a*c"));
  EXPECT_FALSE(sql_like(as, "%a%a%a%a%a%a%a%a%a%b", false));
  EXPECT_FALSE(glob_match(as, "*a*a*a*a*a*a*a*a*a*b"));
}

// The regular-expression syntax: no escape classes, leftmost search, groups
// and alternations keep their first way of matching, zero-width repetitions
// stop.
TEST(Matchers, RegexCases) {
  // Each entry holds text, pattern and expected result. On abc, (a|ab)c fails: the group settles
  // for a, does not return to ab, and c then meets b. A malformed pattern such as a lone
  // parenthesis matches nothing instead of raising an error. A backslash makes the next character
  // literal, so \d finds the letter d and not a digit. In ^a**$ the second star is an ordinary
  // character, hence the match on a*.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"hello world", "wor", true},  {"hello", "^h.*o$", true}, {"hello", "l+o", true},
      {"abc", "[^a-b]", true},       {"a.c", "a\\.c", true},    {"abc", "a\\.c", false},
      {"abc", "(a|ab)c", false},     {"abc", "abc|ab", true},   {"x", "(", false},
      {"a]", "a]", true},            {"d", "\\d", true},        {"1", "\\d", false},
      {"aaa", "(a*)*$", true},       {"b", "(x?)+b", true},     {"", "()*", true},
      {"xy", "^*y", true},           {"a-b", "[a\\-]+b", true}, {"a*", "^a**$", true},
  };
  for (const auto& [text, pattern, hit] : cases)
    EXPECT_EQ(regex_search(text, pattern), hit) << text << " ~ " << pattern;
}

// ILIKE lower-cases text and pattern by the full Unicode mapping: U+0130
// becomes two characters (i and a combining dot).
TEST(Matchers, IlikeFoldsUnicode) {
  // The last argument of sql_like selects case folding. The letters here are outside ASCII, so the
  // match depends on Unicode folding; the next line repeats it without folding and must fail.
  EXPECT_TRUE(sql_like("\xc3\x80" "B", "\xc3\xa0" "b", true));
  EXPECT_FALSE(sql_like("\xc3\x80" "B", "\xc3\xa0" "b", false));
  // The underscore stands for exactly one character. It finds one here because the single letter
  // folds to two, i and the combining dot; a one-to-one folding would leave it nothing to match.
  EXPECT_TRUE(sql_like("\xc4\xb0", "i_", true));
  EXPECT_TRUE(sql_like("\xce\x94\xce\x95\xce\x9b", "\xce\xb4%", true));
  EXPECT_TRUE(sql_like("ABC", "a%", true));
  EXPECT_FALSE(sql_like("ABC", "a%", false));
}

}  // namespace
}  // namespace tessaryl::taql
