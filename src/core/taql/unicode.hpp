// The Unicode properties the matchers and string functions need, from ICU.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tessaryl::taql::unicode {

// The White_Space property.
bool is_space(char32_t c);
// Full lower-casing (root locale): one character may become several.
std::u32string lower(std::u32string_view text);

}  // namespace tessaryl::taql::unicode
