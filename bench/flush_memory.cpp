// Peak memory and time of writable-table paths, each phase in a child
// process so that its high-water mark is its own: buffering a whole-column
// write, flushing it in place, and the whole rewrite after a removed row.
// Prints figures against the column's size; asserts nothing.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/table/create_table.hpp"
#include "core/table/writable_table.hpp"

namespace fs = std::filesystem;
using namespace tessaryl;

namespace {

constexpr std::uint64_t kRows = 10'000'000;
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

// Runs `phase` in a child; prints its peak resident memory above the memory
// resident when it started, and its time.
void measure(const std::string& name, const std::function<void()>& phase) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    const std::uint64_t base = status_bytes("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    phase();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double peak = static_cast<double>(status_bytes("VmHWM") - base);
    fmt::print("{:<52} peak +{:8.1f} MiB ({:4.2f} x column)  {:6.2f} s\n", name, peak / kMiB,
               peak / (kRows * 8.0), s);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print("{}: failed\n", name);
}

tabledesc::TableDesc one_double_column() {
  tabledesc::ColumnDesc c;
  c.name = "D";
  c.data_type = record::DataType::Double;
  c.dm_type = "StandardStMan";
  c.kind = tabledesc::ColumnKind::scalar(0.0);
  tabledesc::TableDesc d;
  d.columns.push_back(c);
  return d;
}

record::ArrayData ramp() {
  std::vector<double> v(kRows);
  for (std::uint64_t i = 0; i < kRows; ++i) v[i] = static_cast<double>(i);
  return v;
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "{} failed\n", what);
    ::_exit(1);
  }
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("tessaryl-flush-bench-{}", ::getpid());
  fmt::print("{} rows of Double ({:.0f} MiB of cells) in {}\n", kRows, kRows * 8.0 / kMiB,
             dir.native());

  measure("putcol of the column into the pending cells", [] {
    table::WritableTable t = table::WritableTable::create("/nowhere", one_double_column());
    t.set_nrow(kRows);
    check(bool(t.putcol_run(0, 0, kRows, std::nullopt, ramp())), "putcol_run");
  });

  measure("create the table (whole write)", [&] {
    table::WritableTable t = table::WritableTable::create(dir, one_double_column());
    t.set_nrow(kRows);
    check(bool(t.putcol_run(0, 0, kRows, std::nullopt, ramp())), "putcol_run");
    check(bool(t.flush()), "flush");
  });

  measure("putcol + flush in place", [&] {
    auto t = table::WritableTable::open(dir, {5, 0, lockfile::LockMode::NoLock});
    check(bool(t), "open");
    check(bool(t->putcol_run(0, 0, kRows, std::nullopt, ramp())), "putcol_run");
    check(bool(t->flush()), "flush");
  });

  measure("remove one row + flush (whole rewrite)", [&] {
    auto t = table::WritableTable::open(dir, {5, 0, lockfile::LockMode::NoLock});
    check(bool(t), "open");
    const std::uint64_t gone[] = {kRows / 2};
    t->drop_rows(gone);
    check(bool(t->flush()), "flush");
  });

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
