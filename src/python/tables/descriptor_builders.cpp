/*
 * Builds plain Python dicts that describe table columns, and regroups them. The two column makers
 * check their arguments, then share the same helpers: desc_head writes the leading keys and
 * column_entry the trailing ones around an optional shape part. Their {"name", "desc"} entries go
 * to maketabdesc, which merges them into one dict keyed by column name. That dict is the input of
 * makedminfo, which gathers the columns by data-manager group. Dicts passed in are stored by
 * reference, so a caller's later change to one shows in the result.
 */
#include "python/tables/descriptor_builders.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "python/errors.hpp"
#include "python/tables/arguments.hpp"

namespace py = pybind11;

namespace tessaryl::python {
namespace {

// None gives a fresh dict on each call, so two descriptions made without keywords do not share
// one. A given dict is returned as the same object, not as a copy.
py::dict keywords_or_new(py::handle keywords) {
  require_dict(keywords, "keywords", true);
  if (keywords.is_none()) return py::dict();
  return py::reinterpret_borrow<py::dict>(keywords);
}

// The value type of a builder: `valuetype` when given, else derived from
// the sample value (which is not looked at otherwise).
std::string column_value_type(py::handle value, py::handle valuetype) {
  // An empty text, the default, means "derive it". A given name is returned as it stands, so a
  // sample that value_type_name would refuse is no obstacle when valuetype is set.
  std::string given = str_arg(valuetype, "valuetype");
  if (!given.empty()) return given;
  return value_type_name(value);
}

// A shape argument: None gives no axes; a str is refused although it is a
// sequence; otherwise a sequence of integers.
std::vector<std::int64_t> shape_list(py::handle shape) {
  std::vector<std::int64_t> out;
  if (shape.is_none()) return out;
  // Both text types pass PySequence_Check. Without this test b"\x02\x03" would be read as the
  // shape [2, 3], since the items of bytes are integers.
  if (PyUnicode_Check(shape.ptr()) || PyBytes_Check(shape.ptr()) ||
      !PySequence_Check(shape.ptr())) {
    raise(PyErrorKind::Type,
          "expected a sequence of integers, got " +
              py::str(py::type::handle_of(shape).attr("__name__")).cast<std::string>());
  }
  py::sequence seq = py::reinterpret_borrow<py::sequence>(shape);
  for (py::handle item : seq) {
    // bool is a subclass of int and would pass the index check, turning [True, 4] into [1, 4]. The
    // index check admits integer-like objects such as NumPy integers and refuses floats, even 4.0.
    if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr())) {
      raise(PyErrorKind::Type,
            "expected a sequence of integers, got an element of type " +
                py::str(py::type::handle_of(item).attr("__name__")).cast<std::string>());
    }
    // PyNumber_Index gives a new reference, so it is stolen here. It is null when the object's own
    // __index__ raised, and that Python error is passed on.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    // Overflow is told by the flag and not by the result, because -1 is also a valid value.
    // Negative axes pass through unchanged.
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) raise(PyErrorKind::Overflow, "shape axis does not fit a 64-bit integer");
    out.push_back(static_cast<std::int64_t>(v));
  }
  return out;
}

// The keys every column description starts with, in their order.
py::dict desc_head(const std::string& type, const std::string& dm_type,
                   const std::string& dm_group) {
  // A Python dict keeps insertion order, so the order of these assignments is the order a caller
  // sees.
  py::dict desc;
  desc["valueType"] = type;
  desc["dataManagerType"] = dm_type;
  desc["dataManagerGroup"] = dm_group;
  return desc;
}

// `desc` finished with the keys every column description ends with, as the
// {"name", "desc"} entry the builders give.
py::dict column_entry(const std::string& name, py::dict desc, std::int64_t option,
                      std::int64_t max_len, const std::string& comment, py::dict keywords) {
  desc["option"] = option;
  desc["maxlen"] = max_len;
  desc["comment"] = comment;
  desc["keywords"] = std::move(keywords);
  py::dict entry;
  entry["name"] = name;
  entry["desc"] = std::move(desc);
  return entry;
}

// Every argument is converted before a dict is built, and the value type is settled last. With
// several bad arguments the error is about the first one in this order. For example, ("A", 1.5)
// gives the name "A" and a desc with valueType "double", option 0, maxlen 0 and empty keywords.
py::dict makescacoldesc(py::handle columnname, py::handle value, py::handle datamanagertype,
                        py::handle datamanagergroup, py::handle options, py::handle maxlen,
                        py::handle comment, py::handle valuetype, py::handle keywords) {
  const std::string name = str_arg(columnname, "columnname");
  const std::string dm_type = str_arg(datamanagertype, "datamanagertype");
  const std::string dm_group = str_arg(datamanagergroup, "datamanagergroup");
  const std::int64_t option = int64_arg(options, "options");
  const std::int64_t max_len = int64_arg(maxlen, "maxlen");
  const std::string text = str_arg(comment, "comment");
  py::dict kw = keywords_or_new(keywords);
  const std::string type = column_value_type(value, valuetype);

  py::dict desc = desc_head(type, dm_type, dm_group);
  return column_entry(name, std::move(desc), option, max_len, text, std::move(kw));
}

// The sample `value` stands for one element, not for an array: a list is refused by
// value_type_name unless valuetype is given.
py::dict makearrcoldesc(py::handle columnname, py::handle value, py::handle ndim, py::handle shape,
                        py::handle datamanagertype, py::handle datamanagergroup,
                        py::handle options, py::handle maxlen, py::handle comment,
                        py::handle valuetype, py::handle keywords) {
  const std::string name = str_arg(columnname, "columnname");
  std::int64_t dims = int64_arg(ndim, "ndim");
  const std::string dm_type = str_arg(datamanagertype, "datamanagertype");
  const std::string dm_group = str_arg(datamanagergroup, "datamanagergroup");
  const std::int64_t option = int64_arg(options, "options");
  const std::int64_t max_len = int64_arg(maxlen, "maxlen");
  const std::string text = str_arg(comment, "comment");
  py::dict kw = keywords_or_new(keywords);
  // The value type is settled before the shape is looked at.
  const std::string type = column_value_type(value, valuetype);
  const std::vector<std::int64_t> axes = shape_list(shape);
  // The axis count fills in only for an ndim below 1: shape [4, 64] with ndim 0 gives 2, while an
  // ndim of 1 or more is kept as passed. Without a shape the given ndim stays, even 0.
  if (!axes.empty() && dims < 1) dims = static_cast<std::int64_t>(axes.size());

  // The key "shape" is written even without axes, as an empty list.
  py::list shape_out;
  for (std::int64_t a : axes) shape_out.append(a);
  py::dict desc = desc_head(type, dm_type, dm_group);
  desc["ndim"] = dims;
  desc["shape"] = shape_out;
  desc["_c_order"] = true;
  return column_entry(name, std::move(desc), option, max_len, text, std::move(kw));
}

// The description is stored as the object passed in, with no type check; only the name is checked
// to be a str.
py::dict makecoldesc(py::handle columnname, py::handle desc) {
  py::dict entry;
  entry["name"] = py::str(str_arg(columnname, "columnname"));
  entry["desc"] = desc;
  return entry;
}

// All entries are collected first, whatever form they came in, and then merged in order, so the
// columns keep the order of the list. An error leaves nothing behind, since the result is local
// until it is returned.
py::dict maketabdesc(py::handle descs) {
  std::vector<py::object> entries;
  // None adds no entry, and the result is an empty dict.
  if (descs.is_none()) {
  } else if (PyDict_Check(descs.ptr())) {
    // A dict counts as one {"name", "desc"} entry, not as a mapping from names to descriptions.
    entries.push_back(py::reinterpret_borrow<py::object>(descs));
  } else if (PyList_Check(descs.ptr()) || PyTuple_Check(descs.ptr())) {
    for (py::handle item : py::reinterpret_borrow<py::sequence>(descs)) {
      entries.push_back(py::reinterpret_borrow<py::object>(item));
    }
  } else {
    raise(PyErrorKind::Type, "maketabdesc expects a dict or a list of column descriptions");
  }
  py::dict result;
  for (const py::object& entry : entries) {
    // An entry without this key raises Python's own KeyError; the same holds for "desc" below.
    py::object name = entry[py::str("name")];
    if (!PyUnicode_Check(name.ptr())) {
      raise(PyErrorKind::Type,
            "column name must be str, not " +
                py::str(py::type::handle_of(name).attr("__name__")).cast<std::string>());
    }
    // Plain assignment would silently replace the earlier column. With the names A, B, A the third
    // entry raises.
    if (result.contains(name)) {
      raise(PyErrorKind::Value, "Column name " + name.cast<std::string>() +
                                    " multiply used in table description");
    }
    py::object desc = entry[py::str("desc")];
    result[name] = desc;
  }
  return result;
}

// The group name or type a column description gives under `key`: the
// value when it is a non-empty str, else "StandardStMan".
std::string group_field(const py::dict& desc, const char* key) {
  // The builders write "" when no group or type is given, so such columns end up at the fallback,
  // as do those with a value that is not a str.
  if (desc.contains(key)) {
    py::object v = desc[key];
    if (PyUnicode_Check(v.ptr())) {
      std::string s = v.cast<std::string>();
      if (!s.empty()) return s;
    }
  }
  return "StandardStMan";
}

// Two passes: the first sorts columns into groups, the second numbers the groups. For columns A
// (group G), B (no group) and C (group G), "*1" holds A and C with NAME "G" and SEQNR 0, and "*2"
// holds B with NAME "StandardStMan" and SEQNR 1.
py::dict makedminfo(py::handle tabdesc, py::handle group_spec) {
  require_dict(tabdesc, "tabdesc", false);
  require_dict(group_spec, "group_spec", true);
  struct Group {
    py::list columns;
    std::optional<std::string> type;
    std::optional<py::object> spec;
  };
  // Group names in the order they are first met. The map sorts by name, so the numbering has to
  // come from here.
  std::vector<std::string> order;
  std::map<std::string, Group> groups;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(tabdesc)) {
    // Entries that cannot be a column description are passed over without an error, as are the
    // three reserved names below.
    if (!PyUnicode_Check(key.ptr()) || !PyDict_Check(value.ptr())) continue;
    const std::string column = key.cast<std::string>();
    if (column == "_keywords_" || column == "_private_keywords_" ||
        column == "_define_hypercolumn_") {
      continue;
    }
    const py::dict desc = py::reinterpret_borrow<py::dict>(value);
    const std::string name = group_field(desc, "dataManagerGroup");
    const std::string type = group_field(desc, "dataManagerType");
    auto [it, fresh] = groups.try_emplace(name);
    if (fresh) order.push_back(name);
    Group& g = it->second;
    g.columns.append(py::str(column));
    // The first column fixes the group's type and later ones must agree. The fallback counts as a
    // type: a column without one clashes with a "TiledShapeStMan" column in the same group.
    if (!g.type) {
      g.type = type;
    } else if (*g.type != type) {
      raise(PyErrorKind::Value, "Mismatched dataManagerType '" + type +
                                    "' for dataManagerGroup '" + name +
                                    "' Previously, the type was '" + *g.type + "'");
    }
    if (!g.spec && !group_spec.is_none()) {
      // The result is a borrowed reference, hence the borrow below. Null means either an absent
      // key or a failed lookup, and only PyErr_Occurred tells them apart.
      PyObject* found = PyDict_GetItemWithError(group_spec.ptr(), py::str(name).ptr());
      if (found) {
        g.spec = py::reinterpret_borrow<py::object>(found);
      } else if (PyErr_Occurred()) {
        PyErr_Clear();  // a lookup that fails leaves the group without one
      }
    }
  }
  py::dict result;
  for (std::size_t i = 0; i < order.size(); ++i) {
    Group& g = groups.at(order[i]);
    py::dict info;
    info["COLUMNS"] = g.columns;
    // Dereferencing is valid because a group is created together with its first column, which sets
    // the type.
    info["TYPE"] = *g.type;
    info["NAME"] = order[i];
    info["SPEC"] = g.spec ? *g.spec : py::dict();
    // SEQNR counts from 0 while the key counts from 1, so "*1" has SEQNR 0.
    info["SEQNR"] = static_cast<std::int64_t>(i);
    std::string key = "*";
    key += std::to_string(i + 1);
    result[py::str(key)] = info;
  }
  return result;
}

}  // namespace

// The bool test must come before the int test, since True is also an int and would be named "int".
// Subclasses match too: a NumPy float64 is a Python float and gives "double", while a float32 is
// not and raises.
std::string value_type_name(py::handle value) {
  PyObject* v = value.ptr();
  if (PyBool_Check(v)) return "boolean";
  if (PyLong_Check(v)) return "int";
  if (PyFloat_Check(v)) return "double";
  if (PyComplex_Check(v)) return "dcomplex";
  if (PyUnicode_Check(v)) return "string";
  if (PyDict_Check(v)) return "record";
  raise(PyErrorKind::Type,
        "Value type could not be derived for " + py::repr(value).cast<std::string>());
}

// The builders take py::handle, so pybind11 lets any object through and the checks inside them
// produce the errors. The default for keywords is None because a dict there would be one object
// shared by all calls.
void add_descriptor_builders(py::module_& tables) {
  using py::arg;
  tables.def("makescacoldesc", &makescacoldesc, arg("columnname"), arg("value"),
             arg("datamanagertype") = "", arg("datamanagergroup") = "", arg("options") = 0,
             arg("maxlen") = 0, arg("comment") = "", arg("valuetype") = "",
             arg("keywords") = py::none(),
             "makescacoldesc(columnname, value, datamanagertype=\"\", datamanagergroup=\"\", options=0, maxlen=0, comment=\"\", valuetype=\"\", keywords=None)\n--\n\n"
             "Describe a scalar column: a dict {\"name\": columnname, \"desc\": {...}}.\n"
             "The value type is `valuetype`, or derived from the sample `value`.");
  tables.def("makearrcoldesc", &makearrcoldesc, arg("columnname"), arg("value"), arg("ndim") = 0,
             arg("shape") = py::none(), arg("datamanagertype") = "",
             arg("datamanagergroup") = "", arg("options") = 0, arg("maxlen") = 0,
             arg("comment") = "", arg("valuetype") = "", arg("keywords") = py::none(),
             "makearrcoldesc(columnname, value, ndim=0, shape=None, datamanagertype=\"\", datamanagergroup=\"\", options=0, maxlen=0, comment=\"\", valuetype=\"\", keywords=None)\n--\n\n"
             "Describe an array column; `shape` is slowest axis first and sets `ndim`\n"
             "when that is below 1.");
  tables.def("makecoldesc", &makecoldesc, arg("columnname"), arg("desc"),
             "makecoldesc(columnname, desc)\n--\n\n"
             "Wrap a column description under a name: {\"name\": columnname, \"desc\": desc}.");
  tables.def("maketabdesc", &maketabdesc, arg("descs") = py::none(),
             "maketabdesc(descs=None)\n--\n\n"
             "Merge column entries (one dict, or a list or tuple of them) into a table\n"
             "description dict; a name given twice is refused.");
  tables.def("makedminfo", &makedminfo, arg("tabdesc"), arg("group_spec") = py::none(),
             "makedminfo(tabdesc, group_spec=None)\n--\n\n"
             "Group the columns of a table description by data-manager group:\n"
             "{\"*1\": {\"COLUMNS\", \"TYPE\", \"NAME\", \"SPEC\", \"SEQNR\"}, ...}.");
}

}  // namespace tessaryl::python
