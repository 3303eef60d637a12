#include "python/pickling.hpp"

#include <string>

namespace py = pybind11;

namespace tessaryl::python {

// A bound function pickles as getattr(its __self__, its name), and the
// __self__ of a function made by the binding layer is a capsule holding its
// record. The capsule type gets a reducer that turns the capsules of this
// module's functions into an import of the module holding the function, so
// the pair unpickles as getattr(module, name): the same object. Capsules of
// other modules keep the usual "cannot pickle" error.
void make_functions_picklable(py::module_& root) {
  py::dict owners;
  const py::object builtin_function = py::module_::import("types").attr("BuiltinFunctionType");
  py::object capsule_type = py::none();
  auto collect = [&](const py::module_& module, const std::string& qualified) {
    for (const py::handle name : py::reinterpret_steal<py::list>(PyObject_Dir(module.ptr()))) {
      py::object f = module.attr(name);
      if (!py::isinstance(f, builtin_function) || !py::hasattr(f, "__self__")) continue;
      py::object self = f.attr("__self__");
      if (!PyCapsule_CheckExact(self.ptr())) continue;
      capsule_type = py::type::of(self);
      owners[self] = py::str(qualified);
    }
  };
  collect(root, "tessaryl");
  for (const char* sub : {"tables", "quanta", "measures", "images"}) {
    if (py::hasattr(root, sub)) collect(root.attr(sub), std::string("tessaryl.") + sub);
  }
  if (capsule_type.is_none()) return;

  const py::object import_module = py::module_::import("importlib").attr("import_module");
  py::cpp_function reduce([owners, import_module](py::handle capsule) -> py::object {
    if (!owners.contains(capsule)) throw py::type_error("cannot pickle 'PyCapsule' object");
    return py::make_tuple(import_module, py::make_tuple(owners[capsule]));
  });
  py::module_::import("copyreg").attr("pickle")(capsule_type, reduce);
}

}  // namespace tessaryl::python
