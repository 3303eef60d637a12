// ALTER TABLE table sub-command {sub-command}: ADD [COLUMN] spec, DROP
// [COLUMN] name, RENAME [COLUMN] old TO|= new, SET|CREATE name = literal,
// REMOVE|DELETE [KEYWORD] name; each applied to the table as the ones
// before it left it, and all written in one flush under the table's write
// lock, so that a failing statement leaves the table as it was. DROPTABLE
// path {, path}: removes table directories, and nothing that is not one.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/table/table.hpp"
#include "core/taql/dispatch.hpp"
#include "core/taql/error.hpp"
#include "core/taql/result.hpp"

namespace tessaryl::taql {

// Appends the table's directory to `written` once per sub-command; returns
// the empty result. A failing sub-command ends the statement with its
// error, and nothing of the statement is written.
Result<TaqlTable, TaqlError> run_alter(std::string_view text,
                                       std::span<const table::Table* const> tables,
                                       std::vector<std::string>& written,
                                       const ExecOptions& options);

// Every path is checked before any is removed: it must name, without
// following a symbolic link, a directory holding a regular file table.dat.
// Appends each path as written to `written`; returns the empty result.
Result<TaqlTable, TaqlError> run_droptable(std::string_view text,
                                           std::vector<std::string>& written);

}  // namespace tessaryl::taql
