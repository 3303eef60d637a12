/*
 * Checks that WritableTable::flush_preserving writes edited cells into a stored table while
 * leaving the rest of its bytes alone. The usual path is to create a table of 100 rows with known
 * values, edit cells in memory, snapshot the directory, flush, then compare snapshots and read the
 * values back through a freshly opened Table. The fixture keeps the expected values in step with
 * the edits, so edits have to go through its helper for the read-back to match. Further cases
 * cover edits that force a rebuild of a data manager, errors that must leave the files unchanged,
 * and managers that are passed over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/datafile/replace_batch.hpp"
#include "core/table/table.hpp"
#include "core/table/table_dat.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/writable_table.hpp"
#include "testing/corpus.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"
#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using tabledesc::TableDesc;
using Values = std::vector<std::vector<RecordValue>>;
using Files = std::map<std::string, std::string>;  // name -> content

// Shared by the value builders, the read-back and the tile arithmetic. Tests address rows up to 99
// directly, so a smaller count would put their edits out of range.
constexpr int kRows = 100;

// --- descriptions and values ------------------------------------------------

ColumnDesc scalar(std::string name, DataType t, std::string dm_type, RecordValue dflt) {
  // The dm_type groups columns: the tests expect columns naming the same standard or incremental
  // type to share one manager, with the first type listed stored in table.f0 and the next in
  // table.f1.
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  c.dm_type = std::move(dm_type);
  c.kind = ColumnKind::scalar(std::move(dflt));
  return c;
}

using fixture::array;
using fixture::record_column;
using fixture::table;

// A step of 0 gives a constant column, which the incremental manager test uses; a step of 3 puts
// 120 in row 40.
std::vector<RecordValue> ints(int step) {
  std::vector<RecordValue> v;
  for (int k = 0; k < kRows; ++k) v.emplace_back(std::int32_t{k * step});
  return v;
}
std::vector<RecordValue> doubles() {
  std::vector<RecordValue> v;
  // Quarters are exact in binary floating point, so the read-back can compare with plain equality.
  for (int k = 0; k < kRows; ++k) v.emplace_back(k / 4.0);
  return v;
}
std::vector<RecordValue> bools() {
  std::vector<RecordValue> v;
  for (int k = 0; k < kRows; ++k) v.emplace_back(k % 2 == 0);
  return v;
}
std::vector<RecordValue> strings() {
  std::vector<RecordValue> v;
  // Lengths run from 1 character (row 0) to 21 (row 19: nineteen x and "19"), so one column mixes
  // strings that fit in eight bytes with ones that do not.
  for (int k = 0; k < kRows; ++k) v.emplace_back(std::string(k % 20, 'x') + std::to_string(k));
  return v;
}
std::vector<RecordValue> records() {
  std::vector<RecordValue> v;
  for (int k = 0; k < kRows; ++k) {
    record::TableRecord r;
    r.set("k", std::int32_t{k});
    v.emplace_back(std::move(r));
  }
  return v;
}

// A cell of `shape` (slowest axis first) of element type `t`, elements from `base` on.
RecordValue cell(DataType t, std::vector<std::uint32_t> shape, int base) {
  // The count has to be taken here because the shape is moved into the result at the end. An empty
  // shape would count as one element.
  std::size_t n = 1;
  for (auto e : shape) n *= e;
  ArrayData data;
  switch (t) {
    case DataType::Bool: {
      std::vector<bool> b;
      // The pattern depends only on the base modulo 3: base 330 with five elements gives
      // 1,0,0,1,0, and base 1 gives 0,0,1,0,0.
      for (std::size_t e = 0; e < n; ++e) b.push_back((base + e) % 3 == 0);
      data = ArrayData(std::move(b));
      break;
    }
    case DataType::Int: {
      std::vector<std::int32_t> b;
      for (std::size_t e = 0; e < n; ++e) b.push_back(static_cast<std::int32_t>(base + e));
      data = ArrayData(std::move(b));
      break;
    }
    // Any type other than Bool and Int gets doubles, so callers wanting another element type need
    // a new case. Eighths stay exact, as in base 5000 giving 5000, 5000.125, 5000.25.
    default: {
      std::vector<double> b;
      for (std::size_t e = 0; e < n; ++e) b.push_back(base + e / 8.0);
      data = ArrayData(std::move(b));
      break;
    }
  }
  return ArrayValue{std::move(shape), std::move(data)};
}
std::vector<RecordValue> cells(DataType t, const std::vector<std::uint32_t>& shape) {
  std::vector<RecordValue> v;
  // Row k starts at k * 10, so row 33 has base 330. Tests that predict single bits depend on this
  // factor.
  for (int k = 0; k < kRows; ++k) v.push_back(cell(t, shape, k * 10));
  return v;
}

// --- the fixture --------------------------------------------------------------

class FlushPreserving : public ::testing::Test {
 protected:
  // A child of the temporary directory rather than the directory itself, so looping tests can
  // remove it and create the table again while the parent stays.
  fs::path dir() const { return tmp_.path() / "t"; }

  void make(const TableDesc& desc, const Values& values) {
    // Replaces the expectations of an earlier table, which matters in tests that call this once
    // per case.
    expected_ = values;
    auto r = create_table(dir(), desc, values);
    if (!r) throw std::runtime_error(r.error().message());
  }

  WritableTable open() {
    auto w = WritableTable::open(dir(), {5, 0, lockfile::LockMode::NoLock});
    // Throws instead of asserting: the fatal gtest macros need a function returning void, and this
    // one returns the table.
    if (!w) throw std::runtime_error(w.error().message());
    return std::move(w).value();
  }

  TableDat stored() const {
    // Reads from disk on each call, so after a rebuild the result shows the table.dat that was
    // written back, not an earlier parse.
    const std::string bytes = testing::read_file(dir() / kTableDatFile);
    auto dat = parse_table_dat(std::as_bytes(std::span(bytes)));
    if (!dat) throw std::runtime_error(dat.error().message());
    return std::move(dat).value();
  }

  // Edits one cell in memory and in the expected values.
  void put(WritableTable& w, std::size_t column, std::uint64_t row, RecordValue v) {
    // The copy is taken before the value is moved into putcell. The expected values are indexed
    // unchecked, so the column and row must lie within those given to make.
    expected_[column][row] = v;
    auto r = w.putcell(column, row, std::move(v));
    if (!r) throw std::runtime_error(r.error().message());
  }

  // flush_preserving on the table.dat as stored, with a batch of whole-file
  // replacements put in place when it succeeds; writes the stored form back
  // when it changed the layout, as the flush does.
  Result<bool, WriteTableError> preserve(WritableTable& w, bool* layout = nullptr) {
    TableDat dat = stored();
    bool changed = false;
    datafile::ReplaceBatch batch(w.dir());
    // The lambda ends the scope object's life before the batch is put in place below, so the scope
    // covers the flush call and nothing after it.
    auto r = [&] {
      datafile::ReplaceBatchScope scope(batch);
      return w.flush_preserving(dat, changed);
    }();
    // A failed flush, or one returning false, leaves its collected replacements unapplied. That is
    // what lets the tests expect unchanged files after an error.
    if (r && *r) {
      auto put = batch.put_all();
      if (!put) throw std::runtime_error(put.error().message());
    }
    // Set even when the flush failed. Tests start their variable at the opposite of the expected
    // value, so a flag that was never reported cannot pass by accident.
    if (layout) *layout = changed;
    if (r && changed) {
      // Written after the replaced files are in place. The column sequence numbers and the
      // sequence count are carried over from the parsed form, so columns stay bound to the same
      // managers.
      auto bytes = build_table_dat_with_seq_count(
          dat.big_endian, dat.nrow, dat.desc, dm_blobs(dat.column_set),
          dat.column_set.column_seqs(), dat.column_set.seq_count);
      if (!bytes) throw std::runtime_error(bytes.error());
      testing::write_file(dir() / kTableDatFile,
                          std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    return r;
  }

  Files snapshot() const {
    // Holds whole file contents by name for the top level of the table directory only;
    // subdirectories are not descended into.
    Files out;
    for (const auto& e : fs::directory_iterator(dir()))
      out[e.path().filename().string()] = testing::read_file(e.path());
    return out;
  }

  // The first `ncolumns` columns as stored now equal the expected values.
  void expect_stored_values(std::size_t ncolumns = SIZE_MAX) const {
    // A separate Table reads the directory, so edits still pending in the WritableTable cannot
    // satisfy the check. A failed ASSERT here leaves only this helper; the calling test goes on.
    auto t = Table::open(dir(), true);
    ASSERT_TRUE(t) << t.error().message();
    for (std::size_t c = 0; c < std::min(ncolumns, expected_.size()); ++c) {
      auto col = t->getcol(c, 0, kRows);
      ASSERT_TRUE(col) << col.error().message();
      EXPECT_EQ(*col, expected_[c]) << "column " << c;
    }
  }

  testing::TempDir tmp_;
  Values expected_;
};

// Offsets of the bits that differ between two byte strings of one length.
std::vector<std::size_t> differing_bits(const std::string& a, const std::string& b) {
  std::vector<std::size_t> out;
  // A size mismatch is recorded as a failure, and the common prefix is still compared. Offsets
  // count from the lowest bit of each byte, so bit 3 of byte 2 is 19, and they come out ascending,
  // which lets callers use front and back as the range.
  EXPECT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    for (int k = 0; k < 8; ++k)
      if (((a[i] ^ b[i]) >> k) & 1) out.push_back(i * 8 + static_cast<std::size_t>(k));
  return out;
}

// Files that differ between two snapshots.
std::vector<std::string> changed_files(const Files& before, const Files& after) {
  std::vector<std::string> out;
  // Walks the later snapshot, so new files count as changed but a file that disappeared is not
  // reported. Names come out sorted, as the map orders them.
  for (const auto& [name, bytes] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != bytes) out.push_back(name);
  }
  return out;
}

// --- StandardStMan patches ---------------------------------------------------------

TEST_F(FlushPreserving, IntCellRewritesOnlyItsBytes) {
  // Two columns share the standard manager and a third sits in another one, so the test can tell a
  // patch of one cell from a rewrite of its neighbours or of the other manager.
  make(table({scalar("a", DataType::Int, "StandardStMan", std::int32_t{0}),
              scalar("b", DataType::Double, "StandardStMan", 0.0),
              scalar("c", DataType::Int, "IncrementalStMan", std::int32_t{0})}),
       {ints(3), doubles(), ints(1)});
  WritableTable w = open();
  put(w, 0, 40, std::int32_t{-77777});
  // Taken after the edit, which so far lives in memory only; differences found later therefore
  // come from the flush.
  const Files before = snapshot();
  bool layout = true;
  auto r = preserve(w, &layout);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(layout);
  EXPECT_TRUE(w.cells(0).empty());

  const Files after = snapshot();
  EXPECT_EQ(changed_files(before, after), std::vector<std::string>{"table.f0"});
  const auto bits = differing_bits(before.at("table.f0"), after.at("table.f0"));
  ASSERT_FALSE(bits.empty());
  // Dividing a bit offset by 8 gives its byte. Going from 120 to -77777 changes all four bytes of
  // the integer, so first and last differ by exactly 3.
  EXPECT_LT(bits.back() / 8 - bits.front() / 8, 4u) << "only the 4 bytes of the cell";
  expect_stored_values();
}

TEST_F(FlushPreserving, BoolCellsChangeOnlyTheirBits) {
  make(table({scalar("n", DataType::Int, "StandardStMan", std::int32_t{0}),
              scalar("flag", DataType::Bool, "StandardStMan", false)}),
       {ints(1), bools()});
  WritableTable w = open();
  put(w, 1, 3, true);   // was false
  put(w, 1, 4, false);  // was true
  const Files before = snapshot();
  auto r = preserve(w);
  ASSERT_TRUE(r) << r.error().message();
  // Booleans are packed as bits, so rows 3 and 4 are neighbours. Exactly two flipped bits shows
  // that the other rows' bits were kept when the byte was rewritten.
  EXPECT_EQ(differing_bits(before.at("table.f0"), snapshot().at("table.f0")).size(), 2u);
  expect_stored_values();
}

// One edit that cannot be patched in place; the column is an index into the table built in the
// loop.
struct RebuildCase {
  const char* name;
  std::size_t column;
  RecordValue value;
};

TEST_F(FlushPreserving, StringAndRecordEditsRebuildTheManager) {
  record::TableRecord rec;
  rec.set("edited", std::string("a text longer than one string bucket's head"));
  const RebuildCase cases[] = {
      {"string", 1, std::string("a string well beyond the eight inline bytes")},
      {"record", 2, rec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    make(table({scalar("n", DataType::Int, "StandardStMan", std::int32_t{0}),
                scalar("s", DataType::String, "StandardStMan", std::string()), record_column("r"),
                scalar("i", DataType::Int, "IncrementalStMan", std::int32_t{0})}),
         {ints(1), strings(), records(), ints(2)});
    WritableTable w = open();
    put(w, c.column, 57, c.value);
    // A plain integer edit in the same manager, which could be patched on its own. The rebuild has
    // to carry it along with the string or record edit.
    put(w, 0, 3, std::int32_t{33});
    const Files before = snapshot();
    bool layout = false;
    auto r = preserve(w, &layout);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_TRUE(layout);
    // Looks at the table.dat written back after the layout change: manager 0 must still parse as a
    // standard manager.
    EXPECT_NE(stored().column_set.data_manager(0)->standard_stman(), nullptr);
    // Columns 0 to 2 belong to the rebuilt manager, so their edited cells must be gone from
    // memory; column 3 is in the other manager and had no edits.
    for (std::size_t col = 0; col < 3; ++col) EXPECT_TRUE(w.cells(col).empty());
    EXPECT_EQ(snapshot().at("table.f1"), before.at("table.f1")) << "other manager untouched";
    expect_stored_values();
  }
}

TEST_F(FlushPreserving, IndirectArrayRecordsAreRewrittenOrAppended) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> shape;
    bool appended;
  };
  // The stored cells hold 6 doubles, or 48 bytes. A new cell of the same shape fits over the old
  // record, while 2 by 4 needs 64 bytes and goes to the end of the array file.
  const Case cases[] = {{"same shape", {3, 2}, false}, {"other shape", {2, 4}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    make(table({scalar("n", DataType::Int, "StandardStMan", std::int32_t{0}),
                array("arr", DataType::Double, "StandardStMan", std::nullopt)}),
         {ints(1), cells(DataType::Double, {3, 2})});
    WritableTable w = open();
    put(w, 1, 17, cell(DataType::Double, c.shape, 5000));
    const Files before = snapshot();
    bool layout = true;
    auto r = preserve(w, &layout);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(layout);
    const Files after = snapshot();
    // Compares two booleans, so the file must grow for the appended case and must not grow for the
    // other.
    EXPECT_EQ(after.at("table.f0i").size() > before.at("table.f0i").size(), c.appended);
    EXPECT_EQ(after.at("table.f0") != before.at("table.f0"), c.appended)
        << "the cell's reference changes only for an appended record";
    expect_stored_values();
  }
}

TEST_F(FlushPreserving, DirectCellOfAnotherElementCountGoesToRebuild) {
  // The description gives the shape in file order, {2, 3}, while cell values list the slowest axis
  // first, {3, 2}. Both mean six elements; the cell put below has four.
  make(table({array("d", DataType::Double, "StandardStMan", std::vector<std::int64_t>{2, 3})}),
       {cells(DataType::Double, {3, 2})});
  WritableTable w = open();
  // The editing operations refuse such a cell; the flush must not trust them.
  w.mutable_cells(0).put(4, cell(DataType::Double, {2, 2}, 1));
  // Writing through mutable_cells bypasses putcell, so the column has to be marked dirty by hand.
  w.set_column_dirty(0);
  const Files before = snapshot();
  auto r = preserve(w);
  ASSERT_FALSE(r);
  // The manager went to a rebuild, whose builder refuses the cell.
  EXPECT_NE(r.error().message().find("the cell of row 4 is not of the column's kind and shape"),
            std::string::npos)
      << r.error().message();
  // The refusal must come before anything reaches the disk, leaving all files byte for byte as
  // they were.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FlushPreserving, DirectCellsArePatchedInPlace) {
  make(table({array("d", DataType::Double, "StandardStMan", std::vector<std::int64_t>{2, 3}),
              array("b", DataType::Bool, "StandardStMan", std::vector<std::int64_t>{5})}),
       {cells(DataType::Double, {3, 2}), cells(DataType::Bool, {5})});
  WritableTable w = open();
  put(w, 0, 70, cell(DataType::Double, {3, 2}, -9));
  Files before = snapshot();
  bool layout = true;
  auto r = preserve(w, &layout);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(layout);
  EXPECT_EQ(changed_files(before, snapshot()), std::vector<std::string>{"table.f0"});
  expect_stored_values(1);  // Bool Direct cells are not read back; checked by their bits

  // Row 33 holds 1,0,0,1,0 and becomes 0,0,1,0,0: three bits within five.
  put(w, 1, 33, cell(DataType::Bool, {5}, 1));
  // Taken again because the first flush already changed table.f0; comparing with the old snapshot
  // would mix in the bits of the double cell.
  before = snapshot();
  r = preserve(w);
  ASSERT_TRUE(r) << r.error().message();
  const auto bits = differing_bits(before.at("table.f0"), snapshot().at("table.f0"));
  ASSERT_EQ(bits.size(), 3u);
  // The elements that change are 0, 2 and 3, hence a distance of 3 between the first and last bit.
  EXPECT_EQ(bits.back() - bits.front(), 3u);
}

// --- IncrementalStMan and tiled managers -------------------------------------------

TEST_F(FlushPreserving, IncrementalCellsAreUpdated) {
  // Column i is constant, and the incremental manager stores a value only where it changes.
  // Setting row 12 to 5 must therefore leave rows 13 onwards reading 0, which the read-back
  // checks. Row 99 covers an edit with no row after it.
  make(table({scalar("i", DataType::Int, "IncrementalStMan", std::int32_t{0}),
              scalar("d", DataType::Double, "IncrementalStMan", 0.0),
              scalar("n", DataType::Int, "StandardStMan", std::int32_t{0})}),
       {ints(0), doubles(), ints(1)});
  WritableTable w = open();
  put(w, 0, 12, std::int32_t{5});
  put(w, 1, 99, 3.5);
  const Files before = snapshot();
  bool layout = true;
  auto r = preserve(w, &layout);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(layout);
  EXPECT_EQ(changed_files(before, snapshot()), std::vector<std::string>{"table.f0"});
  expect_stored_values();
}

TEST_F(FlushPreserving, TiledCellsArePatchedInPlace) {
  struct Case {
    const char* dm;
    DataType type;
    std::vector<std::int64_t> shape;  // file order
  };
  const Case cases[] = {
      {"TiledColumnStMan", DataType::Double, {3, 2}},
      {"TiledShapeStMan", DataType::Int, {3, 2}},
      {"TiledColumnStMan", DataType::Bool, {5}},
      {"TiledShapeStMan", DataType::Bool, {3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dm) + " " + std::string(DataType(c.type).name()));
    fs::remove_all(dir());
    // Reversing turns file order into the slowest-first order of cell values: {3, 2} becomes {2,
    // 3}.
    const std::vector<std::uint32_t> shape(c.shape.rbegin(), c.shape.rend());
    make(table({array("a", c.type, c.dm, c.shape),
                scalar("n", DataType::Int, "StandardStMan", std::int32_t{0})}),
         {cells(c.type, shape), ints(1)});
    WritableTable w = open();
    // The new base always differs from the old one modulo 3, since 10 * row leaves the remainder
    // of row and 1000 + 7 * row leaves one more. Each edit thus changes bits in the Bool cases
    // too.
    for (std::uint64_t row : {0, 1, 7, 99}) put(w, 0, row, cell(c.type, shape, 1000 + 7 * row));
    const Files before = snapshot();
    auto r = preserve(w);
    ASSERT_TRUE(r) << r.error().message();
    const Files after = snapshot();
    const auto changed = changed_files(before, after);
    // One changed file means that the tiled manager's header and the standard manager's file both
    // stayed as they were; the next check shows that the file is the tile data.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_NE(changed[0].find("_TSM"), std::string::npos) << changed[0];
    EXPECT_EQ(after.at(changed[0]).size(), before.at(changed[0]).size());
    EXPECT_TRUE(w.cells(0).empty());
    expect_stored_values();
  }
}

// Cells split over several tiles: the header is replaced by one whose tiles
// hold a quarter of a cell, over a zeroed tile file; every cell is then
// written through the tile runs and read back through them.
TEST_F(FlushPreserving, CellsSpanningTilesArePatchedRunByRun) {
  for (const DataType type : {DataType::Double, DataType::Bool}) {
    SCOPED_TRACE(std::string(type.name()));
    fs::remove_all(dir());
    const std::vector<std::int64_t> shape{4, 6};  // file order
    const std::vector<std::uint32_t> cell_shape{6, 4};
    make(table({array("a", type, "TiledColumnStMan", shape)}), {cells(type, cell_shape)});
    constexpr std::uint64_t kRowsPerTile = 3;
    // A tile holds 2 * 3 elements for 3 rows, 18 in all: 144 bytes as doubles, or 3 bytes as bits,
    // rounded up with 6 bits unused.
    const std::uint64_t tile_bytes =
        type == DataType::Bool ? (6 * kRowsPerTile + 7) / 8 : 6 * kRowsPerTile * 8;
    // Four tiles cover one 4 by 6 cell, and 100 rows at 3 per tile round up to 34 layers, giving
    // 136 tiles. The last layer has only row 99 in use.
    const std::uint64_t tiles = 4 * ((kRowsPerTile - 1 + kRows) / kRowsPerTile);
    tsm::TsmHeaderSpec spec;
    spec.tile_shape = std::vector<std::int64_t>{2, 3};
    spec.type_name = "TiledColumnStMan";
    spec.hypercolumn = "TiledColumnStMan";
    spec.cell_shape = shape;
    spec.nrow = kRows;
    spec.tile_file_length = tiles * tile_bytes;
    spec.rows_per_tile = kRowsPerTile;
    spec.data_type = type;
    auto header = tsm::tsm_header(spec);
    ASSERT_TRUE(header) << header.error().message();
    testing::write_file(dir() / "table.f0",
                        std::string(reinterpret_cast<const char*>(header->data()), header->size()));
    // The length has to agree with tile_file_length in the header: 136 tiles make 19584 bytes for
    // doubles and 408 for Bool.
    testing::write_file(dir() / "table.f0_TSM0", std::string(tiles * tile_bytes, '\0'));

    // Opened only after both files are swapped, so the table works from the new tiling.
    WritableTable w = open();
    // The zeroed file no longer holds the created values, so all rows are put again; a run that
    // was missed or misplaced shows up in the read-back.
    for (std::uint64_t row = 0; row < kRows; ++row) put(w, 0, row, expected_[0][row]);
    const auto size = fs::file_size(dir() / "table.f0_TSM0");
    auto r = preserve(w);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fs::file_size(dir() / "table.f0_TSM0"), size);
    expect_stored_values();
  }
}

// --- escalation, errors and managers passed over -------------------------------------

TEST_F(FlushPreserving, Errors) {
  // The change acts on the open table and on a parsed table.dat in memory, never on the stored
  // file, and runs after a valid edit has been made.
  struct Case {
    const char* name;
    std::function<void(WritableTable&, TableDat&)> change;
    const char* text;
  };
  const Case cases[] = {
      {"manager missing", [](WritableTable&, TableDat& d) { d.column_set.data_managers.clear(); },
       "table.dat lost DM sequence 0"},
      {"unknown type",
       [](WritableTable&, TableDat& d) { d.column_set.data_managers[0].type_name = "FooStMan"; },
       "cannot preserve-rewrite data-manager type FooStMan"},
      {"row beyond the index",
       [](WritableTable& w, TableDat&) {
         // The stored manager knows 100 rows. Growing the table to 140 in memory permits an edit
         // at row 135, which the flush then cannot locate.
         w.set_nrow(kRows + 40);
         ASSERT_TRUE(w.putcell(0, kRows + 35, std::int32_t{1}));
       },
       "SSM row 135 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    make(table({scalar("n", DataType::Int, "StandardStMan", std::int32_t{0})}), {ints(1)});
    WritableTable w = open();
    // Without an edited cell the manager would be passed over and the altered description never
    // looked at. This edit is valid, yet must not reach the disk when the flush fails.
    put(w, 0, 1, std::int32_t{8});
    TableDat dat = stored();
    c.change(w, dat);
    const Files before = snapshot();
    bool layout = false;
    // Called directly because the preserve helper parses its own table.dat and would lose the
    // change made to this one.
    auto r = w.flush_preserving(dat, layout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WriteTableError::storage(c.text));
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(FlushPreserving, ManagerWithoutDirtyCellsIsPassedOver) {
  make(table({scalar("n", DataType::Int, "StandardStMan", std::int32_t{0})}), {ints(1)});
  WritableTable w = open();
  // The dirty mark alone must not be enough: the flush has to look for edited cells, and the only
  // one held here is clean.
  w.set_column_dirty(0);
  w.mutable_cells(0).put(5, std::int32_t{9}, 0);  // a clean copy, not an edit
  TableDat dat = stored();
  dat.column_set.data_managers[0].type_name = "FooStMan";  // would fail if looked at
  const Files before = snapshot();
  bool layout = false;
  auto r = w.flush_preserving(dat, layout);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(snapshot(), before);
  // The clean copy stays in memory, unlike edited cells, which are dropped once written.
  EXPECT_EQ(w.cells(0).size(), 1u);
}

TEST_F(FlushPreserving, FlushRebuildsAndRewritesTableDat) {
  make(table({scalar("n", DataType::Int, "StandardStMan", std::int32_t{0}),
              scalar("s", DataType::String, "StandardStMan", std::string())}),
       {ints(1), strings()});
  WritableTable w = open();
  put(w, 1, 90, std::string("a string that needs the string buckets"));
  put(w, 0, 91, std::int32_t{-1});
  // Goes through the public flush, which has to handle the replaced files and the new table.dat
  // itself. The string edit forces a rebuild, and the route is still reported as InPlace.
  auto r = w.flush();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(w.last_route(), FlushRoute::InPlace);
  expect_stored_values();
}

// A table written by other software: cells of its IncrementalStMan,
// StandardStMan and tiled (Complex and Bool) columns patched in place.
TEST_F(FlushPreserving, CorpusTableIsPatchedInPlace) {
  const auto corpus = testing::corpus_dir();
  if (!corpus || !fs::exists(*corpus / "vla_tdem0003.ms")) GTEST_SKIP() << "no corpus";
  fs::copy(*corpus / "vla_tdem0003.ms", dir(), fs::copy_options::recursive);
  WritableTable w = open();
  const auto column = [&](std::string_view name) {
    const auto& cols = w.desc().columns;
    // A name that is not found gives the number of columns, one past the last valid index, rather
    // than an error.
    return static_cast<std::size_t>(
        std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c.name == name; }) -
        cols.begin());
  };
  auto before = Table::open(dir(), true);
  ASSERT_TRUE(before) << before.error().message();
  // Expected values keyed by column and row. The fixture's own expectations are empty here because
  // make was not called, so edits go to putcell directly.
  std::map<std::pair<std::size_t, std::uint64_t>, RecordValue> want;
  for (const char* name : {"TIME", "ANTENNA1", "DATA", "FLAG"}) {
    const std::size_t c = column(name);
    // The rows on either side of the edited one are recorded too, so a patch that spills into a
    // neighbour is caught.
    for (std::uint64_t row = 699; row <= 701; ++row) {
      auto v = before->getcell(c, row);
      ASSERT_TRUE(v) << v.error().message();
      want[{c, row}] = *v;
    }
    // Row 700 gets the value of row 3.
    auto v = before->getcell(c, 3);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(w.putcell(c, 700, *v));
    want[{c, 700}] = *v;
  }
  std::map<std::string, std::uintmax_t> sizes;
  for (const auto& e : fs::directory_iterator(dir()))
    if (e.is_regular_file()) sizes[e.path().filename().string()] = e.file_size();

  bool layout = true;
  auto r = preserve(w, &layout);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(layout);
  for (const auto& [name, size] : sizes) {
    // Only tile files must keep their size; the files of the other managers are covered by the
    // value check alone.
    if (name.find("_TSM") != std::string::npos) {
      EXPECT_EQ(fs::file_size(dir() / name), size) << name;
    }
  }
  auto after = Table::open(dir(), true);
  ASSERT_TRUE(after) << after.error().message();
  for (const auto& [at, value] : want) {
    auto v = after->getcell(at.first, at.second);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, value) << "column " << at.first << " row " << at.second;
  }
}

}  // namespace
}  // namespace tessaryl::table
