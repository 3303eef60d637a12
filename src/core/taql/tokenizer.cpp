/*
 * Splits statement text into a flat token list in one left-to-right pass, choosing a branch by the
 * byte at the current position: blank, quoted string, number, word, punctuation, else an error.
 * The branch order matters, since the punctuation test also accepts the quote, underscore and
 * dollar sign, which earlier branches must claim first. Each branch moves the position past what
 * it took, so the loop ends; the first error ends the pass and drops the tokens made so far. The
 * debug overloads build on one another, from a single token up to a list.
 */
#include "core/taql/tokenizer.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "core/base/debug_text.hpp"
#include "core/base/utf8.hpp"

namespace tessaryl::taql {
namespace {

// All entries have the same length, so their order is free; the three-character <=> is tested
// apart, before them.
constexpr std::array<std::string_view, 10> kTwoCharOps = {"==", "!=", "<=", ">=", "<>",
                                                          "&&", "||", "!~", "!<", "!>"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// The four ranges are what is left of printable ASCII once the space, digits and letters are taken
// out.
bool is_punct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) ||
         (u >= 123 && u <= 126);
}

// The character at `pos` as the unexpected-character message shows it.
std::string char_text(std::string_view text, std::size_t pos) {
  char32_t c = 0;
  std::size_t len = utf8::decode(text, pos, c);
  if (len == 0) c = static_cast<unsigned char>(text[pos]);
  std::string out = "'";
  if (c == 0) {
    out += "\\0";
  } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else if (len == 0) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    out += text.substr(pos, len);
  }
  return out + "'";
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Only a to z change, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool Tok::is_word(std::string_view w) const { return kind == Kind::Ident && iequals(text, w); }

Result<std::vector<Tok>, TaqlError> tokenize(std::string_view text) {
  std::vector<Tok> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (is_blank(c)) {
      ++i;
      continue;
    }
    if (c == '\'') {
      std::string s;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (text[j] == '\'') {
          // A doubled quote stands for one quote inside the string, so 'it''s' gives it's; a quote
          // followed by anything else, or by the end of the text, closes it.
          if (j + 1 < n && text[j + 1] == '\'') {
            s.push_back('\'');
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        s.push_back(text[j++]);
      }
      if (!closed) return Err(TaqlError::parse("unterminated string"));
      out.push_back(Tok::str(std::move(s)));
      i = j;
      continue;
    }
    // A number has to start with a digit and carries no sign: -5 becomes Op("-") and Int(5), and
    // .5 becomes Op(".") and Int(5).
    if (is_digit(c)) {
      std::size_t j = i;
      while (j < n && is_digit(text[j])) ++j;
      bool is_float = false;
      if (j < n && text[j] == '.') {
        is_float = true;
        ++j;
        while (j < n && is_digit(text[j])) ++j;
      }
      if (j < n && (text[j] == 'e' || text[j] == 'E')) {
        // k looks ahead while j stays put until an exponent digit is found, so 1e+ gives Int(1),
        // Ident("e") and Op("+"), whereas 1e5 is one Float.
        std::size_t k = j + 1;
        if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < n && is_digit(text[k])) {
          while (k < n && is_digit(text[k])) ++k;
          j = k;
          is_float = true;
        }
      }
      const std::string_view num = text.substr(i, j - i);
      if (is_float) {
        // strtod on a copy: from_chars for double is exact too, but strtod
        // accepts the "1." form unchanged.
        const std::string copy(num);
        out.push_back(Tok::floating(std::strtod(copy.c_str(), nullptr)));
      } else {
        std::int64_t v = 0;
        auto r = std::from_chars(num.data(), num.data() + num.size(), v);
        // An integer above 9223372036854775807 is refused here rather than turned into a Float.
        if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
          return Err(TaqlError::parse(fmt::format("invalid number {}", num)));
        }
        out.push_back(Tok::integer(v));
      }
      i = j;
      continue;
    }
    if (is_alpha(c) || c == '_' || c == '$') {
      std::size_t j = i + 1;
      // Dots belong to the word, so t1.DATA comes out as one identifier.
      while (j < n && (is_alpha(text[j]) || is_digit(text[j]) || text[j] == '_' || text[j] == '$' ||
                       text[j] == '.'))
        ++j;
      out.push_back(Tok::ident(std::string(text.substr(i, j - i))));
      i = j;
      continue;
    }
    if (is_punct(c)) {
      // Has to come before the pairs, or <=> would split into <= and >.
      if (n - i >= 3 && text.substr(i, 3) == "<=>") {
        out.push_back(Tok::op("<=>"));
        i += 3;
        continue;
      }
      if (n - i >= 2) {
        const std::string_view two = text.substr(i, 2);
        bool found = false;
        for (std::string_view o : kTwoCharOps) found = found || o == two;
        if (found) {
          out.push_back(Tok::op(std::string(two)));
          i += 2;
          continue;
        }
      }
      out.push_back(Tok::op(std::string(1, c)));
      ++i;
      continue;
    }
    // Control characters and bytes from 0x80 up end here when they stand outside a string; the
    // position is a byte offset counted from 0.
    return Err(TaqlError::parse(
        fmt::format("unexpected character {} at position {}", char_text(text, i), i)));
  }
  return out;
}

std::string debug(const Tok& t) {
  switch (t.kind) {
    case Tok::Kind::Ident:
      return "Ident(" + debug::quote(t.text) + ")";
    case Tok::Kind::Int:
      return fmt::format("Int({})", t.i);
    case Tok::Kind::Float:
      return "Float(" + debug::float_text(t.f) + ")";
    case Tok::Kind::Str:
      return "Str(" + debug::quote(t.text) + ")";
    case Tok::Kind::Op:
      return "Op(" + debug::quote(t.text) + ")";
  }
  return {};
}

std::string debug(const std::optional<Tok>& t) {
  return t ? "Some(" + debug(*t) + ")" : std::string("None");
}

std::string debug(std::span<const Tok> toks) {
  std::string out = "[";
  for (std::size_t k = 0; k < toks.size(); ++k) {
    if (k) out += ", ";
    out += debug(toks[k]);
  }
  return out + "]";
}

}  // namespace tessaryl::taql
