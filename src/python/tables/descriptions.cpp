/*
 * Turns table and column descriptions into Python dicts and binds getcoldesc and _getdesc on the
 * table class. Both bound methods take a read hold, fetch the description through the handle into
 * a local, and convert that local. self_coldesc builds the dict for one column and takes its type
 * name from value_type_name; desc_to_pydict calls it for each column and then adds the table-level
 * keys. The converters keep no state between calls.
 */
#include "python/tables/descriptions.hpp"

#include <string>

#include "python/errors.hpp"
#include "python/to_python.hpp"

namespace py = pybind11;

namespace tessaryl::python {

std::string_view value_type_name(record::DataType type) {
  using DT = record::DataType;
  // Char and UChar share one name, so the dict alone cannot tell which of the two a column stores.
  switch (type) {
    case DT::Bool:
      return "boolean";
    case DT::Char:
    case DT::UChar:
      return "uchar";
    case DT::Short:
      return "short";
    case DT::UShort:
      return "ushort";
    case DT::Int:
      return "int";
    case DT::UInt:
      return "uint";
    case DT::Float:
      return "float";
    case DT::Double:
      return "double";
    case DT::Complex:
      return "complex";
    case DT::DComplex:
      return "dcomplex";
    case DT::String:
      return "string";
    case DT::Record:
      return "record";
    case DT::Int64:
      return "int64";
    default:
      return "unknown";
  }
}

py::dict self_coldesc(const tabledesc::ColumnDesc& column) {
  py::dict d;
  d["valueType"] = py::str(std::string(value_type_name(column.data_type)));
  d["dataManagerType"] = py::str(column.dm_type);
  d["dataManagerGroup"] = py::str(column.dm_group);
  d["option"] = py::int_(column.option);
  d["maxlen"] = py::int_(column.maxlen);
  d["comment"] = py::str(column.comment);
  // Whether a column holds arrays comes from its kind, not from the type name, so "valueType" is
  // filled the same way for scalar and array columns.
  if (column.kind.is_array()) {
    d["ndim"] = py::int_(column.ndim);
    // With no shape, or one without axes, the "shape" key is left out, while "ndim" and "_c_order"
    // are still set.
    if (column.shape && !column.shape->empty()) {
      // Stored first axis fastest; the dict gives NumPy's slowest-first order.
      py::list shape;
      // A stored shape of {4, 64} comes out as [64, 4].
      for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it) {
        shape.append(py::int_(*it));
      }
      d["shape"] = shape;
    }
    d["_c_order"] = py::bool_(true);
  }
  // Column keywords are shown as stored, also inside a table dict.
  d["keywords"] = table_record_to_dict_ctx(column.keywords, std::nullopt);
  return d;
}

py::dict desc_to_pydict(const tabledesc::TableDesc& desc,
                        const std::optional<std::filesystem::path>& table_dir) {
  py::dict d;
  // A repeated name keeps the first position and the later column's dict.
  for (const auto& column : desc.columns) d[py::str(column.name)] = self_coldesc(column);
  d["_keywords_"] = table_record_to_dict_ctx(desc.keywords, table_dir);
  d["_private_keywords_"] = table_record_to_dict_ctx(desc.private_keywords, table_dir);
  d["_define_hypercolumn_"] = py::dict();
  return d;
}

void add_description_methods(TableClass& cls) {
  cls.def(
      "getcoldesc",
      [](TableHandle& self, const py::str& column) -> py::dict {
        const GateHold call = self.hold(GateHold::Mode::Read);
        const std::string name = column.cast<std::string>();
        const tabledesc::TableDesc desc = self.desc();
        // The first match wins here, whereas desc_to_pydict shows the last column of a repeated
        // name.
        for (const auto& c : desc.columns) {
          if (c.name == name) return self_coldesc(c);
        }
        // Reached when no column matches, including for a table without columns; Python sees a
        // KeyError.
        raise(PyErrorKind::Key, "no such column: " + name);
      },
      py::arg("column"),
      "getcoldesc(self, column)\n--\n\n"
      "Return the description of the first column named `column` as a dict\n"
      "(shape slowest axis first, marked by \"_c_order\").");
  cls.def(
      "_getdesc",
      [](TableHandle& self, bool /*actual*/) -> py::dict {
        // One hold covers both the description and the directory that its table keywords are
        // resolved against.
        const GateHold call = self.hold(GateHold::Mode::Read);
        const tabledesc::TableDesc desc = self.desc();
        return desc_to_pydict(desc, self.dir_of());
      },
      // noconvert: only a bool (or NumPy's boolean scalar) is accepted.
      py::arg("actual").noconvert() = true,
      "_getdesc(self, actual=True)\n--\n\n"
      "Return the table description as a dict: one column dict per column,\n"
      "then \"_keywords_\", \"_private_keywords_\" and \"_define_hypercolumn_\".\n"
      "`actual` does not change the result.");
}

}  // namespace tessaryl::python
