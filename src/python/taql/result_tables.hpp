// Query results as Python tables: each result is written into its own
// scratch directory and returned as a writable `table` over a registered
// backing that owns the directory.
#pragma once

#include <memory>

#include "core/taql/result.hpp"
#include "core/taql/scratch.hpp"
#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// Writes `t` into a new scratch directory and returns the first handle on
// it; RuntimeError with the I/O or table error's message (the directory is
// removed again). Call with the interpreter lock held.
std::shared_ptr<TableHandle> taql_result_to_table(taql::TaqlTable t);

// The first handle on a result table written into `scratch` already; the
// backing takes the directory over. RuntimeError when it cannot be opened.
// Call with the interpreter lock held.
std::shared_ptr<TableHandle> scratch_table(std::unique_ptr<taql::ScratchDir> scratch);

}  // namespace tessaryl::python
