// Adding and removing rows of a table opened for writing: both change only
// the handle's shared writable backing, which is marked dirty; a flush
// point writes the new row count and the renumbered rows out.
#pragma once

#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// addrows and removerows.
void add_row_edit_methods(TableClass& cls);

}  // namespace tessaryl::python
