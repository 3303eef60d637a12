// tablefromascii: a new table from a whitespace-separated text file, returned
// open for writing.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaryl::python {

void add_ascii_import(pybind11::module_& tables);

}  // namespace tessaryl::python
