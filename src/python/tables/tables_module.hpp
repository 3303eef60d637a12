// The submodules of tessaryl: `tables` (the table class and its factory) and
// the empty homes of `quanta`, `measures` and `images`.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace tessaryl::python {

// Builds the submodule `tables`, attaches it to `parent` and enters it in
// sys.modules as "tessaryl.tables".
void add_tables_submodule(pybind11::module_& parent);

// A new module named `name`, attached to `parent` under that name and entered
// in sys.modules as "tessaryl.{name}".
pybind11::module_ add_submodule(pybind11::module_& parent, std::string_view name);

}  // namespace tessaryl::python
