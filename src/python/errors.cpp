/*
 * Carries errors across the border between C++ and Python. The raise_* functions choose an
 * exception kind and pass the message to raise(), which does the throwing; python_error_text()
 * works the other way and renders a caught Python exception as text.
 */
#include "python/errors.hpp"

#include <stdexcept>

#include "core/images/image_error.hpp"

namespace py = pybind11;

namespace tessaryl::python {

void raise(PyErrorKind kind, std::string_view message) {
  // A string_view need not end in a null character, which c_str() below guarantees.
  const std::string m(message);
  switch (kind) {
    case PyErrorKind::Value:
      throw py::value_error(m);
    case PyErrorKind::Key:
      throw py::key_error(m);
    case PyErrorKind::Type:
      throw py::type_error(m);
    case PyErrorKind::Index:
      throw py::index_error(m);
    case PyErrorKind::Attribute:
      throw py::attribute_error(m);
    case PyErrorKind::Overflow:
      // pybind11 has no OverflowError of its own: set it and carry it.
      PyErr_SetString(PyExc_OverflowError, m.c_str());
      throw py::error_already_set();
    // Leaves the switch for the throw at the end, so control cannot run off the end of this
    // noreturn function.
    case PyErrorKind::Runtime:
      break;
  }
  // pybind11 translates std::runtime_error into RuntimeError.
  throw std::runtime_error(m);
}

void raise_ms_error(const ms::MsError& error) { raise(PyErrorKind::Value, error.message()); }
void raise_taql(const taql::TaqlError& error) { raise(PyErrorKind::Runtime, error.message()); }
void raise_image_error(const images::ImageError& error) {
  raise(error.kind() == images::ImageError::Kind::BadShape ? PyErrorKind::Value
                                                           : PyErrorKind::Runtime,
        error.message());
}
void raise_util_error(const tableutil::UtilError& error) {
  using Kind = tableutil::UtilError::Kind;
  switch (error.kind) {
    case Kind::NoTable:
    case Kind::Invalid:
      raise(PyErrorKind::Value, error.message());
    case Kind::Exists:
    case Kind::Io:
      break;
  }
  raise(PyErrorKind::Runtime, error.message());
}

// Both steps can run Python code that raises in turn. The fallback set beforehand then stays, so a
// ValueError whose __str__ fails reads "ValueError: <exception str() failed>".
std::string python_error_text(const py::error_already_set& e) {
  std::string type = "Exception";
  try {
    type = py::str(e.type().attr("__qualname__")).cast<std::string>();
  } catch (const py::error_already_set&) {
  }
  std::string message = "<exception str() failed>";
  try {
    message = py::str(e.value()).cast<std::string>();
  } catch (const py::error_already_set&) {
  }
  return type + ": " + message;
}

}  // namespace tessaryl::python
