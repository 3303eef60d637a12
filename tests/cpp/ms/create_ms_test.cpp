/*
 * Checks how tables and whole MeasurementSets are created on disk, and how their descriptions are
 * edited beforehand. A schema description is fetched, optionally changed in memory by
 * merge_columns and then apply_dm_choice, written by create_ms or create_table, and opened again
 * to compare what was stored. The failure tests look at what is left behind: a refused edit must
 * keep the description as it was, and a failed write must keep the disk as it was. Each test that
 * writes works in a temporary directory of its own, so counting that directory's entries reveals
 * stray files.
 */
#include "core/ms/create_ms.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ms/dm_choice.hpp"
#include "core/ms/schema.hpp"
#include "core/objstream/reader.hpp"
#include "core/record/json.hpp"
#include "core/record/stream.hpp"
#include "core/table/table.hpp"
#include "testing/bytes.hpp"
#include "testing/corpus.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::ms {
namespace {

namespace fs = std::filesystem;
using record::TableRecord;
using tabledesc::TableDesc;
using testing::TempDir;

// A text that does not parse fails the test but still returns an empty record, so the caller never
// dereferences a result without a value.
TableRecord json(std::string_view text) {
  auto r = record::parse_json_record(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : TableRecord{};
}

TableDesc required(std::string_view name) {
  auto r = schema_desc(name, Flavour::Required);
  EXPECT_TRUE(r.has_value());
  return r ? *r : TableDesc{};
}

// Keeps the order of the description, so comparing this list with colnames() checks the column
// order as well as the names.
std::vector<std::string> names_of(const TableDesc& d) {
  std::vector<std::string> out;
  for (const auto& c : d.columns) out.push_back(c.name);
  return out;
}

TEST(CreateMs, WritesTheMainTableAndTwelveSubtables) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "new.ms";
  ASSERT_TRUE(create_ms(dir, required("MS")).has_value());

  auto main = table::Table::open(dir, true);
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->nrow(), 0u);
  EXPECT_EQ(main->colnames(), names_of(required("MS")));
  const TableRecord& kw = main->desc().keywords;
  // One version keyword plus twelve subtable references.
  ASSERT_EQ(kw.desc.fields.size(), 13u);
  EXPECT_EQ(kw.desc.fields[0].name, "MS_VERSION");
  for (std::size_t i = 0; i < default_subtable_names().size(); ++i) {
    const std::string name(default_subtable_names()[i]);
    // MS_VERSION takes index 0, so subtable i is found at keyword i + 1.
    EXPECT_EQ(kw.desc.fields[i + 1].name, name);
    const record::TableRef* ref = kw.values[i + 1].table();
    ASSERT_NE(ref, nullptr) << name;
    // Relative, so that the MeasurementSet can be moved.
    EXPECT_EQ(ref->path, "././" + name);
    auto sub = table::Table::open(dir / name, true);
    ASSERT_TRUE(sub.has_value()) << name;
    EXPECT_EQ(sub->nrow(), 0u);
    EXPECT_EQ(sub->colnames(), names_of(required(name)));
    EXPECT_EQ(sub->desc().keywords.size(), 0u);
  }
  // Nothing beside the MeasurementSet.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// A description the writer refuses only when it writes: a String array in a
// tiled manager, whose tiles hold numbers and Bools only.
TableDesc refused_by_the_writer() {
  TableDesc desc = required("MS");
  // The merge itself must succeed; otherwise the failure under test would not come from the
  // writer.
  EXPECT_TRUE(merge_columns(desc, json(R"({"S":{"valueType":"string","ndim":1,"shape":[2],)"
                                       R"("dataManagerType":"TiledShapeStMan",)"
                                       R"("dataManagerGroup":"T"}})"))
                  .has_value());
  return desc;
}

TEST(CreateMs, AFailedWriteLeavesNothing) {
  TempDir tmp;
  const TableDesc desc = refused_by_the_writer();
  auto made = create_ms(tmp.path() / "new.ms", desc);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), MsError::Kind::Write);
  // The parent directory must be empty, which rules out a half-written table at the target as well
  // as temporary files beside it.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  auto one = create_table(tmp.path() / "t", desc);
  ASSERT_FALSE(one.has_value());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Every file below `dir`, relative, with its bytes.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Only regular files are recorded, so an empty directory left behind would not show up in a
    // comparison of two trees.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).native()] = testing::read_file(e.path());
  }
  return out;
}

// Counts direct children only. A result of 1 in a test's temporary directory means that nothing
// but the table itself is there.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(CreateMs, ATableAtThePathIsReplacedWhole) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t.ms";
  ASSERT_TRUE(create_ms(dir, required("MS")).has_value());
  // A subtable that the new MeasurementSet does not have.
  ASSERT_TRUE(create_table(dir / "SOURCE", required("SOURCE")).has_value());

  // Writing a plain table over a MeasurementSet swaps the whole directory. Had the new files been
  // written into the old one, ANTENNA and SOURCE would still be there.
  ASSERT_TRUE(create_table(dir, required("FEED")).has_value());
  auto feed = table::Table::open(dir, true);
  ASSERT_TRUE(feed.has_value());
  EXPECT_EQ(feed->colnames(), names_of(required("FEED")));
  EXPECT_FALSE(fs::exists(dir / "SOURCE"));
  EXPECT_FALSE(fs::exists(dir / "ANTENNA"));

  // The opposite change, from a plain table to a MeasurementSet, must bring back the default
  // subtables but not SOURCE, which was added by hand.
  ASSERT_TRUE(create_ms(dir, required("MS")).has_value());
  auto main = table::Table::open(dir, true);
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->colnames(), names_of(required("MS")));
  EXPECT_FALSE(fs::exists(dir / "SOURCE"));
  for (std::string_view name : default_subtable_names()) {
    EXPECT_TRUE(table::Table::open(dir / name, true).has_value()) << name;
  }
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(CreateMs, AFailedReplacementKeepsTheFormerTableWhole) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t.ms";
  ASSERT_TRUE(create_ms(dir, required("MS")).has_value());
  // Taken once, before both attempts, so the second round also shows that the first failure
  // changed nothing.
  const auto before = tree(dir);
  const TableDesc bad = refused_by_the_writer();
  for (int i = 0; i < 2; ++i) {
    // Runs the same check through both entry points, create_ms first and then create_table.
    auto again = i == 0 ? create_ms(dir, bad) : create_table(dir, bad);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), MsError::Kind::Write);
    EXPECT_EQ(tree(dir), before);
    EXPECT_EQ(entries(tmp.path()), 1u);
  }
}

TEST(CreateMs, WhatIsNoTableIsNeverReplaced) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  fs::create_directory(dir);
  // A directory holding one ordinary file is not a table, so both creators must refuse the path
  // and leave the file with its contents.
  testing::write_file(dir / "keep", "keep");
  for (int i = 0; i < 2; ++i) {
    auto again = i == 0 ? create_table(dir, required("FEED")) : create_ms(dir, required("MS"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), MsError::Kind::Exists);
    EXPECT_EQ(again.error().message(), "cannot create " + dir.native() +
                                           ": the path exists and is not a table (only a table "
                                           "is replaced)");
  }
  EXPECT_EQ(tree(dir), (std::map<std::string, std::string>{{"keep", "keep"}}));
  EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(CreateMs, OfTwoConcurrentCreatorsTheLastLeavesItsWholeTree) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "new.ms";
  // Both slots start out as errors. Each thread writes only its own slot, and they are read after
  // both joins, so no lock is needed.
  Result<void, MsError> results[2] = {Err(MsError::exists("")), Err(MsError::exists(""))};
  std::thread a([&] { results[0] = create_ms(dir, required("MS")); });
  std::thread b([&] { results[1] = create_table(dir, required("ANTENNA")); });
  a.join();
  b.join();
  // The second to publish replaces the first, or (when the first published
  // between its look and its move) is refused; never a mixture.
  EXPECT_TRUE(results[0].has_value() || results[1].has_value());
  for (const auto& r : results) {
    if (!r) {
      EXPECT_EQ(r.error().kind(), MsError::Kind::Exists);
    }
  }
  auto t = table::Table::open(dir, true);
  ASSERT_TRUE(t.has_value());
  // The main table's columns tell which creator came last, and the subtables must agree with it:
  // all of them exist for a MeasurementSet, none for the ANTENNA table. A mixture of the two trees
  // fails one of these checks.
  const bool ms = t->colnames() == names_of(required("MS"));
  if (!ms) {
    EXPECT_EQ(t->colnames(), names_of(required("ANTENNA")));
  }
  for (std::string_view name : default_subtable_names()) {
    EXPECT_EQ(fs::exists(dir / name), ms) << name;
  }
  EXPECT_EQ(entries(tmp.path()), 1u);
}

// Where each column's description and column-set entry lie in table.dat:
// the description's bytes and the entry's bytes after its sequence number.
struct ColumnBytes {
  std::string desc;
  std::string entry_tail;
};

// Walks table.dat from its start, because a field can only be reached by reading the ones before
// it; values that are not needed are read just to move the reader on. If a read fails, the test is
// marked as failed and the map is returned with what was collected so far, so callers must check
// that a column is present.
std::map<std::string, ColumnBytes> column_bytes(const fs::path& table_dat) {
  const std::string text = testing::read_file(table_dat);
  const std::vector<std::byte> data = testing::bytes(text);
  std::map<std::string, ColumnBytes> out;
  objstream::Reader r(data, /*little_endian=*/false);
  // Cuts the bytes between a remembered position and the reader's present one, so it has to be
  // called after the item has been read.
  const auto slice = [&](std::uint64_t from) { return text.substr(from, r.position() - from); };
  // Records a failed read and tells the caller whether to go on. In the chained conditions below,
  // the first failure stops the later reads, which would start from a wrong position.
  const auto ok = [](const auto& v) {
    EXPECT_TRUE(v.has_value());
    return v.has_value();
  };
  if (!ok(r.read_object_start(true)) || !ok(r.read_u32()) || !ok(r.read_u32()) ||
      !ok(r.read_string()) || !ok(r.read_object_start(false)))
    return out;
  for (int i = 0; i < 3; ++i)
    if (!ok(r.read_string())) return out;
  for (int i = 0; i < 2; ++i)
    if (!ok(record::read_table_record(r))) return out;
  auto ncol = r.read_u32();
  if (!ok(ncol)) return out;
  // The column-set entries come after all the descriptions and in the same order. The parsed
  // columns are kept so that the second pass knows each name and whether the column is an array.
  std::vector<tabledesc::ColumnDesc> cols;
  for (std::uint32_t i = 0; i < *ncol; ++i) {
    // Remembered before parsing, so that the slice covers the whole description.
    const std::uint64_t from = r.position();
    auto c = tabledesc::parse_column_desc(r);
    if (!ok(c)) return out;
    out[c->name].desc = slice(from);
    cols.push_back(*c);
  }
  // The column set: version word, row count, sequence count, managers.
  if (!ok(r.read_i32()) || !ok(r.read_u32()) || !ok(r.read_u32())) return out;
  auto ndm = r.read_u32();
  if (!ok(ndm)) return out;
  for (std::uint32_t i = 0; i < *ndm; ++i)
    if (!ok(r.read_string()) || !ok(r.read_u32())) return out;
  for (const tabledesc::ColumnDesc& c : cols) {
    if (!ok(r.read_u32()) || !ok(r.read_string()) || !ok(r.read_u32()) || !ok(r.read_u32()))
      return out;
    // Taken after the sequence number, which is thereby left out of the comparison. What remains
    // depends on the column's own shape.
    const std::uint64_t from = r.position();
    // An array column has a flag here, followed by a shape only when the flag is true. A scalar
    // column has neither, so its tail is an empty string.
    if (c.kind.is_array()) {
      auto flag = r.read_bool();
      if (!ok(flag) || (*flag && !ok(r.read_iposition()))) return out;
    }
    out[c.name].entry_tail = slice(from);
  }
  return out;
}

// A new MeasurementSet describes its columns byte for byte as a real one
// does (vla_tdem0003.ms): scalar columns, array columns with and without a
// fixed shape with their column-set entries, "Array<String>" units and
// MEASINFO records as whole nested objects, record type 1, array fields of
// any shape.
TEST(CreateMs, ColumnsAreDescribedAsInARealMeasurementSet) {
  const auto corpus = testing::corpus_dir();
  // Without the sample data there is nothing to compare with, so the test is skipped rather than
  // failed.
  if (!corpus || !fs::is_directory(*corpus / "vla_tdem0003.ms"))
    GTEST_SKIP() << "no corpus beside the project";
  TempDir tmp;
  const fs::path dir = tmp.path() / "new.ms";
  ASSERT_TRUE(create_ms(dir, required("MS")).has_value());
  // The empty name stands for the main table: appending it to the directory leads to the table.dat
  // at the top.
  const std::pair<const char*, std::vector<const char*>> cases[] = {
      {"", {"TIME", "ANTENNA1", "FLAG_ROW", "EXPOSURE"}},
      {"ANTENNA", {"OFFSET", "DISH_DIAMETER", "STATION"}},
      {"FIELD", {"PHASE_DIR", "TIME", "NUM_POLY"}},
      {"POLARIZATION", {"CORR_TYPE", "CORR_PRODUCT"}},
      {"SPECTRAL_WINDOW", {"CHAN_WIDTH", "MEAS_FREQ_REF"}},
  };
  for (const auto& [sub, names] : cases) {
    const auto ours = column_bytes(dir / sub / "table.dat");
    const auto real = column_bytes(*corpus / "vla_tdem0003.ms" / sub / "table.dat");
    for (const char* name : names) {
      SCOPED_TRACE(std::string(sub) + "/" + name);
      // Guards the at() calls below, which throw for a missing name, for instance after
      // column_bytes stopped early.
      ASSERT_TRUE(ours.count(name) && real.count(name));
      // Compared as hex, so that a mismatch in binary data can be read in the test output.
      EXPECT_EQ(testing::hex(testing::bytes(ours.at(name).desc)),
                testing::hex(testing::bytes(real.at(name).desc)));
      EXPECT_EQ(testing::hex(testing::bytes(ours.at(name).entry_tail)),
                testing::hex(testing::bytes(real.at(name).entry_tail)));
    }
  }
}

TEST(MergeColumns, ReplacesAppendsAndIgnoresUnderscoreMembers) {
  TableDesc desc = required("MS");
  // UVW is already described and is replaced where it stands, while DATA is new and goes to the
  // end. Members whose names start with an underscore add neither columns nor keywords, so the
  // keyword count stays at 1.
  ASSERT_TRUE(merge_columns(desc, json(R"({"DATA":{"valueType":"complex","ndim":2},)"
                                       R"("UVW":{"valueType":"float","ndim":1,"shape":[3]},)"
                                       R"("_keywords_":{"X":1},"_anything_":{}})"))
                  .has_value());
  ASSERT_EQ(desc.columns.size(), 22u);
  EXPECT_EQ(desc.columns.front().name, "UVW");
  EXPECT_EQ(desc.columns.front().data_type, record::DataType::Float);
  EXPECT_EQ(desc.columns.back().name, "DATA");
  EXPECT_EQ(desc.keywords.size(), 1u);
}

TEST(MergeColumns, ABadMemberLeavesTheDescriptionUnchanged) {
  const TableDesc before = required("MS");
  // In the first two texts a valid DATA member comes before the bad one. It must not be added
  // either, so a merge cannot apply members one by one without a way back. The third text fails
  // because it gives no valueType.
  for (std::string_view text :
       {R"({"DATA":{"valueType":"complex","ndim":2},"X":{"valueType":"nope"}})",
        R"({"DATA":{"valueType":"complex"},"Y":3})", R"({"DATA":{"ndim":2}})"}) {
    TableDesc desc = before;
    auto r = merge_columns(desc, json(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), MsError::Kind::Description);
    EXPECT_EQ(desc, before);
  }
}

TEST(DmChoice, SetsTypeAndGroupOfTheNamedColumns) {
  TableDesc desc = required("MS");
  ASSERT_TRUE(
      merge_columns(desc, json(R"({"DATA":{"valueType":"complex","ndim":2,"shape":[4,8]}})"))
          .has_value());
  // The group is taken from NAME when there is one, as with TiledData. The second entry has no
  // NAME, so its own key, ISM, becomes the group. Columns that no entry names keep StandardStMan.
  ASSERT_TRUE(apply_dm_choice(desc, json(R"({"*1":{"TYPE":"TiledShapeStMan","NAME":"TiledData",)"
                                         R"("COLUMNS":["DATA"],"SPEC":{}},)"
                                         R"("ISM":{"TYPE":"IncrementalStMan",)"
                                         R"("COLUMNS":["TIME","SCAN_NUMBER"]}})"))
                  .has_value());
  for (const auto& c : desc.columns) {
    if (c.name == "DATA") {
      EXPECT_EQ(c.dm_type, "TiledShapeStMan");
      EXPECT_EQ(c.dm_group, "TiledData");
    } else if (c.name == "TIME" || c.name == "SCAN_NUMBER") {
      EXPECT_EQ(c.dm_type, "IncrementalStMan");
      EXPECT_EQ(c.dm_group, "ISM");
    } else {
      EXPECT_EQ(c.dm_type, "StandardStMan") << c.name;
    }
  }
}

// A tiled manager chosen for an array column without a fixed shape stores it
// as the descriptor reader would: TiledShapeStMan keeps a column whose shape
// is given empty (a hypercube per cell shape) and gives one that gives no
// shape to StandardStMan. Tiled columns that share a group get managers of
// their own when written.
TEST(DmChoice, TiledColumnsWithoutAFixedShapeAreStoredAsTheReaderStoresThem) {
  TempDir tmp;
  TableDesc desc = required("MS");
  ASSERT_TRUE(merge_columns(desc, json(R"({"DATA":{"valueType":"complex","ndim":2,"shape":[]},)"
                                       R"("WEIGHT_SPECTRUM":{"valueType":"float","ndim":2,)"
                                       R"("shape":[]}})"))
                  .has_value());
  // StandardStMan is used here merely as a group name; the manager asked for is TiledShapeStMan.
  ASSERT_TRUE(apply_dm_choice(desc, json(R"({"*1":{"TYPE":"TiledShapeStMan",)"
                                         R"("NAME":"StandardStMan",)"
                                         R"("COLUMNS":["DATA","FLAG","WEIGHT_SPECTRUM"]}})"))
                  .has_value());
  // DATA and WEIGHT_SPECTRUM were merged with an empty shape and stay tiled. FLAG comes from the
  // schema and falls back to StandardStMan, although the same entry names it.
  const std::map<std::string, std::string> want{{"DATA", "TiledShapeStMan"},
                                                {"FLAG", "StandardStMan"},
                                                {"WEIGHT_SPECTRUM", "TiledShapeStMan"}};
  for (const auto& c : desc.columns) {
    if (want.contains(c.name)) {
      EXPECT_EQ(c.dm_type, want.at(c.name)) << c.name;
      EXPECT_EQ(c.dm_group, "StandardStMan") << c.name;
    }
  }
  const fs::path dir = tmp.path() / "new.ms";
  ASSERT_TRUE(create_ms(dir, desc).has_value());
  auto t = table::Table::open(dir, true);
  ASSERT_TRUE(t.has_value());
  // Collected from the reopened table, because the split into separate managers happens on
  // writing; in memory all three columns still share one group name.
  std::map<std::string, std::string> groups;
  for (const auto& c : t->desc().columns) {
    if (want.contains(c.name)) groups[c.name] = c.dm_type + "/" + c.dm_group;
  }
  // The first tiled column keeps the group name, and the second gets the suffix _2 so that its
  // manager is separate. FLAG may keep the plain name because its manager is of another type.
  EXPECT_EQ(groups, (std::map<std::string, std::string>{
                        {"DATA", "TiledShapeStMan/StandardStMan"},
                        {"FLAG", "StandardStMan/StandardStMan"},
                        {"WEIGHT_SPECTRUM", "TiledShapeStMan/StandardStMan_2"}}));
}

TEST(DmChoice, MalformedChoicesAreRefusedWithNothingChanged) {
  // Each choice pairs with the exact message expected, which quotes the entry's key or the unknown
  // column. The last one starts with a valid entry for TIME and fails in the second entry, so TIME
  // must not have been switched to IncrementalStMan by then.
  const struct {
    std::string_view dminfo;
    std::string_view message;
  } cases[] = {
      {R"({"*1":3})", R"(dminfo entry "*1" is not a dict)"},
      {R"({"*1":{"NAME":"x","COLUMNS":["TIME"]}})", R"(dminfo entry "*1" has no TYPE string)"},
      {R"({"*1":{"TYPE":"MemoryStMan","COLUMNS":["TIME"]}})",
       R"(unsupported data-manager type "MemoryStMan" in dminfo; supported are StandardStMan, )"
       R"(IncrementalStMan, TiledColumnStMan, TiledShapeStMan)"},
      {R"({"*1":{"TYPE":"IncrementalStMan","NAME":1,"COLUMNS":["TIME"]}})",
       R"(dminfo entry "*1": NAME must be a string)"},
      {R"({"*1":{"TYPE":"IncrementalStMan"}})",
       R"(dminfo entry "*1": COLUMNS must be a list of column names)"},
      {R"({"*1":{"TYPE":"IncrementalStMan","COLUMNS":[1,2]}})",
       R"(dminfo entry "*1": COLUMNS must be a list of column names)"},
      {R"({"*1":{"TYPE":"IncrementalStMan","COLUMNS":["TIME"]},"*2":{"TYPE":"IncrementalStMan",)"
       R"("COLUMNS":["NOPE"]}})",
       R"(dminfo names column "NOPE", which the table does not have)"},
  };
  const TableDesc before = required("MS");
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so that a change made by one cannot hide or cause a
    // failure in the next.
    TableDesc desc = before;
    auto r = apply_dm_choice(desc, json(c.dminfo));
    ASSERT_FALSE(r.has_value()) << c.dminfo;
    EXPECT_EQ(r.error().kind(), MsError::Kind::DmInfo);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(desc, before) << c.dminfo;
  }
}

}  // namespace
}  // namespace tessaryl::ms
