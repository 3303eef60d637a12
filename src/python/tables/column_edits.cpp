#include "python/tables/column_edits.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/debug_text.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/tabledesc/stored_manager.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "python/errors.hpp"
#include "python/tables/row_edits.hpp"
#include "python/to_record.hpp"

namespace py = pybind11;

namespace tessaryl::python {

using tabledesc::ColumnDesc;

namespace {

constexpr std::array<std::string_view, 4> kDmTypes{"StandardStMan", "IncrementalStMan",
                                                   "TiledColumnStMan", "TiledShapeStMan"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ValueError "table is not writable" for a handle over a read-only table;
// checked before the arguments are looked at.
void require_writable(TableHandle& h) {
  const bool writable = h.with_inner(
      [](TableHandle::Inner& inner) { return std::holds_alternative<TableHandle::Write>(inner); });
  if (!writable) raise_not_writable();
}

// dict[key] through the dict's own item lookup; none when it fails (the
// error is cleared).
py::object fetch(const py::dict& d, const char* key) {
  PyObject* v = PyObject_GetItem(d.ptr(), py::str(key).ptr());
  if (!v) {
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(v);
}

// An entry of a dict as an optional str; absent, not a str or not readable
// all give none.
std::optional<std::string> optional_entry(const py::dict& d, const char* key) {
  if (!d.contains(key)) return std::nullopt;
  const py::object v = fetch(d, key);
  if (!v) return std::nullopt;
  return utf8_or_none(v);
}

// A str or a sequence of str as names. A str is refused unless `one_str`
// takes it as a one-name list.
std::vector<std::string> name_list(py::handle value, bool one_str) {
  if (PyUnicode_Check(value.ptr())) {
    if (one_str) return {value.cast<std::string>()};
    raise(PyErrorKind::Type, "cannot take a str as a sequence of str");
  }
  if (!PySequence_Check(value.ptr())) {
    raise(PyErrorKind::Type, "'" + std::string(Py_TYPE(value.ptr())->tp_name) +
                                 "' object cannot be cast as 'Sequence'");
  }
  std::vector<std::string> names;
  for (py::handle item : py::iter(value)) {
    if (!PyUnicode_Check(item.ptr())) {
      raise(PyErrorKind::Type,
            "'" + std::string(Py_TYPE(item.ptr())->tp_name) + "' object cannot be cast as 'str'");
    }
    names.push_back(item.cast<std::string>());
  }
  return names;
}

// The table-description dict ({name: column dict, ...}) of any of the three
// descriptor forms.
py::dict table_desc_dict(const py::dict& coldesc) {
  if (!coldesc.contains("name")) return coldesc;
  const py::object name_obj = fetch(coldesc, "name");
  if (!name_obj) raise(PyErrorKind::Value, "addcols: descriptor has no 'name'");
  if (!PyUnicode_Check(name_obj.ptr())) raise(PyErrorKind::Type, "addcols: 'name' must be a string");
  const auto name = py::reinterpret_borrow<py::str>(name_obj);

  py::dict out;
  if (py::len(coldesc) == 2 && coldesc.contains("desc")) {
    const py::object desc = fetch(coldesc, "desc");
    if (!desc) raise(PyErrorKind::Value, "addcols: descriptor has no 'desc'");
    out[name] = desc;
    return out;
  }
  if (!coldesc.contains("valueType")) {
    raise(PyErrorKind::Value,
          "addcols: unrecognized descriptor form (expected a maketabdesc, make*desc or "
          "getcoldesc dict)");
  }
  // A copy without "name"; a key that is no str is refused by the record
  // conversion below.
  py::dict column;
  for (auto [key, value] : coldesc) {
    if (PyUnicode_Check(key.ptr()) && key.cast<std::string>() == "name") continue;
    column[key] = value;
  }
  // A tiled column with a group of its own gets a group named after the new
  // column, so that it shares no tiled data manager with the column it was
  // copied from.
  const std::optional<std::string> type = optional_entry(column, "dataManagerType");
  const std::optional<std::string> group = optional_entry(column, "dataManagerGroup");
  if (type && type->starts_with("Tiled") && group && !group->empty()) {
    column["dataManagerGroup"] = py::str(ascii_lower(name.cast<std::string>()));
  }
  out[name] = column;
  return out;
}

void apply_dm_record(ColumnDesc& column, const std::optional<std::string>& type,
                     const std::optional<std::string>& group) {
  if (type) {
    if (std::find(kDmTypes.begin(), kDmTypes.end(), *type) == kDmTypes.end()) {
      raise(PyErrorKind::Value, "unsupported data-manager type " + debug::quote(*type) +
                                    " in dminfo; tessaryl supports StandardStMan, "
                                    "IncrementalStMan, TiledColumnStMan, TiledShapeStMan");
    }
    tabledesc::set_dm_type(column, *type);
  }
  column.dm_group = group ? *group : column.dm_type;
}

void apply_dminfo(const py::object& dminfo, std::vector<ColumnDesc>& columns) {
  if (!PyDict_Check(dminfo.ptr())) raise(PyErrorKind::Type, "dminfo must be a dict");
  const auto info = py::reinterpret_borrow<py::dict>(dminfo);
  if (info.empty() || columns.empty()) return;

  if (info.contains("TYPE")) {
    const std::optional<std::string> type = optional_entry(info, "TYPE");
    const std::optional<std::string> group = optional_entry(info, "NAME");
    for (ColumnDesc& c : columns) apply_dm_record(c, type, group);
    return;
  }
  for (auto [key, value] : info) {
    if (!PyDict_Check(value.ptr())) raise(PyErrorKind::Type, "dminfo values must be dicts");
    const auto rec = py::reinterpret_borrow<py::dict>(value);
    const std::optional<std::string> type = optional_entry(rec, "TYPE");
    std::optional<std::string> group = optional_entry(rec, "NAME");
    if (!group) group = utf8_or_none(key);
    if (!rec.contains("COLUMNS")) {
      for (ColumnDesc& c : columns) apply_dm_record(c, type, group);
      continue;
    }
    for (const std::string& name : name_list(rec["COLUMNS"], false)) {
      const auto it = std::find_if(columns.begin(), columns.end(),
                                   [&](const ColumnDesc& c) { return c.name == name; });
      if (it == columns.end()) {
        raise(PyErrorKind::Key, "dminfo names column " + debug::quote(name) +
                                    ", which is not among the columns being added");
      }
      apply_dm_record(*it, type, group);
    }
  }
}

// The reason the flush could not store `column` in its data manager, or
// none: IncrementalStMan holds numeric and Bool scalars, a tiled manager
// numeric and Bool array columns. A tiled array column without a fixed
// shape is stored as the table factory stores one (TiledShapeStMan with a
// hypercube per cell shape); one whose fixed shape has an empty axis is not.
std::optional<std::string> unstorable(const ColumnDesc& column) {
  if (column.dm_type == "IncrementalStMan" &&
      (!column.kind.is_scalar() || ssm::scalar_width(column.data_type) == 0)) {
    return "IncrementalStMan holds numeric and Bool scalar columns only";
  }
  if (column.dm_type.starts_with("Tiled")) {
    const bool shape_ok = !column.shape || std::all_of(column.shape->begin(), column.shape->end(),
                                                       [](std::int64_t e) { return e > 0; });
    if (!column.kind.is_array() || !shape_ok || !tsm::element_bits(column.data_type)) {
      return column.dm_type + " holds numeric and Bool array columns only, of no empty axis";
    }
  }
  return std::nullopt;
}

}  // namespace

void add_columns(TableHandle& h, const py::dict& coldesc, const py::object& dminfo) {
  require_writable(h);
  // Every conversion is done, and every error raised, before the backing is
  // touched: either all new columns are added or none.
  const py::dict desc_dict = table_desc_dict(coldesc);
  auto parsed = tabledesc::TableDesc::from_desc_record(dict_to_table_record(desc_dict));
  if (!parsed) raise_error(parsed.error());
  std::vector<ColumnDesc> columns = std::move(parsed.value().columns);
  if (!dminfo.is_none()) apply_dminfo(dminfo, columns);

  h.with_write([&](WriteData& w) {
    refuse_uncarriable_rewrite(w, "addcols", columns);
    // Names are looked up by first match, so a second column of an existing
    // name could never be reached: refused, with nothing added.
    for (const ColumnDesc& c : columns) {
      const auto& existing = w.writable_table.desc().columns;
      if (std::any_of(existing.begin(), existing.end(),
                      [&](const ColumnDesc& e) { return e.name == c.name; })) {
        raise(PyErrorKind::Value, "addcols: column " + debug::quote(c.name) + " already exists");
      }
      // The flush would fail for every later edit of the table, so a column
      // it cannot store is refused here.
      if (const std::optional<std::string> why = unstorable(c)) {
        raise(PyErrorKind::Value,
              "addcols: column " + debug::quote(c.name) + " cannot be stored: " + *why);
      }
    }
    std::vector<ColumnDesc> all = w.writable_table.desc().columns;
    const std::size_t first = all.size();
    all.insert(all.end(), columns.begin(), columns.end());
    tabledesc::own_tiled_groups(all, first);
    for (std::size_t k = 0; k < columns.size(); ++k) columns[k].dm_group = all[first + k].dm_group;
    for (ColumnDesc& c : columns) w.writable_table.addcol(std::move(c));
    w.dirty = true;
  });
}

void remove_columns(TableHandle& h, const std::vector<std::string>& names) {
  const tabledesc::TableDesc desc = h.desc();
  std::vector<std::size_t> indices;
  for (const std::string& name : names) {
    const auto it = std::find_if(desc.columns.begin(), desc.columns.end(),
                                 [&](const ColumnDesc& c) { return c.name == name; });
    if (it == desc.columns.end()) raise(PyErrorKind::Key, "no such column: " + name);
    indices.push_back(static_cast<std::size_t>(it - desc.columns.begin()));
  }
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  h.with_write([&](WriteData& w) {
    refuse_uncarriable_rewrite(w, "removecols");
    // Highest index first, so that each removal leaves the lower ones valid.
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
      if (*it < w.writable_table.ncolumns()) w.writable_table.removecol(*it);
    }
    w.dirty = true;
  });
}

void add_column_edit_methods(TableClass& cls) {
  cls.def(
      "addcols",
      [](TableHandle& self, const py::dict& coldesc, const py::object& dminfo) {
        const GateHold call = self.hold(GateHold::Mode::Write);
        add_columns(self, coldesc, dminfo);
      },
      py::arg("coldesc"), py::arg("dminfo") = py::none(),
      "addcols(self, coldesc, dminfo=None)\n--\n\n"
      "Add the columns of a description dict (maketabdesc, make*desc or getcoldesc form),\n"
      "optionally choosing their storage managers from a getdminfo-style dict. Either all\n"
      "columns are added or, on an error, none. The next flush writes them.");
  cls.def(
      "removecols",
      [](TableHandle& self, const py::object& columns) {
        const GateHold call = self.hold(GateHold::Mode::Write);
        remove_columns(self, name_list(columns, true));
      },
      py::arg("columns"),
      "removecols(self, columns)\n--\n\n"
      "Remove the named columns (a name or a sequence of names); KeyError, and nothing\n"
      "removed, when one does not exist. The next flush rewrites the table without them.");
  cls.def(
      "removecol",
      [](TableHandle& self, const py::str& column) {
        const GateHold call = self.hold(GateHold::Mode::Write);
        remove_columns(self, {column.cast<std::string>()});
      },
      py::arg("column"),
      "removecol(self, column)\n--\n\n"
      "Remove one column, like removecols with one name.");
}

}  // namespace tessaryl::python
