/*
 * Converts between UTF-8 bytes and code points and repairs malformed text. Decoding is the one
 * judge of validity: both the whole-string check and the repair step through the input by the
 * length it returns, with 0 meaning failure. The repair then measures how many bytes one
 * replacement character stands for, which always moves it forward by at least one.
 */
#include "core/base/utf8.hpp"

namespace tessaryl::utf8 {
namespace {

// Length of the longest prefix of s[i..] that could begin a valid sequence
// (Unicode's "maximal subpart"), at least 1; used where decoding failed.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  // Requires i < s.size(). For E2 82 41 the run is 2 bytes, as 41 is no continuation byte; for ED
  // A0 80 it is 1, as A0 exceeds the limit set for ED.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    // Continuation bytes, C0, C1 and F5 upwards can begin no valid sequence, so each is replaced
    // alone.
    return 1;
  }
  std::size_t n = 1;
  for (std::size_t k = 0; k < need && i + n < s.size(); ++k, ++n) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    // Only the second byte has a narrowed range, which rules out overlongs, surrogates and values
    // above U+10FFFF early.
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xbf;
    if (b < l || b > h) break;
  }
  return n;
}

}  // namespace


// Requires i < s.size(). `cp` may hold a partial value after a return of 0.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII fast path.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Does not check `cp`: a surrogate or a value above U+10FFFF would be written as invalid bytes.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::string lossy(std::string_view s) {
  if (valid(s)) return std::string(s);
  std::string out;
  // The slack is for replacements, which take three bytes each and can be longer than the run they
  // replace.
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t n = decode(s, i, cp);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      append(out, U'\uFFFD');
      i += invalid_run(s, i);
    }
  }
  return out;
}

}  // namespace tessaryl::utf8
