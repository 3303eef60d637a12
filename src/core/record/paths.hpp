// Subtable references and lexical path normalisation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaryl::record {

// Turns a stored subtable reference into a path, `holder` being the
// directory of the table whose keyword holds it.
std::string resolve_subtable(std::string_view stored, const std::filesystem::path& holder);

// Rebuilds a path from its components without consulting the file system:
// "." dropped, ".." removes the previous component (never above the root).
std::filesystem::path lexical_normalize(const std::filesystem::path& p);

}  // namespace tessaryl::record
