/*
 * Builds Python modules in memory and publishes each twice, as an attribute of its parent and as a
 * sys.modules entry, so that both attribute access and import find it. The tables module is filled
 * by helpers that each add one group of methods or functions, and the order of those calls matters
 * where a name is taken over.
 */
#include "python/tables/tables_module.hpp"

#include <string>

#include "python/tables/ascii_export.hpp"
#include "python/tables/ascii_import.hpp"
#include "python/tables/cell_reads.hpp"
#include "python/tables/cell_writes.hpp"
#include "python/tables/column_edits.hpp"
#include "python/tables/column_reads.hpp"
#include "python/tables/descriptions.hpp"
#include "python/tables/descriptor_builders.hpp"
#include "python/tables/directory_utils.hpp"
#include "python/tables/dminfo.hpp"
#include "python/tables/imaging_columns.hpp"
#include "python/tables/keywords.hpp"
#include "python/tables/locking.hpp"
#include "python/tables/ms_functions.hpp"
#include "python/tables/open_table.hpp"
#include "python/tables/row_edits.hpp"
#include "python/tables/slice_writes.hpp"
#include "python/tables/table_handle.hpp"
#include "python/taql/entry_points.hpp"

namespace py = pybind11;

namespace tessaryl::python {

py::module_ add_submodule(py::module_& parent, std::string_view name) {
  // A string_view need not end in a null byte, which the C API and attr() rely on, hence the copy.
  const std::string n(name);
  // PyModule_New returns a new reference, so it is stolen; null means a Python error is already
  // set.
  auto sub = py::reinterpret_steal<py::module_>(PyModule_New(n.c_str()));
  if (!sub) throw py::error_already_set();
  parent.attr(n.c_str()) = sub;
  py::module_::import("sys").attr("modules")[py::str("tessaryl." + n)] = sub;
  return sub;
}

void add_tables_submodule(py::module_& parent) {
  auto tables = py::reinterpret_steal<py::module_>(PyModule_New("tables"));
  if (!tables) throw py::error_already_set();

  // The class, in the order of its method table; the methods of each group
  // are defined next to what they do.
  TableClass cls(tables, "table");
  add_handle_methods(cls);
  add_lock_methods(cls);
  add_description_methods(cls);
  add_keyword_methods(cls);
  add_dminfo_methods(cls);
  add_column_edit_methods(cls);
  add_column_read_methods(cls);
  add_cell_read_methods(cls);
  add_cell_write_methods(cls);
  add_row_edit_methods(cls);
  add_slice_write_methods(cls);
  add_ascii_export_methods(cls);
  add_imaging_column_methods(cls);
  add_taql_methods(cls);
  add_copy_method(cls);

  // The factory replaces the class under the name "table"; the class stays
  // alive (for the life of the process) as the type of the handles.
  static py::object* const table_type = new py::object(tables.attr("table"));
  (void)table_type;
  // Must follow the capture above, which looks the class up by this name.
  py::delattr(tables, "table");
  add_table_factory(tables);
  add_ms_functions(tables);
  add_taql_functions(tables);
  // Runs after the factories, since each name must exist by now; "table" here is the factory, not
  // the class.
  for (const char* name : {"table", "taql", "default_ms", "default_ms_subtable"})
    tables.attr(name).attr("__module__") = "tessaryl.tables";
  add_descriptor_builders(tables);
  add_directory_utils(tables);
  add_ascii_import(tables);

  // Published last, so an exception above leaves no half-filled module on the parent or in
  // sys.modules.
  parent.attr("tables") = tables;
  py::module_::import("sys").attr("modules")["tessaryl.tables"] = tables;
}

}  // namespace tessaryl::python
