/*
 * Compares report text exactly, including column widths and line ends. The line functions each
 * return one finished line, and bench_report turns rows of a name, a time and an optional peer
 * time into a table, with a closing note when there are no peer times.
 */
#include "core/selftest/report.hpp"

#include <gtest/gtest.h>

namespace tessaryl::selftest {
namespace {

TEST(CheckLines, PassFailAndSummary) {
  EXPECT_EQ(check_passed_line("scalar int round-trip"), "ok   scalar int round-trip\n");
  EXPECT_EQ(check_failed_line("taql SELECT WHERE", "RuntimeError: boom"),
            "FAIL taql SELECT WHERE: RuntimeError: boom\n");
  EXPECT_EQ(summary_line(13, 1), "tessaryl self-test: 13 passed, 1 failed\n");
}

TEST(BenchReport, WithoutComparisonShowsNaAndTheNote) {
  const std::string out = bench_report(20000, {{"putcol", 1.234, std::nullopt},
                                               {"taql WHERE+ORDERBY", 0.0, std::nullopt}});
  const std::string head =
      "\ntessaryl benchmark (n = 20000 rows, double scalar columns TIME and WEIGHT):\n"
      "op                     tessaryl ms     peer ms   tess/peer\n"
      "putcol                        1.23         n/a         n/a\n"
      "taql WHERE+ORDERBY            0.00         n/a         n/a\n"
      "\n";
  // Some text must follow the table. The note is checked by one phrase and the final newline, so
  // the rest of its wording can change.
  ASSERT_GT(out.size(), head.size());
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_NE(out.find("comparison module"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

TEST(BenchReport, WithComparisonShowsTheRatioAndNoNote) {
  // The ratio is own time over peer time, 3.0 / 1.5 = 2.00. A peer time of 0.0 still gives a
  // finite ratio, 2000000.00, which equals 2.0 / 0.000001. An overlong name is printed whole and
  // shifts its columns to the right.
  const std::string out = bench_report(5, {{"getcol", 3.0, 1.5},
                                           {"a name longer than twenty-two chars", 2.0, 0.0}});
  EXPECT_EQ(out,
            "\ntessaryl benchmark (n = 5 rows, double scalar columns TIME and WEIGHT):\n"
            "op                     tessaryl ms     peer ms   tess/peer\n"
            "getcol                        3.00        1.50        2.00\n"
            "a name longer than twenty-two chars        2.00        0.00  2000000.00\n");
}

}  // namespace
}  // namespace tessaryl::selftest
