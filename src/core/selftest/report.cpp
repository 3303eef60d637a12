/*
 * Formats check results and benchmark timings as text that ends in a newline, leaving the printing
 * to the caller.
 */
#include "core/selftest/report.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessaryl::selftest {

std::string check_passed_line(std::string_view name) { return fmt::format("ok   {}\n", name); }

std::string check_failed_line(std::string_view name, std::string_view why) {
  return fmt::format("FAIL {}: {}\n", name, why);
}

std::string summary_line(std::uint64_t passed, std::uint64_t failed) {
  return fmt::format("tessaryl self-test: {} passed, {} failed\n", passed, failed);
}

std::string bench_report(std::uint64_t n, const std::vector<BenchRow>& rows) {
  std::string out = fmt::format(
      "\ntessaryl benchmark (n = {} rows, double scalar columns TIME and WEIGHT):\n", n);
  out += fmt::format("{:<22} {:>11} {:>11} {:>11}\n", "op", "tessaryl ms", "peer ms", "tess/peer");
  bool compared = false;
  for (const BenchRow& row : rows) {
    // Tests for presence, not size: a measured time of 0 still counts as a comparison.
    if (row.peer_ms) {
      compared = true;
      // The floor keeps a zero time from dividing by zero; 3 ms against 2 ms gives 1.50.
      const double ratio = row.ms / std::max(*row.peer_ms, 1e-6);
      out += fmt::format("{:<22} {:>11.2f} {:>11.2f} {:>11.2f}\n", row.name, row.ms, *row.peer_ms,
                         ratio);
    } else {
      // The same widths as the numeric line keep the columns aligned.
      out += fmt::format("{:<22} {:>11.2f} {:>11} {:>11}\n", row.name, row.ms, "n/a", "n/a");
    }
  }
  if (!compared) {
    out +=
        "\nNo separate comparison module was available, so there is no ratio; pass "
        "peer=\"name\" of a module offering table and taql to compare.\n";
  }
  return out;
}

}  // namespace tessaryl::selftest
