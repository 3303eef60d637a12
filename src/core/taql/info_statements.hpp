// COUNT, CALC and SHOW (HELP): statements that read a table and return a
// small result table without writing anything. Stateless.
#pragma once

#include <span>
#include <string_view>

#include "core/table/table.hpp"
#include "core/taql/dispatch.hpp"
#include "core/taql/error.hpp"
#include "core/taql/result.hpp"

namespace tessaryl::taql {

// COUNT [* | columns] FROM table [WHERE expr]: one Int64 cell "count".
Result<TaqlTable, TaqlError> run_count(std::string_view text,
                                       std::span<const table::Table* const> tables,
                                       const ExecOptions& options);
// CALC expr {, expr} FROM table: columns col0, col1 ... from row 0.
Result<TaqlTable, TaqlError> run_calc(std::string_view text,
                                      std::span<const table::Table* const> tables,
                                      const ExecOptions& options);
// SHOW | HELP [topic | TABLE table]: the help line, or one row per column.
Result<TaqlTable, TaqlError> run_show(std::string_view text,
                                      std::span<const table::Table* const> tables,
                                      const ExecOptions& options);

// The help text of SHOW without a table.
inline constexpr std::string_view kHelpText =
    "TaQL statements: SELECT [INTO], CREATE TABLE, COUNT, UPDATE, DELETE, INSERT INTO, "
    "DROPTABLE, ALTER TABLE (ADD/DROP/RENAME COLUMN, SET/REMOVE keyword), SHOW TABLE, CALC";

}  // namespace tessaryl::taql
