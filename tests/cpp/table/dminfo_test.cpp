/*
 * Checks that get_dminfo, given a table directory and its parsed table.dat, describes each data
 * manager under a "*N" key with its type, name, seq, columns and a type-specific spec. The Dminfo
 * fixture writes a small table into a temporary directory and returns the parsed table.dat, so a
 * test has to call write() before get_dminfo. The corpus tests run the same call on existing
 * tables and skip when there is no corpus.
 */
#include "core/table/dminfo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/columnset/standard_stman.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/table/table.hpp"
#include "core/table/table_dat.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "core/writable/tsm/build_tsm.hpp"
#include "testing/corpus.hpp"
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
using Shape = std::vector<std::int64_t>;

// ASSERT_TRUE returns from this helper only, so a failed write is recorded as a fatal failure but
// the caller carries on.
void put(const fs::path& p, std::span<const std::byte> bytes) {
  auto r = datafile::write_atomic(p, bytes);
  ASSERT_TRUE(r) << r.error().message();
}

// A table of one StandardStMan column "I" (seq 0) and one TiledShapeStMan
// column "D" (seq 1, Float [3, 2]) of 5 rows, plus `extra` managers without
// files or columns.
class Dminfo : public ::testing::Test {
 protected:
  // Builds the data files first, because table.dat embeds the blob that the StandardStMan builder
  // returns. The checks in here are EXPECT since ASSERT needs a function returning void.
  TableDat write(std::vector<DmBlob> extra = {}) {
    TableDesc desc;
    ColumnDesc i;
    i.name = "I";
    i.data_type = DataType::Int;
    i.kind = ColumnKind::scalar(RecordValue());
    ColumnDesc d;
    d.name = "D";
    d.data_type = DataType::Float;
    d.kind = ColumnKind::array();
    d.shape = Shape{3, 2};
    desc.columns = {i, d};
    std::vector<std::vector<RecordValue>> values(2);
    for (std::int32_t r = 0; r < 5; ++r) {
      values[0].emplace_back(r);
      // The value's shape is the reverse of the descriptor's [3, 2], which is stored fastest axis
      // first. Row r holds six copies of 1.5 * r, so row 2 is all 3.0.
      values[1].emplace_back(ArrayValue{{2, 3}, ArrayData(std::vector<float>(6, 1.5f * r))});
    }
    fs::create_directories(dir());
    auto ssm = build_ssm_data(5, "MySSM", desc, values, std::vector<std::size_t>{0});
    EXPECT_TRUE(ssm);
    put(dir() / "table.f0", ssm->data);
    auto tsm =
        build_tsm_data("TiledShapeStMan", 1, "MyHyper", desc, values, std::vector<std::size_t>{1});
    EXPECT_TRUE(tsm);
    put(dir() / "table.f1", tsm->header);
    put(dir() / "table.f1_TSM1", tsm->tiles);
    // The tiled manager's blob stays empty, so its details have to come from table.f1.
    std::vector<DmBlob> dms = {{"StandardStMan", 0, columnset::write_standard_stman(ssm->blob)},
                               {"TiledShapeStMan", 1, {}}};
    for (auto& e : extra) dms.push_back(std::move(e));
    // {0, 1} has one entry per column, the seq of its manager. It stays that length when extra
    // managers are added, which is what leaves them without columns.
    auto dat = build_table_dat_with_seq_count(false, 5, desc, dms, std::vector<std::uint32_t>{0, 1},
                                              static_cast<std::uint32_t>(dms.size()));
    EXPECT_TRUE(dat);
    put(dir() / kTableDatFile, *dat);
    auto parsed = parse_table_dat(*dat);
    EXPECT_TRUE(parsed);
    return *parsed;
  }
  fs::path dir() const { return tmp_.path() / "t"; }

  testing::TempDir tmp_;
};

TEST_F(Dminfo, StandardAndTiledShapeManagers) {
  const TableDat dat = write();
  auto info = get_dminfo(dir(), dat);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->size(), 2u);

  // Keys count from 1 while seq counts from 0, so seq 0 is found under "*1".
  const DmInfo& s = info->at("*1");
  EXPECT_EQ(s.type, "StandardStMan");
  EXPECT_EQ(s.name, "MySSM");
  EXPECT_EQ(s.seq, 0u);
  EXPECT_EQ(s.columns, std::vector<std::string>{"I"});
  const auto* ss = std::get_if<SsmDmSpec>(&s.spec);
  ASSERT_NE(ss, nullptr);
  // The expected sizes are read from the header of table.f0 through a separate open, so the test
  // does not depend on the sizes the builder picks. The check that bucket_size is above 0 rules
  // out two zeros agreeing.
  auto file = ssm::StandardStManFile::open(dir(), 0, false);
  ASSERT_TRUE(file);
  EXPECT_EQ(ss->bucket_size, static_cast<std::int32_t>(file->header().bucket_size));
  EXPECT_EQ(ss->cache_size, static_cast<std::int32_t>(file->header().cache_size));
  EXPECT_EQ(ss->index_length, static_cast<std::int32_t>(file->header().index_length));
  EXPECT_GT(ss->bucket_size, 0);

  const DmInfo& t = info->at("*2");
  EXPECT_EQ(t.type, "TiledShapeStMan");
  // "MyHyper" was passed only to the tile builder and never to table.dat, so this shows that the
  // name is read from the header file.
  EXPECT_EQ(t.name, "MyHyper");
  EXPECT_EQ(t.seq, 1u);
  EXPECT_EQ(t.columns, std::vector<std::string>{"D"});
  const auto* ts = std::get_if<TiledShapeDmSpec>(&t.spec);
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->seq, 1u);
  // The placeholder hypercube, then the one with the data.
  ASSERT_EQ(ts->hypercubes.size(), 2u);
  EXPECT_EQ(ts->hypercubes[0], (TsmHypercube{{}, {}, {}, 4}));
  const TsmHypercube& h = ts->hypercubes[1];
  // The cube is the cell shape with the rows as the last, slowest axis: [3, 2] and 5 rows give [3,
  // 2, 5].
  EXPECT_EQ(h.cube_shape, (Shape{3, 2, 5}));
  EXPECT_EQ(h.cell_shape, (Shape{3, 2}));
  ASSERT_EQ(h.tile_shape.size(), 3u);
  // A bucket is one whole tile, at 4 bytes per Float element. The tile shape is the builder's
  // choice, so the size is derived from it here.
  EXPECT_EQ(h.bucket_size,
            static_cast<std::uint64_t>(4 * h.tile_shape[0] * h.tile_shape[1] * h.tile_shape[2]));
}

TEST_F(Dminfo, KeysSortByTextAndManagersWithoutColumnsAreListed) {
  std::vector<DmBlob> extra;
  // Nine more managers bring the total to 11, enough for two-digit keys. Compared as text, "*10"
  // and "*11" come before "*2", so map order is not manager order.
  for (std::uint32_t seq = 2; seq < 11; ++seq) extra.push_back({"OtherStMan", seq, {}});
  const TableDat dat = write(extra);
  auto info = get_dminfo(dir(), dat);
  ASSERT_TRUE(info) << info.error().message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *info) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"*1", "*10", "*11", "*2", "*3", "*4", "*5", "*6", "*7",
                                            "*8", "*9"}));
  // With no blob and no files for this type, the type name serves as the manager's name and is
  // also all that the spec holds.
  const DmInfo& other = info->at("*10");
  EXPECT_EQ(other.type, "OtherStMan");
  EXPECT_EQ(other.name, "OtherStMan");
  EXPECT_EQ(other.seq, 9u);
  EXPECT_TRUE(other.columns.empty());
  EXPECT_EQ(other.spec, DmSpec(std::string("OtherStMan")));
}

TEST_F(Dminfo, MissingDataFileFailsTheWholeCall) {
  for (const char* name : {"table.f0", "table.f1"}) {
    // Rewriting the table on each pass restores the file removed by the previous one, so exactly
    // one data file is missing at a time. The TableDat is parsed before the removal and stays
    // valid; the error comes from the data file alone, and its message has to name the full path.
    const TableDat dat = write();
    fs::remove(dir() / name);
    auto info = get_dminfo(dir(), dat);
    ASSERT_FALSE(info) << name;
    EXPECT_EQ(info.error().kind(), TableDatError::Kind::Storage);
    EXPECT_EQ(info.error().message(),
              fmt::format("storage error: {}: {}", (dir() / name).string(), std::strerror(ENOENT)));
  }
}

TEST(DminfoCorpus, VlaMainTable) {
  const auto corpus = testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "no corpus";
  const fs::path dir = *corpus / "vla_tdem0003.ms";
  auto t = Table::open(dir, true);
  ASSERT_TRUE(t) << t.error().message();
  auto info = get_dminfo(t->dir(), t->table_dat());
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->size(), 9u);
  // Looks managers up by seq instead of by text key. The pointers refer into *info, which must
  // outlive this map. A duplicate seq would overwrite an entry, so a size of 9 also proves the
  // seqs distinct.
  std::map<std::uint32_t, const DmInfo*> by_seq;
  for (const auto& [k, v] : *info) by_seq[v.seq] = &v;
  ASSERT_EQ(by_seq.size(), 9u);

  EXPECT_EQ(by_seq[0]->type, "IncrementalStMan");
  EXPECT_EQ(by_seq[0]->columns.size(), 13u);
  EXPECT_TRUE(std::holds_alternative<IsmDmSpec>(by_seq[0]->spec));
  EXPECT_EQ(by_seq[1]->type, "StandardStMan");
  EXPECT_EQ(by_seq[1]->columns, (std::vector<std::string>{"ANTENNA1", "ANTENNA2", "DATA_DESC_ID"}));

  const auto* uvw = std::get_if<TiledColumnDmSpec>(&by_seq[6]->spec);
  ASSERT_NE(uvw, nullptr);
  EXPECT_EQ(by_seq[6]->columns, std::vector<std::string>{"UVW"});
  ASSERT_FALSE(uvw->cubes.empty());
  EXPECT_EQ(uvw->cubes[0].cube_shape, (Shape{3, 1360}));
  EXPECT_EQ(uvw->cubes[0].tile_shape, (Shape{3, 1024}));

  const auto* data = std::get_if<TiledShapeDmSpec>(&by_seq[2]->spec);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(by_seq[2]->columns, std::vector<std::string>{"DATA"});
  // Takes the first hypercube that has a shape, which passes over placeholders such as the one in
  // the fixture's table.
  const auto cube = std::find_if(data->hypercubes.begin(), data->hypercubes.end(),
                                 [](const TsmHypercube& h) { return !h.cube_shape.empty(); });
  ASSERT_NE(cube, data->hypercubes.end());
  EXPECT_EQ(cube->cube_shape, (Shape{4, 64, 1360}));
  // A tile spans 512 of the 1360 rows: two tiles cover 1024, and the remaining 336 need a third.
  // That third tile takes up its full size in the file, which the file size check below relies on.
  EXPECT_EQ(cube->tile_shape, (Shape{4, 64, 512}));
  EXPECT_EQ(cube->cell_shape, (Shape{4, 64}));
  // 8 bytes per element times 4 * 64 * 512 elements is 1048576 bytes.
  EXPECT_EQ(cube->bucket_size, 8u * 4 * 64 * 512);  // Complex
  // 3 tiles of that size make the tile file.
  EXPECT_EQ(fs::file_size(dir / "table.f2_TSM1"), 3 * cube->bucket_size);
}

TEST(DminfoCorpus, EveryTable) {
  const auto tables = testing::corpus_tables();
  if (tables.empty()) GTEST_SKIP() << "no corpus";
  for (const fs::path& dir : tables) {
    auto t = Table::open(dir, true);
    ASSERT_TRUE(t) << dir << ": " << t.error().message();
    auto info = get_dminfo(t->dir(), t->table_dat());
    ASSERT_TRUE(info) << dir << ": " << info.error().message();
    const auto& dms = t->table_dat().column_set.data_managers;
    ASSERT_EQ(info->size(), dms.size()) << dir;
    // Every column is listed under exactly one manager.
    std::size_t listed = 0;
    for (std::size_t i = 0; i < dms.size(); ++i) {
      // The key follows the manager's position in table.dat, not its seq; the seq is compared
      // separately.
      const DmInfo& d = info->at(fmt::format("*{}", i + 1));
      EXPECT_EQ(d.type, dms[i].type_name);
      EXPECT_EQ(d.seq, dms[i].seq);
      // The name is compared only where table.dat itself carries a StandardStMan blob to compare
      // it with.
      if (const auto* blob = dms[i].standard_stman()) {
        EXPECT_EQ(d.name, blob->name);
      }
      listed += d.columns.size();
    }
    EXPECT_EQ(listed, t->table_dat().column_set.columns.size()) << dir;
  }
}

}  // namespace
}  // namespace tessaryl::table
