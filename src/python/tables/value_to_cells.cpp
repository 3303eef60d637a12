#include "python/tables/value_to_cells.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/checked.hpp"
#include "core/record/bool_bits.hpp"
#include "core/record/convert.hpp"
#include "core/record/element_pool.hpp"
#include "python/errors.hpp"
#include "python/ndarray_walk.hpp"
#include "python/to_record.hpp"

namespace py = pybind11;

namespace tessaryl::python {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;

namespace {

bool is_ndarray(py::handle value) { return py::isinstance<py::array>(value); }

bool is_object_array(py::handle value) {
  return is_ndarray(value) && py::reinterpret_borrow<py::array>(value).dtype().kind() == 'O';
}

// Whether `value` (with a dtype) needs converting to NumPy type `target`:
// its dtype names another type, or `target` in a byte order other than the
// machine's. A non-native array is converted although its name matches: no
// cut takes a swapped buffer, and the conversion is what the caller means.
bool needs_np_type(const py::object& value, std::string_view target) {
  const py::object dtype = value.attr("dtype");
  const std::string kind = dtype.attr("kind").cast<std::string>();
  const auto itemsize = dtype.attr("itemsize").cast<std::int64_t>();
  std::optional<std::string_view> name;
  if (itemsize >= 0) name = record::np_kind_itemsize(kind, static_cast<std::uint64_t>(itemsize));
  const bool native = !is_ndarray(value) || dtype.attr("isnative").cast<bool>();
  return !(name && *name == target && native);
}

// `value` itself when its dtype names `target` in native byte order, else
// value.astype(target). Bytes for Bool elements are seen as bools instead of
// converted: the cut takes any nonzero byte as true, as astype does.
py::object to_np_type(py::object value, std::string_view target) {
  if (!needs_np_type(value, target)) return value;
  if (target == "bool" && is_ndarray(value)) {
    const py::dtype dtype = py::reinterpret_borrow<py::array>(value).dtype();
    if (dtype.itemsize() == 1 && (dtype.kind() == 'u' || dtype.kind() == 'i'))
      return value.attr("view")("bool");
  }
  return value.attr("astype")(std::string(target));
}

// The extents of an array and what a cut of it into cells makes.
struct Cut {
  std::vector<std::uint32_t> cell_shape;
  std::uint64_t per_cell = 1;  // elements per cell
  std::uint64_t count = 0;     // cells
};

// Cell axes: all with `single_cell`, else all but the first. Cells are
// capped by the rows wanted and the request's limit. A zero-dimensional
// array gives no cells, and so does an empty one cut into rows.
Cut plan_cut(const py::array& a, const CellRequest& r) {
  Cut cut;
  const auto nd = static_cast<std::size_t>(a.ndim());
  if (nd == 0) return cut;
  const std::size_t first = r.single_cell ? 0 : 1;
  bool empty = false;
  for (std::size_t axis = 0; axis < nd; ++axis) {
    const auto extent = static_cast<std::uint64_t>(a.shape(static_cast<py::ssize_t>(axis)));
    if (extent == 0) empty = true;
    if (axis < first) continue;
    if (extent > std::numeric_limits<std::uint32_t>::max()) {
      raise(PyErrorKind::Value,
            fmt::format("putcol: cell extent {} does not fit in 32 bits", extent));
    }
    cut.cell_shape.push_back(static_cast<std::uint32_t>(extent));
    // NumPy keeps the product of all extents within its index type.
    cut.per_cell *= extent;
  }
  // An empty array given as one cell is an empty cell of its shape, so that
  // an empty cell read back is written back as it was.
  if (empty && !r.single_cell) return cut;
  const std::uint64_t cells = r.single_cell ? 1 : static_cast<std::uint64_t>(a.shape(0));
  cut.count = std::min({cells, r.nrow, r.limit});
  return cut;
}

template <class T>
T load(const char* p) {
  if constexpr (std::is_same_v<T, bool>) {
    return *p != 0;
  } else {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  }
}

// The first `n` elements of `a` in row-major order: one block copy from a
// row-major buffer, Bool elements packed 64 at a time, else element by
// element. The vector comes from the element pool: a vector of a former
// write of about this size has its pages faulted in already.
// REQUIRES: n <= a.size().
template <class T>
std::vector<T> first_elements(const py::array& a, std::uint64_t n) {
  std::vector<T> out = record::pooled_vector<T>(n);
  const bool row_major = (a.flags() & py::array::c_style) != 0;
  const auto* data = static_cast<const char*>(a.data());
  if constexpr (std::is_same_v<T, bool>) {
    // NumPy's bools are bytes.
    if (a.itemsize() == 1 && row_major) {
      record::assign_bools_from_bytes(out, reinterpret_cast<const std::uint8_t*>(data), n);
      return out;
    }
    if (a.itemsize() == 1) {
      // Any other memory order: gathered 64 at a time, then packed.
      out.resize(n);
      std::array<std::uint8_t, 64> gathered{};
      std::uint64_t k = 0;
      for_first_elements(a, n, [&](const char* p) {
        gathered[k % 64] = static_cast<std::uint8_t>(*p);
        if (++k % 64 == 0) record::set_bits64(out, k - 64, record::nonzero_bits64(gathered.data()));
      });
      for (std::uint64_t j = n / 64 * 64; j < n; ++j) out[j] = gathered[j % 64] != 0;
      return out;
    }
  } else {
    if (row_major) {
      record::assign_elements(out, data, n);
      return out;
    }
  }
  if (row_major) {
    for (std::uint64_t k = 0; k < n; ++k) out.push_back(load<T>(data + k * sizeof(T)));
  } else {
    for_first_elements(a, n, [&](const char* p) { out.push_back(load<T>(p)); });
  }
  return out;
}

// Runs of at least this many bytes are spilled rather than copied onto the
// heap: the copy then costs no fresh pages of the process.
constexpr std::uint64_t kSpillBytes = std::uint64_t{4} << 20;

// The first `n` elements of `a` (row-major) copied into spilled elements;
// none for small runs, Bool elements, other memory orders, or when spilling
// fails (the caller copies onto the heap then).
// A write of the whole column whose cells lie back to back in a data file
// (CellRequest::region) is laid into an image of that file of its own
// instead, where the flush finds it already in place; one past the table's
// memory budget goes into the column's image (CellRequest::image), where the
// flush finds it in place too, else into the table's spill file
// (CellRequest::spill_file).
template <class T>
std::shared_ptr<const table::SpilledElements> spill_elements(const py::array& a, std::uint64_t n,
                                                             const CellRequest& r) {
  if constexpr (std::is_same_v<T, bool>) {
    return nullptr;
  } else {
    if ((a.flags() & py::array::c_style) == 0 || n * sizeof(T) < kSpillBytes) return nullptr;
    const auto* data = static_cast<const std::byte*>(a.data());
    const auto kind = ArrayData(std::vector<T>{}).kind();
    // Copied without the interpreter lock: `a` stays referenced, so its
    // buffer stays in place.
    py::gil_scoped_release unlocked;
    if (r.region && n * sizeof(T) == r.region->cell_bytes * r.region_rows) {
      if (auto image = table::ColumnImage::open(*r.region, r.region_rows)) {
        if (auto in_file = image->write(kind, 0, std::span(data, n * sizeof(T)))) return in_file;
      }
    }
    if (r.image) {
      if (auto in_image = r.image->write(kind, r.image_row, std::span(data, n * sizeof(T))))
        return in_image;
    }
    if (r.spill_file) {
      if (auto spilled = r.spill_file->append(kind, std::span(data, n * sizeof(T))))
        return spilled;
    }
    return table::SpilledElements::make(kind, std::span(data, n * sizeof(T)));
  }
}

// Whether cells of NumPy element type T are what a column of `type` keeps.
template <class T>
bool kind_of_column(const std::optional<DataType>& type) {
  if (!type) return false;
  const std::optional<record::ArrayKind> kind = record::array_kind_for(*type);
  return kind && *kind == ArrayData(std::vector<T>{}).kind();
}

// An array of element type T cut into array cells (one flat run when the
// request allows one and T is the column's element type).
template <class T>
ColumnCells cut_typed(const py::array& a, const CellRequest& r) {
  const Cut cut = plan_cut(a, r);
  ColumnCells out;
  if (cut.count == 0) return out;
  const bool as_run = r.allow_run && !r.single_cell && kind_of_column<T>(r.type);
  if (as_run) {
    if (auto spill = spill_elements<T>(a, cut.count * cut.per_cell, r)) {
      out.run = CellRun{cut.count, cut.cell_shape, ArrayData(std::vector<T>{}), std::move(spill)};
      return out;
    }
  }
  std::vector<T> elements = first_elements<T>(a, cut.count * cut.per_cell);
  if (as_run) {
    out.run = CellRun{cut.count, cut.cell_shape, ArrayData(std::move(elements)), nullptr};
    return out;
  }
  out.cells.reserve(cut.count);
  for (std::uint64_t i = 0; i < cut.count; ++i) {
    const auto from = elements.begin() + static_cast<std::ptrdiff_t>(i * cut.per_cell);
    std::vector<T> cell(from, from + static_cast<std::ptrdiff_t>(cut.per_cell));
    out.cells.emplace_back(ArrayValue{cut.cell_shape, ArrayData(std::move(cell))});
  }
  record::recycle_vector(std::move(elements));
  return out;
}

// The text of a str element; any other element (or a str that cannot be
// encoded as UTF-8) gives "".
std::string element_text(PyObject* item) {
  if (!item || !PyUnicode_Check(item)) return {};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(item, &size);
  if (!data) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The borrowed elements of an object array, the first `n` in row-major
// order. REQUIRES: n <= a.size().
std::vector<PyObject*> first_objects(const py::array& a, std::uint64_t n) {
  std::vector<PyObject*> out;
  out.reserve(n);
  for_first_elements(a, n, [&](const char* p) {
    PyObject* item = nullptr;
    std::memcpy(&item, p, sizeof(item));
    out.push_back(item);
  });
  return out;
}

// An object array for an array column cut into String array cells.
ColumnCells cut_text(const py::array& a, const CellRequest& r) {
  const Cut cut = plan_cut(a, r);
  ColumnCells out;
  if (cut.count == 0) return out;
  const std::vector<PyObject*> items = first_objects(a, cut.count * cut.per_cell);
  out.cells.reserve(cut.count);
  for (std::uint64_t i = 0; i < cut.count; ++i) {
    std::vector<std::string> texts;
    texts.reserve(cut.per_cell);
    for (std::uint64_t j = 0; j < cut.per_cell; ++j) {
      texts.push_back(element_text(items[i * cut.per_cell + j]));
    }
    out.cells.emplace_back(ArrayValue{cut.cell_shape, ArrayData(std::move(texts))});
  }
  return out;
}

// One scalar cell per element of `a` in row-major order (one run when the
// request allows one and T is the column's type).
template <class T>
ColumnCells scalar_cells_typed(const py::array& a, const CellRequest& r) {
  ColumnCells out;
  const std::uint64_t n = std::min(static_cast<std::uint64_t>(a.size()), r.limit);
  const bool as_run = r.allow_run && kind_of_column<T>(r.type);
  if (as_run) {
    if (auto spill = spill_elements<T>(a, n, r)) {
      out.run = CellRun{n, std::nullopt, ArrayData(std::vector<T>{}), std::move(spill)};
      return out;
    }
  }
  std::vector<T> elements = first_elements<T>(a, n);
  if (as_run) {
    out.run = CellRun{n, std::nullopt, ArrayData(std::move(elements)), nullptr};
    return out;
  }
  out.cells.reserve(n);
  for (const T v : elements) out.cells.emplace_back(v);
  record::recycle_vector(std::move(elements));
  return out;
}

// Tries the element types in `Ts` in order; the first that `a` holds is
// handed to `cut`.
template <class... Ts, class Cutter>
std::optional<ColumnCells> match_typed(py::handle value, Cutter&& cut) {
  std::optional<ColumnCells> out;
  (void)((py::isinstance<py::array_t<Ts>>(value)
              ? (out = cut(py::reinterpret_borrow<py::array>(value), static_cast<Ts*>(nullptr)),
                 true)
              : false) ||
         ...);
  return out;
}

// An ndarray of numbers `a` of another type than T converted straight into
// the run of cells of T it stands for (NumPy's conversion, as astype makes
// it), spilled when large, instead of into a converted copy of the whole
// array that is then copied again: a vector from the element pool has its
// pages faulted in already, a fresh copy's pages are not, and the copy
// would double the memory a large write takes. None when `a` is not a
// 1-dimensional array for a scalar column (it converts through astype).
template <class T>
std::optional<ColumnCells> converted_run(const py::array& a, const CellRequest& r) {
  std::uint64_t count = 0;
  std::uint64_t per_cell = 1;
  std::optional<std::vector<std::uint32_t>> cell_shape;
  if (r.array_column) {
    const Cut cut = plan_cut(a, r);
    count = cut.count;
    per_cell = cut.per_cell;
    cell_shape = cut.cell_shape;
  } else if (a.ndim() == 1) {
    count = std::min(static_cast<std::uint64_t>(a.size()), r.limit);
  }
  // Sizes past what memory can hold (views broadcast from a few elements)
  // go through astype, which refuses them.
  const std::optional<std::uint64_t> n_or = checked_mul(count, per_cell);
  const std::optional<std::uint64_t> bytes =
      n_or ? checked_mul(*n_or, std::uint64_t{sizeof(T)}) : std::nullopt;
  if (count == 0 || !bytes || *bytes > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
    return std::nullopt;
  const std::uint64_t n = *n_or;
  std::vector<py::ssize_t> dims{static_cast<py::ssize_t>(count)};
  if (cell_shape) {
    for (const std::uint32_t d : *cell_shape) dims.push_back(static_cast<py::ssize_t>(d));
  }
  // Converts cells [lo, hi) into `p`, (hi - lo) * per_cell elements of T,
  // seen as an array of `dims` with hi - lo rows; `p` outlives the view.
  const py::object copyto = py::module_::import("numpy").attr("copyto");
  const auto convert_rows = [&](void* p, std::uint64_t lo, std::uint64_t hi) {
    const py::capsule owner(p, [](void*) {});
    std::vector<py::ssize_t> rows = dims;
    rows[0] = static_cast<py::ssize_t>(hi - lo);
    const py::array into(py::dtype::of<T>(), rows, {}, p, owner);
    const py::object from =
        a[py::slice(static_cast<py::ssize_t>(lo), static_cast<py::ssize_t>(hi), 1)];
    copyto(into, from, py::arg("casting") = "unsafe");
  };
  ColumnCells out;
  const auto kind = ArrayData(std::vector<T>{}).kind();
  if (*bytes >= kSpillBytes) {
    // Into a file where the write passes the memory budget (see
    // spill_elements), converted a few MiB of whole cells at a time.
    const std::uint64_t cell_bytes = per_cell * sizeof(T);
    const std::uint64_t piece = std::max<std::uint64_t>(1, kSpillBytes / cell_bytes) * cell_bytes;
    const table::FillPieces fill = [&](std::uint64_t from, std::span<std::byte> into) {
      const std::uint64_t lo = from / cell_bytes;
      convert_rows(into.data(), lo, lo + into.size() / cell_bytes);
      return true;
    };
    std::shared_ptr<const table::SpilledElements> spill;
    if (r.region && *bytes == r.region->cell_bytes * r.region_rows) {
      if (auto image = table::ColumnImage::open(*r.region, r.region_rows))
        spill = image->write(kind, 0, *bytes, piece, fill);
    }
    if (!spill && r.image) spill = r.image->write(kind, r.image_row, *bytes, piece, fill);
    if (!spill && r.spill_file) spill = r.spill_file->append(kind, *bytes, piece, fill);
    if (!spill) {
      spill = table::SpilledElements::make_filled(kind, *bytes,
                                                  [&](std::byte* p) { convert_rows(p, 0, count); });
    }
    if (spill) {
      out.run = CellRun{count, std::move(cell_shape), ArrayData(std::vector<T>{}), std::move(spill)};
      return out;
    }
  }
  std::vector<T> elements = record::pooled_vector<T>(n);
  elements.resize(n);
  convert_rows(elements.data(), 0, count);
  out.run = CellRun{count, std::move(cell_shape), ArrayData(std::move(elements)), nullptr};
  return out;
}

// The run converted_run makes of `value` for a column of `type` whose
// elements are numbers (not Bool), when `value` is an ndarray of numbers or
// bools needing conversion.
std::optional<ColumnCells> converted_run(const py::object& value, const CellRequest& r) {
  if (!r.allow_run || r.single_cell || !r.type || !is_ndarray(value)) return std::nullopt;
  const std::optional<record::ArrayKind> kind = record::array_kind_for(*r.type);
  const std::optional<std::string_view> target = record::data_type_to_np(*r.type);
  if (!kind || !target || *kind == record::ArrayKind::Bool) return std::nullopt;
  const auto a = py::reinterpret_borrow<py::array>(value);
  const char np_kind = a.dtype().kind();
  if (std::string_view("biufc").find(np_kind) == std::string_view::npos ||
      !needs_np_type(value, *target))
    return std::nullopt;
  return std::visit(
      [&](const auto& v) -> std::optional<ColumnCells> {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return std::nullopt;
        } else {
          return converted_run<T>(a, r);
        }
      },
      ArrayData::empty(*kind).items);
}

// An array without elements (one axis or more) given as one cell of an
// array column: an empty cell of the column's element type and the array's
// shape, whatever the array's dtype. NumPy makes [] a float64 array, and an
// empty cell of a text column reads back as []; no element says what type
// was meant.
std::optional<ColumnCells> empty_cell(const py::object& value, const CellRequest& r) {
  if (!r.array_column || !r.single_cell || !r.type || !is_ndarray(value)) return std::nullopt;
  const auto a = py::reinterpret_borrow<py::array>(value);
  if (a.ndim() == 0 || a.size() != 0) return std::nullopt;
  const std::optional<record::ArrayKind> kind = record::array_kind_for(*r.type);
  if (!kind) return std::nullopt;
  std::vector<std::uint32_t> shape;
  for (py::ssize_t axis = 0; axis < a.ndim(); ++axis) {
    const auto extent = static_cast<std::uint64_t>(a.shape(axis));
    if (extent > std::numeric_limits<std::uint32_t>::max()) {
      raise(PyErrorKind::Value,
            fmt::format("putcol: cell extent {} does not fit in 32 bits", extent));
    }
    shape.push_back(static_cast<std::uint32_t>(extent));
  }
  ColumnCells out;
  out.cells.emplace_back(ArrayValue{std::move(shape), ArrayData::empty(*kind)});
  return out;
}

ColumnCells array_column_cells(py::object value, const CellRequest& r,
                               std::optional<std::string_view> np_name) {
  if (PyDict_Check(value.ptr())) {
    RecordValue cell = py_to_string_array(value);
    check_string_array_size(*cell.array());
    ColumnCells out;
    out.cells.push_back(std::move(cell));
    return out;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    value = py::module_::import("numpy").attr("asarray")(value);
    if (std::optional<ColumnCells> empty = empty_cell(value, r)) return std::move(*empty);
    if (!np_name && r.type == DataType::String) np_name = "object";
    if (np_name) value = to_np_type(value, *np_name);
  }
  if (std::optional<ColumnCells> out = match_typed<record::Complex, record::DComplex>(
          value, [&](const py::array& a, auto* tag) {
            return cut_typed<std::remove_pointer_t<decltype(tag)>>(a, r);
          })) {
    return std::move(*out);
  }
  if (is_object_array(value)) return cut_text(py::reinterpret_borrow<py::array>(value), r);
  if (std::optional<ColumnCells> out =
          match_typed<double, float, std::uint8_t, std::int16_t, std::uint32_t, std::uint16_t,
                      std::int64_t, std::int32_t, bool>(
              value, [&](const py::array& a, auto* tag) {
                return cut_typed<std::remove_pointer_t<decltype(tag)>>(a, r);
              })) {
    return std::move(*out);
  }
  const std::string dtype = py::str(value.attr("dtype")).cast<std::string>();
  raise(PyErrorKind::Type, "putcol: unsupported array data " + dtype);
}

// One value for a scalar or record column: converted, then cast to the
// column's type (what the cast does not take stays as it is, for the
// store's check to refuse). A dict for a record column is a record.
RecordValue scalar_cell(py::handle item, const CellRequest& r) {
  if (r.record_column && PyDict_Check(item.ptr())) return dict_to_table_record(item);
  RecordValue v = pyobject_to_record(item);
  return r.type ? cast_scalar_to(*r.type, v) : v;
}

ColumnCells scalar_column_cells(const py::object& value, const CellRequest& r) {
  ColumnCells out;
  auto add = [&](py::handle item) { out.cells.push_back(scalar_cell(item, r)); };
  if (PyList_Check(value.ptr())) {
    out.cells.reserve(std::min<std::uint64_t>(PyList_GET_SIZE(value.ptr()), r.limit));
    // The length is read again at each step: a conversion may shorten the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()) && out.cells.size() < r.limit; ++i) {
      add(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i)));
    }
    return out;
  }
  if (PyTuple_Check(value.ptr())) {
    const auto items = py::reinterpret_borrow<py::tuple>(value);
    out.cells.reserve(std::min<std::uint64_t>(items.size(), r.limit));
    for (py::handle item : items) {
      if (out.cells.size() >= r.limit) break;
      add(item);
    }
    return out;
  }
  if (is_object_array(value)) {
    const auto a = py::reinterpret_borrow<py::array>(value);
    const std::uint64_t n = std::min(static_cast<std::uint64_t>(a.size()), r.limit);
    const std::vector<PyObject*> items = first_objects(a, n);
    out.cells.reserve(n);
    for (PyObject* item : items) {
      // Held for the conversion.
      const auto held = py::reinterpret_borrow<py::object>(item);
      out.cells.push_back(scalar_cell(held, r));
    }
    return out;
  }
  if (std::optional<ColumnCells> typed =
          match_typed<double, float, std::int64_t, std::int32_t, std::int16_t, std::uint32_t,
                      std::uint8_t, std::uint16_t, bool, record::DComplex, record::Complex>(
              value, [&](const py::array& a, auto* tag) {
                return scalar_cells_typed<std::remove_pointer_t<decltype(tag)>>(a, r);
              })) {
    return std::move(*typed);
  }
  RecordValue v = scalar_cell(value, r);
  if (v.array()) raise(PyErrorKind::Type, "putcol: unexpected array for a scalar column");
  out.cells.push_back(std::move(v));
  return out;
}

}  // namespace

void check_string_array_size(const ArrayValue& value) {
  const std::optional<std::uint64_t> needed =
      checked_product(std::span<const std::uint32_t>(value.shape));
  if (!needed || *needed != value.data.size()) {
    raise(PyErrorKind::Value,
          fmt::format("string array dict has {} strings, its shape [{}] needs {}",
                      value.data.size(), fmt::join(value.shape, ", "),
                      needed ? fmt::format("{}", *needed) : std::string("more")));
  }
}

ColumnCells value_to_cells(py::handle value_in, const CellRequest& r) {
  auto value = py::reinterpret_borrow<py::object>(value_in);
  if (!r.array_column && is_ndarray(value)) {
    const auto a = py::reinterpret_borrow<py::array>(value);
    if (a.ndim() > 1) {
      raise(PyErrorKind::Value,
            fmt::format("putcol: column {} takes one value per row, not an array of shape [{}]",
                        r.column, fmt::join(a.shape(), a.shape() + a.ndim(), ", ")));
    }
  }
  if (std::optional<ColumnCells> empty = empty_cell(value, r)) return std::move(*empty);
  const std::optional<std::string_view> np_name =
      r.type ? record::data_type_to_np(*r.type) : std::nullopt;
  bool convert = true;
  const bool has_dtype = py::hasattr(value, "dtype");
  if (has_dtype) {
    const std::string kind = value.attr("dtype").attr("kind").cast<std::string>();
    // Text arrays go on as lists of str; bytes are decoded as UTF-8.
    if (kind == "S") {
      value = py::module_::import("numpy").attr("char").attr("decode")(value, "utf-8");
    }
    if (kind == "U" || kind == "S") {
      value = value.attr("tolist")();
      convert = false;
    }
  }
  if (convert && np_name && has_dtype && !PyList_Check(value.ptr()) &&
      !PyDict_Check(value.ptr())) {
    if (std::optional<ColumnCells> run = converted_run(value, r)) return std::move(*run);
    value = to_np_type(value, *np_name);
  }
  if (r.array_column) return array_column_cells(std::move(value), r, np_name);
  return scalar_column_cells(value, r);
}

}  // namespace tessaryl::python
