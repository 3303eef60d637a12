// The Python class Quantity of the quanta submodule: one core Quantity with
// its text forms, arithmetic and methods. Call with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "core/quanta/unit.hpp"
#include "python/errors.hpp"

namespace tessaryl::python {

// Adds the class to `quanta` (the first attribute of the submodule).
void add_quantity_class(pybind11::module_& quanta);

// A new Python instance holding `q`.
pybind11::object make_quantity(quanta::Quantity q);

// The core quantity of an instance, or nullptr when `obj` is not one.
const quanta::Quantity* as_quantity(pybind11::handle obj);

// --- Shared by the quanta and measures bindings -------------------------------
// The name of obj's type.
std::string type_name(pybind11::handle obj);
// The core quantity of an instance, or TypeError in the binding layer's
// words ("'{type}' object cannot be cast as 'Quantity'").
const quanta::Quantity& expect_quantity(pybind11::handle obj);
// The value of a quantity-core result, or RuntimeError with its message.
template <class T>
T value_or_raise(Result<T, std::string> r) {
  if (!r) raise(PyErrorKind::Runtime, r.error());
  return std::move(r).value();
}
// The float conversion of `obj` (float, int or __float__), or nothing (and
// no pending error).
std::optional<double> float_of(pybind11::handle obj);

}  // namespace tessaryl::python
