// table.info: the text file beside table.dat that names the kind of a table
// for people and other software: "Type = {type}\nSubType = {subtype}\n\n",
// then lines that describe the table. Every writer of the format gives
// every table one; the readers of this module need none, but an image table
// is recognised by its type there. No state.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tessaryl::table {

inline constexpr char kTableInfoFile[] = "table.info";

// The text for a type, a subtype and description lines (each followed by a
// line feed).
std::string table_info_text(std::string_view type, std::string_view subtype,
                            std::initializer_list<std::string_view> lines = {});

// The text of a table of no particular kind: "Type = \nSubType = \n\n".
std::string plain_table_info();

// Whether nothing stands at table.info in `dir` (no file, no link); false
// when that cannot be told.
bool lacks_table_info(const std::filesystem::path& dir);

}  // namespace tessaryl::table
