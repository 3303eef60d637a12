// Table and column keywords, and the subtables they name.
#pragma once

#include <pybind11/pybind11.h>

#include "core/record/value.hpp"
#include "python/tables/table_handle.hpp"

namespace tessaryl::python {

// A value to store as a keyword or cell: a `table` object, or a str starting
// with "Table:" (the rest stripped of white space), becomes a subtable
// reference; anything else converts as pyobject_to_record does.
record::RecordValue keyword_value(pybind11::handle value);

// getkeyword, getkeywords, getcolkeywords, putkeyword, putkeywords,
// removekeyword, putcolkeyword, putcolkeywords, removecolkeyword,
// getsubtables, setmaxcachesize.
void add_keyword_methods(TableClass& cls);

}  // namespace tessaryl::python
