// The MeasurementSet functions of the tables submodule: required_ms_desc,
// complete_ms_desc, default_ms, default_ms_subtable, addImagingColumns and
// removeImagingColumns. Call with the interpreter lock held; creation runs
// with it released.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaryl::python {

void add_ms_functions(pybind11::module_& tables);

}  // namespace tessaryl::python
