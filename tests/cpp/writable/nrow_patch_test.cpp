/*
 * Checks how the two row counts of a table.dat file, one near the start and one in the column set,
 * are located and overwritten. written_v2 builds a real file with 10 rows, and table_dat edits its
 * bytes into the other layouts, so the tests cover 4-byte and 8-byte fields. column_set_word
 * parses up to the second count without using the locator under test. The fixture then patches
 * files on disk and compares them byte for byte and after parsing.
 */
#include "core/writable/nrow_patch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/objstream/byte_order.hpp"
#include "core/objstream/reader.hpp"
#include "core/table/table_dat.hpp"
#include "testing/bytes.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::grow {
namespace {

namespace fs = std::filesystem;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;
using tabledesc::TableDesc;

// The largest count a four-byte field can hold; one more is the first that V2 refuses.
constexpr std::uint64_t kU32Max = 4294967295u;
constexpr std::uint64_t kRows = 10;

std::vector<std::byte> written_v2() {
  TableDesc desc;
  desc.keywords.set("k", RecordValue(std::int32_t{1}));
  ColumnDesc a;
  a.name = "A";
  a.data_type = DataType::Double;
  a.kind = ColumnKind::scalar(RecordValue(0.0));
  ColumnDesc b;
  b.name = "B";
  b.data_type = DataType::Int;
  b.kind = ColumnKind::array();
  b.shape = std::vector<std::int64_t>{3};
  desc.columns = {a, b};
  const std::vector<table::DmBlob> dms = {
      {"StandardStMan", 0, columnset::write_standard_stman({"S", {0, 8}, {0, 0}})}};
  const std::vector<std::uint32_t> seqs = {0, 0};
  auto r = table::build_table_dat_with_seq_count(false, kRows, desc, dms, seqs, 1);
  EXPECT_TRUE(r);
  return r ? std::move(r).value() : std::vector<std::byte>{};
}

// Where the column-set version word starts, found by reading up to it.
std::size_t column_set_word(const std::vector<std::byte>& bytes) {
  // Follows the layout: object head, row count (8 bytes in Table version 3, otherwise 4), a 32-bit
  // word, a string, the table description. The reader then stands at the column set's first word.
  objstream::Reader r(bytes);
  auto h = r.read_object_start(true);
  EXPECT_TRUE(h);
  EXPECT_TRUE(r.skip(h->version == 3 ? 8 : 4));
  EXPECT_TRUE(r.read_u32());
  EXPECT_TRUE(r.read_string());
  EXPECT_TRUE(tabledesc::parse_table_desc(r));
  return r.position();
}

void insert_zeros(std::vector<std::byte>& b, std::size_t at, std::size_t n) {
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), n, std::byte{0});
}

enum class Form { V2, V3Minus3, V3OldForm };

// The written file turned into the forms other writers produce: Table
// version 3 (uint64 count) with a column set of version -3 (uint64 count and
// two further words) or of the old form (the count is the first word).
std::vector<std::byte> table_dat(Form form) {
  std::vector<std::byte> b = written_v2();
  if (form == Form::V2) return b;
  // The version word is at 17: 4 bytes of magic, 4 of length, 4 of name length and the 5 letters
  // of Table come before it. The count follows at 21, and being big-endian it widens to 64 bits by
  // zeros put in front.
  objstream::store<std::uint32_t>(b.data() + 17, 3, false);
  insert_zeros(b, 21, 4);  // high half of the uint64 count
  // Found only after the version and count were changed, since column_set_word skips 8 bytes for
  // version 3 and the insertion moved the column set.
  const std::size_t w = column_set_word(b);
  if (form == Form::V3OldForm) {
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(w),
            b.begin() + static_cast<std::ptrdiff_t>(w + 4));
  } else {
    objstream::store<std::int32_t>(b.data() + w, -3, false);
    // Working from back to front keeps the offsets valid: w + 8 is still the end of the four-byte
    // count here. Widening first would move that end to w + 12 and put these zeros inside the
    // count.
    insert_zeros(b, w + 8, 8);  // the two further words
    insert_zeros(b, w + 4, 4);
  }
  return b;
}

std::uint64_t load_field(const std::vector<std::byte>& b, std::uint64_t at, std::uint32_t width) {
  return width == 8 ? objstream::load<std::uint64_t>(b.data() + at, false)
                    : objstream::load<std::uint32_t>(b.data() + at, false);
}

TEST(NrowFields, Locations) {
  struct Case {
    Form form;
    std::uint32_t first_width, second_width;
    std::size_t second_after_word;  // bytes from the version word to the field
  };
  // In the first two forms the count comes right after the four-byte version word; the old form
  // has no such word, so its distance is 0.
  const Case cases[] = {{Form::V2, 4, 4, 4}, {Form::V3Minus3, 8, 8, 4}, {Form::V3OldForm, 8, 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    const std::vector<std::byte> b = table_dat(c.form);
    const std::optional<NrowFields> f = table_dat_nrow_fields(b);
    ASSERT_TRUE(f);
    const NrowFields expected{21, c.first_width, column_set_word(b) + c.second_after_word,
                              c.second_width, c.form == Form::V3OldForm};
    EXPECT_EQ(*f, expected);
    // Both places must really hold the 10 rows, so an offset that is wrong in the code and in the
    // expectation alike would still show.
    EXPECT_EQ(load_field(b, f->first_offset, f->first_width), kRows);
    EXPECT_EQ(load_field(b, f->second_offset, f->second_width), kRows);
  }
  // The file this system writes: the column set's version word -2 just
  // before the second field.
  const std::vector<std::byte> b = table_dat(Form::V2);
  const std::uint64_t second = table_dat_nrow_fields(b)->second_offset;
  EXPECT_EQ(objstream::load<std::int32_t>(b.data() + second - 4, false), -2);
}

TEST(NrowFields, AbsentWhenTheFieldsCannotBeLocated) {
  // Each copy breaks one thing the locator relies on: the root type name, the Table version, or
  // the magic at byte 0. The empty input is the fourth case.
  std::vector<std::byte> root = written_v2();
  root[12] = std::byte{'t'};  // "table"
  std::vector<std::byte> version1 = written_v2();
  objstream::store<std::uint32_t>(version1.data() + 17, 1, false);
  std::vector<std::byte> magic = written_v2();
  magic[0] = std::byte{0};
  for (const auto& b : {root, version1, magic, std::vector<std::byte>{}}) {
    EXPECT_FALSE(table_dat_nrow_fields(b));
  }
}

TEST(NrowFields, TruncatedFilesLocateOnlyWhenBothFieldsArePresent) {
  for (Form form : {Form::V2, Form::V3Minus3}) {
    const std::vector<std::byte> b = table_dat(form);
    const NrowFields full = *table_dat_nrow_fields(b);
    // The end of the second count is the exact limit. One byte less must give nothing, even though
    // the first count, ending at 25 in V2, is already complete.
    const std::uint64_t needed = full.second_offset + full.second_width;
    for (std::size_t n = 0; n < b.size(); ++n) {
      const auto f = table_dat_nrow_fields(std::span(b).first(n));
      EXPECT_EQ(f.has_value(), n >= needed) << "length " << n;
    }
  }
}

class NrowPatch : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "table.dat"; }
  void write(const std::vector<std::byte>& b) {
    testing::write_file(file(), std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  std::vector<std::byte> read() const { return testing::bytes(testing::read_file(file())); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    return out;
  }

  testing::TempDir dir_;
};

TEST_F(NrowPatch, PatchesBothFieldsOrRefuses) {
  struct Case {
    Form form;
    std::uint64_t nrow;
    bool fits;
  };
  const Case cases[] = {
      {Form::V2, 0, true},
      {Form::V2, kU32Max, true},
      {Form::V2, kU32Max + 1, false},
      {Form::V3Minus3, kU32Max + 1, true},
      {Form::V3Minus3, ~std::uint64_t{0}, true},
      // The old form's word doubles as the signed version word: a count from
      // 2^31 on would make the file unreadable, so it does not fit.
      {Form::V3OldForm, 2147483647, true},
      {Form::V3OldForm, 2147483648u, false},
      {Form::V3OldForm, kU32Max + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "form " << static_cast<int>(c.form) << " nrow " << c.nrow);
    const std::vector<std::byte> before = table_dat(c.form);
    write(before);
    EXPECT_EQ(table_dat_nrow_fits(dir_.path(), c.nrow), c.fits);
    auto r = patch_table_dat_nrow(dir_.path(), c.nrow);
    EXPECT_EQ(entries(), std::vector<std::string>{"table.dat"});  // no temporary left
    const std::vector<std::byte> after = read();
    if (!c.fits) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), file().native() + ": " + std::to_string(c.nrow) + " rows do not fit");
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_TRUE(r) << r.error();

    // Only the two fields changed.
    const NrowFields f = *table_dat_nrow_fields(before);
    EXPECT_EQ(load_field(after, f.first_offset, f.first_width), c.nrow);
    EXPECT_EQ(load_field(after, f.second_offset, f.second_width), c.nrow);
    // Putting the old counts back must give the old file again, which proves that the size and the
    // other bytes were kept.
    std::vector<std::byte> restored = after;
    std::copy_n(before.begin() + static_cast<std::ptrdiff_t>(f.first_offset), f.first_width,
                restored.begin() + static_cast<std::ptrdiff_t>(f.first_offset));
    std::copy_n(before.begin() + static_cast<std::ptrdiff_t>(f.second_offset), f.second_width,
                restored.begin() + static_cast<std::ptrdiff_t>(f.second_offset));
    EXPECT_EQ(restored, before);

    // Byte equality does not show that the result can be read, so both versions are parsed. After
    // the two counts are levelled, the rest must be equal.
    auto old_t = table::parse_table_dat(before);
    auto new_t = table::parse_table_dat(after);
    ASSERT_TRUE(old_t && new_t);
    EXPECT_EQ(new_t->nrow, c.nrow);
    EXPECT_EQ(new_t->column_set.nrow, c.nrow);
    new_t->nrow = old_t->nrow;
    new_t->column_set.nrow = old_t->column_set.nrow;
    EXPECT_EQ(*new_t, *old_t);
  }
}

// For a missing file and for one that is no table the query just says false, while the patch gives
// the reason; the second file keeps its bytes.
TEST_F(NrowPatch, UnreadableOrUnlocatableFile) {
  EXPECT_FALSE(table_dat_nrow_fits(dir_.path(), 1));
  auto missing = patch_table_dat_nrow(dir_.path(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), file().native() + ": No such file or directory");

  write(testing::bytes("not a table"));
  EXPECT_FALSE(table_dat_nrow_fits(dir_.path(), 1));
  auto garbage = patch_table_dat_nrow(dir_.path(), 1);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), file().native() + ": cannot locate the row count");
  EXPECT_EQ(read(), testing::bytes("not a table"));
}

}  // namespace
}  // namespace tessaryl::grow
