// The Python class Quantity of the quanta submodule: one core Quantity with
// its text forms, arithmetic and methods. Call with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include "core/quanta/unit.hpp"

namespace tessaryl::python {

// Adds the class to `quanta` (the first attribute of the submodule).
void add_quantity_class(pybind11::module_& quanta);

// A new Python instance holding `q`.
pybind11::object make_quantity(quanta::Quantity q);

// The core quantity of an instance, or nullptr when `obj` is not one.
const quanta::Quantity* as_quantity(pybind11::handle obj);

}  // namespace tessaryl::python
