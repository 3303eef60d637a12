// Reading a whitespace-separated text table (a line of column names, a line
// of type letters, one line per row) and writing it as a new table
// directory. Stateless; safe from several threads for different targets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/tableutil/util_error.hpp"

namespace tessaryl::tableutil {

// One column of a text table: its name, type letter (D double, R float,
// I int, X dcomplex as two tokens, S string) and its values in row order.
struct AsciiColumn {
  std::string name;
  char letter = 'D';
  record::ArrayData values;
};

struct AsciiTable {
  std::vector<AsciiColumn> columns;
  std::uint64_t nrow = 0;
};

// Parses the text (UTF-8, already checked or not: invalid bytes are
// refused). Lines end at "\n" (a "\r" before it belongs to the ending);
// blank lines, also of Unicode white space only, are skipped. The first
// other line names the columns, the second gives one type token per column
// (its first character counts), every further one is a row. Everything is
// checked before anything is returned; Invalid errors:
//   "empty ascii table", "missing type line",
//   "header/type column count mismatch", "unknown ascii type {token}",
//   "column {name} is named twice in the header",
//   "column name {name} is reserved",
//   "line {n}: {k} values, expected {m}" (a short or long row),
//   "line {n}, column {name}: cannot read {token, quoted} as {type}",
//   "the text is not valid UTF-8".
Result<AsciiTable, UtilError> parse_ascii_table(std::string_view text);

// The description of the parsed columns: scalar columns of StandardStMan.
Result<tabledesc::TableDesc, UtilError> ascii_table_desc(const AsciiTable& table);

// Reads `ascii_file` whole and writes its table at `table_path`, built in a
// hidden sibling and renamed into place only when complete: on any failure
// `table_path` is left as it was. Failures: Invalid "cannot read {file}:
// {system text}" (also "stream did not contain valid UTF-8") and the parse
// errors above; Exists "Table {path} already exists" when anything but an
// empty directory is at `table_path`; Io for writing failures.
Result<void, UtilError> import_ascii(const std::string& table_path, const std::string& ascii_file);

}  // namespace tessaryl::tableutil
