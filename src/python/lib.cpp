// The module entry of tessaryl: builds the module body.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(tessaryl, m) {
  m.doc() = "Fast, safe access to radio-astronomy tables (MeasurementSets and image tables).";
  m.attr("__version__") = "3.8.27";
}
