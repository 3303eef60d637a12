// Cell, slice and variable-shape reads of the `table` object, and the copy
// of cells into caller buffers.
#pragma once

#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// getcolnp, getcolslice, getcolslicenp, getcell, getcellslice, getvarcol
// and __getitem__.
void add_cell_read_methods(TableClass& cls);

}  // namespace tessaryl::python
