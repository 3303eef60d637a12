// Peak memory and time of writable-table paths, each phase in a child
// process so that its high-water mark is its own: buffering a whole-column
// write, flushing it in place, and the whole rewrite after a removed row;
// for a Double column of 10 million rows (StandardStMan) and a 1 GiB
// fixed-shape complex64 column (StandardStMan Direct, TiledColumnStMan). The
// in-place flush of each column is compared with a plain write(2) of the
// same bytes to a new file. Prints figures against the column's size;
// asserts nothing.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/writable/create_table.hpp"
#include "core/writable/writable_table.hpp"

namespace fs = std::filesystem;
using namespace tessaryl;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A /proc/self/status field in bytes.
std::uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "{} failed\n", what);
    ::_exit(1);
  }
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs `phase` in a child; prints its peak resident memory above the memory
// resident when it started, against `column_bytes`, and its time. The phase
// may time a part of itself (returned in seconds), which is printed as a
// throughput of `column_bytes` and handed back.
std::optional<double> measure(const std::string& name, double column_bytes,
                              const std::function<std::optional<double>()>& phase) {
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    const std::uint64_t base = status_bytes("VmRSS");
    const auto t0 = Clock::now();
    const std::optional<double> part = phase();
    const double s = since(t0);
    const double peak = static_cast<double>(status_bytes("VmHWM") - base);
    std::string line = fmt::format("{:<44} peak +{:8.1f} MiB ({:4.2f} x column) {:6.2f} s", name,
                                   peak / kMiB, peak / column_bytes, s);
    if (part) line += fmt::format("  (timed part {:.3f} s, {:6.0f} MB/s)", *part,
                                  column_bytes / *part / 1e6);
    fmt::print("{}\n", line);
    std::fflush(stdout);
    const double sent = part.value_or(-1);
    check(::write(fds[1], &sent, sizeof sent) == sizeof sent, "pipe");
    ::_exit(0);
  }
  ::close(fds[1]);
  double got = -1;
  const bool read = ::read(fds[0], &got, sizeof got) == sizeof got;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print("{}: failed\n", name);
  if (!read || got < 0) return std::nullopt;
  return got;
}

// One column to bench: its description and whole-column data.
struct Case {
  std::string name;
  tabledesc::ColumnDesc column;
  std::uint64_t rows = 0;
  std::optional<std::vector<std::uint32_t>> cell_shape;
  std::function<record::ArrayData()> data;
  double bytes = 0;  // of the column's elements
};

tabledesc::TableDesc one_column(const tabledesc::ColumnDesc& c) {
  tabledesc::TableDesc d;
  d.columns.push_back(c);
  return d;
}

Case double_case() {
  constexpr std::uint64_t kRows = 10'000'000;
  Case c;
  c.name = "Double, StandardStMan";
  c.column.name = "D";
  c.column.data_type = record::DataType::Double;
  c.column.dm_type = "StandardStMan";
  c.column.kind = tabledesc::ColumnKind::scalar(0.0);
  c.rows = kRows;
  c.data = [] {
    std::vector<double> v(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) v[i] = static_cast<double>(i);
    return record::ArrayData(std::move(v));
  };
  c.bytes = kRows * 8.0;
  return c;
}

// 1 GiB of complex64 cells of 1024 elements.
Case complex_case(const std::string& dm_type) {
  constexpr std::uint32_t kCell = 1024;
  constexpr std::uint64_t kRows = (std::uint64_t{1} << 30) / (kCell * 8);
  Case c;
  c.name = "complex64[1024], " + dm_type + (dm_type == "StandardStMan" ? " Direct" : "");
  c.column.name = "C";
  c.column.data_type = record::DataType::Complex;
  c.column.dm_type = dm_type;
  c.column.kind = tabledesc::ColumnKind::array();
  c.column.ndim = 1;
  c.column.option = 5;  // Direct | FixedShape
  c.column.shape = std::vector<std::int64_t>{kCell};
  c.rows = kRows;
  c.cell_shape = std::vector<std::uint32_t>{kCell};
  c.data = [] {
    std::vector<record::Complex> v(kRows * kCell);
    for (std::uint64_t i = 0; i < v.size(); ++i)
      v[i] = record::Complex(static_cast<float>(i % 4096), -1.0f);
    return record::ArrayData(std::move(v));
  };
  c.bytes = static_cast<double>(kRows) * kCell * 8;
  return c;
}

// Writes the case's bytes to a new file with write(2), as numpy's tofile
// does; the time of the writes only.
double plain_write(const Case& c, const fs::path& path) {
  const record::ArrayData data = c.data();
  const char* bytes = std::visit(
      [](const auto& v) -> const char* {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<bool>>) {
          return nullptr;
        } else {
          return reinterpret_cast<const char*>(v.data());
        }
      },
      data.items);
  check(bytes != nullptr, "numeric data");
  const auto n = static_cast<std::size_t>(c.bytes);
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  check(fd >= 0, "open");
  for (std::size_t at = 0; at < n;) {
    const ssize_t w = ::write(fd, bytes + at, n - at);
    check(w > 0, "write");
    at += static_cast<std::size_t>(w);
  }
  ::close(fd);
  return since(t0);
}

void bench(const Case& c, const fs::path& dir, bool whole_write) {
  fmt::print("\n{}: {} rows ({:.0f} MiB of cells) in {}\n", c.name, c.rows, c.bytes / kMiB,
             dir.native());
  const auto put = [&](table::WritableTable& t) {
    check(bool(t.putcol_run(0, 0, c.rows, c.cell_shape, c.data())), "putcol_run");
  };

  measure("putcol of the column into the pending cells", c.bytes, [&] {
    table::WritableTable t = table::WritableTable::create("/nowhere", one_column(c.column));
    t.set_nrow(c.rows);
    put(t);
    return std::nullopt;
  });

  if (whole_write) {
    measure("create the table (whole write)", c.bytes, [&] {
      table::WritableTable t = table::WritableTable::create(dir, one_column(c.column));
      t.set_nrow(c.rows);
      put(t);
      check(bool(t.flush()), "flush");
      return std::nullopt;
    });
  } else {
    measure("create the table (default cells)", c.bytes, [&] {
      table::WritableTable t = table::WritableTable::create(dir, one_column(c.column));
      t.set_nrow(c.rows);
      check(bool(t.flush()), "flush");
      return std::nullopt;
    });
  }

  const auto flushed = measure("putcol + flush in place", c.bytes, [&]() -> std::optional<double> {
    auto t = table::WritableTable::open(dir, {5, 0, lockfile::LockMode::NoLock});
    check(bool(t), "open");
    put(*t);
    const auto t0 = Clock::now();
    check(bool(t->flush()), "flush");
    const double s = since(t0);
    check(t->last_route() == table::FlushRoute::InPlace, "flush in place");
    return s;
  });

  const auto plain = measure("plain write(2) of the same bytes", c.bytes,
                             [&]() -> std::optional<double> {
                               return plain_write(c, dir.parent_path() / (dir.filename().native() +
                                                                          ".plain"));
                             });
  std::error_code ec;
  fs::remove(dir.parent_path() / (dir.filename().native() + ".plain"), ec);
  if (flushed && plain)
    fmt::print("flush in place / plain write throughput: {:.2f}\n", *plain / *flushed);

  if (whole_write) {
    measure("remove one row + flush (whole rewrite)", c.bytes, [&] {
      auto t = table::WritableTable::open(dir, {5, 0, lockfile::LockMode::NoLock});
      check(bool(t), "open");
      const std::uint64_t gone[] = {c.rows / 2};
      t->drop_rows(gone);
      check(bool(t->flush()), "flush");
      return std::nullopt;
    });
  }
  fs::remove_all(dir, ec);
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp");
  const auto dir = [&](const char* what) {
    return root / fmt::format("tessaryl-flush-bench-{}-{}", ::getpid(), what);
  };
  bench(double_case(), dir("double"), true);
  bench(complex_case("StandardStMan"), dir("direct"), false);
  bench(complex_case("TiledColumnStMan"), dir("tiled"), false);
  return 0;
}
