/*
 * Builds the images submodule: attaches it to the parent first, then registers the image and
 * coordinates classes on it.
 */
#include "python/images/images_module.hpp"

#include "python/tables/tables_module.hpp"
#include "python/images/image_objects.hpp"

namespace py = pybind11;

namespace tessaryl::python {

void add_images_submodule(py::module_& parent) {
  py::module_ images = add_submodule(parent, "images");
  add_image_class(images);
  add_coordinates_class(images);
}

}  // namespace tessaryl::python
