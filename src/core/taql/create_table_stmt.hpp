// CREATE TABLE path [columns] {KEYWORDS k = v, ... | LIMIT n}: a new table
// directory from a description written in the statement, every column
// stored by StandardStMan. Also the column specification that ALTER TABLE
// ... ADD COLUMN shares, and the literal of a keyword value. The whole
// statement is checked before anything is written; the table is built under
// a hidden sibling and renamed into place only while the path is free or an
// empty directory, so an existing table or file is never touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/value.hpp"
#include "core/taql/error.hpp"
#include "core/taql/parser.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::taql {

// Runs the statement; returns the table path as written.
Result<std::string, TaqlError> create_table(std::string_view text);

// name type [ "[" ] {option} [ "]" ], the options NDIM, SHAPE, OPTION,
// MAXLEN and COMMENT; stops in front of the first token not its own.
Result<tabledesc::ColumnDesc, TaqlError> parse_column_spec(Parser& p);

// One token as a keyword value: Int (low 32 bits), Double, String, Bool.
Result<record::RecordValue, TaqlError> parse_ddl_literal(Parser& p);

}  // namespace tessaryl::taql
