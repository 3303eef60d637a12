#pragma once

#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// toascii.
void add_ascii_export_methods(TableClass& cls);

}  // namespace tessaryl::python
