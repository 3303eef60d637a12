#pragma once

#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// putcolslice.
void add_slice_write_methods(TableClass& cls);

}  // namespace tessaryl::python
