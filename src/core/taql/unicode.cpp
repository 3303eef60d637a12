/*
 * Answers character questions through ICU, which works on UTF-16 while callers hold UTF-32, so
 * lower-casing encodes the whole text, converts it and decodes the result.
 */
#include "core/taql/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

namespace tessaryl::taql::unicode {

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::u32string lower(std::u32string_view text) {
  std::vector<UChar> in;
  in.reserve(text.size());
  for (char32_t c : text) {
    // Surrogates and values past U+10FFFF are no characters UTF-16 can encode, so U+FFFD takes
    // their place.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c > 0xFFFF) {
      in.push_back(U16_LEAD(c));
      in.push_back(U16_TRAIL(c));
    } else {
      in.push_back(static_cast<UChar>(c));
    }
  }
  // Lower-casing grows a text by at most three times (U+0130 and the like).
  std::vector<UChar> out(in.size() * 3 + 1);
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(),
                                 static_cast<int32_t>(in.size()), "", &err);
  // On an ICU error the caller gets the original text, without the U+FFFD replacements.
  if (U_FAILURE(err)) return std::u32string(text);
  std::u32string result;
  result.reserve(static_cast<std::size_t>(n));
  // n counts UTF-16 units; U16_NEXT itself advances i, by two for a surrogate pair.
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U16_NEXT(out.data(), i, n, c);
    result.push_back(static_cast<char32_t>(c));
  }
  return result;
}

}  // namespace tessaryl::taql::unicode
