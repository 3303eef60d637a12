// String and pattern functions. Positions and lengths count characters
// (code points); case changes touch ASCII letters only.
#include <algorithm>

#include "core/taql/functions_lib.hpp"

namespace tessaryl::taql::fn {
namespace {

// Provides the string functions of the query language through one constant table, which
// string_functions hands out. An entry's function gets a name and the argument values, checks for
// strings where it needs text, and returns a new value or an error that carries the name. Work
// that depends on character positions decodes UTF-8 into code points and encodes the result again,
// while case changes and the search for a non-empty text run directly on bytes. Calls share no
// changing state.
Res non_string(std::string_view name, const TqValue& v) {
  return fail(fmt::format("{} on non-string {}", name, debug(v)));
}

// The first argument as text, for the functions that read only it.
Result<const std::string*, TaqlError> first_text(std::string_view name, Args a) {
  // The pointer refers into the argument itself, so it must not outlive the arguments; callers
  // that change the text copy it first.
  const auto* s = a[0].get_if<std::string>();
  if (!s) return Err(TaqlError::eval(fmt::format("{} on non-string {}", name, debug(a[0]))));
  return s;
}

// Working byte by byte is sound on UTF-8 because the bytes of a multi-byte character all lie above
// the ASCII letters and pass through unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

Res to_upper(std::string_view name, Args a) {
  TRY_ASSIGN(const std::string* s, first_text(name, a));
  std::string out = *s;
  for (char& c : out) c = upper(c);
  return TqValue(std::move(out));
}
Res to_lower(std::string_view name, Args a) {
  TRY_ASSIGN(const std::string* s, first_text(name, a));
  std::string out = *s;
  for (char& c : out) c = lower(c);
  return TqValue(std::move(out));
}
Res capitalize(std::string_view name, Args a) {
  TRY_ASSIGN(const std::string* s, first_text(name, a));
  std::string out = *s;
  // Index 0 is a byte, so a text that starts with a non-ASCII character keeps that character as it
  // is and only has its later ASCII letters lowered.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i == 0 ? upper(out[i]) : lower(out[i]);
  return TqValue(std::move(out));
}
Res sreverse(std::string_view name, Args a) {
  TRY_ASSIGN(const std::string* s, first_text(name, a));
  // Reversing the bytes instead would tear multi-byte characters apart.
  std::u32string t = code_points(*s);
  return TqValue(to_utf8(std::u32string(t.rbegin(), t.rend())));
}
Res len(std::string_view name, Args a) {
  TRY_ASSIGN(const std::string* s, first_text(name, a));
  return TqValue(static_cast<std::int64_t>(code_points(*s).size()));
}

// Mode 2 trims only the left end, mode 3 only the right, and mode 1 both. An empty set, whether
// passed or defaulted, means whitespace. The set is a collection of single characters, not a
// prefix: trimming "abcba" with "ab" leaves "c".
std::string str_trim(std::string_view text, int mode, std::string_view set) {
  const std::u32string t = code_points(text), chars = code_points(set);
  auto in_set = [&](char32_t c) {
    return chars.empty() ? is_space(c) : chars.find(c) != std::u32string::npos;
  };
  std::size_t b = 0, e = t.size();
  if (mode != 3)
    while (b < e && in_set(t[b])) ++b;
  // The bound e > b stops this loop when the first one has already consumed the whole text, so e -
  // b below cannot wrap around.
  if (mode != 2)
    while (e > b && in_set(t[e - 1])) --e;
  return to_utf8(std::u32string_view(t).substr(b, e - b));
}

template <int Mode>
Res trim(std::string_view name, Args a) {
  // All arguments are checked up front because the code below dereferences get_if without testing
  // it.
  for (const TqValue& v : a)
    if (!v.get_if<std::string>()) return non_string(name, v);
  const std::string empty;
  const std::string& set = a.size() > 1 ? *a[1].get_if<std::string>() : empty;
  return TqValue(str_trim(*a[0].get_if<std::string>(), Mode, set));
}

// A Bool counts as 0 or 1; a double is refused even when it is whole.
std::optional<std::int64_t> index_arg(const TqValue& v) {
  if (const auto* i = v.get_if<std::int64_t>()) return *i;
  if (const auto* b = v.get_if<bool>()) return std::int64_t{*b};
  return std::nullopt;
}

std::string substr_of(std::string_view text, std::int64_t start, bool has_end, std::int64_t end) {
  const std::u32string t = code_points(text);
  const auto n = static_cast<std::int64_t>(t.size());
  if (n == 0) return {};
  // Negative positions count from the end, and the result is then clamped to a real character. An
  // empty text must have returned by now, since n - 1 would otherwise put the upper bound below
  // the lower one.
  auto place = [n](std::int64_t i) {
    if (i < 0) i += n;
    return std::clamp<std::int64_t>(i, 0, n - 1);
  };
  start = place(start);
  end = has_end ? place(end) : n - 1;
  // The end is inclusive. For "hello" with start 1 and end -2, the end becomes 3 and the result is
  // "ell"; an end before the start gives an empty text.
  if (end < start) return {};
  return to_utf8(std::u32string_view(t).substr(static_cast<std::size_t>(start),
                                               static_cast<std::size_t>(end - start + 1)));
}

Res substr(std::string_view name, Args a) {
  const auto* s = a[0].get_if<std::string>();
  if (!s) return non_string(name, a[0]);
  auto start = index_arg(a[1]);
  if (!start) return fail(fmt::format("{}: start must be an integer", name));
  std::optional<std::int64_t> end;
  if (a.size() > 2) {
    end = index_arg(a[2]);
    if (!end) return fail(fmt::format("{}: end must be an integer", name));
  }
  return TqValue(substr_of(*s, *start, end.has_value(), end.value_or(0)));
}

Res replace(std::string_view name, Args a) {
  for (const TqValue& v : a)
    if (!v.get_if<std::string>()) return non_string(name, v);
  const std::string& text = *a[0].get_if<std::string>();
  const std::string& old = *a[1].get_if<std::string>();
  const std::string& with = *a[2].get_if<std::string>();
  std::string out;
  // An empty old text would match at every position without advancing the search loop below, so it
  // is handled apart: "ab" with "-" becomes "-a-b-".
  if (old.empty()) {
    // Before every character and at the end.
    const std::u32string t = code_points(text);
    out = with;
    for (char32_t c : t) {
      out += to_utf8(std::u32string_view(&c, 1));
      out += with;
    }
    return TqValue(std::move(out));
  }
  std::size_t at = 0;
  // Matches are taken left to right without overlap, and the search resumes after each match in
  // the source text, so inserted text is not searched again: replacing "aa" by "b" in "aaa" gives
  // "ba".
  for (std::size_t hit; (hit = text.find(old, at)) != std::string::npos; at = hit + old.size()) {
    out.append(text, at, hit - at);
    out += with;
  }
  out.append(text, at);
  return TqValue(std::move(out));
}

Res str(std::string_view, Args a) { return TqValue(stringify(a[0])); }

template <Pattern::Kind K>
Res pattern(std::string_view name, Args a) {
  const auto* s = a[0].get_if<std::string>();
  if (!s) return fail(fmt::format("{} expects a string pattern, got {}", name, debug(a[0])));
  return TqValue(Pattern{K, *s});
}

constexpr std::uint32_t N = kAnyArgs;

// Aliases are separate rows pointing to one function. The functions index their arguments without
// testing the count, so a row's minimum must cover each argument its function reads
// unconditionally.
constexpr ScalarFunction kString[] = {
    {"UPPER", 1, N, "text", to_upper},
    {"UPCASE", 1, N, "text", to_upper},
    {"TOUPPER", 1, N, "text", to_upper},
    {"TO_UPPER", 1, N, "text", to_upper},
    {"LOWER", 1, N, "text", to_lower},
    {"DOWNCASE", 1, N, "text", to_lower},
    {"TOLOWER", 1, N, "text", to_lower},
    {"TO_LOWER", 1, N, "text", to_lower},
    {"CAPITALIZE", 1, N, "text", capitalize},
    {"SREVERSE", 1, N, "text", sreverse},
    {"REVERSESTRING", 1, N, "text", sreverse},
    {"LEN", 1, N, "text", len},
    {"STRLENGTH", 1, N, "text", len},
    {"TRIM", 1, 2, "text [, set]", trim<1>},
    {"LTRIM", 1, 2, "text [, set]", trim<2>},
    {"RTRIM", 1, 2, "text [, set]", trim<3>},
    {"SUBSTR", 2, 3, "text, start [, end]", substr},
    {"SUBSTRING", 2, 3, "text, start [, end]", substr},
    {"REPLACE", 3, 3, "text, old, new", replace},
    {"STR", 1, 1, "any", str},
    {"STRING", 1, 1, "any", str},
    {"REGEX", 1, 1, "text", pattern<Pattern::Kind::Regex>},
    {"PATTERN", 1, 1, "text", pattern<Pattern::Kind::Pattern>},
    {"SQLPATTERN", 1, 1, "text", pattern<Pattern::Kind::SqlPattern>},
};

}  // namespace

std::span<const ScalarFunction> string_functions() { return kString; }

}  // namespace tessaryl::taql::fn
