#include "python/tables/column_reads.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/base/checked.hpp"
#include "core/base/huge_pages.hpp"
#include "core/record/convert.hpp"
#include "core/record/json.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/table_read_error.hpp"
#include "python/errors.hpp"
#include "python/tables/direct_fill.hpp"
#include "python/tables/locking.hpp"
#include "python/to_python.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;

// Cells of one run that share the first array cell's shape, joined into one
// array of shape [cells] + cell shape in the first array's element kind.
py::object array_form(const std::vector<RecordValue>& cells, const ArrayValue& first,
                      std::string_view column) {
  const auto kind_type = record::array_data_type(first.data.kind()).element_type();
  ArrayValue joined;
  joined.shape.reserve(first.shape.size() + 1);
  joined.shape.push_back(static_cast<std::uint32_t>(cells.size()));
  joined.shape.insert(joined.shape.end(), first.shape.begin(), first.shape.end());
  joined.data = ArrayData::empty(first.data.kind());
  std::visit([&](auto& out) { out.reserve(cells.size() * first.data.size()); }, joined.data.items);
  for (const RecordValue& cell : cells) {
    const ArrayValue* a = cell.array();
    if (!a || a->shape != first.shape) {
      // Padding or cutting cells to one shape would return values that are
      // not in the table.
      const std::string shape =
          a ? fmt::format("[{}]", fmt::join(a->shape, ", ")) : std::string("no array");
      raise(PyErrorKind::Value,
            fmt::format("column {} has cells of different shapes ([{}] and {}); read it with "
                        "getvarcol",
                        column, fmt::join(first.shape, ", "), shape));
    }
    const ArrayData* data = &a->data;
    ArrayData converted;
    if (data->kind() != first.data.kind()) {
      auto c = record::convert_array_data(*data, *kind_type);
      if (!c) raise(PyErrorKind::Type, fmt::format("column {}: {}", column, c.error().message()));
      converted = std::move(c).value();
      data = &converted;
    }
    std::visit(
        [&](auto& out) {
          using V = std::decay_t<decltype(out)>;
          const V& in = std::get<V>(data->items);
          out.insert(out.end(), in.begin(), in.end());
        },
        joined.data.items);
  }
  return array_to_ndarray(joined);
}

[[noreturn]] void raise_no_array(std::uint64_t row, std::string_view column) {
  raise_error(table::TableReadError::no_array(row, column));
}

}  // namespace

void refuse_undefined_cell(const RecordValue& cell, const tabledesc::ColumnDesc& col,
                           std::uint64_t row) {
  if (col.kind.is_array() && table::holds_no_array(cell)) raise_no_array(row, col.name);
}

void refuse_undefined_cells(const std::vector<RecordValue>& cells, const tabledesc::ColumnDesc& col,
                            std::uint64_t start) {
  if (!col.kind.is_array()) return;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (table::holds_no_array(cells[k])) raise_no_array(start + k, col.name);
  }
}

void row_out_of_range(std::uint64_t row, std::uint64_t nrow) {
  raise(PyErrorKind::Value, fmt::format("row {} is out of range (table has {} rows)", row, nrow));
}

void range_out_of_range(std::uint64_t start, std::uint64_t end, std::uint64_t nrow) {
  raise(PyErrorKind::Value,
        fmt::format("row range {}..{} is outside the table ({} rows)", start, end, nrow));
}

RowRange resolve_rows(std::int64_t startrow, std::int64_t nrow, std::uint64_t row_count) {
  RowRange r;
  if (startrow < 0) {
    const std::uint64_t back = static_cast<std::uint64_t>(-(startrow + 1)) + 1;
    r.start = back >= row_count ? 0 : row_count - back;
  } else {
    r.start = static_cast<std::uint64_t>(startrow);
  }
  if (nrow < 0) {
    r.n = r.start > row_count ? 0 : row_count - r.start;
  } else {
    r.n = static_cast<std::uint64_t>(nrow);
  }
  return r;
}

RowRange RowRequest::resolve(std::uint64_t row_count) const {
  RowRange r = fixed;
  if (from_end) r.start = *from_end >= row_count ? 0 : row_count - *from_end;
  if (to_end) r.n = r.start > row_count ? 0 : row_count - r.start;
  return r;
}

RowRequest request_rows(std::int64_t startrow, std::int64_t nrow) {
  RowRequest q;
  if (startrow < 0) {
    q.from_end = static_cast<std::uint64_t>(-(startrow + 1)) + 1;
  } else {
    q.fixed.start = static_cast<std::uint64_t>(startrow);
  }
  if (nrow < 0) {
    q.to_end = true;
  } else {
    q.fixed.n = static_cast<std::uint64_t>(nrow);
  }
  return q;
}

std::optional<py::array> zeros_for_column(DataType type, const std::vector<py::ssize_t>& shape,
                                          bool zeroed) {
  const auto name = record::data_type_to_np(type);
  if (!name) return std::nullopt;
  const py::dtype dt{std::string(*name)};
  if (!zeroed) {
    // A result of a few megabytes or more lies in whole huge pages of its
    // own: NumPy's buffers start inside one, and the 4 KiB pages before the
    // first and after the last whole huge page (up to 4 MiB) each fault in
    // at a cost that on some virtual machines exceeds the whole copy of
    // the megabytes around them. Buffers of up to 16 MiB come back from
    // huge_bytes' pool with their pages in place.
    std::uint64_t bytes = static_cast<std::uint64_t>(dt.itemsize());
    for (const py::ssize_t e : shape) {
      const auto m = checked_mul(bytes, static_cast<std::uint64_t>(std::max<py::ssize_t>(e, 0)));
      bytes = m ? *m : 0;
      if (!m) break;
    }
    if (bytes >= kHugeBufferBytes && bytes <= PTRDIFF_MAX) {
      using Buffer = std::unique_ptr<unsigned char[], HugeDeleter>;
      auto held = std::make_unique<Buffer>(huge_bytes(static_cast<std::size_t>(bytes)));
      void* data = held->get();
      // The array owns the buffer through its base, which frees it with the
      // buffer's size.
      py::capsule owner(held.get(), [](void* p) { delete static_cast<Buffer*>(p); });
      held.release();
      return py::array(dt, shape, data, owner);
    }
  }
  py::array out(dt, shape);
  if (!zeroed) return out;
  // Zeroed without the interpreter lock, so that threads reading large
  // columns do not take turns here.
  const auto bytes = static_cast<std::size_t>(out.nbytes());
  void* data = out.mutable_data();
  if (bytes > 0) {
    py::gil_scoped_release nogil;
    std::memset(data, 0, bytes);
  }
  return out;
}

namespace {

std::vector<RecordValue> read_col_cells(TableHandle& h, std::size_t column,
                                        const RowRequest& request, bool refuse_undefined) {
  TableHandle::Read table = h.with_inner([](TableHandle::Inner& inner) -> TableHandle::Read {
    auto* r = std::get_if<TableHandle::Read>(&inner);
    return r ? *r : nullptr;
  });
  if (table) {
    const auto [start, n] = request.resolve(table->nrow());
    auto cells = [&] {
      py::gil_scoped_release nogil;
      return table->getcol(column, start, n);
    }();
    if (!cells) raise_error(cells.error());
    if (refuse_undefined) refuse_undefined_cells(*cells, table->desc().columns[column], start);
    return std::move(cells).value();
  }
  return h.with_write([&](WriteData& w) -> std::vector<RecordValue> {
    const table::WritableTable& wt = w.writable_table;
    const std::uint64_t rows = column < wt.ncolumns() ? wt.nrow() : 0;
    const auto [start, n] = request.resolve(wt.ncolumns() == 0 ? 0 : wt.nrow());
    const std::uint64_t end = n > UINT64_MAX - start ? UINT64_MAX : start + n;
    if (end > rows) range_out_of_range(start, end, rows);
    std::vector<RecordValue> out;
    out.reserve(n);
    // Rows start .. disk_end - 1 read stored rows, a stretch of consecutive
    // ones at a time.
    std::uint64_t disk_end = start;
    if (const auto disk = disk_col_index(w, column)) {
      const table::Table& stored = *w.snapshot();
      for (const StoredStretch& s : stored_stretches(wt, stored.nrow(), start, n)) {
        auto got = stored.getcol(*disk, s.start, s.n);
        if (!got) raise_error(got.error());
        std::move(got->begin(), got->end(), std::back_inserter(out));
        disk_end += s.n;
      }
    }
    if (end > disk_end) {
      auto dflt = table::default_cell_value(wt.desc().columns[column]);
      if (!dflt) raise_error(dflt.error());
      out.resize(n, *dflt);
    }
    const table::CellStore& cells = wt.cells(column);
    // Rows past the stored ones take any buffered cell; the others only
    // written ones.
    if (end > disk_end) {
      cells.for_each(disk_end, end - 1, false,
                     [&](std::uint64_t row, const RecordValue& v, std::uint8_t) {
                       out[row - start] = v;
                       return true;
                     });
    }
    if (disk_end > start) {
      cells.for_each(start, disk_end - 1, true,
                     [&](std::uint64_t row, const RecordValue& v, std::uint8_t) {
                       out[row - start] = v;
                       return true;
                     });
    }
    if (refuse_undefined) refuse_undefined_cells(out, wt.desc().columns[column], start);
    return out;
  });
}

}  // namespace

std::vector<RecordValue> read_col(TableHandle& h, std::size_t column, std::uint64_t start,
                                  std::uint64_t n) {
  return read_col_cells(h, column, RowRequest{{start, n}}, false);
}

std::vector<RecordValue> read_col_for_python(TableHandle& h, std::size_t column,
                                             std::uint64_t start, std::uint64_t n) {
  return read_col_cells(h, column, RowRequest{{start, n}}, true);
}

std::vector<RecordValue> read_col_for_python(TableHandle& h, std::size_t column,
                                             const RowRequest& rows) {
  return read_col_cells(h, column, rows, true);
}

Result<void, table::TableReadError> check_direct_extent(
    const DirectSource& source, const std::optional<std::vector<std::int64_t>>& cell_shape) {
  if (source.stretches.empty()) return ok;
  // The stretches ascend: the stored rows from the first to the last one
  // hold them all.
  const std::uint64_t first = source.stretches.front().start;
  const StoredStretch& last = source.stretches.back();
  return source.table->check_raw_extent(source.column, first, last.start + last.n - first,
                                        cell_shape);
}

namespace {

// getcol straight from the mapped data files into a new array: none when
// the fill cannot serve the rows (the record path then reads and reports
// them). Call with the interpreter lock held.
std::optional<py::array> direct_getcol(const DirectSource& source) {
  const table::Table& table = *source.table;
  const std::size_t col = source.column;
  const tabledesc::ColumnDesc& desc = table.desc().columns[col];
  const std::uint64_t n = stretch_rows(source.stretches);
  const bool in_rows =
      n != 0 &&
      std::all_of(source.stretches.begin(), source.stretches.end(), [&](const StoredStretch& s) {
        return s.n <= table.nrow() && s.start <= table.nrow() - s.n;
      });
  // A column without a fixed shape is filled directly while its
  // cells share the first row's shape.
  std::optional<std::vector<std::int64_t>> cell_shape;
  if (in_rows && !table::fixed_cell_shape(desc)) {
    py::gil_scoped_release nogil;
    cell_shape = table.raw_fill_shape(col, source.stretches.front().start);
  }
  const bool fixed = in_rows && !cell_shape && table.raw_column_supported(col);
  if (fixed || cell_shape) {
    // The array is sized from the row count and the cell shape: both
    // are checked against the data files first, so that a damaged
    // count or shape fails here instead of allocating.
    auto fits = [&] {
      py::gil_scoped_release nogil;
      return check_direct_extent(source, cell_shape);
    }();
    // The record path reports what a column without a fixed shape
    // holds.
    if (!fits && table::fixed_cell_shape(desc)) raise_error(fits.error());
    const std::optional<std::vector<std::int64_t>>& cells = cell_shape ? cell_shape : desc.shape;
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
    if (desc.kind.is_array() && cells) {
      for (auto it = cells->rbegin(); it != cells->rend(); ++it) {
        shape.push_back(static_cast<py::ssize_t>(std::max<std::int64_t>(*it, 0)));
      }
    }
    std::optional<py::array> out;
    // The fill writes every element of a result it serves; any
    // other outcome drops the array.
    if (fits) out = zeros_for_column(desc.data_type, shape, false);
    if (out) {
      auto filled =
          fill_numpy_raw(table, col, source.stretches, *out, cell_shape ? &*cell_shape : nullptr);
      if (!filled) raise(PyErrorKind::Runtime, filled.error());
      if (*filled == Fill::Served) return std::move(*out);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<DirectSource> direct_source(TableHandle& h, std::size_t column,
                                          const RowRequest& request) {
  return h.with_inner([&](TableHandle::Inner& inner) -> std::optional<DirectSource> {
    if (const auto* r = std::get_if<TableHandle::Read>(&inner)) {
      const RowRange rows = request.resolve((*r)->nrow());
      return DirectSource{*r, column, {{rows.start, rows.n}}, rows};
    }
    WriteData& w = *std::get<TableHandle::Write>(inner);
    std::lock_guard<std::mutex> hold(w.mu);
    const table::WritableTable& wt = w.writable_table;
    const RowRange rows = request.resolve(wt.ncolumns() == 0 ? 0 : wt.nrow());
    if (rows.n == 0) return std::nullopt;
    const std::optional<std::size_t> disk = disk_col_index(w, column);
    if (!disk) return std::nullopt;
    std::vector<StoredStretch> stretches =
        stored_stretches(wt, w.snapshot()->nrow(), rows.start, rows.n);
    if (stretch_rows(stretches) != rows.n) return std::nullopt;
    bool buffered = false;
    wt.cells(column).for_each(rows.start, rows.end() - 1, true,
                              [&](std::uint64_t, const RecordValue&, std::uint8_t) {
                                buffered = true;
                                return false;
                              });
    if (buffered) return std::nullopt;
    return DirectSource{w.snapshot(), *disk, std::move(stretches), rows};
  });
}

py::object array_cells_to_python(const std::vector<RecordValue>& cells, const ArrayValue& first,
                                 std::string_view column) {
  return array_form(cells, first, column);
}

py::object column_to_python(const std::vector<RecordValue>& cells, std::string_view column) {
  // Record cells: one dict per row, as getcell gives each.
  if (!cells.empty() && cells.front().record()) {
    py::list out;
    for (const RecordValue& v : cells) out.append(cell_to_py(v));
    return out;
  }
  const auto first_non_string =
      std::find_if(cells.begin(), cells.end(), [](const RecordValue& v) { return !v.string(); });
  if (first_non_string != cells.end() && first_non_string->array()) {
    return array_form(cells, *first_non_string->array(), column);
  }
  if (!cells.empty() && (cells.front().string() || cells.front().table())) {
    py::list out;
    for (const RecordValue& v : cells) {
      if (const std::string* s = v.string()) {
        out.append(py::str(*s));
      } else if (const record::TableRef* t = v.table()) {
        out.append(py::str(t->path));
      } else {
        out.append(py::str(record::to_json_string_ctx(v)));
      }
    }
    return out;
  }
  return scalars_cells_to_array(cells);
}

void add_column_read_methods(TableClass& cls) {
  cls.def(
      "getcol",
      [](TableHandle& h, const std::string& column, std::int64_t startrow, std::int64_t nrow,
         std::int64_t /*rowincr*/) -> py::object {
        auto_tick(h);
        // Name, rows and cells under one hold of the table.
        const GateHold call = h.hold(GateHold::Mode::Read);
        const RowRequest rows = request_rows(startrow, nrow);
        const std::size_t col = h.col_index(column);
        const std::optional<DirectSource> source = direct_source(h, col, rows);
        if (source && source->rows.n != 0) {
          if (auto served = direct_getcol(*source)) return std::move(*served);
        }
        const std::vector<RecordValue> cells = read_col_for_python(h, col, rows);
        if (cells.empty()) {
          // No rows of a record column: no dicts.
          if (h.with_desc([&](const tabledesc::TableDesc& d) {
                return col < d.columns.size() && d.columns[col].kind.is_record();
              }))
            return py::list();
          if (source && source->rows.n == 0) {
            const tabledesc::ColumnDesc& desc = source->table->desc().columns[col];
            if (auto empty = zeros_for_column(desc.data_type, {0})) return std::move(*empty);
          }
        }
        return column_to_python(cells, column);
      },
      py::arg("column"), py::arg("startrow") = 0, py::arg("nrow") = -1, py::arg("_rowincr") = 1,
      "getcol(self, column, startrow=0, nrow=..., _rowincr=1)\n--\n\n"
      "Read rows startrow .. startrow + nrow - 1 of a column: a NumPy array of shape [rows] + "
      "cell shape, a list of str for text, a string-array dict for text arrays, or a list of "
      "dicts for a record column. A negative "
      "startrow counts from the end; a negative nrow reads to the end.");
}

}  // namespace tessaryl::python
