/*
 * Builds the errors that need a text of their own. Three functions fill a fixed message, while
 * dminfo takes a finished one and moves it in. The views are copied into the formatted text, so
 * they need to live only for the call.
 */
#include "core/ms/ms_error.hpp"

#include <fmt/format.h>

namespace tessaryl::ms {

MsError MsError::no_schema(std::string_view name) {
  return MsError(Kind::NoSchema,
                 fmt::format("descriptor for {} could not be read from the vendored schema", name));
}

MsError MsError::exists(std::string_view path) {
  return MsError(Kind::Exists,
                 fmt::format("cannot create {}: the path exists and is not a table (only a "
                             "table is replaced)",
                             path));
}

MsError MsError::file_system(std::string_view path, std::string_view system_text) {
  return MsError(Kind::FileSystem, fmt::format("{}: {}", path, system_text));
}

MsError MsError::dminfo(std::string text) { return MsError(Kind::DmInfo, std::move(text)); }

}  // namespace tessaryl::ms
