#include "python/tables/cell_reads.hpp"

#include <fmt/format.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/table/default_cell.hpp"
#include "core/table/table.hpp"
#include "python/errors.hpp"
#include "python/tables/caller_buffers.hpp"
#include "python/tables/column_reads.hpp"
#include "python/tables/direct_fill.hpp"
#include "python/tables/locking.hpp"
#include "python/tables/stored_runs.hpp"
#include "python/to_python.hpp"

namespace py = pybind11;

namespace tessaryl::python {

using record::RecordValue;
using Corner = std::vector<std::int64_t>;

namespace {

// Cells a slice read reserves room for up front.
constexpr std::uint64_t kReserveRows = std::uint64_t{1} << 14;

// The rows a backing holds for a column: none for a column it does not know.
std::uint64_t backing_rows(const WriteData& w, std::size_t column) {
  return column < w.writable_table.ncolumns() ? w.writable_table.nrow() : 0;
}

// The cell of `row` as a writable handle sees it: a written buffered cell,
// else the snapshot's cell of the stored row the row stands for, else a
// clean buffered copy, else the column's default. REQUIRES: the backing's
// lock is held and row < backing_rows(w, column).
RecordValue merged_cell(const WriteData& w, std::size_t column, std::uint64_t row) {
  std::optional<table::BufferedCell> buffered = w.writable_table.cells(column).get(row);
  if (buffered && buffered->dirty) return std::move(buffered->value);
  if (const std::shared_ptr<table::Table>& stored = w.snapshot()) {
    const std::optional<std::uint64_t> from = stored_row_of(w.writable_table, stored->nrow(), row);
    const std::optional<std::size_t> disk = from ? disk_col_index(w, column) : std::nullopt;
    if (disk) {
      auto cell = stored->getcell(*disk, *from);
      if (!cell) raise_error(cell.error());
      return std::move(cell).value();
    }
  }
  if (buffered) return std::move(buffered->value);
  auto def = table::default_cell_value(w.writable_table.desc().columns[column]);
  if (!def) raise_error(def.error());
  return std::move(def).value();
}

// One cell of a writable handle, its edits over the backing, with the row
// checked; a cell that holds no array raises. Call with w.mu held.
RecordValue held_cell(WriteData& w, std::size_t column, std::uint64_t row) {
  const std::uint64_t rows = backing_rows(w, column);
  if (row >= rows) row_out_of_range(row, rows);
  RecordValue cell = merged_cell(w, column, row);
  refuse_undefined_cell(cell, w.writable_table.desc().columns[column], row);
  return cell;
}

// One cell, with the row checked against the rows the handle holds; a cell
// that holds no array raises.
RecordValue read_cell(TableHandle& h, std::size_t column, std::uint64_t row) {
  return h.with_inner([&](TableHandle::Inner& inner) -> RecordValue {
    if (const auto* r = std::get_if<TableHandle::Read>(&inner)) {
      const table::Table& t = **r;
      if (row >= t.nrow()) row_out_of_range(row, t.nrow());
      auto cell = t.getcell(column, row);
      if (!cell) raise_error(cell.error());
      refuse_undefined_cell(*cell, t.desc().columns[column], row);
      return std::move(cell).value();
    }
    const std::shared_ptr<WriteData> w = std::get<TableHandle::Write>(inner);
    std::lock_guard<std::mutex> hold(w->mu);
    return held_cell(*w, column, row);
  });
}

// The inclusive strided slice of an array cell; other cells, and any cell
// when both corners are empty, come back whole.
RecordValue slice_cell(RecordValue cell, std::span<const std::int64_t> blc,
                       std::span<const std::int64_t> trc, std::span<const std::int64_t> inc) {
  const record::ArrayValue* a = cell.array();
  if (a == nullptr || (blc.empty() && trc.empty())) return cell;
  auto sliced = table::slice_array_value_inc(*a, blc, trc, inc);
  if (!sliced) raise_error(sliced.error());
  return RecordValue(std::move(sliced).value());
}

bool any_negative(const Corner& blc, const Corner& trc) {
  const auto neg = [](std::int64_t v) { return v < 0; };
  return std::any_of(blc.begin(), blc.end(), neg) || std::any_of(trc.begin(), trc.end(), neg);
}

// The slices of rows start .. start + n - 1. A negative corner entry asks
// for whole cells. A read-only handle reads row by row until the first
// failure; a writable one checks the whole range first. The inner lock (and
// the backing's) is held for the whole run. Call with the interpreter lock
// held; it is released for the read.
std::vector<RecordValue> read_colslice(TableHandle& h, std::size_t column, const Corner& blc,
                                       const Corner& trc, const Corner& inc,
                                       const RowRequest& rows) {
  if (any_negative(blc, trc)) return read_col_for_python(h, column, rows);
  return h.with_inner([&](TableHandle::Inner& inner) {
    std::vector<RecordValue> out;
    if (const auto* r = std::get_if<TableHandle::Read>(&inner)) {
      const table::Table& t = **r;
      const auto [start, n] = rows.resolve(t.nrow());
      auto cells = t.getcellslices_inc(column, start, n, blc, trc, inc);
      if (!cells) raise_error(cells.error());
      std::vector<RecordValue> got = std::move(cells).value();
      refuse_undefined_cells(got, t.desc().columns[column], start);
      return got;
    }
    const std::shared_ptr<WriteData> w = std::get<TableHandle::Write>(inner);
    std::lock_guard<std::mutex> hold(w->mu);
    const table::WritableTable& wt = w->writable_table;
    const RowRange range = rows.resolve(wt.ncolumns() == 0 ? 0 : wt.nrow());
    const auto [start, n] = range;
    const std::uint64_t held = backing_rows(*w, column);
    if (range.end() > held) range_out_of_range(start, range.end(), held);
    out.reserve(n);
    for (std::uint64_t k = 0; k < n; ++k)
      out.push_back(slice_cell(held_cell(*w, column, start + k), blc, trc, inc));
    return out;
  });
}

// The increments, start row and row count of getcolslice and
// getcolslicenp. An int in place of `inc` is the legacy positional form
// (column, blc, trc, startrow, nrow): it is the start row, and the value
// given as startrow is the row count.
struct SliceRows {
  Corner inc;
  std::int64_t startrow = 0;
  std::int64_t nrow = -1;
};

SliceRows split_inc_startrow_nrow(py::handle inc, std::int64_t startrow, std::int64_t nrow) {
  if (inc.is_none()) return {{}, startrow, nrow};
  py::detail::make_caster<Corner> list;
  if (!PyUnicode_Check(inc.ptr()) && list.load(inc, true))
    return {py::detail::cast_op<Corner&&>(std::move(list)), startrow, nrow};
  py::detail::make_caster<std::int64_t> legacy;
  if (!py::isinstance<py::sequence>(inc) && legacy.load(inc, true))
    return {{}, static_cast<std::int64_t>(legacy), startrow};
  raise(PyErrorKind::Type,
        "getcolslice/getcolslicenp inc must be a sequence of ints (per-axis) or an int "
        "(legacy tessaryl startrow)");
}

// The rows of the slice reads: a negative start row reads from row 0, a
// negative row count to the end.
RowRequest slice_rows(std::int64_t startrow, std::int64_t nrow) {
  RowRequest q;
  q.fixed.start = static_cast<std::uint64_t>(std::max<std::int64_t>(startrow, 0));
  if (nrow >= 0) {
    q.fixed.n = static_cast<std::uint64_t>(nrow);
  } else {
    q.to_end = true;
  }
  return q;
}

// Fills `buf` straight from the data files when the column and buffer suit
// the direct fill (direct_source); false when the caller must fill it
// through the cells. Rows or cells the data files cannot hold raise before
// anything is written.
bool try_direct_fill(const std::optional<DirectSource>& source, const CallerBuffer& buf) {
  if (!source || !source->table->raw_column_supported(source->column)) return false;
  const table::Table& t = *source->table;
  std::optional<py::array> out =
      direct_fill_buffer(buf, t.desc().columns[source->column], source->rows.n);
  if (!out) return false;
  auto fits = [&] {
    py::gil_scoped_release nogil;
    return check_direct_extent(*source);
  }();
  if (!fits) raise_error(fits.error());
  Result<Fill, std::string> filled = fill_numpy_raw(t, source->column, source->stretches, *out);
  if (!filled) raise(PyErrorKind::Runtime, filled.error());
  return filled.value() == Fill::Served;
}

// Whether a slice request covers whole cells of the column: empty corners,
// a scalar column, a negative corner entry, or corners spanning the fixed
// shape with no increment above 1.
bool reads_whole_cells(const tabledesc::ColumnDesc& col, const Corner& blc, const Corner& trc,
                       const Corner& inc) {
  if ((blc.empty() && trc.empty()) || !col.kind.is_array() || any_negative(blc, trc)) return true;
  if (!col.shape || col.shape->empty()) return false;
  const std::size_t nd = col.shape->size();
  if (blc.size() != nd || trc.size() != nd) return false;
  for (std::size_t k = 0; k < nd; ++k) {
    // The description lists the fastest axis first; corners the slowest.
    const std::int64_t extent = std::max<std::int64_t>((*col.shape)[nd - 1 - k], 0);
    if (blc[k] != 0 || trc[k] != extent - 1) return false;
  }
  return std::all_of(inc.begin(), inc.end(), [](std::int64_t i) { return i < 2; });
}

// The slice of corners blc .. trc stepping by inc, as the slice fill takes
// it; none for corners that are not one entry per axis with
// 0 <= blc <= trc (the record path reports those).
std::optional<CellSlice> cell_slice(const Corner& blc, const Corner& trc, const Corner& inc) {
  if (blc.empty() || blc.size() != trc.size()) return std::nullopt;
  CellSlice s;
  for (std::size_t k = 0; k < blc.size(); ++k) {
    if (blc[k] < 0 || trc[k] < blc[k]) return std::nullopt;
    const std::int64_t step = k < inc.size() && inc[k] >= 2 ? inc[k] : 1;
    s.blc.push_back(static_cast<std::uint64_t>(blc[k]));
    s.step.push_back(static_cast<std::uint64_t>(step));
    s.extent.push_back(static_cast<std::uint64_t>(trc[k] - blc[k]) / s.step.back() + 1);
  }
  return s;
}

// The slices of the rows asked for straight from the data files, when the direct fill
// serves them (direct_source): into `target` when given (it must then be
// of the column's dtype, row-major and exactly the size of the slices),
// else into a new array of shape [rows] + slice extents. None when the
// record path must read them; a fixed-shape column whose rows the data
// files do not hold raises. Call with the interpreter lock held.
std::optional<py::array> direct_slices(TableHandle& self, std::size_t col, const CellSlice& slice,
                                       const RowRequest& request, const CallerBuffer* target) {
  const std::optional<DirectSource> source = direct_source(self, col, request);
  if (!source || source->rows.n == 0) return std::nullopt;
  const RowRange& rows = source->rows;
  const table::Table& t = *source->table;
  if (source->column >= t.desc().columns.size()) return std::nullopt;
  const tabledesc::ColumnDesc& desc = t.desc().columns[source->column];
  if (!desc.kind.is_array()) return std::nullopt;
  for (const StoredStretch& s : source->stretches)
    if (s.n > t.nrow() || s.start > t.nrow() - s.n) return std::nullopt;
  std::optional<std::vector<std::int64_t>> cell_shape;
  if (!table::fixed_cell_shape(desc)) {
    {
      py::gil_scoped_release nogil;
      cell_shape = t.raw_fill_shape(source->column, source->stretches.front().start);
    }
    if (!cell_shape) return std::nullopt;
  } else if (!t.raw_column_supported(source->column)) {
    return std::nullopt;
  }
  auto fits = [&] {
    py::gil_scoped_release nogil;
    return check_direct_extent(*source, cell_shape);
  }();
  if (!fits) {
    if (!cell_shape) raise_error(fits.error());
    return std::nullopt;
  }
  std::optional<py::array> out;
  if (target != nullptr) {
    out = target->array;
  } else {
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows.n)};
    for (const std::uint64_t e : slice.extent) shape.push_back(static_cast<py::ssize_t>(e));
    out = zeros_for_column(desc.data_type, shape, false);
  }
  if (!out) return std::nullopt;
  Result<Fill, std::string> filled = fill_numpy_slice(t, source->column, source->stretches, slice,
                                                      *out, cell_shape ? &*cell_shape : nullptr);
  if (!filled) raise(PyErrorKind::Runtime, filled.error());
  if (filled.value() != Fill::Served) return std::nullopt;
  return out;
}

// Rows a batched slice read takes at a time.
constexpr std::uint64_t kSliceBatchRows = 4096;

// The slices of `rows` of a writable handle's column of fixed cell shape,
// a batch of rows at a time into a new array of shape [rows] + slice
// extents: each batch straight from the data files when no buffered cell or
// added row lies in it, else through the cells. None for a column this does
// not suit (the caller reads through the cells). Call with the interpreter
// lock held.
std::optional<py::array> batched_slices(TableHandle& self, std::size_t col, const CellSlice& slice,
                                        const Corner& blc, const Corner& trc, const Corner& inc,
                                        const RowRequest& request) {
  if (!self.writable()) return std::nullopt;
  // Each batch is read under a hold of its own; the rows are those of the
  // table when the read starts.
  const RowRange rows = request.resolve(self.row_count());
  if (rows.n <= kSliceBatchRows) return std::nullopt;
  const std::optional<record::DataType> type =
      self.with_desc([&](const tabledesc::TableDesc& d) -> std::optional<record::DataType> {
        if (col >= d.columns.size()) return std::nullopt;
        const tabledesc::ColumnDesc& c = d.columns[col];
        if (!c.kind.is_array() || !table::fixed_cell_shape(c) ||
            c.data_type == record::DataType::String)
          return std::nullopt;
        return c.data_type;
      });
  if (!type || rows.end() > self.row_count()) return std::nullopt;
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows.n)};
  std::uint64_t per_cell = 1;
  for (const std::uint64_t e : slice.extent) {
    shape.push_back(static_cast<py::ssize_t>(e));
    per_cell *= e;
  }
  std::optional<py::array> out = zeros_for_column(*type, shape, false);
  if (!out) return std::nullopt;
  for (std::uint64_t at = 0; at < rows.n; at += kSliceBatchRows) {
    const std::uint64_t n = std::min(kSliceBatchRows, rows.n - at);
    const py::array part =
        (*out)[py::slice(static_cast<py::ssize_t>(at), static_cast<py::ssize_t>(at + n), 1)];
    const CallerBuffer target = claim_caller_buffer(part);
    const RowRequest batch{{rows.start + at, n}};
    if (direct_slices(self, col, slice, batch, &target)) continue;
    const std::vector<RecordValue> cells = read_colslice(self, col, blc, trc, inc, batch);
    for (const RecordValue& c : cells) {
      const record::ArrayValue* a = c.array();
      if (a == nullptr || a->data.size() != per_cell) return std::nullopt;
    }
    fill_caller_buffer(target, cells, per_cell);
  }
  return out;
}

// The slices of `rows` of an array column that the fills above do not
// serve (text, Bool cells of a StandardStMan, cells of an IncrementalStMan,
// a writable handle's cells of no fixed shape), read through the cells a
// batch of rows at a time and joined as column_to_python joins them, so
// that the read holds its result and one batch. None for a read this does
// not suit (the caller reads every row through the cells, which also
// reports what is wrong). Call with the interpreter lock held.
std::optional<py::object> batched_cell_slices(TableHandle& self, std::size_t col,
                                              std::string_view column, const Corner& blc,
                                              const Corner& trc, const Corner& inc,
                                              const RowRequest& request) {
  if (any_negative(blc, trc)) return std::nullopt;
  const std::uint64_t row_count = self.row_count();
  const RowRange rows = request.resolve(row_count);
  if (rows.n <= kSliceBatchRows || rows.end() > row_count) return std::nullopt;
  if (!self.with_desc([&](const tabledesc::TableDesc& d) {
        return col < d.columns.size() && d.columns[col].kind.is_array();
      }))
    return std::nullopt;
  std::optional<record::ArrayValue> first;  // its shape and kind, no elements
  py::object out;
  py::list strings;
  for (std::uint64_t at = 0; at < rows.n; at += kSliceBatchRows) {
    const std::uint64_t n = std::min(kSliceBatchRows, rows.n - at);
    const std::vector<RecordValue> cells =
        read_colslice(self, col, blc, trc, inc, RowRequest{{rows.start + at, n}});
    if (cells.size() != n ||
        std::any_of(cells.begin(), cells.end(), [](const RecordValue& c) { return !c.array(); }))
      return std::nullopt;
    if (!first) {
      const record::ArrayValue& a = *cells.front().array();
      first = record::ArrayValue{a.shape, record::ArrayData::empty(a.data.kind())};
    }
    py::object part = array_cells_to_python(cells, *first, column);
    if (first->data.kind() == record::ArrayKind::String) {
      // Text comes as {"shape", "array"}: the strings are gathered and the
      // shape given for every row at the end.
      if (!py::isinstance<py::dict>(part)) return std::nullopt;
      strings.attr("extend")(part["array"]);
      continue;
    }
    if (at == 0) {
      py::tuple shape = part.attr("shape");
      shape =
          py::make_tuple(rows.n) + shape[py::slice(1, static_cast<py::ssize_t>(shape.size()), 1)];
      out = py::module_::import("numpy").attr("empty")(shape, part.attr("dtype"));
    }
    out[py::slice(static_cast<py::ssize_t>(at), static_cast<py::ssize_t>(at + n), 1)] = part;
  }
  if (first->data.kind() != record::ArrayKind::String) return out;
  py::list dims;
  dims.append(rows.n);
  for (const std::uint32_t d : first->shape) dims.append(d);
  py::dict joined;
  joined["shape"] = dims;
  joined["array"] = strings;
  return py::object(std::move(joined));
}

void getcolnp(TableHandle& self, const std::string& column, py::handle buf, std::int64_t startrow,
              std::int64_t nrow) {
  auto_tick(self);
  const GateHold call = self.hold(GateHold::Mode::Read);
  const RowRequest rows = request_rows(startrow, nrow);
  const std::size_t col = self.col_index(column);
  const CallerBuffer target = claim_caller_buffer(buf);
  if (try_direct_fill(direct_source(self, col, rows), target)) return;
  const std::vector<RecordValue> cells = read_col_for_python(self, col, rows);
  fill_caller_buffer(target, cells, per_cell_count(cells));
}

py::object getcolslice(TableHandle& self, const std::string& column, const Corner& blc,
                       const Corner& trc, py::handle inc, std::int64_t startrow,
                       std::int64_t nrow) {
  auto_tick(self);
  const GateHold call = self.hold(GateHold::Mode::Read);
  const SliceRows args = split_inc_startrow_nrow(inc, startrow, nrow);
  const RowRequest rows = slice_rows(args.startrow, args.nrow);
  const std::size_t col = self.col_index(column);
  if (const std::optional<CellSlice> slice = cell_slice(blc, trc, args.inc)) {
    if (auto served = direct_slices(self, col, *slice, rows, nullptr)) return std::move(*served);
    if (auto served = batched_slices(self, col, *slice, blc, trc, args.inc, rows))
      return std::move(*served);
  }
  if (auto served = batched_cell_slices(self, col, column, blc, trc, args.inc, rows))
    return std::move(*served);
  const std::vector<RecordValue> cells = read_colslice(self, col, blc, trc, args.inc, rows);
  return column_to_python(cells, column);
}

void getcolslicenp(TableHandle& self, const std::string& column, py::handle buf, const Corner& blc,
                   const Corner& trc, py::handle inc, std::int64_t startrow, std::int64_t nrow) {
  const SliceRows args = split_inc_startrow_nrow(inc, startrow, nrow);
  auto_tick(self);
  const GateHold call = self.hold(GateHold::Mode::Read);
  const RowRequest rows = slice_rows(args.startrow, args.nrow);
  const std::size_t col = self.col_index(column);
  const CallerBuffer target = claim_caller_buffer(buf);
  const std::optional<DirectSource> source = direct_source(self, col, rows);
  if (source && source->column < source->table->desc().columns.size() &&
      reads_whole_cells(source->table->desc().columns[source->column], blc, trc, args.inc) &&
      try_direct_fill(source, target))
    return;
  if (const std::optional<CellSlice> slice = cell_slice(blc, trc, args.inc)) {
    if (direct_slices(self, col, *slice, rows, &target)) return;
  }
  const std::vector<RecordValue> cells = read_colslice(self, col, blc, trc, args.inc, rows);
  fill_caller_buffer(target, cells, per_cell_count(cells));
}

py::object getcellslice(TableHandle& self, const std::string& column, std::uint64_t row,
                        const Corner& blc, const Corner& trc) {
  auto_tick(self);
  const GateHold call = self.hold(GateHold::Mode::Read);
  const std::size_t col = self.col_index(column);
  if (any_negative(blc, trc)) return cell_to_py(read_cell(self, col, row));
  const RecordValue cell = self.with_inner([&](TableHandle::Inner& inner) -> RecordValue {
    if (const auto* r = std::get_if<TableHandle::Read>(&inner)) {
      // The engine's own failure stands for a row past the table here.
      auto sliced = (*r)->getcellslice_inc(col, row, blc, trc, {});
      if (!sliced) raise_error(sliced.error());
      refuse_undefined_cell(*sliced, (*r)->desc().columns[col], row);
      return std::move(sliced).value();
    }
    const std::shared_ptr<WriteData> w = std::get<TableHandle::Write>(inner);
    std::lock_guard<std::mutex> hold(w->mu);
    return slice_cell(held_cell(*w, col, row), blc, trc, {});
  });
  return cell_to_py(cell);
}

py::dict getvarcol(TableHandle& self, const std::string& column, std::int64_t startrow,
                   std::int64_t nrow) {
  const RowRequest request = slice_rows(startrow, nrow);
  const GateHold call = self.hold(GateHold::Mode::Read);
  const std::size_t col = self.col_index(column);
  // Read as read_cell reads each row, and in one go, so that a flush or an
  // edit of this process falls before or after all of them.
  const std::vector<RecordValue> cells =
      self.with_inner([&](TableHandle::Inner& inner) -> std::vector<RecordValue> {
        if (const auto* r = std::get_if<TableHandle::Read>(&inner)) {
          const table::Table& t = **r;
          const RowRange rows = request.resolve(t.nrow());
          const std::uint64_t held = rows.start < t.nrow() ? t.nrow() - rows.start : 0;
          auto got = t.getcellslices_inc(col, rows.start, std::min(rows.n, held), {}, {}, {});
          if (!got) raise_error(got.error());
          if (rows.n > held) row_out_of_range(rows.start + held, t.nrow());
          std::vector<RecordValue> cells = std::move(got).value();
          refuse_undefined_cells(cells, t.desc().columns[col], rows.start);
          return cells;
        }
        const std::shared_ptr<WriteData> w = std::get<TableHandle::Write>(inner);
        std::lock_guard<std::mutex> hold(w->mu);
        const table::WritableTable& wt = w->writable_table;
        const RowRange rows = request.resolve(wt.ncolumns() == 0 ? 0 : wt.nrow());
        const std::uint64_t held = backing_rows(*w, col);
        std::vector<RecordValue> out;
        out.reserve(std::min<std::uint64_t>(rows.n, kReserveRows));
        for (std::uint64_t k = 0; k < rows.n; ++k) {
          if (rows.start + k >= held) row_out_of_range(rows.start + k, held);
          out.push_back(merged_cell(*w, col, rows.start + k));
        }
        refuse_undefined_cells(out, w->writable_table.desc().columns[col], rows.start);
        return out;
      });
  py::dict out;
  for (std::uint64_t k = 1; k <= cells.size(); ++k)
    out[py::str(fmt::format("r{}", k))] = cell_to_py(cells[k - 1]);
  return out;
}

py::object getitem(py::object self, py::handle key) {
  if (PyUnicode_Check(key.ptr())) return self.attr("getcol")(key);
  py::detail::make_caster<std::int64_t> number;
  if (!number.load(key, true))
    raise(PyErrorKind::Type, "table key must be a column name (str) or a row number (int)");
  const auto row = static_cast<std::uint64_t>(std::max<std::int64_t>(number, 0));
  TableHandle& h = self.cast<TableHandle&>();
  const GateHold call = h.hold(GateHold::Mode::Read);
  // Every cell of the row under one hold, so that no flush of this process
  // falls between two columns.
  std::vector<std::pair<std::string, RecordValue>> cells =
      h.with_inner([&](TableHandle::Inner& inner) {
        std::vector<std::pair<std::string, RecordValue>> got;
        if (const auto* r = std::get_if<TableHandle::Read>(&inner)) {
          const table::Table& t = **r;
          const auto& columns = t.desc().columns;
          if (columns.empty()) return got;
          if (row >= t.nrow()) row_out_of_range(row, t.nrow());
          auto values = t.getrow(row);
          if (!values) raise_error(values.error());
          for (std::size_t c = 0; c < columns.size(); ++c) {
            refuse_undefined_cell((*values)[c], columns[c], row);
            got.emplace_back(columns[c].name, std::move((*values)[c]));
          }
          return got;
        }
        const std::shared_ptr<WriteData> w = std::get<TableHandle::Write>(inner);
        std::lock_guard<std::mutex> hold(w->mu);
        const auto& columns = w->writable_table.desc().columns;
        for (std::size_t c = 0; c < columns.size(); ++c)
          got.emplace_back(columns[c].name, held_cell(*w, c, row));
        return got;
      });
  py::dict out;
  for (auto& [name, cell] : cells) out[py::str(name)] = cell_to_py(cell);
  return out;
}

}  // namespace

void add_cell_read_methods(TableClass& cls) {
  cls.def("getcolnp", &getcolnp, py::arg("column"), py::arg("buf"), py::arg("startrow") = 0,
          py::arg("nrow") = -1,
          "getcolnp(self, column, buf, startrow=0, nrow=...)\n--\n\n"
          "Copy rows startrow .. startrow + nrow - 1 of `column` into the NumPy array `buf`,\n"
          "converting each element to the array's dtype; returns None. A negative startrow\n"
          "counts from the end of the table; a negative nrow reads to the end. Element j of\n"
          "cell i lands at row-major position i * cell size + j; what does not fit is dropped\n"
          "and positions nothing writes keep their contents.");
  cls.def(
      "getcolslice",
      [](TableHandle& self, const std::string& column, const Corner& blc, const Corner& trc,
         py::handle inc, std::int64_t startrow, std::int64_t nrow, std::int64_t /*rowincr*/) {
        return getcolslice(self, column, blc, trc, inc, startrow, nrow);
      },
      py::arg("column"), py::arg("blc"), py::arg("trc"), py::arg("inc") = py::none(),
      py::arg("startrow") = 0, py::arg("nrow") = -1, py::arg("rowincr") = 1,
      "getcolslice(self, column, blc, trc, inc=None, startrow=0, nrow=..., rowincr=1)\n--\n\n"
      "Return the slice blc..trc (inclusive, slowest axis first, stepping by inc) of the\n"
      "cells of rows startrow .. startrow + nrow - 1, as getcol returns cells. A negative\n"
      "corner entry reads whole cells; a negative startrow reads from row 0 and a negative\n"
      "nrow to the end. An int given as inc is the start row, and startrow the row count.\n"
      "rowincr is not used.");
  cls.def(
      "getcolslicenp",
      [](TableHandle& self, const std::string& column, py::handle buf, const Corner& blc,
         const Corner& trc, py::handle inc, std::int64_t startrow, std::int64_t nrow,
         std::int64_t /*rowincr*/) {
        getcolslicenp(self, column, buf, blc, trc, inc, startrow, nrow);
      },
      py::arg("column"), py::arg("buf"), py::arg("blc"), py::arg("trc"),
      py::arg("inc") = py::none(), py::arg("startrow") = 0, py::arg("nrow") = -1,
      py::arg("rowincr") = 1,
      "getcolslicenp(self, column, buf, blc, trc, inc=None, startrow=0, nrow=..., rowincr=1)\n"
      "--\n\n"
      "Copy the slices getcolslice would return into the NumPy array `buf`, converting each\n"
      "element to the array's dtype, as getcolnp places cells; returns None.");
  cls.def(
      "getcell",
      [](TableHandle& self, const std::string& column, std::uint64_t row) {
        auto_tick(self);
        const GateHold call = self.hold(GateHold::Mode::Read);
        return cell_to_py(read_cell(self, self.col_index(column), row));
      },
      py::arg("column"), py::arg("row"),
      "getcell(self, column, row)\n--\n\n"
      "Return the cell of `column` in `row`: a bool, int, float, (re, im) tuple, str or\n"
      "dict, or a NumPy array (slowest axis first) for an array cell. A cell of a column\n"
      "without a fixed shape that was never written holds no array: reading it raises\n"
      "RuntimeError \"row {row} of column {column} holds no array\".");
  cls.def("getcellslice", &getcellslice, py::arg("column"), py::arg("row"), py::arg("blc"),
          py::arg("trc"),
          "getcellslice(self, column, row, blc, trc)\n--\n\n"
          "Return the slice blc..trc (inclusive, slowest axis first) of one cell. A negative\n"
          "corner entry returns the whole cell; a scalar cell is returned as it is.");
  cls.def("getvarcol", &getvarcol, py::arg("column"), py::arg("startrow") = 0, py::arg("nrow") = -1,
          "getvarcol(self, column, startrow=0, nrow=...)\n--\n\n"
          "Return the cells of rows startrow .. startrow + nrow - 1 as a dict keyed \"r1\",\n"
          "\"r2\", ... from the first row read, for cells that may differ in shape. A negative\n"
          "startrow reads from row 0; a negative nrow reads to the end.");
  cls.def("__getitem__", &getitem, py::arg("key"),
          "__getitem__(self, key)\n--\n\n"
          "table[name] is the whole column, as getcol(name) returns it; table[row] is a dict\n"
          "of the cells of that row by column name (a negative row reads row 0).");
}

}  // namespace tessaryl::python
