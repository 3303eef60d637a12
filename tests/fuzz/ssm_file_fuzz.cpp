// Fuzzes the StandardStMan data file reader: the input becomes "table.f0"
// (and optionally "table.f0i") in a per-process temporary directory, is opened
// and, when it opens, every row the index covers (at most kMaxRows) of a set
// of columns of different kinds is read (referenced array cells also as runs
// of one shape, and their references checked against their records as a
// whole-column write checks them, also under a flush's journal). Any error
// value is fine; a crash, a hang or an unbounded allocation is a finding.
//
// Input layout:
//   byte 0               flags: bit 0 big-endian data, bit 1 write the tail
//                        as the array index file
//   kColumns x uint16 LE the blob's column offsets
//   uint16 LE            bit c set: column c uses index 1 instead of 0
//   uint32 LE            length of the data file image (clamped to the input)
//   the data file image, then the array index file image
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/columnset/standard_stman.hpp"
#include "core/datafile/journal.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/record/value.hpp"
#include "core/ssm/array_file.hpp"
#include "core/ssm/cell_reader.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/tabledesc/table_desc.hpp"

#include "scratch_dir.hpp"

namespace {

using namespace tessaryl;
namespace fs = std::filesystem;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;

constexpr std::uint64_t kMaxRows = 4096;
// Rows also read one at a time (read_cells stops at the first error).
constexpr std::uint64_t kSingleRows = 64;

ColumnDesc make_column(std::string name, DataType type, ColumnKind kind) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = type;
  c.kind = std::move(kind);
  c.dm_type = "StandardStMan";
  return c;
}

ColumnDesc make_array(std::string name, DataType type, std::vector<std::int64_t> shape,
                      bool direct) {
  ColumnDesc c = make_column(std::move(name), type, ColumnKind::array());
  if (!shape.empty()) {
    c.ndim = static_cast<std::int32_t>(shape.size());
    c.shape = std::move(shape);
  }
  c.option = direct ? 1 : 0;
  return c;
}

// The data manager's columns, in blob order.
const std::vector<ColumnDesc>& columns() {
  static const std::vector<ColumnDesc> cols = [] {
    std::vector<ColumnDesc> c;
    c.push_back(make_column("B", DataType::Bool, ColumnKind::scalar(RecordValue(false))));
    c.push_back(make_column("I", DataType::Int, ColumnKind::scalar(RecordValue(std::int32_t{0}))));
    c.push_back(make_column("S", DataType::String, ColumnKind::scalar(RecordValue(std::string()))));
    c.push_back(make_column("R", DataType::Record, ColumnKind::record()));
    c.push_back(make_array("F2", DataType::Float, {2}, true));
    c.push_back(make_array("DA", DataType::Double, {}, false));
    c.push_back(make_array("SA", DataType::String, {}, false));
    c.push_back(make_array("B5", DataType::Bool, {5}, true));
    ColumnDesc fixed =
        make_column("S6", DataType::String, ColumnKind::scalar(RecordValue(std::string())));
    fixed.maxlen = 6;
    c.push_back(std::move(fixed));
    return c;
  }();
  return cols;
}

constexpr std::size_t kColumns = 9;
constexpr std::size_t kPrefix = 1 + 2 * kColumns + 2 + 4;

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }

using fuzz::scratch_dir;
using fuzz::write_file;

void read_column(const ssm::StandardStManFile& file, const columnset::StandardStMan& blob,
                 std::uint32_t c, bool big_endian) {
  auto reader = ssm::SsmColumnReader::make(file, blob, c, columns()[c]);
  if (!reader) return;
  const std::uint32_t index_nr = blob.column_index[c];
  if (index_nr >= file.indexes().size()) {
    (void)reader->read_cell(0);
    return;
  }
  const auto& last = file.indexes()[index_nr].last_rows;
  const std::uint64_t nrow =
      last.empty()
          ? 1
          : std::min<std::uint64_t>(*std::max_element(last.begin(), last.end()), kMaxRows - 1) + 1;
  (void)reader->read_cells(0, nrow);
  for (std::uint64_t row = 0; row < std::min(nrow, kSingleRows); ++row)
    (void)reader->read_cell(row);
  (void)reader->read_cell(nrow - 1);

  // Fixed-width cells as the direct fill reads them: stretches of whole runs
  // located at once must lie in the file and hand out, for each run, the
  // bytes that locating the run alone gives.
  const ColumnDesc& fixed = columns()[c];
  const std::uint32_t width = fixed.data_type == DataType::Int && !fixed.kind.is_array() ? 4
                              : c == 4 && file.direct_cells_inline(blob, c, fixed)        ? 8
                                                                                          : 0;
  if (width != 0 && c < blob.column_offsets.size()) {
    const std::uint32_t offset = blob.column_offsets[c];
    auto run = file.bucket_run(index_nr, 0);
    while (run && run->first_row < nrow) {
      const auto stretch = file.regular_stretch(index_nr, *run, offset, nrow - 1, width);
      if (!stretch) std::abort();  // the index exists
      const ssm::Bytes data = file.data();
      if (stretch->runs > 0 && (stretch->bytes.data() < data.data() ||
                                stretch->bytes.data() + stretch->bytes.size() >
                                    data.data() + data.size()))
        std::abort();
      ssm::BucketRun k_run = *run;
      for (std::uint64_t k = 0; k <= stretch->runs; ++k) {
        if (k > 0) {
          const auto next = file.next_run(index_nr, k_run);
          if (!next) std::abort();
          k_run = *next;
        }
        if (stretch->runs == 0) break;
        const auto alone = file.run_bytes(k_run, offset, k_run.first_row,
                                          k_run.last_row - k_run.first_row + 1, width);
        if (!alone || alone->bytes.data() !=
                          stretch->bytes.data() + k * std::uint64_t{file.header().bucket_size})
          std::abort();
      }
      if (!(k_run == stretch->last)) std::abort();
      run = file.next_run(index_nr, stretch->last);
    }
  }

  // Referenced array cells as the direct fill reads them: runs of rows whose
  // records have the first row's dimensions. A served slice outside the
  // array file is a finding.
  const ColumnDesc& col = columns()[c];
  if (!col.kind.is_array() || col.shape || col.data_type == DataType::String) return;
  const auto first = file.array_cell_region(blob, c, col, 0);
  if (!first) return;
  const std::vector<std::uint32_t> dims(first->shape.rbegin(), first->shape.rend());

  // The references checked as a whole-column write checks them: the windowed
  // reader of the array file must agree with the check on the mapping.
  if (index_nr < file.indexes().size() && c < blob.column_offsets.size()) {
    const std::vector<std::byte> head = ssm::record_head(big_endian, first->shape);
    const std::uint64_t elem_bytes = first->elements.size();
    // Also under a flush's journal, whose checks of the default records
    // ahead answer for the records they find.
    datafile::Journal journal(scratch_dir());
    for (const bool journalled : {false, true}) {
      std::optional<datafile::JournalScope> scope;
      if (journalled) scope.emplace(journal);
      ssm::StoredRecords stored(file.array_file(), big_endian, scratch_dir() / "table.f0i");
      for (std::uint64_t row = 0; row < nrow; ++row) {
        const auto cell = file.cell_bytes(index_nr, blob.column_offsets[c], row, 8);
        if (!cell || cell->bytes.size() != 8) break;
        const auto r = objstream::load<std::int64_t>(cell->bytes.data(), !big_endian);
        if (stored.fits(r, head, elem_bytes) !=
            ssm::record_fits(file.array_file(), big_endian, r, head, elem_bytes))
          std::abort();
      }
    }
  }
  std::vector<ssm::Bytes> cells(static_cast<std::size_t>(nrow));
  const auto served = file.referenced_cells(blob, c, col.data_type, 0, dims, cells);
  if (!served) return;
  const ssm::Bytes arrays = file.array_file();
  for (std::size_t k = 0; k < *served; ++k)
    if (cells[k].data() < arrays.data() ||
        cells[k].data() + cells[k].size() > arrays.data() + arrays.size())
      std::abort();
  // Copied into place, the same rows with the same bytes.
  const std::size_t len = *served > 0 ? cells[0].size() : 0;
  if (len == 0) return;
  std::vector<std::byte> copied(len * static_cast<std::size_t>(nrow));
  const auto n = file.copy_referenced_cells(blob, c, col.data_type, 0, dims, copied);
  if (!n || *n != *served) std::abort();
  for (std::size_t k = 0; k < *n; ++k)
    if (!std::equal(cells[k].begin(), cells[k].end(), copied.begin() + k * len)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kPrefix) return 0;
  const bool big_endian = data[0] & 1;
  const bool with_array_file = (data[0] & 2) != 0;
  columnset::StandardStMan blob;
  blob.name = "SSM";
  const std::uint32_t index_bits = le16(data + 1 + 2 * kColumns);
  for (std::size_t c = 0; c < kColumns; ++c) {
    blob.column_offsets.push_back(le16(data + 1 + 2 * c));
    blob.column_index.push_back((index_bits >> c) & 1);
  }
  const std::size_t rest = size - kPrefix;
  const std::size_t data_len = std::min<std::size_t>(le32(data + kPrefix - 4), rest);
  const std::uint8_t* image = data + kPrefix;

  const fs::path& dir = scratch_dir();
  write_file(dir / "table.f0", image, data_len);
  const fs::path array_path = dir / "table.f0i";
  if (with_array_file) {
    write_file(array_path, image + data_len, rest - data_len);
  } else {
    ::unlink(array_path.c_str());
  }

  auto file = ssm::StandardStManFile::open(dir, 0, big_endian);
  if (!file) return 0;
  for (std::uint32_t c = 0; c < kColumns; ++c) read_column(*file, blob, c, big_endian);
  return 0;
}
