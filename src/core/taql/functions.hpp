// The scalar function registry: tables of {name, arity, eval} rows, one per
// category (math, string, date, aggregate ...), searched in order by
// scalar_func. The evaluator answers the row functions (ROWNUMBER, ROWID,
// ISCOLUMN ...) itself and hands every other call here. Stateless and
// thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/taql/error.hpp"
#include "core/taql/value.hpp"

namespace tessaryl::taql {

struct ScalarFunction {
  std::string_view name;  // upper case
  std::uint32_t min_args;
  std::uint32_t max_args;
  Result<TqValue, TaqlError> (*eval)(std::string_view name, std::span<const TqValue> args);
};

// The categories known to the registry, in search order.
std::span<const std::span<const ScalarFunction>> function_categories();

// Looks `name` (already upper case) up and applies it to `args`. An unknown
// name is the unknown-name error; a count outside the row's arity is
// "{} expects {} argument(s), got {}".
Result<TqValue, TaqlError> scalar_func(std::string_view name, std::span<const TqValue> args);

}  // namespace tessaryl::taql
