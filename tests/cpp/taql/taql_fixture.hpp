// A small table for the TaQL tests: written with create_table into a
// temporary directory and opened read-only.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/record/value.hpp"
#include "core/table/table.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/create_table.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::taql::testing {

// `zero` is moved into the column kind, so its value type has to be the one `t` names. The two are
// passed separately and nothing here compares them.
inline tabledesc::ColumnDesc scalar_col(std::string name, record::DataType t,
                                        record::RecordValue zero) {
  tabledesc::ColumnDesc c;
  c.name = std::move(name);
  c.dm_type = "StandardStMan";
  c.dm_group = "StandardStMan";
  c.data_type = t;
  c.kind = tabledesc::ColumnKind::scalar(std::move(zero));
  return c;
}

// Columns X (double, with a NaN and negatives), I (int), B (bool),
// S (string), C (dcomplex), A (double array of shape 2 x 3).
struct SampleTable {
  // Members are destroyed in reverse order, so the fixture lets go of `table` before this
  // directory is removed. Keep it the first member.
  tessaryl::testing::TempDir tmp;
  std::vector<double> x;
  std::vector<std::int32_t> i;
  std::vector<bool> b;
  std::shared_ptr<table::Table> table;

  explicit SampleTable(std::size_t n = 40) {
    using record::DataType;
    tabledesc::TableDesc desc;
    desc.columns.push_back(scalar_col("X", DataType::Double, record::RecordValue(0.0)));
    desc.columns.push_back(scalar_col("I", DataType::Int, record::RecordValue(std::int32_t{0})));
    desc.columns.push_back(scalar_col("B", DataType::Bool, record::RecordValue(false)));
    desc.columns.push_back(scalar_col("S", DataType::String, record::RecordValue(std::string())));
    desc.columns.push_back(
        scalar_col("C", DataType::DComplex, record::RecordValue(record::DComplex(0, 0))));
    tabledesc::ColumnDesc a;
    a.name = "A";
    a.dm_type = "StandardStMan";
    a.dm_group = "StandardStMan";
    a.data_type = DataType::Double;
    a.kind = tabledesc::ColumnKind::array();
    a.ndim = 2;
    // The description lists the axes in the reverse order of the cell values: {3, 2} here goes
    // with the shape {2, 3} given to each ArrayValue below.
    a.shape = std::vector<std::int64_t>{3, 2};
    a.option = 4;
    desc.columns.push_back(a);
    desc.keywords.set("KW", record::RecordValue(std::int32_t{1}));
    // One inner vector for each column, in the order the columns were pushed above: values[0] is X
    // and values[5] is A. A new column needs a place in both.
    std::vector<std::vector<record::RecordValue>> values(6);
    for (std::size_t r = 0; r < n; ++r) {
      // Row 0 holds -4.0, row 8 holds 0.0, and row 3 holds NaN where -2.5 would have been.
      double xv =
          r == 3 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(r) * 0.5 - 4.0;
      x.push_back(xv);
      // The cast comes before the subtraction because r is unsigned and r % 7 - 3 would wrap for
      // small r. The values run from -3 to 3.
      i.push_back(static_cast<std::int32_t>(r % 7) - 3);
      b.push_back(r % 3 == 0);
      values[0].emplace_back(xv);
      values[1].emplace_back(i.back());
      // back() on a vector<bool> returns a proxy object, so the cast makes a real bool for the
      // RecordValue.
      values[2].emplace_back(static_cast<bool>(b.back()));
      values[3].emplace_back("s" + std::to_string(r));
      values[4].emplace_back(record::DComplex(1.0 + static_cast<double>(r), 2.0));
      record::ArrayValue av;
      av.shape = {2, 3};
      std::vector<double> d;
      // Element k of row r is 10r + k, so row 2 holds 20 to 25.
      for (int k = 0; k < 6; ++k) d.push_back(static_cast<double>(r) * 10 + k);
      av.data = record::ArrayData(std::move(d));
      values[5].emplace_back(std::move(av));
    }
    auto made = table::create_table(tmp.path() / "t", desc, values);
    // Throwing from the constructor still destroys the members already built, so the temporary
    // directory is removed on failure too.
    if (!made) throw std::runtime_error(made.error().message());
    auto opened = table::Table::open(tmp.path() / "t", true);
    if (!opened) throw std::runtime_error(opened.error().message());
    table = std::make_shared<table::Table>(std::move(opened).value());
  }
};

}  // namespace tessaryl::taql::testing
