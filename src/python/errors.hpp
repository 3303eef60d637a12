// The one place where Python exceptions are made. Every binding raises
// through these functions; error values of the core become RuntimeError with
// their message. Call with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "core/images/image_error.hpp"
#include "core/ms/ms_error.hpp"
#include "core/tableutil/util_error.hpp"
#include "core/taql/error.hpp"

namespace tessaryl::python {

enum class PyErrorKind { Runtime, Value, Key, Type, Overflow, Index, Attribute };

// Throws the pybind11 exception of `kind` with `message`; the binding layer
// turns it into the Python exception when the call returns to Python. Every
// kind but Overflow builds no Python object, so it may be thrown with the
// interpreter lock released; Overflow needs the lock.
[[noreturn]] void raise(PyErrorKind kind, std::string_view message);

// RuntimeError with the message of any core error value (`.message()`).
template <class E>
[[noreturn]] void raise_error(const E& error) {
  raise(PyErrorKind::Runtime, error.message());
}

// ValueError with the message of a MeasurementSet schema or creation error.
[[noreturn]] void raise_ms_error(const ms::MsError& error);

// The exception of a TaQL error: RuntimeError with its message, every kind.
[[noreturn]] void raise_taql(const taql::TaqlError& error);
// An error of the images layer: ValueError for an absurd image shape,
// RuntimeError with the message for every other kind.
[[noreturn]] void raise_image_error(const images::ImageError& error);
// ValueError for a path that is not a table and for unusable arguments or
// input files, RuntimeError for an occupied destination and file-system
// failures.
[[noreturn]] void raise_util_error(const tableutil::UtilError& error);

// The text of a Python exception as "{qualified type name}: {message}"
// ("<exception str() failed>" after the colon when the message cannot be
// rendered): how a conversion's Python error reads inside a RuntimeError.
std::string python_error_text(const pybind11::error_already_set& e);

}  // namespace tessaryl::python
