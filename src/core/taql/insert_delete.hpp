// DELETE FROM table [tail] removes the selected rows; INSERT INTO table
// [(columns)] SELECT ... appends the rows of a selection, matched to the
// table's columns by position (or to the named ones) and converted to their
// types by coerce_to. Each writes the table back in one flush under its
// write lock: rows added are grown in place, rows removed rewrite the table
// with table.dat replaced last.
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

// Both append the table's directory to `written` once it is open and
// return the empty result.
Result<TaqlTable, TaqlError> run_delete(std::string_view text,
                                        std::span<const table::Table* const> tables,
                                        std::vector<std::string>& written,
                                        const ExecOptions& options);
Result<TaqlTable, TaqlError> run_insert(std::string_view text,
                                        std::span<const table::Table* const> tables,
                                        std::vector<std::string>& written,
                                        const ExecOptions& options);

}  // namespace tessaryl::taql
