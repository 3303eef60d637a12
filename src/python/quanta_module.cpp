/*
 * Hands the quanta submodule's creation to add_submodule, passing only its name.
 */
#include "quanta_module.hpp"

#include "tables_module.hpp"

namespace tessaryl::python {
void add_quanta_submodule(pybind11::module_& parent) { add_submodule(parent, "quanta"); }
}  // namespace tessaryl::python
