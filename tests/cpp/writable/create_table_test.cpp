/*
 * Writes whole tables with create_table and checks what lands on disk. Most tests build a
 * description and one value list a column, create the table in a fresh directory and compare it
 * through expect_table, which parses table.dat and reads the cells back with the reader of each
 * storage family. Others go through Table or WritableTable, or compare directory snapshots byte
 * for byte, to show that refused or failed calls leave an old table as it was. Value lists must
 * stand in the order of the columns they belong to.
 */
#include "core/writable/create_table.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/datafile/buffer.hpp"
#include "core/ism/column_reader.hpp"
#include "core/ism/ism_file.hpp"
#include "core/ssm/cell_reader.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/table.hpp"
#include "core/table/table_dat.hpp"
#include "core/tsm/column_reader.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/writable/writable_table.hpp"
#include "testing/print.hpp"
#include "testing/sample_record.hpp"
#include "testing/temp_dir.hpp"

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

// --- descriptions and values ------------------------------------------------

// The default value a scalar column of the types used here stores.
RecordValue default_of(DataType t) {
  // Types not listed give an empty RecordValue, so a scalar column of another type needs its own
  // case here first.
  switch (t) {
    case DataType::Int:
      return std::int32_t{0};
    case DataType::Double:
      return 0.0;
    case DataType::String:
      return std::string();
    default:
      return RecordValue();
  }
}

// An empty group puts the column with the manager named after its type. The dimension count is not
// set here; expect_table sets it to 0 on its own copy before comparing.
ColumnDesc scalar(std::string name, DataType t, std::string dm_type, std::string group = {}) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  c.dm_type = std::move(dm_type);
  c.dm_group = std::move(group);
  c.kind = ColumnKind::scalar(default_of(t));
  return c;
}

// The shape is given fastest axis first, the reverse of ArrayValue: a column of shape {2, 3} takes
// cells of shape {3, 2}, as arrays() makes them.
ColumnDesc array(std::string name, DataType t, std::string dm_type,
                 std::vector<std::int64_t> shape) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  c.dm_type = std::move(dm_type);
  c.kind = ColumnKind::array();
  // Must come before the next line, which moves the shape away and would leave nothing to count.
  c.ndim = static_cast<std::int32_t>(shape.size());
  c.shape = std::move(shape);
  c.option = 5;  // Direct | FixedShape
  return c;
}

TableDesc table(std::vector<ColumnDesc> cols) {
  TableDesc d;
  d.name = std::string(1, 'T');  // assigning a literal trips a false -Wrestrict in g++ 12
  d.columns = std::move(cols);
  return d;
}

// `n` rows of a column: ints k*step, doubles k/step, "s{k}", or 2x3 arrays.
std::vector<RecordValue> ints(int n, int step) {
  std::vector<RecordValue> v;
  for (int k = 0; k < n; ++k) v.emplace_back(std::int32_t{k * step});
  return v;
}
std::vector<RecordValue> doubles(int n, double step) {
  std::vector<RecordValue> v;
  for (int k = 0; k < n; ++k) v.emplace_back(k / step);
  return v;
}
// The prefix grows with the row and starts again after 40 rows, which mixes short and long
// strings: row 3 is "xxx3", row 39 has 41 characters and row 40 is just "40".
std::vector<RecordValue> strings(int n) {
  std::vector<RecordValue> v;
  for (int k = 0; k < n; ++k)
    v.emplace_back(std::string(static_cast<std::size_t>(k % 40), 'x') + std::to_string(k));
  return v;
}
// Values run on from cell to cell, so no two cells of a column are equal and a swapped or shifted
// row shows. With base 0.5, cell 2 holds 12.5 to 17.5.
template <class T>
std::vector<RecordValue> arrays(int n, T base) {
  std::vector<RecordValue> v;
  for (int k = 0; k < n; ++k) {
    std::vector<T> items;
    for (int e = 0; e < 6; ++e) items.push_back(static_cast<T>(base + k * 6 + e));
    v.emplace_back(ArrayValue{{3, 2}, ArrayData(std::move(items))});  // slowest axis first
  }
  return v;
}

// --- the directory ------------------------------------------------------------

Files snapshot(const fs::path& dir) {
  // A missing directory gives an empty map, just as an empty one does, so tests that care about
  // the difference check fs::exists themselves. Subdirectories are entered by a marker; their
  // content is not compared.
  Files out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] =
        e.is_directory() ? "<directory>" : testing::read_file(e.path());
  }
  return out;
}

// The map keeps its keys sorted, so expected lists must be written in that order too.
std::vector<std::string> names(const Files& files) {
  std::vector<std::string> out;
  for (const auto& [name, _] : files) out.push_back(name);
  return out;
}

Result<TableDat, TableDatError> read_table_dat(const fs::path& dir) {
  auto buf = datafile::Buffer::open(dir / kTableDatFile);
  // Turns a failure to open the file into the parser's error type, so that callers deal with one
  // kind of error.
  if (!buf) return Err(TableDatError::file(buf.error().sys()));
  return parse_table_dat(buf->bytes());
}

// Reads every column of the table in `dir` through its family's reader.
Values read_columns(const fs::path& dir, const TableDat& dat) {
  // On a failure the columns read so far are returned after the failure is recorded, so the
  // caller's comparison usually fails as well; the first message gives the cause.
  Values out;
  for (std::size_t c = 0; c < dat.desc.columns.size(); ++c) {
    const ColumnDesc& col = dat.desc.columns[c];
    const columnset::DataManager* dm = dat.column_set.data_manager_of(c);
    const auto index = dat.column_set.index_in_data_manager(c);
    if (dm == nullptr || !index) {
      ADD_FAILURE() << "column " << col.name << " has no data manager";
      return out;
    }
    // The column's position among those of its own manager, not in the table: TIME in all_families
    // is column 2 of the table but column 0 of its IncrementalStMan.
    const auto at = static_cast<std::uint32_t>(*index);
    auto fail = [&](const std::string& why) {
      ADD_FAILURE() << "column " << col.name << ": " << why;
      return out;
    };
    if (dm->type_name == "StandardStMan") {
      auto f = ssm::StandardStManFile::open(dir, dm->seq, dat.big_endian);
      if (!f) return fail(f.error().message());
      auto r = ssm::SsmColumnReader::make(*f, *dm->standard_stman(), at, col);
      if (!r) return fail(r.error().message());
      auto cells = r->read_cells(0, dat.nrow);
      if (!cells) return fail(cells.error().message());
      out.push_back(std::move(cells).value());
    } else if (dm->type_name == "IncrementalStMan") {
      auto f = ism::IsmFile::open(dir, dm->seq, dat.big_endian);
      if (!f) return fail(f.error().message());
      auto r = ism::IsmColumnReader::make(*f, col, at);
      if (!r) return fail(r.error().message());
      auto cells = r->read(0, dat.nrow);
      if (!cells) return fail(cells.error().message());
      out.push_back(std::move(cells).value());
    } else {
      // Every other type name is taken as tiled. The reader gets no position here, just the
      // description of the column.
      auto f = tsm::TsmFile::open(dir, dm->seq, dat.big_endian);
      if (!f) return fail(f.error().message());
      auto cells = tsm::TsmColumnReader(*f, col).read_cells(0, dat.nrow);
      if (!cells) return fail(cells.error().message());
      out.push_back(std::move(cells).value());
    }
  }
  return out;
}

// Expects `dir` to hold exactly the table (given, values), cell for cell;
// scalar and record columns are stored with 0 dimensions.
void expect_table(const fs::path& dir, const TableDesc& given, const Values& values) {
  // Works on a copy, so the caller's description can be used again for another create or
  // comparison.
  TableDesc desc = given;
  for (ColumnDesc& c : desc.columns)
    if (!c.kind.is_array()) c.ndim = 0;
  auto dat = read_table_dat(dir);
  // An ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(dat) << dat.error().message();
  EXPECT_EQ(dat->desc.keywords, desc.keywords);
  ASSERT_EQ(dat->desc.columns.size(), desc.columns.size());
  // Columns are compared one by one before the whole description, so that a failure names the
  // column that differs.
  for (std::size_t c = 0; c < desc.columns.size(); ++c) {
    EXPECT_EQ(dat->desc.columns[c], desc.columns[c]) << desc.columns[c].name;
  }
  EXPECT_EQ(dat->desc, desc);
  // The first list gives the row count for all columns; a table without columns has no list and
  // must store 0 rows.
  EXPECT_EQ(dat->nrow, values.empty() ? 0 : values[0].size());
  EXPECT_EQ(read_columns(dir, *dat), values);
}

// --- data-manager assignment ----------------------------------------------------

struct Assignment {
  const char* label;
  std::vector<ColumnDesc> columns;
  // Each entry gives the type, the manager's name, its sequence number and the indexes of its
  // columns in the table.
  std::vector<DmAssignment> expected;
};

// Sequence numbers follow the first column that needs each manager, and a later column of the same
// type and group joins it even if others lie between. For groups A, B, A this gives A number 0
// with columns 0 and 2, and B number 1 with column 1.
TEST(AssignDataManagers, GroupsNamesAndSequenceNumbers) {
  const Assignment cases[] = {
      {"no columns", {}, {}},
      {"empty groups share the type's manager",
       {scalar("a", DataType::Int, "StandardStMan"), scalar("b", DataType::Int, "StandardStMan"),
        scalar("c", DataType::Int, "StandardStMan")},
       {{"StandardStMan", "StandardStMan", 0, {0, 1, 2}}}},
      {"groups A, B, A",
       {scalar("a", DataType::Int, "StandardStMan", "A"),
        scalar("b", DataType::Int, "StandardStMan", "B"),
        scalar("c", DataType::Int, "StandardStMan", "A")},
       {{"StandardStMan", "A", 0, {0, 2}}, {"StandardStMan", "B", 1, {1}}}},
      {"one group over two types: suffixed names collect no further columns",
       {scalar("a", DataType::Int, "StandardStMan", "G"),
        scalar("b", DataType::Int, "IncrementalStMan", "G"),
        scalar("c", DataType::Int, "IncrementalStMan", "G")},
       {{"StandardStMan", "G", 0, {0}},
        {"IncrementalStMan", "G_1", 1, {1}},
        {"IncrementalStMan", "G_2", 2, {2}}}},
      {"a type name used as a group joins the type's own manager",
       {scalar("a", DataType::Int, "IncrementalStMan"),
        scalar("b", DataType::Int, "IncrementalStMan", "IncrementalStMan"),
        scalar("c", DataType::Int, "StandardStMan")},
       {{"IncrementalStMan", "IncrementalStMan", 0, {0, 1}},
        {"StandardStMan", "StandardStMan", 1, {2}}}},
  };
  for (const Assignment& c : cases) {
    EXPECT_EQ(assign_data_managers(table(c.columns)), c.expected) << c.label;
  }
}

// --- whole directories ------------------------------------------------------------

class CreateTable : public ::testing::Test {
 protected:
  // A path inside the temporary directory that does not exist at first, so create_table has to
  // make it and a refusal can be seen not to.
  fs::path dir() const { return tmp_.path() / "t"; }

  void create(const TableDesc& desc, const Values& values) {
    // The message is added to the failure because a bare false result would not tell which step
    // went wrong.
    auto r = create_table(dir(), desc, values);
    ASSERT_TRUE(r) << r.error().message();
  }

  testing::TempDir tmp_;
};

// A table with every family: two StandardStMan columns (scalar, string), an
// IncrementalStMan column, a TiledColumnStMan column; Table-valued keyword.
TableDesc all_families() {
  TableDesc d = table({scalar("ID", DataType::Int, "StandardStMan"),
                       scalar("NAME", DataType::String, "StandardStMan"),
                       scalar("TIME", DataType::Double, "IncrementalStMan"),
                       array("DATA", DataType::Float, "TiledColumnStMan", {2, 3})});
  // The reference has to be the last field when the line below it changes fields.back(), so
  // TELESCOPE must be set after that and not before.
  d.keywords.set("ANTENNA", record::TableRef{"Table: ANTENNA"});
  // Read back, a Table field names its (empty) description.
  d.keywords.desc.fields.back().table_desc_name = std::string();
  d.keywords.set("TELESCOPE", RecordValue(std::string("ALMA")));
  // A keyword on the TIME column, so that column keywords are checked as well as those of the
  // table.
  d.columns[2].keywords.set("UNIT", RecordValue(std::string("s")));
  return d;
}

// The lists match the column order of all_families: ID, NAME, TIME, DATA. A change to the columns
// there needs the same change here.
Values all_family_values(int n) {
  return {ints(n, 3), strings(n), doubles(n, 7.0), arrays<float>(n, 0.5f)};
}

TEST_F(CreateTable, EveryFamilyReadsBackCellForCell) {
  const TableDesc desc = all_families();
  const Values values = all_family_values(100);
  create(desc, values);
  expect_table(dir(), desc, values);

  auto dat = read_table_dat(dir());
  ASSERT_TRUE(dat);
  // The readers are given this flag from table.dat, so a table stored in the other byte order
  // would still read back; the order itself is checked here.
  EXPECT_FALSE(dat->big_endian);
  const RecordValue* sub = dat->desc.keywords.get("ANTENNA");
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(sub->table(), nullptr);
  EXPECT_EQ(sub->table()->path, "Table: ANTENNA");

  const columnset::ColumnSet& cs = dat->column_set;
  EXPECT_EQ(cs.seq_count, 3u);
  ASSERT_EQ(cs.data_managers.size(), 3u);
  const char* types[] = {"StandardStMan", "IncrementalStMan", "TiledColumnStMan"};
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cs.data_managers[i].type_name, types[i]);
    EXPECT_EQ(cs.data_managers[i].seq, i);
  }
  ASSERT_NE(cs.data_managers[0].standard_stman(), nullptr);
  EXPECT_EQ(cs.data_managers[0].standard_stman()->name, "StandardStMan");
  // The StandardStMan entry is parsed and offers its name, while the other two are kept as raw
  // bytes: the IncrementalStMan ones are compared with ism_blob, and the tiled one is empty.
  EXPECT_EQ(*cs.data_managers[1].raw_blob(), ism_blob("IncrementalStMan"));
  EXPECT_TRUE(cs.data_managers[2].raw_blob()->empty());
  // ID and NAME share manager 0, so four columns need just three managers.
  EXPECT_EQ(cs.column_seqs(), (std::vector<std::uint32_t>{0, 0, 1, 2}));

  // The tiled manager has two files, table.f2 and its tile file table.f2_TSM0; the other two
  // managers have one each.
  EXPECT_EQ(names(snapshot(dir())),
            (std::vector<std::string>{"table.dat", "table.f0", "table.f1", "table.f2",
                                      "table.f2_TSM0", "table.info", "table.lock"}));
}

TEST_F(CreateTable, OpensAndReadsBackThroughTheTable) {
  // Enough rows that whole-column reads pass the page-release threshold.
  constexpr int kRows = 600;
  const TableDesc desc = all_families();
  const Values values = all_family_values(kRows);
  create(desc, values);

  auto t = Table::open(dir(), true);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->nrow(), static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(t->colnames(), (std::vector<std::string>{"ID", "NAME", "TIME", "DATA"}));
  EXPECT_EQ(*t->desc().keywords.get("TELESCOPE"), RecordValue(std::string("ALMA")));
  EXPECT_EQ(t->desc().keywords.get("ANTENNA")->table()->path, "Table: ANTENNA");
  for (std::size_t c = 0; c < values.size(); ++c) {
    SCOPED_TRACE(desc.columns[c].name);
    // Reads whole columns, single cells and the tail of a column, all compared with the same
    // expected values, so that the different read calls must agree.
    auto col = t->getcol(c, 0, kRows);
    ASSERT_TRUE(col) << col.error().message();
    EXPECT_EQ(*col, values[c]);
    // The first and last rows, and others between them, among them the neighbours 31 and 32.
    for (std::uint64_t r : {0u, 31u, 32u, 511u, 599u}) {
      auto cell = t->getcell(c, r);
      ASSERT_TRUE(cell) << cell.error().message();
      EXPECT_EQ(*cell, values[c][r]) << "row " << r;
    }
    auto part = t->getcol(c, 590, 10);
    ASSERT_TRUE(part);
    EXPECT_EQ(*part, std::vector<RecordValue>(values[c].begin() + 590, values[c].end()));
  }
  // A strided slice of a tiled cell of shape [3, 2]: rows 0 and 2, both columns.
  const std::int64_t blc[] = {0, 0}, trc[] = {2, 1}, inc[] = {2, 1};
  // Column 3 is DATA and the row is 7. The end positions are inclusive: 0 to 2 in steps of 2 picks
  // rows 0 and 2, and 0 to 1 picks both columns.
  auto slice = t->getcellslice_inc(3, 7, blc, trc, inc);
  ASSERT_TRUE(slice) << slice.error().message();
  // Row 7 starts at 0.5 + 42 = 42.5, so the cell is 42.5, 43.5 / 44.5, 45.5 / 46.5, 47.5. Leaving
  // out the middle row drops b + 2 and b + 3.
  const float b = 0.5f + 7 * 6;
  EXPECT_EQ(*slice, RecordValue(ArrayValue{{2, 2}, std::vector<float>{b, b + 1, b + 4, b + 5}}));
}

// A TiledCellStMan column is written, read back, and patched in place.
TEST_F(CreateTable, CellManagerColumnReadsBackAndTakesEdits) {
  const TableDesc desc = table({scalar("ID", DataType::Int, "StandardStMan"),
                                array("DATA", DataType::Float, "TiledCellStMan", {2, 3})});
  // Not const, because the edit below is carried into the expected values before the second
  // comparison.
  Values values = {ints(4, 1), arrays<float>(4, 0.5f)};
  create(desc, values);
  expect_table(dir(), desc, values);
  // The four cells share one tile file rather than having one each.
  EXPECT_EQ(names(snapshot(dir())),
            (std::vector<std::string>{"table.dat", "table.f0", "table.f1", "table.f1_TSM0",
                                      "table.info", "table.lock"}));
  auto dat = read_table_dat(dir());
  ASSERT_TRUE(dat);
  EXPECT_EQ(dat->column_set.data_managers[1].type_name, "TiledCellStMan");

  auto w = WritableTable::open(dir(), {5, 0, lockfile::LockMode::NoLock});
  ASSERT_TRUE(w) << w.error().message();
  const RecordValue cell = ArrayValue{{3, 2}, std::vector<float>{9, 8, 7, 6, 5, 4}};
  ASSERT_TRUE(w->putcell(1, 2, cell));
  ASSERT_TRUE(w->flush());
  // Without this check a flush that rewrote the files would pass too, since the cells read back
  // would be the same.
  EXPECT_EQ(w->last_route(), FlushRoute::InPlace);
  // Just row 2 changes in the expected values, so the comparison also shows that the cells around
  // it and the ID column were left alone.
  values[1][2] = cell;
  expect_table(dir(), desc, values);
}

TEST_F(CreateTable, RecordCellsReadBackWithTheirOwnTypes) {
  // Built by hand, since scalar() would give the column the scalar kind.
  ColumnDesc rec;
  rec.name = "R";
  rec.data_type = DataType::Record;
  rec.dm_type = "StandardStMan";
  rec.kind = ColumnKind::record();
  const record::TableRecord sample = testing::sample_record();
  // One column with three rows: a full record, an empty one and a record taken from inside the
  // first. The rows thus have different fields, and a reader that reused the fields of another row
  // would fail.
  const Values values = {{sample, record::TableRecord{}, *sample.get("nested")}};
  create(table({rec}), values);
  expect_table(dir(), table({rec}), values);
  // Reads the same cells again through Table, one at a time, as expect_table uses the column
  // reader directly.
  auto t = Table::open(dir(), true);
  ASSERT_TRUE(t) << t.error().message();
  for (std::uint64_t r = 0; r < values[0].size(); ++r) {
    auto cell = t->getcell(0, r);
    ASSERT_TRUE(cell) << cell.error().message();
    EXPECT_EQ(*cell, values[0][r]) << "row " << r;
  }
}

// A descriptor dict as the Python layer hands it over: keyword records hold
// arrays and values of their own types, which table.dat keeps.
TEST_F(CreateTable, DescriptorDictKeywordsAreStoredAsGiven) {
  record::TableRecord kw = testing::sample_record();
  kw.remove("table");  // a subtable reference is resolved when stored
  record::TableRecord column;
  column.set("valueType", std::string("double"));
  column.set("keywords", kw);
  record::TableRecord dict;
  dict.set("A", column);
  dict.set("_keywords_", kw);
  dict.set("_private_keywords_", kw);
  auto desc = TableDesc::from_desc_record(dict);
  ASSERT_TRUE(desc) << desc.error().message();
  // One column with an empty list, which makes a table of no rows. The list itself is still
  // needed, as create_table refuses fewer lists than columns.
  create(*desc, Values{{}});

  auto dat = read_table_dat(dir());
  ASSERT_TRUE(dat) << dat.error().message();
  // The same record was given as table keywords, private keywords and column keywords, and all
  // three must come back alike.
  for (const record::TableRecord* stored :
       {&dat->desc.keywords, &dat->desc.private_keywords, &dat->desc.columns[0].keywords}) {
    EXPECT_EQ(*stored, kw);
    // Looks the type up in the stored description, not in the value. A name that is missing gives
    // nullopt, so the comparison fails with a message instead of reading a field that is not
    // there.
    const auto type_of = [&](std::string_view name) -> std::optional<DataType> {
      for (const record::RecordDescField& f : stored->desc.fields) {
        if (f.name == name) return f.data_type;
      }
      return std::nullopt;
    };
    EXPECT_EQ(type_of("bool"), DataType::ArrayBool);
    EXPECT_EQ(type_of("complex"), DataType::ArrayComplex);
    EXPECT_EQ(type_of("string"), DataType::ArrayString);
    EXPECT_EQ(type_of("nested"), DataType::Record);
  }
}

// Resident kilobytes of this process's mappings of `file` (/proc/self/smaps).
long mapped_rss_kb(const fs::path& file) {
  // Each mapping starts with a line that has its address range and ends in the file's path,
  // followed by lines such as "Rss: 12 kB". The flag remembers whether the last header named the
  // file, and the sizes of all its mappings are added up. The result is also 0 if the file is not
  // mapped at all.
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_file = false;
  long kb = 0;
  while (std::getline(smaps, line)) {
    // A hex digit alone does not mark a header, since names like "AnonHugePages:" start with one
    // too; the dash of the address range must also come before the first space.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(' ') > line.find('-')) {
      // The length is tested first because the subtraction is unsigned and would wrap around on a
      // line shorter than the path.
      in_file = line.size() >= file.native().size() &&
                line.compare(line.size() - file.native().size(), std::string::npos,
                             file.native()) == 0;
    } else if (in_file && line.rfind("Rss:", 0) == 0) {
      // Parsing skips the blanks before the number and stops at the unit after it.
      kb += std::stol(line.substr(4));
    }
  }
  return kb;
}

TEST_F(CreateTable, LargeReadsGiveBackTheirPages) {
  const TableDesc desc = all_families();
  create(desc, all_family_values(600));
  auto t = Table::open(dir(), true);
  ASSERT_TRUE(t);
  // The kernel lists resolved paths, so a symbolic link in the temporary path would otherwise keep
  // the lines from matching.
  const fs::path data = fs::canonical(dir() / "table.f0");
  ASSERT_TRUE(t->getcol(0, 0, 511));  // below the threshold: pages stay mapped
  // Shows that the file is mapped and that the measurement finds it; without this, the 0 below
  // could come from a path that never matched.
  EXPECT_GT(mapped_rss_kb(data), 0);
  // One row more than the read before. The pages left by that earlier read must be gone as well,
  // as the total is expected to be 0.
  ASSERT_TRUE(t->getcol(0, 0, 512));
  EXPECT_EQ(mapped_rss_kb(data), 0);
}

TEST_F(CreateTable, NoColumnsClearsOldDataFiles) {
  fs::create_directories(dir());
  // Files left without a table.dat, so what to delete has to be found by name and not from an old
  // table's description.
  for (const char* old : {"table.f0", "table.f3_TSM0", "table.f1i"}) {
    testing::write_file(dir() / old, "old");
  }
  create(table({}), {});

  auto dat = read_table_dat(dir());
  ASSERT_TRUE(dat) << dat.error().message();
  EXPECT_EQ(dat->nrow, 0u);
  EXPECT_TRUE(dat->desc.columns.empty());
  EXPECT_TRUE(dat->column_set.data_managers.empty());
  EXPECT_TRUE(dat->column_set.columns.empty());
  const Files files = snapshot(dir());
  EXPECT_EQ(names(files), (std::vector<std::string>{"table.dat", "table.info", "table.lock"}));
  // A new lock file is 260 zero bytes.
  EXPECT_EQ(files.at("table.lock"), std::string(260, '\0'));
  // The table.info of a table of no particular kind, as every writer gives it.
  EXPECT_EQ(files.at("table.info"), "Type = \nSubType = \n\n");
}

TEST_F(CreateTable, ThreeStandardColumnsShareSequenceZero) {
  const TableDesc desc = table({scalar("a", DataType::Int, "StandardStMan"),
                                scalar("b", DataType::Double, "StandardStMan"),
                                scalar("c", DataType::String, "StandardStMan")});
  const Values values = {ints(40, 1), doubles(40, 2.0), strings(40)};
  create(desc, values);
  expect_table(dir(), desc, values);
  auto dat = read_table_dat(dir());
  ASSERT_TRUE(dat);
  // One manager holds all three columns although their types differ, so the directory has a single
  // data file.
  ASSERT_EQ(dat->column_set.data_managers.size(), 1u);
  EXPECT_EQ(dat->column_set.data_managers[0].seq, 0u);
  EXPECT_EQ(dat->column_set.data_managers[0].standard_stman()->name, "StandardStMan");
  EXPECT_EQ(names(snapshot(dir())),
            (std::vector<std::string>{"table.dat", "table.f0", "table.info", "table.lock"}));
}

// Follows the naming case of AssignDataManagers through to the disk: the suffixed names must be
// stored in table.dat, and each of the three managers must find its own data there.
TEST_F(CreateTable, GroupedManagersGetSuffixedNames) {
  const TableDesc desc = table({scalar("a", DataType::Int, "StandardStMan", "G"),
                                scalar("b", DataType::Int, "IncrementalStMan", "G"),
                                scalar("c", DataType::Double, "IncrementalStMan", "G")});
  const Values values = {ints(10, 1), ints(10, 2), doubles(10, 3.0)};
  create(desc, values);
  expect_table(dir(), desc, values);
  auto dat = read_table_dat(dir());
  ASSERT_TRUE(dat);
  const auto& dms = dat->column_set.data_managers;
  ASSERT_EQ(dms.size(), 3u);
  EXPECT_EQ(dms[0].standard_stman()->name, "G");
  EXPECT_EQ(*dms[1].raw_blob(), ism_blob("G_1"));
  EXPECT_EQ(*dms[2].raw_blob(), ism_blob("G_2"));
}

struct Refusal {
  const char* label;
  TableDesc desc;
  Values values;
  TableCreateError::Kind kind;
  // Left empty where the text comes from a builder; the test then compares just the kind.
  std::string message;
};

// Every refusal happens before the disk is touched: a missing directory is
// not created and an existing table keeps every byte.
TEST_F(CreateTable, RefusalsTouchNothing) {
  // In the first three cases the column at fault follows a good one, so a refusal that came only
  // after writing the earlier columns would leave files behind. The row count is taken from the
  // first list: 5 values for the first column make the 4 for X the mismatch.
  const Refusal cases[] = {
      {"unsupported type",
       table({scalar("a", DataType::Int, "StandardStMan"),
              array("c", DataType::Float, "TiledDataStMan", {2, 3})}),
       {ints(2, 1), arrays<float>(2, 0.f)},
       TableCreateError::Kind::Io,
       "unsupported data-manager type TiledDataStMan"},
      {"fewer value lists than columns",
       table({scalar("a", DataType::Int, "StandardStMan"),
              scalar("b", DataType::Int, "StandardStMan"),
              scalar("c", DataType::Int, "StandardStMan")}),
       {ints(2, 1), ints(2, 1)},
       TableCreateError::Kind::MissingValues,
       "no rows supplied for column 3 columns, 2 value lists"},
      {"a shorter later list",
       table({scalar("a", DataType::Int, "StandardStMan"),
              scalar("X", DataType::Int, "IncrementalStMan")}),
       {ints(5, 1), ints(4, 1)},
       TableCreateError::Kind::RowCountMismatch,
       "value count 4 does not match row count 5 for column X"},
      {"builder refusal passed on",
       table({scalar("s", DataType::String, "IncrementalStMan")}),
       {strings(2)},
       TableCreateError::Kind::Io,
       ""},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.label);
    // The round before leaves a table here, and the first call needs a missing directory.
    fs::remove_all(dir());
    auto r = create_table(dir(), c.desc, c.values);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_FALSE(fs::exists(dir()));

    create(all_families(), all_family_values(5));
    const Files before = snapshot(dir());
    // The same call again, now over an existing table. The snapshot compares names and content, so
    // an added, removed or rewritten file would show.
    r = create_table(dir(), c.desc, c.values);
    ASSERT_FALSE(r);
    EXPECT_EQ(snapshot(dir()), before);
  }
}

TEST_F(CreateTable, RewriteRemovesStaleFilesOnly) {
  // Old table: StandardStMan seq 0 and a tiled manager (data and tile file) seq 1.
  create(table({scalar("a", DataType::Int, "StandardStMan"),
                array("d", DataType::Double, "TiledColumnStMan", {2, 3})}),
         {ints(3, 1), arrays<double>(3, 1.0)});
  // Text that a new table would not get by default, so that finding it afterwards proves the file
  // was kept and not written again.
  testing::write_file(dir() / "table.info", "Type = Measurement Set\n");
  // Stands for a subtable: a directory has to survive the removal of old files.
  fs::create_directory(dir() / "ANTENNA");
  testing::write_file(dir() / "table.f", "seven bytes: a table file name");
  // No manager of the old table has number 7, so the file must be found by its name.
  testing::write_file(dir() / "table.f7i", "stale array index file");
  const Files before = snapshot(dir());
  // Makes sure there was a tile file to remove; otherwise its absence later would prove nothing.
  ASSERT_TRUE(before.contains("table.f1_TSM0"));

  const TableDesc desc = table({scalar("a", DataType::Int, "StandardStMan")});
  const Values values = {ints(50, 9)};
  create(desc, values);
  expect_table(dir(), desc, values);

  const Files after = snapshot(dir());
  EXPECT_EQ(names(after), (std::vector<std::string>{"ANTENNA", "table.dat", "table.f0",
                                                    "table.info", "table.lock"}));
  // The new column has 50 rows where the old one had 3, so equal bytes would mean the old file was
  // still in place.
  EXPECT_NE(after.at("table.f0"), before.at("table.f0"));
  for (const char* kept : {"table.info", "table.lock"}) {
    EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
  }
}

TEST_F(CreateTable, ExistingLockFileKeepsItsBytes) {
  fs::create_directories(dir());
  // Neither the length nor the bytes match a new lock file, so cutting, padding or clearing it
  // would show.
  const std::string lock = std::string(264, '\x07') + "change record";
  testing::write_file(dir() / "table.lock", lock);
  create(table({scalar("a", DataType::Int, "StandardStMan")}), {ints(2, 1)});
  EXPECT_EQ(testing::read_file(dir() / "table.lock"), lock);

  // The table itself exists by now, but without its lock file, which the next create has to
  // supply.
  fs::remove(dir() / "table.lock");
  create(table({scalar("a", DataType::Int, "StandardStMan")}), {ints(2, 1)});
  EXPECT_EQ(testing::read_file(dir() / "table.lock"), std::string(260, '\0'));
}

// A failure at any disk step leaves the old table, every byte of it, and no
// hidden files; a run without failure leaves the new table. The new table
// replaces files of the old one (table.f0, and table.f1 with another family),
// adds two (table.f1_TSM0, and table.info, which the old one lacks) and makes
// two stale (table.f2, table.f2_TSM0).
TEST_F(CreateTable, FailingStepLeavesTheOldTable) {
  const TableDesc old_desc = all_families();
  const Values old_values = all_family_values(70);
  const TableDesc new_desc = table({scalar("ID", DataType::Int, "StandardStMan"),
                                    array("DATA", DataType::Double, "TiledColumnStMan", {2, 3})});
  const Values new_values = {ints(90, 5), arrays<double>(90, 2.0)};

  // Declared outside the loop because the counts of the last round are checked after it.
  std::map<DiskStep, int> seen;
  // The first round fails the first step, the next the second, and so on. Once fail_at lies past
  // the last step nothing fails, create_table succeeds and the break ends the loop.
  for (int fail_at = 0;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    // Starts each round from the same old table, whatever the round before left.
    fs::remove_all(dir());
    create(old_desc, old_values);
    fs::remove(dir() / "table.info");
    // Taken after table.info is removed, so a failed run must not leave that file behind either.
    const Files old_files = snapshot(dir());

    int step = 0;
    // Cleared each round, so that the final counts belong to the run that succeeded and are not
    // sums over all rounds.
    seen.clear();
    const DiskFault fault = [&](DiskStep s, const fs::path&) -> std::optional<SysError> {
      ++seen[s];
      // The counter moves on at every call, so exactly one step fails; steps that are asked about
      // after it go through.
      if (step++ == fail_at) return SysError::from_text("injected failure");
      return std::nullopt;
    };
    auto r = create_table(dir(), new_desc, new_values, fault);
    if (r) {
      // If the very first round succeeded, the fault would not have been asked or its error would
      // have been dropped, and the test would have proved nothing.
      EXPECT_GT(fail_at, 0);
      expect_table(dir(), new_desc, new_values);
      EXPECT_EQ(names(snapshot(dir())),
                (std::vector<std::string>{"table.dat", "table.f0", "table.f1", "table.f1_TSM0",
                                          "table.info", "table.lock"}));
      break;
    }
    EXPECT_EQ(r.error().kind(), TableCreateError::Kind::Io);
    // The text of the failing step must reach the caller inside the final message.
    EXPECT_NE(r.error().message().find("injected failure"), std::string::npos)
        << r.error().message();
    // The listing includes names that start with a dot, so staged or set-aside files left behind
    // would make the maps differ.
    EXPECT_EQ(snapshot(dir()), old_files);
    expect_table(dir(), old_desc, old_values);
  }
  // Every kind of step was exercised: five files staged (table.info among
  // them), two old files kept, five renamed.
  EXPECT_EQ(seen[DiskStep::Stage], 5);
  EXPECT_EQ(seen[DiskStep::Backup], 2);
  // The five are the new table's files without table.lock, which is already there from the old
  // table.
  EXPECT_EQ(seen[DiskStep::Commit], 5);
}

}  // namespace
}  // namespace tessaryl::table
