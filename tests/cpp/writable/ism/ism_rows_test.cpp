/*
 * Checks that chosen row ranges of a stored two-column table, with edited cells laid over them,
 * stream into a new data file that reads back right. A table of 2000 rows is created and opened as
 * table.f0, one source per column feeds the writer of table.f1, and that file is then opened
 * afresh and compared with values picked from the originals. Ranges count stored rows while edits
 * count rows of the new file, so the two numberings must not be mixed.
 */
#include "core/writable/ism/ism_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/ism/column_reader.hpp"
#include "testing/print.hpp"
#include "testing/temp_dir.hpp"
#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

using namespace fixture;

// Chosen stored rows with edits written over them, as the flush's rebuild
// streams them: the new file holds the stored cells of those rows in order,
// the edited rows the edits' cells.
TEST(StoredIsmRows, ChosenRowsWithEdits) {
  testing::TempDir dir;
  constexpr std::uint64_t kRows = 2000;
  const std::string ism = "IncrementalStMan";
  const TableDesc desc =
      table({scalar("I", DataType::Int, ism), scalar("D", DataType::Double, ism)});
  Values values(2);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    values[0].emplace_back(static_cast<std::int32_t>(r / 3));
    values[1].emplace_back(0.5 * static_cast<double>(r % 11));
  }
  ASSERT_TRUE(create_table(dir.path(), desc, values));
  auto file = ism::IsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(file) << file.error().message();

  // Rows 0-9, every third row of 10-1499, 1900-1999; new rows 5-7 and 40
  // of column I edited to -new row.
  std::vector<RowRange> rows{{0, 10}};
  // One-row ranges at 10, 13 and so on up to 1498, 497 in all, so the new file has 10 + 497 + 100
  // = 607 rows.
  for (std::uint64_t r = 10; r < 1500; r += 3) rows.push_back({r, r + 1});
  rows.push_back({1900, 2000});
  grow::IsmColumnEdits edits;
  edits.rows = {{5, 8}, {40, 41}};
  edits.write = [&](std::uint64_t first, std::uint64_t end, std::span<std::byte> out) {
    for (std::uint64_t r = first; r < end; ++r) {
      const bool edited = (r >= 5 && r < 8) || r == 40;
      if (!edited) continue;
      const auto v = -static_cast<std::int32_t>(r);
      // The span begins at row first, so with first = 5 row 7 goes to byte 8; skipped rows leave
      // their bytes as passed in.
      std::memcpy(out.data() + (r - first) * 4, &v, 4);
    }
    return Result<void, std::string>(ok);
  };

  StoredIsmRows stored(*file, rows);
  std::vector<IsmColumnSource> sources;
  for (std::uint32_t k = 0; k < 2; ++k) {
    auto s = stored.source(desc.columns[k], k, 2, k == 0 ? &edits : nullptr);
    ASSERT_TRUE(s) << s.error();
    sources.push_back(std::move(s).value());
  }
  {
    // Written as table.f1, because the sources still read table.f0.
    UniqueFd fd = open_fd(dir.path() / "table.f1", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_TRUE(fd.valid());
    datafile::StreamWriter out(fd.get());
    ASSERT_TRUE(stream_ism_data(out, stored.nrow(), "T", sources));
    ASSERT_TRUE(out.finish());
  }

  Values want(2);
  for (const RowRange& r : rows)
    for (std::uint64_t row = r.first; row < r.end; ++row)
      for (std::size_t c = 0; c < 2; ++c) want[c].push_back(values[c][row]);
  // Indexes count new rows: new row 40 is stored row 10 + 30 * 3 = 100, and its cell becomes -40.
  for (const std::uint64_t r : {5, 6, 7, 40}) want[0][r] = -static_cast<std::int32_t>(r);
  ASSERT_EQ(stored.nrow(), want[0].size());
  auto fresh = ism::IsmFile::open(dir.path(), 1, false);
  ASSERT_TRUE(fresh) << fresh.error().message();
  for (std::uint32_t k = 0; k < 2; ++k) {
    auto reader = ism::IsmColumnReader::make(*fresh, desc.columns[k], k);
    ASSERT_TRUE(reader);
    auto got = reader->read(0, stored.nrow());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want[k]) << "column " << k;
  }
}

}  // namespace
}  // namespace tessaryl::table
