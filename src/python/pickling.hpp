// Module functions pickle by reference, as functions of pure-Python modules
// do: process-based schedulers ship the factory and its arguments to workers.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaryl::python {

// Makes every function of `root` and of its submodules picklable by
// reference (unpickling gives the same function object). Call once, after
// every submodule is attached.
void make_functions_picklable(pybind11::module_& root);

}  // namespace tessaryl::python
