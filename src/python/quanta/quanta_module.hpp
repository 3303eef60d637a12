// Builds the quanta submodule of the module and enters it as "tessaryl.quanta".
#pragma once

#include <pybind11/pybind11.h>

namespace tessaryl::python {

void add_quanta_submodule(pybind11::module_& parent);

}  // namespace tessaryl::python
