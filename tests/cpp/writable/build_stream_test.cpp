// The streaming writers of a data manager's files (write_manager_files with
// cells given in batches, runs or fills) must write the very bytes the
// whole-image builders make from the same cells, over every storage family
// and cell form, for tables of one piece and of many.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/record/convert.hpp"
#include "core/record/debug.hpp"
#include "core/table/table.hpp"
#include "core/table/table_dat.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/flat_cells.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "core/writable/tsm/build_tsm.hpp"
#include "testing/temp_dir.hpp"
#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

using namespace fixture;
using Bytes = std::vector<std::byte>;

Bytes bytes_of(const fs::path& p) {
  const std::string s = testing::read_file(p);
  const auto* b = reinterpret_cast<const std::byte*>(s.data());
  return {b, b + s.size()};
}

// The elements of a cell of `n` elements for row r, of the column's kind.
ArrayData elements(DataType t, std::uint64_t n, std::uint64_t r) {
  switch (t) {
    case DataType::Bool: {
      std::vector<bool> v(n);
      for (std::uint64_t i = 0; i < n; ++i) v[i] = (r + i) % 3 == 0;
      return ArrayData(std::move(v));
    }
    case DataType::Int: {
      std::vector<std::int32_t> v(n);
      for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<std::int32_t>(r * 7 + i) - 50;
      return ArrayData(std::move(v));
    }
    case DataType::Float: {
      std::vector<float> v(n);
      for (std::uint64_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(r) * 0.5f + static_cast<float>(i);
      return ArrayData(std::move(v));
    }
    case DataType::Double: {
      std::vector<double> v(n);
      for (std::uint64_t i = 0; i < n; ++i)
        v[i] = static_cast<double>(r) / 3.0 - static_cast<double>(i);
      return ArrayData(std::move(v));
    }
    case DataType::Complex: {
      std::vector<record::Complex> v(n);
      for (std::uint64_t i = 0; i < n; ++i)
        v[i] = record::Complex{static_cast<float>(r), static_cast<float>(i) - 1.0f};
      return ArrayData(std::move(v));
    }
    case DataType::String: {
      std::vector<std::string> v(n);
      for (std::uint64_t i = 0; i < n; ++i)
        v[i] = std::string((r + i) % 23, static_cast<char>('a' + i % 26));
      return ArrayData(std::move(v));
    }
    default:
      throw std::runtime_error("no elements for this type in the test");
  }
}

// The cell of row r of column c: values that vary by row, long strings
// (in string buckets) among short ones, and for columns without a fixed
// shape cells of one shape (tiled) or of several (StandardStMan).
RecordValue cell_of(const ColumnDesc& c, std::uint64_t r) {
  if (c.kind.is_record()) {
    record::TableRecord rec;
    rec.set("row", static_cast<std::int32_t>(r));
    if (r % 4 == 0) rec.set("text", std::string(r % 40, 'q'));
    return RecordValue(std::move(rec));
  }
  if (c.kind.is_array()) {
    std::vector<std::uint32_t> shape;
    if (c.shape) {
      shape.assign(c.shape->rbegin(), c.shape->rend());
    } else if (c.dm_type == "StandardStMan") {
      shape = {static_cast<std::uint32_t>(1 + r % 3), 2};
    } else {
      shape = {3, 2};
    }
    std::uint64_t n = 1;
    for (std::uint32_t d : shape) n *= d;
    return RecordValue(ArrayValue{shape, elements(c.data_type, n, r)});
  }
  switch (c.data_type) {
    case DataType::Bool:
      return r % 3 == 1;
    case DataType::Int:
      return static_cast<std::int32_t>(r * 31) - 1000;
    case DataType::Double:
      return static_cast<double>(r) * 0.25;
    case DataType::Float:
      return static_cast<float>(r) * -1.5f;
    case DataType::Int64:
      return static_cast<std::int64_t>(r) * 1000003 - 7;
    case DataType::UChar:
      return static_cast<std::uint8_t>(r * 5);
    case DataType::Complex:
      return record::Complex{static_cast<float>(r), -1.0f};
    case DataType::String:
      return std::string(r % 19, static_cast<char>('A' + r % 26));
    default:
      return zero_of(c.data_type);
  }
}

struct Case {
  std::string name;
  std::vector<ColumnDesc> columns;
  // Strings of several columns share the string buckets: beyond one piece
  // they lie in the order the pieces meet them, not column by column.
  bool shared_strings = false;
};

std::vector<Case> cases() {
  const std::string ssm = "StandardStMan";
  return {
      {"Scalars",
       {scalar("A", DataType::Int), scalar("B", DataType::Double), scalar("C", DataType::Bool),
        scalar("D", DataType::Complex)}},
      {"Strings", {scalar("A", DataType::String), with_maxlen(scalar("B", DataType::String), 12)}},
      {"DirectArrays",
       {array("A", DataType::Complex, ssm, std::vector<std::int64_t>{4, 2}),
        array("B", DataType::Bool, ssm, std::vector<std::int64_t>{3, 5}),
        scalar("C", DataType::Int)}},
      {"IndirectAndVariable",
       {array("A", DataType::Float, ssm, std::vector<std::int64_t>{3, 2}, false),
        scalar("B", DataType::Double)}},
      {"VariableShape",
       {array("A", DataType::Int, ssm, std::nullopt), scalar("B", DataType::Bool)}},
      {"RecordsAndStringArrays",
       {record_column("A"), array("B", DataType::String, ssm, std::vector<std::int64_t>{2}),
        scalar("C", DataType::Int)},
       true},
      {"TiledColumn",
       {array("A", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{4, 3})}},
      {"TiledColumnBool",
       {array("A", DataType::Bool, "TiledColumnStMan", std::vector<std::int64_t>{8})}},
      {"TiledShapeFixed",
       {array("A", DataType::Complex, "TiledShapeStMan", std::vector<std::int64_t>{64, 4})}},
      {"TiledShapeVariable", {array("A", DataType::Double, "TiledShapeStMan", std::nullopt)}},
      {"TiledCell", {array("A", DataType::Int, "TiledCellStMan", std::vector<std::int64_t>{5, 2})}},
      {"Incremental",
       {scalar("A", DataType::Int, "IncrementalStMan"),
        scalar("B", DataType::Double, "IncrementalStMan"),
        scalar("C", DataType::Bool, "IncrementalStMan")}},
  };
}

// A table of one piece, one of a few, and one of several batches.
constexpr std::uint64_t kRows[] = {0, 1, 77, 9001};

// The elements of `data` appended to `out` as a flat run holds them: each
// in the host's byte order, Bool ones as bytes of 0 or 1.
void append_flat(const ArrayData& data, Bytes& out) {
  std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        for (const T& x : v) {
          if constexpr (std::is_same_v<T, bool>) {
            out.push_back(std::byte{x ? std::uint8_t{1} : std::uint8_t{0}});
          } else if constexpr (!std::is_same_v<T, std::string>) {
            const auto* b = reinterpret_cast<const std::byte*>(&x);
            out.insert(out.end(), b, b + sizeof(T));
          }
        }
      },
      data.items);
}

// The elements of cell `v` appended to `out`, a scalar as an array of one.
void append_cell_flat(const RecordValue& v, Bytes& out) {
  if (const ArrayValue* a = v.array()) {
    append_flat(a->data, out);
    return;
  }
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, record::Complex> ||
                      std::is_same_v<T, record::DComplex>)
          append_flat(ArrayData(std::vector<T>{x}), out);
      },
      v.storage());
}

// Flat batches of `values`: every cell's elements, scalars as arrays of one.
FlatBatches flat_of(const std::vector<RecordValue>& values) {
  auto scratch = std::make_shared<Bytes>();
  return [&values, scratch](
             std::uint64_t first,
             std::uint64_t end) -> Result<std::span<const std::byte>, TableCreateError> {
    scratch->clear();
    for (std::uint64_t r = first; r < end; ++r) append_cell_flat(values[r], *scratch);
    return std::span<const std::byte>(*scratch);
  };
}

// Shaped batches of `values`: a batch whose cells all hold arrays of one
// shape with elements comes flat with that shape, any other none.
ShapedBatches shaped_of(const std::vector<RecordValue>& values) {
  auto scratch = std::make_shared<Bytes>();
  auto shape = std::make_shared<std::vector<std::uint32_t>>();
  return [&values, scratch, shape](
             std::uint64_t first,
             std::uint64_t end) -> Result<std::optional<ShapedBatch>, TableCreateError> {
    scratch->clear();
    for (std::uint64_t r = first; r < end; ++r) {
      const ArrayValue* a = values[r].array();
      if (!a || a->shape.empty() || a->data.size() == 0) return std::optional<ShapedBatch>();
      if (r == first) *shape = a->shape;
      if (a->shape != *shape) return std::optional<ShapedBatch>();
      append_flat(a->data, *scratch);
    }
    return std::optional<ShapedBatch>(ShapedBatch{*scratch, *shape});
  };
}

// Builds `dm` through write_manager_files into `dir` with the cells given
// as batches of `values` (or, with `fill`, one value for every row); with
// `flat`, also as flat runs (or shaped batches) where the column's cells
// can be.
void stream(const fs::path& dir, const TableDesc& desc, const DmAssignment& dm,
            const Values& values, std::uint64_t nrow, const RecordValue* fill, bool flat = false) {
  NewFiles files{dir, {}};
  std::vector<std::uint32_t> seqs(desc.columns.size());
  const ColumnValues supply = [&](std::size_t c, bool) -> Result<ColumnData, TableCreateError> {
    ColumnData d;
    if (fill) {
      d.fill = *fill;
    } else {
      d.batches = batches_of(values[c]);
      if (flat && flat_cells_supported(desc.columns[c])) d.flat = flat_of(values[c]);
      if (flat && shaped_cells_supported(desc.columns[c])) d.shaped = shaped_of(values[c]);
    }
    return d;
  };
  auto blob = write_manager_files(desc, nrow, dm, supply, seqs, files);
  ASSERT_TRUE(blob) << blob.error().message();
}

void expect_file(const fs::path& dir, const std::string& name, const Bytes& want) {
  SCOPED_TRACE(name);
  ASSERT_TRUE(fs::exists(dir / name));
  const Bytes got = bytes_of(dir / name);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << (std::mismatch(got.begin(), got.end(), want.begin()).first -
                               got.begin());
}

void expect_same_files(const TableDesc& desc, const Values& values, std::uint64_t nrow,
                       const RecordValue* fill = nullptr, bool flat = false) {
  testing::TempDir tmp;
  for (const DmAssignment& dm : assign_data_managers(desc)) {
    SCOPED_TRACE(dm.name);
    const fs::path dir = tmp.path() / dm.name;
    fs::create_directories(dir);
    ASSERT_NO_FATAL_FAILURE(stream(dir, desc, dm, values, nrow, fill, flat));
    const std::string main = fmt::format("table.f{}", dm.seq);
    if (dm.type_name == "StandardStMan") {
      auto whole = build_ssm_data(nrow, dm.name, desc, values, dm.columns);
      ASSERT_TRUE(whole) << whole.error().message();
      expect_file(dir, main, whole->data);
      EXPECT_EQ(fs::exists(dir / (main + "i")), whole->array_file.has_value());
      if (whole->array_file) expect_file(dir, main + "i", *whole->array_file);
    } else if (dm.type_name == "IncrementalStMan") {
      auto whole = build_ism_data(nrow, desc, values, dm.columns);
      ASSERT_TRUE(whole) << whole.error().message();
      expect_file(dir, main, *whole);
    } else {
      auto whole = build_tsm_data(dm.type_name, dm.seq, dm.name, desc, values, dm.columns);
      ASSERT_TRUE(whole) << whole.error().message();
      expect_file(dir, main, whole->header);
      if (whole->main_tiles)
        expect_file(dir, tsm::tile_file_name(dm.seq, whole->shape ? 1 : 0), whole->tiles);
      for (const auto& [number, bytes] : whole->more_tiles)
        expect_file(dir, tsm::tile_file_name(dm.seq, number), bytes);
    }
  }
}

// The files streamed with flat (and shaped) batches are those streamed
// from values alone, file by file; for managers whose whole-image build
// lays records out in another order (several array record columns).
void expect_same_streams(const TableDesc& desc, const Values& values, std::uint64_t nrow) {
  testing::TempDir tmp;
  for (const DmAssignment& dm : assign_data_managers(desc)) {
    SCOPED_TRACE(dm.name);
    const fs::path by_values = tmp.path() / "values" / dm.name;
    const fs::path flat = tmp.path() / "flat" / dm.name;
    fs::create_directories(by_values);
    fs::create_directories(flat);
    ASSERT_NO_FATAL_FAILURE(stream(by_values, desc, dm, values, nrow, nullptr, false));
    ASSERT_NO_FATAL_FAILURE(stream(flat, desc, dm, values, nrow, nullptr, true));
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(by_values)) {
      ++files;
      expect_file(flat, entry.path().filename().string(), bytes_of(entry.path()));
    }
    EXPECT_EQ(files, static_cast<std::size_t>(
                         std::distance(fs::directory_iterator(flat), fs::directory_iterator())));
  }
}

TEST(BuildStream, BatchesWriteTheBytesOfTheWholeImageBuild) {
  for (const Case& c : cases()) {
    const TableDesc desc = table(c.columns);
    for (const std::uint64_t nrow : kRows) {
      if (c.shared_strings && nrow > kMaxBatchRows) continue;
      SCOPED_TRACE(fmt::format("{}, {} rows", c.name, nrow));
      Values values(desc.columns.size());
      for (std::size_t k = 0; k < desc.columns.size(); ++k)
        for (std::uint64_t r = 0; r < nrow; ++r) values[k].push_back(cell_of(desc.columns[k], r));
      expect_same_files(desc, values, nrow);
    }
  }
}

// Cells given as flat runs (numbers, Bool and complex values of one shape)
// are encoded in bulk into the same bytes.
TEST(BuildStream, FlatBatchesWriteTheBytesOfTheWholeImageBuild) {
  std::vector<Case> all = cases();
  const std::string ssm = "StandardStMan";
  // One column of array records each: those of several lie in the order
  // the pieces meet them.
  all.push_back({"FlatForms",
                 {scalar("A", DataType::Float), scalar("B", DataType::Int64),
                  array("C", DataType::Bool, ssm, std::vector<std::int64_t>{3, 3}, false),
                  array("E", DataType::Double, ssm, std::vector<std::int64_t>{7}),
                  scalar("F", DataType::UChar)}});
  all.push_back({"FlatRecords",
                 {array("D", DataType::Complex, ssm, std::vector<std::int64_t>{2, 3}, false),
                  scalar("B", DataType::Bool)}});
  all.push_back(
      {"TiledShapeBool",
       {array("A", DataType::Bool, "TiledShapeStMan", std::vector<std::int64_t>{13, 3})}});
  for (const Case& c : all) {
    const TableDesc desc = table(c.columns);
    for (const std::uint64_t nrow : kRows) {
      if (c.shared_strings && nrow > kMaxBatchRows) continue;
      SCOPED_TRACE(fmt::format("{}, {} rows", c.name, nrow));
      Values values(desc.columns.size());
      for (std::size_t k = 0; k < desc.columns.size(); ++k)
        for (std::uint64_t r = 0; r < nrow; ++r) values[k].push_back(cell_of(desc.columns[k], r));
      expect_same_files(desc, values, nrow, nullptr, true);
    }
  }
}

// Cells of columns without a fixed shape given as shaped batches: batches
// of one shape are encoded in bulk, those of several shapes or with cells
// holding no array go through the values, into the same bytes.
TEST(BuildStream, ShapedBatchesWriteTheBytesOfTheWholeImageBuild) {
  const std::string ssm = "StandardStMan";
  struct Pattern {
    const char* name;
    // The shape of row r's cell (row-major); empty: no array.
    std::function<std::vector<std::uint32_t>(std::uint64_t)> shape;
  };
  const std::vector<Pattern> patterns{
      {"OneShape",
       [](std::uint64_t) {
         return std::vector<std::uint32_t>{6, 4};
       }},
      {"Blocks",
       [](std::uint64_t r) {
         return std::vector<std::uint32_t>{static_cast<std::uint32_t>(2 + r / 3000 % 2), 4};
       }},
      {"Undefined",
       [](std::uint64_t r) {
         return r % 2500 == 7 ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{6, 4};
       }},
      {"EveryRow",
       [](std::uint64_t r) {
         return std::vector<std::uint32_t>{static_cast<std::uint32_t>(1 + r % 3), 2};
       }},
      {"OneAxis", [](std::uint64_t r) { return std::vector<std::uint32_t>{r < 5000 ? 9u : 1u}; }},
  };
  // With several array record columns, the whole-image build lays the
  // records out column by column: the streams are compared instead.
  const std::vector<std::pair<const char*, TableDesc>> tables{
      {"IndirectComplex",
       table({array("A", DataType::Complex, ssm, std::nullopt), scalar("B", DataType::Int)})},
      {"IndirectBool", table({array("A", DataType::Bool, ssm, std::nullopt)})},
      {"IndirectTwo",
       table({array("A", DataType::Double, ssm, std::nullopt), scalar("B", DataType::Bool),
              array("C", DataType::Float, ssm, std::nullopt)})},
      {"TiledShapeComplex",
       table({array("A", DataType::Complex, "TiledShapeStMan", std::nullopt)})},
      {"TiledShapeBool", table({array("A", DataType::Bool, "TiledShapeStMan", std::nullopt)})},
      {"TiledCellFloat", table({array("A", DataType::Float, "TiledCellStMan", std::nullopt)})},
  };
  for (const auto& [tname, desc] : tables) {
    for (const Pattern& p : patterns) {
      for (const std::uint64_t nrow : {std::uint64_t{1}, std::uint64_t{77}, std::uint64_t{9001}}) {
        SCOPED_TRACE(fmt::format("{}, {}, {} rows", tname, p.name, nrow));
        Values values(desc.columns.size());
        for (std::size_t k = 0; k < desc.columns.size(); ++k) {
          const ColumnDesc& c = desc.columns[k];
          for (std::uint64_t r = 0; r < nrow; ++r) {
            if (!c.kind.is_array()) {
              values[k].push_back(cell_of(c, r));
              continue;
            }
            const std::vector<std::uint32_t> shape = p.shape(r);
            std::uint64_t n = 1;
            for (std::uint32_t d : shape) n *= d;
            values[k].push_back(shape.empty()
                                    ? RecordValue(ArrayValue{})
                                    : RecordValue(ArrayValue{shape, elements(c.data_type, n, r)}));
          }
        }
        if (std::string_view(tname) == "IndirectTwo")
          expect_same_streams(desc, values, nrow);
        else
          expect_same_files(desc, values, nrow, nullptr, true);
      }
    }
  }
}

// How a round trip gives a column's cells to the writer.
enum class Given { Batches, Flat, Run, Fill };

// Writes a table of the columns of `desc` into `dir` with every manager's
// files in the byte order `big_endian` names, table.dat saying so; the
// cells given as `given` says (where a column can take it, else batches).
void write_in_order(const fs::path& dir, const TableDesc& desc, const Values& values,
                    std::uint64_t nrow, bool big_endian, Given given) {
  std::vector<ArrayData> runs(desc.columns.size());
  const ColumnValues supply = [&](std::size_t c,
                                  bool run_ok) -> Result<ColumnData, TableCreateError> {
    ColumnData d;
    if (given == Given::Fill && nrow != 0) {
      d.fill = values[c][0];
      return d;
    }
    if (given == Given::Run && run_ok) {
      Bytes flat;
      for (const RecordValue& v : values[c]) append_cell_flat(v, flat);
      // The run in the column's element kind, as the flat bytes hold it.
      auto kind = record::array_kind_for(desc.columns[c].data_type);
      if (!kind) return Err(TableCreateError::io("no run kind"));
      runs[c] = ArrayData::empty(*kind);
      std::visit(
          [&](auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (!std::is_same_v<T, bool> && !std::is_same_v<T, std::string>) {
              v.resize(flat.size() / sizeof(T));
              std::memcpy(v.data(), flat.data(), flat.size());
            }
          },
          runs[c].items);
      d.run = &runs[c];
      return d;
    }
    d.batches = batches_of(values[c]);
    if (given == Given::Flat && flat_cells_supported(desc.columns[c])) d.flat = flat_of(values[c]);
    if (given == Given::Flat && shaped_cells_supported(desc.columns[c]))
      d.shaped = shaped_of(values[c]);
    return d;
  };
  const std::optional<std::string> failed = write_table_files(dir, desc, nrow, big_endian, supply);
  ASSERT_FALSE(failed) << *failed;
}

// Every cell of the table in `dir`, column by column, as its readers give
// them (a read error as its message).
std::vector<std::vector<std::string>> read_back(const fs::path& dir) {
  auto t = Table::open(dir, true);
  if (!t) return {{t.error().message()}};
  std::vector<std::vector<std::string>> out(t->desc().columns.size());
  for (std::size_t c = 0; c < out.size(); ++c) {
    for (std::uint64_t r = 0; r < t->nrow(); ++r) {
      auto v = t->getcell(c, r);
      out[c].push_back(v ? record::debug_string(*v) : "error: " + v.error().message());
    }
  }
  return out;
}

// A StandardStMan or IncrementalStMan written big-endian reads back,
// through the readers of a big-endian table, as the same table written
// little-endian, whichever way its cells were given; its files are not the
// little-endian ones.
TEST(BuildStream, BigEndianFilesReadAsTheLittleEndianOnes) {
  std::vector<Case> all;
  for (const Case& c : cases())
    if (std::all_of(c.columns.begin(), c.columns.end(),
                    [](const ColumnDesc& d) { return writes_big_endian(d.dm_type); }))
      all.push_back(c);
  const std::string ssm = "StandardStMan";
  all.push_back({"Numbers",
                 {scalar("A", DataType::Float), scalar("B", DataType::Int64),
                  scalar("C", DataType::Double), scalar("D", DataType::Complex),
                  array("E", DataType::Double, ssm, std::vector<std::int64_t>{7}),
                  array("F", DataType::Complex, ssm, std::vector<std::int64_t>{2, 3}, false),
                  array("G", DataType::Int, ssm, std::nullopt), scalar("H", DataType::UChar)}});
  for (const Case& c : all) {
    const TableDesc desc = table(c.columns);
    for (const std::uint64_t nrow : kRows) {
      Values values(desc.columns.size());
      for (std::size_t k = 0; k < desc.columns.size(); ++k)
        for (std::uint64_t r = 0; r < nrow; ++r) values[k].push_back(cell_of(desc.columns[k], r));
      for (const Given given : {Given::Batches, Given::Flat, Given::Run, Given::Fill}) {
        SCOPED_TRACE(fmt::format("{}, {} rows, given {}", c.name, nrow, static_cast<int>(given)));
        testing::TempDir tmp;
        const fs::path le = tmp.path() / "le", be = tmp.path() / "be";
        ASSERT_NO_FATAL_FAILURE(write_in_order(le, desc, values, nrow, false, given));
        ASSERT_NO_FATAL_FAILURE(write_in_order(be, desc, values, nrow, true, given));
        const auto want = read_back(le);
        ASSERT_EQ(want.size(), desc.columns.size()) << want[0][0];
        for (const auto& column : want)
          for (const std::string& cell : column) ASSERT_FALSE(cell.starts_with("error")) << cell;
        EXPECT_EQ(read_back(be), want);
        if (nrow != 0) EXPECT_NE(bytes_of(be / "table.f0"), bytes_of(le / "table.f0"));
      }
    }
  }
}

// A tiled manager written big-endian has the tile files of the one written
// little-endian with every number's bytes reversed (a complex element is
// two numbers; Bool bits and bytes are as they are), whichever way its
// cells were given.
TEST(BuildStream, BigEndianTileFilesAreTheLittleEndianOnesReversed) {
  for (const Case& c : cases()) {
    if (c.columns.size() != 1 || !tsm::is_tiled_type(c.columns[0].dm_type)) continue;
    const TableDesc desc = table(c.columns);
    const std::size_t width = number_width(desc.columns[0].data_type);
    for (const std::uint64_t nrow : kRows) {
      Values values(1);
      for (std::uint64_t r = 0; r < nrow; ++r) values[0].push_back(cell_of(desc.columns[0], r));
      for (const Given given : {Given::Batches, Given::Flat, Given::Fill}) {
        SCOPED_TRACE(fmt::format("{}, {} rows, given {}", c.name, nrow, static_cast<int>(given)));
        testing::TempDir tmp;
        const fs::path le = tmp.path() / "le", be = tmp.path() / "be";
        ASSERT_NO_FATAL_FAILURE(write_in_order(le, desc, values, nrow, false, given));
        ASSERT_NO_FATAL_FAILURE(write_in_order(be, desc, values, nrow, true, given));
        std::size_t tile_files = 0;
        for (const auto& entry : fs::directory_iterator(le)) {
          const std::string name = entry.path().filename().string();
          if (name.find("_TSM") == std::string::npos) continue;
          ++tile_files;
          Bytes want = bytes_of(entry.path());
          ASSERT_EQ(want.size() % width, 0u) << name;
          for (std::size_t i = 0; i < want.size(); i += width)
            std::reverse(want.begin() + i, want.begin() + i + width);
          EXPECT_EQ(bytes_of(be / name), want) << name;
        }
        if (nrow > 0) EXPECT_GT(tile_files, 0u);
      }
    }
  }
}

// Every manager type the builders write takes a big-endian table's byte
// order; one they do not write (TiledDataStMan, read only) is refused
// big-endian, leaving no file.
TEST(BuildStream, BigEndianManagersOfOtherTypesAreRefused) {
  for (const Case& c : cases()) {
    const TableDesc desc = table(c.columns);
    for (DmAssignment dm : assign_data_managers(desc)) {
      EXPECT_TRUE(writes_big_endian(dm.type_name)) << dm.type_name;
      dm.type_name = "TiledDataStMan";
      SCOPED_TRACE(c.name);
      testing::TempDir tmp;
      NewFiles files{tmp.path(), {}, false, {}};
      std::vector<std::uint32_t> seqs(desc.columns.size());
      Values values(desc.columns.size(), std::vector<RecordValue>(3));
      for (std::size_t k = 0; k < desc.columns.size(); ++k)
        for (std::uint64_t r = 0; r < 3; ++r) values[k][r] = cell_of(desc.columns[k], r);
      const ColumnValues supply = [&](std::size_t k, bool) -> Result<ColumnData, TableCreateError> {
        ColumnData d;
        d.values = values[k];
        return d;
      };
      dm.big_endian = true;
      EXPECT_FALSE(write_manager_files(desc, 3, dm, supply, seqs, files));
      EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
  }
}

TEST(BuildStream, FillsWriteTheBytesOfTheirCopies) {
  for (const Case& c : cases()) {
    if (c.columns.size() != 1) continue;
    const TableDesc desc = table(c.columns);
    const RecordValue fill = cell_of(desc.columns[0], 5);
    for (const std::uint64_t nrow : kRows) {
      SCOPED_TRACE(fmt::format("{}, {} rows", c.name, nrow));
      const Values values{std::vector<RecordValue>(nrow, fill)};
      expect_same_files(desc, values, nrow, &fill);
    }
  }
}

// Tiled cells that vary in shape or lack an array (written in two passes,
// or for Bool cells gathered) give the bytes of the whole-image build; a
// failing cell gives its error and no file is left of the manager.
TEST(BuildStream, TiledCellsOfSeveralShapesAndFailures) {
  const TableDesc desc = table({array("A", DataType::Int, "TiledShapeStMan", std::nullopt)});
  Values values(1);
  for (std::uint64_t r = 0; r < 5000; ++r) {
    const std::vector<std::uint32_t> shape{static_cast<std::uint32_t>(1 + r % 2), 3};
    values[0].push_back(
        r % 7 == 3 ? RecordValue(ArrayValue{})
                   : RecordValue(ArrayValue{shape, elements(DataType::Int, 3 * shape[0], r)}));
  }
  expect_same_files(desc, values, values[0].size());
  // Bool cells of several shapes end part way into bytes, and tiles of
  // several rows; cell managers take a hypercube a row.
  struct Varied {
    const char* name;
    TableDesc desc;
    bool varied_length;
  };
  const std::vector<Varied> varied{
      {"ShapeFixed",
       table({array("A", DataType::Double, "TiledShapeStMan", std::vector<std::int64_t>{2})}),
       false},
      {"ShapeBool", table({array("A", DataType::Bool, "TiledShapeStMan", std::nullopt)}), true},
      {"CellInt", table({array("A", DataType::Int, "TiledCellStMan", std::nullopt)}), true},
      {"CellBool", table({array("A", DataType::Bool, "TiledCellStMan", std::nullopt)}), true},
      {"CellFixed",
       table({array("A", DataType::Complex, "TiledCellStMan", std::vector<std::int64_t>{3})}),
       false},
  };
  for (const Varied& v : varied) {
    for (const std::uint64_t nrow : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{6000}}) {
      SCOPED_TRACE(fmt::format("{}, {} rows", v.name, nrow));
      Values some(1);
      for (std::uint64_t r = 0; r < nrow; ++r) {
        const std::uint32_t n = v.varied_length ? static_cast<std::uint32_t>(1 + r % 11) : 3;
        const std::uint32_t len =
            v.desc.columns[0].shape ? static_cast<std::uint32_t>((*v.desc.columns[0].shape)[0]) : n;
        some[0].push_back(
            r % 5 == 1 && (nrow > 1 || r == 0)
                ? RecordValue(ArrayValue{})
                : RecordValue(ArrayValue{{len}, elements(v.desc.columns[0].data_type, len, r)}));
      }
      expect_same_files(v.desc, some, some[0].size());
    }
  }

  // Cells a manager refuses: the whole-image build's error, and no file left.
  const auto cells = [](std::uint32_t len, std::uint64_t r) {
    return RecordValue(ArrayValue{{len}, elements(DataType::Int, len, r)});
  };
  struct Refused {
    const char* name;
    TableDesc desc;
    std::function<RecordValue(std::uint64_t)> cell;
  };
  const std::vector<Refused> refused{
      {"ColumnShapeDiffers",
       table({array("A", DataType::Int, "TiledColumnStMan", std::vector<std::int64_t>{3})}),
       [&](std::uint64_t r) { return cells(r == 4500 ? 4 : 3, r); }},
      {"ColumnWithoutArray", table({array("A", DataType::Int, "TiledColumnStMan", std::nullopt)}),
       [&](std::uint64_t r) { return r == 4700 ? RecordValue(ArrayValue{}) : cells(3, r); }},
      {"ColumnVariable", table({array("A", DataType::Int, "TiledColumnStMan", std::nullopt)}),
       [&](std::uint64_t r) { return cells(r > 4200 ? 2 : 3, r); }},
      {"ShapeNotAnArrayAfterVarying",
       table({array("A", DataType::Int, "TiledShapeStMan", std::nullopt)}),
       [&](std::uint64_t r) {
         return r == 4900 ? RecordValue(std::int32_t{3}) : cells(1 + r % 2, r);
       }},
      {"ShapeBoolOfInts", table({array("A", DataType::Bool, "TiledShapeStMan", std::nullopt)}),
       [&](std::uint64_t r) {
         return r < 4400 ? RecordValue(ArrayValue{{static_cast<std::uint32_t>(1 + r % 2)},
                                                  elements(DataType::Bool, 1 + r % 2, r)})
                         : cells(2, r);
       }},
      {"CellTooFew",
       table({array("A", DataType::Int, "TiledCellStMan", std::vector<std::int64_t>{3})}),
       [&](std::uint64_t r) {
         return r % 3 == 0 ? RecordValue(ArrayValue{}) : cells(r == 4300 ? 2 : 3, r);
       }},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    Values bad(1);
    for (std::uint64_t r = 0; r < 5000; ++r) bad[0].push_back(c.cell(r));
    testing::TempDir tmp;
    NewFiles files{tmp.path(), {}};
    std::vector<std::uint32_t> seqs(1);
    const DmAssignment dm = assign_data_managers(c.desc)[0];
    const ColumnValues supply = [&](std::size_t, bool) -> Result<ColumnData, TableCreateError> {
      ColumnData d;
      d.batches = batches_of(bad[0]);
      return d;
    };
    auto streamed = write_manager_files(c.desc, 5000, dm, supply, seqs, files);
    auto whole = build_tsm_data(dm.type_name, dm.seq, dm.name, c.desc, bad, dm.columns);
    ASSERT_FALSE(whole);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message(), whole.error().message());
    files.remove_all();
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
}

// Flat Bool values to bits: any byte other than zero is true, the bits of
// false values keep what was there, and a tail of fewer than eight values
// is packed too.
TEST(BuildStream, PackBitsSetsABitForEveryNonZeroByte) {
  std::vector<std::byte> from;
  for (int i = 0; i < 61; ++i)
    from.push_back(std::byte{static_cast<std::uint8_t>(
        i % 5 == 0 ? 0 : (i % 5 == 1 ? 1 : (i % 5 == 2 ? 0x80 : (i % 5 == 3 ? 0x7f : 0xff))))});
  std::vector<std::byte> got(8, std::byte{0x10});
  std::vector<std::byte> want = got;
  for (std::size_t i = 0; i < from.size(); ++i)
    if (from[i] != std::byte{0}) want[i / 8] |= static_cast<std::byte>(1u << (i % 8));
  pack_bits(from, got.data());
  EXPECT_EQ(got, want);
}

// A TiledCellStMan's header holds a hypercube a row and is written a piece
// at a time, its length words last: the bytes of the whole-image build when
// it is far more than one piece, for cells that vary (or hold no array),
// cells of one shape, and a fill of zeros (tiles that are holes).
TEST(BuildStream, TiledCellHeadersOfManyPieces) {
  constexpr std::uint64_t kMany = 30000;  // a header of some 4 MB
  const TableDesc varied = table({array("A", DataType::Int, "TiledCellStMan", std::nullopt)});
  const TableDesc fixed =
      table({array("A", DataType::Float, "TiledCellStMan", std::vector<std::int64_t>{3, 2})});
  Values some(1), same(1);
  for (std::uint64_t r = 0; r < kMany; ++r) {
    const auto len = static_cast<std::uint32_t>(1 + r % 9);
    some[0].push_back(r % 13 == 4
                          ? RecordValue(ArrayValue{})
                          : RecordValue(ArrayValue{{len}, elements(DataType::Int, len, r)}));
    same[0].push_back(RecordValue(ArrayValue{{2, 3}, elements(DataType::Float, 6, r)}));
  }
  {
    SCOPED_TRACE("varied");
    expect_same_files(varied, some, kMany);
  }
  {
    SCOPED_TRACE("one shape");
    expect_same_files(fixed, same, kMany);
  }
  const RecordValue zeros(ArrayValue{{2, 3}, ArrayData(std::vector<float>(6, 0.0f))});
  const Values zero_cells{std::vector<RecordValue>(kMany, zeros)};
  SCOPED_TRACE("zero fill");
  expect_same_files(fixed, zero_cells, kMany, &zeros);
}

}  // namespace
}  // namespace tessaryl::table
