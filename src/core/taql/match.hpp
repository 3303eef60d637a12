// The text matchers of LIKE, ILIKE and the match operators: SQL patterns,
// globs and the small regular-expression language. Pure functions over
// code points; thread-safe.
#pragma once

#include <string_view>

namespace tessaryl::taql {

// Whether the whole text matches the SQL pattern (% any run, _ one
// character, \ escapes); case folding lower-cases text and pattern by the
// full Unicode mapping.
bool sql_like(std::string_view text, std::string_view pattern, bool case_insensitive);
// Whether the whole text matches the glob (* any run, ? one character).
bool glob_match(std::string_view text, std::string_view pattern);
// Whether the regular expression matches somewhere in the text; a pattern
// that does not parse matches nothing.
bool regex_search(std::string_view text, std::string_view pattern);

}  // namespace tessaryl::taql
