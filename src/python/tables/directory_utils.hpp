// The table directory utilities of the tables submodule (tableexists,
// tabledelete, tablecopy) and the table method copy. They see what is on
// disk: nothing is flushed and no table lock is taken. The file work runs
// with the interpreter lock released.
#pragma once

#include <pybind11/pybind11.h>

#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

void add_directory_utils(pybind11::module_& tables);

// The method copy(new_table_name, deep=False, ...).
void add_copy_method(TableClass& cls);

}  // namespace tessaryl::python
