// Read throughput of storage-manager columns from warm data files, each read
// beside a memcpy of the same number of bytes between two preallocated
// (pre-faulted) buffers. The files are written once, and flushed to disk,
// into a temporary directory under $TMPDIR (or /tmp), removed at exit:
//   - StandardStMan: a scalar Double column of 10,000,000 rows (80 MB of
//     cells) and a Direct Complex array column of shape [4, 64] (2 KiB per
//     cell), 524,288 rows (1 GiB of cells);
//   - TiledShapeStMan: a Complex array column of the same shape and rows;
//   - IncrementalStMan: a scalar Double column of 10,000,000 rows whose value
//     changes every kIsmRunRows rows.
// Reads measured:
//   Double/copy_scalar_cells   the bulk scalar copy into one buffer
//   Double/entry_walk          the same, walking index entries in order
//   Complex/run_copy           bucket runs copied into one buffer, the
//                              direct-fill path of a NumPy reader
//   Tiled/cell_copy            TsmFile::cell_place per row and a copy of the
//                              cell's bytes into one buffer, the direct-fill
//                              path of a NumPy reader
//   Tiled/run_copy             the same, adjacent cells copied together
//   Ism/copy_cells             IsmColumnReader::copy_cells into one buffer
//   */read_cells               SsmColumnReader::read_cells or
//                              TsmColumnReader::read_cells on a smaller row
//                              range, building one value per cell
// Each has a memcpy partner of the same byte count (kPairs); the summary
// printed at the end gives read throughput divided by memcpy throughput.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/columnset/standard_stman.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/ism/column_reader.hpp"
#include "core/ism/ism_file.hpp"
#include "core/record/value.hpp"
#include "core/ssm/cell_reader.hpp"
#include "core/ssm/decode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/column_reader.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "core/writable/tsm/build_tsm.hpp"

namespace {

using namespace tessaryl;
namespace fs = std::filesystem;
using record::DataType;
using record::RecordValue;

constexpr std::uint64_t kDoubleRows = 10'000'000;
constexpr std::uint64_t kArrayRows = 524'288;
constexpr std::int64_t kFastAxis = 64;  // file order: first axis fastest
constexpr std::int64_t kSlowAxis = 4;
constexpr std::uint64_t kCellElements = kFastAxis * kSlowAxis;
constexpr std::uint64_t kCellBytes = kCellElements * sizeof(record::Complex);
// Row ranges of the value-building reads.
constexpr std::uint64_t kDoubleValueRows = 1'000'000;
constexpr std::uint64_t kArrayValueRows = 8'192;
// IncrementalStMan column: rows and the length of each run of equal values.
constexpr std::uint64_t kIsmRows = 10'000'000;
constexpr std::uint64_t kIsmRunRows = 4;
// Every read and memcpy writes into the same pair of buffers, sized for the
// largest column.
constexpr std::uint64_t kBufferBytes = kArrayRows * kCellBytes;

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "storage_bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

// A fresh directory, removed with its content when the process exits.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tessaryl-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TempDir& temp_root() {
  static TempDir dir;
  return dir;
}

// Zero-filled and touched, so no benchmark pays first-touch page faults.
std::vector<std::byte> prefaulted(std::size_t n) {
  std::vector<std::byte> v(n);
  std::memset(v.data(), 1, n);
  std::memset(v.data(), 0, n);
  return v;
}

// The destination of every read and memcpy, and the memcpy source.
struct Buffers {
  std::vector<std::byte> out = prefaulted(kBufferBytes);
  std::vector<std::byte> src = prefaulted(kBufferBytes);
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

std::span<std::byte> out_bytes(std::uint64_t n) {
  return std::span(buffers().out).first(static_cast<std::size_t>(n));
}

// Every page of a mapping read once.
void warm(std::span<const std::byte> bytes) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 4096) sum += static_cast<unsigned>(bytes[i]);
  benchmark::DoNotOptimize(sum);
}

// Written and flushed to disk, so that no write-back of it competes with
// the measurements for memory bandwidth.
void write_file(const fs::path& path, std::span<const std::byte> bytes) {
  if (auto w = datafile::write_atomic(path, bytes, datafile::Durability::Fsync); !w)
    die(fmt::format("write {}: {}", path.filename().string(), w.error().message()));
}

fs::path column_dir(std::string_view name) {
  const fs::path dir = temp_root().path() / name;
  fs::create_directories(dir);
  return dir;
}

// One column written as the only column of a StandardStMan file in a
// directory of its own, opened and read once.
struct ColumnFile {
  tabledesc::ColumnDesc desc;
  columnset::StandardStMan blob;
  std::optional<ssm::StandardStManFile> file;

  ColumnFile(std::string_view name, tabledesc::ColumnDesc d,
             std::vector<RecordValue> (*make_values)(), std::uint64_t nrow)
      : desc(std::move(d)) {
    const fs::path dir = column_dir(name);
    {
      tabledesc::TableDesc table;
      table.name = std::string(name);
      table.columns.push_back(desc);
      std::vector<std::vector<RecordValue>> values;
      values.push_back(make_values());
      const std::size_t group[] = {0};
      auto images = table::build_ssm_data(nrow, "SSM", table, values, group);
      if (!images) die(fmt::format("build_ssm_data: {}", images.error().message()));
      values.clear();
      write_file(dir / "table.f0", images->data);
      blob = std::move(images->blob);
    }
    auto opened = ssm::StandardStManFile::open(dir, 0, /*big_endian=*/false);
    if (!opened) die(fmt::format("open: {}", opened.error().message()));
    file.emplace(std::move(opened).value());
    warm(file->data());
  }
};

tabledesc::ColumnDesc column(std::string name, DataType type, tabledesc::ColumnKind kind) {
  tabledesc::ColumnDesc c;
  c.name = std::move(name);
  c.data_type = type;
  c.kind = std::move(kind);
  c.dm_type = "StandardStMan";
  c.dm_group = "SSM";
  return c;
}

std::vector<RecordValue> double_values() {
  std::vector<RecordValue> v;
  v.reserve(kDoubleRows);
  for (std::uint64_t i = 0; i < kDoubleRows; ++i) v.emplace_back(static_cast<double>(i) * 0.5);
  return v;
}

std::vector<RecordValue> complex_array_values() {
  std::vector<RecordValue> v;
  v.reserve(kArrayRows);
  for (std::uint64_t r = 0; r < kArrayRows; ++r) {
    std::vector<record::Complex> cell(kCellElements);
    for (std::uint64_t e = 0; e < kCellElements; ++e)
      cell[e] = {static_cast<float>(r), static_cast<float>(e)};
    v.emplace_back(record::ArrayValue{{kSlowAxis, kFastAxis}, record::ArrayData(std::move(cell))});
  }
  return v;
}

ColumnFile& double_file() {
  static ColumnFile f(
      "double", column("DATA_D", DataType::Double, tabledesc::ColumnKind::scalar(RecordValue(0.0))),
      double_values, kDoubleRows);
  return f;
}

ColumnFile& array_file() {
  static ColumnFile f(
      "complex",
      [] {
        auto c = column("DATA_C", DataType::Complex, tabledesc::ColumnKind::array());
        c.option = 1;  // Direct
        c.ndim = 2;
        c.shape = std::vector<std::int64_t>{kFastAxis, kSlowAxis};
        return c;
      }(),
      complex_array_values, kArrayRows);
  return f;
}

// One Complex array column of the same shape and rows as the StandardStMan
// one, written by the TiledShapeStMan writer (tiles of whole cells), opened
// and read once.
struct TiledFile {
  tabledesc::ColumnDesc desc;
  std::optional<tsm::TsmFile> file;

  TiledFile() {
    desc = column("DATA_T", DataType::Complex, tabledesc::ColumnKind::array());
    desc.dm_type = tsm::kTiledShapeStMan;
    desc.dm_group = "TSM";
    desc.ndim = 2;
    desc.shape = std::vector<std::int64_t>{kFastAxis, kSlowAxis};
    const fs::path dir = column_dir("tiled");
    constexpr std::uint32_t seq = 0;
    {
      tabledesc::TableDesc table;
      table.name = "tiled";
      table.columns.push_back(desc);
      std::vector<std::vector<RecordValue>> values;
      values.push_back(complex_array_values());
      const std::size_t group[] = {0};
      auto images = table::build_tsm_data(tsm::kTiledShapeStMan, seq, "TSM", table, values, group);
      if (!images) die(fmt::format("build_tsm_data: {}", images.error().message()));
      values.clear();
      write_file(dir / tsm::header_file_name(seq), images->header);
      const std::uint32_t number = images->shape ? tsm::kShapeTileFile : tsm::kColumnTileFile;
      write_file(dir / tsm::tile_file_name(seq, number), images->tiles);
    }
    auto opened = tsm::TsmFile::open(dir, seq, /*big_endian=*/false);
    if (!opened) die(fmt::format("open tiled: {}", opened.error().message()));
    file.emplace(std::move(opened).value());
    // Cells are copied as stored: the tiles must be in the host's byte order.
    if (file->big_endian() != (std::endian::native == std::endian::big))
      die("tile byte order differs from the host's");
    for (const tsm::MappedTileFile& m : file->tile_files()) warm(m.buffer.bytes());
  }
};

TiledFile& tiled_file() {
  static TiledFile f;
  return f;
}

// A Double column of kIsmRows rows in an IncrementalStMan file, each value
// repeated for kIsmRunRows rows, opened and read once.
struct IsmColumnFile {
  tabledesc::ColumnDesc desc;
  std::optional<ism::IsmFile> file;

  IsmColumnFile() {
    desc = column("DATA_I", DataType::Double, tabledesc::ColumnKind::scalar(RecordValue(0.0)));
    desc.dm_type = "IncrementalStMan";
    desc.dm_group = "ISM";
    const fs::path dir = column_dir("ism");
    {
      tabledesc::TableDesc table;
      table.name = "ism";
      table.columns.push_back(desc);
      std::vector<std::vector<RecordValue>> values(1);
      values[0].reserve(kIsmRows);
      for (std::uint64_t i = 0; i < kIsmRows; ++i)
        values[0].emplace_back(static_cast<double>(i / kIsmRunRows) * 0.5);
      const std::size_t group[] = {0};
      auto image = table::build_ism_data(kIsmRows, table, values, group);
      if (!image) die(fmt::format("build_ism_data: {}", image.error().message()));
      values.clear();
      write_file(dir / "table.f0", *image);
    }
    auto opened = ism::IsmFile::open(dir, 0, /*big_endian=*/false);
    if (!opened) die(fmt::format("open ism: {}", opened.error().message()));
    file.emplace(std::move(opened).value());
    warm(file->data());
  }
};

IsmColumnFile& ism_file() {
  static IsmColumnFile f;
  return f;
}

// --- Double column ------------------------------------------------------------

void Double_copy_scalar_cells(benchmark::State& state) {
  ColumnFile& f = double_file();
  const auto out = out_bytes(kDoubleRows * sizeof(double));
  for (auto _ : state) {
    auto r = f.file->copy_scalar_cells(f.blob, 0, DataType::Double, 0, out);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// The same cells copied by walking the index entries in order instead of
// searching the index once per run, as copy_scalar_cells does: the gap
// between the two is the cost of the per-run search.
void Double_entry_walk(benchmark::State& state) {
  ColumnFile& f = double_file();
  const auto out = out_bytes(kDoubleRows * sizeof(double));
  const ssm::SsmIndex& index = f.file->indexes()[f.blob.column_index[0]];
  const std::uint32_t offset = f.blob.column_offsets[0];
  for (auto _ : state) {
    std::uint64_t row = 0;
    for (std::size_t i = 0; i < index.last_rows.size() && row < kDoubleRows; ++i) {
      const ssm::BucketRun run{row, index.last_rows[i], index.bucket_numbers[i]};
      const std::uint64_t count = std::min(run.last_row, kDoubleRows - 1) - row + 1;
      auto cells = f.file->run_bytes(run, offset, row, count, sizeof(double));
      if (!cells) return state.SkipWithError(cells.error().message().c_str());
      const auto dest = out.subspan(row * sizeof(double), count * sizeof(double));
      if (auto r = ssm::decode_scalar_run(cells->bytes, DataType::Double, false, dest); !r)
        return state.SkipWithError(r.error().message().c_str());
      row += count;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void Double_read_cells(benchmark::State& state) {
  ColumnFile& f = double_file();
  auto reader = ssm::SsmColumnReader::make(*f.file, f.blob, 0, f.desc);
  if (!reader) return state.SkipWithError(reader.error().message().c_str());
  for (auto _ : state) {
    auto cells = reader->read_cells(0, kDoubleValueRows);
    if (!cells) {
      state.SkipWithError(cells.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(cells->data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kDoubleValueRows * sizeof(double)));
}

// --- Complex Direct array column -----------------------------------------------

// Every cell of the column copied run by run into `out`, as a reader filling
// a NumPy array does.
bool copy_array_runs(const ColumnFile& f, std::span<std::byte> out, std::string& error) {
  const std::uint32_t index_nr = f.blob.column_index[0];
  const std::uint32_t offset = f.blob.column_offsets[0];
  for (std::uint64_t row = 0; row < kArrayRows;) {
    auto run = f.file->bucket_run(index_nr, row);
    if (!run) {
      error = run.error().message();
      return false;
    }
    const std::uint64_t count = std::min(run->last_row, kArrayRows - 1) - row + 1;
    auto cells = f.file->run_bytes(*run, offset, row, count, kCellBytes);
    if (!cells) {
      error = cells.error().message();
      return false;
    }
    std::memcpy(out.data() + row * kCellBytes, cells->bytes.data(), count * kCellBytes);
    row += count;
  }
  return true;
}

void Complex_run_copy(benchmark::State& state) {
  ColumnFile& f = array_file();
  const auto out = out_bytes(kArrayRows * kCellBytes);
  std::string error;
  for (auto _ : state) {
    if (!copy_array_runs(f, out, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void Complex_read_cells(benchmark::State& state) {
  ColumnFile& f = array_file();
  auto reader = ssm::SsmColumnReader::make(*f.file, f.blob, 0, f.desc);
  if (!reader) return state.SkipWithError(reader.error().message().c_str());
  for (auto _ : state) {
    auto cells = reader->read_cells(0, kArrayValueRows);
    if (!cells) {
      state.SkipWithError(cells.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(cells->data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kArrayValueRows * kCellBytes));
}

// --- Tiled Complex array column --------------------------------------------------

// Every cell of the column placed and copied into `out` at row x kCellBytes,
// as a reader filling a NumPy array does: a cell inside one tile straight
// from the mapping, a cell over several tiles gathered into `scratch` first.
bool copy_tiled_cells(const tsm::TsmFile& file, std::span<std::byte> out,
                      std::vector<std::byte>& scratch, std::string& error) {
  for (std::uint64_t row = 0; row < kArrayRows; ++row) {
    auto placed = file.cell_place(DataType::Complex, row);
    if (!placed) {
      error = placed.error().message();
      return false;
    }
    if (!*placed) {
      error = fmt::format("row {} has no cell", row);
      return false;
    }
    std::span<const std::byte> cell;
    if (const auto* c = std::get_if<tsm::CellPlacement::Contiguous>(&(*placed)->where)) {
      cell = c->bytes;
    } else {
      std::get<tsm::CellPlacement::Tiled>((*placed)->where).cell.gather_bytes(scratch);
      cell = scratch;
    }
    if (cell.size() != kCellBytes) {
      error = fmt::format("row {}: cell of {} bytes, expected {}", row, cell.size(), kCellBytes);
      return false;
    }
    // A reader learns the cell size from the file: the copy is the library
    // memcpy of a run-time length, not one the compiler inlines.
    std::size_t n = cell.size();
    benchmark::DoNotOptimize(n);
    std::memcpy(out.data() + row * kCellBytes, cell.data(), n);
  }
  return true;
}

// The same, but cells that follow one another in the tile file are copied
// together, one copy per run of adjacent cells (a tile of whole cells is one
// run), as Complex/run_copy copies bucket runs.
bool copy_tiled_runs(const tsm::TsmFile& file, std::span<std::byte> out,
                     std::vector<std::byte>& scratch, std::string& error) {
  const std::byte* run = nullptr;  // pending run: source, length, destination
  std::size_t run_bytes = 0;
  std::byte* run_dest = out.data();
  const auto flush = [&] {
    if (run_bytes != 0) std::memcpy(run_dest, run, run_bytes);
    run_bytes = 0;
  };
  for (std::uint64_t row = 0; row < kArrayRows; ++row) {
    auto placed = file.cell_place(DataType::Complex, row);
    if (!placed) {
      error = placed.error().message();
      return false;
    }
    if (!*placed) {
      error = fmt::format("row {} has no cell", row);
      return false;
    }
    std::byte* dest = out.data() + row * kCellBytes;
    const auto* c = std::get_if<tsm::CellPlacement::Contiguous>(&(*placed)->where);
    const std::size_t n = c ? c->bytes.size() : 0;
    if (c && n == kCellBytes) {
      if (run_bytes != 0 && c->bytes.data() == run + run_bytes) {
        run_bytes += n;
      } else {
        flush();
        run = c->bytes.data();
        run_bytes = n;
        run_dest = dest;
      }
      continue;
    }
    flush();
    if (c) {
      error = fmt::format("row {}: cell of {} bytes, expected {}", row, n, kCellBytes);
      return false;
    }
    std::get<tsm::CellPlacement::Tiled>((*placed)->where).cell.gather_bytes(scratch);
    if (scratch.size() != kCellBytes) {
      error = fmt::format("row {}: cell of {} bytes, expected {}", row, scratch.size(), kCellBytes);
      return false;
    }
    std::memcpy(dest, scratch.data(), kCellBytes);
  }
  flush();
  return true;
}

void Tiled_run_copy(benchmark::State& state) {
  TiledFile& f = tiled_file();
  const auto out = out_bytes(kArrayRows * kCellBytes);
  std::vector<std::byte> scratch;
  std::string error;
  for (auto _ : state) {
    if (!copy_tiled_runs(*f.file, out, scratch, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void Tiled_cell_copy(benchmark::State& state) {
  TiledFile& f = tiled_file();
  const auto out = out_bytes(kArrayRows * kCellBytes);
  std::vector<std::byte> scratch;
  std::string error;
  for (auto _ : state) {
    if (!copy_tiled_cells(*f.file, out, scratch, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void Tiled_read_cells(benchmark::State& state) {
  TiledFile& f = tiled_file();
  const tsm::TsmColumnReader reader(*f.file, f.desc);
  for (auto _ : state) {
    auto cells = reader.read_cells(0, kArrayValueRows);
    if (!cells) {
      state.SkipWithError(cells.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(cells->data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kArrayValueRows * kCellBytes));
}

// --- IncrementalStMan Double column ---------------------------------------------

void Ism_copy_cells(benchmark::State& state) {
  IsmColumnFile& f = ism_file();
  auto reader = ism::IsmColumnReader::make(*f.file, f.desc, 0);
  if (!reader) return state.SkipWithError(reader.error().message().c_str());
  const auto out = out_bytes(kIsmRows * sizeof(double));
  for (auto _ : state) {
    auto r = reader->copy_cells(0, out);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// --- memcpy partners -------------------------------------------------------------

void copy_bytes(benchmark::State& state, std::size_t n) {
  Buffers& b = buffers();
  for (auto _ : state) {
    std::memcpy(b.out.data(), b.src.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void Double_memcpy(benchmark::State& state) { copy_bytes(state, kDoubleRows * sizeof(double)); }
void Double_read_cells_memcpy(benchmark::State& state) {
  copy_bytes(state, kDoubleValueRows * sizeof(double));
}
void Array_memcpy(benchmark::State& state) { copy_bytes(state, kArrayRows * kCellBytes); }
void Array_read_cells_memcpy(benchmark::State& state) {
  copy_bytes(state, kArrayValueRows * kCellBytes);
}
void Ism_memcpy(benchmark::State& state) { copy_bytes(state, kIsmRows * sizeof(double)); }

BENCHMARK(Double_copy_scalar_cells)
    ->Name("Double/copy_scalar_cells")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Double_entry_walk)->Name("Double/entry_walk")->Unit(benchmark::kMillisecond);
BENCHMARK(Double_memcpy)->Name("Double/memcpy")->Unit(benchmark::kMillisecond);
BENCHMARK(Double_read_cells)->Name("Double/read_cells")->Unit(benchmark::kMillisecond);
BENCHMARK(Double_read_cells_memcpy)
    ->Name("Double/read_cells_memcpy")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Complex_run_copy)->Name("Complex/run_copy")->Unit(benchmark::kMillisecond);
BENCHMARK(Array_memcpy)->Name("Complex/memcpy")->Unit(benchmark::kMillisecond);
BENCHMARK(Complex_read_cells)->Name("Complex/read_cells")->Unit(benchmark::kMillisecond);
BENCHMARK(Array_read_cells_memcpy)
    ->Name("Complex/read_cells_memcpy")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Tiled_cell_copy)->Name("Tiled/cell_copy")->Unit(benchmark::kMillisecond);
BENCHMARK(Tiled_run_copy)->Name("Tiled/run_copy")->Unit(benchmark::kMillisecond);
BENCHMARK(Array_memcpy)->Name("Tiled/memcpy")->Unit(benchmark::kMillisecond);
BENCHMARK(Tiled_read_cells)->Name("Tiled/read_cells")->Unit(benchmark::kMillisecond);
BENCHMARK(Array_read_cells_memcpy)->Name("Tiled/read_cells_memcpy")->Unit(benchmark::kMillisecond);
BENCHMARK(Ism_copy_cells)->Name("Ism/copy_cells")->Unit(benchmark::kMillisecond);
BENCHMARK(Ism_memcpy)->Name("Ism/memcpy")->Unit(benchmark::kMillisecond);

// Each read and the memcpy of the same byte count, run next to it.
constexpr std::pair<const char*, const char*> kPairs[] = {
    {"Double/copy_scalar_cells", "Double/memcpy"},
    {"Double/entry_walk", "Double/memcpy"},
    {"Double/read_cells", "Double/read_cells_memcpy"},
    {"Complex/run_copy", "Complex/memcpy"},
    {"Complex/read_cells", "Complex/read_cells_memcpy"},
    {"Tiled/cell_copy", "Tiled/memcpy"},
    {"Tiled/run_copy", "Tiled/memcpy"},
    {"Tiled/read_cells", "Tiled/read_cells_memcpy"},
    {"Ism/copy_cells", "Ism/memcpy"},
};

// The console report, plus bytes/second of every run kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  SummaryReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }

  // One line per read that ran with its memcpy partner.
  void print_summary() const {
    bool first = true;
    for (const auto& [name, copy] : kPairs) {
      const auto d = rates_.find(name);
      const auto m = rates_.find(copy);
      if (d == rates_.end() || m == rates_.end() || m->second <= 0) continue;
      if (first) std::printf("\nRead throughput relative to memcpy of the same bytes:\n");
      first = false;
      std::printf("  %-26s %7.2f GiB/s   memcpy %7.2f GiB/s   ratio %.2f\n", name,
                  d->second / (1 << 30), m->second / (1 << 30), d->second / m->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
