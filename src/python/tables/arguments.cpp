/*
 * Converts Python arguments to C++ values, or just checks them, and raises a Python exception on a
 * mismatch. Each checker tests the type first and hands a mismatch to one shared function that
 * does not return, so the conversion after it sees only the right type.
 */
#include "python/tables/arguments.hpp"

#include "python/errors.hpp"

namespace py = pybind11;

namespace tessaryl::python {
namespace {

std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

[[noreturn]] void wrong_type(py::handle value, const char* name, const char* wanted) {
  raise(PyErrorKind::Type,
        std::string("argument '") + name + "' must be " + wanted + ", not " + type_name(value));
}

}  // namespace

std::string str_arg(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) wrong_type(value, name, "str");
  return value.cast<std::string>();
}

std::int64_t int64_arg(py::handle value, const char* name) {
  if (!PyLong_Check(value.ptr())) wrong_type(value, name, "int");
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // Out of range, the call returns -1 with the flag set and no exception pending, so 2**63 is
  // caught here and not by the check below.
  if (overflow != 0) {
    raise(PyErrorKind::Overflow,
          std::string("argument '") + name + "' does not fit a signed 64-bit integer");
  }
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::int64_t>(v);
}

bool bool_arg(py::handle value, const char* name) {
  if (!PyBool_Check(value.ptr())) wrong_type(value, name, "bool");
  return value.ptr() == Py_True;
}

void require_dict(py::handle value, const char* name, bool allow_none) {
  if (allow_none && value.is_none()) return;
  if (!PyDict_Check(value.ptr())) wrong_type(value, name, allow_none ? "dict or None" : "dict");
}

}  // namespace tessaryl::python
