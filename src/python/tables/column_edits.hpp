// Adding and removing columns of a table opened for writing: addcols,
// removecols and removecol. They edit the description of the directory's
// shared backing and mark it dirty; the next flush writes the change.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// What addcols does: appends the columns of `coldesc` (a maketabdesc,
// make*desc or getcoldesc dict) with the storage managers chosen by `dminfo`
// (None, or a getdminfo-style dict); all columns or, on any error, none.
void add_columns(TableHandle& h, const pybind11::dict& coldesc,
                 const pybind11::object& dminfo = pybind11::none());

// What removecols does: removes the named columns, each once; KeyError
// "no such column: {}" for the first missing name, and then nothing is
// removed.
void remove_columns(TableHandle& h, const std::vector<std::string>& names);

// addcols, removecols and removecol.
void add_column_edit_methods(TableClass& cls);

}  // namespace tessaryl::python
