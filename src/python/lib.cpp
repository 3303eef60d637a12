// The module entry of tessaryl: builds the module body in its fixed order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/dtype_names.hpp"
#include "python/images/images_module.hpp"
#include "python/measures/measures_module.hpp"
#include "python/pickling.hpp"
#include "python/quanta/quanta_module.hpp"
#include "python/selftest/selftest_functions.hpp"
#include "python/tables/tables_module.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tessaryl, m) {
  // Docstrings begin with their own text signature, from which Python derives
  // __text_signature__ and inspect.signature.
  py::options options;
  options.disable_function_signatures();

  // NumPy's C API is looked up once, into a function-local static whose
  // first use imports NumPy, which lets go of the interpreter lock. Looked
  // up lazily, two threads making their first arrays at once deadlock: one
  // waits for the static holding the interpreter lock, the other for the
  // lock inside the import. Here the import runs under the import lock.
  py::detail::npy_api::get();

  m.doc() = "Fast, safe access to radio-astronomy tables (MeasurementSets and image tables).";
  m.attr("__version__") = "3.8.27";
  tessaryl::python::add_dtype_functions(m);
  tessaryl::python::add_tables_submodule(m);
  tessaryl::python::add_quanta_submodule(m);
  tessaryl::python::add_measures_submodule(m);
  tessaryl::python::add_images_submodule(m);
  tessaryl::python::add_run_tests(m);
  tessaryl::python::add_run_benchmark(m);
  tessaryl::python::make_functions_picklable(m);
}
