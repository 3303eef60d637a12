/*
 * Registers no class: make_quantity yields None and as_quantity recognises no object.
 */
#include "quantity_class.hpp"

namespace tessaryl::python {
void add_quantity_class(pybind11::module_&) {}
pybind11::object make_quantity(quanta::Quantity) { return pybind11::none(); }
const quanta::Quantity* as_quantity(pybind11::handle) { return nullptr; }
}  // namespace tessaryl::python
