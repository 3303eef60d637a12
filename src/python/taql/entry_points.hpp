// The Python entry points of TaQL: the module functions `taql` and
// `_cleanup_scratch` of `tables`, and the table methods `taql`, `query`,
// `select`, `sort` and `select_run`. Thin: they gather the tables, run the
// engine and turn its result into a table object.
#pragma once

#include <pybind11/pybind11.h>

#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// Adds `taql` and `_cleanup_scratch` to the tables submodule and registers
// `_cleanup_scratch` with atexit.
void add_taql_functions(pybind11::module_& tables);

// Adds the TaQL methods to the table class.
void add_taql_methods(TableClass& cls);

}  // namespace tessaryl::python
