// The module functions numpy_dtype and value_type: value-type names to NumPy
// dtype names and back.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaryl::python {

void add_dtype_functions(pybind11::module_& m);

}  // namespace tessaryl::python
