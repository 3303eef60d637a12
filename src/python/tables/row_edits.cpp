#include "python/tables/row_edits.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/checked.hpp"
#include "core/writable/ism/carried_ism.hpp"
#include "core/writable/write_table_error.hpp"
#include "python/errors.hpp"

namespace py = pybind11;

namespace tessaryl::python {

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

}  // namespace

void refuse_uncarriable_rewrite(WriteData& w, std::string_view what,
                                std::span<const tabledesc::ColumnDesc> added) {
  if (!w.writable_table.base_nrow()) return;
  std::vector<tabledesc::ColumnDesc> columns = w.writable_table.desc().columns;
  columns.insert(columns.end(), added.begin(), added.end());
  const std::optional<std::string> column =
      table::uncarriable_column(w.snapshot()->table_dat(), columns);
  if (!column) return;
  raise(PyErrorKind::Runtime,
        fmt::format("{}: column {} is not a scalar IncrementalStMan column, and its stored "
                    "values are big-endian: a rewrite of the table could not keep them",
                    what, *column));
}

namespace {

void removerows(TableHandle& self, py::handle rownrs) {
  const std::vector<std::uint64_t> rows = row_numbers(rownrs);
  const GateHold call = self.hold(GateHold::Mode::Write);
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
    // No cell is read: the rows that remain read the stored rows they came
    // from (WritableTable::stored_row), and buffered cells move down with
    // their rows.
    wt.drop_rows(rows);
    w.dirty = true;
  });
}

void addrows(TableHandle& self, std::uint64_t n) {
  const GateHold call = self.hold(GateHold::Mode::Write);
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
