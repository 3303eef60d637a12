// Shared pieces of the function library's category files. Internal to
// src/core/taql.
#pragma once

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>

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

// The 19 reductions, one by name (upper case).
bool is_reduction(std::string_view stem);
Res reduce(std::string_view stem, std::string_view called, Args args);
// SUMS ...: the reduction `stem` position by position across the arguments.
Res plural(std::string_view name, std::string_view stem, Args args);
// RUNNINGSUM ...: the reduction of every leading part of the values.
Res running(std::string_view stem, Args args);

}  // namespace tessaryl::taql::fn
