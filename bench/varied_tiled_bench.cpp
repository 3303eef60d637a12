// A tiled column whose cells vary in shape, written anew from cells given a
// batch at a time (as a flush's rewrite gives them): Bool and Complex cells
// of a TiledShapeStMan, and Float cells of a TiledCellStMan, [64, 4] with
// every hundredth row [32, 4]. Time against a plain write of the same bytes
// through a 4 MiB buffer, and the peak anonymous memory (RssAnon, sampled)
// added over the run.
//
// Usage: varied_tiled_bench [scratch directory] [GB of tile data a case]
//            [text the names of the cases to run contain]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tsm/tsm_format.hpp"
#include "core/writable/create_table.hpp"

namespace fs = std::filesystem;
using namespace tessaryl;

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  return -1;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Cell r: [64, 4], or [32, 4] on every hundredth row.
record::RecordValue cell(record::DataType type, std::uint64_t r) {
  const std::uint32_t nchan = r % 100 == 7 ? 32 : 64;
  const std::size_t n = std::size_t{nchan} * 4;
  switch (type) {
    case record::DataType::Bool: {
      std::vector<bool> v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = (r + i) % 5 == 0;
      return record::ArrayValue{{nchan, 4}, record::ArrayData(std::move(v))};
    }
    case record::DataType::Complex: {
      std::vector<record::Complex> v(n, record::Complex{static_cast<float>(r), 1.0f});
      return record::ArrayValue{{nchan, 4}, record::ArrayData(std::move(v))};
    }
    default: {
      std::vector<float> v(n, static_cast<float>(r));
      return record::ArrayValue{{nchan, 4}, record::ArrayData(std::move(v))};
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = argc > 1 ? argv[1] : fs::temp_directory_path();
  const double gb = argc > 2 ? std::stod(argv[2]) : 0.5;
  struct Case {
    const char* name;
    const char* dm;
    record::DataType type;
    std::uint64_t cell_bytes;
  } cases[] = {{"TiledShapeStMan Bool", tsm::kTiledShapeStMan, record::DataType::Bool, 32},
               {"TiledShapeStMan Complex", tsm::kTiledShapeStMan, record::DataType::Complex, 2048},
               {"TiledCellStMan Float", tsm::kTiledCellStMan, record::DataType::Float, 1024}};
  const std::string only = argc > 3 ? argv[3] : "";
  for (const Case& c : cases) {
    if (std::string(c.name).find(only) == std::string::npos) continue;
    const std::uint64_t nrow = static_cast<std::uint64_t>(gb * 1e9) / c.cell_bytes;
    const fs::path dir = scratch / "varied_tiled_bench.table";
    fs::remove_all(dir);
    fs::create_directories(dir);
    tabledesc::ColumnDesc col;
    col.name = "A";
    col.data_type = c.type;
    col.dm_type = c.dm;
    col.kind = tabledesc::ColumnKind::array();
    col.ndim = 2;
    tabledesc::TableDesc desc;
    desc.name = std::string(1, 'T');
    desc.columns = {col};
    table::DmAssignment dm;
    dm.type_name = c.dm;
    dm.name = "A";
    dm.columns = {0};
    dm.seq = 0;
    // The cells of a batch, made when asked, as a flush reads them.
    std::vector<record::RecordValue> batch;
    const table::ColumnValues values = [&](std::size_t, bool) {
      table::ColumnData d;
      d.batches = [&](std::uint64_t first, std::uint64_t end)
          -> Result<std::span<const record::RecordValue>, table::TableCreateError> {
        batch.clear();
        for (std::uint64_t r = first; r < end; ++r) batch.push_back(cell(c.type, r));
        return std::span<const record::RecordValue>(batch);
      };
      return Result<table::ColumnData, table::TableCreateError>(std::move(d));
    };
    table::NewFiles files{dir, {}};
    std::vector<std::uint32_t> seqs(1);
    const long anon = status_kib("RssAnon:");
    std::atomic<bool> done{false};
    std::atomic<long> peak{anon};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), status_kib("RssAnon:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto t = std::chrono::steady_clock::now();
    auto r = table::write_manager_files(desc, nrow, dm, values, seqs, files);
    const double took = seconds_since(t);
    done = true;
    sampler.join();
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", c.name, r.error().message().c_str());
      return 1;
    }
    std::uint64_t bytes = 0;
    for (const auto& e : fs::directory_iterator(dir)) bytes += e.file_size();
    // The same bytes written plainly.
    const auto p = std::chrono::steady_clock::now();
    {
      std::ofstream out(dir / "plain", std::ios::binary);
      std::vector<char> b(std::size_t{4} << 20, 1);
      for (std::uint64_t left = bytes; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, b.size());
        out.write(b.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    const double plain = seconds_since(p);
    std::printf(
        "%s, %llu rows, %.0f MiB written: %.2f s (%.2f x a plain write, %.2f s); "
        "peak anon +%.1f MiB\n",
        c.name, static_cast<unsigned long long>(nrow), bytes / 1048576.0, took, took / plain, plain,
        (peak - anon) / 1024.0);
    fs::remove_all(dir);
  }
  return 0;
}
