#include "python/tables/slice_writes.hpp"

#include <fmt/format.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "python/tables/cell_writes.hpp"
#include "python/tables/column_reads.hpp"
#include "core/base/checked.hpp"
#include "core/record/convert.hpp"
#include "core/table/default_cell.hpp"
#include "python/tables/descriptions.hpp"
#include "python/errors.hpp"
#include "python/to_record.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

using record::ArrayData;
using record::ArrayKind;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

// The element kind of a column's array cells; none for Char and the types
// that have no element kind (Table, Record, ...), whose cells no array fits.
std::optional<ArrayKind> element_kind(DataType type) {
  if (type == DataType::Char) return std::nullopt;
  return record::array_kind_for(type);
}

// The cell a row without an array starts from: the default cell of an array
// column with a fixed shape (zeros of that shape, NumPy order), otherwise
// one zero element without axes, or no element at all for a column type
// without an element kind.
ArrayValue zero_cell(const ColumnDesc& col) {
  const std::optional<ArrayKind> kind = element_kind(col.data_type);
  if (kind && col.kind.is_array() && col.shape && !col.shape->empty()) {
    // Refuses shapes too large to be held in memory.
    auto def = table::default_cell_value(col);
    if (!def) raise_error(def.error());
    if (ArrayValue* a = def.value().array()) return std::move(*a);
  }
  ArrayValue a;
  a.data = ArrayData::empty(kind.value_or(ArrayKind::Double));
  if (kind) {
    std::visit([](auto& v) { v.emplace_back(); }, a.data.items);
  }
  return a;
}

// The scalars of numpy_to_record_flat (all of one kind) as one flat list.
ArrayData flat_data(const std::vector<RecordValue>& flat) {
  if (flat.empty()) return ArrayData::empty(ArrayKind::Double);
  return std::visit(
      [&](const auto& first) -> ArrayData {
        using T = std::decay_t<decltype(first)>;
        if constexpr (std::is_constructible_v<ArrayData::Storage, std::vector<T>>) {
          std::vector<T> out;
          out.reserve(flat.size());
          for (const RecordValue& v : flat) {
            const T* x = v.get_if<T>();
            if (!x) raise(PyErrorKind::Runtime, "putcolslice: value elements of mixed kinds");
            out.push_back(*x);
          }
          return ArrayData(std::move(out));
        } else {
          raise(PyErrorKind::Type, "putcolslice: unsupported element type");
        }
      },
      flat.front().storage());
}

// The slice as the row loop needs it: the value's elements in the column's
// kind, the chunk extents, the clamped corner and the slice extents.
struct Slice {
  ArrayData data;
  std::vector<std::uint64_t> chunk_shape;  // e1 .. ek, each at least 1
  std::vector<std::uint64_t> blc;
  std::vector<std::uint64_t> extent;
  std::uint64_t chunk = 1;  // p
};

// Writes chunk r of the value into `cell` at blc. An element lands only
// where its index lies inside the slice and its position inside the cell.
// REQUIRES: cell.shape has slice.blc.size() axes and the kind of slice.data.
void write_chunk(ArrayValue& cell, const Slice& s, std::uint64_t r) {
  const std::optional<std::uint64_t> first = checked_mul(r, s.chunk);
  if (!first || *first >= s.data.size()) return;
  const std::size_t k = s.blc.size();
  std::vector<std::uint64_t> index(k, 0);
  std::visit(
      [&](auto& dst) {
        using V = std::decay_t<decltype(dst)>;
        const V& src = std::get<V>(s.data.items);
        for (std::uint64_t l = 0; l < s.chunk && *first + l < src.size(); ++l) {
          bool inside = true;
          std::uint64_t pos = 0;
          for (std::size_t a = 0; a < k && inside; ++a) {
            const std::uint64_t dim = cell.shape[a];
            inside = index[a] < s.extent[a] && index[a] < dim && s.blc[a] < dim - index[a];
            pos = pos * dim + s.blc[a] + index[a];
          }
          if (inside && pos < dst.size()) dst[pos] = src[*first + l];
          // Next row-major index over the chunk.
          for (std::size_t a = k; a-- > 0;) {
            if (++index[a] < s.chunk_shape[a]) break;
            index[a] = 0;
          }
        }
      },
      cell.data.items);
}

py::object putcolslice(const std::shared_ptr<TableHandle>& self, const std::string& column,
                       const py::object& value, const std::vector<std::int64_t>& blc,
                       const std::vector<std::int64_t>& trc, std::int64_t startrow,
                       std::int64_t nrow) {
  TableHandle& h = *self;
  const std::size_t col = h.col_index(column);
  if (nrow <= 0) nrow = static_cast<std::int64_t>(py::len(value));
  if (startrow < 0) startrow = 0;

  const auto nonpositive = [](std::int64_t v) { return v <= 0; };
  const auto negative = [](std::int64_t v) { return v < 0; };
  if (std::all_of(blc.begin(), blc.end(), nonpositive) && trc.size() == blc.size() &&
      std::all_of(trc.begin(), trc.end(), negative)) {
    // Whole cells: putcol converts any value to the column's cells.
    return py::cast(self).attr("putcol")(column, value, startrow, nrow);
  }

  std::optional<std::vector<RecordValue>> flat = numpy_to_record_flat(value);
  if (!flat) raise(PyErrorKind::Type, "putcolslice: unsupported element type");
  std::vector<std::uint64_t> shape;
  for (py::handle e : py::iter(value.attr("shape"))) {
    const auto n = e.cast<std::int64_t>();
    if (n < 0) raise(PyErrorKind::Value, "putcolslice: negative extent in the value's shape");
    shape.push_back(static_cast<std::uint64_t>(n));
  }
  if (shape.empty()) raise(PyErrorKind::Value, "putcolslice: empty value");

  const std::size_t k = shape.size() - 1;
  if (blc.size() < k || trc.size() < k) {
    raise(PyErrorKind::Value,
          fmt::format("putcolslice: blc and trc need {} entries, one per axis of the value's "
                      "cells (got {} and {})",
                      k, blc.size(), trc.size()));
  }
  Slice s;
  for (std::size_t a = 0; a < k; ++a) {
    const std::uint64_t e = shape[a + 1];
    const auto b = static_cast<std::uint64_t>(std::max<std::int64_t>(blc[a], 0));
    std::uint64_t extent = 1;
    if (trc[a] < 0) {
      // trc reaches as far as the value does: blc + e - 1.
      extent = std::max<std::uint64_t>(e, 1);
    } else if (static_cast<std::uint64_t>(trc[a]) >= b) {
      extent = static_cast<std::uint64_t>(trc[a]) - b + 1;
    }
    s.blc.push_back(b);
    s.extent.push_back(extent);
    s.chunk_shape.push_back(std::max<std::uint64_t>(e, 1));
  }
  const std::optional<std::uint64_t> p =
      checked_product(std::span<const std::uint64_t>(shape).subspan(1));
  s.chunk = (p && *p > 0) ? *p : 1;

  const tabledesc::TableDesc desc = h.desc();
  if (col >= desc.columns.size()) raise(PyErrorKind::Key, "no such column: " + column);
  const ColumnDesc& cd = desc.columns[col];
  s.data = flat_data(*flat);
  flat.reset();
  // The value's elements take the column's kind, as putcol converts them;
  // a kind they cannot take is refused before anything is stored.
  if (const auto kind = element_kind(cd.data_type);
      kind && cd.kind.is_array() && s.data.size() > 0 && s.data.kind() != *kind) {
    auto converted = record::convert_array_data(s.data, cd.data_type);
    if (!converted) {
      const DataType from = *record::array_data_type(s.data.kind()).element_type();
      raise(PyErrorKind::Type,
            fmt::format("putcolslice: {} values cannot be stored in column {} (valueType {})",
                        value_type_name(from), cd.name, value_type_name(cd.data_type)));
    }
    s.data = std::move(converted).value();
  }

  const bool writable = h.with_inner([](TableHandle::Inner& inner) {
    return std::holds_alternative<TableHandle::Write>(inner);
  });
  if (nrow == 0) return py::none();
  if (!writable) raise_not_writable();
  // Every row is read and patched before any is stored, so that a failing
  // call stores nothing. A range reaching past the table is refused first:
  // its first row past the table is what put_cells refuses, and no cell is
  // made for the rows beyond.
  const auto start = static_cast<std::uint64_t>(startrow);
  const std::uint64_t rows = h.row_count();
  std::uint64_t count = static_cast<std::uint64_t>(nrow);
  if (start >= rows || count > rows - start) count = rows > start ? rows - start + 1 : 1;
  std::vector<RowCell> cells;
  cells.reserve(count);
  for (std::uint64_t r = 0; r < count; ++r) {
    const std::uint64_t row = start + r;
    // A row beyond the table has no cell; put_cells refuses its store.
    std::optional<RecordValue> read;
    if (row < rows) read = std::move(read_col(h, col, row, 1).at(0));
    // A cell never written holds no array to patch: the part outside the
    // slice would be invented.
    if (read) refuse_undefined_cell(*read, cd, row);
    RecordValue base = read && read->array() ? std::move(*read) : RecordValue(zero_cell(cd));
    // A cell the column refuses goes straight to put_cells, which raises.
    if (record_fits_column(cd, base)) {
      ArrayValue& cell = *base.array();
      if (cell.shape.size() != k) {
        // Mapping the chunk onto cells of another rank would place elements
        // away from blc.
        raise(PyErrorKind::Value,
              fmt::format("putcolslice: the value's cells have {} axes, the cell of row {} in "
                          "column {} has {}",
                          k, row, column, cell.shape.size()));
      }
      if (cell.data.kind() == s.data.kind()) write_chunk(cell, s, r);
    }
    cells.push_back({row, std::move(base)});
  }
  put_cells(h, col, std::move(cells));
  return py::none();
}

}  // namespace

void add_slice_write_methods(TableClass& cls) {
  cls.def("putcolslice", &putcolslice, py::arg("column"), py::arg("value"), py::arg("blc"),
          py::arg("trc"), py::arg("startrow") = 0, py::arg("nrow") = 0,
          "putcolslice(self, column, value, blc, trc, startrow=0, nrow=0)\n--\n\n"
          "Write the part blc .. trc (inclusive) of the array cells of rows startrow ..\n"
          "startrow + nrow - 1 from a NumPy array of shape [rows] + slice shape (nrow <= 0:\n"
          "the value's length). A negative blc entry means 0, a negative trc entry reaches\n"
          "as far as the value does. Corners that cover whole cells write through putcol.\n"
          "Each row's cell is read, patched and stored whole; a failing call stores nothing.");
}

}  // namespace tessaryl::python
