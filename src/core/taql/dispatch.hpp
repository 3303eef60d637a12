// The single entry of the TaQL engine: one statement text, the caller's
// tables ($1, $2, ...) and the list of table paths it wrote. Chooses the
// executor by the first word. Keeps no state between calls; runs on the
// caller's thread and only reads the given tables.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/table/table.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/error.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/result.hpp"

namespace tessaryl::taql {

// What the caller lends a statement besides its tables.
struct ExecOptions {
  // Reads numeric columns straight from the data files (see ColumnFill).
  ColumnFill fill;
  // Called with a table path as written, just before the statement opens
  // it, so that the caller can flush its own buffered writes to it; an
  // error ends the statement with "cannot flush table {}: {}".
  std::function<Result<void, std::string>(const std::string& path)> before_open;
};

// Runs one statement. `written` receives the paths the statement created,
// edited or dropped (COUNT, CALC and SHOW add none).
Result<TaqlResult, TaqlError> execute_into(std::string_view text,
                                           std::span<const table::Table* const> tables,
                                           std::vector<std::string>& written,
                                           const ExecOptions& options = {});

// The table a statement works on: $n from the caller's tables (the
// TableIndex error past their end), or a path opened without locking
// ("cannot open table {}: {}"), owned here for the statement.
class ResolvedTable {
 public:
  const table::Table& get() const { return *table_; }

 private:
  friend Result<ResolvedTable, TaqlError> resolve_table(const TableRef& ref,
                                                        std::span<const table::Table* const> tables,
                                                        const ExecOptions& options);
  const table::Table* table_ = nullptr;
  std::shared_ptr<table::Table> owned_;
};

Result<ResolvedTable, TaqlError> resolve_table(const TableRef& ref,
                                               std::span<const table::Table* const> tables,
                                               const ExecOptions& options);

// The directory and name of the table an editing statement changes. A path
// that holds a table is not opened here: the edit opens it once it holds the
// write lock, so that another process's edit is never read half-written.
// Anything else resolves as resolve_table does, with its errors.
struct EditTarget {
  std::filesystem::path dir;
  std::string name;
};
Result<EditTarget, TaqlError> resolve_edit_target(const TableRef& ref,
                                                  std::span<const table::Table* const> tables,
                                                  const ExecOptions& options);

}  // namespace tessaryl::taql
