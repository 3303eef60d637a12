/*
 * Turns strings and floating-point values into readable text for messages. Quoting walks a string
 * one decoded character at a time and escapes what would be invisible, ambiguous or invalid UTF-8.
 * Floats go through to_chars without a precision, which yields the shortest digits that read back
 * to the same value, and their magnitude then decides between positional and exponent form.
 * Clipping works on finished text of either sort.
 */
#include "core/base/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "core/base/utf8.hpp"

namespace tessaryl::debug {
namespace {

// Characters shown escaped besides the ASCII specials: controls, line and
// paragraph separators and the invisible format characters.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  if (c == 0xad || (c >= 0x200b && c <= 0x200f) || c == 0x2028 || c == 0x2029 ||
      (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff ||
      c == 0xfffe || c == 0xffff)
    return false;
  return true;
}

void append_hex(std::string& out, std::uint32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

template <class F>
std::string shortest(F v, std::chars_format fmt) {
  // Room for the longest positional double: the smallest normal ones need about 327 characters,
  // mostly zeros after the point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

template <class F>
std::string float_text_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const F mag = std::fabs(v);
  // The limits are rounded to F, so the float nearest 1e-4 equals its limit and stays positional,
  // though as a double it is slightly below 1e-4.
  if (mag != 0 && (mag < F(1e-4) || mag >= F(1e16))) {
    // to_chars writes "1e-05"; the debug form has no exponent padding or '+'.
    std::string s = shortest(v, std::chars_format::scientific);
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    std::size_t k = 0;
    // Takes the sign off and then the padding: "1.5e-07" becomes "1.5e-7" and "1e+16" becomes
    // "1e16".
    if (k < exp.size() && (exp[k] == '+' || exp[k] == '-')) neg = exp[k++] == '-';
    while (k + 1 < exp.size() && exp[k] == '0') ++k;
    return mant + "e" + (neg ? "-" : "") + exp.substr(k);
  }
  std::string s = shortest(v, std::chars_format::fixed);
  // Whole numbers come out bare, so 3 becomes "3.0" and negative zero "-0.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    const std::size_t len = utf8::decode(s, i, c);
    if (len == 0) {
      out += "\\x{";
      // The cast keeps a byte such as 0xff from being sign-extended to ffffffff. Only this one
      // byte is skipped, so decoding resumes at the next.
      append_hex(out, static_cast<unsigned char>(s[i]));
      out += '}';
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (printable(c)) {
          out.append(s.substr(i, len));
        } else {
          out += "\\u{";
          append_hex(out, static_cast<std::uint32_t>(c));
          out += '}';
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

std::string float_text(double v) { return float_text_impl(v); }
std::string float_text(float v) { return float_text_impl(v); }

std::string positional_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return shortest(v, std::chars_format::fixed);
}

std::string clip_for_message(std::string text, std::uint64_t elements) {
  if (text.size() <= kMessageValueChars) return text;
  // The text is longer than this, so text[cut] exists. For a three-byte character at bytes 299 to
  // 301, the cut moves from 300 back to 299 and drops it whole.
  std::size_t cut = kMessageValueChars;
  // Back off continuation bytes so the cut lands on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "... (";
  text += std::to_string(elements);
  text += elements == 1 ? " element)" : " elements)";
  return text;
}

}  // namespace tessaryl::debug
