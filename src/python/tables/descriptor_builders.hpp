// The descriptor builders of the tables submodule: makescacoldesc,
// makearrcoldesc, makecoldesc, maketabdesc and makedminfo. They build plain
// dicts in the descriptor-dict layout, touch no file and keep no state; they
// run under the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tessaryl::python {

// The value-type name of a sample value ("boolean", "int", "double",
// "dcomplex", "string", "record"); TypeError "Value type could not be
// derived for {repr}" otherwise.
std::string value_type_name(pybind11::handle value);

// Adds the five builders to the tables submodule.
void add_descriptor_builders(pybind11::module_& tables);

}  // namespace tessaryl::python
