#include "tables_module.hpp"

#include <string>

#include "ascii_export.hpp"
#include "cell_reads.hpp"
#include "cell_writes.hpp"
#include "imaging_columns.hpp"
#include "slice_writes.hpp"
#include "column_edits.hpp"
#include "column_reads.hpp"
#include "descriptions.hpp"
#include "dminfo.hpp"
#include "keywords.hpp"
#include "locking.hpp"
#include "open_table.hpp"
#include "row_edits.hpp"
#include "table_handle.hpp"
#include "tables/ascii_import.hpp"
#include "tables/descriptor_builders.hpp"
#include "tables/directory_utils.hpp"

namespace py = pybind11;

namespace tessaryl::python {

py::module_ add_submodule(py::module_& parent, std::string_view name) {
  const std::string n(name);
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
  add_copy_method(cls);

  // The factory replaces the class under the name "table"; the class stays
  // alive (for the life of the process) as the type of the handles.
  static py::object* const table_type = new py::object(tables.attr("table"));
  (void)table_type;
  py::delattr(tables, "table");
  add_table_factory(tables);
  tables.attr("table").attr("__module__") = "tessaryl.tables";
  add_descriptor_builders(tables);
  add_directory_utils(tables);
  add_ascii_import(tables);

  parent.attr("tables") = tables;
  py::module_::import("sys").attr("modules")["tessaryl.tables"] = tables;
}

}  // namespace tessaryl::python
