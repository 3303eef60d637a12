// Time and memory of the row compaction of a StandardStMan data manager
// (compact_ssm) against a plain read/write copy of the kept bytes of its
// files, for a table of about 1 GiB: a Direct complex64 column of 4 x 64
// cells with two scalar columns (data file), and an indirect Float[256]
// column (array index file). Every tenth row is removed. Each compaction runs
// in a child process; its anonymous memory is sampled while it runs (mapped
// pages of the old files are not anonymous). Prints figures; asserts
// nothing. Each measured phase runs in a process of its own, started
// afresh (exec), so that no heap pages of the table's making are reused.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/table/table_dat.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/writable_table.hpp"

namespace fs = std::filesystem;
using namespace tessaryl;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "{} failed\n", what);
    std::exit(1);
  }
}

// A /proc/self/status field in bytes.
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

tabledesc::ColumnDesc column(std::string name, record::DataType t, bool array,
                             std::optional<std::vector<std::int64_t>> shape, int option) {
  tabledesc::ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  c.dm_type = "StandardStMan";
  if (array) {
    c.kind = tabledesc::ColumnKind::array();
    c.ndim = shape ? static_cast<std::int32_t>(shape->size()) : -1;
    c.option = option;
    c.shape = std::move(shape);
  } else {
    c.kind = tabledesc::ColumnKind::scalar(record::RecordValue(0.0));
  }
  return c;
}

// Writes the bench table into `dir`.
void make_table(const fs::path& dir, std::uint64_t rows) {
  tabledesc::TableDesc d;
  d.name = "bench";
  d.columns = {column("TIME", record::DataType::Double, false, std::nullopt, 0),
               column("ANT", record::DataType::Int, false, std::nullopt, 0),
               column("DATA", record::DataType::Complex, true, std::vector<std::int64_t>{4, 64}, 5),
               column("SPEC", record::DataType::Float, true, std::vector<std::int64_t>{256}, 4)};
  d.columns[1].kind = tabledesc::ColumnKind::scalar(record::RecordValue(std::int32_t{0}));
  auto t = table::WritableTable::create(dir, d);
  t.set_nrow(rows);
  {
    std::vector<double> time(rows);
    std::vector<std::int32_t> ant(rows);
    for (std::uint64_t r = 0; r < rows; ++r) time[r] = 5e9 + r, ant[r] = static_cast<int>(r % 64);
    check(bool(t.putcol_run(0, 0, rows, std::nullopt, record::ArrayData(std::move(time)))), "TIME");
    check(bool(t.putcol_run(1, 0, rows, std::nullopt, record::ArrayData(std::move(ant)))), "ANT");
  }
  {
    std::vector<record::Complex> data(rows * 256);
    for (std::uint64_t i = 0; i < data.size(); ++i)
      data[i] = record::Complex(static_cast<float>(i % 4096), -1.0f);
    check(bool(t.putcol_run(2, 0, rows, std::vector<std::uint32_t>{64, 4},
                            record::ArrayData(std::move(data)))),
          "DATA");
  }
  {
    std::vector<float> spec(rows * 256);
    for (std::uint64_t i = 0; i < spec.size(); ++i) spec[i] = static_cast<float>(i % 1000);
    check(bool(t.putcol_run(3, 0, rows, std::vector<std::uint32_t>{256},
                            record::ArrayData(std::move(spec)))),
          "SPEC");
  }
  check(bool(t.flush()), "flush");
}

// Copies the first `n` bytes of `from` to a new file `to` with read(2) and
// write(2) through a 1 MiB buffer.
void plain_copy(const fs::path& from, const fs::path& to, std::uint64_t n) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  check(in >= 0 && out >= 0, "open");
  std::vector<char> buf(1 << 20);
  while (n > 0) {
    const ssize_t r = ::read(in, buf.data(), std::min<std::uint64_t>(n, buf.size()));
    check(r > 0, "read");
    check(::write(out, buf.data(), static_cast<std::size_t>(r)) == r, "write");
    n -= static_cast<std::uint64_t>(r);
  }
  ::close(in);
  ::close(out);
}

// Runs `phase` and prints its time and peak anonymous memory, sampled.
template <class F>
void measure(const std::string& name, F&& phase) {
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{0};
  const std::uint64_t base = status_bytes("RssAnon");
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<std::uint64_t>(peak, status_bytes("RssAnon"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto t0 = Clock::now();
  phase();
  const double s = since(t0);
  done = true;
  sampler.join();
  fmt::print("{:<48} {:7.2f} s   peak anonymous +{:6.1f} MiB\n", name, s,
             (static_cast<double>(peak) - static_cast<double>(base)) / kMiB);
  std::fflush(stdout);
}

// Runs this program again with `args` and waits for it.
void run_self(const std::vector<std::string>& args) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print("{}: failed\n", args.at(1));
}

// Drops the page cache's copy of the files of `dir` (as far as the kernel
// lets a process), so that runs start alike.
void drop_cache(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

}  // namespace

// The measured phases: "plain" or "compact" of the table in `dir` of
// `rows` rows.
void phase(const std::string& what, const fs::path& dir, std::uint64_t rows) {
  std::vector<std::uint64_t> removed;
  for (std::uint64_t r = 0; r < rows; r += 10) removed.push_back(r);
  const std::vector<table::RowRange> kept = table::kept_ranges(rows, removed);
  if (what == "plain") {
    const double share = static_cast<double>(table::kept_rows(kept)) / static_cast<double>(rows);
    measure("plain copy of the kept share of both files", [&] {
      for (const char* f : {"table.f0", "table.f0i"}) {
        const auto n = static_cast<std::uint64_t>(fs::file_size(dir / f) * share);
        plain_copy(dir / f, dir / (std::string("plain.") + f), n);
      }
    });
    return;
  }
  std::ifstream in(dir / "table.dat", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  auto stored = table::parse_table_dat(std::as_bytes(std::span(bytes)));
  check(bool(stored), "table.dat");
  const columnset::DataManager& dm = stored->column_set.data_managers.at(0);
  const std::vector<std::size_t> columns{0, 1, 2, 3};
  measure("compact_ssm", [&] {
    table::CompactOutcome out;
    auto r = table::compact_ssm(table::CompactJob{dir, &*stored, &dm, columns, kept, 5}, out);
    check(r && *r, r ? "compact_ssm answered false" : r.error());
  });
}

int main(int argc, char** argv) {
  if (argc == 4) {
    phase(argv[1], argv[2], std::stoull(argv[3]));
    return 0;
  }
  const std::uint64_t rows = argc > 1 ? std::stoull(argv[1]) : 400'000;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir =
      fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("tessaryl-compact-bench-{}", ::getpid());
  make_table(dir, rows);
  fmt::print("{} rows: table.f0 {:.0f} MiB, table.f0i {:.0f} MiB; every tenth row removed\n", rows,
             fs::file_size(dir / "table.f0") / kMiB, fs::file_size(dir / "table.f0i") / kMiB);
  for (int run = 0; run < 2; ++run) {
    for (const char* what : {"plain", "compact"}) {
      drop_cache(dir);
      run_self({argv[0], what, dir.string(), std::to_string(rows)});
    }
    for (const char* f : {"plain.table.f0", "plain.table.f0i", "table.f5", "table.f5i"})
      fs::remove(dir / f);
  }
  fs::remove_all(dir);
  return 0;
}
