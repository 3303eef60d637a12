// The TaQL tokenizer: statement text to a flat token list. Knows no
// keywords (SELECT, TRUE ... are identifiers; the parser decides), keeps no
// positions and no state between calls. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/taql/error.hpp"

namespace tessaryl::taql {

struct Tok {
  enum class Kind { Ident, Int, Float, Str, Op };
  Kind kind = Kind::Op;
  std::string text;  // Ident, Str, Op
  std::int64_t i = 0;
  double f = 0;

  static Tok ident(std::string t) { return {Kind::Ident, std::move(t), 0, 0}; }
  static Tok op(std::string t) { return {Kind::Op, std::move(t), 0, 0}; }
  static Tok str(std::string t) { return {Kind::Str, std::move(t), 0, 0}; }
  static Tok integer(std::int64_t v) { return {Kind::Int, {}, v, 0}; }
  static Tok floating(double v) { return {Kind::Float, {}, 0, v}; }

  bool is_op(std::string_view o) const { return kind == Kind::Op && text == o; }
  // An identifier equal to `w` ignoring ASCII case.
  bool is_word(std::string_view w) const;
  bool operator==(const Tok&) const = default;
};

// Splits `text` into tokens; parse errors "unterminated string", "invalid
// number {}" and "unexpected character {} at position {}".
Result<std::vector<Tok>, TaqlError> tokenize(std::string_view text);

// Debug forms: Int(42), Float(1.5), Ident("x"), Some(Op(";")), None, and a
// token list as [Ident("x"), Op(")")].
std::string debug(const Tok& t);
std::string debug(const std::optional<Tok>& t);
std::string debug(std::span<const Tok> toks);

// ASCII case-insensitive equality of words.
bool iequals(std::string_view a, std::string_view b);
std::string upper_ascii(std::string_view s);

}  // namespace tessaryl::taql
