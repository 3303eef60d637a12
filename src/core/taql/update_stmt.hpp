// UPDATE table SET column = expression {, column = expression} [tail]:
// new values for the selected rows. Expressions see the table as it was
// before the statement (SET a = b, b = a exchanges two columns); values are
// converted to the column's type by coerce_to; the changed columns alone
// are written back, in one flush under the table's write lock.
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

// Appends the table's directory to `written` once it is open; returns the
// empty result.
Result<TaqlTable, TaqlError> run_update(std::string_view text,
                                        std::span<const table::Table* const> tables,
                                        std::vector<std::string>& written,
                                        const ExecOptions& options);

}  // namespace tessaryl::taql
