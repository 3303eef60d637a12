#include "python/tables/row_edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/base/checked.hpp"
#include "core/table/carried_ism.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/write_table_error.hpp"
#include "python/errors.hpp"

namespace py = pybind11;

namespace tessaryl::python {

using record::RecordValue;

namespace {

// The row numbers of `rownrs`: as a sequence (never a str) or, failing
// that, item by item from any iterable; TypeError when neither works.
std::vector<std::uint64_t> row_numbers(py::handle rownrs) {
  try {
    return py::cast<std::vector<std::uint64_t>>(rownrs);
  } catch (const py::cast_error&) {
  } catch (const py::error_already_set&) {
  }
  std::vector<std::uint64_t> rows;
  try {
    for (py::handle item : py::iter(rownrs)) rows.push_back(py::cast<std::uint64_t>(item));
    return rows;
  } catch (const py::cast_error&) {
  } catch (const py::error_already_set&) {
  }
  raise(PyErrorKind::Type, "rownrs must be a sequence of integers");
}

// The cells of one column gathered as one flat run while they all share an
// element kind and (for arrays) a shape: about the size of their elements,
// instead of one record value and map node per cell.
class FlatColumn {
 public:
  // `cells`: how many cells will be added, for one allocation of the run.
  explicit FlatColumn(std::uint64_t cells) : expected_(cells) {}

  // Appends `value`; false (and nothing appended) when it does not share
  // the kind and shape of the cells before it.
  bool add(const RecordValue& value) {
    const record::ArrayValue* a = value.array();
    // A cell that holds no array has no shape to share: the column is
    // stored cell by cell, each keeping what it holds.
    if (a && a->shape.empty()) return false;
    if (count_ == 0) {
      if (a) {
        shape_ = a->shape;
        data_ = record::ArrayData::empty(a->data.kind());
      } else if (value.storage().index() < kArrayKinds) {
        // The scalar variants come first, in the order of the ArrayData kinds.
        data_ = record::ArrayData::empty(static_cast<record::ArrayKind>(value.storage().index()));
      } else {
        return false;
      }
      const std::uint64_t per_cell = a ? a->data.size() : 1;
      std::visit([&](auto& v) { v.reserve(expected_ * per_cell); }, data_.items);
    }
    if (a) {
      if (!shape_ || a->shape != *shape_ || a->data.kind() != data_.kind()) return false;
      std::visit(
          [&](auto& v) {
            const auto& from = std::get<std::decay_t<decltype(v)>>(a->data.items);
            v.insert(v.end(), from.begin(), from.end());
          },
          data_.items);
    } else {
      if (shape_ || value.storage().index() != data_.items.index()) return false;
      std::visit(
          [&](auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            v.push_back(std::get<T>(value.storage()));
          },
          data_.items);
    }
    ++count_;
    return true;
  }

  std::uint64_t count() const { return count_; }
  std::optional<std::vector<std::uint32_t>>& shape() { return shape_; }
  record::ArrayData& data() { return data_; }

 private:
  static constexpr std::size_t kArrayKinds = 12;
  std::uint64_t expected_;
  std::uint64_t count_ = 0;
  std::optional<std::vector<std::uint32_t>> shape_;
  record::ArrayData data_;
};

// Rows read from the snapshot at a time while gathering a flat column.
constexpr std::uint64_t kChunkRows = 4096;

// The cell that materialisation stores at `row` given the cells read from
// the snapshot for rows from `disk_first` on: the stored cell, else the
// on-disk cell, else the column's default.
RecordValue materialized_cell(WriteData& w, std::size_t column, std::uint64_t row,
                              std::vector<RecordValue>& disk, std::uint64_t disk_first,
                              std::uint64_t disk_rows, std::optional<RecordValue>& fallback) {
  table::WritableTable& wt = w.writable_table;
  if (std::optional<table::BufferedCell> held = wt.cells(column).get(row))
    return std::move(held->value);
  if (row < disk_rows && row - disk_first < disk.size()) return std::move(disk[row - disk_first]);
  if (!fallback) {
    auto made = table::default_cell_value(wt.desc().columns[column]);
    if (!made) raise_error(made.error());
    fallback = std::move(made).value();
  }
  return *fallback;
}

// Stores every row of column `column` as a written cell: the stored cell,
// else the on-disk cell, else the column's default. The column is read a
// chunk at a time and stored as one run when its cells share a kind and
// shape; otherwise cell by cell. A column the snapshot holds but cannot read
// ends the call, so that no stored data is replaced by defaults.
// REQUIRES: the backing's lock is held.
void materialize_column(WriteData& w, std::size_t column) {
  table::WritableTable& wt = w.writable_table;
  const std::uint64_t rows = wt.nrow();
  if (wt.cells(column).dirty_count() == rows) return;  // already all written cells
  std::optional<std::size_t> index;
  if (wt.cells(column).size() < rows) index = disk_col_index(w, column);
  // Stored values an IncrementalStMan holds undecoded are not read: the
  // flush carries them over for the rows that remain.
  if (index && table::carried_ism_column(w.snapshot()->table_dat(), *index)) return;
  const std::uint64_t disk_rows = index ? std::min(w.snapshot()->nrow(), wt.rows_on_disk()) : 0;
  const auto read = [&](std::uint64_t first, std::uint64_t n) {
    std::vector<RecordValue> disk;
    if (index && first < disk_rows) {
      auto got = w.snapshot()->getcol(*index, first, std::min(n, disk_rows - first));
      if (!got) raise_error(got.error());
      disk = std::move(got).value();
    }
    return disk;
  };
  std::optional<RecordValue> fallback;

  FlatColumn flat(rows);
  bool is_flat = rows > 0;
  for (std::uint64_t first = 0; is_flat && first < rows; first += kChunkRows) {
    const std::uint64_t n = std::min(kChunkRows, rows - first);
    std::vector<RecordValue> disk = read(first, n);
    for (std::uint64_t row = first; is_flat && row < first + n; ++row)
      is_flat = flat.add(materialized_cell(w, column, row, disk, first, disk_rows, fallback));
  }
  if (is_flat) {
    auto stored = wt.putcol_run(column, 0, rows, std::move(flat.shape()), std::move(flat.data()));
    if (!stored) raise_error(stored.error());
    return;
  }

  std::vector<RecordValue> disk = read(0, rows);
  for (std::uint64_t row = 0; row < rows; ++row) {
    std::optional<table::BufferedCell> held = wt.cells(column).get(row);
    if (held && held->dirty) continue;  // already a written cell
    auto stored =
        wt.putcell(column, row, materialized_cell(w, column, row, disk, 0, disk_rows, fallback));
    if (!stored) raise_error(stored.error());
  }
}

}  // namespace

void refuse_uncarriable_rewrite(WriteData& w, std::string_view what) {
  if (!w.writable_table.base_nrow()) return;
  const std::optional<std::string> column =
      table::uncarriable_column(w.snapshot()->table_dat());
  if (!column) return;
  raise(PyErrorKind::Runtime,
        fmt::format("{}: column {} is not a scalar IncrementalStMan column, and its stored "
                    "values are big-endian: a rewrite of the table could not keep them",
                    what, *column));
}

namespace {

void removerows(TableHandle& self, py::handle rownrs) {
  const std::vector<std::uint64_t> rows = row_numbers(rownrs);
  self.with_write([&](WriteData& w) {
    table::WritableTable& wt = w.writable_table;
    const std::uint64_t nrow = wt.nrow();
    for (const std::uint64_t row : rows) {
      if (row >= nrow) {
        raise(PyErrorKind::Value, table::WriteTableError::row_out_of_range(row, nrow).message());
      }
    }
    if (rows.empty()) return;
    refuse_uncarriable_rewrite(w, "rows cannot be removed");
    for (std::size_t column = 0; column < wt.ncolumns(); ++column) materialize_column(w, column);
    wt.drop_rows(rows);
    w.dirty = true;
  });
}

void addrows(TableHandle& self, std::uint64_t n) {
  // The row count the addition would carry past 2^64 - 1, if it would.
  const std::optional<std::uint64_t> too_many =
      self.with_write([&](WriteData& w) -> std::optional<std::uint64_t> {
        table::WritableTable& wt = w.writable_table;
        const std::optional<std::uint64_t> total = checked_add(wt.nrow(), n);
        if (!total) return wt.nrow();
        wt.set_nrow(*total);
        w.dirty = true;
        return std::nullopt;
      });
  // OverflowError needs the interpreter lock, so it is raised here.
  if (too_many) {
    raise(PyErrorKind::Overflow,
          fmt::format("cannot add {} rows to a table of {} rows", n, *too_many));
  }
}

}  // namespace

void add_row_edit_methods(TableClass& cls) {
  cls.def("addrows", &addrows, py::arg("n"),
          "addrows(self, n)\n--\n\n"
          "Add n rows at the end of the table. The new rows read as default cells until\n"
          "written; the data files grow at the next flush.");
  cls.def("removerows", &removerows, py::arg("rownrs"),
          "removerows(self, rownrs)\n--\n\n"
          "Remove the rows listed in rownrs (any iterable of row numbers, in any order,\n"
          "duplicates counting once); the rows behind them move down. The change reaches\n"
          "the table's files at the next flush.");
}

}  // namespace tessaryl::python
