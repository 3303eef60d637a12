// SELECT execution in C++: the merge sort under comparisons that are no
// strict weak order, subqueries run once per statement, and result columns
// kept as typed runs where their cells allow.
#include "core/taql/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "core/taql/dispatch.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/tokenizer.hpp"
#include "taql/taql_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::taql {
namespace {

// Checks SELECT execution at three levels: the merge sort by itself, a subquery inside an
// evaluation context, and whole statements run through execute_into. The sort tests tag each
// element with its starting index, which makes a changed order of equals or a lost element
// visible. The other execution tests use a SampleTable, passed in the list that $1 refers to, and
// compare results with the sample's own vectors and cells. Where work must happen only once, a
// counter in a callback is checked after the run.
TEST(StableMergeSort, SortsStablyAgainstStdStableSort) {
  std::mt19937 gen(7);
  // The sizes include the empty and single-element inputs and both neighbours of 32, besides
  // lengths that are no power of two.
  for (std::size_t n : {0, 1, 2, 31, 32, 33, 100, 1000, 4099}) {
    std::vector<std::pair<int, std::size_t>> v(n);
    // Only ten different keys are drawn, so ties are frequent, and comparing whole pairs shows any
    // change of order among equal keys.
    for (std::size_t k = 0; k < n; ++k) v[k] = {static_cast<int>(gen() % 10), k};
    auto want = v;
    const auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(want.begin(), want.end(), less);
    stable_merge_sort(v, less);
    EXPECT_EQ(v, want) << n;
  }
}

TEST(StableMergeSort, AnyComparisonKeepsEveryElement) {
  // NaN equal to every number; then comparisons that contradict
  // themselves. Every element must come out exactly once.
  std::mt19937 gen(11);
  for (std::size_t n : {5, 64, 1000, 5000}) {
    std::vector<std::pair<double, std::size_t>> v(n);
    for (std::size_t k = 0; k < n; ++k) {
      // About a quarter of the keys are NaN. NaN is neither less nor greater than any number, so 1
      // and 2 both tie with it though 1 < 2; std::sort has undefined behaviour under such a
      // comparison.
      const double x = gen() % 4 == 0 ? std::numeric_limits<double>::quiet_NaN()
                                      : static_cast<double>(gen() % 50);
      v[k] = {x, k};
    }
    auto nan_less = v;
    stable_merge_sort(nan_less, [](const auto& a, const auto& b) { return a.first < b.first; });
    auto random_less = v;
    // The answer is drawn anew at each call, so even the same pair may compare differently; the
    // sort must still end and keep its elements.
    stable_merge_sort(random_less, [&](const auto&, const auto&) { return gen() % 2 == 0; });
    for (auto* w : {&nan_less, &random_less}) {
      // Sorted, the indices must be exactly 0 to n - 1, so a lost element and a duplicated one
      // both fail.
      std::vector<std::size_t> seen;
      for (const auto& p : *w) seen.push_back(p.second);
      std::sort(seen.begin(), seen.end());
      std::vector<std::size_t> all(n);
      std::iota(all.begin(), all.end(), 0);
      EXPECT_EQ(seen, all) << n;
    }
  }
}

// The text must be a valid expression, since the value is taken even after a failed check. Tokens
// left after the expression are not reported.
ExprPtr parse_expr(std::string_view text) {
  auto toks = tokenize(text);
  EXPECT_TRUE(toks.has_value());
  Parser p(std::move(toks).value());
  auto e = p.parse_or();
  EXPECT_TRUE(e.has_value());
  return std::move(e).value();
}

TEST(Subquery, RunsOncePerStatement) {
  testing::SampleTable sample;
  const table::Table* list[] = {sample.table.get()};
  EvalCtx ctx(*sample.table, list);
  int runs = 0;
  // The runner replaces the normal way of running a subquery, so each real run is counted before
  // it is passed on to run_select.
  ctx.set_subquery_runner([&](const Select& s) {
    ++runs;
    return run_select(s, list, {});
  });
  ExprPtr e = parse_expr("I = [SELECT I FROM $1 ORDERBY I DESC][0]");
  std::uint64_t hits = 0;
  for (std::uint64_t r = 0; r < sample.table->nrow(); ++r) {
    auto v = ctx.eval_row(*e, r);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    hits += v->truthy();
  }
  EXPECT_EQ(runs, 1);
  const std::int32_t top = *std::max_element(sample.i.begin(), sample.i.end());
  // Several rows may share the maximum, so they are counted instead of expecting one hit.
  EXPECT_EQ(hits, static_cast<std::uint64_t>(std::count(sample.i.begin(), sample.i.end(), top)));
}

// Result columns of one element type (and, for arrays, one shape) stay
// typed runs from the selection to the result; their cells are those of the
// source rows the condition and the ordering pick.
TEST(Select, ResultColumnsStayTyped) {
  testing::SampleTable sample;
  const table::Table* list[] = {sample.table.get()};
  std::vector<std::string> written;
  auto r = execute_into(
      "SELECT X, I, B, S, C, A, X * 2 AS X2, I > 0 AS P FROM $1 WHERE I > 0 "
      "ORDERBY X DESC",
      list, written);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const TaqlTable& t = std::get<TaqlTable>(*r);
  // The oracle: rows with I > 0 by descending X (no NaN among them), equal
  // keys later rows first.
  std::vector<std::uint64_t> rows;
  for (std::uint64_t k = 0; k < sample.i.size(); ++k) {
    if (sample.i[k] > 0) rows.push_back(k);
  }
  // A NaN key would break the ordering that std::stable_sort requires, and the expected rows would
  // then mean nothing.
  ASSERT_TRUE(std::none_of(rows.begin(), rows.end(),
                           [&](std::uint64_t k) { return std::isnan(sample.x[k]); }));
  std::stable_sort(rows.begin(), rows.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return sample.x[a] > sample.x[b]; });
  ASSERT_EQ(t.nrow(), rows.size());
  const std::vector<std::pair<std::string, record::ArrayKind>> kinds = {
      {"X", record::ArrayKind::Double},   {"I", record::ArrayKind::Int},
      {"B", record::ArrayKind::Bool},     {"S", record::ArrayKind::String},
      {"C", record::ArrayKind::DComplex}, {"A", record::ArrayKind::Double},
      {"X2", record::ArrayKind::Double},  {"P", record::ArrayKind::Bool}};
  ASSERT_EQ(t.columns.size(), kinds.size());
  for (std::size_t c = 0; c < kinds.size(); ++c) {
    EXPECT_EQ(t.colnames[c], kinds[c].first);
    // The check must stop the test, because the next line dereferences the run, which only a typed
    // column is sure to have.
    ASSERT_TRUE(t.columns[c].is_typed()) << kinds[c].first;
    EXPECT_EQ(t.columns[c].run()->kind(), kinds[c].second) << kinds[c].first;
  }
  EXPECT_EQ(t.columns[5].cell_shape(), (std::vector<std::uint32_t>{2, 3}));
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // The first six columns are selected in the table's own order, so c serves as the column index
    // on both sides.
    for (std::size_t c = 0; c < 6; ++c) {
      auto want = sample.table->getcell(c, rows[k]);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(t.columns[c].cell(k), *want) << t.colnames[c] << " " << k;
    }
    EXPECT_EQ(t.columns[6].cell(k), record::RecordValue(sample.x[rows[k]] * 2));
    // P repeats the WHERE condition, so it is true in every row that was kept.
    EXPECT_EQ(t.columns[7].cell(k), record::RecordValue(true));
  }
}

// Cells of several kinds or shapes stay values, one per cell.
TEST(Select, MixedCellsStayValues) {
  testing::SampleTable sample;
  const table::Table* list[] = {sample.table.get()};
  std::vector<std::string> written;
  // The first text mixes strings with doubles, the second arrays with scalars of the same element
  // type. Both need sample rows on each side of I > 0, or the column would hold one kind only.
  for (std::string_view text :
       {"SELECT IIF(I > 0, S, X) FROM $1", "SELECT IIF(I > 0, A, X) FROM $1"}) {
    auto r = execute_into(text, list, written);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const TaqlTable& t = std::get<TaqlTable>(*r);
    ASSERT_EQ(t.nrow(), sample.x.size()) << text;
    EXPECT_FALSE(t.columns[0].is_typed()) << text;
  }
}

TEST(Select, ResolvesSubtableReferencesInKeywords) {
  record::TableRecord inner;
  inner.set("ANT", record::RecordValue(record::TableRef{"ANTENNA"}));
  inner.set("N", record::RecordValue(std::int32_t{3}));
  const record::RecordValue got =
      resolve_tables_in_record(record::RecordValue(inner), "/data/x.ms");
  ASSERT_NE(got.record(), nullptr);
  ASSERT_NE(got.record()->get("ANT")->table(), nullptr);
  // The relative reference is joined to the directory given, while the plain number beside it
  // passes through unchanged.
  EXPECT_EQ(got.record()->get("ANT")->table()->path, "/data/x.ms/ANTENNA");
  EXPECT_EQ(*got.record()->get("N"), record::RecordValue(std::int32_t{3}));
}

// WHERE is evaluated once a statement, whichever routes the statement
// passes through before one serves it: counted by the opens of the table of
// a subquery in WHERE, which each evaluation runs once.
TEST(Select, WhereEvaluatedOncePerStatement) {
  testing::SampleTable sample;
  // Only the subquery names this second table, so each open of its directory stands for one
  // evaluation of WHERE.
  testing::SampleTable other;
  tessaryl::testing::TempDir out;
  const table::Table* list[] = {sample.table.get()};
  const std::string sub = other.table->dir().native();
  const std::string first = "[SELECT I FROM '" + sub + "' WHERE ROWNR() == 0][0]";
  const std::string none = "I = " + first + " + 100000";
  const std::string all = "I != " + first + " + 100000";
  const std::string into = (out.path() / "into").native();
  struct Case {
    std::string text;
    bool scratch;
    std::size_t nrow;
  };
  // The cases cross empty and full results with star and computed columns, scratch and in-memory
  // results, and INTO. The digits 0 to 2 give each INTO a target of its own.
  const std::vector<Case> cases = {
      {"SELECT * FROM $1 WHERE " + none, true, 0},
      {"SELECT * FROM $1 WHERE " + all + " ORDERBY X", true, sample.i.size()},
      {"SELECT I + 1 AS J FROM $1 WHERE " + none, true, 0},
      {"SELECT I + 1 AS J, S FROM $1 WHERE " + all, true, sample.i.size()},
      {"SELECT * FROM $1 WHERE " + none, false, 0},
      {"SELECT * INTO '" + into + "0' FROM $1 WHERE " + none, false, 0},
      {"SELECT * INTO '" + into + "1' FROM $1 WHERE " + all, false, sample.i.size()},
      {"SELECT I + 1 AS J INTO '" + into + "2' FROM $1 WHERE " + none, false, 0},
  };
  for (const Case& c : cases) {
    int opens = 0;
    ExecOptions options;
    options.scratch_results = c.scratch;
    // The pointer is built from an empty owner, so it refers to the table without owning it. The
    // sample must therefore outlive the result, which it does by being declared outside the loop.
    options.share_table = [](const table::Table& t) {
      return std::shared_ptr<const table::Table>(std::shared_ptr<const table::Table>(), &t);
    };
    options.before_open = [&](const std::string& p) -> Result<void, std::string> {
      // Other tables may be opened too, so only the subquery's path is counted.
      opens += p == sub;
      return ok;
    };
    std::vector<std::string> written;
    auto r = execute_into(c.text, list, written, options);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(opens, 1) << c.text;
    // The kind of result depends on the route taken, so the row count is gathered from whichever
    // alternative is present.
    std::optional<std::uint64_t> nrow;
    if (const auto* t = std::get_if<TaqlTable>(&*r)) nrow = t->nrow();
    if (const auto* rows = std::get_if<RowsResult>(&*r)) nrow = rows->rows->nrow();
    std::optional<std::filesystem::path> dir;
    if (const auto* made = std::get_if<Created>(&*r)) dir = made->path;
    if (const auto* scratch = std::get_if<ScratchResult>(&*r)) dir = scratch->dir->path();
    // Created and scratch results are known only by their directory, so the table is opened to
    // count its rows. A scratch directory lasts as long as its handle in r, which is still alive
    // here.
    if (dir) {
      auto t = table::Table::open(*dir, true);
      ASSERT_TRUE(t.has_value());
      nrow = t->nrow();
    }
    ASSERT_TRUE(nrow.has_value()) << c.text;
    EXPECT_EQ(*nrow, c.nrow) << c.text;
  }
}

}  // namespace
}  // namespace tessaryl::taql
