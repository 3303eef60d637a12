// The module functions run_tests and run_benchmark, which exercise an
// installation from Python exactly as a user script would.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace tessaryl::python {

// Adds run_tests() to the top-level module.
void add_run_tests(pybind11::module_& m);
// Adds run_benchmark(peer=None) to the top-level module.
void add_run_benchmark(pybind11::module_& m);

// Writes `text` straight to file descriptor 1, after flushing Python's
// sys.stdout so that what Python printed before comes first. Write errors
// (a closed descriptor, a broken pipe) are dropped: the output is a report,
// not a result. Call with the interpreter lock held; it is released around
// the write.
void print_stdout(std::string_view text);

// A directory path as a Python str, decoded as os.fsdecode does.
pybind11::str path_str(const std::string& path);

}  // namespace tessaryl::python
