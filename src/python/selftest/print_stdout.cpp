/*
 * Sends report text to file descriptor 1 behind Python's own buffered output, and turns native
 * paths into Python strings.
 */
#include "core/selftest/console.hpp"
#include "python/selftest/selftest_functions.hpp"

namespace py = pybind11;

namespace tessaryl::python {

void print_stdout(std::string_view text) {
  try {
    py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none()) out.attr("flush")();
  } catch (const py::error_already_set&) {
    // No usable sys.stdout: nothing of Python's is waiting to come first.
  }
  // Released only after the flush, because the calls above touch Python objects and need the lock.
  py::gil_scoped_release nogil;
  (void)selftest::write_stdout(text);
}

py::str path_str(const std::string& path) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

}  // namespace tessaryl::python
