// The text the self-test and the benchmark print: one line per check and the
// summary, and the benchmark's table of timings. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryl::selftest {

// "ok   {name}\n"
std::string check_passed_line(std::string_view name);
// "FAIL {name}: {why}\n"; `why` is "check returned false" or the exception
// as "{type}: {text}".
std::string check_failed_line(std::string_view name, std::string_view why);
// "tessaryl self-test: {passed} passed, {failed} failed\n"
std::string summary_line(std::uint64_t passed, std::uint64_t failed);

// One timed operation: its name, this module's time and, when a comparison
// module ran it too, that module's time, both in milliseconds.
struct BenchRow {
  std::string name;
  double ms = 0.0;
  std::optional<double> peer_ms;
};

// The benchmark's printed table for `n` rows: a title after an empty line,
// the header, one line per row (time, comparison time and their ratio, or
// "n/a" twice), and a closing note when no row has a comparison time.
std::string bench_report(std::uint64_t n, const std::vector<BenchRow>& rows);

}  // namespace tessaryl::selftest
