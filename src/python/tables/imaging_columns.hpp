#pragma once

#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// add_imaging_columns_impl, remove_imaging_columns_impl and channel_selection_rows.
void add_imaging_column_methods(TableClass& cls);

}  // namespace tessaryl::python
