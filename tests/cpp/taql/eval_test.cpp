// The TaQL evaluator and the COUNT, CALC and SHOW statements through the
// dispatcher, over a small table; whole-column evaluation against row
// evaluation and against counts computed here.
#include "core/taql/eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "core/taql/dispatch.hpp"
#include "core/taql/info_statements.hpp"
#include "core/taql/parser.hpp"
#include "taql/taql_fixture.hpp"

namespace tessaryl::taql {
namespace {

// Holds one sample table for a whole suite. The static pointer is shared with the derived fixtures
// as well, but googletest runs the suite setup and teardown around each suite in turn, so every
// suite starts with a newly made table and the pointer is null in between. Tests must leave the
// table unchanged, since the ones after them in the suite read the same rows.
class EvalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sample_ = new testing::SampleTable(); }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }

  // Parses a bare expression, with no statement around it. parse_or stops at the first token it
  // cannot use, so expect_end is what rejects leftovers: without it an expression with a stray
  // tail would be tested as its valid beginning.
  static ExprPtr parse(std::string_view text) {
    auto toks = tokenize(text);
    EXPECT_TRUE(toks.has_value());
    Parser p(std::move(toks).value());
    auto e = p.parse_or();
    EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().message());
    EXPECT_TRUE(p.expect_end().has_value()) << text;
    return std::move(e).value();
  }

  // The debug form of the value at `row`, or the error message.
  static std::string eval(std::string_view text, std::uint64_t row = 0) {
    ExprPtr e = parse(text);
    // The list that $N refers to, counted from one: $1 in an expression is tables[0].
    const table::Table* tables[] = {sample_->table.get()};
    EvalCtx ctx(*sample_->table, tables);
    auto v = ctx.eval_row(*e, row);
    // Errors come back as text just as values do, so one expected string can describe either
    // outcome.
    return v ? debug(*v) : v.error().message();
  }

  static testing::SampleTable* sample_;

 public:
  // Public so that the plain TEST bodies below, which have no fixture, can parse too. It does not
  // touch sample_, which is null while their suites run.
  static ExprPtr parse_expr(std::string_view text) { return parse(text); }
};

testing::SampleTable* EvalTest::sample_ = nullptr;

// One expression and the exact text eval() gives for it: the debug form, which shows the type as
// well as the value, so Int(3) and Float(3.0) differ, or else the full error message.
struct Case {
  const char* expr;
  const char* expected;
};

class EvalCaseTest : public EvalTest, public ::testing::WithParamInterface<Case> {};

TEST_P(EvalCaseTest, RowZero) { EXPECT_EQ(eval(GetParam().expr), GetParam().expected); }

// Integer quotients and remainders follow different rules, so neither can be derived from the
// other: / leaves a remainder that is never negative, % takes the sign of the dividend. For -7 and
// 2 that gives -4 and -1, and -4 * 2 - 1 is -9. Overflow wraps to the smallest integer, also for
// its negation and its division by -1. A zero divisor is an error between integers but infinity
// with a float. AND evaluates its right side even after a false left side, so the error in 0 AND
// (1 / 0) comes through. A malformed regex matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Operators, EvalCaseTest,
    ::testing::Values(
        Case{"7 / 2", "Int(3)"}, Case{"-7 / 2", "Int(-4)"}, Case{"7 / -2", "Int(-3)"},
        Case{"7 % -2", "Int(1)"}, Case{"-7 % 2", "Int(-1)"}, Case{"7.0 / 2", "Float(3.5)"},
        Case{"1 / 0", "TaQL error: division by zero"},
        Case{"1 % 0", "TaQL error: division by zero"}, Case{"1.0 / 0", "Float(inf)"},
        Case{"-7.5 % 2", "Float(-1.5)"},
        Case{"(-9223372036854775807 - 1) / -1", "Int(-9223372036854775808)"},
        Case{"9223372036854775807 + 1", "Int(-9223372036854775808)"},
        Case{"-(-9223372036854775807 - 1)", "Int(-9223372036854775808)"}, Case{"B + 1", "Int(2)"},
        Case{"'a' + 1", "TaQL error: not numeric: Str(\"a\")"},
        Case{"1 + 'a'", "TaQL error: not numeric: Str(\"a\")"},
        Case{"-'a'", "TaQL error: cannot negate Str(\"a\")"},
        Case{"-B", "TaQL error: cannot negate Bool(true)"}, Case{"'abc' < 'abd'", "Bool(true)"},
        Case{"'b' < 1", "Bool(true)"}, Case{"1 <= 1.0", "Bool(true)"},
        Case{"2 > 1.5", "Bool(true)"}, Case{"2 >= 3", "Bool(false)"}, Case{"1 != 2", "Bool(true)"},
        Case{"NOT 'x'", "Bool(false)"}, Case{"NOT 0", "Bool(true)"}, Case{"!1.5", "Bool(false)"},
        Case{"0 AND (1 / 0)", "TaQL error: division by zero"}, Case{"1 AND 'x'", "Bool(true)"},
        Case{"0 OR 0.0", "Bool(false)"}, Case{"B = TRUE", "Bool(true)"},
        Case{"B = 1", "Bool(true)"}, Case{"B > FALSE", "Bool(true)"}, Case{"X", "Float(-4.0)"},
        Case{"I", "Int(-3)"}, Case{"S", "Str(\"s0\")"}, Case{"C", "Arr([Float(1.0), Float(2.0)])"},
        Case{"C = 5", "Bool(true)"}, Case{"C[1]", "Float(2.0)"}, Case{"C[-1]", "Float(2.0)"},
        Case{"C[2]", "Int(0)"}, Case{"C[-3]", "Int(0)"}, Case{"C[1.9]", "Float(2.0)"},
        Case{"C['a']", "TaQL error: array index must be an integer, found Str(\"a\")"},
        Case{"X[0]", "TaQL error: cannot index Float(-4.0) with [0]"}, Case{"A[5]", "Float(5.0)"},
        Case{"A[-1]", "Float(5.0)"}, Case{"rowid", "Int(0)"}, Case{"ROWID()", "Int(0)"},
        Case{"rownumber(1, 2)", "Int(0)"}, Case{"time", "attribute `time` of table does not exist"},
        Case{"x", "attribute `x` of table does not exist"}, Case{"ISCOLUMN('X')", "Bool(true)"},
        Case{"iscolumn(x)", "Bool(false)"},
        Case{"ISCOLUMN(1)", "TaQL error: ISCOLUMN expects a name argument"},
        Case{"ISKEYWORD(KW)", "Bool(true)"}, Case{"ISKEYWORD('NOPE')", "Bool(false)"},
        Case{"FOO(1)", "unknown column or function: FOO"},
        Case{"sqrt(X)", "Float(NaN)"}, Case{"sqrt(X + 20)", "Float(4.0)"},
        Case{"sqrtx(X)", "unknown column or function: SQRTX"},
        Case{"[SELECT X FROM $1][0]",
             "TaQL error: subqueries ([SELECT ...]) are not supported yet"},
        Case{"2 IN (1, 2, 3)", "Bool(true)"}, Case{"2 NOT IN (1, 3)", "Bool(true)"},
        Case{"'a' IN (1, 2)", "Bool(false)"}, Case{"5 IN ()", "Bool(false)"},
        Case{"S IN ['s0', 's1']", "Bool(true)"}, Case{"'abc' LIKE 'a%'", "Bool(true)"},
        Case{"'abc' LIKE 'a_c'", "Bool(true)"}, Case{"'abc' LIKE 'b%'", "Bool(false)"},
        Case{"'ABC' LIKE 'a%'", "Bool(false)"}, Case{"'ABC' ILIKE 'a%'", "Bool(true)"},
        Case{"'50%' LIKE '50\\%'", "Bool(true)"}, Case{"'500' LIKE '50\\%'", "Bool(false)"},
        Case{"'' LIKE '%'", "Bool(true)"}, Case{"3.0 LIKE '3'", "Bool(true)"},
        Case{"'x' NOT LIKE 'x'", "Bool(false)"},
        Case{"'a' LIKE 3", "TaQL error: LIKE pattern must be a string, got Int(3)"},
        Case{"'hello world' ~ 'wor'", "Bool(true)"}, Case{"'hello' ~ '^h.*o$'", "Bool(true)"},
        Case{"'hello' ~ 'l+o'", "Bool(true)"}, Case{"'abc' ~ '[^a-b]'", "Bool(true)"},
        Case{"'a.c' ~ 'a\\.c'", "Bool(true)"}, Case{"'abc' ~ 'a\\.c'", "Bool(false)"},
        Case{"'abc' ~ '(a|ab)c'", "Bool(false)"}, Case{"'abc' ~ 'abc|ab'", "Bool(true)"},
        Case{"'x' ~ '('", "Bool(false)"}, Case{"'x' !~ '('", "Bool(true)"},
        Case{"'a]' ~ 'a]'", "Bool(true)"}, Case{"'aaa' ~ '^(a*)*$'", "Bool(true)"},
        Case{"'x' ~ 1",
             "TaQL error: ~ needs a regex/pattern/sqlpattern on the right, got Int(1)"}));

// Row 3 of X holds NaN. The evaluator treats it as equal to the number it is compared with, unlike
// C++: = and <= hold, while < and != do not. Counts worked out in C++ have to allow for this.
TEST_F(EvalTest, NanComparesEqual) {
  EXPECT_EQ(eval("X = 1.0", 3), "Bool(true)");
  EXPECT_EQ(eval("X < 1.0", 3), "Bool(false)");
  EXPECT_EQ(eval("X <= 1.0", 3), "Bool(true)");
  EXPECT_EQ(eval("X != 1.0", 3), "Bool(false)");
}

// Whole-column evaluation must agree with row evaluation row by row, and
// both with the counts computed from the values written.
TEST_F(EvalTest, WholeColumnsAgreeWithRows) {
  const std::vector<std::string> exprs = {
      "X > 1.5",    "X = 1.0",       "X <= 0",    "X != -4",      "X >= I",
      "I < 0",      "I = -3",        "B",         "NOT B",        "B AND X > 0",
      "B OR I = 2", "X * 2 > I + 1", "-X < 0",    "X - I >= 0.5", "X / 2 > 1",
      "I * I > 4",  "rowid < 10",    "X % 2 = 0", "B = TRUE",     "I > 1.5",
      "-I > 0",     "1 + 1 = 2",     "X + 1",     "I - 3",        "B = 0",
      "X / 0 > 0",  "I / 2 = 1",     "S = 's1'",  "NOT X",        "X < 1 AND I > -2 OR B"};
  const table::Table* tables[] = {sample_->table.get()};
  for (const std::string& text : exprs) {
    ExprPtr e = parse(text);
    // A new context for each expression, so nothing one expression leaves behind can help or hide
    // another.
    EvalCtx ctx(*sample_->table, tables);
    std::uint64_t by_row = 0;
    for (std::uint64_t r = 0; r < ctx.nrow(); ++r) {
      auto v = ctx.eval_row(*e, r);
      // A row whose evaluation fails counts as not matching, which is also how WHERE treats it.
      if (v && v->truthy()) ++by_row;
    }
    // No value means that the expression is left to row evaluation, which is allowed here; a count
    // that is given has to be exact. The same holds for eval_all below.
    if (std::optional<std::uint64_t> counted = ctx.count_all(*e)) {
      EXPECT_EQ(*counted, by_row) << text;
    }
    std::optional<Column> all = ctx.eval_all(*e);
    if (!all) continue;  // row evaluation only (texts, integer division)
    std::uint64_t by_column = 0;
    for (std::uint64_t r = 0; r < ctx.nrow(); ++r) by_column += all->at(r).truthy();
    EXPECT_EQ(by_column, by_row) << text;
  }
  // Against counts made from the values themselves.
  const auto count = [&](auto pred) {
    std::uint64_t n = 0;
    for (std::size_t r = 0; r < sample_->x.size(); ++r) n += pred(r);
    return n;
  };
  // Runs a complete COUNT statement, so the parser, the dispatcher and the WHERE filter are
  // covered as well as the evaluator. The result is a table of one column and one row.
  const auto count_of = [&](std::string_view where) {
    std::vector<std::string> written;
    const table::Table* tables[] = {sample_->table.get()};
    auto r = execute_into("COUNT FROM $1 WHERE " + std::string(where), tables, written);
    EXPECT_TRUE(r.has_value()) << where;
    const auto& t = std::get<TaqlTable>(*r);
    // COUNT delivers a signed integer; the cast lets it be compared with the unsigned counts made
    // here.
    return static_cast<std::uint64_t>(*t.columns[0][0].get_if<std::int64_t>());
  };
  const auto& x = sample_->x;
  const auto& i = sample_->i;
  const auto& b = sample_->b;
  EXPECT_EQ(count_of("X > 1.5"), count([&](std::size_t r) { return x[r] > 1.5; }));
  // NaN belongs to this count because the evaluator holds it equal to 0. In C++ x > 0 is false for
  // NaN, so negating it takes the row in, where writing x <= 0 would lose it.
  EXPECT_EQ(count_of("X <= 0"),
            count([&](std::size_t r) { return !(x[r] > 0) || std::isnan(x[r]); }));
  EXPECT_EQ(count_of("I < 0 AND B"), count([&](std::size_t r) { return i[r] < 0 && b[r]; }));
  // C++ division truncates towards zero, so negative values are rounded away from it by hand: for
  // -3 this gives -((3 + 1) / 2) = -2, the evaluator's quotient. Only 2 and 3 give 1.
  EXPECT_EQ(count_of("I / 2 = 1"), count([&](std::size_t r) {
              const int q = i[r] >= 0 ? i[r] / 2 : -((-i[r] + 1) / 2);
              return q == 1;
            }));
  // Division by zero (I = -3) excludes its row; Euclidean quotients of
  // negative I are negative.
  EXPECT_EQ(count_of("I / (I + 3) >= 0"), count([&](std::size_t r) { return i[r] >= 0; }));
  // An unknown column fails in each row and each failure just drops its row, so the statement
  // succeeds with a count of zero instead of reporting the name.
  EXPECT_EQ(count_of("NOSUCH > 1"), 0u);
}

// Integer quotients and remainders, and row numbers, over whole columns:
// each value equals the row evaluation's, for values far beyond 2^53 too;
// a zero divisor anywhere leaves the whole column to row evaluation.
TEST_F(EvalTest, WholeColumnQuotientsAndRowNumbersEqualRows) {
  // `whole` tells whether eval_all must deliver a column or must decline. The long constants make
  // products that a double cannot hold exactly, so a path through floating point would give other
  // remainders. In the last two cases the row with I = 0 gives the smallest 64-bit integer, whose
  // division by -1 overflows and on common processors traps; it has to wrap as row evaluation
  // does.
  const struct {
    const char* expr;
    bool whole;
  } cases[] = {
      {"I % 2", true},           {"I / 2", true},
      {"-I % 3", true},          {"I / -2", true},
      {"I % -5", true},          {"-I / 7", true},
      {"I % I", false},          {"ROWNR()", true},
      {"rowid() % 3", true},     {"ROWNUMBER() / 4", true},
      {"I % (I + 3)", false},    {"I / 0", false},
      {"(I * 3000000000000000007) % 1000000007", true},
      {"(I * 3000000000000000007) / -999999937", true},
      {"(I - 9223372036854775807 - 1) / -1", true},
      {"(I - 9223372036854775807 - 1) % -1", true},
  };
  const table::Table* tables[] = {sample_->table.get()};
  for (const auto& c : cases) {
    ExprPtr e = parse(c.expr);
    EvalCtx ctx(*sample_->table, tables);
    std::optional<Column> all = ctx.eval_all(*e);
    // Checked both ways: without it, an expression that silently fell back to row evaluation would
    // skip the comparison below and still pass.
    ASSERT_EQ(all.has_value(), c.whole) << c.expr;
    if (!all) continue;
    for (std::uint64_t r = 0; r < ctx.nrow(); ++r) {
      auto v = ctx.eval_row(*e, r);
      ASSERT_TRUE(v.has_value()) << c.expr;
      // Comparing the debug forms checks the type too, so a Float where the row gives an Int is a
      // failure.
      EXPECT_EQ(debug(all->at(r)), debug(*v)) << c.expr << " row " << r;
    }
  }
}

// A range of rows evaluated at once gives, row by row, what row evaluation
// gives: plain and computed columns, row numbers, per-row reductions of
// arrays and of complex values; a range beyond the table gives none.
TEST_F(EvalTest, RangesEqualRows) {
  const char* exprs[] = {"X",         "X * 2 > I + 1", "rowid() % 3", "-I",
                         "SUM(A)",    "MEAN(A) > 0",   "NTRUE(C)",    "MAX(C) + 1",
                         "B OR I = 2", "3"};
  const table::Table* tables[] = {sample_->table.get()};
  const std::uint64_t n = sample_->table->nrow();
  // The whole table, a stretch inside it, the last row alone, an empty range and the first row
  // alone. The ones that do not start at 0 show up a result indexed from the table's start and not
  // from the range's.
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {0, n}, {3, 10}, {n - 1, 1}, {7, 0}, {0, 1}};
  for (const char* text : exprs) {
    ExprPtr e = parse(text);
    EvalCtx ctx(*sample_->table, tables);
    for (const auto& [start, count] : ranges) {
      std::optional<Column> part = ctx.eval_range(*e, start, count);
      ASSERT_TRUE(part.has_value()) << text << " at " << start;
      // An expression without columns, such as "3", may come back as a broadcast column, whose
      // stored size need not be the number of rows asked for; at(k) has to answer for every row of
      // the range all the same.
      if (!part->broadcast) ASSERT_EQ(part->size(), count) << text;
      for (std::uint64_t k = 0; k < count; ++k) {
        auto v = ctx.eval_row(*e, start + k);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(debug(part->at(k)), debug(*v)) << text << " row " << start + k;
      }
    }
    // With 40 rows this asks for rows 38 to 40, one past the last. The constant "3" has to refuse
    // as well, though it reads no column.
    EXPECT_FALSE(ctx.eval_range(*e, n - 2, 3).has_value()) << text;
  }
}

// A column fill that serves the numeric columns, as the Python layer's direct
// fill does: the counts are the same as through record values.
TEST_F(EvalTest, ColumnFillServesNumericColumns) {
  int calls = 0;
  ExecOptions options;
  // Writes n cells of the column, from row start on, into out and returns true. False means that
  // it does not serve the column, and the evaluator then has to get the values another way; an
  // error is a read that failed. out has no type of its own, so the element written must follow
  // the column's data type exactly.
  options.fill = [&](const table::Table& t, std::size_t column, std::uint64_t start,
                     std::uint64_t n, void* out) -> Result<bool, std::string> {
    ++calls;
    auto cells = t.getcol(column, start, n);
    if (!cells) return Err(cells.error().message());
    const auto type = t.desc().columns[column].data_type;
    for (std::uint64_t r = 0; r < n; ++r) {
      const auto& v = (*cells)[r];
      if (type == record::DataType::Double) {
        static_cast<double*>(out)[r] = *v.get_if<double>();
      } else if (type == record::DataType::Int) {
        static_cast<std::int32_t*>(out)[r] = *v.get_if<std::int32_t>();
      } else if (type == record::DataType::Bool) {
        // A Bool takes one whole byte in the buffer.
        static_cast<std::uint8_t*>(out)[r] = *v.get_if<bool>();
      } else {
        // Other types, such as texts, are declined at the first cell, before anything is written.
        return false;
      }
    }
    return true;
  };
  const table::Table* tables[] = {sample_->table.get()};
  // Covers compound conditions, single comparisons with the constant on either side, and constants
  // that the column's own type cannot hold: I = 2.5 must match no row and B < 0.5 must match the
  // false ones, so a constant may not be rounded to the column's type first.
  for (std::string_view where :
       {"X > 1.5 AND B", "I < 0 OR B", "X * I > 2", "X > 1.5", "1.5 < X", "X <= 0", "X = 1",
        "X != -4", "I >= -1", "I = 2.5", "-1 > I", "B = 1", "B != TRUE", "B < 0.5"}) {
    std::vector<std::string> written;
    auto with = execute_into("COUNT FROM $1 WHERE " + std::string(where), tables, written, options);
    auto without = execute_into("COUNT FROM $1 WHERE " + std::string(where), tables, written);
    ASSERT_TRUE(with.has_value() && without.has_value());
    EXPECT_EQ(std::get<TaqlTable>(*with).columns, std::get<TaqlTable>(*without).columns) << where;
  }
  // Without this the comparisons would also pass if the evaluator never asked the fill for
  // anything.
  EXPECT_GT(calls, 0);
}

// --- Per-row reductions of array columns over whole columns -----------------------

// Array columns of every numeric kind: D double [2, 3] with NaN, -0.0 and
// infinities; F float [4]; I int [5]; L int64 [2] near the limits; B bool
// [3]; C dcomplex [2]; V double without a fixed shape (cells of 0 to 4
// elements); W double without a fixed shape, every cell [2, 2].
struct ArrayTable {
  // Declared before the table so that it is destroyed after it: the table is let go while its
  // directory still exists.
  tessaryl::testing::TempDir tmp;
  std::shared_ptr<table::Table> table;

  // Describes an array column. With a shape, the number of axes comes from it and the option is 4;
  // without one, each cell brings its own shape and the option is 0.
  static tabledesc::ColumnDesc array_col(std::string name, record::DataType t,
                                         std::optional<std::vector<std::int64_t>> shape) {
    tabledesc::ColumnDesc c;
    c.name = std::move(name);
    c.dm_type = "StandardStMan";
    c.dm_group = "StandardStMan";
    c.data_type = t;
    c.kind = tabledesc::ColumnKind::array();
    c.ndim = shape ? static_cast<std::int32_t>(shape->size()) : 1;
    c.shape = shape;
    c.option = shape ? 4 : 0;
    return c;
  }
  // Wraps flat data as an array cell. The number of elements has to equal the product of the
  // shape; the expressions in these tests index this flat order, so D[5] is the last element of a
  // [2, 3] cell.
  template <class T>
  static record::RecordValue cell(std::vector<std::uint32_t> shape, std::vector<T> data) {
    record::ArrayValue a;
    a.shape = std::move(shape);
    a.data = record::ArrayData(std::move(data));
    return record::RecordValue(std::move(a));
  }

  explicit ArrayTable(std::size_t n = 30) {
    using record::DataType;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    tabledesc::TableDesc desc;
    // The description lists the axes in the reverse order of the cells: {3, 2} here goes with
    // cells made as {2, 3} below.
    desc.columns.push_back(array_col("D", DataType::Double, std::vector<std::int64_t>{3, 2}));
    desc.columns.push_back(array_col("F", DataType::Float, std::vector<std::int64_t>{4}));
    desc.columns.push_back(array_col("I", DataType::Int, std::vector<std::int64_t>{5}));
    desc.columns.push_back(array_col("L", DataType::Int64, std::vector<std::int64_t>{2}));
    desc.columns.push_back(array_col("B", DataType::Bool, std::vector<std::int64_t>{3}));
    desc.columns.push_back(array_col("C", DataType::DComplex, std::vector<std::int64_t>{2}));
    desc.columns.push_back(array_col("V", DataType::Double, std::nullopt));
    desc.columns.push_back(array_col("W", DataType::Double, std::nullopt));
    // One list per column, each with one value per row. The index has to follow the order in which
    // the columns were added above, since nothing else ties values[3] to L.
    std::vector<std::vector<record::RecordValue>> values(desc.columns.size());
    for (std::size_t r = 0; r < n; ++r) {
      const double x = static_cast<double>(r);
      // The pair 1e16 and -1e16 makes sums depend on the order of addition: doubles of that size
      // are 2 apart, so small terms added between the two are rounded and do not come back when
      // the pair cancels. A whole-column path that adds in another order then differs from the row
      // result in its last bits.
      std::vector<double> d = {x * 0.1, -x / 3.0, 1e16, -1e16, x * x, 0.5 - x};
      if (r % 5 == 1) d[2] = nan;
      // Replaces the whole cell, so it has to come after the NaN line: row 16 meets both
      // conditions and ends up with zeros. Zeros of both signs show whether a reduction keeps the
      // sign that the row evaluation gives.
      if (r % 7 == 2) d = {-0.0, 0.0, -0.0, 0.0, -0.0, 0.0};
      if (r % 9 == 4) d[4] = inf;
      if (r % 11 == 3) d[1] = -inf;
      values[0].push_back(cell({2, 3}, d));
      // The square of 1e30 is beyond the largest float, about 3.4e38, but well within a double, so
      // SUMSQR and the variances show whether the work is done in double. Every fourth row has a
      // zero for the reductions that test truth.
      values[1].push_back(cell({4}, std::vector<float>{static_cast<float>(x) / 7.0f, -1.5f,
                                                       r % 4 == 0 ? 0.0f : 2.25f, 1e30f}));
      const auto k = static_cast<std::int32_t>(r);
      values[2].push_back(cell({5}, std::vector<std::int32_t>{k - 15, 2 * k, 0, -7, k % 3}));
      // Odd rows sum to the maximum minus 5. Even rows sum to -max + 2k - 5, which is too small
      // for 64 bits in row 0, exactly the smallest value in row 2, and in range after that.
      values[3].push_back(cell({2}, std::vector<std::int64_t>{r % 2 ? big - k : -big + k, k - 5}));
      // Row 5 has three false elements and row 6 three true ones, so ANY and ALL both meet each of
      // their results.
      values[4].push_back(cell({3}, std::vector<bool>{r % 2 == 0, r % 3 == 0, r % 5 != 0}));
      values[5].push_back(cell({2}, std::vector<record::DComplex>{{x, 1.0}, {-x, 2.0}}));
      std::vector<double> v;
      // The length runs from 0 to 4 and starts again, so row 0 is already an empty cell and
      // neighbouring rows never have the same size.
      for (std::size_t j = 0; j < r % 5; ++j) v.push_back(x - static_cast<double>(j) * 1.5);
      const auto len = static_cast<std::uint32_t>(v.size());
      values[6].push_back(cell({len}, std::move(v)));
      values[7].push_back(cell({2, 2}, std::vector<double>{x, -x, x * 0.25, r % 6 ? 1.0 : nan}));
    }
    auto made = table::create_table(tmp.path() / "a", desc, values);
    // Throws because the ASSERT macros cannot be used in a constructor; googletest reports the
    // exception as a failure of the test.
    if (!made) throw std::runtime_error(made.error().message());
    auto opened = table::Table::open(tmp.path() / "a", true);
    if (!opened) throw std::runtime_error(opened.error().message());
    table = std::make_shared<table::Table>(std::move(opened).value());
  }
};

// A fill serving array columns as the Python layer's direct fill does: the
// fixed shape, or for another column the shape of the block's first cell,
// refusing a block with a cell of another size.
Result<bool, std::string> array_fill(const table::Table& t, std::size_t column,
                                     std::uint64_t start, std::uint64_t n, void* out) {
  const tabledesc::ColumnDesc& desc = t.desc().columns[column];
  std::optional<std::vector<std::int64_t>> shape =
      table::fixed_cell_shape(desc) ? desc.shape : t.raw_fill_shape(column, start);
  // Declines scalar columns, and array columns for which no shape is known at the first row of the
  // block.
  if (!desc.kind.is_array() || !shape) return false;
  std::size_t per_cell = 1;
  for (std::int64_t e : *shape) per_cell *= static_cast<std::size_t>(e);
  auto cells = t.getcol(column, start, n);
  if (!cells) return Err(cells.error().message());
  for (std::uint64_t r = 0; r < n; ++r) {
    const auto* a = (*cells)[r].get_if<Box<record::ArrayValue>>();
    // The buffer is laid out for cells of one size, so a block with another size cannot be served.
    // V from row 1 on is such a block: its first cell has one element and the next has two.
    // Earlier cells may already be written by then, so out means nothing after false.
    if (!a || a->get().data.size() != per_cell) return false;
    const bool ok = std::visit(
        [&](const auto& v) {
          using E = typename std::decay_t<decltype(v)>::value_type;
          // std::vector<bool> packs its elements into bits and has no data() to copy from, so each
          // one is widened to a byte.
          if constexpr (std::is_same_v<E, bool>) {
            for (std::size_t k = 0; k < per_cell; ++k)
              static_cast<std::uint8_t*>(out)[r * per_cell + k] = v[k];
            return true;
          } else if constexpr (std::is_arithmetic_v<E>) {
            std::memcpy(static_cast<E*>(out) + r * per_cell, v.data(), per_cell * sizeof(E));
            return true;
          } else {
            // Complex elements are not arithmetic types and end up here, so C is evaluated from
            // its record values even when a fill is given.
            return false;
          }
        },
        a->get().data.items);
    if (!ok) return false;
  }
  return true;
}

// Every reduction of every array column: the whole-column result (with and
// without a fill) equals the row result bit for bit in every row, where the
// whole-column path takes the expression at all.
TEST(ArrayReductions, WholeColumnsEqualRows) {
  ArrayTable sample;
  const table::Table* tables[] = {sample.table.get()};
  const std::vector<std::string> stems = {
      "sum",    "product",      "sumsqr", "min",   "max",  "avg", "mean",  "variance",
      "samplevariance", "stddev", "samplestddev", "avdev", "rms", "median", "any", "all",
      "ntrue",  "nfalse"};
  std::map<std::string, int> taken;
  for (bool with_fill : {false, true}) {
    for (const char* col : {"D", "F", "I", "L", "B", "C", "V", "W"}) {
      for (const std::string& stem : stems) {
        const std::string text = stem + "(" + col + ")";
        ExprPtr e = EvalTest::parse_expr(text);
        // An empty ColumnFill means no fill, so both ways of reading the columns go through the
        // same checks.
        EvalCtx ctx(*sample.table, tables, with_fill ? ColumnFill(array_fill) : ColumnFill());
        std::optional<Column> all = ctx.eval_all(*e);
        if (!all) continue;
        // Counts the reductions that went whole. The totals after the loops need it, because a
        // declined expression skips every check in this body.
        ++taken[col];
        ASSERT_FALSE(all->is_values()) << text;
        ASSERT_EQ(all->size(), ctx.nrow()) << text;
        for (std::uint64_t r = 0; r < ctx.nrow(); ++r) {
          auto v = ctx.eval_row(*e, r);
          ASSERT_TRUE(v.has_value()) << text << " row " << r;
          // A plain == would fail wherever both sides are NaN, as for SUM(D) in row 1, and would
          // let 0.0 pass for -0.0.
          EXPECT_TRUE(all->at(r).key_equals(*v))
              << text << " row " << r << ": " << debug(all->at(r)) << " vs " << debug(*v);
        }
      }
    }
  }
  // Each numeric column takes all 18 reductions, with and without the fill.
  for (const char* col : {"D", "F", "I", "L", "B", "W"}) EXPECT_EQ(taken[col], 36) << col;
  // Complex cells go whole for ANY, ALL, NTRUE and NFALSE (every element is
  // true); the numeric reductions are left to the row evaluation (which
  // rejects them).
  EXPECT_EQ(taken["C"], 8);
  // V has empty cells, whose SUM, MIN ... is Int 0 among Float results, and
  // which the fill does not serve: only the reductions with one result type
  // over its rows go whole (MEAN ...: 0.0 for an empty cell).
  EXPECT_GT(taken["V"], 0);
  // All 36 would mean that a reduction with mixed result types over V's rows had been forced into
  // a single type.
  EXPECT_LT(taken["V"], 36);
}

// Against independent per-row values computed here.
TEST(ArrayReductions, MatchDirectComputation) {
  ArrayTable sample;
  const table::Table* tables[] = {sample.table.get()};
  EvalCtx ctx(*sample.table, tables, array_fill);
  // The parsed expression is a temporary that is gone after this statement, so the column returned
  // must not depend on it.
  auto ints = ctx.eval_all(*EvalTest::parse_expr("SUM(I)"));
  auto means = ctx.eval_all(*EvalTest::parse_expr("MEAN(W)"));
  auto ntrue = ctx.eval_all(*EvalTest::parse_expr("NTRUE(B)"));
  auto lsum = ctx.eval_all(*EvalTest::parse_expr("SUM(L)"));
  ASSERT_TRUE(ints && means && ntrue && lsum);
  for (std::uint64_t r = 0; r < ctx.nrow(); ++r) {
    const auto k = static_cast<std::int64_t>(r);
    // The five elements of the cell, added in order; for row 20 that is 5 + 40 + 0 - 7 + 2 = 40.
    // The cells are 32-bit but the sum comes back as a 64-bit integer.
    EXPECT_EQ(*ints->at(r).get_if<std::int64_t>(), (k - 15) + 2 * k + 0 - 7 + k % 3);
    const double x = static_cast<double>(r);
    if (r % 6) {
      // x and -x cancel, which leaves (x / 4 + 1) / 4: 0.75 for row 8. Every sixth row has NaN as
      // its last element, and the mean has to carry it through.
      EXPECT_DOUBLE_EQ(*means->at(r).get_if<double>(), (x - x + x * 0.25 + 1.0) / 4);
    } else {
      EXPECT_TRUE(std::isnan(*means->at(r).get_if<double>()));
    }
    EXPECT_EQ(*ntrue->at(r).get_if<std::int64_t>(),
              (r % 2 == 0) + (r % 3 == 0) + (r % 5 != 0));
    // The exact sum, saturating at the limits.
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    // __int128 is a compiler extension; __extension__ keeps pedantic builds from warning about it.
    __extension__ using wide = __int128;
    // Worked out in 128 bits so that the expected value cannot overflow itself before it is
    // clamped.
    const wide exact = static_cast<wide>(r % 2 ? big - k : -big + k) + (k - 5);
    // Only the lower limit needs a clamp. Odd rows reach at most the maximum minus 5, while row 0
    // gives -max - 5, which is below the smallest 64-bit integer and has to stop there.
    const std::int64_t want =
        exact < std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::min()
                                                         : static_cast<std::int64_t>(exact);
    EXPECT_EQ(*lsum->at(r).get_if<std::int64_t>(), want) << r;
  }
}

// --- Elements of array cells over ranges of rows ----------------------------------

// x[i] with a constant index, and the functions and operators over it, over
// ranges of rows (with and without a fill; complex cells always through
// their record values here): each row equals the row result bit for bit,
// where the range is taken at all.
TEST(ArrayElements, RangesEqualRows) {
  ArrayTable sample;
  const table::Table* tables[] = {sample.table.get()};
  const std::uint64_t n = sample.table->nrow();
  // All 30 rows, rows 4 to 14, and the last row alone.
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {{0, n}, {4, 11}, {n - 1, 1}};
  // Expressions that every range takes.
  const std::vector<std::string> taken = {
      "D[0]",         "D[-1] * 2",     "F[3] + 1",     "I[2] - I[-5]", "abs(I[0])",
      "norm(L[1])",   "B[1]",          "NOT B[2]",     "L[-2]",        "D[2.9]",
      "C[1]",         "real(C[0])",    "imag(C[-1])",  "conj(C[1])",   "norm(C[0])",
      "ampl(C[1])",   "arg(C[0])",     "C[0] = 3",     "C[1] < D[0]",  "C[0] AND B[0]",
      "arg(D[1])",    "real(F[0])",    "imag(I[1])",   "norm(B[0])",   "W[3]",
      "D[6]",         "C[-3]",         "W[-5] + 1",    "abs(F[1])",    "conj(I[4])"};
  // Expressions left to row evaluation: some cells of V lack element 1;
  // arithmetic on and ABS of a complex value fail; a Bool index fails.
  const std::vector<std::string> refused = {"V[1]", "C[0] + 1", "abs(C[1])", "-C[0]",
                                            "D[1 = 1]", "abs(B[0])"};
  for (bool with_fill : {false, true}) {
    // D[6], C[-3] and W[-5] lie outside every cell and so give Int 0 in each row, which keeps them
    // in this list. V[1] is refused because only some of its cells have that element, and the
    // result type would change from row to row.
    for (const std::string& text : taken) {
      ExprPtr e = EvalTest::parse_expr(text);
      EvalCtx ctx(*sample.table, tables, with_fill ? ColumnFill(array_fill) : ColumnFill());
      for (const auto& [start, count] : ranges) {
        std::optional<Column> part = ctx.eval_range(*e, start, count);
        ASSERT_TRUE(part.has_value()) << text << " at " << start;
        ASSERT_FALSE(part->is_values()) << text;
        // A broadcast column may store fewer values than it stands for, so only the others are
        // held to the row count.
        if (!part->broadcast) ASSERT_EQ(part->size(), count) << text;
        for (std::uint64_t k = 0; k < count; ++k) {
          auto v = ctx.eval_row(*e, start + k);
          ASSERT_TRUE(v.has_value()) << text;
          EXPECT_TRUE(part->at(k).key_equals(*v))
              << text << " row " << start + k << ": " << debug(part->at(k)) << " vs "
              << debug(*v);
        }
      }
    }
    for (const std::string& text : refused) {
      ExprPtr e = EvalTest::parse_expr(text);
      EvalCtx ctx(*sample.table, tables, with_fill ? ColumnFill(array_fill) : ColumnFill());
      // eval_all has to decline outright; returning a column with some substitute for the rows
      // that fail would hide their errors.
      EXPECT_FALSE(ctx.eval_all(*e).has_value()) << text;
    }
  }
  // A complex element is a flat complex column, shown as its two parts.
  EvalCtx ctx(*sample.table, tables, array_fill);
  // Rows 2, 3 and 4, so at(1) is row 3: its C[1] is -3 + 2i and the conjugate -3 - 2i. Positions
  // in the result count from the start of the range, not of the table.
  std::optional<Column> c = ctx.eval_range(*EvalTest::parse_expr("conj(C[1])"), 2, 3);
  ASSERT_TRUE(c && c->is_complex());
  EXPECT_EQ(debug(c->at(1)), "Arr([Float(-3.0), Float(-2.0)])");
  EXPECT_TRUE(c->truth_at(0));
}

// --- Statements through the dispatcher ---------------------------------------------

class DispatchTest : public EvalTest {
 protected:
  // Runs a statement and flattens the outcome into one string: the error message, or for each
  // column its name, "=", every value followed by ";", and a space. The same table is passed
  // ntables times, so with two of them $2 is valid and $3 is the first out of range.
  static std::string run(std::string_view text, std::size_t ntables = 1) {
    std::vector<std::string> written;
    std::vector<const table::Table*> tables(ntables, sample_->table.get());
    auto r = execute_into(text, tables, written);
    // Checked for failed statements too: none of the texts given to run() may report a table as
    // written.
    EXPECT_TRUE(written.empty());
    if (!r) return r.error().message();
    const TaqlTable& t = std::get<TaqlTable>(*r);
    std::string out;
    for (std::size_t c = 0; c < t.colnames.size(); ++c) {
      out += t.colnames[c] + "=";
      // This r is a row number and hides the result above; t still refers to the table held by
      // that result.
      for (std::size_t r = 0; r < t.columns[c].size(); ++r) {
        out += debug(cell_value(t.columns[c].cell(r))) + ";";
      }
      out += " ";
    }
    return out;
  }
};

TEST_F(DispatchTest, Statements) {
  // One semicolon may end a statement, a second is a trailing token. The statements that would
  // change or create something all fail, some only on their last word, as in "update $1 set X = 0
  // foo"; the whole text therefore has to be parsed before anything is done, or the table shared
  // by the suite would be altered. A WHERE keyword that is misspelled must be an error and not a
  // query without a filter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "TaQL parse error: empty query"},
      {"   ", "TaQL parse error: empty query"},
      {"42", "TaQL parse error: empty query"},
      {"(SELECT * FROM $1)", "TaQL parse error: empty query"},
      {"COUNT FROM $1", "count=Int(40); "},
      {"count * from $1", "count=Int(40); "},
      {"COUNT X, I FROM $1", "count=Int(40); "},
      {"COUNT FROM $1 WHERE X > 0", "count=Int(31); "},
      {"COUNT FROM $1 WHERE X > 0;", "count=Int(31); "},
      {"COUNT", "TaQL parse error: expected FROM after COUNT"},
      {"COUNT a b FROM $1", "TaQL parse error: expected FROM, found b"},
      {"COUNT FROM $1 WHERE X > 1 GROUPBY I",
       "TaQL parse error: trailing tokens after query: [Ident(\"GROUPBY\"), Ident(\"I\")]"},
      {"COUNT FROM $1 WHER X > 1",
       "TaQL parse error: trailing tokens after query: [Ident(\"WHER\"), Ident(\"X\"), "
       "Op(\">\"), Int(1)]"},
      {"COUNT FROM $3", "table $N references an out-of-range table (got 3)"},
      {"CALC 1 + 2 FROM $1", "col0=Int(3); "},
      {"CALC X, 2 * X, S, C, A FROM $1",
       "col0=Float(-4.0); col1=Float(-8.0); col2=Str(\"s0\"); "
       "col3=Arr([Float(1.0), Float(2.0)]); "
       "col4=Arr([Float(0.0), Float(1.0), Float(2.0), Float(3.0), Float(4.0), Float(5.0)]); "},
      {"CALC 1 + 2", "TaQL error: CALC requires FROM <table> to evaluate in a row context"},
      {"CALC 1 FROM $1 x", "TaQL parse error: trailing tokens after query: [Ident(\"x\")]"},
      {"CALC 1 FROM $1;;", "TaQL parse error: trailing tokens after query: [Op(\";\")]"},
      {"CALC NOPE FROM $1", "attribute `NOPE` of table does not exist"},
      {"CALC 1 FROM /no/such/tbl",
       "TaQL error: cannot open table /no/such/tbl: No such file or directory"},
      {"CALC TRUE, 'x' IN ('x'), 1.5e3 FROM $1",
       "col0=Int(1); col1=Bool(true); col2=Float(1500.0); "},
      {"SHOW", std::string("help=Str(\"") + std::string(kHelpText) + "\"); "},
      {"help statements", std::string("help=Str(\"") + std::string(kHelpText) + "\"); "},
      {"SHOW STATEMENTS x", "TaQL parse error: trailing tokens after query: [Ident(\"x\")]"},
      {"SHOW TABLE $1",
       "name=Str(\"X\");Str(\"I\");Str(\"B\");Str(\"S\");Str(\"C\");Str(\"A\"); "
       "datatype=Str(\"double\");Str(\"int\");Str(\"boolean\");Str(\"string\");"
       "Str(\"dcomplex\");Str(\"double\"); "
       "ndim=Int(0);Int(0);Int(0);Int(0);Int(0);Int(2); "
       "shape=Str(\"scalar\");Str(\"scalar\");Str(\"scalar\");Str(\"scalar\");Str(\"scalar\");"
       "Str(\"[3, 2]\"); "
       "comment=Str(\"\");Str(\"\");Str(\"\");Str(\"\");Str(\"\");Str(\"\"); "},
      {"SELECT I FROM $1 WHERE rowid < 2", "I=Int(-3);Int(-2); "},
      {"SELECT * FROM $1 WHER X > 1",
       "TaQL parse error: trailing tokens after query: [Ident(\"WHER\"), Ident(\"X\"), "
       "Op(\">\"), Int(1)]"},
      {"SELECT I FROM $1 WHERE rowid < 2;", "I=Int(-3);Int(-2); "},
      {"SELECT * FROM $1;;", "TaQL parse error: trailing tokens after query: [Op(\";\")]"},
      {"SELECT * FROM $1 foo", "TaQL parse error: trailing tokens after query: [Ident(\"foo\")]"},
      {"SELECT * INTO /tmp/x FROM $1 foo",
       "TaQL parse error: trailing tokens after query: [Ident(\"foo\")]"},
      {"SELECT * FROM $3", "table $N references an out-of-range table (got 3)"},
      {"FOO * FROM $1", "TaQL parse error: expected SELECT, found FOO"},
      {"CREATE TABLE", "TaQL parse error: expected table path"},
      {"update $1 set X = 0 foo",
       "TaQL parse error: trailing tokens after query: [Ident(\"foo\")]"},
      {"DELETE $1", "TaQL parse error: expected FROM after DELETE"},
      {"INSERT INTO $1 VALUES (1)", "TaQL parse error: expected SELECT, found VALUES"},
      {"ALTER TABLE $1",
       "TaQL parse error: ALTER TABLE requires ADD/DROP/RENAME/SET/REMOVE sub-commands"},
      {"DROPTABLE $1", "TaQL error: DROPTABLE requires an on-disk table path"},
  };
  // Two tables, so that $3 is just out of range.
  for (const auto& [text, expected] : cases) EXPECT_EQ(run(text, 2), expected) << text;
}

TEST_F(DispatchTest, EmptyTableCountsZero) {
  // A table of its own with no rows; the suite's shared one has 40.
  testing::SampleTable empty(0);
  std::vector<std::string> written;
  const table::Table* tables[] = {empty.table.get()};
  auto r = execute_into("COUNT FROM $1 WHERE X > 0", tables, written);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<TaqlTable>(*r).columns[0][0], record::RecordValue(std::int64_t{0}));
  // CALC without columns still gives one row, although the table has none to evaluate it in.
  auto calc = execute_into("CALC 1 + 2 FROM $1", tables, written);
  ASSERT_TRUE(calc.has_value());
  EXPECT_EQ(std::get<TaqlTable>(*calc).columns[0][0], record::RecordValue(std::int64_t{3}));
  // A row beyond the column's end reads as Int 0.
  auto x = execute_into("CALC X FROM $1", tables, written);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(std::get<TaqlTable>(*x).columns[0][0], record::RecordValue(std::int64_t{0}));
}

TEST_F(DispatchTest, BeforeOpenSeesPaths) {
  std::vector<std::string> seen;
  ExecOptions options;
  // Called with a table's path before the statement opens it; an error returned here ends the
  // statement.
  options.before_open = [&](const std::string& p) -> Result<void, std::string> {
    seen.push_back(p);
    return ok;
  };
  std::vector<std::string> written;
  // Quoted: a temporary directory's name such as "tessaryl-test-9e9CEQ" would
  // otherwise read as a path ended by the number 9e9.
  const std::string path = sample_->table->dir().native();
  const std::string from = "COUNT FROM '" + path + "'";
  // No tables are passed in, so the path in the text is the only way to the data.
  auto r = execute_into(from, {}, written, options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::get<TaqlTable>(*r).columns[0][0], record::RecordValue(std::int64_t{40}));
  // Exactly one call, with the path just as the statement spells it.
  EXPECT_EQ(seen, std::vector<std::string>{path});
  // The options are read at each call, so replacing the callback changes only the next statement.
  // Its message comes back wrapped in an error that names the table.
  options.before_open = [](const std::string&) -> Result<void, std::string> {
    return Err(std::string("disk full"));
  };
  auto failed = execute_into(from, {}, written, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "TaQL error: cannot flush table " + path + ": disk full");
}

// The files of a table directory and their bytes.
std::map<std::string, std::string> table_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out[e.path().filename().native()] = tessaryl::testing::read_file(e.path());
  }
  return out;
}

// A before_open that fails (a caller's table busy) ends the statement with
// its error and nothing written, even where the WHERE that opens the table
// would leave out the rows it fails to evaluate.
TEST_F(DispatchTest, FailedBeforeOpenWritesNothing) {
  // Tables of this test's own: the statements aim at target, and a failure of the test must not
  // damage the sample shared by the suite.
  testing::SampleTable target;
  testing::SampleTable busy;
  const std::string t = target.table->dir().native();
  const std::string b = busy.table->dir().native();
  const std::string into = (target.tmp.path() / "new").native();
  // The busy table is named only in the subquery. A row that fails to evaluate is normally just
  // left out, as with NOSUCH > 1 above, so an error from before_open treated in that way would be
  // lost and the statement would appear to succeed. It has to end the statement instead.
  const std::string where = " WHERE ROWNR() < 3 OR X >= [SELECT X FROM '" + b + "'][0]";
  const std::string cases[] = {
      "SELECT X FROM $1" + where,
      "UPDATE '" + t + "' SET X = 1" + where,
      "DELETE FROM '" + t + "'" + where,
      "INSERT INTO '" + t + "' (X) SELECT X FROM $1" + where,
      "SELECT X INTO '" + into + "' FROM $1" + where,
  };
  ExecOptions options;
  options.scratch_results = true;
  options.before_open = [&](const std::string& p) -> Result<void, std::string> {
    // Refuses the busy table alone; every other path is let through, so the error can come only
    // from the subquery.
    if (p == b) return Err(std::string("busy"));
    return ok;
  };
  // Taken once for all cases: each must leave the target byte for byte as it was, so the same
  // snapshot stays valid for the next.
  const auto before = table_files(t);
  for (const std::string& text : cases) {
    std::vector<std::string> written;
    const table::Table* tables[] = {sample_->table.get()};
    auto r = execute_into(text, tables, written, options);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "TaQL error: cannot flush table " + b + ": busy") << text;
    EXPECT_EQ(table_files(t), before) << text;
    // Not even an empty directory may be left at the INTO path.
    EXPECT_FALSE(std::filesystem::exists(into)) << text;
  }
}

}  // namespace
}  // namespace tessaryl::taql
