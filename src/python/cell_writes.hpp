#pragma once

#include "table_handle.hpp"

namespace tessaryl::python {

// putcell, putcol, putcolnp, putvarcol and store_col_len.
void add_cell_write_methods(TableClass& cls);

}  // namespace tessaryl::python
