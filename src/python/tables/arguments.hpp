// Checks of the Python arguments of the table utilities: each names the
// parameter in its TypeError. Call with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace tessaryl::python {

// The text of a str argument.
std::string str_arg(pybind11::handle value, const char* name);
// A Python int that fits a signed 64-bit integer (bool counts as an int).
std::int64_t int64_arg(pybind11::handle value, const char* name);
// A Python bool (exactly True or False).
bool bool_arg(pybind11::handle value, const char* name);
// A dict (or a subclass), or None when `allow_none`.
void require_dict(pybind11::handle value, const char* name, bool allow_none);

}  // namespace tessaryl::python
