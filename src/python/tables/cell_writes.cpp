#include "python/tables/cell_writes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/checked.hpp"
#include "core/record/convert.hpp"
#include "core/record/data_type.hpp"
#include "core/record/debug.hpp"
#include "core/table/cell_shape_rule.hpp"
#include "core/writable/write_table_error.hpp"
#include "python/errors.hpp"
#include "python/tables/descriptions.hpp"
#include "python/tables/keywords.hpp"
#include "python/tables/value_to_cells.hpp"
#include "python/to_record.hpp"

namespace py = pybind11;

namespace tessaryl::python {

using record::ArrayData;
using record::ArrayKind;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using record::ValueKind;

namespace {

// The scalar kind a column of `type` keeps; none for the types no cell
// written from Python may have.
std::optional<ValueKind> kind_of_type(DataType type) {
  switch (type) {
    case DataType::Bool:
      return ValueKind::Bool;
    case DataType::UChar:
      return ValueKind::UChar;
    case DataType::Short:
      return ValueKind::Short;
    case DataType::UShort:
      return ValueKind::UShort;
    case DataType::Int:
      return ValueKind::Int;
    case DataType::UInt:
      return ValueKind::UInt;
    case DataType::Int64:
      return ValueKind::Int64;
    case DataType::Float:
      return ValueKind::Float;
    case DataType::Double:
      return ValueKind::Double;
    case DataType::Complex:
      return ValueKind::Complex;
    case DataType::DComplex:
      return ValueKind::DComplex;
    case DataType::String:
      return ValueKind::String;
    default:
      return std::nullopt;
  }
}

// Array element kinds and scalar kinds share their numbering (Bool to
// String).
ValueKind scalar_kind(ArrayKind k) { return static_cast<ValueKind>(static_cast<int>(k)); }

std::string_view kind_message_name(ValueKind k) {
  switch (k) {
    case ValueKind::Bool:
      return "boolean";
    case ValueKind::UChar:
      return "uchar";
    case ValueKind::Short:
      return "short";
    case ValueKind::UShort:
      return "ushort";
    case ValueKind::Int:
      return "int";
    case ValueKind::UInt:
      return "uint";
    case ValueKind::Int64:
      return "int64";
    case ValueKind::Float:
      return "float";
    case ValueKind::Double:
      return "double";
    case ValueKind::Complex:
      return "complex";
    case ValueKind::DComplex:
      return "dcomplex";
    case ValueKind::String:
      return "string";
    case ValueKind::Record:
      return "record";
    case ValueKind::Table:
      return "string";
    case ValueKind::Array:
      return "array";
  }
  return "unknown";
}

// What the checks of a cell look at, for a record value or a cell of a run.
struct CellForm {
  ValueKind kind = ValueKind::Bool;
  std::optional<ArrayKind> element;                   // arrays
  const std::vector<std::uint32_t>* shape = nullptr;  // arrays
  std::uint64_t elements = 0;                         // arrays
};

CellForm form_of(const RecordValue& value) {
  CellForm f{value.kind(), std::nullopt, nullptr, 0};
  if (const ArrayValue* a = value.array()) {
    f.element = a->data.kind();
    f.shape = &a->shape;
    f.elements = a->data.size();
  }
  return f;
}

bool fits(const tabledesc::ColumnDesc& column, const CellForm& f) {
  if (column.kind.is_record()) return f.kind == ValueKind::Record;
  const std::optional<ValueKind> want = kind_of_type(column.data_type);
  if (!want) return false;
  if (column.kind.is_array()) return f.element && scalar_kind(*f.element) == *want;
  return f.kind == *want;
}

std::string bracketed(const std::vector<std::uint32_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Raises the refusal of a cell for `column`: the wrong kind, a shape other
// than the description's, a number of axes other than the column's ndim
// (when it gives one: 1 or more), or an element count other than the
// shape's. Other readers of the table drop or refuse a column whose cells
// do not have its ndim; a cell without axes in such a column would also be
// lost at the flush. Builds no Python object, so it may run with the
// interpreter lock released.
void check_cell(const tabledesc::ColumnDesc& column, const CellForm& f) {
  if (!fits(column, f)) {
    raise(PyErrorKind::Type,
          fmt::format("putcol/putcell: {} cannot be stored in column {} (valueType {})",
                      kind_message_name(f.kind), column.name, value_type_name(column.data_type)));
  }
  if (!f.shape) return;
  if (std::optional<std::string> why = table::cell_shape_refusal(column, *f.shape)) {
    raise(PyErrorKind::Value, fmt::format("putcol: {}", *why));
  }
  const std::optional<std::uint64_t> product =
      checked_product(std::span<const std::uint32_t>(*f.shape));
  if (!product || *product != f.elements) {
    raise(PyErrorKind::Value, fmt::format("putcol: a cell of shape {} holds {} elements",
                                          bracketed(*f.shape), f.elements));
  }
}

[[noreturn]] void row_out_of_range(std::uint64_t row, std::uint64_t nrow) {
  raise_error(table::WriteTableError::row_out_of_range(row, nrow));
}

// Checks the n cells value_of(i), each for row row_of(i), then stores them
// all: a refused cell stores none. The checks are those
// WritableTable::putcell makes, so no store fails once they pass (but for a
// column index beyond the columns, which fails at the first cell).
// REQUIRES: the backing's lock is held.
template <class RowOf, class ValueOf>
void store_checked(WriteData& w, std::size_t column, std::size_t n, RowOf row_of,
                   ValueOf value_of) {
  table::WritableTable& wt = w.writable_table;
  if (column < wt.ncolumns()) {
    const tabledesc::ColumnDesc& desc = wt.desc().columns[column];
    for (std::size_t i = 0; i < n; ++i) {
      check_cell(desc, form_of(value_of(i)));
      const std::uint64_t row = row_of(i);
      if (row >= wt.nrow()) row_out_of_range(row, wt.nrow());
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto stored = wt.putcell(column, row_of(i), std::move(value_of(i)));
    if (!stored) raise_error(stored.error());
    w.dirty = true;
  }
}

void store_cells(WriteData& w, std::size_t column, std::vector<RowCell>& cells) {
  store_checked(
      w, column, cells.size(), [&](std::size_t i) { return cells[i].row; },
      [&](std::size_t i) -> RecordValue& { return cells[i].value; });
}

// Stores the cells of a run from `start` on when all of them fall within
// the table; otherwise the first row past it is refused and nothing is
// stored. REQUIRES: the backing's lock is held.
void store_run(WriteData& w, std::size_t column, std::uint64_t start, CellRun run) {
  if (run.count == 0) return;
  table::WritableTable& wt = w.writable_table;
  std::uint64_t per_cell = 1;
  if (run.cell_shape)
    per_cell = checked_product(std::span<const std::uint32_t>(*run.cell_shape)).value_or(0);
  if (column < wt.ncolumns()) {
    const ArrayKind element = run.kind();
    CellForm f{scalar_kind(element), std::nullopt, nullptr, 0};
    if (run.cell_shape) f = CellForm{ValueKind::Array, element, &*run.cell_shape, per_cell};
    check_cell(wt.desc().columns[column], f);
  }
  const std::uint64_t rows = wt.nrow();
  if (start >= rows) row_out_of_range(start, rows);
  if (run.count > rows - start) row_out_of_range(rows, rows);
  const std::uint64_t count = run.count;
  auto stored =
      run.spill
          ? wt.putcol_run(column, start, count, std::move(run.cell_shape), std::move(run.spill))
          : wt.putcol_run(column, start, count, std::move(run.cell_shape), std::move(run.data));
  if (!stored) raise_error(stored.error());
  w.dirty = true;
}

// An optional single "+" and at least one decimal digit, at most 2^64 - 1.
std::optional<std::uint64_t> parse_row_number(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto times_ten = checked_mul(n, 10);
    if (!times_ten) return std::nullopt;
    const auto next = checked_add(*times_ten, static_cast<std::uint64_t>(c - '0'));
    if (!next) return std::nullopt;
    n = *next;
  }
  return n;
}

struct RowValue {
  std::uint64_t row = 0;  // the row number a key gives, before the start row
  py::object value;
};

enum class KeyRule {
  // putcol: keys not beginning with "r" are skipped; rN is row start + N.
  Putcol,
  // putvarcol: any number of leading "r"s; the numbers are offsets from the
  // smallest one, which lands on the start row. A dict from getvarcol (keys
  // from r1) and one keyed from r0 thus both write from the start row on.
  Varcol,
};

// The dict's (row number, value) pairs in row order, dict order kept among
// equal numbers, each row counted from the start row; a malformed key
// raises before anything is converted.
std::vector<RowValue> row_keyed_pairs(const py::dict& dict, KeyRule rule) {
  std::vector<RowValue> pairs;
  for (auto [key, value] : dict) {
    if (!PyUnicode_Check(key.ptr())) {
      raise(PyErrorKind::Type,
            fmt::format("row keys must be str, not {}",
                        py::str(py::type::handle_of(key).attr("__name__")).cast<std::string>()));
    }
    const std::string text = utf8_of(key);
    std::string_view rest = text;
    if (rule == KeyRule::Putcol) {
      if (rest.empty() || rest.front() != 'r') continue;
      rest.remove_prefix(1);
    } else {
      rest.remove_prefix(std::min(rest.find_first_not_of('r'), rest.size()));
    }
    const std::optional<std::uint64_t> n = parse_row_number(rest);
    if (!n) raise(PyErrorKind::Value, "bad row key " + text);
    pairs.push_back({*n, py::reinterpret_borrow<py::object>(value)});
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const RowValue& a, const RowValue& b) { return a.row < b.row; });
  if (rule == KeyRule::Varcol && !pairs.empty()) {
    const std::uint64_t base = pairs.front().row;
    for (RowValue& p : pairs) p.row -= base;
  }
  return pairs;
}

CellRequest request_of(const tabledesc::ColumnDesc& c) {
  CellRequest r;
  r.type = c.data_type;
  r.array_column = c.kind.is_array();
  r.record_column = c.kind.is_record();
  r.column = c.name;
  return r;
}

// The type and kind of column `column` of the handle's current description
// (only that column is copied).
CellRequest request_for(TableHandle& h, std::size_t column) {
  return h.with_desc([&](const tabledesc::TableDesc& desc) {
    return column < desc.columns.size() ? request_of(desc.columns[column]) : CellRequest{};
  });
}

// The index of the first column named `name` and what a write to it needs,
// from one look at the description; KeyError "no such column: {}".
std::pair<std::size_t, CellRequest> named_request(TableHandle& h, std::string_view name) {
  std::optional<std::pair<std::size_t, CellRequest>> found =
      h.with_desc([&](const tabledesc::TableDesc& desc) {
        std::optional<std::pair<std::size_t, CellRequest>> out;
        for (std::size_t i = 0; i < desc.columns.size() && !out; ++i) {
          if (desc.columns[i].name == name) out.emplace(i, request_of(desc.columns[i]));
        }
        return out;
      });
  if (!found) raise(PyErrorKind::Key, "no such column: " + std::string(name));
  return std::move(*found);
}

// Whether the elements of `value` are of the type a column of `type` keeps,
// in either byte order. REQUIRES: `value` is a NumPy array.
bool has_own_dtype(py::handle value, DataType type) {
  const std::optional<std::string_view> own = record::data_type_to_np(type);
  const py::dtype dtype = py::reinterpret_borrow<py::array>(value).dtype();
  return own && record::np_kind_itemsize(std::string(1, dtype.kind()),
                                         static_cast<std::uint64_t>(dtype.itemsize())) == own;
}

// Whether `value` is a list or tuple without items, or a NumPy array of one
// axis or more without elements.
bool is_empty_sequence(py::handle value) {
  if (PyList_Check(value.ptr())) return PyList_GET_SIZE(value.ptr()) == 0;
  if (PyTuple_Check(value.ptr())) return PyTuple_GET_SIZE(value.ptr()) == 0;
  if (!py::isinstance<py::array>(value)) return false;
  const auto a = py::reinterpret_borrow<py::array>(value);
  return a.ndim() > 0 && a.size() == 0;
}

// The cell putcell stores.
// - A scalar column: the value converted as a keyword value, then cast to
//   the column's type as each item of a list putcol writes is cast (1.5 for
//   a Float column, 300 for a UChar column, which keeps the low bits); what
//   the cast does not take (text for a number, a complex number for a real
//   one) is refused by the store's check.
// - A record column: a dict is a record.
// - An array column: an empty list or array is an empty cell of the
//   column's element type; a NumPy array of the column's own element type is
//   one cell of that element kind, as putcol cuts it (a float32 array for a
//   Float column stays Float, an int64 array of small values for an Int64
//   column stays Int64); any other value converts as a keyword value and is
//   not coerced to the column's type.
RecordValue putcell_value(CellRequest r, py::handle value) {
  if (!r.type) return keyword_value(value);
  if (r.record_column) {
    if (PyDict_Check(value.ptr())) return dict_to_table_record(value);
    return keyword_value(value);
  }
  if (!r.array_column) return cast_scalar_to(*r.type, keyword_value(value));
  const bool empty = is_empty_sequence(value);
  if (empty || (py::isinstance<py::array>(value) && has_own_dtype(value, *r.type))) {
    r.nrow = 1;
    r.single_cell = true;
    ColumnCells cells = value_to_cells(value, r);
    // A zero-dimensional array gives no cell; it converts as a scalar.
    if (!cells.cells.empty()) return std::move(cells.cells.back());
  }
  return keyword_value(value);
}

// The number of axes of the cells of column `column` when its description
// gives one (1 or more); 0 otherwise.
std::int32_t column_ndim(TableHandle& h, std::size_t column) {
  return h.with_desc([&](const tabledesc::TableDesc& desc) -> std::int32_t {
    if (column >= desc.columns.size() || !desc.columns[column].kind.is_array()) return 0;
    return std::max(desc.columns[column].ndim, 0);
  });
}

// A putvarcol value as the cell it stands for: a NumPy array with one axis
// more than the column's `ndim` (1 or more), the first of length 1, carries
// its row on that axis and is the cell without it; any other value is the
// cell as it is.
py::object without_row_axis(const py::object& value, std::int32_t ndim) {
  if (ndim < 1 || !py::isinstance<py::array>(value)) return value;
  const auto a = py::reinterpret_borrow<py::array>(value);
  if (a.ndim() != static_cast<py::ssize_t>(ndim) + 1 || a.shape(0) != 1) return value;
  return value.attr("__getitem__")(0);
}

// Each value of a row-keyed dict as one cell, stored at its row; every
// value is converted and checked before any is stored. A putvarcol value
// may carry its row axis (without_row_axis).
void put_row_keyed(TableHandle& h, std::size_t column, const py::dict& dict, std::uint64_t start,
                   KeyRule rule) {
  const std::vector<RowValue> pairs = row_keyed_pairs(dict, rule);
  if (pairs.empty()) return;
  CellRequest r = request_for(h, column);
  r.nrow = 1;
  r.single_cell = true;
  const std::int32_t row_axis_ndim = rule == KeyRule::Varcol ? column_ndim(h, column) : 0;
  std::vector<RowCell> cells;
  cells.reserve(pairs.size());
  for (const RowValue& p : pairs) {
    ColumnCells converted = value_to_cells(without_row_axis(p.value, row_axis_ndim), r);
    RecordValue cell =
        converted.cells.empty() ? RecordValue(std::int32_t{0}) : std::move(converted.cells.back());
    // A row past 2^64 - 1 is past every table.
    const std::uint64_t row =
        checked_add(start, p.row).value_or(std::numeric_limits<std::uint64_t>::max());
    cells.push_back({row, std::move(cell)});
  }
  put_cells(h, column, std::move(cells));
}

// A string-array dict of shape [n, d1, ..., dk]: n cells of shape
// [d1, ..., dk] from row `start` on.
void put_string_array_dict(TableHandle& h, std::size_t column, const py::dict& dict,
                           std::uint64_t start) {
  const RecordValue converted = pyobject_to_record(dict);
  const ArrayValue* a = converted.array();
  if (!a) {
    raise(PyErrorKind::Type,
          "expected a string array dict, got " + record::message_string(converted));
  }
  if (a->data.kind() != ArrayKind::String) raise(PyErrorKind::Type, "expected string array data");
  if (a->shape.empty()) raise(PyErrorKind::Value, "string array dict has no shape");
  const std::vector<std::string>& strings = a->data.as<std::string>();
  const std::vector<std::uint32_t> cell_shape(a->shape.begin() + 1, a->shape.end());
  const std::uint64_t n = a->shape.front();
  const std::optional<std::uint64_t> per_cell =
      checked_product(std::span<const std::uint32_t>(cell_shape));
  const std::optional<std::uint64_t> needed = per_cell ? checked_mul(n, *per_cell) : std::nullopt;
  // Refused before anything is stored: no cell may hold fewer strings than
  // its shape.
  if (!needed || strings.size() < *needed) {
    raise(PyErrorKind::Value,
          fmt::format("string array dict has {} strings, its shape {} needs {}", strings.size(),
                      bracketed(a->shape),
                      needed ? fmt::format("{}", *needed) : std::string("more")));
  }
  // One cell past the rows the table has is enough to be refused; cells
  // without strings cost nothing to name, so their number is not bounded by
  // the list.
  const std::uint64_t rows = h.row_count();
  const std::uint64_t count = std::min(n, rows > start ? rows - start + 1 : 1);
  std::vector<RowCell> cells;
  cells.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto from = strings.begin() + static_cast<std::ptrdiff_t>(i * *per_cell);
    std::vector<std::string> cell(from, from + static_cast<std::ptrdiff_t>(*per_cell));
    cells.push_back({start + i, ArrayValue{cell_shape, ArrayData(std::move(cell))}});
  }
  put_cells(h, column, std::move(cells));
}

// Whole-column writes of at least this many bytes are laid out as the data
// file holds them (see CellRequest::region); below, finding the layout
// costs more than it saves.
constexpr std::uint64_t kRegionBytes = std::uint64_t{4} << 20;

// The whole-value path: converted with the interpreter lock held, stored
// with it released under one hold of the backing's lock.
void put_whole_value(TableHandle& h, std::size_t column, py::handle value, std::uint64_t start,
                     std::int64_t nrow) {
  std::uint64_t n = 0;
  if (nrow < 1) {
    const Py_ssize_t len = PyObject_Length(value.ptr());
    if (len < 0) throw py::error_already_set();
    n = static_cast<std::uint64_t>(len);
  } else {
    n = static_cast<std::uint64_t>(nrow);
  }
  CellRequest r = request_for(h, column);
  r.nrow = n;
  r.allow_run = true;
  // One cell past the rows the table has is enough to be refused; no cell
  // beyond the nrow asked for is made (a scalar column takes one value per
  // element, whatever the value's length).
  const std::uint64_t rows = h.row_count();
  r.limit = std::min(n, rows > start ? rows - start + 1 : 1);
  const std::uint64_t bytes =
      py::isinstance<py::array>(value)
          ? static_cast<std::uint64_t>(py::reinterpret_borrow<py::array>(value).nbytes())
          : 0;
  if (h.writable() && bytes >= kRegionBytes) {
    h.with_write([&](WriteData& w) {
      table::WritableTable& wt = w.writable_table;
      // Every row of a large column: where its cells lie in the data files.
      // Only a way to write faster: a table.dat that cannot be read now
      // leaves the write to the usual route, which reports what is wrong at
      // the flush.
      if (start == 0 && n == rows && column < wt.ncolumns() && wt.nrow() == rows) {
        r.region = table::column_region_named(wt, wt.desc().columns[column].name);
        r.region_rows = rows;
      }
      // Past the table's memory budget, a large run goes to the column's
      // image or the table's spill file.
      r.spill_file = wt.spill_file_for(bytes);
      if (r.spill_file && !r.region) {
        r.image = wt.column_image(column);
        r.image_row = start;
      }
    });
  }
  ColumnCells converted = value_to_cells(value, r);
  if (converted.run) {
    h.with_write([&](WriteData& w) { store_run(w, column, start, std::move(*converted.run)); });
    return;
  }
  std::vector<RecordValue>& cells = converted.cells;
  h.with_write([&](WriteData& w) {
    store_checked(
        w, column, cells.size(),
        [&](std::size_t i) {
          return checked_add(start, i).value_or(std::numeric_limits<std::uint64_t>::max());
        },
        [&](std::size_t i) -> RecordValue& { return cells[i]; });
  });
}

void putcol(TableHandle& self, const std::string& column, py::handle value, std::int64_t startrow,
            std::int64_t nrow) {
  // Name, checks and every store under one hold: no other thread's call
  // falls inside the write, nor sees part of it.
  const GateHold call = self.hold(GateHold::Mode::Write);
  const std::size_t col = self.col_index(column);
  const auto start = static_cast<std::uint64_t>(std::max<std::int64_t>(startrow, 0));
  if (PyDict_Check(value.ptr())) {
    const auto dict = py::reinterpret_borrow<py::dict>(value);
    if (dict.contains("shape") && dict.contains("array")) {
      put_string_array_dict(self, col, dict, start);
    } else {
      put_row_keyed(self, col, dict, start, KeyRule::Putcol);
    }
    return;
  }
  put_whole_value(self, col, value, start, nrow);
}

constexpr const char* kPutcolDoc =
    "Write cells of `column` from row startrow on (a negative startrow writes from row 0):\n"
    "a NumPy array, list or tuple gives one cell per row (an array for an array column is\n"
    "cut along its first axis, one for a scalar column must have one axis at most; nrow,\n"
    "when below 1 the value's length, bounds the cells written); a string-array dict of\n"
    "shape [n, ...] gives n cells; a dict keyed \"rN\" writes each value to row\n"
    "startrow + N. Values are converted to the column's type first. Every cell is checked\n"
    "before any is stored: a failing call stores nothing. The cells stay buffered until\n"
    "the next flush.";

}  // namespace

bool record_fits_column(const tabledesc::ColumnDesc& column, const RecordValue& value) {
  return fits(column, form_of(value));
}

void put_cell(TableHandle& h, std::size_t column, std::uint64_t row, RecordValue value) {
  std::vector<RowCell> cells;
  cells.push_back({row, std::move(value)});
  put_cells(h, column, std::move(cells));
}

void put_cells(TableHandle& h, std::size_t column, std::vector<RowCell> cells) {
  if (cells.empty()) return;
  h.with_write([&](WriteData& w) { store_cells(w, column, cells); });
}

void put_run(TableHandle& h, std::size_t column, std::uint64_t start, CellRun run) {
  h.with_write([&](WriteData& w) { store_run(w, column, start, std::move(run)); });
}

void add_cell_write_methods(TableClass& cls) {
  cls.def(
      "store_col_len",
      [](TableHandle& self, std::uint64_t col_idx) {
        const GateHold call = self.hold(GateHold::Mode::Read);
        return self.with_inner([&](TableHandle::Inner& inner) -> std::uint64_t {
          const auto* w = std::get_if<TableHandle::Write>(&inner);
          if (!w) return 0;
          std::lock_guard<std::mutex> hold((*w)->mu);
          const table::WritableTable& wt = (*w)->writable_table;
          return col_idx < wt.ncolumns() ? wt.nrow() : 0;
        });
      },
      py::arg("col_idx"),
      "store_col_len(self, col_idx)\n--\n\n"
      "Return the number of rows the shared cell store holds for the column at index\n"
      "col_idx: the table's row count on a writable handle, 0 on a read-only one and for an\n"
      "index beyond the columns.");
  cls.def(
      "putcell",
      [](TableHandle& self, const std::string& column, std::uint64_t row, py::handle value) {
        const GateHold call = self.hold(GateHold::Mode::Write);
        auto [col, request] = named_request(self, column);
        put_cell(self, col, row, putcell_value(std::move(request), value));
      },
      py::arg("column"), py::arg("row"), py::arg("value"),
      "putcell(self, column, row, value)\n--\n\n"
      "Write one cell. A value for a scalar column is converted to the column's type as\n"
      "putcol converts each item of a list (a Python float fits a float column, an int any\n"
      "integer or floating column, wrapping in narrower integer columns); text for a number,\n"
      "a number for text, a bool for a number and a complex number for a real one are\n"
      "refused. A dict is a record cell; an empty list or array is an empty cell of an array\n"
      "column; a NumPy array fits an array column of its element type; a table object or a\n"
      "str beginning \"Table:\" is a table reference.");
  static const std::string putcol_doc =
      std::string("putcol(self, column, value, startrow=0, nrow=0)\n--\n\n") + kPutcolDoc;
  static const std::string putcolnp_doc =
      std::string("putcolnp(self, column, value, startrow=0, nrow=0)\n--\n\n") + kPutcolDoc +
      "\nThe same operation as putcol.";
  cls.def("putcol", &putcol, py::arg("column"), py::arg("value"), py::arg("startrow") = 0,
          py::arg("nrow") = 0, putcol_doc.c_str());
  cls.def("putcolnp", &putcol, py::arg("column"), py::arg("value"), py::arg("startrow") = 0,
          py::arg("nrow") = 0, putcolnp_doc.c_str());
  cls.def(
      "putvarcol",
      [](TableHandle& self, const std::string& column, const py::dict& rows, std::int64_t startrow,
         std::int64_t /*nrow*/) {
        const GateHold call = self.hold(GateHold::Mode::Write);
        const std::size_t col = self.col_index(column);
        const auto start = static_cast<std::uint64_t>(std::max<std::int64_t>(startrow, 0));
        put_row_keyed(self, col, rows, start, KeyRule::Varcol);
      },
      py::arg("column"), py::arg("rows"), py::arg("startrow") = 0, py::arg("nrow") = -1,
      "putvarcol(self, column, rows, startrow=0, nrow=...)\n--\n\n"
      "Write cells that may differ in shape from a dict keyed \"r1\", \"r2\", ... as getvarcol\n"
      "returns them: the value of key rN (any number of leading r's) goes to row\n"
      "startrow + N - 1, each value whole as one cell. For a column with an ndim, a NumPy\n"
      "array with one axis more, the first of length 1 (the row axis), is the cell\n"
      "without that axis. A negative startrow writes from row 0; nrow is not used.");
}

}  // namespace tessaryl::python
