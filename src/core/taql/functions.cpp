/*
 * Resolves a scalar call by its upper-case name and applies it to values that are already
 * evaluated. scalar_func first tries the names built from a reduction, then walks the category
 * tables and runs the first row whose name matches, after checking its arity. The other functions
 * turn text into code points and back, and read a value as a complex number or a list for the
 * category files.
 */
#include "core/taql/functions.hpp"

#include <fmt/format.h>

#include <array>

#include "core/base/utf8.hpp"
#include "core/taql/functions_lib.hpp"
#include "core/taql/unicode.hpp"

namespace tessaryl::taql {

namespace fn {

bool is_space(char32_t c) { return unicode::is_space(c); }

std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  // A byte that does not decode becomes U+FFFD and advances the position by one, so the loop ends
  // on malformed text too: the bytes 61 FF 62 give three code points.
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t len = utf8::decode(s, i, c);
    if (len == 0) {
      c = 0xFFFD;
      len = 1;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8::append(out, c);
  return out;
}

}  // namespace fn

// The array is static because the span returned points into it. Its order is the search order and
// must match function_category_names index by index.
std::span<const std::span<const ScalarFunction>> function_categories() {
  static const std::array<std::span<const ScalarFunction>, 4> categories = {
      fn::math_functions(), fn::stats_functions(), fn::time_functions(),
      fn::string_functions()};
  return categories;
}

std::span<const std::string_view> function_category_names() {
  static constexpr std::array<std::string_view, 4> names = {"math", "statistics", "time",
                                                            "string"};
  return names;
}

std::pair<double, double> complex_parts(const TqValue& v) {
  if (const Arr* a = v.get_if<Arr>()) {
    // A list of any other length reads as (0, 0), and an element that is not a number counts as 0.
    if (a->size() != 2) return {0.0, 0.0};
    return {as_f((*a)[0]).value_or(0.0), as_f((*a)[1]).value_or(0.0)};
  }
  return {as_f(v).value_or(0.0), 0.0};
}

Arr flat_elements(const TqValue& v) {
  if (const Arr* a = v.get_if<Arr>()) return *a;
  return Arr{v};
}

Result<TqValue, TaqlError> scalar_func(std::string_view name, std::span<const TqValue> args) {
  if (name.empty()) return Err(TaqlError::unknown_name(name));
  // SUMS has the stem SUM and goes to plural; COS also ends in S, but its stem CO is no reduction,
  // so it goes on to the tables.
  if (name.size() > 1 && name.back() == 'S' && fn::is_reduction(name.substr(0, name.size() - 1))) {
    return fn::plural(name, name.substr(0, name.size() - 1), args);
  }
  for (std::string_view prefix : {std::string_view("RUNNING"), std::string_view("BOXED")}) {
    if (name.starts_with(prefix)) {
      const std::string_view stem = name.substr(prefix.size());
      // Both prefixes lead to the same function, so BOXEDSUM gives what RUNNINGSUM gives. FRACTILE
      // is left to the table search below.
      if (stem != "FRACTILE" && fn::is_reduction(stem)) return fn::running(stem, args);
    }
  }
  for (std::span<const ScalarFunction> category : function_categories()) {
    for (const ScalarFunction& f : category) {
      if (f.name != name) continue;
      // The eval functions index their arguments relying on this check, so it has to come before
      // the call.
      if (args.size() < f.min_args || args.size() > f.max_args) {
        if (f.min_args == f.max_args || f.max_args == kAnyArgs) {
          return Err(TaqlError::eval(
              fmt::format("{} expects {} argument(s), got {}", name, f.min_args, args.size())));
        }
        return Err(TaqlError::eval(fmt::format("{} expects {} or {} arguments, got {}", name,
                                               f.min_args, f.max_args, args.size())));
      }
      return f.eval(name, args);
    }
  }
  return Err(TaqlError::unknown_name(name));
}

}  // namespace tessaryl::taql
