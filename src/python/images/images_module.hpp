// The images submodule: the classes `image` (an open image table or FITS
// file) and `coordinates` (a copy of an image's coordinate system). Call
// with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

namespace tessaryl::python {

// Builds the submodule, attaches it to `parent` and enters it in
// sys.modules as "tessaryl.images".
void add_images_submodule(pybind11::module_& parent);

}  // namespace tessaryl::python
