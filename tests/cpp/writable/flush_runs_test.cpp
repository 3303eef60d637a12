// Whole-column writes flushed in place: run slices written in bulk into
// StandardStMan buckets and tile files read back exactly, and the files
// equal those a whole write of the same values makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/objstream/byte_order.hpp"
#include "core/ssm/encode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/table.hpp"
#include "core/table/table_dat.hpp"
#include "core/writable/cell_store.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/spilled_elements.hpp"
#include "core/writable/writable_table.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"
#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using fixture::array;
using fixture::scalar;
using fixture::table;
using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using Shape = std::vector<std::uint32_t>;
using Values = std::vector<std::vector<RecordValue>>;

// --- CellStore::for_each_run ---------------------------------------------------

// What a visit saw: a run slice as (row, count, first) or a single cell as
// (row, 1, none).
struct Seen {
  std::uint64_t row, count;
  std::optional<std::uint64_t> first;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> slices(const CellStore& s, std::uint64_t first, std::uint64_t last,
                         bool dirty_only, std::size_t stop_after = 0) {
  std::vector<Seen> out;
  s.for_each_run(
      first, last, dirty_only,
      [&](const CellStore::RunSlice& r) {
        out.push_back({r.row, r.count, r.first});
        return out.size() != stop_after;
      },
      [&](std::uint64_t row, const RecordValue&, std::uint8_t) {
        out.push_back({row, 1, std::nullopt});
        return out.size() != stop_after;
      });
  return out;
}

TEST(CellStoreRuns, SlicesStopAtSingleCells) {
  CellStore s;
  s.put_run(0, 5, std::nullopt, std::vector<double>{0, 1, 2, 3, 4}, 0);
  s.put(2, std::int32_t{20}, 1);
  s.put_run(10, 4, std::nullopt, std::vector<double>{10, 11, 12, 13}, 1);
  s.put(10, "hides the run's first cell", 1);
  s.put(12, "clean", 0);
  s.put(20, 2.0, 1);

  struct Case {
    const char* name;
    std::uint64_t first, last;
    bool dirty_only;
    std::size_t stop_after;
    std::vector<Seen> seen;
  };
  const Case cases[] = {
      {"all",
       0,
       UINT64_MAX,
       false,
       0,
       {{0, 2, 0}, {2, 1, {}}, {3, 2, 3}, {10, 1, {}}, {11, 1, 1}, {12, 1, {}}, {13, 1, 3},
        {20, 1, {}}}},
      {"dirty only", 0, UINT64_MAX, true, 0, {{2, 1, {}}, {10, 1, {}}, {11, 1, 1}, {13, 1, 3},
                                              {20, 1, {}}}},
      {"range cuts the slices", 1, 11, false, 0, {{1, 1, 1}, {2, 1, {}}, {3, 2, 3}, {10, 1, {}},
                                                  {11, 1, 1}}},
      {"stops on a slice", 0, UINT64_MAX, false, 3, {{0, 2, 0}, {2, 1, {}}, {3, 2, 3}}},
      {"first after last", 5, 4, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slices(s, c.first, c.last, c.dirty_only, c.stop_after), c.seen);
  }
}

// for_each_run with every slice expanded by for_each_cell visits what
// for_each visits, over random stores and ranges.
TEST(CellStoreRuns, ExpandedSlicesEqualForEach) {
  std::mt19937_64 rng(7);
  const auto below = [&](std::uint64_t n) { return rng() % n; };
  for (int round = 0; round < 200; ++round) {
    CellStore s;
    for (int op = 0; op < 12; ++op) {
      const auto dirty = static_cast<std::uint8_t>(below(4) != 0);
      if (below(2) == 0) {
        const std::uint64_t start = below(60), count = below(30);
        std::vector<std::int32_t> v(2 * count);
        for (auto& x : v) x = static_cast<std::int32_t>(below(100));
        s.put_run(start, count, Shape{2}, std::move(v), dirty);
      } else {
        s.put(below(90), static_cast<double>(below(100)), dirty);
      }
    }
    const std::uint64_t first = below(90), last = first + below(60);
    for (const bool dirty_only : {false, true}) {
      using Cells = std::vector<std::pair<std::uint64_t, RecordValue>>;
      Cells want, got;
      s.for_each(first, last, dirty_only, [&](std::uint64_t row, const RecordValue& v, auto) {
        want.emplace_back(row, v);
        return true;
      });
      const CellStore::Visitor add = [&](std::uint64_t row, const RecordValue& v, auto) {
        got.emplace_back(row, v);
        return true;
      };
      s.for_each_run(
          first, last, dirty_only,
          [&](const CellStore::RunSlice& r) { return CellStore::for_each_cell(r, add); }, add);
      ASSERT_EQ(got, want) << "round " << round << ", rows " << first << ".." << last;
    }
  }
}

// --- Flushing runs -----------------------------------------------------------------

constexpr std::uint64_t kRows = 100;  // a bucket holds 32 rows

// Element k of a run of column type `t` starting from `base`.
ArrayData elements(DataType t, std::uint64_t n, int base) {
  switch (t) {
    case DataType::Bool: {
      std::vector<bool> v(n);
      for (std::uint64_t k = 0; k < n; ++k) v[k] = (base + k) % 3 != 1;
      return v;
    }
    case DataType::Int: {
      std::vector<std::int32_t> v(n);
      for (std::uint64_t k = 0; k < n; ++k) v[k] = static_cast<std::int32_t>(base + 3 * k);
      return v;
    }
    case DataType::Complex: {
      std::vector<record::Complex> v(n);
      for (std::uint64_t k = 0; k < n; ++k)
        v[k] = record::Complex(static_cast<float>(base + k), -0.5f * static_cast<float>(k));
      return v;
    }
    default: {
      std::vector<double> v(n);
      for (std::uint64_t k = 0; k < n; ++k) v[k] = base + k / 8.0;
      return v;
    }
  }
}

std::uint64_t product(const std::optional<Shape>& shape) {
  std::uint64_t m = 1;
  if (shape)
    for (auto d : *shape) m *= d;
  return m;
}

// The cells of a column, all rows, elements from `base` on.
std::vector<RecordValue> column_cells(DataType t, const std::optional<Shape>& shape, int base) {
  const ArrayValue all{{static_cast<std::uint32_t>(kRows * product(shape))},
                       elements(t, kRows * product(shape), base)};
  std::vector<RecordValue> out;
  for (std::uint64_t row = 0; row < kRows; ++row) {
    if (!shape) {
      out.push_back(all.elements()[row]);
      continue;
    }
    const std::uint64_t m = product(shape);
    ArrayData cell = std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          return ArrayData(V(v.begin() + static_cast<std::ptrdiff_t>(row * m),
                             v.begin() + static_cast<std::ptrdiff_t>((row + 1) * m)));
        },
        all.data.items);
    out.push_back(ArrayValue{*shape, std::move(cell)});
  }
  return out;
}

// One column: its description (shape in file order) and cell shape.
struct Column {
  const char* name;
  DataType type;
  const char* dm;
  std::optional<Shape> shape;  // slowest axis first; none: scalar
};

tabledesc::ColumnDesc describe(const Column& c) {
  if (!c.shape) return scalar(c.name, c.type, c.dm);
  return array(c.name, c.type, c.dm, std::vector<std::int64_t>(c.shape->rbegin(), c.shape->rend()));
}

// A run written into a column, then single cells put over it.
struct Edit {
  std::uint64_t start, count;
  int base;
  // Single cells put after the run: (row, base of their elements). They stay
  // single cells: scalars are Int cells, arrays have an extra axis of 1.
  std::vector<std::pair<std::uint64_t, int>> singles;
  // The run holds Int elements rather than the column's, so it goes cell by cell.
  bool other_kind = false;
};

// `data` held spilled; none for Bool elements.
std::shared_ptr<const SpilledElements> spilled(const ArrayData& data) {
  return std::visit(
      [&](const auto& v) -> std::shared_ptr<const SpilledElements> {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return nullptr;
        } else {
          return SpilledElements::make(data.kind(), std::as_bytes(std::span(v)));
        }
      },
      data.items);
}

class FlushRuns : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "t"; }
  fs::path fresh() const { return tmp_.path() / "fresh"; }

  // Starts a case afresh: no table, no expectations, runs spilled or not.
  void reset(bool spill) {
    spill_ = spill;
    fs::remove_all(dir());
    fs::remove_all(fresh());
    cols_.clear();
    expected_.clear();
  }

  void make(const std::vector<Column>& cols) {
    cols_ = cols;
    std::vector<tabledesc::ColumnDesc> descs;
    for (const Column& c : cols) {
      descs.push_back(describe(c));
      expected_.push_back(column_cells(c.type, c.shape, 1000 * static_cast<int>(expected_.size())));
    }
    desc_ = table(descs);
    auto r = create_table(dir(), desc_, expected_);
    if (!r) throw std::runtime_error(r.error().message());
  }

  WritableTable open() {
    auto w = WritableTable::open(dir(), fixture::kNoLock);
    if (!w) throw std::runtime_error(w.error().message());
    return std::move(w).value();
  }

  // Applies `e` to column `column` of `w` and of the expected values.
  void apply(WritableTable& w, std::size_t column, const Edit& e) {
    const Column& c = cols_[column];
    const DataType kind = e.other_kind ? DataType(DataType::Int) : c.type;
    ArrayData data = elements(kind, e.count * product(c.shape), e.base);
    if (auto spill = spill_ ? spilled(data) : nullptr)
      w.mutable_cells(column).put_run(e.start, e.count, c.shape, std::move(spill));
    else
      w.mutable_cells(column).put_run(e.start, e.count, c.shape, std::move(data));
    w.set_column_dirty(column);
    const auto run = column_cells(kind, c.shape, e.base);
    for (std::uint64_t k = 0; k < e.count; ++k)
      expected_[column][e.start + k] = converted(c, run[k]);
    for (const auto& [row, base] : e.singles) {
      if (!c.shape) {
        RecordValue v = column_cells(DataType::Int, std::nullopt, base)[0];
        expected_[column][row] = converted(c, v);
        w.mutable_cells(column).put(row, std::move(v));
        continue;
      }
      ArrayValue v = *column_cells(c.type, c.shape, base)[0].array();
      expected_[column][row] = v;
      v.shape.push_back(1);
      w.mutable_cells(column).put(row, std::move(v));
    }
  }

  // `v` (of the column's type or Int) as the column stores it.
  static RecordValue converted(const Column& c, const RecordValue& v) {
    const ArrayValue* a = v.array();
    const bool int_cell = a ? a->data.kind() == record::ArrayKind::Int
                            : v.get_if<std::int32_t>() != nullptr;
    if (c.type == DataType::Int || !int_cell) return v;
    const ArrayValue flat = a ? *a : ArrayValue{{1}, [&] {
      std::vector<std::int32_t> one{*v.get_if<std::int32_t>()};
      return ArrayData(std::move(one));
    }()};
    ArrayData out = std::visit(
        [&](const auto& src) -> ArrayData {
          using T = typename std::decay_t<decltype(src)>::value_type;
          if constexpr (std::is_same_v<T, std::int32_t>) {
            switch (c.type) {
              case DataType::Bool: {
                std::vector<bool> b;
                for (auto x : src) b.push_back(x != 0);
                return b;
              }
              case DataType::Complex: {
                std::vector<record::Complex> b;
                for (auto x : src) b.emplace_back(static_cast<float>(x), 0.0f);
                return b;
              }
              default: {
                std::vector<double> b(src.begin(), src.end());
                return b;
              }
            }
          } else {
            return ArrayData(src);
          }
        },
        flat.data.items);
    if (a) return ArrayValue{a->shape, std::move(out)};
    return ArrayValue{{1}, std::move(out)}.elements()[0];
  }

  // The table as stored now holds the expected values, and each data file
  // equals the one a whole write of those values makes.
  void expect_as_written_whole() {
    auto r = create_table(fresh(), desc_, expected_);
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& e : fs::directory_iterator(fresh())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("table.f", 0) != 0) continue;
      EXPECT_EQ(testing::read_file(dir() / name), testing::read_file(e.path())) << name;
    }
    auto t = Table::open(dir(), true);
    ASSERT_TRUE(t) << t.error().message();
    for (std::size_t c = 0; c < cols_.size(); ++c) {
      // Bool Direct cells are not read back; their file bytes are compared above.
      if (cols_[c].type == DataType::Bool && cols_[c].shape && std::string(cols_[c].dm) ==
                                                                   "StandardStMan")
        continue;
      auto col = t->getcol(c, 0, kRows);
      ASSERT_TRUE(col) << col.error().message();
      EXPECT_EQ(*col, expected_[c]) << "column " << c;
    }
  }

  testing::TempDir tmp_;
  bool spill_ = false;  // runs held spilled where their elements allow
  std::vector<Column> cols_;
  tabledesc::TableDesc desc_;
  Values expected_;
};

struct RunCase {
  const char* name;
  Column column;
  Edit edit;
};

// Runs from row 3 to 96 cross every bucket boundary of the 100 rows.
const RunCase kRunCases[] = {
    {"Double", {"d", DataType::Double, "StandardStMan", {}}, {3, 94, 7, {}}},
    {"Double under single cells",
     {"d", DataType::Double, "StandardStMan", {}},
     {0, 100, 7, {{0, 5}, {31, 6}, {32, 7}, {99, 8}}}},
    {"Double stored as Int", {"d", DataType::Double, "StandardStMan", {}}, {3, 94, 7, {}, true}},
    {"Int", {"i", DataType::Int, "StandardStMan", {}}, {3, 94, -50, {{40, 1}}}},
    {"Bool", {"b", DataType::Bool, "StandardStMan", {}}, {3, 94, 1, {{33, 0}, {34, 1}}}},
    {"Bool from bit 0", {"b", DataType::Bool, "StandardStMan", {}}, {0, 100, 2, {}}},
    {"Complex Direct [4]",
     {"c", DataType::Complex, "StandardStMan", Shape{4}},
     {3, 94, 9, {{50, 3}}}},
    {"Double Direct [3, 2]", {"d", DataType::Double, "StandardStMan", Shape{3, 2}}, {3, 94, 9, {}}},
    {"Bool Direct [5]", {"b", DataType::Bool, "StandardStMan", Shape{5}}, {3, 94, 1, {{64, 2}}}},
    {"Double TiledColumnStMan [3, 2]",
     {"a", DataType::Double, "TiledColumnStMan", Shape{3, 2}},
     {3, 94, 4, {{10, 5}}}},
    {"Int TiledShapeStMan [3, 2]",
     {"a", DataType::Int, "TiledShapeStMan", Shape{3, 2}},
     {0, 100, 4, {}}},
    {"Bool TiledColumnStMan [5]",
     {"a", DataType::Bool, "TiledColumnStMan", Shape{5}},
     {3, 94, 2, {{20, 1}}}},
    {"Complex TiledColumnStMan [4] stored as Int",
     {"a", DataType::Complex, "TiledColumnStMan", Shape{4}},
     {3, 94, 2, {}, true}},
    // Cells of 64 KiB: tiles of 8 rows, the last one partly filled, runs
    // starting and ending inside tiles and broken by single cells.
    {"Double TiledColumnStMan over many tiles",
     {"a", DataType::Double, "TiledColumnStMan", Shape{64, 128}},
     {3, 94, 4, {{10, 5}, {16, 6}, {95, 7}}}},
    {"Int TiledShapeStMan over many tiles",
     {"a", DataType::Int, "TiledShapeStMan", Shape{128, 128}},
     {1, 99, 4, {{8, 3}}}},
    // 60003 bits a cell: 69 rows a tile, tiles ending inside a byte.
    {"Bool TiledColumnStMan over many tiles",
     {"a", DataType::Bool, "TiledColumnStMan", Shape{3, 20001}},
     {3, 94, 2, {{20, 1}, {26, 0}}}},
};

TEST_F(FlushRuns, RunsAreWrittenInPlaceAndReadBack) {
  for (const bool spill : {false, true})
    for (const RunCase& c : kRunCases) {
      SCOPED_TRACE(std::string(c.name) + (spill ? " spilled" : ""));
      reset(spill);
      // A scalar Int column beside it shares its buckets when both are StandardStMan.
      make({c.column, {"n", DataType::Int, "StandardStMan", {}}});
      WritableTable w = open();
      apply(w, 0, c.edit);
      apply(w, 1, {10, 80, 500, {{50, 9}}});
      auto r = w.flush();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(w.last_route(), FlushRoute::InPlace);
      EXPECT_FALSE(w.cells(0).has_dirty());
      expect_as_written_whole();
    }
}

// A run's cell copied back as a clean cell keeps the stored value.
TEST_F(FlushRuns, CleanSingleCellInsideARunIsNotWritten) {
  make({{"d", DataType::Double, "StandardStMan", {}}});
  WritableTable w = open();
  const RecordValue stored = expected_[0][40];
  apply(w, 0, {0, kRows, 3, {}});
  w.mutable_cells(0).put(40, 123.0, 0);
  expected_[0][40] = stored;
  ASSERT_TRUE(w.flush());
  expect_as_written_whole();
}

// A table made in memory and flushed without cells, then given a whole
// column: that flush patches the files instead of writing them anew.
TEST_F(FlushRuns, PutcolOnAFreshTableIsFlushedInPlace) {
  const Column cols[] = {{"d", DataType::Double, "StandardStMan", {}},
                         {"c", DataType::Complex, "StandardStMan", Shape{4}},
                         {"a", DataType::Double, "TiledColumnStMan", Shape{3, 2}}};
  for (const bool spill : {false, true})
    for (const Column& c : cols) {
      SCOPED_TRACE(std::string(c.name) + (spill ? " spilled" : ""));
      fs::remove_all(dir());
      WritableTable w = WritableTable::create(dir(), table({describe(c)}));
      w.set_nrow(kRows);
      ASSERT_TRUE(w.flush());
      ArrayData data = elements(c.type, kRows * product(c.shape), 5);
      if (spill)
        ASSERT_TRUE(w.putcol_run(0, 0, kRows, c.shape, spilled(data)));
      else
        ASSERT_TRUE(w.putcol_run(0, 0, kRows, c.shape, std::move(data)));
      ASSERT_TRUE(w.flush());
      EXPECT_EQ(w.last_route(), FlushRoute::InPlace);
      auto t = Table::open(dir(), true);
      ASSERT_TRUE(t) << t.error().message();
      auto col = t->getcol(0, 0, kRows);
      ASSERT_TRUE(col) << col.error().message();
      EXPECT_EQ(*col, column_cells(c.type, c.shape, 5));
    }
}

// Whole-column runs survive a row removal: the rewrite takes them as they
// are (scalar and Direct columns), beside a column read from the files.
TEST_F(FlushRuns, WholeColumnRunsAreRewrittenAfterARowRemoval) {
  make({{"d", DataType::Double, "StandardStMan", {}},
        {"c", DataType::Complex, "StandardStMan", Shape{4}},
        {"n", DataType::Int, "StandardStMan", {}}});
  for (const bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "spilled" : "on the heap");
    spill_ = spill;
    WritableTable w = open();
    const std::uint64_t nrow = w.nrow();
    apply(w, 0, {0, nrow, 11, {}});
    apply(w, 1, {0, nrow, 12, {}});
    const std::vector<std::uint64_t> gone = {0, 40, nrow - 1};
    w.drop_rows(gone);
    for (auto& column : expected_)
      for (auto it = gone.rbegin(); it != gone.rend(); ++it)
        column.erase(column.begin() + static_cast<std::ptrdiff_t>(*it));
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(w.last_route(), FlushRoute::Rewritten);
    auto t = Table::open(dir(), true);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->nrow(), nrow - gone.size());
    for (std::size_t c = 0; c < cols_.size(); ++c) {
      auto col = t->getcol(c, 0, t->nrow());
      ASSERT_TRUE(col) << col.error().message();
      EXPECT_EQ(*col, expected_[c]) << "column " << c;
    }
  }
}

// --- Big-endian StandardStMan files -----------------------------------------------

// How the cells of one column are byte-swapped: `numbers` numbers of
// `width` bytes a cell; width 0 leaves the cells (Bool bits) as they are.
struct Swap {
  std::uint32_t width, numbers;
};

// Turns the little-endian table.f0 of `dir` (one index bucket) into its
// big-endian form: header, index stream and cells, and marks table.dat
// big-endian.
void make_big_endian(const fs::path& dir, const std::vector<Swap>& columns) {
  auto f = ssm::StandardStManFile::open(dir, 0, false);
  ASSERT_TRUE(f) << f.error().message();
  const ssm::SsmHeader& h = f->header();
  ASSERT_EQ(h.nr_idx_buckets, 1u);
  ASSERT_EQ(h.nr_indices, 1u);
  const std::string dat_bytes = testing::read_file(dir / kTableDatFile);
  auto dat = parse_table_dat(std::as_bytes(std::span(dat_bytes)));
  ASSERT_TRUE(dat) << dat.error().message();
  const columnset::StandardStMan* spec = dat->column_set.data_manager(0)->standard_stman();
  ASSERT_NE(spec, nullptr);

  std::string bytes = testing::read_file(dir / "table.f0");
  auto* p = reinterpret_cast<std::byte*>(bytes.data());
  ssm::SsmHeader be = h;
  be.big_endian = true;
  const auto head = ssm::encode_ssm_header(be);
  std::copy(head.begin(), head.end(), p);
  const ssm::SsmIndex& index = f->indexes()[0];
  const auto stream = ssm::encode_ssm_index(true, index.rows_per_bucket, index.ncolumns,
                                            index.last_rows, index.bucket_numbers);
  ASSERT_EQ(stream.size(), h.index_length);
  const std::uint64_t at =
      ssm::kHeaderArea + std::uint64_t(h.first_idx_bucket) * h.bucket_size +
      (h.idx_bucket_offset > 0 ? std::uint64_t(h.idx_bucket_offset) : ssm::kIndexBucketHead);
  std::copy(stream.begin(), stream.end(), p + at);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto [width, numbers] = columns[c];
    if (width == 0) continue;
    for (std::size_t e = 0; e < index.last_rows.size(); ++e) {
      std::byte* cells = p + ssm::kHeaderArea +
                         std::uint64_t{index.bucket_numbers[e]} * h.bucket_size +
                         spec->column_offsets[c];
      const std::uint64_t first = e == 0 ? 0 : index.last_rows[e - 1] + 1;
      const std::uint64_t n = (index.last_rows[e] - first + 1) * numbers;
      for (std::uint64_t k = 0; k < n; ++k)
        std::reverse(cells + k * width, cells + (k + 1) * width);
    }
  }
  testing::write_file(dir / "table.f0", bytes);

  auto out = build_table_dat_with_seq_count(true, dat->nrow, dat->desc,
                                            dm_blobs(dat->column_set),
                                            dat->column_set.column_seqs(),
                                            dat->column_set.seq_count);
  ASSERT_TRUE(out) << out.error();
  testing::write_file(dir / kTableDatFile,
                      std::string(reinterpret_cast<const char*>(out->data()), out->size()));
}

TEST_F(FlushRuns, BigEndianRunsAreSwapped) {
  // Double, Complex [4] (four float pairs, so eight 4-byte numbers a cell)
  // and Bool cells.
  make({{"d", DataType::Double, "StandardStMan", {}},
        {"c", DataType::Complex, "StandardStMan", Shape{4}},
        {"b", DataType::Bool, "StandardStMan", {}}});
  make_big_endian(dir(), {{8, 1}, {4, 8}, {0, 0}});
  if (HasFatalFailure()) return;
  ASSERT_EQ(fixture::read_all(dir()), expected_) << "the big-endian fixture reads back";

  WritableTable w = open();
  apply(w, 0, {3, 94, 11, {{40, 2}}});
  apply(w, 1, {0, 100, 13, {{99, 4}}});
  apply(w, 2, {5, 90, 1, {}});
  auto r = w.flush();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(w.last_route(), FlushRoute::InPlace);
  EXPECT_EQ(fixture::read_all(dir()), expected_);
}


// --- Small columns beside a wide direct one -------------------------------------

// Columns whose cells fill little of each bucket beside a direct column of
// 512-byte cells (16 KiB a bucket): their edits are read and written as the
// part of each bucket they occupy, with or without the wide column written
// too, and before or after it in the buckets.
struct PartCase {
  const char* name;
  bool wide_first;
  bool write_wide;
};

std::vector<Column> part_columns(bool wide_first) {
  std::vector<Column> cols = {{"d", DataType::Double, "StandardStMan", {}},
                              {"b", DataType::Bool, "StandardStMan", {}},
                              {"f", DataType::Bool, "StandardStMan", Shape{5, 3}},
                              {"u", DataType::Double, "StandardStMan", Shape{3}},
                              {"i", DataType::Int, "StandardStMan", {}}};
  const Column wide{"w", DataType::Double, "StandardStMan", Shape{64}};
  cols.insert(wide_first ? cols.begin() : cols.end(), wide);
  return cols;
}

void apply_part_edits(WritableTable& w, bool wide_first, bool write_wide,
                      const std::function<void(WritableTable&, std::size_t, const Edit&)>& apply) {
  const std::size_t first_small = wide_first ? 1 : 0;
  // Runs crossing bucket boundaries, single cells over them, a whole column.
  apply(w, first_small + 0, {3, 94, 7, {{40, 2}}});
  apply(w, first_small + 1, {5, 90, 1, {{33, 0}, {34, 1}}});
  apply(w, first_small + 2, {0, kRows, 2, {{64, 3}}});
  apply(w, first_small + 3, {31, 40, 4, {}});
  apply(w, first_small + 4, {0, kRows, -9, {{99, 5}}});
  if (write_wide) apply(w, wide_first ? 0 : 5, {0, kRows, 11, {{7, 6}}});
}

TEST_F(FlushRuns, SmallColumnsBesideAWideDirectOneArePatchedInPart) {
  const PartCase cases[] = {{"wide last", false, false},
                            {"wide first", true, false},
                            {"wide last, written too", false, true},
                            {"wide first, written too", true, true}};
  for (const bool spill : {false, true})
    for (const PartCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (spill ? " spilled" : ""));
      reset(spill);
      make(part_columns(c.wide_first));
      WritableTable w = open();
      apply_part_edits(w, c.wide_first, c.write_wide,
                       [&](WritableTable& t, std::size_t col, const Edit& e) { apply(t, col, e); });
      auto r = w.flush();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(w.last_route(), FlushRoute::InPlace);
      expect_as_written_whole();
    }
}

TEST_F(FlushRuns, SmallColumnsOfABigEndianTableArePatchedInPart) {
  for (const bool write_wide : {false, true}) {
    SCOPED_TRACE(write_wide ? "wide written too" : "small columns only");
    reset(false);
    make(part_columns(false));
    make_big_endian(dir(), {{8, 1}, {0, 0}, {0, 0}, {8, 3}, {4, 1}, {8, 64}});
    if (HasFatalFailure()) return;
    ASSERT_EQ(fixture::read_all(dir()), expected_) << "the big-endian fixture reads back";
    WritableTable w = open();
    apply_part_edits(w, false, write_wide,
                     [&](WritableTable& t, std::size_t col, const Edit& e) { apply(t, col, e); });
    auto r = w.flush();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(w.last_route(), FlushRoute::InPlace);
    EXPECT_EQ(fixture::read_all(dir()), expected_);
  }
}

}  // namespace
}  // namespace tessaryl::table
