#include "core/table/table_dat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/objstream/error.hpp"
#include "core/objstream/writer.hpp"
#include "core/record/stream.hpp"
#include "testing/bytes.hpp"
#include "testing/corpus.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using columnset::ColumnInfo;
using columnset::ColumnSet;
using columnset::DataManager;
using columnset::RawBlob;
using columnset::StandardStMan;
using objstream::Writer;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using tabledesc::TableDesc;

constexpr std::uint64_t kU32Max = 4294967295u;

ColumnDesc column(const char* name, DataType type, ColumnKind kind,
                  std::optional<std::vector<std::int64_t>> shape = std::nullopt) {
  ColumnDesc c;
  c.name = name;
  c.dm_type = "StandardStMan";
  c.dm_group = "group";
  c.data_type = type;
  c.kind = std::move(kind);
  c.shape = std::move(shape);
  return c;
}

// Scalar A, array B with a fixed shape, scalar C, array D without a shape.
TableDesc make_desc() {
  TableDesc d;
  d.name = "desc";
  d.comment = "table comment";
  d.keywords.set("telescope", RecordValue("VLA"));
  d.private_keywords.set("p", RecordValue(std::int32_t{3}));
  d.columns.push_back(column("A", DataType::Int, ColumnKind::scalar(RecordValue(std::int32_t{7}))));
  d.columns.push_back(column("B", DataType::Double, ColumnKind::array(), {{4, 2}}));
  d.columns.push_back(column("C", DataType::String, ColumnKind::scalar(RecordValue("x"))));
  d.columns.push_back(column("D", DataType::Float, ColumnKind::array(), {{}}));
  d.columns[2].keywords.set("unit", RecordValue("m"));
  return d;
}

const StandardStMan kSsm{"SSM0", {0, 4, 8}, {0, 0, 0}};
const std::vector<std::uint32_t> kSeqs = {0, 1, 0, 0};

std::vector<DmBlob> make_dms() {
  return {{"StandardStMan", 0, columnset::write_standard_stman(kSsm)},
          {"IncrementalStMan", 1, ism_blob("ISM1")}};
}

// What parsing a file written from make_desc()/make_dms()/kSeqs gives.
TableDat expected_table_dat(bool big_endian, std::uint64_t nrow) {
  TableDat t;
  t.table_type = "PlainTable";
  t.nrow = nrow;
  t.version = 2;
  t.big_endian = big_endian;
  t.desc = make_desc();
  for (ColumnDesc& c : t.desc.columns)
    if (!c.kind.is_array()) c.ndim = 0;  // as every writer stores it
  ColumnSet& cs = t.column_set;
  cs.version = 2;
  cs.nrow = nrow;
  cs.seq_count = 2;
  cs.data_managers = {{"StandardStMan", 0, kSsm}, {"IncrementalStMan", 1, ism_blob("ISM1")}};
  cs.columns = {
      {"A", 0, std::nullopt}, {"B", 1, {{4, 2}}}, {"C", 0, std::nullopt}, {"D", 0, std::nullopt}};
  return t;
}

std::vector<std::byte> build(bool big_endian, std::uint64_t nrow) {
  auto r = build_table_dat_with_seq_count(big_endian, nrow, make_desc(), make_dms(), kSeqs, 2);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(r).value() : std::vector<std::byte>{};
}

// table.dat laid out field by field, independently of the writer, with the
// knobs that the reader tests turn.
struct RawTableDat {
  std::string root = "Table";
  std::uint32_t version = 2;
  std::uint64_t nrow = 3;
  std::uint32_t flag = 1;
  std::int32_t cs_word = -2;  // zero or positive: the old form, the word is the count
  std::uint64_t cs_nrow = 3;
  std::array<std::int32_t, 2> extra = {11, -12};
  std::uint32_t class_version = 2;
  // The byte before an array column's shape; by default the writer's rule:
  // 1 and the shape for a fixed shape, else 0 and nothing.
  std::optional<std::uint8_t> shape_byte;
  std::uint32_t iposition_version = 1;
  std::optional<std::uint32_t> dm_count;  // overrides the number written
  std::vector<DmBlob> dms = make_dms();
  TableDesc desc = make_desc();

  std::vector<std::byte> write() const {
    Writer w;
    w.put_magic();
    w.put_object_start(root, version);
    if (version == 3)
      w.put_u64(nrow);
    else
      w.put_u32(static_cast<std::uint32_t>(nrow));
    w.put_u32(flag);
    w.put_string("PlainTable");
    EXPECT_TRUE(tabledesc::write_table_desc(w, desc));
    w.put_i32(cs_word);
    if (cs_word <= -3) {
      w.put_u64(cs_nrow);
      w.put_i32(extra[0]);
      w.put_i32(extra[1]);
    } else if (cs_word < 0) {
      w.put_u32(static_cast<std::uint32_t>(cs_nrow));
    }
    w.put_u32(2);  // sequence count
    w.put_u32(dm_count.value_or(static_cast<std::uint32_t>(dms.size())));
    for (const DmBlob& dm : dms) {
      w.put_string(dm.type_name);
      w.put_u32(dm.seq);
    }
    for (std::size_t i = 0; i < desc.columns.size(); ++i) {
      const ColumnDesc& c = desc.columns[i];
      w.put_u32(class_version);
      w.put_string(c.name);
      w.put_u32(1);
      w.put_i32(static_cast<std::int32_t>(kSeqs[i]));
      if (!c.kind.is_array()) continue;
      const std::uint8_t byte = shape_byte.value_or(c.shape && !c.shape->empty() ? 1 : 0);
      w.put_u8(byte);
      if (!(byte & 1)) continue;
      w.put_object_start("IPosition", iposition_version);
      const std::vector<std::int64_t> shape = c.shape.value_or(std::vector<std::int64_t>{});
      w.put_u32(static_cast<std::uint32_t>(shape.size()));
      for (std::int64_t v : shape) {
        if (iposition_version == 1)
          w.put_i32(static_cast<std::int32_t>(v));
        else
          w.put_i64(v);
      }
      w.put_object_end();
    }
    for (const DmBlob& dm : dms) {
      w.put_u32(static_cast<std::uint32_t>(dm.blob.size()));
      w.put_bytes(dm.blob);
    }
    w.put_object_end();
    return std::move(w).take();
  }
};

std::uint32_t be32(const std::vector<std::byte>& b, std::size_t at) {
  return objstream::load<std::uint32_t>(b.data() + at, /*little_endian=*/false);
}

// ---------------------------------------------------------------------------
// Writing and reading back

TEST(TableDatWrite, MatchesTheLayoutByteForByte) {
  EXPECT_EQ(testing::hex(build(false, 3)), testing::hex(RawTableDat{}.write()));
}

TEST(TableDatWrite, HeaderFields) {
  const std::vector<std::byte> bytes = build(true, 0x01020304);
  EXPECT_EQ(be32(bytes, 0), 0xbebebebeu);
  EXPECT_EQ(be32(bytes, 4), bytes.size() - 4);  // object length covers the rest
  EXPECT_EQ(be32(bytes, 17), 2u);               // Table version
  EXPECT_EQ(be32(bytes, 21), 0x01020304u);
  EXPECT_EQ(be32(bytes, 25), 0u);  // big-endian data files
  EXPECT_EQ(be32(build(false, 0x01020304), 25), 1u);
}

TEST(TableDatWrite, ReadsBackEqual) {
  for (bool big_endian : {false, true}) {
    for (std::uint64_t nrow : {std::uint64_t{0}, std::uint64_t{17}, kU32Max}) {
      SCOPED_TRACE(::testing::Message() << "big_endian " << big_endian << " nrow " << nrow);
      auto t = parse_table_dat(build(big_endian, nrow));
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(*t, expected_table_dat(big_endian, nrow));
    }
  }
}

TEST(TableDatWrite, TableByteOrderChangesOnlyTheFlag) {
  const std::vector<std::byte> big = build(true, 5);
  std::vector<std::byte> little = build(false, 5);
  ASSERT_EQ(big.size(), little.size());
  little[28] = std::byte{0};  // the low byte of the flag
  EXPECT_EQ(big, little);
}

TEST(TableDatWrite, RefusesRowCountsBeyondU32) {
  for (std::uint64_t nrow : {kU32Max + 1, ~std::uint64_t{0}}) {
    auto r = build_table_dat_with_seq_count(false, nrow, make_desc(), make_dms(), kSeqs, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "row count exceeds the u32 range of a v2 ColumnSet");
  }
}

TEST(TableDatWrite, EntriesOnlyForColumnsWithASequenceNumber) {
  // Three sequence numbers for four columns: only three entries, so the
  // reader, which expects one per column, misreads the blobs.
  const std::vector<std::uint32_t> seqs = {0, 1, 0};
  auto short_list = build_table_dat_with_seq_count(false, 1, make_desc(), make_dms(), seqs, 2);
  ASSERT_TRUE(short_list);
  EXPECT_FALSE(parse_table_dat(*short_list));
  // Extra sequence numbers are not written.
  const std::vector<std::uint32_t> more = {0, 1, 0, 0, 9, 9};
  auto long_list = build_table_dat_with_seq_count(false, 1, make_desc(), make_dms(), more, 2);
  ASSERT_TRUE(long_list);
  EXPECT_EQ(*long_list, build(false, 1));
}

TEST(TableDatWrite, KeywordRecordFailuresNameTheRecord) {
  // A record whose description and values are out of step cannot be written.
  record::TableRecord bad;
  record::RecordDescField field;
  field.name = "k";
  field.data_type = DataType::Int;
  bad.desc.fields.push_back(field);
  bad.values.push_back(RecordValue("not a number"));
  Writer scratch;
  auto why = record::write_table_record(scratch, bad);
  ASSERT_FALSE(why);

  struct Case {
    const char* prefix;
    void (*spoil)(TableDesc&, const record::TableRecord&);
  };
  const Case cases[] = {
      {"write table keyword record",
       [](TableDesc& d, const record::TableRecord& r) { d.keywords = r; }},
      {"write private keyword record",
       [](TableDesc& d, const record::TableRecord& r) { d.private_keywords = r; }},
      {"write column keyword record",
       [](TableDesc& d, const record::TableRecord& r) { d.columns[3].keywords = r; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    TableDesc desc = make_desc();
    c.spoil(desc, bad);
    auto r = build_table_dat_with_seq_count(false, 1, desc, make_dms(), kSeqs, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(c.prefix) + ": " + why.error().message());
  }
}

TEST(TableDatWrite, IsmBlobBytes) {
  EXPECT_EQ(testing::hex(ism_blob("ab")),
            "be be be be 00 00 00 15 00 00 00 03 49 53 4d 00 00 00 03 00 00 00 02 61 62");
}

// A rewrite passes raw blobs on unchanged and encodes parsed ones again.
TEST(TableDatWrite, RewriteKeepsBlobs) {
  RawTableDat raw;
  raw.dms[1].blob = testing::bytes({1, 2, 3, 0xff});  // not even an ISM object
  auto first = parse_table_dat(raw.write());
  ASSERT_TRUE(first) << first.error().message();
  const std::vector<DmBlob> blobs = dm_blobs(first->column_set);
  EXPECT_EQ(blobs, raw.dms);
  auto again =
      build_table_dat_with_seq_count(first->big_endian, first->nrow, first->desc, blobs,
                                     first->column_set.column_seqs(), first->column_set.seq_count);
  ASSERT_TRUE(again) << again.error();
  auto second = parse_table_dat(*again);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_NE(second->column_set.data_managers[1].raw_blob(), nullptr);
  EXPECT_EQ(*second->column_set.data_managers[1].raw_blob(), raw.dms[1].blob);
  EXPECT_EQ(*second, *first);
}

// ---------------------------------------------------------------------------
// Reading the forms other writers produce

TEST(TableDatRead, OtherForms) {
  struct Case {
    const char* what;
    RawTableDat raw;
    std::uint64_t nrow;
    std::int32_t cs_version;
    std::uint64_t cs_nrow;
    std::array<std::int32_t, 2> extra;
  };
  RawTableDat v3;
  v3.version = 3;
  v3.nrow = kU32Max + 2;
  v3.cs_word = -3;
  v3.cs_nrow = kU32Max + 3;
  RawTableDat old_form;
  old_form.cs_word = 5;
  RawTableDat minus_one;
  minus_one.cs_word = -1;
  minus_one.cs_nrow = 9;
  RawTableDat minus_four;
  minus_four.cs_word = -4;
  minus_four.cs_nrow = 8;
  const Case cases[] = {
      {"table v3, column set -3", v3, kU32Max + 2, 3, kU32Max + 3, {11, -12}},
      {"old-form column set", old_form, 3, 1, 5, {0, 0}},
      {"column set -1", minus_one, 3, 1, 9, {0, 0}},
      {"column set -4", minus_four, 3, 4, 8, {11, -12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = parse_table_dat(c.raw.write());
    ASSERT_TRUE(t) << t.error().message();
    TableDat expected = expected_table_dat(false, c.nrow);
    expected.version = c.raw.version;
    expected.column_set.version = c.cs_version;
    expected.column_set.nrow = c.cs_nrow;
    expected.column_set.extra_words = c.extra;
    EXPECT_EQ(*t, expected);
  }
}

TEST(TableDatRead, ShapeByteAndIPositionVersions) {
  RawTableDat no_shape;
  no_shape.shape_byte = 0;
  auto t = parse_table_dat(no_shape.write());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->column_set.columns[1].shape, std::nullopt);
  EXPECT_EQ(t->column_set.columns[3].shape, std::nullopt);

  RawTableDat wide;
  wide.shape_byte = 3;  // only the lowest bit counts
  wide.iposition_version = 2;
  t = parse_table_dat(wide.write());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->column_set.columns[1].shape, (std::vector<std::int64_t>{4, 2}));
  // Earlier writers of ours flagged an empty shape as present.
  EXPECT_EQ(t->column_set.columns[3].shape, std::vector<std::int64_t>{});
}

TEST(TableDatRead, IgnoresTrailingBytes) {
  std::vector<std::byte> bytes = build(false, 4);
  bytes.insert(bytes.end(), {std::byte{0xbe}, std::byte{0}, std::byte{7}});
  auto t = parse_table_dat(bytes);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, expected_table_dat(false, 4));
}

TEST(TableDatRead, Errors) {
  struct Case {
    const char* what;
    RawTableDat raw;
    TableDatError::Kind kind;
    std::string message;  // empty: only the kind is checked
  };
  RawTableDat root, quoted_root, v1, v4, flag2, class1, ssm_type, block_type, dm_count;
  root.root = "Tabel";
  quoted_root.root = "T\"a\\b\n";
  v1.version = 1;
  v4.version = 4;
  flag2.flag = 2;
  class1.class_version = 1;
  ssm_type.dms[0].blob = ism_blob("x");
  {
    Writer w;
    w.put_magic();
    w.put_object_start("SSM", 2);
    w.put_string("n");
    w.put_object_start("Blocks", 1);
    w.put_u32(0);
    w.put_object_end();
    w.put_object_end();
    block_type.dms[0].blob = std::move(w).take();
  }
  dm_count.dm_count = 0xffffffffu;
  const Case cases[] = {
      {"root type", root, TableDatError::Kind::RootType,
       R"(table.dat root object has type "Tabel", expected "Table")"},
      {"quoted root type", quoted_root, TableDatError::Kind::RootType,
       R"(table.dat root object has type "T\"a\\b\n", expected "Table")"},
      {"version 1", v1, TableDatError::Kind::UnsupportedVersion,
       "unsupported table.dat version 1 (supported up to 3)"},
      {"version 4", v4, TableDatError::Kind::UnsupportedVersion,
       "unsupported table.dat version 4 (supported up to 3)"},
      {"flag 2", flag2, TableDatError::Kind::BadEndianFlag,
       "invalid endianness flag 2 in table.dat (expected 0 or 1)"},
      {"class version 1", class1, TableDatError::Kind::ColumnClassVersion,
       "unsupported PlainColumn class version 1"},
      {"blob type", ssm_type, TableDatError::Kind::BlobType,
       R"(data-manager blob has type "ISM", expected "SSM" for "StandardStMan")"},
      {"block type", block_type, TableDatError::Kind::UnexpectedObject,
       R"(unexpected object type "Blocks", expected "Block")"},
      {"data-manager count", dm_count, TableDatError::Kind::ObjectStream, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = parse_table_dat(c.raw.write());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(t.error().message(), c.message);
    }
  }
}

TEST(TableDatRead, LowerLayerMessagesShowUnchanged) {
  std::vector<std::byte> magic = build(false, 1);
  magic[3] = std::byte{0};
  auto t = parse_table_dat(magic);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), TableDatError::Kind::ObjectStream);
  EXPECT_EQ(t.error().message(), objstream::ObjectStreamError::bad_magic(0, 0xbebebe00).message());

  // "TableDesc" renamed in place: the description's own error.
  std::vector<std::byte> desc = build(false, 1);
  const std::size_t at = 29 + 4 + 10 + 4 + 4;  // type string, desc length, name length
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(desc.data() + at), 9), "TableDesc");
  desc[at + 8] = std::byte{'k'};
  t = parse_table_dat(desc);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), TableDatError::Kind::Desc);
  EXPECT_EQ(t.error().message(), R"(unexpected object type "TableDesk", expected "TableDesc")");
}

// The texts that opening a table adds to the reader's messages.
TEST(TableDatError, OpenFailureTexts) {
  EXPECT_EQ(TableDatError::file(SysError::from_errno(ENOENT)).message(),
            "No such file or directory");
  EXPECT_EQ(TableDatError::storage("table.f0: bad bucket").message(),
            "storage error: table.f0: bad bucket");
}

TEST(TableDatRead, EveryTruncationFails) {
  const std::vector<std::byte> bytes = build(false, 12);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto t = parse_table_dat(std::span(bytes).first(n));
    ASSERT_FALSE(t) << "length " << n;
  }
}

// ---------------------------------------------------------------------------
// Finding a column inside its data manager

TEST(ColumnSetLookup, SequenceNumbersAndIndexes) {
  ColumnSet cs;
  cs.data_managers = {{"StandardStMan", 0, StandardStMan{}}, {"IncrementalStMan", 1, RawBlob{}}};
  cs.columns = {{"A", 0, {}}, {"B", 1, {}}, {"C", 0, {}}, {"D", 0, {}}, {"E", 7, {}}};
  struct Case {
    std::size_t column;
    const DataManager* dm;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {
      {0, &cs.data_managers[0], 0},
      {1, &cs.data_managers[1], 0},
      {2, &cs.data_managers[0], 1},
      {3, &cs.data_managers[0], 2},
      {4, nullptr, 0},  // no manager has sequence 7
      {5, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(cs.data_manager_of(c.column), c.dm);
    EXPECT_EQ(cs.index_in_data_manager(c.column), c.index);
  }
  EXPECT_EQ(cs.column_seqs(), (std::vector<std::uint32_t>{0, 1, 0, 0, 7}));
}

// ---------------------------------------------------------------------------
// Tables that other software wrote

std::vector<fs::path> corpus_table_dats() {
  std::vector<fs::path> out;
  for (const fs::path& dir : testing::corpus_tables()) out.push_back(dir / kTableDatFile);
  return out;
}

// A keyword record as the record layer writes it back.
record::TableRecord restreamed(const record::TableRecord& rec) {
  Writer w;
  EXPECT_TRUE(record::write_table_record(w, rec));
  const std::vector<std::byte> bytes = std::move(w).take();
  objstream::Reader r(bytes);
  auto back = record::read_table_record(r);
  EXPECT_TRUE(back);
  return back ? std::move(back).value() : record::TableRecord{};
}

// What parsing a rewrite of `t` gives: Table version 2, a version-2 column
// set holding the table's row count, array entries carrying the
// description's shape when it is fixed, keyword records in the record
// writer's form.
// Whether a column set keeps the former name of a column renamed by its
// writer, which a rewrite replaces by the description's.
bool renamed_columns(const TableDat& t) {
  for (std::size_t i = 0; i < t.column_set.columns.size() && i < t.desc.columns.size(); ++i)
    if (t.column_set.columns[i].name != t.desc.columns[i].name) return true;
  return false;
}

// Whether a table.dat holds arrays as objects named "Array" alone, as an
// older writer stored them (later writers name the element type).
bool older_array_form(std::span<const std::byte> bytes) {
  static constexpr char kName[] = {0, 0, 0, 5, 'A', 'r', 'r', 'a', 'y', 0, 0, 0, 3};
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  return std::search(p, p + bytes.size(), std::begin(kName), std::end(kName)) != p + bytes.size();
}

TableDat as_rewritten(TableDat t) {
  t.table_type = "PlainTable";
  t.version = 2;
  ColumnSet& cs = t.column_set;
  cs.version = 2;
  cs.nrow = t.nrow;
  cs.extra_words = {0, 0};
  t.desc.keywords = restreamed(t.desc.keywords);
  t.desc.private_keywords = restreamed(t.desc.private_keywords);
  for (std::size_t i = 0; i < t.desc.columns.size(); ++i) {
    ColumnDesc& col = t.desc.columns[i];
    col.keywords = restreamed(col.keywords);
    const bool fixed = col.kind.is_array() && col.shape && !col.shape->empty();
    cs.columns[i].shape = fixed ? col.shape : std::nullopt;
  }
  return t;
}

TEST(TableDatCorpus, EveryTableParsesAndRebuilds) {
  const std::vector<fs::path> files = corpus_table_dats();
  if (files.empty()) GTEST_SKIP() << "no corpus beside the project";
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.string());
    const std::vector<std::byte> bytes = testing::bytes(testing::read_file(path));
    auto t = parse_table_dat(bytes);
    ASSERT_TRUE(t) << t.error().message();
    const ColumnSet& cs = t->column_set;
    EXPECT_EQ(cs.columns.size(), t->desc.columns.size());
    // A column renamed by its writer keeps its former name in the column
    // set (LOFAR's "_OBSOLETE_" columns); columns are bound by position.
    bool renamed = false;
    for (std::size_t i = 0; i < cs.columns.size(); ++i) {
      EXPECT_NE(cs.data_manager_of(i), nullptr) << cs.columns[i].name;
      if (cs.columns[i].name != t->desc.columns[i].name) {
        renamed = true;
        EXPECT_TRUE(t->desc.columns[i].name.ends_with(cs.columns[i].name))
            << cs.columns[i].name << " / " << t->desc.columns[i].name;
      }
    }
    for (const DataManager& dm : cs.data_managers) {
      if (dm.type_name != "StandardStMan") continue;
      const StandardStMan* ssm = dm.standard_stman();
      ASSERT_NE(ssm, nullptr);
      // Real files carry one offset per column bound to the manager.
      const std::vector<std::uint32_t> seqs = cs.column_seqs();
      const auto bound = static_cast<std::size_t>(std::count(seqs.begin(), seqs.end(), dm.seq));
      EXPECT_EQ(ssm->column_offsets.size(), bound) << dm.seq;
    }

    auto rebuilt = build_table_dat_with_seq_count(t->big_endian, t->nrow, t->desc, dm_blobs(cs),
                                                  cs.column_seqs(), cs.seq_count);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    // Every real file is in the forms the writer writes, but for the former
    // names of renamed columns, which the writer replaces by the current
    // ones, and an older writer's arrays.
    if (!renamed && !older_array_form(bytes)) EXPECT_EQ(*rebuilt, bytes);
    auto again = parse_table_dat(*rebuilt);
    ASSERT_TRUE(again) << again.error().message();
    TableDat expected = as_rewritten(*t);
    for (std::size_t i = 0; i < expected.column_set.columns.size(); ++i)
      expected.column_set.columns[i].name = expected.desc.columns[i].name;
    EXPECT_EQ(*again, expected);

    // Once in the writer's forms, a rewrite gives the same bytes.
    const ColumnSet& cs2 = again->column_set;
    auto twice = build_table_dat_with_seq_count(again->big_endian, again->nrow, again->desc,
                                                dm_blobs(cs2), cs2.column_seqs(), cs2.seq_count);
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(*twice, *rebuilt);
  }
}

// The table.dat files of the image corpus beside the table corpus.
std::vector<fs::path> image_corpus_table_dats() {
  std::vector<fs::path> out;
  const auto dir = testing::corpus_dir();
  if (!dir) return out;
  const fs::path images = dir->parent_path() / "image-corpus";
  if (!fs::is_directory(images)) return out;
  for (const auto& e : fs::recursive_directory_iterator(images))
    if (e.is_regular_file() && e.path().filename() == kTableDatFile) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// `rec` built again from its values (and field comments), the way records
// reach the writer from Python dicts, JSON text and the module's own
// builders: no declared shapes, field descriptions that follow the values,
// record type 0.
record::TableRecord rebuilt_from_values(const record::TableRecord& rec) {
  record::TableRecord out;
  for (std::size_t i = 0; i < rec.values.size(); ++i) {
    const RecordValue& v = rec.values[i];
    const std::string& name = rec.desc.fields[i].name;
    if (const record::TableRecord* nested = v.record())
      out.set(name, RecordValue(rebuilt_from_values(*nested)));
    else
      out.set(name, v);
    out.desc.fields.back().comment = rec.desc.fields[i].comment;
  }
  return out;
}

// A column description as the module builds one from a descriptor dict:
// scalar columns without a dimension count, array columns without a fixed
// shape holding none.
ColumnDesc rebuilt_column(const ColumnDesc& c, bool empty_shape) {
  ColumnDesc out = c;
  out.keywords = rebuilt_from_values(c.keywords);
  if (!c.kind.is_array()) out.ndim = -1;
  if (c.kind.is_array() && (!c.shape || c.shape->empty()))
    out.shape = empty_shape ? std::optional(std::vector<std::int64_t>{}) : std::nullopt;
  return out;
}

std::size_t first_difference(std::span<const std::byte> a, std::span<const std::byte> b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                  a.begin());
}

// Every table.dat that other software wrote, its description built again the
// way the module builds descriptions, is written byte for byte as it is:
// scalar columns with 0 dimensions, array columns with and without a fixed
// shape and their column-set entries, arrays in records named by their
// element type, nested records as whole objects, record type 1, array fields
// of any shape.
TEST(TableDatCorpus, ModuleBuiltDescriptionsAreWrittenAsRealWritersWriteThem) {
  std::vector<fs::path> files = corpus_table_dats();
  for (const fs::path& f : image_corpus_table_dats()) files.push_back(f);
  if (files.empty()) GTEST_SKIP() << "no corpus beside the project";
  for (bool empty_shape : {false, true}) {
    for (const fs::path& path : files) {
      SCOPED_TRACE(path.string() + (empty_shape ? " (empty shapes)" : ""));
      const std::vector<std::byte> bytes = testing::bytes(testing::read_file(path));
      auto t = parse_table_dat(bytes);
      ASSERT_TRUE(t) << t.error().message();
      TableDesc desc = t->desc;
      desc.keywords = rebuilt_from_values(desc.keywords);
      desc.private_keywords = rebuilt_from_values(desc.private_keywords);
      for (ColumnDesc& c : desc.columns) c = rebuilt_column(c, empty_shape);
      const ColumnSet& cs = t->column_set;
      auto written = build_table_dat_with_seq_count(t->big_endian, t->nrow, desc, dm_blobs(cs),
                                                    cs.column_seqs(), cs.seq_count);
      ASSERT_TRUE(written) << written.error();
      if (older_array_form(bytes) || renamed_columns(*t)) continue;
      EXPECT_EQ(written->size(), bytes.size());
      EXPECT_EQ(first_difference(*written, bytes), std::min(written->size(), bytes.size()));
    }
  }
}

}  // namespace
}  // namespace tessaryl::table
