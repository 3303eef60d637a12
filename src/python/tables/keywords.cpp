/*
 * Gives the Python table class its calls for reading and changing table and column keywords and
 * for listing subtables. Bindings that touch the handle first take its gate, in read mode for
 * look-ups and write mode for changes, and keep it until they return. Look-ups copy the
 * description or its keyword record and build Python objects from the copy. Changes convert the
 * Python value first, then edit the writable table inside with_write and mark the backing dirty.
 * The batch setters run the single-item helpers under one hold of the gate.
 */
#include "python/tables/keywords.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/record/paths.hpp"
#include "core/record/value.hpp"
#include "python/errors.hpp"
#include "python/to_python.hpp"
#include "python/to_record.hpp"

namespace py = pybind11;

namespace tessaryl::python {

using record::RecordValue;
using record::TableRecord;

namespace {

// The cast encodes the str as UTF-8; a str that cannot be encoded, such as one with a lone
// surrogate, raises instead.
std::string text_of(const py::str& s) { return static_cast<std::string>(s); }

// The key of a keyword dict item as text; TypeError for a key that is no str.
std::string key_text(py::handle key) {
  // reinterpret_borrow below does no type check of its own, so this test has to come first.
  if (!PyUnicode_Check(key.ptr())) raise(PyErrorKind::Type, "keyword names must be strings");
  return text_of(py::reinterpret_borrow<py::str>(key));
}

// Calls f(key, value) for each item of a dict in iteration order; Python's
// dict iterator stops with RuntimeError when a call changes the dict's keys.
template <class F>
void for_each_item(const py::dict& dict, F&& f) {
  // Fetches `items` from the dict type itself, so a subclass that overrides items() does not
  // change what is visited. The result is a live view, not a copy, which is why changes made
  // during the loop are noticed.
  const py::object items =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))
          .attr("items")(dict);
  // `pair` owns a reference to the item tuple, which keeps key and value alive while f runs.
  for (py::handle item : py::iter(items)) {
    const auto pair = py::reinterpret_borrow<py::tuple>(item);
    f(pair[0], pair[1]);
  }
}

// A copy of the table keyword record the handle reads: the backing's for a
// writable handle, the opened table's otherwise.
TableRecord table_keywords(TableHandle& self) {
  // The explicit return type makes the lambda hand back a copy made while the backing's mutex is
  // held, so callers can build Python objects from it after the mutex is released.
  return self.with_inner([](TableHandle::Inner& inner) -> TableRecord {
    if (auto* r = std::get_if<TableHandle::Read>(&inner)) return (*r)->desc().keywords;
    WriteData& w = *std::get<TableHandle::Write>(inner);
    std::lock_guard<std::mutex> hold(w.mu);
    return w.writable_table.desc().keywords;
  });
}

void putkeyword(TableHandle& self, const std::string& name, py::handle value) {
  // Converted before with_write, because the conversion may call back into Python and may raise; a
  // value that fails leaves the table as it was.
  RecordValue v = keyword_value(value);
  self.with_write([&](WriteData& w) {
    // Stores the reference relative to the table's directory when it lies
    // inside or beside it.
    w.writable_table.putkeyword(name, std::move(v));
    // Without the flag, unlock() on a handle without the write lock would release the lock and
    // skip the flush, and lock(write=False) could reload the backing from disk over the change.
    w.dirty = true;
  });
}

void putcolkeyword(TableHandle& self, const std::string& column, const std::string& name,
                   py::handle value) {
  // Column look-up and conversion both come before with_write, so an error in either changes
  // nothing. The value goes straight to pyobject_to_record, not through keyword_value.
  const std::size_t index = self.col_index(column);
  RecordValue v = pyobject_to_record(value);
  const bool stored = self.with_write([&](WriteData& w) {
    table::WritableTable& wt = w.writable_table;
    auto& columns = wt.mutable_desc().columns;
    // The index was found before with_write and may be stale: with index 2 and two columns left, 2
    // >= 2 returns false before the subscript. The error is raised after with_write has returned.
    if (index >= columns.size()) return false;
    // This edits the column description directly, so references are made relative to the table's
    // directory here, and the change is then reported to both the writable table and the handle.
    columns[index].keywords.set(name, table::relativize_subtables(v, wt.dir()));
    wt.set_description_dirty();
    w.dirty = true;
    return true;
  });
  // The column went away between the look-up and the write.
  if (!stored) raise(PyErrorKind::Key, "no such column: " + column);
}

// Adds the Table references in `value` (records searched depth first) to
// `out`, each text once.
void walk(const RecordValue& value, std::vector<std::string>& out) {
  // Values that are neither records nor references are skipped. A reference x followed by a record
  // holding y and x gives x, y: first-seen order, compared by stored text.
  if (const TableRecord* rec = value.record()) {
    for (const RecordValue& v : rec->values) walk(v, out);
  } else if (const record::TableRef* ref = value.table()) {
    if (std::find(out.begin(), out.end(), ref->path) == out.end()) out.push_back(ref->path);
  }
}

}  // namespace

RecordValue keyword_value(py::handle value) {
  if (py::isinstance<TableHandle>(value)) {
    // `name` is a method; taken as is should it ever read as an attribute.
    py::object name = value.attr("name");
    if (!PyUnicode_Check(name.ptr())) name = name();
    // Checked again because name() may return any object, and the borrow below trusts the type.
    if (!PyUnicode_Check(name.ptr())) raise(PyErrorKind::Type, "name() must return a str");
    return record::TableRef{text_of(py::reinterpret_borrow<py::str>(name))};
  }
  RecordValue v = pyobject_to_record(value);
  const std::string* s = v.string();
  // The match is case-sensitive and starts at the first character; a string shorter than six
  // characters compares unequal and is returned unchanged. "Table: sub " loses six characters, and
  // stripping " sub " leaves the reference "sub".
  if (!s || s->compare(0, 6, "Table:") != 0) return v;
  // Unicode white space around the reference is dropped, as str.strip() does.
  const py::str rest(s->data() + 6, s->size() - 6);
  return record::TableRef{text_of(rest.attr("strip")())};
}

void add_keyword_methods(TableClass& cls) {
  cls.def(
      "getkeyword",
      [](TableHandle& self, const py::str& name) -> py::object {
        const GateHold call = self.hold(GateHold::Mode::Read);
        const TableRecord keywords = table_keywords(self);
        // The whole record is converted, then searched by name, so the value is the same as the
        // one getkeywords gives.
        const py::dict all = table_record_to_dict_ctx(keywords, self.dir_of());
        if (!all.contains(name)) return py::none();
        return all[name];
      },
      py::arg("name"),
      "getkeyword(self, name)\n--\n\n"
      "Return the value of the table keyword `name`, or None when there is none.\n"
      "Subtable references read as \"Table: \" followed by the resolved path.");
  cls.def(
      "getkeywords",
      [](TableHandle& self) -> py::dict {
        const GateHold call = self.hold(GateHold::Mode::Read);
        return table_record_to_dict_ctx(table_keywords(self), self.dir_of());
      },
      "getkeywords(self)\n--\n\n"
      "Return all table keywords as a dict, in record order.");
  cls.def(
      "getcolkeywords",
      [](TableHandle& self, const py::str& column) -> py::dict {
        const GateHold call = self.hold(GateHold::Mode::Read);
        const std::string name = text_of(column);
        const tabledesc::TableDesc desc = self.desc();
        for (const auto& c : desc.columns) {
          if (c.name == name) return table_record_to_dict_ctx(c.keywords, self.dir_of());
        }
        return py::dict();
      },
      py::arg("column"),
      "getcolkeywords(self, column)\n--\n\n"
      "Return the keywords of column `column` as a dict (empty when the table\n"
      "has no such column).");
  cls.def(
      "putkeyword",
      [](TableHandle& self, const py::str& name, const py::object& value) {
        const GateHold call = self.hold(GateHold::Mode::Write);
        putkeyword(self, text_of(name), value);
      },
      py::arg("name"), py::arg("value"),
      "putkeyword(self, name, value)\n--\n\n"
      "Set the table keyword `name` to `value`. A `table` object or a str\n"
      "starting with \"Table:\" is stored as a subtable reference.");
  cls.def(
      "putkeywords",
      [](TableHandle& self, const py::dict& dict) {
        const GateHold call = self.hold(GateHold::Mode::Write);
        // Items are stored one at a time with no rollback: if the third key is no str, the first
        // two keywords stay set.
        for_each_item(dict, [&](py::handle key, py::handle value) {
          putkeyword(self, key_text(key), value);
        });
      },
      py::arg("dict"),
      "putkeywords(self, dict)\n--\n\n"
      "Set a table keyword for every item of `dict`, in order.");
  cls.def(
      "removekeyword",
      [](TableHandle& self, const py::str& name) {
        const GateHold call = self.hold(GateHold::Mode::Write);
        const std::string key = text_of(name);
        self.with_write([&](WriteData& w) {
          w.writable_table.mutable_desc().keywords.remove(key);
          w.dirty = true;
        });
      },
      py::arg("name"),
      "removekeyword(self, name)\n--\n\n"
      "Remove the table keyword `name`; nothing happens when there is none.");
  cls.def(
      "putcolkeyword",
      [](TableHandle& self, const py::str& column, const py::str& name, const py::object& value) {
        const GateHold call = self.hold(GateHold::Mode::Write);
        putcolkeyword(self, text_of(column), text_of(name), value);
      },
      py::arg("column"), py::arg("name"), py::arg("value"),
      "putcolkeyword(self, column, name, value)\n--\n\n"
      "Set the keyword `name` of column `column` to `value`.");
  cls.def(
      "putcolkeywords",
      [](TableHandle& self, const py::str& column, const py::dict& dict) {
        const GateHold call = self.hold(GateHold::Mode::Write);
        const std::string col = text_of(column);
        // The column is looked up again for each item, and items stored before an error stay.
        for_each_item(dict, [&](py::handle key, py::handle value) {
          putcolkeyword(self, col, key_text(key), value);
        });
      },
      py::arg("column"), py::arg("dict"),
      "putcolkeywords(self, column, dict)\n--\n\n"
      "Set a keyword of column `column` for every item of `dict`, in order.");
  cls.def(
      "removecolkeyword",
      [](TableHandle& self, const py::str& column, const py::str& name) {
        const GateHold call = self.hold(GateHold::Mode::Write);
        const std::size_t index = self.col_index(text_of(column));
        const std::string key = text_of(name);
        // The error travels out of with_write as a value and is raised afterwards; the backing is
        // marked dirty only when the removal succeeded.
        Result<void, table::WriteTableError> done =
            self.with_write([&](WriteData& w) -> Result<void, table::WriteTableError> {
              Result<void, table::WriteTableError> r = w.writable_table.removecolkeyword(index, key);
              if (r) w.dirty = true;
              return r;
            });
        if (!done) raise_error(done.error());
      },
      py::arg("column"), py::arg("name"),
      "removecolkeyword(self, column, name)\n--\n\n"
      "Remove the keyword `name` of column `column`; nothing happens when\n"
      "there is none.");
  cls.def(
      "getsubtables",
      [](TableHandle& self) -> py::list {
        const GateHold call = self.hold(GateHold::Mode::Read);
        const tabledesc::TableDesc desc = self.desc();
        // A read-only handle names the opened table's directory; a writable
        // one the directory its name designates.
        std::filesystem::path dir = self.with_inner([&](TableHandle::Inner& inner) {
          if (auto* r = std::get_if<TableHandle::Read>(&inner)) {
            return std::filesystem::path((*r)->name());
          }
          return self.dir_of();
        });
        // The error_code overload does not throw for a path that cannot be resolved; `dir` then
        // stays as it was.
        std::error_code ec;
        std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
        if (!ec) dir = std::move(canonical);
        std::vector<std::string> refs;
        // Both passes share `refs`, so a reference found in the public and the private keywords is
        // listed once, at its public position. Column keywords are not searched.
        for (const RecordValue& v : desc.keywords.values) walk(v, refs);
        for (const RecordValue& v : desc.private_keywords.values) walk(v, refs);
        py::list out;
        for (const std::string& ref : refs) out.append(py::str(record::resolve_subtable(ref, dir)));
        return out;
      },
      "getsubtables(self)\n--\n\n"
      "Return the paths of the subtables the table keywords refer to.");
  // The arguments are still checked for type, but the handle is not touched, so no gate is taken.
  cls.def(
      "setmaxcachesize", [](TableHandle&, const py::str&, std::int64_t) {},
      py::arg("_col"), py::arg("_size"),
      "setmaxcachesize(self, _col, _size)\n--\n\n"
      "Accepted for compatibility; the cache size is not adjustable.");
}

}  // namespace tessaryl::python
