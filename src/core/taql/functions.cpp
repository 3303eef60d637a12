#include "core/taql/functions.hpp"

#include <fmt/format.h>

namespace tessaryl::taql {

std::span<const std::span<const ScalarFunction>> function_categories() {
  // Category tables are added here as the function library grows; each is a
  // constexpr array of rows in its own file.
  return {};
}

Result<TqValue, TaqlError> scalar_func(std::string_view name, std::span<const TqValue> args) {
  for (std::span<const ScalarFunction> category : function_categories()) {
    for (const ScalarFunction& f : category) {
      if (f.name != name) continue;
      if (args.size() < f.min_args || args.size() > f.max_args) {
        if (f.min_args == f.max_args) {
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
