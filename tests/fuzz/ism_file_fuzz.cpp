// Fuzzes the IncrementalStMan data file reader and in-place update: the
// input becomes "table.f0" in a per-process temporary directory, is opened
// and, when it opens, the first rows (at most kMaxRows) of columns of
// different types are read as runs, one cell at a time and as raw cells. The
// update is then asked whether it can change a cell and add rows, and with
// flag bit 1 does so and the result is read again. Any error value is fine;
// a crash, a hang or an unbounded allocation is a finding.
//
// Input layout:
//   byte 0   flags: bit 0 big-endian data, bit 1 apply the update
//   rest     the data file image
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ism/column_reader.hpp"
#include "core/ism/ism_file.hpp"
#include "core/record/value.hpp"
#include "core/ssm/encode.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/ism/ism_update.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tessaryl;
namespace fs = std::filesystem;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;

constexpr std::uint64_t kMaxRows = 4096;
constexpr std::uint64_t kSingleRows = 64;
constexpr std::uint64_t kAddedRows = 100;

ColumnDesc make_column(std::string name, DataType type, RecordValue def) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = type;
  c.kind = ColumnKind::scalar(std::move(def));
  c.dm_type = "IncrementalStMan";
  return c;
}

// The data manager's columns, in its order; the update takes the first four.
const std::vector<ColumnDesc>& columns() {
  static const std::vector<ColumnDesc> cols = [] {
    std::vector<ColumnDesc> c;
    c.push_back(make_column("I", DataType::Int, RecordValue(std::int32_t{0})));
    c.push_back(make_column("D", DataType::Double, RecordValue(0.0)));
    c.push_back(make_column("B", DataType::Bool, RecordValue(false)));
    c.push_back(make_column("X", DataType::DComplex, RecordValue(record::DComplex(1, 2))));
    c.push_back(make_column("S", DataType::Short, RecordValue(std::int16_t{0})));
    c.push_back(make_column("STR", DataType::String, RecordValue(std::string())));
    return c;
  }();
  return cols;
}

constexpr std::size_t kUpdatedColumns = 4;

using fuzz::scratch_dir;
using fuzz::write_file;

void read_columns(const ism::IsmFile& file) {
  const auto& starts = file.index().row_starts;
  const std::uint64_t nrow =
      std::min<std::uint64_t>(starts.empty() ? 1 : starts.back() + 1, kMaxRows);
  for (std::uint32_t c = 0; c < columns().size(); ++c) {
    auto reader = ism::IsmColumnReader::make(file, columns()[c], c);
    if (!reader) {
      (void)file.read_cell(columns()[c], c, 0);
      continue;
    }
    (void)reader->read(0, nrow);
    (void)reader->read(nrow / 2, nrow);
    std::vector<std::byte> raw(nrow * reader->width());
    (void)reader->copy_cells(0, raw);
    (void)reader->copy_stored_cells(0, raw);
    for (std::uint64_t row = 0; row < std::min(nrow, kSingleRows); ++row) (void)reader->cell(row);
  }
}

void update(const fs::path& dir, const ism::IsmFile& file, bool big_endian, bool apply) {
  const auto& starts = file.index().row_starts;
  if (starts.empty()) return;
  const std::uint64_t nrow = starts.back();
  const std::span<const ColumnDesc> cols(columns().data(), kUpdatedColumns);
  std::vector<std::vector<grow::IsmChangedCell>> changes(kUpdatedColumns);
  auto cell = ssm::encode_scalar_cell(big_endian, 0, DataType::Int, RecordValue(std::int32_t{7}));
  if (cell && nrow > 0) changes[0].push_back({nrow / 2, *cell});
  const std::uint64_t grown = nrow + kAddedRows;
  auto possible = grow::ism_update(dir, 0, big_endian, cols, nrow, grown, changes, true);
  if (!apply || !possible || !*possible) return;
  auto done = grow::ism_update(dir, 0, big_endian, cols, nrow, grown, changes, false);
  if (!done) return;
  // A file the update accepted must read after it.
  auto again = ism::IsmFile::open(dir, 0, big_endian);
  if (!again) std::abort();
  for (std::uint32_t c = 0; c < kUpdatedColumns; ++c) {
    auto reader = ism::IsmColumnReader::make(*again, columns()[c], c);
    if (!reader) std::abort();
    (void)reader->read(nrow, kAddedRows);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool big_endian = data[0] & 1;
  const bool apply = (data[0] & 2) != 0;
  const fs::path& dir = scratch_dir();
  write_file(dir / "table.f0", data + 1, size - 1);

  auto file = ism::IsmFile::open(dir, 0, big_endian);
  if (!file) return 0;
  read_columns(*file);
  update(dir, *file, big_endian, apply);
  return 0;
}
