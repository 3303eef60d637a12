// The lock methods of the Python table object (lock, unlock, haslock,
// lockoptions, ismultiused) and the automatic-lock check that runs before
// reads: in automatic mode a read-only handle keeps a read lock on its table
// and gives it up when another process waits for the table lock.
#pragma once

#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// The automatic-lock check; RuntimeError when table.lock cannot be read or
// the table cannot be reopened. Call with the interpreter lock held, before
// a read.
void auto_tick(TableHandle& h);

void add_lock_methods(TableClass& cls);

}  // namespace tessaryl::python
