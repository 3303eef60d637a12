/*
 * Adds a submodule named measures to the parent, with nothing registered in it here.
 */
#include "measures_module.hpp"

#include "tables_module.hpp"

namespace tessaryl::python {
void add_measures_submodule(pybind11::module_& parent) { add_submodule(parent, "measures"); }
}  // namespace tessaryl::python
