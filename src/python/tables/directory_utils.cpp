/*
 * Lets Python test for, delete and copy table directories. Each function first turns its Python
 * arguments into C++ values, then calls tableutil without the interpreter lock, and takes the lock
 * back before it raises an error. The function tablecopy and the method copy share the option
 * checks and run_copy. The method differs in its source: it first offers a query result the chance
 * to be written directly, and otherwise copies from the directory its name leads to.
 */
#include "python/tables/directory_utils.hpp"

#include <string>

#include "core/tableutil/table_copy.hpp"
#include "core/tableutil/table_delete.hpp"
#include "core/tableutil/table_dir.hpp"
#include "python/errors.hpp"
#include "python/tables/arguments.hpp"
#include "python/tables/open_table.hpp"
#include "python/taql/result_tables.hpp"

namespace py = pybind11;

namespace tessaryl::python {
namespace {

// The path becomes a C++ string before the lock is released, since Python objects may not be
// touched after that.
bool tableexists(py::handle name) {
  const std::string path = path_string(name);
  py::gil_scoped_release nogil;
  return tableutil::looks_like_table(path);
}

// The two flags are checked to be bools and then dropped, so neither changes what is deleted.
void tabledelete(py::handle tablename, py::handle checksubtables, py::handle ack) {
  const std::string path = path_string(tablename);
  (void)bool_arg(checksubtables, "checksubtables");
  (void)bool_arg(ack, "ack");
  // The lambda bounds the release: the lock is held again when it returns, which raising the
  // Python exception below needs.
  auto r = [&] {
    py::gil_scoped_release nogil;
    return tableutil::delete_table(path);
  }();
  if (!r) raise_util_error(r.error());
}

// The options that change nothing (a copy always holds the data) are still
// checked for their types.
void check_copy_options(py::handle valuecopy, py::handle endian, py::handle memorytable,
                        py::handle copynorows) {
  (void)bool_arg(valuecopy, "valuecopy");
  (void)str_arg(endian, "_endian");
  (void)bool_arg(memorytable, "_memorytable");
  (void)bool_arg(copynorows, "_copynorows");
}

// Takes C++ strings so that nothing of Python is used during the copy. The error is raised after
// the lambda, with the lock held again.
void run_copy(const std::string& from, const std::string& to, bool deep) {
  auto r = [&] {
    py::gil_scoped_release nogil;
    return tableutil::copy_table(from, to, deep);
  }();
  if (!r) raise_util_error(r.error());
}

// All arguments are converted before the file work starts, so a wrong type fails with nothing
// copied. The parameter dminfo is accepted but neither read nor checked.
void tablecopy(py::handle tablename, py::handle newtablename, py::handle deep, py::handle valuecopy,
               py::handle /*dminfo*/, py::handle endian, py::handle memorytable,
               py::handle copynorows) {
  const std::string from = path_string(tablename);
  const std::string to = path_string(newtablename);
  const bool is_deep = bool_arg(deep, "deep");
  check_copy_options(valuecopy, endian, memorytable, copynorows);
  run_copy(from, to, is_deep);
}

// Takes the Python object itself because both the C++ handle and the Python method name() are
// needed from it. The options are checked before copy_deferred, so a bad one raises before a query
// result is written.
void copy_method(py::object self, py::handle new_table_name, py::handle deep, py::handle valuecopy,
                 py::handle /*dminfo*/, py::handle endian, py::handle memorytable,
                 py::handle copynorows) {
  const std::string to = path_string(new_table_name);
  const bool is_deep = bool_arg(deep, "deep");
  check_copy_options(valuecopy, endian, memorytable, copynorows);
  // A query result not yet written is written straight into the copy.
  if (copy_deferred(self.cast<TableHandle&>(), to)) return;
  // Reached only when copy_deferred reports that it did not do the copy. The name is asked for
  // through Python, so a subclass that overrides name() is followed.
  std::string from = py::str(self.attr("name")()).cast<std::string>();
  // A subtable handle is named "parent::SUB"; its directory is parent/SUB.
  if (const std::size_t split = from.find("::"); split != std::string::npos) {
    // Adding 2 skips both colons: "obs.ms::ANTENNA" becomes "obs.ms/ANTENNA".
    from = from.substr(0, split) + "/" + from.substr(split + 2);
  }
  run_copy(from, to, is_deep);
}

}  // namespace

void add_directory_utils(py::module_& tables) {
  using py::arg;
  tables.def("tableexists", &tableexists, arg("name"),
             "tableexists(name)\n--\n\n"
             "True when `name` is a directory holding a regular file table.dat.");
  tables.def("tabledelete", &tabledelete, arg("tablename"), arg("checksubtables") = false,
             arg("ack") = true,
             "tabledelete(tablename, checksubtables=False, ack=True)\n--\n\n"
             "Delete the table directory `tablename`. Only a table is removed: a path\n"
             "that is not a directory holding table.dat (a plain directory, a file, a\n"
             "symbolic link) raises ValueError and nothing is touched.");
  // The defaults go through check_copy_options like given values, so each must have the type
  // tested there. That is why _endian defaults to a str, while dminfo, which is not looked at, can
  // be None.
  tables.def("tablecopy", &tablecopy, arg("tablename"), arg("newtablename"), arg("deep") = false,
             arg("valuecopy") = false, arg("dminfo") = py::none(), arg("_endian") = "default",
             arg("_memorytable") = false, arg("_copynorows") = false,
             "tablecopy(tablename, newtablename, deep=False, valuecopy=False, dminfo=None, "
             "_endian=\"default\", _memorytable=False, _copynorows=False)\n--\n\n"
             "Copy the table directory as it is on disk to `newtablename`, which must not\n"
             "exist or be an empty directory. With `deep`, subtables referenced from the\n"
             "keywords and reached through links inside the table are copied as well. The\n"
             "copy appears whole or not at all, and holds each table as one committed\n"
             "state: it waits, as an open does, while another process holds the write lock\n"
             "or another thread flushes.");
}

// The argument list begins after self, which pybind11 adds for a method.
void add_copy_method(TableClass& cls) {
  using py::arg;
  cls.def("copy", &copy_method, arg("new_table_name"), arg("deep") = false,
          arg("valuecopy") = false, arg("dminfo") = py::none(), arg("_endian") = "default",
          arg("_memorytable") = false, arg("_copynorows") = false,
          "copy(self, new_table_name, deep=False, valuecopy=False, dminfo=None, "
          "_endian=\"default\", _memorytable=False, _copynorows=False)\n--\n\n"
          "Copy this table as it is on disk (nothing is flushed) to `new_table_name`;\n"
          "see tablecopy.");
}

}  // namespace tessaryl::python
