/*
 * Builds the engine's own errors, pairing each kind with its finished message; read and write
 * errors come from the header's constructors instead.
 */
#include "core/taql/error.hpp"

#include <fmt/format.h>

namespace tessaryl::taql {

TaqlError TaqlError::parse(std::string_view text) {
  return {Kind::Parse, fmt::format("TaQL parse error: {}", text)};
}

TaqlError TaqlError::eval(std::string_view text) {
  return {Kind::Eval, fmt::format("TaQL error: {}", text)};
}

// `$N` is literal text: n = 7 ends in "(got 7)".
TaqlError TaqlError::table_index(std::uint64_t n) {
  return {Kind::TableIndex, fmt::format("table $N references an out-of-range table (got {})", n)};
}

TaqlError TaqlError::unknown_name(std::string_view name) {
  return {Kind::UnknownName, fmt::format("unknown column or function: {}", name)};
}

// EvalCtx::column passes "table" as owner for a missing column.
TaqlError TaqlError::unknown_attribute(std::string_view attribute, std::string_view owner) {
  return {Kind::UnknownAttribute,
          fmt::format("attribute `{}` of {} does not exist", attribute, owner)};
}

}  // namespace tessaryl::taql
