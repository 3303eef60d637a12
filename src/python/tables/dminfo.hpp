// Data-manager information of a table as a dict: one record per data manager
// of the table's column set, keyed "*1", "*2", ... in key-text order.
#pragma once

#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// getdminfo.
void add_dminfo_methods(TableClass& cls);

}  // namespace tessaryl::python
