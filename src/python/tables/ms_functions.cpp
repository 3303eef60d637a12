/*
 * Turns Python arguments into core types, has the core build a description or write a table, and
 * hands back a dict, a list or an open table. The two creation functions share one route: resolve
 * the directory, assemble a TableDesc, let `dminfo` adjust it, create the table, then reopen it
 * through open_table. The imaging-column functions instead open an existing table and call a
 * method of its Python object. Core failures arrive as Result values that unwrap raises as Python
 * errors, so unwrap needs the interpreter lock.
 */
#include "python/tables/ms_functions.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ms/create_ms.hpp"
#include "core/ms/dm_choice.hpp"
#include "core/ms/schema.hpp"
#include "core/table/table.hpp"
#include "python/tables/descriptions.hpp"
#include "python/errors.hpp"
#include "python/tables/open_table.hpp"
#include "python/to_record.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

namespace fs = std::filesystem;
using tabledesc::TableDesc;

constexpr std::string_view kTablePrefix = "Table: ";

template <class T>
T unwrap(Result<T, ms::MsError> r) {
  // Must not return for an error: the next line takes the value unconditionally.
  if (!r) raise_ms_error(r.error());
  return std::move(r).value();
}

void unwrap(Result<void, ms::MsError> r) {
  if (!r) raise_ms_error(r.error());
}

// A table name argument: a str, or None when `none_ok`.
std::optional<std::string> name_arg(py::handle name, bool none_ok) {
  // With `none_ok` false, None falls through to the str check and raises TypeError, so such
  // callers may dereference the result directly.
  if (none_ok && name.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(name)) {
    raise(PyErrorKind::Type, std::string("name must be a str") + (none_ok ? " or None" : ""));
  }
  return utf8_of(name);
}

// The directory the factory `table` would open for `path`: without a
// leading "Table: ", "parent::sub" as the subtable directory, absolute.
fs::path table_dir(std::string text) {
  if (text.starts_with(kTablePrefix)) text.erase(0, kTablePrefix.size());
  // Splits at the first "::" as open_or_create does, so the directory written is the one reopened:
  // "/d/a.ms::ANTENNA" gives /d/a.ms/ANTENNA.
  if (const std::size_t split = text.find("::"); split != std::string::npos) {
    return table::absolute_dir(text.substr(0, split)) / text.substr(split + 2);
  }
  return table::absolute_dir(text);
}

void apply_dminfo_arg(TableDesc& desc, py::handle dminfo) {
  if (dminfo.is_none()) return;
  if (!py::isinstance<py::dict>(dminfo)) raise(PyErrorKind::Type, "dminfo must be a dict");
  unwrap(ms::apply_dm_choice(desc, dict_to_table_record(dminfo)));
}

py::dict schema_dict(py::handle name, ms::Flavour flavour) {
  const std::optional<std::string> n = name_arg(name, true);
  // The view points into `n`, which therefore has to outlive this call.
  const TableDesc desc = unwrap(ms::schema_desc(
      ms::ms_table_name(n ? std::optional<std::string_view>(*n) : std::nullopt), flavour));
  return desc_to_pydict(desc, std::nullopt);
}

// Opens the table just made, for writing, as the factory does.
py::object open_created(py::handle path) {
  // A None description makes open_table open rather than create, so the row count 0 is ignored;
  // None lock options select the default mode.
  return py::cast(open_table(path, py::none(), 0, false, py::none()));
}

py::object default_ms(py::handle path, py::handle tabdesc, py::handle dminfo) {
  const fs::path dir = table_dir(path_string(path));
  TableDesc desc = unwrap(ms::required_ms_desc());
  if (!tabdesc.is_none()) {
    if (!py::isinstance<py::dict>(tabdesc)) raise(PyErrorKind::Value, "tabdesc must be a dict");
    unwrap(ms::merge_columns(desc, dict_to_table_record(tabdesc)));
  }
  // Runs after the merge, so the data manager choice is applied to the final set of columns.
  apply_dminfo_arg(desc, dminfo);
  // The lock is released only inside the lambda and is held again when it returns, before unwrap
  // may raise. `desc` is moved from here and must not be used afterwards.
  unwrap([&] {
    py::gil_scoped_release nogil;
    return ms::create_ms(dir, std::move(desc));
  }());
  // Passes the caller's path, not `dir`, so the handle of a subtable keeps its "parent::sub" name.
  return open_created(path);
}

py::object default_ms_subtable(py::handle name, py::handle path, py::handle tabdesc,
                               py::handle dminfo) {
  // Checked even when `tabdesc` is given, although the name then plays no part in the description.
  const std::string n = *name_arg(name, false);
  const fs::path dir = table_dir(path_string(path));
  TableDesc desc;
  if (tabdesc.is_none()) {
    desc = unwrap(ms::required_ms_desc(n));
  } else {
    if (!py::isinstance<py::dict>(tabdesc)) raise(PyErrorKind::Type, "tabledesc must be a dict");
    // The given dict is the whole description; unlike in default_ms, no required columns are
    // merged in.
    auto parsed = TableDesc::from_desc_record(dict_to_table_record(tabdesc));
    if (!parsed) raise_ms_error(parsed.error());
    desc = std::move(parsed).value();
  }
  apply_dminfo_arg(desc, dminfo);
  unwrap([&] {
    py::gil_scoped_release nogil;
    return ms::create_table(dir, std::move(desc));
  }());
  return open_created(path);
}

py::list imaging_columns(py::handle msname, const char* method) {
  const py::object t = open_created(py::str(path_string(msname)));
  // Looked up by name at run time, so `method` must match a method bound on the table class.
  return t.attr(method)();
}

py::list add_imaging_columns(py::handle msname, bool ack) {
  py::list added = imaging_columns(msname, "add_imaging_columns_impl");
  // Printing starts once the columns are added, so an error raised by print leaves them in the
  // table. Python's own print respects a redirected sys.stdout.
  if (ack) {
    for (py::handle name : added) {
      py::module_::import("builtins").attr("print")("added column " + name.cast<std::string>());
    }
  }
  return added;
}

}  // namespace

void add_ms_functions(py::module_& tables) {
  tables.def(
      "required_ms_desc", [](py::handle name) { return schema_dict(name, ms::Flavour::Required); },
      py::arg("name") = py::none(),
      "required_ms_desc(name=None)\n--\n\n"
      "Return the description dict of the required columns of a MeasurementSet table: the main\n"
      "table for None or \"main\" (any letter case), else the subtable of that exact name.");
  tables.def(
      "complete_ms_desc", [](py::handle name) { return schema_dict(name, ms::Flavour::Complete); },
      py::arg("name") = py::none(),
      "complete_ms_desc(name=None)\n--\n\n"
      "Return the description dict of a MeasurementSet table with its required columns\n"
      "followed by the optional ones; names as for required_ms_desc.");
  // The parameters are plain handles, so pybind11 accepts any object and the functions' own checks
  // choose the error.
  tables.def("default_ms", &default_ms, py::arg("path"), py::arg("tabdesc") = py::none(),
             py::arg("dminfo") = py::none(),
             "default_ms(path, tabdesc=None, dminfo=None)\n--\n\n"
             "Create a MeasurementSet at `path` (nothing, an empty directory or a table, which it\n"
             "replaces whole): the main table with the required columns, replaced or extended by\n"
             "the columns of `tabdesc`, stored by the data managers `dminfo` chooses, MS_VERSION\n"
             "2.0 and the twelve standard subtables. Return the main table opened for writing.");
  tables.def("default_ms_subtable", &default_ms_subtable, py::arg("name"), py::arg("path"),
             py::arg("tabdesc") = py::none(), py::arg("dminfo") = py::none(),
             "default_ms_subtable(name, path, tabdesc=None, dminfo=None)\n--\n\n"
             "Create one table at `path` (nothing, an empty directory or a table, which it replaces\n"
             "whole) with the required description of MeasurementSet table `name`, or with\n"
             "`tabdesc` when given; return it opened for writing.");
  // noconvert makes `ack` take a real bool only: ack=1 or ack=None is a TypeError.
  tables.def("addImagingColumns", &add_imaging_columns, py::arg("msname"),
             py::arg("ack").noconvert() = true,
             "addImagingColumns(msname, ack=True)\n--\n\n"
             "Add whichever of MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT the MeasurementSet\n"
             "lacks; print \"added column {}\" for each when `ack`; return the names added.");
  tables.def(
      "removeImagingColumns",
      [](py::handle msname) { return imaging_columns(msname, "remove_imaging_columns_impl"); },
      py::arg("msname"),
      "removeImagingColumns(msname)\n--\n\n"
      "Remove whichever of MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT the MeasurementSet\n"
      "has; return the names removed.");
}

}  // namespace tessaryl::python
