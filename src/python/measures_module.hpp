// Builds the measures submodule of the module and enters it as "tessaryl.measures".
#pragma once

#include <pybind11/pybind11.h>

namespace tessaryl::python {

void add_measures_submodule(pybind11::module_& parent);

}  // namespace tessaryl::python
