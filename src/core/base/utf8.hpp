// UTF-8 decoding and validation (strict: no overlongs, no surrogates).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaryl::utf8 {

// Decodes the sequence that starts at s[i]; returns its length in bytes and
// sets `cp`, or returns 0 when the bytes there are not valid UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp);

bool valid(std::string_view s);

// `s` with each maximal invalid subsequence replaced by U+FFFD.
std::string lossy(std::string_view s);

// Appends the UTF-8 encoding of `cp` (a scalar value) to `out`.
void append(std::string& out, char32_t cp);

}  // namespace tessaryl::utf8
