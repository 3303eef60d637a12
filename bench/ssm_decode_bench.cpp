// Decode throughput of StandardStMan columns from a warm data file, each
// decode beside a memcpy of the same number of bytes between two preallocated
// (pre-faulted) buffers. Two files are written once into a temporary
// directory under $TMPDIR (or /tmp), removed at exit:
//   - a scalar Double column of 10,000,000 rows (80 MB of cells);
//   - a Direct Complex array column of shape [4, 64] (2 KiB per cell),
//     524,288 rows (1 GiB of cells).
// Decodes measured:
//   Double/copy_scalar_cells   the bulk scalar copy into one buffer
//   Double/entry_walk          the same, walking index entries in order
//   Complex/run_copy           bucket runs copied into one buffer, the
//                              direct-fill path of a NumPy reader
//   */read_cells               SsmColumnReader::read_cells on a smaller row
//                              range, building one value per cell
// Each has a memcpy partner of the same byte count (kPairs); the summary
// printed at the end gives decode throughput divided by memcpy throughput.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "core/columnset/standard_stman.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/record/value.hpp"
#include "core/ssm/cell_reader.hpp"
#include "core/ssm/decode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/build_ssm.hpp"
#include "core/tabledesc/table_desc.hpp"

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

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "ssm_decode_bench: %.*s\n", static_cast<int>(what.size()), what.data());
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

// One column written as the only column of a StandardStMan file in a
// directory of its own, opened, read once, with the buffers the benchmarks
// copy into.
struct ColumnFile {
  tabledesc::ColumnDesc desc;
  columnset::StandardStMan blob;
  std::optional<ssm::StandardStManFile> file;
  std::vector<std::byte> out;  // decode and memcpy destination
  std::vector<std::byte> src;  // memcpy source

  ColumnFile(std::string_view name, tabledesc::ColumnDesc d,
             std::vector<RecordValue> (*make_values)(), std::uint64_t nrow, std::uint64_t out_bytes)
      : desc(std::move(d)) {
    const fs::path dir = temp_root().path() / name;
    fs::create_directories(dir);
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
      if (auto w = datafile::write_atomic(dir / "table.f0", images->data); !w)
        die(fmt::format("write table.f0: {}", w.error().message()));
      blob = std::move(images->blob);
    }
    auto opened = ssm::StandardStManFile::open(dir, 0, /*big_endian=*/false);
    if (!opened) die(fmt::format("open: {}", opened.error().message()));
    file.emplace(std::move(opened).value());
    // Warm: every page of the mapping read once.
    std::uint64_t sum = 0;
    const auto bytes = file->data();
    for (std::size_t i = 0; i < bytes.size(); i += 4096) sum += static_cast<unsigned>(bytes[i]);
    benchmark::DoNotOptimize(sum);
    out = prefaulted(out_bytes);
    src = prefaulted(out_bytes);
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
      double_values, kDoubleRows, kDoubleRows * sizeof(double));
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
      complex_array_values, kArrayRows, kArrayRows * kCellBytes);
  return f;
}

// --- Double column ------------------------------------------------------------

void Double_copy_scalar_cells(benchmark::State& state) {
  ColumnFile& f = double_file();
  for (auto _ : state) {
    auto r = f.file->copy_scalar_cells(f.blob, 0, DataType::Double, 0, f.out);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.out.size()));
}

// The same cells copied by walking the index entries in order instead of
// searching the index once per run, as copy_scalar_cells does: the gap
// between the two is the cost of the per-run search.
void Double_entry_walk(benchmark::State& state) {
  ColumnFile& f = double_file();
  const ssm::SsmIndex& index = f.file->indexes()[f.blob.column_index[0]];
  const std::uint32_t offset = f.blob.column_offsets[0];
  for (auto _ : state) {
    std::uint64_t row = 0;
    for (std::size_t i = 0; i < index.last_rows.size() && row < kDoubleRows; ++i) {
      const ssm::BucketRun run{row, index.last_rows[i], index.bucket_numbers[i]};
      const std::uint64_t count = std::min(run.last_row, kDoubleRows - 1) - row + 1;
      auto cells = f.file->run_bytes(run, offset, row, count, sizeof(double));
      if (!cells) return state.SkipWithError(cells.error().message().c_str());
      const auto dest = std::span(f.out).subspan(row * sizeof(double), count * sizeof(double));
      if (auto r = ssm::decode_scalar_run(cells->bytes, DataType::Double, false, dest); !r)
        return state.SkipWithError(r.error().message().c_str());
      row += count;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.out.size()));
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
  std::string error;
  for (auto _ : state) {
    if (!copy_array_runs(f, f.out, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.out.size()));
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

// --- memcpy partners -------------------------------------------------------------

void copy_bytes(benchmark::State& state, ColumnFile& f, std::size_t n) {
  for (auto _ : state) {
    std::memcpy(f.out.data(), f.src.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void Double_memcpy(benchmark::State& state) {
  copy_bytes(state, double_file(), kDoubleRows * sizeof(double));
}
void Double_read_cells_memcpy(benchmark::State& state) {
  copy_bytes(state, double_file(), kDoubleValueRows * sizeof(double));
}
void Complex_memcpy(benchmark::State& state) {
  copy_bytes(state, array_file(), kArrayRows * kCellBytes);
}
void Complex_read_cells_memcpy(benchmark::State& state) {
  copy_bytes(state, array_file(), kArrayValueRows * kCellBytes);
}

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
BENCHMARK(Complex_memcpy)->Name("Complex/memcpy")->Unit(benchmark::kMillisecond);
BENCHMARK(Complex_read_cells)->Name("Complex/read_cells")->Unit(benchmark::kMillisecond);
BENCHMARK(Complex_read_cells_memcpy)
    ->Name("Complex/read_cells_memcpy")
    ->Unit(benchmark::kMillisecond);

// Each decode and the memcpy of the same byte count.
constexpr std::pair<const char*, const char*> kPairs[] = {
    {"Double/copy_scalar_cells", "Double/memcpy"},       {"Double/entry_walk", "Double/memcpy"},
    {"Double/read_cells", "Double/read_cells_memcpy"},   {"Complex/run_copy", "Complex/memcpy"},
    {"Complex/read_cells", "Complex/read_cells_memcpy"},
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

  // One line per decode that ran with its memcpy partner.
  void print_summary() const {
    bool first = true;
    for (const auto& [decode, copy] : kPairs) {
      const auto d = rates_.find(decode);
      const auto m = rates_.find(copy);
      if (d == rates_.end() || m == rates_.end() || m->second <= 0) continue;
      if (first) std::printf("\nDecode throughput relative to memcpy of the same bytes:\n");
      first = false;
      std::printf("  %-26s %7.2f GiB/s   memcpy %7.2f GiB/s   ratio %.2f\n", decode,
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
