// Running a step that may wait (for a lock, a gate, another process) without
// the interpreter lock, from code that may or may not hold it.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace tessaryl::python {

// f() with the interpreter lock released when the calling thread holds it,
// taken back after; its result.
template <class F>
decltype(auto) without_gil(F&& f) {
  if (!PyGILState_Check()) return std::forward<F>(f)();
  pybind11::gil_scoped_release nogil;
  return std::forward<F>(f)();
}

}  // namespace tessaryl::python
