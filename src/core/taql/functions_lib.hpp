// Shared pieces of the function library's category files. Internal to
// src/core/taql.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/taql/functions.hpp"

namespace tessaryl::taql::fn {

using Args = std::span<const TqValue>;
using Res = Result<TqValue, TaqlError>;

inline Res fail(std::string msg) { return Err(TaqlError::eval(std::move(msg))); }
inline Res arity(std::string_view name, std::size_t want, std::size_t got) {
  return fail(fmt::format("{} expects {} argument(s), got {}", name, want, got));
}
inline Res non_number(std::string_view name, const TqValue& v) {
  return fail(fmt::format("{} on non-number {}", name, debug(v)));
}

// The Unicode White_Space property.
bool is_space(char32_t c);
std::u32string code_points(std::string_view s);
std::string to_utf8(std::u32string_view s);

std::span<const ScalarFunction> math_functions();
std::span<const ScalarFunction> stats_functions();
std::span<const ScalarFunction> time_functions();
std::span<const ScalarFunction> string_functions();

// Numbers gathered for a reduction: doubles, and, while every value is a
// Bool or an Int, the exact integers too.
struct StatInput {
  std::vector<double> v;
  std::vector<std::int64_t> ints;
  bool all_int = true;
};
// The IEEE total order of doubles (negative NaN first, -0.0 before 0.0,
// positive NaN last).
bool total_less(double a, double b);
// Sorts both lists ascending (the doubles by total_less); drops the integers
// unless all_int.
void sort_input(StatInput& in);
// SUM, PRODUCT, SUMSQR, MIN, MAX, AVG, MEAN, the variances and deviations,
// RMS and MEDIAN; sums, products and deviations add over the values sorted
// ascending by total_less, whatever their order here:
// integer results exact while all_int. MIN and MAX follow total_less.
Res reduce_numbers(std::string_view stem, const StatInput& in);
// The same over spans: `ints` holds the values as integers when all_int.
// Another stem is an error.
Res reduce_values(std::string_view stem, std::span<const double> v,
                  std::span<const std::int64_t> ints, bool all_int);
// The reductions of a list of numbers that an array column's cells take one
// by one (all but FRACTILE).
enum class Reduction : std::uint8_t {
  Sum,
  Product,
  SumSqr,
  Min,
  Max,
  Mean,
  Variance,
  SampleVariance,
  Stddev,
  SampleStddev,
  Avdev,
  Rms,
  Median,
  Any,
  All,
  NTrue,
  NFalse
};
// The reduction named `stem` (upper case; AVG is MEAN); none for another name.
std::optional<Reduction> reduction_of(std::string_view stem);
// Whether `r` reduces the cells of integer columns as integers (SUM,
// SUMSQR, PRODUCT, MIN, MAX); the others take them as doubles.
bool reads_ints(Reduction r);
// The type of a reduction's result.
enum class ReducedKind : std::uint8_t { Bool, Int, Float };
// The type `r` gives for one cell of an array column of reals (else of
// integers or Bools), empty or not, as reduce_values gives it; ANY and ALL
// give Bool, NTRUE and NFALSE Int.
ReducedKind reduced_kind(Reduction r, bool real, bool empty);
// Reduces cells 0 .. at.size() - 2 of an array column, cell c being
// elements at[c] .. at[c + 1] - 1 of `values` (and of `ints`, the same as
// integers, for a column of integers or Bools where reads_ints(r); else
// `ints` may be empty), each as reduce_values
// reduces it; ANY ... NFALSE take an element as true when it is not zero (a
// NaN is). Writes out[c] as `kind` (Bool as one byte 0 or 1, Int as
// std::int64_t, Float as double). False, with `out` partly written, when a
// cell gives another type than `kind`.
bool reduce_cells(Reduction r, bool real, ReducedKind kind, std::span<const double> values,
                  std::span<const std::int64_t> ints, std::span<const std::size_t> at, void* out);

// MIN, MAX, SUM, SUMSQR or PRODUCT of integers given a block at a time:
// the result reduce_values gives for all of them at once (exact, saturating
// at the 64-bit limits), whatever the blocks.
class IntReduction {
 public:
  explicit IntReduction(Reduction r) : r_(r) {}
  void add(std::span<const std::int64_t> block);
  // Adds `ones` Bools that are true and `zeros` that are false (1 and 0).
  void add_bools(std::uint64_t ones, std::uint64_t zeros);
  std::int64_t result() const;

 private:
  Reduction r_;
  __extension__ __int128 sum_ = 0;
  bool capped_ = false;  // a sum of squares past 2^100
  std::int64_t product_ = 1;
  bool zero_ = false, negative_ = false, overflow_ = false;
  std::optional<std::int64_t> best_;
};

// Numbers given again each time they are asked for: calls `block` for
// blocks of them, together all of them, in the same order every time.
using NumberSource = std::function<Result<void, TaqlError>(
    const std::function<void(std::span<const double>)>& block)>;
// The result reduce_values(stem, numbers, {}, false) gives for the `n`
// numbers of `source` (n > 0) for SUM, SUMSQR, PRODUCT, MEAN, AVG, RMS,
// VARIANCE and STDDEV, MEDIAN, and FRACTILE with `fraction` as
// fractile_of, holding no more than about `budget` of them at once: they
// are taken in ascending order, a range of values at a time, each range
// read from the source again (and the whole twice for the variances).
Res reduce_ascending(std::string_view stem, std::uint64_t n, const NumberSource& source,
                     std::uint64_t budget, double fraction);

// The interpolated fractile of sorted numbers; a fraction above 1 counts as
// 1, a negative or NaN one as 0; 0.0 for no numbers.
double fractile_of(const std::vector<double>& sorted, double fraction);

// The 19 reductions, one by name (upper case).
bool is_reduction(std::string_view stem);
Res reduce(std::string_view stem, std::string_view called, Args args);
// SUMS ...: the reduction `stem` position by position across the arguments.
Res plural(std::string_view name, std::string_view stem, Args args);
// RUNNINGSUM ...: the reduction of every leading part of the values.
Res running(std::string_view stem, Args args);

}  // namespace tessaryl::taql::fn
