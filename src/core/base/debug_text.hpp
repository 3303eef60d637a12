// The debug text of strings and floats that error messages show: quoted and
// escaped strings, and floats in their shortest round-trip form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaryl::debug {

// `s` between double quotes; backslash and double quote escaped, \n \r \t \0
// for those controls, other non-printing characters as \u{hex}. Bytes that are
// not valid UTF-8 show as \x{hex}.
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

// Shortest digits that read back as the same value, always with a fractional
// part or an exponent: 1.0, 0.25, 1e-5, 1e16, NaN, inf, -inf. The exponent
// form is used for magnitudes below 1e-4 (zero excepted) and from 1e16 up.
std::string float_text(double v);
std::string float_text(float v);

// Shortest round-trip digits in plain positional notation without exponent:
// 1.0 gives "1", 1e20 "100000000000000000000", 1e-7 "0.0000001", -0.0 "-0".
// Not-a-number gives "NaN", infinities "inf" and "-inf".
std::string positional_text(double v);

// Values shown in error messages are cut to about this many characters, so a
// message about a large cell stays readable.
inline constexpr std::size_t kMessageValueChars = 300;

// `text` (the debug form of a value of `elements` elements) as a message shows
// it: unchanged up to kMessageValueChars characters; longer, its first
// kMessageValueChars bytes (never splitting a UTF-8 sequence) followed by
// "... ({elements} elements)".
std::string clip_for_message(std::string text, std::uint64_t elements);

}  // namespace tessaryl::debug
