/*
 * These tests grow the row count of a StandardStMan data file in place and check the resulting
 * bytes, index, header and cells. The fixture's usual path is create, which writes a table and
 * keeps the manager's blob, then grow, which calls ssm_grow on the files, then open for the raw
 * layout or read_table for whole columns. The directory, the column list and the blob are shared
 * fixture state, and a test may alter them between create and grow to present a layout that must
 * be refused. The last tests call put_ssm_default and read_at directly, without a table.
 */
#include "core/writable/ssm/ssm_grow.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/encode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/ssm/ssm_format.hpp"
#include "core/table/table.hpp"
#include "core/writable/create_table.hpp"
#include "core/writable/nrow_patch.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::grow {
namespace {

namespace fs = std::filesystem;
using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using Bytes = std::vector<std::byte>;
using Shape = std::vector<std::int64_t>;
using Values = std::vector<std::vector<RecordValue>>;

// The default passed here is what new rows must read as after a growth. A maxlen of 0 stands for
// no maximum length, which matters for a String column whose default is long.
ColumnDesc scalar(std::string name, DataType t, RecordValue def, std::int32_t maxlen = 0) {
  ColumnDesc c;
  c.name = std::move(name);
  c.dm_type = "StandardStMan";
  c.data_type = t;
  c.kind = ColumnKind::scalar(std::move(def));
  c.maxlen = maxlen;
  return c;
}

// `shape` in file order (first axis fastest); Direct sets the option.
ColumnDesc array(std::string name, DataType t, std::optional<Shape> shape, bool direct = false) {
  ColumnDesc c;
  c.name = std::move(name);
  c.dm_type = "StandardStMan";
  c.data_type = t;
  c.kind = ColumnKind::array();
  if (shape) c.ndim = static_cast<std::int32_t>(shape->size());
  c.shape = std::move(shape);
  c.option = direct ? 5 : 0;  // Direct | FixedShape
  return c;
}

// The braces select the vector's range constructor, since two pointers cannot form a list of
// std::byte. An empty string gives an empty vector.
Bytes bytes_of(const std::string& s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

// The false argument selects big-endian, whatever the byte order of the file under test. There is
// no bounds check, so at + 4 must not exceed b.size().
std::int32_t be_i32(const Bytes& b, std::size_t at) {
  return objstream::load<std::int32_t>(b.data() + at, false);
}

// grow takes its column layout from cols and blob rather than from table.dat, so both must
// describe the file in dir before it is called. create fills them; the big-endian test sets them
// by hand.
class SsmGrow : public ::testing::Test {
 public:
  tessaryl::testing::TempDir tmp;
  // Initialised from tmp, so it must stay declared after it. A test may point it at a subdirectory
  // to start over with fresh files.
  fs::path dir = tmp.path();  // the table directory
  std::vector<ColumnDesc> cols;
  columnset::StandardStMan blob;

  fs::path data_path() const { return dir / "table.f0"; }
  fs::path array_path() const { return dir / "table.f0i"; }
  std::string read(const fs::path& p) const { return tessaryl::testing::read_file(p); }
  void write(const fs::path& p, const Bytes& b) {
    tessaryl::testing::write_file(p, {reinterpret_cast<const char*>(b.data()), b.size()});
  }

  // Writes a table of `columns` (one StandardStMan manager) through
  // create_table and keeps the manager's blob.
  void create(std::vector<ColumnDesc> columns, const Values& values) {
    // An ASSERT that fails here returns from create alone, not from the calling test, so the test
    // body would go on with an unset blob.
    cols = std::move(columns);
    tabledesc::TableDesc desc;
    desc.name = "T";
    desc.columns = cols;
    auto r = table::create_table(dir, desc, values);
    ASSERT_TRUE(r) << r.error().message();
    auto t = table::Table::open(dir, true);
    ASSERT_TRUE(t) << t.error().message();
    // dms refers into t, which is destroyed when create returns, so the manager's blob is copied
    // out. Exactly one manager is required because grow passes manager number 0.
    const auto& dms = t->table_dat().column_set.data_managers;
    ASSERT_EQ(dms.size(), 1u);
    ASSERT_NE(dms[0].standard_stman(), nullptr);
    blob = *dms[0].standard_stman();
  }

  // The result has three outcomes: an error, true when the growth is possible or done, and false
  // when the layout is refused. Tests therefore check both r and *r. Rows from..to-1 are the new
  // ones.
  Result<bool, std::string> grow(std::uint64_t from, std::uint64_t to, bool check_only = false,
                                 bool be = false) {
    return ssm_grow(dir, 0, be, blob, cols, from, to, check_only);
  }

  // Throws instead of using ASSERT, which needs a function returning void. Callers that keep a
  // reference to the header or an index must hold the returned file in a variable, or the
  // reference dangles.
  ssm::StandardStManFile open(bool be = false) {
    auto f = ssm::StandardStManFile::open(dir, 0, be);
    if (!f) throw std::runtime_error(f.error().message());
    return std::move(f).value();
  }

  // Patches table.dat to `nrow` rows and reads every column back whole.
  Values read_table(std::uint64_t nrow) {
    // The row count in table.dat has to be raised first, so that the table opened next accepts
    // reads up to nrow. The result is indexed by column, then by row.
    auto p = patch_table_dat_nrow(dir, nrow);
    if (!p) throw std::runtime_error(p.error());
    auto t = table::Table::open(dir, true);
    if (!t) throw std::runtime_error(t.error().message());
    Values out;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      auto v = t->getcol(c, 0, nrow);
      if (!v) throw std::runtime_error(v.error().message());
      out.push_back(std::move(v).value());
    }
    return out;
  }
};

// An unchanged inode number shows that the data file was extended in place and not replaced by a
// new file under the same name. If stat fails, the test is marked failed and 0 comes back.
ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

// Int, Bool, Double, short String, Direct Float [2] and Direct Bool [3].
std::vector<ColumnDesc> mixed_columns() {
  // The mix covers whole-byte cells, single bits and Direct arrays whose cells are 3 bits wide, so
  // cells of neighbouring rows share bytes. No column is an indirect array, hence no array file is
  // expected for this table.
  return {scalar("i", DataType::Int, std::int32_t{7}),
          scalar("b", DataType::Bool, true),
          scalar("d", DataType::Double, 2.5),
          scalar("s", DataType::String, std::string("dflt")),
          array("f", DataType::Float, Shape{2}, true),
          array("bb", DataType::Bool, Shape{3}, true)};
}

// Values are stored by column, then row, in the order of mixed_columns. Row 4, for example, holds
// 13, false, 2.0, "r4", {4, -1} and {true, true, true}. With nrow 0 the six columns are still
// present, each empty.
Values mixed_values(std::uint64_t nrow) {
  Values v(6);
  for (std::uint64_t r = 0; r < nrow; ++r) {
    const auto i = static_cast<std::int32_t>(r);
    v[0].emplace_back(i * 3 + 1);
    v[1].emplace_back(r % 3 == 0);
    v[2].emplace_back(0.5 * i);
    v[3].emplace_back(std::string("r") + std::to_string(r));
    v[4].emplace_back(ArrayValue{{2}, ArrayData(std::vector<float>{float(i), -1.f})});
    v[5].emplace_back(ArrayValue{{3}, ArrayData(std::vector<bool>{true, r % 2 == 0, true})});
  }
  return v;
}

// The new rows' cells as the table reads them.
std::vector<RecordValue> mixed_defaults() {
  // Scalars take the defaults declared in mixed_columns, while Direct arrays, which declare none,
  // read as zeros or false.
  return {std::int32_t{7},
          true,
          2.5,
          std::string("dflt"),
          ArrayValue{{2}, ArrayData(std::vector<float>{0, 0})},
          ArrayValue{{3}, ArrayData(std::vector<bool>{false, false, false})}};
}

// The Part's figure: 40 rows (buckets of 32) grown to 100.
TEST_F(SsmGrow, FillsTheLastBucketAndAppendsBuckets) {
  create(mixed_columns(), mixed_values(40));
  const ino_t before = inode(data_path());
  // Copied by value, because the file object returned by open is gone at the end of this statement
  // and the growth changes the header on disk.
  const ssm::SsmHeader old = open().header();
  ASSERT_EQ(old.nr_buckets, 3u);  // data 0, 1; index 2

  auto r = grow(40, 100);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);

  EXPECT_EQ(inode(data_path()), before);
  const auto f = open();
  const ssm::SsmHeader& h = f.header();
  ASSERT_EQ(f.indexes().size(), 1u);
  // Before the growth the entries end at rows 31 and 39. Rows 40 to 63 fill the free part of
  // bucket 1, so its entry moves to 63; rows 64 to 95 and 96 to 99 need two more buckets. Those
  // get numbers 3 and 4, as 2 is the index bucket.
  EXPECT_EQ(f.indexes()[0].last_rows, (tessaryl::HugeVector<std::uint64_t>{31, 63, 95, 99}));
  EXPECT_EQ(f.indexes()[0].bucket_numbers, (tessaryl::HugeVector<std::uint32_t>{0, 1, 3, 4}));
  EXPECT_EQ(h.bucket_size, old.bucket_size);
  EXPECT_EQ(h.nr_buckets, 5u);
  EXPECT_EQ(h.first_idx_bucket, 2);  // the old index bucket, reused
  EXPECT_EQ(h.nr_idx_buckets, 1u);
  EXPECT_EQ(h.idx_bucket_offset, 8);
  EXPECT_EQ(fs::file_size(data_path()),
            ssm::kHeaderArea + std::uint64_t{h.nr_buckets} * h.bucket_size);

  const Values old_values = mixed_values(40);
  const Values got = read_table(100);
  const auto defaults = mixed_defaults();
  for (std::size_t c = 0; c < cols.size(); ++c) {
    SCOPED_TRACE(cols[c].name);
    ASSERT_EQ(got[c].size(), 100u);
    // Checking each row on both sides of 40 also catches a default written over an old cell, which
    // matters most for the Bool columns in the shared bucket 1.
    for (std::uint64_t row = 0; row < 100; ++row)
      ASSERT_EQ(got[c][row], row < 40 ? old_values[c][row] : defaults[c]) << "row " << row;
  }
}

TEST_F(SsmGrow, FullLastBucketAppendsOneBucket) {
  // 64 rows fill two buckets of 32 exactly, so there is no free slot left and row 64 must open
  // bucket 3, after index bucket 2.
  create(mixed_columns(), mixed_values(64));
  const std::string before = read(data_path());
  const std::uint32_t bs = open().header().bucket_size;

  auto r = grow(64, 65);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const auto f = open();
  EXPECT_EQ(f.indexes()[0].last_rows, (tessaryl::HugeVector<std::uint64_t>{31, 63, 64}));
  EXPECT_EQ(f.indexes()[0].bucket_numbers, (tessaryl::HugeVector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(f.header().nr_buckets, 4u);
  // Both data buckets are untouched.
  EXPECT_EQ(read(data_path()).substr(512, 2 * bs), before.substr(512, 2 * bs));
  const Values got = read_table(65);
  for (std::size_t c = 0; c < cols.size(); ++c) EXPECT_EQ(got[c][64], mixed_defaults()[c]);
}

TEST_F(SsmGrow, EmptyFileGetsOneBucket) {
  create(mixed_columns(), mixed_values(0));
  ASSERT_EQ(open().header().nr_buckets, 1u);  // the index bucket alone

  // With no data bucket there is no last bucket to fill. The index keeps bucket 0 and the first
  // data bucket becomes number 1, holding rows 0 to 9.
  auto r = grow(0, 10);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const auto f = open();
  EXPECT_EQ(f.indexes()[0].last_rows, (tessaryl::HugeVector<std::uint64_t>{9}));
  EXPECT_EQ(f.indexes()[0].bucket_numbers, (tessaryl::HugeVector<std::uint32_t>{1}));
  EXPECT_EQ(f.header().first_idx_bucket, 0);
  const Values got = read_table(10);
  for (std::size_t c = 0; c < cols.size(); ++c)
    for (const RecordValue& v : got[c]) ASSERT_EQ(v, mixed_defaults()[c]) << cols[c].name;
}

// Rewrites the header (version `version`) and puts `stream` as the index in
// bucket `idx_bucket`, counting `nr_indices` objects.
void rewrite_index(const fs::path& path, std::uint32_t version, std::uint32_t nr_indices,
                   std::optional<Bytes> stream) {
  // The whole file is edited in memory and written back once. The header is parsed as
  // little-endian, so this helper suits only files of that byte order.
  Bytes file = bytes_of(tessaryl::testing::read_file(path));
  auto f = ssm::StandardStManFile::open(path.parent_path(), 0, false);
  ASSERT_TRUE(f);
  ssm::SsmHeader h = f->header();
  h.version = version;
  if (stream) {
    // The 512-byte header area comes before bucket 0, and the first 8 bytes of an index bucket are
    // its link words, so the stream starts after both. The size check below keeps it from running
    // into the next bucket.
    const std::size_t at = 512 + std::size_t{h.bucket_size} * h.first_idx_bucket + 8;
    ASSERT_LE(stream->size(), h.bucket_size - 8u);
    std::copy(stream->begin(), stream->end(), file.begin() + at);
    h.index_length = static_cast<std::uint32_t>(stream->size());
    h.nr_indices = nr_indices;
  }
  Bytes head = ssm::encode_ssm_header(h);
  // The full header area is cleared before the new header goes in, so that no bytes of the former
  // one remain behind an encoding shorter than 512 bytes.
  std::fill(file.begin(), file.begin() + 512, std::byte{0});
  std::copy(head.begin(), head.end(), file.begin());
  tessaryl::testing::write_file(path, {reinterpret_cast<const char*>(file.data()), file.size()});
}

TEST_F(SsmGrow, RefusesLayoutsItCannotExtend) {
  // setup runs after create and breaks one property of an otherwise growable 40-row table. The
  // default row counts match that table, so a refusal comes from the altered property; three cases
  // change the counts instead.
  struct Case {
    const char* name;
    std::function<void(SsmGrow&)> setup;
    std::uint64_t from = 40, to = 100;
  };
  // The index ends at row 39, so both 39 and 41 disagree with it as the old row count. In the slot
  // case the Int column begins 4 bytes before the bucket's end, which leaves room for one row
  // instead of 32. Dropping a column leaves five descriptions against six offsets.
  const Case cases[] = {
      {"two indexes",
       [](SsmGrow& t) {
         // Each index describes 32 rows per bucket, 6 columns, and the two buckets ending at rows
         // 31 and 39. Storing the same stream twice gives a readable file with two indexes.
         Bytes one = ssm::encode_ssm_index(false, 32, 6, std::vector<std::uint64_t>{31, 39},
                                           std::vector<std::uint32_t>{0, 1});
         Bytes two = one;
         two.insert(two.end(), one.begin(), one.end());
         rewrite_index(t.data_path(), 3, 2, two);
         ASSERT_EQ(t.open().indexes().size(), 2u);
       }},
      {"column on index 1", [](SsmGrow& t) { t.blob.column_index[1] = 1; }},
      {"version-1 header",
       [](SsmGrow& t) {
         rewrite_index(t.data_path(), 1, 1, std::nullopt);
         ASSERT_EQ(t.open().header().version, 1u);
       }},
      {"row count below the index", [](SsmGrow&) {}, 39, 100},
      {"row count above the index", [](SsmGrow&) {}, 41, 100},
      {"fewer rows than before", [](SsmGrow&) {}, 40, 39},
      {"long String default without maximum length",
       [](SsmGrow& t) { t.cols[3] = scalar("s", DataType::String, std::string("nine byte")); }},
      {"record column", [](SsmGrow& t) { t.cols[0].kind = ColumnKind::record(); }},
      {"String array column",
       [](SsmGrow& t) { t.cols[4] = array("f", DataType::String, Shape{2}); }},
      {"slot past the bucket",
       [](SsmGrow& t) { t.blob.column_offsets[0] = t.open().header().bucket_size - 4; }},
      {"offsets and columns disagree", [](SsmGrow& t) { t.cols.pop_back(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's altered files from reaching the next.
    dir = tmp.path() / std::to_string(n++);
    create(mixed_columns(), mixed_values(40));
    c.setup(*this);
    // Taken after setup, since some cases rewrite the file themselves.
    const std::string before = read(data_path());
    // A refusal is a successful result holding false. The check-only call has to agree with the
    // real one, so a caller can ask first, and neither may leave a trace on disk.
    for (bool check_only : {true, false}) {
      auto r = grow(c.from, c.to, check_only);
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(*r);
    }
    EXPECT_EQ(read(data_path()), before);
    EXPECT_FALSE(fs::exists(array_path()));
  }
}

TEST_F(SsmGrow, CheckOnlyWritesNothing) {
  std::vector<ColumnDesc> columns = mixed_columns();
  // The indirect column brings an array file into being, so the test can show that neither file is
  // touched although the answer is true.
  columns.push_back(array("a", DataType::Double, Shape{3, 2}));
  Values values = mixed_values(40);
  values.emplace_back(40, RecordValue(ArrayValue{{2, 3}, ArrayData(std::vector<double>(6, 1))}));
  create(columns, values);
  const std::string data = read(data_path()), arrays = read(array_path());
  auto r = grow(40, 100, /*check_only=*/true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(data_path()), data);
  EXPECT_EQ(read(array_path()), arrays);
}

// Indirect arrays: a fixed shape gives one record per new row, no shape the
// reference 0.
TEST_F(SsmGrow, IndirectArrays) {
  create(
      {array("a", DataType::Double, Shape{3, 2}), array("n", DataType::Int, std::nullopt)},
      {Values::value_type(40, ArrayValue{{2, 3}, ArrayData(std::vector<double>{1, 2, 3, 4, 5, 6})}),
       Values::value_type(40, ArrayValue{{4}, ArrayData(std::vector<std::int32_t>{1, 2, 3, 4})})});
  const std::string before = read(array_path());

  auto r = grow(40, 45);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);

  const Bytes arrays = bytes_of(read(array_path()));
  // A record is a 4-byte dimension count, two 4-byte dimensions and six doubles, 60 bytes in all.
  constexpr std::size_t kRecord = 4 + 2 * 4 + 6 * 8;
  ASSERT_EQ(arrays.size(), before.size() + 5 * kRecord);
  // Bytes 4 to 11 of the array file hold its length, which must move with the appended records.
  EXPECT_EQ(objstream::load<std::uint64_t>(arrays.data() + 4, true), arrays.size());
  const auto f = open();
  for (std::uint64_t row = 40; row < 45; ++row) {
    SCOPED_TRACE(row);
    auto a = f.cell_bytes(0, blob.column_offsets[0], row, 8);
    ASSERT_TRUE(a);
    const auto ref = objstream::load<std::uint64_t>(a->bytes.data(), true);
    // Records are appended in row order from the old end of the file, so row 44 refers to the old
    // size plus 240.
    EXPECT_EQ(ref, before.size() + (row - 40) * kRecord);
    Bytes rec(arrays.begin() + ref, arrays.begin() + ref + kRecord);
    // Starts as zeros, which are the expected array data; only the dimension count and the
    // dimensions are stored. They are 3, 2 in file order, whereas the ArrayValue read back has the
    // reversed shape {2, 3}.
    Bytes want(kRecord);
    objstream::store<std::uint32_t>(want.data(), 2, true);
    objstream::store<std::uint32_t>(want.data() + 4, 3, true);
    objstream::store<std::uint32_t>(want.data() + 8, 2, true);
    EXPECT_EQ(rec, want);
    auto n = f.cell_bytes(0, blob.column_offsets[1], row, 8);
    ASSERT_TRUE(n);
    EXPECT_EQ(objstream::load<std::uint64_t>(n->bytes.data(), true), 0u);
  }
  const Values got = read_table(45);
  EXPECT_EQ(got[0][44], RecordValue(ArrayValue{{2, 3}, ArrayData(std::vector<double>(6))}));
  EXPECT_EQ(got[0][39],
            RecordValue(ArrayValue{{2, 3}, ArrayData(std::vector<double>{1, 2, 3, 4, 5, 6})}));
}

// One index bucket grows to two: the old one is reused first, the new one
// comes after the new data buckets, and idx_bucket_offset becomes 0.
TEST_F(SsmGrow, IndexSpillsIntoASecondBucket) {
  create(
      {scalar("i", DataType::Int, std::int32_t{-3}), scalar("j", DataType::Int, std::int32_t{4})},
      {Values::value_type(40, std::int32_t{1}), Values::value_type(40, std::int32_t{2})});
  ASSERT_EQ(open().header().nr_idx_buckets, 1u);
  ASSERT_EQ(ssm_index_chain(open()), (std::vector<std::uint32_t>{2}));

  // 1280 rows at 32 per bucket give the 40 entries. Rows 40 to 63 go into old bucket 1, and the
  // remaining 1216 rows take 38 new buckets.
  auto r = grow(40, 1280);  // 40 entries
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const auto f = open();
  const ssm::SsmHeader& h = f.header();
  EXPECT_EQ(h.nr_idx_buckets, 2u);
  EXPECT_EQ(h.first_idx_bucket, 2);
  EXPECT_EQ(h.idx_bucket_offset, 0);
  // Data buckets 3..40 take rows 64..1279; the second index bucket is 41.
  EXPECT_EQ(h.nr_buckets, 42u);
  EXPECT_EQ(ssm_index_chain(f), (std::vector<std::uint32_t>{2, 41}));
  EXPECT_EQ(f.indexes()[0].last_rows.size(), 40u);
  EXPECT_EQ(f.indexes()[0].last_rows.back(), 1279u);
  const Values got = read_table(1280);
  EXPECT_EQ(got[0][39], RecordValue(std::int32_t{1}));
  EXPECT_EQ(got[0][40], RecordValue(std::int32_t{-3}));
  EXPECT_EQ(got[1][1279], RecordValue(std::int32_t{4}));
}

// A second growth keeps the index chain of the first (itself several
// buckets, the first one the old single bucket) and adds new index buckets
// after the new data buckets, written in runs; every link, the stream and
// every row read back.
TEST_F(SsmGrow, IndexChainOfSeveralBucketsGrowsAgain) {
  create(
      {scalar("i", DataType::Int, std::int32_t{-3}), scalar("j", DataType::Int, std::int32_t{4})},
      {Values::value_type(40, std::int32_t{1}), Values::value_type(40, std::int32_t{2})});
  // 6000 rows need 188 entries, and the last bucket is left half full with rows 5984 to 5999. The
  // second growth must therefore fill 16 rows before it appends.
  auto r = grow(40, 6000);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const std::vector<std::uint32_t> first_chain = ssm_index_chain(open());
  ASSERT_GE(first_chain.size(), 3u);
  r = grow(6000, 40000);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const auto f = open();
  const ssm::SsmHeader& h = f.header();
  const std::vector<std::uint32_t> chain = ssm_index_chain(f);
  ASSERT_EQ(chain.size(), h.nr_idx_buckets);
  ASSERT_GT(chain.size(), first_chain.size());
  // The old chain must be a prefix of the new one. The adjacency loop below starts one past the
  // first added bucket, because that bucket's predecessor is an old one elsewhere in the file.
  EXPECT_TRUE(std::equal(first_chain.begin(), first_chain.end(), chain.begin()));
  // The new index buckets follow the new data buckets, one after another,
  // and end the file.
  for (std::size_t j = first_chain.size() + 1; j < chain.size(); ++j)
    EXPECT_EQ(chain[j], chain[j - 1] + 1);
  EXPECT_EQ(chain.back() + 1, h.nr_buckets);
  // Both head words of every index bucket hold the next one's number
  // (big-endian, -1 in the last), as in the files of every other writer.
  const Bytes file = bytes_of(read(data_path()));
  for (std::size_t j = 0; j < chain.size(); ++j) {
    const std::size_t at = 512 + std::size_t{h.bucket_size} * chain[j];
    const std::int32_t next = j + 1 < chain.size() ? static_cast<std::int32_t>(chain[j + 1]) : -1;
    EXPECT_EQ(be_i32(file, at), next) << j;
    EXPECT_EQ(be_i32(file, at + 4), next) << j;
  }
  const ssm::SsmIndex& ix = f.indexes()[0];
  ASSERT_EQ(ix.last_rows.back(), 39999u);
  // No bucket may serve as both data and index; an overlap would let one overwrite the other.
  for (std::size_t e = 0; e < ix.bucket_numbers.size(); ++e) {
    EXPECT_EQ(std::count(chain.begin(), chain.end(), ix.bucket_numbers[e]), 0) << e;
  }
  const Values got = read_table(40000);
  for (std::uint64_t row = 0; row < 40000; ++row) {
    ASSERT_EQ(got[0][row], RecordValue(std::int32_t{row < 40 ? 1 : -3})) << row;
    ASSERT_EQ(got[1][row], RecordValue(std::int32_t{row < 40 ? 2 : 4})) << row;
  }
}

// Buckets of 256 KiB + 128 bytes: the 66 new buckets are written in runs of
// 32 (the first count above 8 MiB), 32 and 2; every row lands in its bucket.
TEST_F(SsmGrow, LargeGrowthIsWrittenInRuns) {
  create({array("w", DataType::Double, Shape{1024}, true),
          scalar("i", DataType::Int, std::int32_t{9})},
         {Values::value_type(40, ArrayValue{{1024}, ArrayData(std::vector<double>(1024, 1))}),
          Values::value_type(40, std::int32_t{1})});
  // Rows 64 to 2149 are 2086 rows, which take 66 buckets of 32. At 262272 bytes each, 31 buckets
  // stay below 8 MiB and 32 exceed it by 4096 bytes.
  auto r = grow(40, 2150);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  const auto f = open();
  EXPECT_EQ(f.header().nr_buckets, 3u + 66);
  EXPECT_EQ(fs::file_size(data_path()),
            ssm::kHeaderArea + std::uint64_t{f.header().nr_buckets} * f.header().bucket_size);
  const Values got = read_table(2150);
  for (std::uint64_t row = 0; row < 2150; ++row)
    ASSERT_EQ(got[1][row], RecordValue(std::int32_t{row < 40 ? 1 : 9})) << row;
  // Row 2099 lies in the second run, in new bucket number 63 counted from 0. The large array
  // column is sampled here, while the Int column is compared in full.
  EXPECT_EQ(got[0][2099], RecordValue(ArrayValue{{1024}, ArrayData(std::vector<double>(1024))}));
}

TEST_F(SsmGrow, IndexChainStopsAtACycle) {
  create({scalar("b", DataType::Bool, false)}, {Values::value_type(200, false)});
  auto f = open();
  // A bucket of 128 bytes holds the 200 rows; the index spans two buckets
  // after it.
  const std::vector<std::uint32_t> chain = ssm_index_chain(f);
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[0], 1u);
  EXPECT_EQ(chain.size(), f.header().nr_idx_buckets);
  // Point the last bucket's link back at the first.
  Bytes file = bytes_of(read(data_path()));
  const std::size_t last = 512 + std::size_t{f.header().bucket_size} * chain.back();
  // Only the second link word is altered. It replaces the end mark -1, so following the links
  // would go round without end.
  objstream::store<std::int32_t>(file.data() + last + 4, static_cast<std::int32_t>(chain[0]),
                                 false);
  // And claim more index buckets than there are.
  ssm::SsmHeader h = f.header();
  // With the count raised as well, neither the end mark nor nr_idx_buckets can end the walk, which
  // leaves the repeated bucket number. The expected chain is the same list as before the damage.
  h.nr_idx_buckets = 1000;
  const Bytes head = ssm::encode_ssm_header(h);
  std::copy(head.begin(), head.end(), file.begin());
  write(data_path(), file);
  EXPECT_EQ(ssm_index_chain(open()), chain);
}

// A big-endian file, built by hand: Int column i (row r holds r + 1) and an
// indirect Double [2] array column without arrays in the old rows.
TEST_F(SsmGrow, BigEndianFileGrowsBigEndian) {
  // The four bytes of this default all differ, so a value written in the wrong order would read as
  // 0x04030201 and fail the comparison.
  cols = {scalar("i", DataType::Int, std::int32_t{0x01020304}),
          array("a", DataType::Double, Shape{2})};
  blob.name = "SSM";
  // 32 Ints of 4 bytes fill bytes 0 to 127, and 32 array references of 8 bytes fill 128 to 383,
  // which gives the bucket size of 384.
  blob.column_offsets = {0, 128};
  blob.column_index = {0, 0};
  constexpr std::uint32_t bs = 384;
  ssm::SsmHeader h;
  h.big_endian = true;
  h.bucket_size = bs;
  h.nr_buckets = 3;
  h.nr_idx_buckets = 1;
  h.first_idx_bucket = 2;
  h.idx_bucket_offset = 8;
  h.nr_indices = 1;
  const Bytes index = ssm::encode_ssm_index(true, 32, 2, std::vector<std::uint64_t>{31, 39},
                                            std::vector<std::uint32_t>{0, 1});
  h.index_length = static_cast<std::uint32_t>(index.size());
  Bytes file = ssm::encode_ssm_header(h);
  // The added bytes are zero, so the old rows' array references are 0, meaning no array. Just the
  // Int cells and the index bucket have to be filled in.
  file.resize(512 + 3 * bs);
  for (std::uint32_t r = 0; r < 40; ++r)
    objstream::store<std::int32_t>(file.data() + 512 + (r / 32) * bs + (r % 32) * 4, r + 1, false);
  // Bucket 2 is the index bucket. Both link words are -1 as it is the last in its chain, and the
  // stream begins at byte 8, matching idx_bucket_offset.
  std::byte* ib = file.data() + 512 + 2 * bs;
  objstream::store<std::int32_t>(ib, -1, false);
  objstream::store<std::int32_t>(ib + 4, -1, false);
  std::copy(index.begin(), index.end(), ib + 8);
  write(data_path(), file);
  ASSERT_EQ(open(true).indexes()[0].last_rows.size(), 2u);

  auto r = grow(40, 100, false, /*be=*/true);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);

  const Bytes grown = bytes_of(read(data_path()));
  EXPECT_EQ(grown[29], std::byte{1});              // byte-order flag
  EXPECT_EQ(be_i32(grown, 34), 5);                 // nr_buckets
  EXPECT_EQ(be_i32(grown, 512 + 2 * bs + 4), -1);  // index link
  const auto f = open(true);
  EXPECT_EQ(f.indexes()[0].last_rows, (tessaryl::HugeVector<std::uint64_t>{31, 63, 95, 99}));
  for (std::uint64_t row = 0; row < 100; ++row) {
    auto c = f.cell_bytes(0, 0, row, 4);
    ASSERT_TRUE(c);
    ASSERT_EQ(objstream::load<std::int32_t>(c->bytes.data(), false),
              row < 40 ? std::int32_t(row + 1) : 0x01020304)
        << row;
    // There was no array file before, so the first record starts right after its 16-byte header.
    // Each record takes 4 + 4 + 16 = 24 bytes, which puts row 41's reference at 40.
    auto a = f.cell_bytes(0, 128, row, 8);
    ASSERT_TRUE(a);
    ASSERT_EQ(objstream::load<std::uint64_t>(a->bytes.data(), false),
              row < 40 ? 0 : 16 + (row - 40) * 24)
        << row;
  }
  const Bytes arrays = bytes_of(read(array_path()));
  ASSERT_EQ(arrays.size(), 16u + 60 * 24);
  EXPECT_EQ(objstream::load<std::uint64_t>(arrays.data() + 4, false), arrays.size());
  EXPECT_EQ(objstream::load<std::uint32_t>(arrays.data() + 16, false), 1u);  // ndim
  EXPECT_EQ(objstream::load<std::uint32_t>(arrays.data() + 20, false), 2u);  // dimension
}

TEST(SsmPutDefault, WritesOneCellInsideTheBucket) {
  // The bucket starts with every bit set, and changed lists the bytes that must differ afterwards.
  // An empty list means that the bucket stays as it was.
  struct Case {
    const char* name;
    SsmDefault def;
    std::uint32_t offset;
    std::uint64_t row;
    std::vector<std::pair<std::size_t, std::uint8_t>> changed;  // byte, new value
  };
  // For a bit, the byte is offset + row / 8 and the bit is row % 8: offset 2 and row 9 clear bit 1
  // of byte 3, giving 0xfd. For bytes, offset 4 and row 3 with a 2-byte value start at byte 10.
  // Bit 127 is already set, so that case shows just that the last bit is accepted.
  const Case cases[] = {
      {"bit cleared", SsmDefault::make_bit(false), 2, 9, {{3, 0xfd}}},
      {"bit set in the last byte", SsmDefault::make_bit(true), 15, 7, {}},
      {"bytes", SsmDefault::make_bytes({std::byte{1}, std::byte{2}}), 4, 3, {{10, 1}, {11, 2}}},
      {"no array",
       SsmDefault::no_array(),
       0,
       1,
       {{8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}}},
      // Bits 8 + 10 .. 8 + 14 = 18..22: bits 2..6 of byte 2.
      {"Direct bits", SsmDefault::direct_bits(5), 1, 2, {{2, 0x83}}},
      // Bits 8 + 18 .. 8 + 35 = 26..43: byte 3 from bit 2, byte 4 whole,
      // byte 5 up to bit 3.
      {"Direct bits over a whole byte",
       SsmDefault::direct_bits(18),
       1,
       1,
       {{3, 0x03}, {4, 0}, {5, 0xf0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bucket(16, std::byte{0xff});
    // The null pointer is the array file's writer. None of these defaults creates a record, so
    // none is needed.
    auto r = put_ssm_default(bucket, c.offset, c.row, c.def, nullptr, false);
    ASSERT_TRUE(r) << r.error();
    Bytes want(16, std::byte{0xff});
    for (auto [at, v] : c.changed) want[at] = std::byte{v};
    EXPECT_EQ(bucket, want);
  }
}

TEST(SsmPutDefault, RefusesCellsOutsideTheBucket) {
  struct Case {
    const char* name;
    SsmDefault def;
    std::uint32_t offset;
    std::uint64_t row;
    const char* error;
  };
  // The limits are tight: a 4-byte cell at offset 4, row 3 starts at byte 16, and a 9-bit cell at
  // row 14 begins inside the bucket at bit 126 but ends outside. Row 2^62 times 8 bytes wraps to 0
  // in 64 bits, so a plain product would look like the first cell.
  const Case cases[] = {
      {"bit past the end", SsmDefault::make_bit(true), 15, 8, "outside a bucket of 16 bytes"},
      {"bytes past the end", SsmDefault::make_bytes(Bytes(4)), 4, 3, "outside"},
      {"no array past the end", SsmDefault::no_array(), 4, 1, "outside"},
      {"Direct bits past the end", SsmDefault::direct_bits(9), 0, 14, "outside"},
      {"row overflowing", SsmDefault::no_array(), 0, std::uint64_t{1} << 62, "outside"},
      {"offset past the end", SsmDefault::make_bit(false), 4000000000u, 0, "outside"},
      {"record past the end, no writer needed to refuse", SsmDefault::make_record(Bytes(12)), 12, 0,
       "outside"},
      {"record without an array file", SsmDefault::make_record(Bytes(12)), 0, 0,
       "an array column without an array file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bucket(16, std::byte{0xff});
    auto r = put_ssm_default(bucket, c.offset, c.row, c.def, nullptr, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    // A refused cell must leave the bucket unchanged, including the part of the cell that would
    // have fitted.
    EXPECT_EQ(bucket, Bytes(16, std::byte{0xff}));
  }
}

TEST(SsmReadAt, ReadsExactlyOrFails) {
  tessaryl::testing::TempDir d;
  const fs::path p = d.path() / "f";
  tessaryl::testing::write_file(p, "0123456789");
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto r = read_at(fd.get(), p, 6, 4);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, bytes_of("6789"));
  // The file has 10 bytes. Reading 5 from offset 6 ends one byte late, an empty read at 11 is
  // refused since it starts past the end, and the largest offset plus 2 wraps to 1, which must not
  // pass as a position inside the file.
  for (auto [offset, size] :
       {std::pair<std::uint64_t, std::uint64_t>{6, 5}, {11, 0}, {~std::uint64_t{0}, 2}}) {
    auto bad = read_at(fd.get(), p, offset, size);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), p.string() + ": unexpected end of file");
  }
}

}  // namespace
}  // namespace tessaryl::grow
