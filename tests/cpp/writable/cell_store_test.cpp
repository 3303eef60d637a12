/*
 * Checks a store of table cells keyed by row, and the spilled element blocks that can hold its
 * runs outside ordinary memory. The random tests apply one edit at a time to the store and to a
 * std::map, then compare counts, lookups and visits in row order, so the map defines the right
 * answer. The explicit tests cover what such a comparison can't see: whether a write went into a
 * run in place, how much memory stays in use, how many runs neighbouring cells join into, and what
 * reaches the element pool. Cells are compared as value plus dirty byte, so a wrong flag fails as
 * surely as a wrong value.
 */
#include "core/writable/cell_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/record/element_pool.hpp"
#include "testing/print.hpp"

namespace tessaryl::table {

// gtest finds this by argument-dependent lookup, so it stands in the enclosing namespace and not
// in the unnamed one below. The dirty byte is widened to int because a std::uint8_t would be
// streamed as a character.
void PrintTo(const BufferedCell& c, std::ostream* os) {
  *os << "{" << record::debug_string(c.value) << ", dirty " << int{c.dirty} << "}";
}

namespace {

using record::ArrayData;
using record::ArrayKind;
using record::ArrayValue;
using record::RecordValue;
using Shape = std::vector<std::uint32_t>;
using Cells = std::vector<std::pair<std::uint64_t, BufferedCell>>;

// Copies the visited cells into a vector that can be compared whole, so order, rows, values and
// dirty bytes are checked at once. Both bounds are inclusive, and the defaults cover every
// possible row.
Cells visited(const CellStore& s, bool dirty_only, std::uint64_t first = 0,
              std::uint64_t last = UINT64_MAX) {
  Cells out;
  s.for_each(first, last, dirty_only, [&](std::uint64_t row, const RecordValue& v, std::uint8_t d) {
    out.emplace_back(row, BufferedCell{v, d});
    return true;
  });
  return out;
}

// --- Model-based random test -------------------------------------------------

// A kind of cell: element kind and cell shape (none: scalar).
struct Kind {
  ArrayKind elem;
  std::optional<Shape> shape;
};

// Scalars and arrays share element kinds, so a cell can match a run's elements and still differ in
// shape. The last shape has 2 * 0 = 0 elements: its rows exist but own no elements, so the number
// of cells can't be worked out from the number of elements.
const Kind kKinds[] = {
    {ArrayKind::Double, std::nullopt}, {ArrayKind::Int, std::nullopt},
    {ArrayKind::String, std::nullopt}, {ArrayKind::Bool, std::nullopt},
    {ArrayKind::Double, Shape{2, 3}},  {ArrayKind::Int, Shape{2}},
    {ArrayKind::String, Shape{3}},     {ArrayKind::Double, Shape{2, 0}},
};

// The seed is fixed, so a failure comes back on the next run with the same operation number.
class Rng {
 public:
  // n must not be zero. Callers whose bound depends on the data add to it first, as in below(top +
  // 2), which still has two outcomes when the model is empty.
  std::uint64_t below(std::uint64_t n) { return gen_() % n; }
  bool chance(std::uint64_t percent) { return below(100) < percent; }

 private:
  std::mt19937_64 gen_{20240611};
};

template <class T, class Make>
ArrayData filled(std::size_t n, Make make) {
  std::vector<T> v(n);
  // Assigning by index also works for std::vector<bool>, whose elements are proxies and can't be
  // bound to a plain reference.
  for (std::size_t i = 0; i < n; ++i) v[i] = make();
  return ArrayData(std::move(v));
}

ArrayData random_data(ArrayKind k, std::size_t n, Rng& rng) {
  switch (k) {
    case ArrayKind::Bool:
      return filled<bool>(n, [&] { return rng.chance(50); });
    case ArrayKind::Int:
      return filled<std::int32_t>(n, [&] { return static_cast<std::int32_t>(rng.below(1000)); });
    case ArrayKind::Double:
      // Eighths are exact in binary, so values can be compared with == after any number of copies.
      return filled<double>(n, [&] { return static_cast<double>(rng.below(1000)) / 8; });
    default:  // strings, some longer than any small-string buffer
      return filled<std::string>(n, [&] { return std::string(rng.below(40), 'a'); });
  }
}

void append(ArrayData& to, const ArrayData& from) {
  std::visit(
      [&](auto& v) {
        // Both sides must hold the same element kind: std::get throws on a mismatch. The caller
        // ensures it by starting the target as ArrayData::empty of the kind it then generates.
        const auto& f = std::get<std::decay_t<decltype(v)>>(from.items);
        v.insert(v.end(), f.begin(), f.end());
      },
      to.items);
}

std::uint64_t elements_per_cell(const Kind& k) {
  if (!k.shape) return 1;
  // The product starts from a 64-bit one, so it is computed in 64 bits. Shape {2, 3} gives 6 and
  // {2, 0} gives 0.
  return std::accumulate(k.shape->begin(), k.shape->end(), std::uint64_t{1}, std::multiplies<>());
}

// One random cell of `kind`, with its elements as a flat list.
RecordValue random_cell(const Kind& kind, Rng& rng, ArrayData* flat = nullptr) {
  ArrayData d = random_data(kind.elem, elements_per_cell(kind), rng);
  // This has to come before d is moved into the returned value.
  if (flat != nullptr) append(*flat, d);
  // A scalar is taken out of a one-element array, so the same generator serves scalar and array
  // cells.
  if (!kind.shape) return ArrayValue{{1}, std::move(d)}.elements()[0];
  return ArrayValue{*kind.shape, std::move(d)};
}

// The map is already sorted by row, so copying it gives the expected visiting order. The ASSERT
// macros return from this function only, so the caller has to look for a fatal failure itself.
void expect_same(const CellStore& s, const std::map<std::uint64_t, BufferedCell>& model, Rng& rng) {
  const Cells all(model.begin(), model.end());
  Cells dirty;
  std::copy_if(all.begin(), all.end(), std::back_inserter(dirty),
               [](const auto& c) { return c.second.dirty != 0; });
  ASSERT_EQ(s.size(), all.size());
  ASSERT_EQ(s.dirty_count(), dirty.size());
  ASSERT_EQ(s.has_dirty(), !dirty.empty());
  ASSERT_EQ(s.empty(), all.empty());
  ASSERT_EQ(s.last_row(), all.empty() ? std::nullopt : std::optional(all.back().first));
  ASSERT_EQ(visited(s, false), all);
  ASSERT_EQ(visited(s, true), dirty);

  // Goes a few rows past the last cell so that lookups beyond the end are tried too. With a last
  // row of 10, rows 0 to 13 are looked up; an empty store is asked for rows 0 to 3.
  const std::uint64_t end = all.empty() ? 4 : all.back().first + 4;
  for (std::uint64_t row = 0; row < end; ++row) {
    auto it = model.find(row);
    ASSERT_EQ(s.get(row), it == model.end() ? std::nullopt : std::optional(it->second))
        << "row " << row;
  }
  // A random inclusive window. It may begin in a gap, cut through a run or reach past the last
  // cell.
  const std::uint64_t first = rng.below(end), last = first + rng.below(60);
  Cells part;
  for (auto it = model.lower_bound(first); it != model.end() && it->first <= last; ++it) {
    part.push_back(*it);
  }
  ASSERT_EQ(visited(s, false, first, last), part) << first << ".." << last;
}

// Random edits of a store and of a map of cells side by side; with `file`,
// runs are also written into it, and the store moves its cells there now
// and then, so that every operation meets cells held in a file as well.
void check_against_model(const std::shared_ptr<SpillFile>& file) {
  // Both random tests start from the same seed, but the checks on file below skip draws when there
  // is none, so the two soon follow different sequences of edits.
  Rng rng;
  CellStore s;
  std::map<std::uint64_t, BufferedCell> model;
  Kind favoured = kKinds[0];
  // Three picks in four take the favoured kind, so neighbouring cells often agree and can share a
  // run; the rest bring in cells that may not fit. The favourite is drawn anew every 150
  // operations, the first included.
  auto pick_kind = [&] { return rng.chance(75) ? favoured : kKinds[rng.below(std::size(kKinds))]; };
  auto pick_dirty = [&] { return static_cast<std::uint8_t>(rng.chance(75) ? 1 : 0); };

  for (int op = 0; op < 3000; ++op) {
    if (op % 150 == 0) favoured = kKinds[rng.below(std::size(kKinds))];
    const std::uint64_t what = rng.below(100);
    // An empty model counts as top 0, so the draws below still have a valid range and also try
    // removals and shifts on an empty store.
    const std::uint64_t top = model.empty() ? 0 : model.rbegin()->first;
    // Out of 100 draws, 45 put a cell, 30 put a run, 12 remove rows, 12 shift rows and 1 clears
    // the store, as long as top is at most 300.
    if (what < 45) {
      const std::uint64_t row = rng.below(120);
      const std::uint8_t dirty = pick_dirty();
      RecordValue v = random_cell(pick_kind(), rng);
      // The model takes its copy first, because the next line moves v into the store.
      model[row] = BufferedCell{v, dirty};
      s.put(row, std::move(v), dirty);
    } else if (what < 75) {
      const Kind kind = pick_kind();
      const std::uint64_t start = rng.below(100), count = rng.below(40);
      const std::uint8_t dirty = pick_dirty();
      // Collects the elements of all cells in row order, the layout put_run takes, while the model
      // gets the same cells one by one. A count of zero leaves it empty and tests a run without
      // rows.
      ArrayData flat = ArrayData::empty(kind.elem);
      for (std::uint64_t k = 0; k < count; ++k) {
        model[start + k] = BufferedCell{random_cell(kind, rng, &flat), dirty};
      }
      // Runs of numbers are held spilled half of the time, so that every
      // operation meets spilled runs as well.
      const auto bytes = std::visit(
          [](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            // std::vector<bool> packs its bits and can't be viewed as a span of bools, and the
            // bytes of a std::string object are not its text. These kinds yield no bytes here.
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
              return std::span<const std::byte>();
            } else {
              return std::as_bytes(std::span(v));
            }
          },
          flat.items);
      std::shared_ptr<const SpilledElements> spill;
      // With a file, about a quarter of the runs are offered to it and a quarter to make();
      // without one, half go to make(). The pointer stays null for the rest.
      if (rng.chance(50))
        spill = file && rng.chance(50) ? file->append(kind.elem, bytes)
                                       : SpilledElements::make(kind.elem, bytes);
      // Null covers both a run not chosen for spilling and one for which no block was made, such
      // as a run of strings. Either way the elements in flat, not moved until now, are used.
      if (spill)
        s.put_run(start, count, kind.shape, std::move(spill), dirty);
      else
        s.put_run(start, count, kind.shape, std::move(flat), dirty);
    } else if (what < 87 || top > 300) {
      // Above row 300 this branch also takes the draws meant for shifting and clearing, which
      // bounds the table: puts reach row 137 at most, and a shift adds at most 19 to a top of at
      // most 300, so no row exceeds 319.
      std::vector<std::uint64_t> removed;
      for (std::uint64_t n = 1 + rng.below(10); n > 0; --n) removed.push_back(rng.below(top + 2));
      // drop_rows gets its rows sorted and without duplicates, and the binary search below needs
      // the same order. Some of the rows may hold no cell.
      std::sort(removed.begin(), removed.end());
      removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
      std::map<std::uint64_t, BufferedCell> next;
      for (auto& [row, c] : model) {
        // The position found equals the number of removed rows below this one, which is how far
        // the row moves down. With {2, 5} removed, row 3 becomes 2, row 5 goes and row 7 becomes
        // 5.
        auto below = std::lower_bound(removed.begin(), removed.end(), row);
        if (below != removed.end() && *below == row) continue;
        next.emplace(row - static_cast<std::uint64_t>(below - removed.begin()), c);
      }
      model = std::move(next);
      s.drop_rows(removed);
    } else if (what < 99) {
      const std::uint64_t from = rng.below(top + 2), delta = rng.below(20);
      std::map<std::uint64_t, BufferedCell> next;
      // Map keys can't be changed in place, so a new map is built. With from 10 and delta 3, row 9
      // stays and row 10 becomes 13; order is kept, so no two rows collide.
      for (auto& [row, c] : model) next.emplace(row >= from ? row + delta : row, c);
      model = std::move(next);
      s.shift_up(from, delta);
    } else {
      model.clear();
      s.clear();
    }
    // Done before the comparison, so the cells are read back right after the move as well as by
    // later edits.
    if (file && rng.chance(10)) s.spill_into(*file, 1);
    SCOPED_TRACE("after op " + std::to_string(op));
    expect_same(s, model, rng);
    // A failed ASSERT left only expect_same. Without this return, the loop would go on with a
    // store and a model that already differ and bury the first failure under later ones.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(CellStoreTest, BehavesLikeAMapOfCells) { check_against_model(nullptr); }

TEST(CellStoreTest, BehavesLikeAMapOfCellsWithASpillFile) {
  auto file = SpillFile::open(::testing::TempDir());
  ASSERT_NE(file, nullptr);
  check_against_model(file);
}

// --- Explicit cases ----------------------------------------------------------

struct PutCase {
  const char* name;
  bool array_run;  // the run holds int arrays of shape [2]; else doubles
  RecordValue value;
  std::uint8_t dirty;
  // Judged by heap_bytes() staying the same across the put.
  bool in_place;
};

TEST(CellStoreTest, PutIntoARunRowWritesInPlaceOnlyWhenItFits) {
  // A cell fits a run when element kind, shape and dirty byte all match. Each case that doesn't
  // fit changes just one of them; shape {1, 2} still has two elements, so comparing element counts
  // would not be enough.
  const PutCase cases[] = {
      {"double into doubles", false, 7.5, 1, true},
      {"other dirty byte", false, 7.5, 0, false},
      {"int into doubles", false, std::int32_t{7}, 1, false},
      {"array into scalars", false, ArrayValue{{1}, std::vector<double>{7}}, 1, false},
      {"fitting array", true, ArrayValue{{2}, std::vector<std::int32_t>{7, 8}}, 1, true},
      {"other shape", true, ArrayValue{{1, 2}, std::vector<std::int32_t>{7, 8}}, 1, false},
      {"other element kind", true, ArrayValue{{2}, std::vector<std::int64_t>{7, 8}}, 1, false},
      {"scalar into arrays", true, std::int32_t{7}, 1, false},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    CellStore s;
    RecordValue fitting;
    if (c.array_run) {
      s.put_run(10, 3, Shape{2}, std::vector<std::int32_t>{0, 1, 2, 3, 4, 5});
      fitting = ArrayValue{{2}, std::vector<std::int32_t>{9, 9}};
    } else {
      s.put_run(10, 3, std::nullopt, std::vector<double>{0, 1, 2});
      fitting = 9.0;
    }
    const std::size_t before = s.heap_bytes();
    // Row 11 is the middle of rows 10 to 12, so a write at a wrong offset shows in a neighbour. In
    // the array run its cell is elements 2 and 3.
    const auto neighbours = std::pair(s.get(10), s.get(12));

    s.put(11, c.value, c.dirty);
    EXPECT_EQ(s.get(11), (BufferedCell{c.value, c.dirty}));
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.heap_bytes() == before, c.in_place);
    EXPECT_EQ(std::pair(s.get(10), s.get(12)), neighbours);

    // A fitting cell lands in the run again and drops any override.
    s.put(11, fitting);
    EXPECT_EQ(s.get(11), (BufferedCell{fitting, 1}));
    // Equal again only if the override's memory was released too.
    EXPECT_EQ(s.heap_bytes(), before);
  }
}

BufferedCell cell(RecordValue v, std::uint8_t dirty) { return {std::move(v), dirty}; }

TEST(CellStoreTest, PutRunInsideARunSplitsItInTwo) {
  CellStore s;
  std::vector<std::int32_t> v(10);
  std::iota(v.begin(), v.end(), 0);
  s.put_run(0, 10, std::nullopt, v, 0);
  // Covers rows 3 to 6 and leaves rows 0 to 2 and 7 to 9 of the first run on either side.
  s.put_run(3, 4, std::nullopt, std::vector<std::int32_t>{100, 101, 102, 103}, 1);
  // The tail is a run of its own: a fitting cell goes into it in place.
  const std::size_t before = s.heap_bytes();
  // An int with dirty byte 0 matches the tail, which must have kept the first run's dirty byte and
  // not taken that of the run put in between.
  s.put(8, std::int32_t{80}, 0);
  EXPECT_EQ(s.heap_bytes(), before);

  EXPECT_EQ(visited(s, false), (Cells{{0, cell(std::int32_t{0}, 0)},
                                      {1, cell(std::int32_t{1}, 0)},
                                      {2, cell(std::int32_t{2}, 0)},
                                      {3, cell(std::int32_t{100}, 1)},
                                      {4, cell(std::int32_t{101}, 1)},
                                      {5, cell(std::int32_t{102}, 1)},
                                      {6, cell(std::int32_t{103}, 1)},
                                      {7, cell(std::int32_t{7}, 0)},
                                      {8, cell(std::int32_t{80}, 0)},
                                      {9, cell(std::int32_t{9}, 0)}}));
}

TEST(CellStoreTest, DropRowsRemovesCellsInsideRunsAndRenumbers) {
  CellStore s;
  s.put_run(10, 6, std::nullopt, std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}, 1);
  // Rows 12 and 14 lie over cells of the run. Dropping row 12 has to remove both layers, and the
  // run's value 4 must not reappear in place of "y".
  s.put(12, "x", 1);
  s.put(14, "y", 0);
  s.put(25, 2.5, 0);
  s.put_run(30, 3, Shape{2}, std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}, 0);
  // Row 5 holds no cell but still moves later rows down. Row 14 has three removed rows below it
  // and becomes 11; row 30 has four and becomes 26; row 32 has five and becomes 27.
  const std::vector<std::uint64_t> removed = {5, 12, 13, 25, 31};
  s.drop_rows(removed);

  auto pair = [](std::int32_t a, std::int32_t b) {
    return ArrayValue{{2}, std::vector<std::int32_t>{a, b}};
  };
  EXPECT_EQ(visited(s, false), (Cells{{9, cell(std::int64_t{0}, 1)},
                                      {10, cell(std::int64_t{1}, 1)},
                                      {11, cell("y", 0)},
                                      {12, cell(std::int64_t{5}, 1)},
                                      {26, cell(pair(0, 1), 0)},
                                      {27, cell(pair(4, 5), 0)}}));
  EXPECT_EQ(s.size(), 6u);
  EXPECT_EQ(s.dirty_count(), 3u);
}

struct ForEachCase {
  const char* name;
  std::uint64_t first, last;
  bool dirty_only;
  // Zero never stops the visit, since at least one row has been stored by the time the sizes are
  // compared.
  std::size_t stop_after;  // the visitor returns false on this visit
  std::vector<std::uint64_t> rows;
};

TEST(CellStoreTest, ForEachMergesRunsAndSparseCellsInRowOrder) {
  CellStore s;
  s.put_run(0, 5, std::nullopt, std::vector<double>{0, 1, 2, 3, 4}, 0);
  // A dirty cell over a clean run: a dirty-only visit has to report row 2 and skip the run around
  // it.
  s.put(2, std::int32_t{20}, 1);
  s.put_run(10, 3, std::nullopt, std::vector<double>{10, 11, 12}, 1);
  // The reverse, a clean cell over a dirty run: a dirty-only visit has to leave out row 11
  // although the run beneath it is dirty.
  s.put(11, "hidden run cell", 0);
  s.put(20, 2.0, 1);

  const ForEachCase cases[] = {
      {"all", 0, UINT64_MAX, false, 0, {0, 1, 2, 3, 4, 10, 11, 12, 20}},
      {"dirty only", 0, UINT64_MAX, true, 0, {2, 10, 12, 20}},
      {"range", 3, 11, false, 0, {3, 4, 10, 11}},
      {"range of clean cells, dirty only", 11, 11, true, 0, {}},
      {"first after last", 5, 4, false, 0, {}},
      {"stops on the third visit", 0, UINT64_MAX, false, 3, {0, 1, 2}},
      {"stops in a sparse cell, dirty only", 0, UINT64_MAX, true, 2, {2, 10}},
  };
  for (const ForEachCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> rows;
    s.for_each(c.first, c.last, c.dirty_only, [&](std::uint64_t row, const RecordValue& v, auto) {
      // Ties the two ways of reading together: a visit and a lookup must agree on the value.
      EXPECT_EQ(s.get(row)->value, v);
      rows.push_back(row);
      return rows.size() != c.stop_after;
    });
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(CellStoreTest, EmptyStoreAndEmptyRun) {
  CellStore s;
  // A run of no cells must not create row 5 or leave memory behind; the last expectation wants
  // exactly zero bytes.
  s.put_run(5, 0, std::nullopt, std::vector<double>{});
  s.drop_rows(std::vector<std::uint64_t>{0, 1});
  s.shift_up(0, 3);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.has_dirty());
  EXPECT_EQ(s.last_row(), std::nullopt);
  EXPECT_EQ(s.get(5), std::nullopt);
  EXPECT_EQ(s.heap_bytes(), 0u);
}

TEST(CellStoreTest, TenMillionScalarsCostAboutTheirElementBytes) {
  constexpr std::uint64_t kCount = 10'000'000;
  CellStore s;
  s.put_run(0, kCount, std::nullopt, std::vector<double>(kCount, 1.5));
  // The elements take 80,000,000 bytes and the upper limit is twice that, so a separately stored
  // value for each cell would not fit.
  EXPECT_GE(s.heap_bytes(), kCount * sizeof(double));
  EXPECT_LE(s.heap_bytes(), 2 * kCount * sizeof(double));
  EXPECT_EQ(s.size(), kCount);
  EXPECT_EQ(s.last_row(), kCount - 1);

  std::uint64_t n = 0;
  double sum = 0;
  // Visits dirty cells only. The run was put without a dirty argument and still has to be visited
  // whole, so the default marks cells dirty.
  s.for_each(true, [&](std::uint64_t, const RecordValue& v, std::uint8_t) {
    ++n;
    sum += *v.get_if<double>();
    return true;
  });
  EXPECT_EQ(n, kCount);
  // Multiples of 0.5 of this size are exact in a double, so the sum can be compared without a
  // tolerance.
  EXPECT_EQ(sum, 1.5 * kCount);
}

// Cells put row after row join into runs of at most 8 MiB: they cost about
// their elements (no value a cell), read back as put, and spill whole.
struct RowAfterRowCase {
  const char* name;
  // Called again to work out the expected value, so it must give the same result each time for the
  // same row.
  std::function<RecordValue(std::uint64_t row)> cell;
  std::uint64_t rows;
  std::uint64_t bytes;  // of one cell's elements, a byte a Bool element
  bool spills;          // runs of numbers do; Bool ones stay
};

TEST(CellStoreTest, CellsPutRowAfterRowCostTheirElements) {
  const RowAfterRowCase cases[] = {
      {"double arrays",
       [](std::uint64_t r) {
         std::vector<double> v(64);
         std::iota(v.begin(), v.end(), static_cast<double>(r));
         return RecordValue(ArrayValue{Shape{8, 8}, ArrayData(std::move(v))});
       },
       40000, 512, true},
      {"Bool arrays",
       [](std::uint64_t r) {
         std::vector<bool> v(256);
         for (std::size_t k = 0; k < v.size(); ++k) v[k] = (r + k) % 3 == 0;
         return RecordValue(ArrayValue{Shape{64, 4}, ArrayData(std::move(v))});
       },
       40000, 256, false},
      {"int scalars", [](std::uint64_t r) { return RecordValue(static_cast<std::int32_t>(r)); },
       3'000'000, 4, true},
  };
  auto file = SpillFile::open(::testing::TempDir());
  ASSERT_NE(file, nullptr);
  for (const RowAfterRowCase& c : cases) {
    SCOPED_TRACE(c.name);
    CellStore s;
    for (std::uint64_t r = 0; r < c.rows; ++r) s.put(r, c.cell(r));
    const std::uint64_t elements = c.rows * c.bytes;
    // Twice the elements plus 16 MiB leaves room for spare capacity. For the double arrays the
    // elements come to 40,000 * 512 = 20,480,000 bytes.
    EXPECT_LE(s.memory_bytes(), 2 * elements + (16 << 20));
    std::uint64_t n = 0;
    bool same = true;
    std::uint64_t runs = 0;
    // The first callback gets stretches of runs, the second gets cells held on their own. Here the
    // second one fails the test, since every cell should have joined a run.
    s.for_each_run(
        0, UINT64_MAX, false,
        [&](const CellStore::RunSlice& slice) {
          ++runs;
          EXPECT_LE(slice.count * c.bytes, std::uint64_t{8} << 20);
          return CellStore::for_each_cell(
              slice, [&](std::uint64_t row, const RecordValue& v, std::uint8_t) {
                // n is the next row expected, so gaps and wrong order count as differences. After
                // the first mismatch the short circuit stops n as well. One flag stands in for
                // millions of separate expectations.
                same = same && row == n++ && v == c.cell(row);
                return true;
              });
        },
        [&](std::uint64_t, const RecordValue&, std::uint8_t) {
          ADD_FAILURE() << "a single cell";
          return false;
        });
    EXPECT_TRUE(same);
    EXPECT_EQ(n, c.rows);
    // Division rounded up: a run is filled to 8 MiB before the next one starts. 20,480,000 bytes
    // need 3 runs, 10,240,000 and 12,000,000 need 2 each.
    EXPECT_EQ(runs, (elements + (8 << 20) - 1) / (8 << 20));
    // Runs of numbers move into the spill file whole.
    const std::size_t before = s.memory_bytes();
    s.spill_into(*file);
    if (c.spills) EXPECT_LT(s.memory_bytes(), before / 20);
    EXPECT_EQ(s.get(c.rows / 2)->value, c.cell(c.rows / 2));
  }
}

// A cell store hands the runs it drops to the pool: replaced by a later run,
// cleared by a flush, or destroyed with it.
TEST(CellStoreTest, DroppedRunsGoToTheElementPool) {
  const std::uint64_t n = 100000;
  const auto run = [&](double v) { return ArrayData(std::vector<double>(n, v)); };
  // The pool is shared by the whole process, so it is emptied first to count from zero, and again
  // at the end to leave nothing for other tests.
  record::drain_element_pool();
  {
    CellStore store;
    store.put_run(0, n, std::nullopt, run(1));
    store.put_run(0, n, std::nullopt, run(2));
    EXPECT_EQ(record::element_pool_stats().entries, 1u);
    store.clear();
    EXPECT_EQ(record::element_pool_stats().entries, 2u);
    // Left in the store on purpose: the store's destructor at the end of this scope hands it over
    // and brings the count from 2 to 3.
    store.put_run(0, n, std::nullopt, run(3));
  }
  EXPECT_EQ(record::element_pool_stats().entries, 3u);
  record::drain_element_pool();
}

// Spilled elements written by a filler hold what it wrote; a filler that
// throws makes none (its mapping freed) and the exception goes on; kinds
// without a fixed element size and sizes not of whole elements get none.
TEST(CellStoreTest, SpilledElementsMadeByAFiller) {
  const std::uint64_t n = 300000;
  auto spill = SpilledElements::make_filled(record::ArrayKind::Int64, n * 8, [&](std::byte* p) {
    for (std::uint64_t k = 0; k < n; ++k) {
      const auto v = static_cast<std::int64_t>(k * 3) - 7;
      std::memcpy(p + k * 8, &v, 8);
    }
  });
  ASSERT_NE(spill, nullptr);
  EXPECT_EQ(spill->size(), n);
  // Loads two elements from index n - 2. The values are 3k - 7, so k = n - 2 gives 3n - 13 and k =
  // n - 1 gives 3n - 10.
  const ArrayData part = spill->load(n - 2, 2);
  EXPECT_EQ(part, ArrayData(std::vector<std::int64_t>{static_cast<std::int64_t>(3 * n - 13),
                                                      static_cast<std::int64_t>(3 * n - 10)}));
  // Mappings left behind by 40 rounds of 8 MiB would add up to 320 MiB.
  for (int k = 0; k < 40; ++k) {
    EXPECT_THROW(SpilledElements::make_filled(record::ArrayKind::Double, std::uint64_t{8} << 20,
                                              [](std::byte*) { throw std::runtime_error("x"); }),
                 std::runtime_error);
  }
  // Fails the test if it is called at all: these requests have to be refused before anything is
  // filled. Twelve bytes are one and a half doubles.
  const auto never = [](std::byte*) { FAIL() << "filled"; };
  EXPECT_EQ(SpilledElements::make_filled(record::ArrayKind::Bool, 64, never), nullptr);
  EXPECT_EQ(SpilledElements::make_filled(record::ArrayKind::Double, 12, never), nullptr);
  EXPECT_EQ(SpilledElements::make_filled(record::ArrayKind::Double, 0, never), nullptr);
}

// The same edits on a store whose cells moved into a spill file and on one
// that keeps them in memory: the same cells, while the first holds little
// memory, also after cuts of its runs, removed rows and shifts (which share
// the file's elements instead of reading them back).
TEST(CellStoreTest, CellsMovedIntoASpillFileLeaveMemory) {
  auto file = SpillFile::open(::testing::TempDir());
  ASSERT_NE(file, nullptr);
  const auto doubles = [](std::uint64_t n, double base) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), base);
    return v;
  };
  CellStore kept;
  kept.put_run(0, 100000, std::nullopt, ArrayData(doubles(100000, 0.5)));
  std::vector<double> big = doubles(200000 * 4, 7);
  kept.put_run(100000, 200000, Shape{4}, ArrayData(big));
  for (std::uint64_t r = 300000; r < 300600; ++r)
    kept.put(r, ArrayValue{Shape{4, 8}, ArrayData(doubles(32, static_cast<double>(r)))});
  // Every third row only, so these small cells don't follow one another as the 600 before them do.
  for (std::uint64_t r = 300600; r < 301000; r += 3)
    kept.put(r, ArrayValue{Shape{2}, ArrayData(doubles(2, 1))});
  kept.put(301000, std::string(100, 'x'));
  // Spilling the copy must leave the original as it was, since kept supplies the expected cells
  // from here on.
  CellStore moved = kept;
  const std::size_t before = moved.memory_bytes();
  moved.spill_into(*file);
  ASSERT_EQ(visited(moved, false), visited(kept, false));
  EXPECT_LT(moved.memory_bytes(), before / 20) << before;
  // heap_bytes() still counts elements that moved to the file, while memory_bytes() counts what
  // stayed in memory.
  EXPECT_GE(moved.heap_bytes(), before / 2);

  for (CellStore* s : {&kept, &moved}) {
    // The edits meet the spilled runs in different places: one cell inside a run, ten rows cut
    // from its middle, and a run over rows 50,000 to 109,999 that replaces the end of the scalars
    // and the start of the arrays.
    s->put(150000, ArrayValue{Shape{4}, ArrayData(doubles(4, -1))});
    s->put_run(250000, 10, Shape{4}, ArrayData(doubles(40, -100)));
    s->put_run(50000, 60000, std::nullopt, ArrayData(doubles(60000, -3)));
    // Takes rows from inside runs, two of them adjacent, and the last row of the big array run.
    // The shift that follows uses the numbering after the removal and opens a gap of five rows
    // inside that run.
    const std::vector<std::uint64_t> removed{7, 120000, 120001, 299999, 300300};
    s->drop_rows(removed);
    s->shift_up(200000, 5);
  }
  ASSERT_EQ(visited(moved, false), visited(kept, false));
  // The new cells (60,000 doubles and a few more) are all it holds in memory.
  EXPECT_LT(moved.memory_bytes(), before / 20 + 60000 * 8 + 4096);
}

// Many small blocks share a few mappings; each reads back as written, and
// so does a large one.
TEST(SpillFileTest, SmallBlocksShareMappings) {
  // On Linux this file has one line for each mapping of the process, so counting newlines counts
  // mappings.
  const auto mappings = [] {
    std::ifstream maps("/proc/self/maps");
    return std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n');
  };
  auto file = SpillFile::open(::testing::TempDir());
  ASSERT_NE(file, nullptr);
  const auto before = mappings();
  // Holds on to all the blocks, so their mappings still exist when they are counted.
  std::vector<std::shared_ptr<const SpilledElements>> blocks;
  for (std::int32_t k = 0; k < 20000; ++k) {
    // Sizes run from 1 to 50 ints and each block is filled with its own number, so a read at a
    // wrong offset shows up.
    const std::vector<std::int32_t> v(1 + k % 50, k);
    blocks.push_back(file->append(ArrayKind::Int, std::as_bytes(std::span(v))));
    ASSERT_NE(blocks.back(), nullptr);
    EXPECT_FALSE(blocks.back()->anonymous());
  }
  EXPECT_LT(mappings() - before, 20);
  // Reads back only after all the appends, so a later block written over an earlier one would be
  // noticed.
  for (std::int32_t k = 0; k < 20000; ++k)
    ASSERT_EQ(blocks[k]->load(0, blocks[k]->size()),
              ArrayData(std::vector<std::int32_t>(1 + k % 50, k)));
  std::vector<double> large(3 << 20);
  std::iota(large.begin(), large.end(), 0.25);
  auto block = file->append(ArrayKind::Double, std::as_bytes(std::span(large)));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->load(0, block->size()), ArrayData(large));
  // The view starts at element 5 and its own indexes start at 0, so the first value is 0.25 + 5.
  EXPECT_EQ(SpilledElements::view(block, 5, 2)->load(0, 2),
            ArrayData(std::vector<double>{5.25, 6.25}));
  // Refused because of the element kind, although there are plenty of bytes to write.
  EXPECT_EQ(file->append(ArrayKind::Bool, std::as_bytes(std::span(large))), nullptr);
}

}  // namespace
}  // namespace tessaryl::table
