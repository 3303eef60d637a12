/*
 * Binds tablefromascii, which builds a table from a text file and hands back a handle on it. The
 * Python arguments are turned into C++ values first. The import and the opening then each run with
 * the interpreter lock released, and each result is looked at once the lock is back.
 */
#include "python/tables/ascii_import.hpp"

#include <memory>
#include <string>

#include "core/tableutil/ascii_import.hpp"
#include "python/errors.hpp"
#include "python/tables/open_table.hpp"
#include "python/tables/table_handle.hpp"
#include "python/tables/arguments.hpp"

namespace py = pybind11;

namespace tessaryl::python {
namespace {

std::shared_ptr<TableHandle> tablefromascii(py::handle path, py::handle ascii_file,
                                            py::handle ack) {
  const std::string table_path = path_string(path);
  const std::string file = path_string(ascii_file);
  (void)bool_arg(ack, "ack");
  // Built from None because the function takes no lock argument, and before the import, while the
  // interpreter lock is still held.
  const lockfile::LockOptions options = parse_lock_options(py::none());
  // The table is complete on disk (or absent) before it is opened.
  auto made = [&] {
    py::gil_scoped_release nogil;
    return tableutil::import_ascii(table_path, file);
  }();
  // A failed import ends the call here, so the open below runs only after an import that
  // succeeded.
  if (!made) raise_util_error(made.error());
  auto opened = [&] {
    py::gil_scoped_release nogil;
    return open_or_create(table_path, std::nullopt, 0, true, options);
  }();
  if (!opened) raise(PyErrorKind::Runtime, opened.error());
  return std::move(opened).value();
}

}  // namespace

void add_ascii_import(py::module_& tables) {
  tables.def("tablefromascii", &tablefromascii, py::arg("path"), py::arg("ascii_file"),
             py::arg("ack") = true,
             "tablefromascii(path, ascii_file, ack=True)\n--\n\n"
             "Create the table `path` from the text file `ascii_file`: a line of column\n"
             "names, a line of type letters (D double, R float, I int, X dcomplex as two\n"
             "tokens, S string), then one line per row. Every value is checked before\n"
             "anything is written; a failure leaves nothing at `path`. Returns the table\n"
             "open for writing.");
}

}  // namespace tessaryl::python
