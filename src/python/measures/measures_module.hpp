// The measures submodule: the class `measures` (a measures server holding one
// frame) and the function `is_measure`. Measures cross the boundary as dicts
// {"type", "refer", "m0", "m1"[, "m2"]}. Call with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaryl::python {

// Builds the submodule, attaches it to `parent` and enters it in sys.modules
// as "tessaryl.measures". Needs the quanta submodule's Quantity class.
void add_measures_submodule(pybind11::module_& parent);

}  // namespace tessaryl::python
