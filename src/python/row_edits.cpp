#include "row_edits.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/checked.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/write_table_error.hpp"
#include "errors.hpp"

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

// Stores every row of column `column` as a written cell: the stored cell,
// else the on-disk cell, else the column's default. A column the snapshot
// holds but cannot read ends the call, so that no stored data is replaced
// by defaults. REQUIRES: the backing's lock is held.
void materialize_column(WriteData& w, std::size_t column) {
  table::WritableTable& wt = w.writable_table;
  const std::uint64_t rows = wt.nrow();
  if (wt.cells(column).dirty_count() == rows) return;  // already all written cells
  std::vector<RecordValue> disk;
  if (wt.cells(column).size() < rows) {
    if (const auto index = disk_col_index(w, column)) {
      auto got = w.snapshot->getcol(*index, 0, w.snapshot->nrow());
      if (!got) raise_error(got.error());
      disk = std::move(got).value();
    }
  }
  std::optional<RecordValue> fallback;
  for (std::uint64_t row = 0; row < rows; ++row) {
    std::optional<table::BufferedCell> held = wt.cells(column).get(row);
    RecordValue value;
    if (held) {
      if (held->dirty) continue;  // already a written cell
      value = std::move(held->value);
    } else if (row < disk.size() && row < wt.rows_on_disk()) {
      value = std::move(disk[row]);
    } else {
      if (!fallback) {
        auto made = table::default_cell_value(wt.desc().columns[column]);
        if (!made) raise_error(made.error());
        fallback = std::move(made).value();
      }
      value = *fallback;
    }
    auto stored = wt.putcell(column, row, std::move(value));
    if (!stored) raise_error(stored.error());
  }
}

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
