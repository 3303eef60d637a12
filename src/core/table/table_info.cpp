/*
 * Composes the text of table.info in memory, leaving the writing to the caller, and tests a
 * directory for that file.
 */
#include "core/table/table_info.hpp"

#include <system_error>

namespace tessaryl::table {

std::string table_info_text(std::string_view type, std::string_view subtype,
                            std::initializer_list<std::string_view> lines) {
  std::string out = "Type = ";
  out += type;
  out += "\nSubType = ";
  out += subtype;
  out += "\n\n";
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string plain_table_info() { return table_info_text("", ""); }

bool lacks_table_info(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::symlink_status(dir / kTableInfoFile, ec);
  // symlink_status does not follow links, so a dangling link counts as present; other failures
  // give another type and so false.
  return st.type() == std::filesystem::file_type::not_found;
}

}  // namespace tessaryl::table
