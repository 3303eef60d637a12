#include "core/record/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/debug_text.hpp"
#include "core/base/utf8.hpp"
#include "core/record/paths.hpp"
#include "core/record/stream.hpp"

namespace tessaryl::record {
namespace {

// ---------------------------------------------------------------------------
// Writer

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape_code = [&](unsigned code) {
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xf];
  };
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7f) {
      escape_code(b);
    } else if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls, encoded as C2 80..C2 9F.
      escape_code(static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back('"');
}

// Integral values get a fractional part so that they read back as doubles
// rather than integers.
void append_double(std::string& out, double v) {
  const std::string text = debug::positional_text(v);
  out += text;
  if (std::isfinite(v) && text.find('.') == std::string::npos) out += ".0";
}

template <class T>
void append_scalar(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    // The unary plus shows uint8 as a number, not a character.
    fmt::format_to(std::back_inserter(out), "{}", +v);
  } else if constexpr (std::is_floating_point_v<T>) {
    append_double(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Complex> || std::is_same_v<T, DComplex>) {
    out.push_back('[');
    append_double(out, static_cast<double>(v.real()));
    out += ", ";
    append_double(out, static_cast<double>(v.imag()));
    out.push_back(']');
  } else {
    static_assert(std::is_same_v<T, std::string>);
    append_json_string(out, v);
  }
}

void append_record(std::string& out, const TableRecord& r, const std::filesystem::path* dir);

void append_array(std::string& out, const ArrayValue& a) {
  out += "{\"shape\":[";
  for (std::size_t i = 0; i < a.shape.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_scalar(out, a.shape[i]);
  }
  out += "],\"array\":[";
  std::visit(
      [&](const auto& items) {
        bool first = true;
        for (const auto& e : items) {
          if (!first) out.push_back(',');
          first = false;
          using E = typename std::decay_t<decltype(items)>::value_type;
          append_scalar(out, static_cast<const E&>(e));
        }
      },
      a.data.items);
  out += "]}";
}

void append_value(std::string& out, const RecordValue& v, const std::filesystem::path* dir) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Box<TableRecord>>) {
          append_record(out, x.get(), dir);
        } else if constexpr (std::is_same_v<T, Box<ArrayValue>>) {
          append_array(out, x.get());
        } else if constexpr (std::is_same_v<T, TableRef>) {
          if (dir)
            append_json_string(out, "Table: " + resolve_subtable(x.path, *dir));
          else
            append_json_string(out, x.path);
        } else {
          append_scalar(out, x);
        }
      },
      v.storage());
}

void append_record(std::string& out, const TableRecord& r, const std::filesystem::path* dir) {
  out.push_back('{');
  const std::size_t n = std::min(r.desc.fields.size(), r.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, r.desc.fields[i].name);
    out.push_back(':');
    append_value(out, r.values[i], dir);
  }
  out.push_back('}');
}

// ---------------------------------------------------------------------------
// Parser

RecordError json_error(std::string text) { return RecordError::msg(std::move(text)); }

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in_number(char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a decimal text whose value from_chars found out of range is too
// large (rather than too small). Out-of-range values lie above 1.8e308 or
// below 2.5e-324, so the sign of the decimal order of magnitude decides.
// REQUIRES: `t` is digits, an optional fraction and an optional exponent.
bool overflows(std::string_view t) {
  const std::size_t e = std::min(t.find_first_of("eE"), t.size());
  const std::string_view mant = t.substr(0, e);
  const std::size_t dot = std::min(mant.find('.'), mant.size());
  // Decimal order of the mantissa's leading nonzero digit, plus one.
  std::int64_t order = 0;
  bool nonzero = false;
  for (std::size_t i = 0; i < mant.size() && !nonzero; ++i) {
    if (i == dot || mant[i] == '0') continue;
    nonzero = true;
    order = i < dot ? static_cast<std::int64_t>(dot - i) : -static_cast<std::int64_t>(i - dot - 1);
  }
  if (!nonzero) return false;
  std::int64_t exp = 0;
  if (e < t.size()) {
    std::string_view digits = t.substr(e + 1);
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) exp = std::min<std::int64_t>(exp * 10 + (c - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  return order + exp > 0;
}

// Accumulates the elements of a JSON array. The first element fixes the
// class; integers mixed with floats make a Double array.
class ArrayBuilder {
 public:
  // False when `v` is of a class that cannot join the elements so far.
  bool add(RecordValue& v) {
    const Class c = class_of(v);
    if (cls_ == Class::None) {
      cls_ = c;
    } else if (cls_ == Class::Integer && c == Class::Floating) {
      doubles_.assign(ints_.begin(), ints_.end());
      ints_.clear();
      cls_ = Class::Floating;
    } else if (c != cls_ && !(cls_ == Class::Floating && c == Class::Integer)) {
      return false;
    }
    switch (cls_) {
      case Class::Bool: bools_.push_back(*v.get_if<bool>()); break;
      case Class::Integer: ints_.push_back(integer_of(v)); break;
      case Class::Floating:
        doubles_.push_back(c == Class::Floating ? *v.get_if<double>()
                                                : static_cast<double>(integer_of(v)));
        break;
      case Class::String: strings_.push_back(std::move(*v.get_if<std::string>())); break;
      default: break;  // records and arrays are not kept
    }
    return true;
  }

  // The one-dimensional array of the elements; an empty String array when
  // there are none or when they were records or arrays.
  ArrayValue finish() && {
    switch (cls_) {
      case Class::Bool: return shaped(std::move(bools_));
      case Class::Integer: {
        const bool fits = std::all_of(ints_.begin(), ints_.end(), [](std::int64_t x) {
          return x >= std::numeric_limits<std::int32_t>::min() &&
                 x <= std::numeric_limits<std::int32_t>::max();
        });
        if (!fits) return shaped(std::move(ints_));
        return shaped(std::vector<std::int32_t>(ints_.begin(), ints_.end()));
      }
      case Class::Floating: return shaped(std::move(doubles_));
      case Class::String: return shaped(std::move(strings_));
      default: return shaped(std::vector<std::string>{});
    }
  }

 private:
  enum class Class { None, Bool, Integer, Floating, String, Other };

  static Class class_of(const RecordValue& v) {
    switch (v.kind()) {
      case ValueKind::Bool: return Class::Bool;
      case ValueKind::Int:
      case ValueKind::Int64: return Class::Integer;
      case ValueKind::Double: return Class::Floating;
      case ValueKind::String: return Class::String;
      default: return Class::Other;
    }
  }

  static std::int64_t integer_of(const RecordValue& v) {
    if (const auto* i = v.get_if<std::int32_t>()) return *i;
    return *v.get_if<std::int64_t>();
  }

  template <class T>
  static ArrayValue shaped(std::vector<T> items) {
    const auto n = static_cast<std::uint32_t>(items.size());
    return ArrayValue{{n}, std::move(items)};
  }

  Class cls_ = Class::None;
  std::vector<bool> bools_;
  std::vector<std::int64_t> ints_;
  std::vector<double> doubles_;
  std::vector<std::string> strings_;
};

// Recursive-descent reader over UTF-8 text; only the position moves. Objects
// and arrays count one nesting level each, the top-level object being 1.
//
// Each parse function fills its out-parameter and returns true, or returns
// false with the error kept in the parser. The recursive path so holds no
// error values, and everything off it (strings, numbers, messages) is out of
// line: a nesting level costs little stack, also in sanitizer builds.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  bool at_end() const { return pos_ >= s_.size(); }
  void skip_blanks() {
    while (!at_end() && is_blank(s_[pos_])) ++pos_;
  }
  // The error of the parse that returned false.
  RecordError take_error() { return std::move(error_); }

  // `depth` is the level of this object.
  bool parse_object(int depth, TableRecord& out) {
    if (at_end() || s_[pos_] != '{') return fail_expected('{');
    if (depth > kMaxNesting) return fail_too_deep();
    ++pos_;
    skip_blanks();
    if (!at_end() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      std::string key;
      if (!parse_string(key)) return false;
      skip_blanks();
      if (at_end() || s_[pos_] != ':') return fail_expected(':');
      ++pos_;
      skip_blanks();
      RecordValue value;
      if (!parse_value(depth, value)) return false;
      append_field(out, std::move(key), std::move(value));
      skip_blanks();
      if (!at_end() && s_[pos_] == ',') {
        ++pos_;
        skip_blanks();
        continue;
      }
      if (!at_end() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail_found("JSON: expected `,` or `}` in object, found ");
    }
  }

  [[gnu::noinline]] bool parse_string(std::string& out) {
    if (at_end() || s_[pos_] != '"') return fail_expected('"');
    ++pos_;
    while (true) {
      if (at_end()) return fail("JSON: unterminated string");
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      if (b == '\n' || b == '\r') return fail("JSON: newline in string");
      if (b < 0x20 || b == 0x7f || (b == 0xc2 && pos_ + 1 < s_.size() &&
                                    static_cast<unsigned char>(s_[pos_ + 1]) <= 0x9f))
        return fail("JSON: unescaped control char in string");
      // Bytes of multi-byte characters are copied one by one; the text is
      // valid UTF-8, so none of them can be taken for a quote or backslash.
      out.push_back(static_cast<char>(b));
      ++pos_;
    }
  }

  // `depth` is the level of the enclosing object or array.
  bool parse_value(int depth, RecordValue& out) {
    skip_blanks();
    if (at_end()) return fail_found("JSON: unexpected value start ");
    switch (s_[pos_]) {
      case '"': out = std::string(); return parse_string(*out.get_if<std::string>());
      case 't': out = true; return word("true");
      case 'f': out = false; return word("false");
      case 'n': out = std::string(); return word("null");
      // The writer's forms of not-a-number and the infinities.
      case 'N': out = std::numeric_limits<double>::quiet_NaN(); return word("NaN");
      case 'i': out = std::numeric_limits<double>::infinity(); return word("inf");
      case '{': out = TableRecord(); return parse_object(depth + 1, *out.record());
      case '[': return parse_array(depth + 1, out);
      case '-':
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == 'i') {
          out = -std::numeric_limits<double>::infinity();
          return word("-inf");
        }
        return parse_number(out);
      default:
        if (is_digit(s_[pos_])) return parse_number(out);
        return fail_found("JSON: unexpected value start ");
    }
  }

  // `depth` is the level of this array.
  // REQUIRES: the current character is '['.
  [[gnu::noinline]] bool parse_array(int depth, RecordValue& out) {
    if (depth > kMaxNesting) return fail_too_deep();
    ++pos_;
    skip_blanks();
    ArrayBuilder elements;
    if (!at_end() && s_[pos_] == ']') {
      ++pos_;
      out = std::move(elements).finish();
      return true;
    }
    while (true) {
      RecordValue v;
      if (!parse_value(depth, v)) return false;
      if (!elements.add(v)) return fail("JSON: mixed-type array in keyword");
      skip_blanks();
      if (!at_end() && s_[pos_] == ',') {
        ++pos_;
        skip_blanks();
        continue;
      }
      if (!at_end() && s_[pos_] == ']') {
        ++pos_;
        out = std::move(elements).finish();
        return true;
      }
      return fail_found("JSON: expected `,` or `]` in array, found ");
    }
  }

 private:
  // After a backslash inside a string: appends the escaped character.
  [[gnu::noinline]] bool parse_escape(std::string& out) {
    ++pos_;
    if (at_end()) return fail("JSON: bad escape");
    const char e = s_[pos_++];
    switch (e) {
      case '"':
      case '/':
      case '\\': out.push_back(e); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail("JSON: unknown escape");
    }
    if (s_.size() - pos_ < 4) return fail("JSON: bad \\u escape");
    if (pos_ + 4 < s_.size() && (static_cast<unsigned char>(s_[pos_ + 4]) & 0xc0) == 0x80)
      return fail("JSON: bad \\u");
    const std::string_view hex = s_.substr(pos_, 4);
    char32_t code = 0;
    // A sign in place of the first digit is accepted, as unsigned number
    // parsing commonly does.
    for (std::size_t k = hex[0] == '+' ? 1 : 0; k < hex.size(); ++k) {
      const int d = hex_digit(hex[k]);
      if (d < 0) return fail("JSON: bad \\u hex");
      code = code * 16 + static_cast<char32_t>(d);
    }
    pos_ += 4;
    // A lone surrogate half stands for no character.
    if (code < 0xd800 || code > 0xdfff) utf8::append(out, code);
    return true;
  }

  // Consumes the exact word `w`.
  [[gnu::noinline]] bool word(std::string_view w) {
    if (!s_.substr(pos_).starts_with(w)) return fail(fmt::format("JSON: expected `{}`", w));
    pos_ += w.size();
    return true;
  }

  // The longest run of number characters, read as an integer when it has no
  // '.', 'e' or 'E' and as a double otherwise.
  [[gnu::noinline]] bool parse_number(RecordValue& out) {
    const std::size_t start = pos_;
    while (!at_end() && in_number(s_[pos_])) ++pos_;
    const std::string_view t = s_.substr(start, pos_ - start);

    bool neg = false;
    std::string_view body = t;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    const char* end = body.data() + body.size();

    if (t.find_first_of(".eE") == std::string_view::npos) {
      if (body.empty() || !is_digit(body[0])) return fail("JSON: bad int");
      // Parsed with its '-' so that the most negative value fits.
      const char* first = neg ? body.data() - 1 : body.data();
      std::int64_t x = 0;
      const auto r = std::from_chars(first, end, x);
      if (r.ec != std::errc() || r.ptr != end) return fail("JSON: bad int");
      if (x >= std::numeric_limits<std::int32_t>::min() &&
          x <= std::numeric_limits<std::int32_t>::max())
        out = static_cast<std::int32_t>(x);
      else
        out = x;
      return true;
    }

    if (body.empty() || !(is_digit(body[0]) || body[0] == '.')) return fail("JSON: bad float");
    double x = 0;
    const auto r = std::from_chars(body.data(), end, x, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument || r.ptr != end) return fail("JSON: bad float");
    if (r.ec == std::errc::result_out_of_range)
      x = overflows(body) ? std::numeric_limits<double>::infinity() : 0.0;
    out = neg ? -x : x;
    return true;
  }

  // The field's description follows the value; a record's is copied as the
  // sub-description.
  [[gnu::noinline]] static void append_field(TableRecord& rec, std::string key,
                                             RecordValue value) {
    RecordDescField field;
    field.name = std::move(key);
    field.data_type = value.data_type();
    if (const TableRecord* nested = value.record()) field.sub_desc = Shared<RecordDesc>(nested->desc);
    rec.desc.fields.push_back(std::move(field));
    rec.values.push_back(std::move(value));
  }

  [[gnu::noinline]] bool fail(std::string text) {
    error_ = json_error(std::move(text));
    return false;
  }

  // Names the character at the position.
  [[gnu::noinline]] bool fail_expected(char want) {
    if (at_end()) return fail(fmt::format("JSON: expected `{}`, found end", want));
    char32_t cp;
    const std::size_t len = std::max<std::size_t>(utf8::decode(s_, pos_, cp), 1);
    return fail(fmt::format("JSON: expected `{}`, found `{}`", want, s_.substr(pos_, len)));
  }

  // `prefix` followed by the byte at the position as an optional: None or
  // Some(n).
  [[gnu::noinline]] bool fail_found(const char* prefix) {
    if (at_end()) return fail(fmt::format("{}None", prefix));
    return fail(fmt::format("{}Some({})", prefix, static_cast<unsigned char>(s_[pos_])));
  }

  [[gnu::noinline]] bool fail_too_deep() {
    return fail(fmt::format("JSON: nesting deeper than {} levels", kMaxNesting));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  RecordError error_;
};

}  // namespace

std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_string(out, s);
  return out;
}

std::string to_json_string_ctx(const RecordValue& v, const std::filesystem::path* table_dir) {
  std::string out;
  append_value(out, v, table_dir);
  return out;
}

std::string to_json_string_ctx(const TableRecord& r, const std::filesystem::path* table_dir) {
  std::string out;
  append_record(out, r, table_dir);
  return out;
}

RecordResult<TableRecord> parse_json_record(std::string_view text) {
  if (!utf8::valid(text)) return Err(json_error("JSON: invalid UTF-8"));
  JsonParser p(text);
  p.skip_blanks();
  TableRecord rec;
  if (!p.parse_object(1, rec)) return Err(p.take_error());
  p.skip_blanks();
  if (!p.at_end()) return Err(json_error("trailing JSON after object"));
  return rec;
}

}  // namespace tessaryl::record
