// Row compaction of a tiled column against a plain copy of its tile file:
// a TiledShapeStMan Complex [4, 64] column (2 KiB cells, 256 rows per tile)
// of 1 GiB, compacted with one row removed in the middle and with every
// other row removed; time, throughput of the kept bytes and the peak
// anonymous memory (RssAnon, sampled) added over the run.
//
// Usage: compact_tsm_bench [scratch directory] [rows]  (needs twice the data
// size of free disk)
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

#include "core/datafile/buffer.hpp"
#include "core/table/table_dat.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/create_table.hpp"

namespace fs = std::filesystem;
using namespace tessaryl;

namespace {

// `field` must include the colon, as in "RssAnon:", because the number is read from one character
// past its length. stol skips the padding and stops at the kB unit. A field that is not found
// gives -1.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  return -1;
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed before
// the function returns and a caller can reopen the path at once.
void write_all(const fs::path& p, std::span<const std::byte> b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = argc > 1 ? argv[1] : fs::temp_directory_path();
  // The default of 2^19 rows times 2048 bytes per cell (4 x 64 elements of 8 bytes) makes 1 GiB.
  const std::uint64_t nrow = argc > 2 ? std::stoull(argv[2]) : (std::uint64_t{1} << 19);
  const fs::path dir = scratch / "compact_tsm_bench.table";
  // The directory name is fixed, so this clears what a run that returned early left behind.
  fs::remove_all(dir);

  // A one-row table whose tiled files are then replaced by nrow rows.
  tabledesc::ColumnDesc col;
  col.name = "DATA";
  col.data_type = record::DataType::Complex;
  col.dm_type = tsm::kTiledShapeStMan;
  col.kind = tabledesc::ColumnKind::array();
  tabledesc::TableDesc desc;
  desc.name = std::string(1, 'T');
  desc.columns = {col};
  std::vector<std::vector<record::RecordValue>> values(1);
  // The value's shape lists its axes in the reverse order of `cell` below: {64, 4} here is [4, 64]
  // there, 256 elements either way.
  values[0].push_back(
      record::ArrayValue{{64, 4}, record::ArrayData(std::vector<record::Complex>(256))});
  if (auto r = table::create_table(dir, desc, values, table::CreateOptions{false, false}); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  const std::vector<std::int64_t> cell = {4, 64};
  auto grown = tsm::tsm_grown_header(tsm::kTiledShapeStMan, false, 0, "DATA",
                                     record::DataType::Complex, cell, nrow);
  write_all(dir / tsm::header_file_name(0), grown->header);
  {
    std::ofstream out(dir / tsm::tile_file_name(0, 1), std::ios::binary);
    std::vector<char> chunk(std::size_t{8} << 20);
    // 131 and 251 share no factor, so the pattern repeats only every 251 bytes and the tiles are
    // not runs of zeros.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
    for (std::uint64_t left = grown->tile_file_length; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  // table.dat still describes one row. It is rebuilt with nrow rows around the same description
  // and data manager blobs, then parsed again so that the jobs below see the grown table.
  auto buf = datafile::Buffer::open(dir / table::kTableDatFile);
  auto dat = table::parse_table_dat(buf->bytes());
  auto bytes = table::build_table_dat_with_seq_count(
      false, nrow, dat->desc, table::dm_blobs(dat->column_set), dat->column_set.column_seqs(), 1);
  write_all(dir / table::kTableDatFile, *bytes);
  dat = table::parse_table_dat(datafile::Buffer::open(dir / table::kTableDatFile)->bytes());
  ::sync();

  const fs::path tiles = dir / tsm::tile_file_name(0, 1);
  {
    const auto t = std::chrono::steady_clock::now();
    fs::copy_file(tiles, dir / "plain-copy");
    ::sync();
    std::printf("plain copy of %.0f MiB: %.2f s (page cache warm, copy_file_range)\n",
                grown->tile_file_length / 1048576.0, seconds_since(t));
    fs::remove(dir / "plain-copy");
  }
  {
    const auto t = std::chrono::steady_clock::now();
    std::ifstream in(tiles, std::ios::binary);
    std::ofstream out(dir / "plain-copy", std::ios::binary);
    std::vector<char> b(std::size_t{1} << 20);
    // A short last block makes read fail but leaves gcount above zero, so it is still written. The
    // next read on the failed stream gets nothing and ends the loop.
    while (in.read(b.data(), static_cast<std::streamsize>(b.size())) || in.gcount() > 0)
      out.write(b.data(), in.gcount());
    // Closing hands the stream's own buffer to the kernel, so the sync that follows covers the
    // whole copy.
    out.close();
    ::sync();
    std::printf("plain copy through a 1 MiB buffer: %.2f s\n", seconds_since(t));
    fs::remove(dir / "plain-copy");
  }

  // Removing the odd rows leaves kept runs of a single row, while removing the middle row leaves
  // two long runs.
  std::vector<std::uint64_t> odd;
  for (std::uint64_t r = 1; r < nrow; r += 2) odd.push_back(r);
  const std::uint64_t middle[] = {nrow / 2};
  struct Case {
    const char* name;
    std::vector<table::RowRange> kept;
  } cases[] = {{"one row in the middle", table::kept_ranges(nrow, middle)},
               {"every other row", table::kept_ranges(nrow, odd)}};
  // Sequence number 0 belongs to the source files, so the output numbers start at 1.
  std::uint32_t seq = 1;
  for (const Case& c : cases) {
    // The job holds pointers into `dat`, which must stay alive and unchanged while the job is
    // used.
    table::CompactJob job{dir, &*dat, &dat->column_set.data_managers[0], {0}, c.kept, seq++};
    table::CompactOutcome out;
    const long anon = status_kib("RssAnon:");
    std::atomic<bool> done{false};
    std::atomic<long> peak{anon};
    std::thread sampler([&] {
      while (!done) {
        // Only this thread writes `peak`, so a separate load and store lose no update. A spike
        // shorter than the 2 ms pause can go unseen.
        peak = std::max(peak.load(), status_kib("RssAnon:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto t = std::chrono::steady_clock::now();
    auto r = table::compact_tsm(job, out);
    ::sync();
    // Taken before the join, which may wait out the sampler's last pause.
    const double s = seconds_since(t);
    done = true;
    sampler.join();
    if (!r || !*r) {
      std::fprintf(stderr, "%s\n", r ? "not compacted" : r.error().c_str());
      return 1;
    }
    // With the default rows, every other row keeps 262,144 cells of 2048 bytes, or 512 MiB.
    const double kept_mib = table::kept_rows(c.kept) * 2048.0 / 1048576.0;
    std::printf(
        "%s: %.2f s with the sync, %.0f MiB/s of kept cells, peak anonymous memory "
        "%+ld KiB\n",
        c.name, s, kept_mib / s, peak.load() - anon);
    // Frees the disk space before the next case, which reads the same source files again.
    for (const std::string& f : out.written) fs::remove(dir / f);
  }
  fs::remove_all(dir);
  return 0;
}
