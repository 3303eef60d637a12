#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/columnset/standard_stman.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/table.hpp"
#include "core/table/table_dat.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "testing/corpus.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"
#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using fixture::array;
using fixture::record_column;
using fixture::scalar;
using fixture::with_maxlen;
using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::TableDesc;
using testing::TempDir;
using Values = std::vector<std::vector<RecordValue>>;
// A column's cells as read: a value, or none where the read failed.
using Cells = std::vector<std::optional<RecordValue>>;

// --- cell comparison ----------------------------------------------------------

// Equal values, floating-point numbers compared by their bits (NaN cells
// stay NaN cells).
bool same(const RecordValue& a, const RecordValue& b);

template <class T>
bool same_items(const std::vector<T>& x, const std::vector<T>& y) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return x == y;
  } else {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0);
  }
}

bool same(const RecordValue& a, const RecordValue& b) {
  if (a.kind() != b.kind()) return false;
  if (const ArrayValue* x = a.array()) {
    const ArrayValue* y = b.array();
    if (x->shape != y->shape || x->data.kind() != y->data.kind()) return false;
    return std::visit(
        [&](const auto& xs) {
          using V = std::decay_t<decltype(xs)>;
          return same_items(xs, std::get<V>(y->data.items));
        },
        x->data.items);
  }
  if (const record::TableRecord* x = a.record()) {
    const record::TableRecord* y = b.record();
    if (x->desc != y->desc || x->values.size() != y->values.size()) return false;
    for (std::size_t i = 0; i < x->values.size(); ++i)
      if (!same(x->values[i], y->values[i])) return false;
    return true;
  }
  return std::visit(
      [&](const auto& xv) {
        using V = std::decay_t<decltype(xv)>;
        const V& yv = std::get<V>(b.storage());
        if constexpr (std::is_trivially_copyable_v<V>) {
          return std::memcmp(&xv, &yv, sizeof(V)) == 0;
        } else {
          return xv == yv;
        }
      },
      a.storage());
}

// --- tables -----------------------------------------------------------------

TableDat read_dat(const fs::path& dir) {
  const std::string bytes = testing::read_file(dir / "table.dat");
  auto dat = parse_table_dat(std::as_bytes(std::span(bytes)));
  if (!dat) throw std::runtime_error(dat.error().message());
  return std::move(dat).value();
}

// Positions of the columns of manager `seq`, in column-set order.
std::vector<std::size_t> columns_of(const TableDat& dat, std::uint32_t seq) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < dat.column_set.columns.size(); ++i)
    if (dat.column_set.columns[i].seq == seq) out.push_back(i);
  return out;
}

// Every cell of the columns at `columns` of the table in `dir`, row by row.
std::vector<Cells> read_cells(const fs::path& dir, std::span<const std::size_t> columns) {
  auto t = Table::open(dir, true);
  if (!t) throw std::runtime_error(t.error().message());
  std::vector<Cells> out;
  for (std::size_t c : columns) {
    Cells cells;
    for (std::uint64_t r = 0; r < t->nrow(); ++r) {
      auto v = t->getcell(c, r);
      cells.push_back(v ? std::optional<RecordValue>(std::move(v).value()) : std::nullopt);
    }
    out.push_back(std::move(cells));
  }
  return out;
}

// The outcome of compacting every StandardStMan manager of a table.
struct Compacted {
  bool all = true;  // every manager taken
  std::vector<std::string> written;
};

// Compacts every StandardStMan manager of the table in `dir` to the kept
// rows and, when every one was taken, makes table.dat name the new files
// (the other managers' files stay as they are).
Compacted compact_table(const fs::path& dir, std::span<const RowRange> kept) {
  const TableDat stored = read_dat(dir);
  std::vector<DmBlob> dms = dm_blobs(stored.column_set);
  std::vector<std::uint32_t> seqs = stored.column_set.column_seqs();
  std::uint32_t seq_count = stored.column_set.seq_count;
  for (const columnset::DataManager& d : stored.column_set.data_managers)
    seq_count = std::max(seq_count, d.seq + 1);
  Compacted result;
  for (std::size_t i = 0; i < stored.column_set.data_managers.size(); ++i) {
    const columnset::DataManager& dm = stored.column_set.data_managers[i];
    if (dm.type_name != "StandardStMan") continue;
    CompactJob job{dir, &stored, &dm, columns_of(stored, dm.seq), kept, seq_count};
    CompactOutcome out;
    auto r = compact_ssm(job, out);
    if (!r) throw std::runtime_error(r.error());
    result.written.insert(result.written.end(), out.written.begin(), out.written.end());
    if (!*r) {
      EXPECT_TRUE(out.written.empty());
      result.all = false;
      continue;
    }
    EXPECT_TRUE(out.ssm_blob.has_value());
    dms[i] = DmBlob{dm.type_name, seq_count, columnset::write_standard_stman(*out.ssm_blob)};
    for (std::uint32_t& s : seqs)
      if (s == dm.seq) s = seq_count;
    ++seq_count;
  }
  if (!result.all) return result;
  auto bytes = build_table_dat_with_seq_count(stored.big_endian, kept_rows(kept), stored.desc, dms,
                                              seqs, seq_count);
  if (!bytes) throw std::runtime_error(bytes.error());
  testing::write_file(
      dir / "table.dat",
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return result;
}

// Compacts the table in `dir` to `kept` and checks every cell of its
// StandardStMan columns that read before against the kept rows' cells.
// `taken` false when some manager was not taken (nothing is checked then).
void compact_and_check(const fs::path& dir, std::span<const RowRange> kept, const std::string& what,
                       bool& taken) {
  const TableDat stored = read_dat(dir);
  std::vector<std::size_t> columns;
  for (const columnset::DataManager& dm : stored.column_set.data_managers)
    if (dm.type_name == "StandardStMan")
      for (std::size_t c : columns_of(stored, dm.seq)) columns.push_back(c);
  const std::vector<Cells> before = read_cells(dir, columns);
  taken = compact_table(dir, kept).all;
  if (!taken) return;
  const std::vector<Cells> after = read_cells(dir, columns);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = stored.desc.columns[columns[i]].name;
    ASSERT_EQ(after[i].size(), kept_rows(kept)) << what << " " << name;
    std::uint64_t to = 0;
    for (const RowRange& r : kept) {
      for (std::uint64_t from = r.first; from < r.end; ++from, ++to) {
        const auto& old = before[i][from];
        if (!old) continue;  // unreadable before: nothing to keep
        ASSERT_TRUE(after[i][to].has_value()) << what << " " << name << " row " << from;
        ASSERT_TRUE(same(*old, *after[i][to])) << what << " " << name << " row " << from << " -> "
                                               << to << ": " << *old << " vs " << *after[i][to];
      }
    }
  }
}

// --- removal patterns -----------------------------------------------------------

struct Pattern {
  const char* name;
  std::function<std::vector<std::uint64_t>(std::uint64_t)> removed;
};

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all{
      {"none", [](std::uint64_t) { return std::vector<std::uint64_t>{}; }},
      {"one in the middle", [](std::uint64_t n) { return std::vector<std::uint64_t>{n / 2}; }},
      {"every other",
       [](std::uint64_t n) {
         std::vector<std::uint64_t> v;
         for (std::uint64_t r = 1; r < n; r += 2) v.push_back(r);
         return v;
       }},
      {"first and last",
       [](std::uint64_t n) {
         return n < 2 ? std::vector<std::uint64_t>{0} : std::vector<std::uint64_t>{0, n - 1};
       }},
      {"all but one",
       [](std::uint64_t n) {
         std::vector<std::uint64_t> v;
         for (std::uint64_t r = 0; r < n; ++r)
           if (r != n / 3) v.push_back(r);
         return v;
       }},
      {"across buckets",
       [](std::uint64_t n) {
         std::vector<std::uint64_t> v;
         for (std::uint64_t r = 20; r < std::min<std::uint64_t>(n, 75); ++r) v.push_back(r);
         for (std::uint64_t r = 130; r < std::min<std::uint64_t>(n, 131 + n / 4); ++r)
           v.push_back(r);
         return v;
       }},
      {"all", [](std::uint64_t n) {
         std::vector<std::uint64_t> v(n);
         for (std::uint64_t r = 0; r < n; ++r) v[r] = r;
         return v;
       }}};
  return all;
}

// --- synthetic tables ---------------------------------------------------------

ArrayValue no_array(ArrayData empty) { return ArrayValue{{}, std::move(empty)}; }

std::string long_text(std::uint64_t r, std::size_t len) {
  std::string s = fmt::format("row {} ", r);
  while (s.size() < len) s += static_cast<char>('a' + (s.size() + r) % 26);
  return s;
}

// A table of every kind of StandardStMan column, with cells that hold no
// array and strings of every length.
struct Every {
  TableDesc desc;
  Values values;
};

Every every_kind(std::uint64_t n) {
  Every t;
  t.desc = fixture::table({
      scalar("I", DataType::Int),
      scalar("D", DataType::Double),
      scalar("B", DataType::Bool),
      scalar("C", DataType::Complex),
      scalar("S", DataType::String),
      with_maxlen(scalar("M", DataType::String), 11),
      array("FA", DataType::Float, "StandardStMan", std::vector<std::int64_t>{3, 2}),
      array("BA", DataType::Bool, "StandardStMan", std::vector<std::int64_t>{5}),
      array("VA", DataType::Double, "StandardStMan", std::nullopt),
      array("FI", DataType::Int, "StandardStMan", std::vector<std::int64_t>{4}, false),
      array("SA", DataType::String, "StandardStMan", std::nullopt),
      array("FS", DataType::String, "StandardStMan", std::vector<std::int64_t>{2}),
      record_column("R"),
      scalar("U", DataType::UChar),
  });
  t.values.resize(t.desc.columns.size());
  for (std::uint64_t r = 0; r < n; ++r) {
    const auto i = static_cast<std::int32_t>(r);
    t.values[0].emplace_back(i * 7 - 100);
    t.values[1].emplace_back(r * 0.5 - 3);
    t.values[2].emplace_back(r % 3 == 0);
    t.values[3].emplace_back(record::Complex{static_cast<float>(r), -static_cast<float>(r)});
    t.values[4].emplace_back(r % 4 == 0   ? std::string()
                             : r % 4 == 1 ? fmt::format("s{}", r)
                                          : long_text(r, 9 + r % 40));
    t.values[5].emplace_back(fmt::format("m{}", r * 13));
    t.values[6].emplace_back(
        ArrayValue{{2, 3}, ArrayData(std::vector<float>{1.5f * i, 2, 3, 4, 5, -1.0f * i})});
    t.values[7].emplace_back(ArrayValue{
        {5}, ArrayData(std::vector<bool>{r % 2 == 0, true, r % 3 == 0, false, r % 5 == 1})});
    if (r % 5 == 0) {
      t.values[8].emplace_back(no_array(ArrayData(std::vector<double>{})));
    } else {
      const std::uint32_t a = static_cast<std::uint32_t>(r % 3 + 1);
      std::vector<double> d(a * 2);
      for (std::size_t k = 0; k < d.size(); ++k) d[k] = r * 10.0 + k;
      t.values[8].emplace_back(ArrayValue{{a, 2}, ArrayData(std::move(d))});
    }
    t.values[9].emplace_back(
        ArrayValue{{4}, ArrayData(std::vector<std::int32_t>{i, -i, 2 * i, 7})});
    if (r % 4 == 0) {
      t.values[10].emplace_back(no_array(ArrayData(std::vector<std::string>{})));
    } else {
      std::vector<std::string> s;
      for (std::uint64_t k = 0; k <= r % 3; ++k) s.push_back(long_text(r + k, k * 7));
      const auto len = static_cast<std::uint32_t>(s.size());
      t.values[10].emplace_back(ArrayValue{{len}, ArrayData(std::move(s))});
    }
    t.values[11].emplace_back(ArrayValue{
        {2}, ArrayData(std::vector<std::string>{fmt::format("x{}", r), long_text(r, r % 60)})});
    record::TableRecord rec;
    if (r % 6 != 0) {
      rec.set("n", RecordValue(i));
      rec.set("text", RecordValue(long_text(r, r % 30)));
    }
    t.values[12].emplace_back(std::move(rec));
    t.values[13].emplace_back(static_cast<std::uint8_t>(r * 3));
  }
  return t;
}

// Few narrow columns: buckets of the smallest size holding more than 32
// rows each.
Every narrow(std::uint64_t n) {
  Every t;
  t.desc = fixture::table({scalar("B", DataType::Bool), scalar("H", DataType::Short)});
  t.values.resize(2);
  for (std::uint64_t r = 0; r < n; ++r) {
    t.values[0].emplace_back(r % 7 < 3);
    t.values[1].emplace_back(static_cast<std::int16_t>(r * 11));
  }
  return t;
}

// Wide cells and long strings: buckets of about 64 KiB, several pieces of
// data buckets and of string buckets.
Every wide(std::uint64_t n) {
  Every t;
  t.desc = fixture::table({
      array("W", DataType::Double, "StandardStMan", std::vector<std::int64_t>{32, 8}),
      scalar("S", DataType::String),
      array("V", DataType::Float, "StandardStMan", std::nullopt),
  });
  t.values.resize(3);
  for (std::uint64_t r = 0; r < n; ++r) {
    std::vector<double> w(256);
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = r * 1000.0 + k;
    t.values[0].emplace_back(ArrayValue{{8, 32}, ArrayData(std::move(w))});
    t.values[1].emplace_back(long_text(r, 500 + r % 1500));
    t.values[2].emplace_back(
        ArrayValue{{static_cast<std::uint32_t>(r % 200 + 1)},
                   ArrayData(std::vector<float>(r % 200 + 1, static_cast<float>(r)))});
  }
  return t;
}

struct Case {
  const char* name;
  Every (*make)(std::uint64_t);
  std::uint64_t rows;
  bool big_endian = false;
};

class CompactSsm : public ::testing::TestWithParam<Case> {};

// The files of a table in either byte order, compacted in it.
TEST_P(CompactSsm, KeepsEveryCellOfTheKeptRows) {
  const Case& c = GetParam();
  const Every t = c.make(c.rows);
  for (const Pattern& p : patterns()) {
    TempDir dir;
    const fs::path table = dir.path() / "t";
    if (c.big_endian) {
      ASSERT_NO_THROW(fixture::create_big_endian_table(table, t.desc, t.values));
      ASSERT_TRUE(read_dat(table).big_endian);
    } else {
      auto made = create_table(table, t.desc, t.values);
      ASSERT_TRUE(made) << made.error().message();
    }
    const std::vector<std::uint64_t> removed = p.removed(c.rows);
    const std::vector<RowRange> kept = kept_ranges(c.rows, removed);
    bool taken = false;
    compact_and_check(table, kept, p.name, taken);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(taken) << p.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, CompactSsm,
                         ::testing::Values(Case{"every_kind", every_kind, 300},
                                           Case{"narrow", narrow, 1000}, Case{"wide", wide, 1000},
                                           Case{"every_kind_big_endian", every_kind, 300, true},
                                           Case{"wide_big_endian", wide, 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The compacted files of a table whose buckets fit one piece are those the
// whole-file writer makes of the kept rows' cells, when the removed rows
// hold more than a quarter of the array file.
TEST(CompactSsmFiles, AreThoseOfTheWholeFileWriter) {
  const Every t = every_kind(150);
  TempDir dir;
  const fs::path table = dir.path() / "t";
  ASSERT_TRUE(create_table(table, t.desc, t.values));
  const TableDat stored = read_dat(table);
  const columnset::DataManager& dm = stored.column_set.data_managers.at(0);
  const std::vector<std::size_t> columns = columns_of(stored, dm.seq);
  std::vector<std::uint64_t> removed{0, 3, 40, 41, 99};
  for (std::uint64_t r = 100; r < 150; ++r) removed.push_back(r);
  const std::vector<RowRange> kept = kept_ranges(150, removed);

  CompactOutcome out;
  auto r = compact_ssm(CompactJob{table, &stored, &dm, columns, kept, 7}, out);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(out.written, (std::vector<std::string>{"table.f7", "table.f7i"}));

  Values kept_values(t.desc.columns.size());
  for (std::size_t c = 0; c < t.values.size(); ++c)
    for (const RowRange& k : kept)
      for (std::uint64_t row = k.first; row < k.end; ++row)
        kept_values[c].push_back(t.values[c][row]);
  auto built =
      build_ssm_data(kept_rows(kept), dm.standard_stman()->name, stored.desc, kept_values, columns);
  ASSERT_TRUE(built) << built.error().message();
  const std::string data = testing::read_file(table / "table.f7");
  const std::string arrays = testing::read_file(table / "table.f7i");
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(built->data.data()),
                               built->data.size()) == data);
  ASSERT_TRUE(built->array_file.has_value());
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(built->array_file->data()),
                               built->array_file->size()) == arrays);
  EXPECT_EQ(*out.ssm_blob, built->blob);
}

// With the removed rows' records a small part of the array file, the new
// array file is the old one, byte for byte (a cut one too: its damaged
// cells stay as they were), and every kept cell reads as before.
TEST(CompactSsmFiles, FewRemovedRowsKeepTheArrayFile) {
  for (const double cut : {1.0, 0.95}) {
    const Every t = every_kind(150);
    TempDir dir;
    const fs::path table = dir.path() / "t";
    ASSERT_TRUE(create_table(table, t.desc, t.values));
    const fs::path old_path = table / "table.f0i";
    fs::resize_file(old_path, static_cast<std::uint64_t>(fs::file_size(old_path) * cut));
    const std::string old = testing::read_file(old_path);
    const std::vector<RowRange> kept =
        kept_ranges(150, std::vector<std::uint64_t>{0, 3, 40, 41, 99});
    bool taken = false;
    compact_and_check(table, kept, "few removed", taken);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(taken);
    std::optional<std::string> copied;
    for (const auto& e : fs::directory_iterator(table)) {
      const std::string name = e.path().filename().string();
      if (name != "table.f0i" && name.starts_with("table.f") && name.ends_with("i"))
        copied = testing::read_file(e.path());
    }
    ASSERT_TRUE(copied.has_value());
    EXPECT_TRUE(*copied == old) << "cut to " << cut;
  }
}

// --- refusals and failures ---------------------------------------------------

struct Built {
  TempDir dir;
  fs::path table;
  TableDat stored;
  std::vector<std::size_t> columns;
};

std::unique_ptr<Built> build_every_kind(std::uint64_t n) {
  auto b = std::make_unique<Built>();
  b->table = b->dir.path() / "t";
  const Every t = every_kind(n);
  auto made = create_table(b->table, t.desc, t.values);
  if (!made) throw std::runtime_error(made.error().message());
  b->stored = read_dat(b->table);
  b->columns = columns_of(b->stored, b->stored.column_set.data_managers.at(0).seq);
  return b;
}

// Every write that fails, whichever it is, gives an error naming the file,
// and every file made is listed.
TEST(CompactSsmFails, OnEachFailedWrite) {
  auto b = build_every_kind(200);
  const std::vector<RowRange> kept{{1, 50}, {70, 200}};
  const columnset::DataManager& dm = b->stored.column_set.data_managers[0];
  for (std::uint64_t k = 0;; ++k) {
    for (const char* f : {"table.f9", "table.f9i"}) fs::remove(b->table / f);
    CompactOutcome out;
    datafile::write_fault::arm(k);
    auto r = compact_ssm(CompactJob{b->table, &b->stored, &dm, b->columns, kept, 9}, out);
    datafile::write_fault::disarm();
    for (const std::string& f : out.written) EXPECT_TRUE(fs::exists(b->table / f)) << f;
    if (r) {
      EXPECT_TRUE(*r);
      EXPECT_GT(k, 2u);  // every file is made and written
      break;
    }
    EXPECT_NE(r.error().find((b->table / "table.f9").string()), std::string::npos) << r.error();
  }
}

TEST(CompactSsmFails, WhenTheNewFileExists) {
  auto b = build_every_kind(10);
  testing::write_file(b->table / "table.f9", "taken");
  const std::vector<RowRange> kept{{0, 5}};
  CompactOutcome out;
  auto r = compact_ssm(
      CompactJob{b->table, &b->stored, &b->stored.column_set.data_managers[0], b->columns, kept, 9},
      out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("table.f9"), std::string::npos) << r.error();
  EXPECT_TRUE(out.written.empty());
  EXPECT_EQ(testing::read_file(b->table / "table.f9"), "taken");
}

// A data file cut short (its string buckets or its index lost) or an
// array file cut short give errors naming the file, not a crash. (Rows
// removed from a cut array file that leave it whole are in
// FewRemovedRowsKeepTheArrayFile.)
TEST(CompactSsmFails, OnTruncatedFiles) {
  for (const char* file : {"table.f0", "table.f0i"}) {
    for (double keep : {0.0, 0.2, 0.6, 0.95}) {
      auto b = build_every_kind(120);
      const fs::path path = b->table / file;
      fs::resize_file(path, static_cast<std::uint64_t>(fs::file_size(path) * keep));
      const std::vector<RowRange> kept{{0, 20}, {61, 120}};
      CompactOutcome out;
      auto r = compact_ssm(CompactJob{b->table, &b->stored, &b->stored.column_set.data_managers[0],
                                      b->columns, kept, 9},
                           out);
      ASSERT_FALSE(r) << file << " cut to " << keep;
      EXPECT_NE(r.error().find(path.string() + ":"), std::string::npos) << r.error();
      for (const std::string& f : out.written) EXPECT_TRUE(fs::exists(b->table / f)) << f;
    }
  }
}

// Direct columns that a file holds as references into the array file (as
// other writers lay them out: an 8-byte slot) come out inline; a kept cell
// without an array, which an inline cell cannot stand for, makes the
// manager refused.
TEST(CompactSsm, DirectColumnsHeldByReference) {
  constexpr std::uint64_t kRows = 100;
  constexpr std::uint64_t kNoArrayRow = 70;
  const TableDesc desc = fixture::table({
      array("X", DataType::Double, "StandardStMan", std::vector<std::int64_t>{1}, false),
      array("Y", DataType::Bool, "StandardStMan", std::vector<std::int64_t>{3}, false),
  });
  Values values(2);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    values[0].emplace_back(ArrayValue{{1}, ArrayData(std::vector<double>{r * 1.25})});
    values[1].emplace_back(
        r == kNoArrayRow
            ? no_array(ArrayData(std::vector<bool>{}))
            : ArrayValue{{3}, ArrayData(std::vector<bool>{r % 2 == 1, r % 3 == 0, true})});
  }
  for (const bool keep_no_array : {false, true}) {
    TempDir dir;
    const fs::path table = dir.path() / "t";
    ASSERT_TRUE(create_table(table, desc, values));
    // The same files read with the columns' Direct option on.
    TableDat dat = read_dat(table);
    for (ColumnDesc& c : dat.desc.columns) c.option |= 1;
    auto bytes = build_table_dat_with_seq_count(false, dat.nrow, dat.desc, dm_blobs(dat.column_set),
                                                dat.column_set.column_seqs(), 1);
    ASSERT_TRUE(bytes) << bytes.error();
    testing::write_file(
        table / "table.dat",
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    {
      auto t = Table::open(table, true);
      ASSERT_TRUE(t);
      auto cell = t->getcell(0, 5);
      ASSERT_TRUE(cell);
      EXPECT_EQ(*cell, RecordValue(ArrayValue{{1}, ArrayData(std::vector<double>{6.25})}));
    }
    std::vector<std::uint64_t> removed{3, 50};
    if (!keep_no_array) removed.push_back(kNoArrayRow);
    const std::vector<RowRange> kept = kept_ranges(kRows, removed);
    bool taken = false;
    compact_and_check(table, kept, "by reference", taken);
    EXPECT_EQ(taken, !keep_no_array);
    if (taken) {
      EXPECT_FALSE(fs::exists(table / "table.f1i"));  // no column left for it
    }
  }
}

// A file of cache size 0 (earlier writers of this module, which stored the
// shape in the cells of fixed-shape String arrays too): its fixed-shape
// String array cells are stored anew as the elements alone, as the new file
// (cache size 2) is read.
TEST(CompactSsm, CellsOfFilesOfCacheSizeZero) {
  TempDir dir;
  const fs::path table = dir.path() / "t";
  const Every t = every_kind(80);
  ASSERT_TRUE(create_table(table, t.desc, t.values));
  {
    // The cache-size word of a version-3 header, little-endian here.
    std::fstream f(table / "table.f0", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(38);
    f.write("\0\0\0\0", 4);
  }
  auto file = ssm::StandardStManFile::open(table, 0, false);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(file->header().cache_size, 0u);
  const std::vector<RowRange> kept = kept_ranges(80, std::vector<std::uint64_t>{2, 33, 34});
  bool taken = false;
  compact_and_check(table, kept, "cache size 0", taken);
  EXPECT_TRUE(taken);
}

// --- real tables -------------------------------------------------------------


// A copy of table `from` (its files only, not its subtables).
void copy_table(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    if (e.is_regular_file()) fs::copy_file(e.path(), to / e.path().filename());
}

TEST(CompactSsmCorpus, KeepsEveryReadableCell) {
  const std::vector<fs::path> tables = testing::corpus_and_image_tables();
  if (tables.empty()) GTEST_SKIP() << "no corpus";
  int compacted = 0, refused = 0;
  for (const fs::path& src : tables) {
    const TableDat dat = read_dat(src);
    const bool has_ssm =
        std::any_of(dat.column_set.data_managers.begin(), dat.column_set.data_managers.end(),
                    [](const columnset::DataManager& d) { return d.type_name == "StandardStMan"; });
    if (!has_ssm) continue;
    for (std::size_t p : {1, 2, 3, 5}) {
      const Pattern& pattern = patterns()[p];
      TempDir dir;
      const fs::path table = dir.path() / "t";
      copy_table(src, table);
      const std::vector<RowRange> kept = kept_ranges(dat.nrow, pattern.removed(dat.nrow));
      const std::string what = fmt::format("{} ({})", src.string(), pattern.name);
      bool taken = false;
      compact_and_check(table, kept, what, taken);
      if (HasFatalFailure()) return;
      // Tables of either byte order are compacted in it.
      EXPECT_TRUE(taken) << what;
      if (taken) {
        ++compacted;
        if (dat.big_endian) EXPECT_TRUE(read_dat(table).big_endian) << what;
      } else {
        ++refused;
      }
    }
  }
  EXPECT_GT(compacted, 0);
  RecordProperty("compacted", compacted);
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace tessaryl::table
