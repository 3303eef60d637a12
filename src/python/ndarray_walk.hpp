// Visiting the elements of a NumPy array in the row-major order of its
// logical indices, whatever its memory layout and strides.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

namespace tessaryl::python {

// Calls f(const char* element) for the first `n` elements of `a` in
// row-major order of their indices.
// REQUIRES: n <= a.size().
template <class F>
void for_first_elements(const pybind11::array& a, std::uint64_t n, F&& f) {
  if (n == 0) return;
  const pybind11::ssize_t nd = a.ndim();
  const char* p = static_cast<const char*>(a.data());
  std::vector<pybind11::ssize_t> index(static_cast<std::size_t>(nd), 0);
  for (std::uint64_t k = 0; k < n; ++k) {
    f(p);
    // Advance the last index, carrying into the slower axes.
    for (pybind11::ssize_t axis = nd - 1; axis >= 0; --axis) {
      auto& i = index[static_cast<std::size_t>(axis)];
      if (++i < a.shape(axis)) {
        p += a.strides(axis);
        break;
      }
      p -= a.strides(axis) * (i - 1);
      i = 0;
    }
  }
}

// Every element of `a`.
template <class F>
void for_each_element(const pybind11::array& a, F&& f) {
  for_first_elements(a, static_cast<std::uint64_t>(a.size()), std::forward<F>(f));
}

}  // namespace tessaryl::python
