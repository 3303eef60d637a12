// Query results as Python tables: each result is written into its own
// scratch directory and returned as a writable `table` over a registered
// backing that owns the directory. A plain selection of one table's stored
// columns is held as that table's rows (a deferred table) until it is first
// used as a table, and a copy of it is written straight from its source.
#pragma once

#include <memory>
#include <string>

#include "core/taql/dispatch.hpp"
#include "core/taql/result.hpp"
#include "core/taql/scratch.hpp"
#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// Writes `t` into a new scratch directory and returns the first handle on
// it; RuntimeError with the I/O or table error's message (the directory is
// removed again). Call with the interpreter lock held.
std::shared_ptr<TableHandle> taql_result_to_table(taql::TaqlTable t);

// The first handle on the rows of `result`, held in memory and written into
// its scratch directory when first used as a table. Call with the
// interpreter lock held.
std::shared_ptr<TableHandle> memory_table(taql::MemoryResult result);

// The first handle on a result table written into `scratch` already; the
// backing takes the directory over. RuntimeError when it cannot be opened.
// Call with the interpreter lock held.
std::shared_ptr<TableHandle> scratch_table(std::unique_ptr<taql::ScratchDir> scratch);

// The first handle on the rows of `result`, written into its scratch
// directory when first used as a table; `options` are those its table is
// then written with. Call with the interpreter lock held.
std::shared_ptr<TableHandle> rows_table(taql::RowsResult result, const taql::ExecOptions& options);

// Writes the deferred result of `h` as a new table at `dest` straight from
// its source, made durable and renamed into place. False, nothing done,
// when `h` holds no deferred result or `dest` is not a free path in an
// existing directory (the caller then copies the written table). A failure
// to write is a RuntimeError "cannot copy to {dest}: {message}". Call with
// the interpreter lock held.
bool copy_deferred(TableHandle& h, const std::string& dest);

// Writes every deferred result not yet written (before a statement that
// may change their sources). Call with the interpreter lock held.
void write_deferred_results();

}  // namespace tessaryl::python
