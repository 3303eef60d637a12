// The TaQL evaluator and the COUNT, CALC and SHOW statements through the
// dispatcher, over a small table; whole-column evaluation against row
// evaluation and against counts computed here.
#include "core/taql/eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/taql/dispatch.hpp"
#include "core/taql/info_statements.hpp"
#include "core/taql/parser.hpp"
#include "taql/taql_fixture.hpp"

namespace tessaryl::taql {
namespace {

class EvalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sample_ = new testing::SampleTable(); }
  static void TearDownTestSuite() {
    delete sample_;
    sample_ = nullptr;
  }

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
    const table::Table* tables[] = {sample_->table.get()};
    EvalCtx ctx(*sample_->table, tables);
    auto v = ctx.eval_row(*e, row);
    return v ? debug(*v) : v.error().message();
  }

  static testing::SampleTable* sample_;
};

testing::SampleTable* EvalTest::sample_ = nullptr;

struct Case {
  const char* expr;
  const char* expected;
};

class EvalCaseTest : public EvalTest, public ::testing::WithParamInterface<Case> {};

TEST_P(EvalCaseTest, RowZero) { EXPECT_EQ(eval(GetParam().expr), GetParam().expected); }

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
    EvalCtx ctx(*sample_->table, tables);
    std::uint64_t by_row = 0;
    for (std::uint64_t r = 0; r < ctx.nrow(); ++r) {
      auto v = ctx.eval_row(*e, r);
      if (v && v->truthy()) ++by_row;
    }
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
  const auto count_of = [&](std::string_view where) {
    std::vector<std::string> written;
    const table::Table* tables[] = {sample_->table.get()};
    auto r = execute_into("COUNT FROM $1 WHERE " + std::string(where), tables, written);
    EXPECT_TRUE(r.has_value()) << where;
    const auto& t = std::get<TaqlTable>(*r);
    return static_cast<std::uint64_t>(*t.columns[0][0].get_if<std::int64_t>());
  };
  const auto& x = sample_->x;
  const auto& i = sample_->i;
  const auto& b = sample_->b;
  EXPECT_EQ(count_of("X > 1.5"), count([&](std::size_t r) { return x[r] > 1.5; }));
  EXPECT_EQ(count_of("X <= 0"),
            count([&](std::size_t r) { return !(x[r] > 0) || std::isnan(x[r]); }));
  EXPECT_EQ(count_of("I < 0 AND B"), count([&](std::size_t r) { return i[r] < 0 && b[r]; }));
  EXPECT_EQ(count_of("I / 2 = 1"), count([&](std::size_t r) {
              const int q = i[r] >= 0 ? i[r] / 2 : -((-i[r] + 1) / 2);
              return q == 1;
            }));
  // Division by zero (I = -3) excludes its row; Euclidean quotients of
  // negative I are negative.
  EXPECT_EQ(count_of("I / (I + 3) >= 0"), count([&](std::size_t r) { return i[r] >= 0; }));
  EXPECT_EQ(count_of("NOSUCH > 1"), 0u);
}

// A column fill that serves the numeric columns, as the Python layer's direct
// fill does: the counts are the same as through record values.
TEST_F(EvalTest, ColumnFillServesNumericColumns) {
  int calls = 0;
  ExecOptions options;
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
        static_cast<std::uint8_t*>(out)[r] = *v.get_if<bool>();
      } else {
        return false;
      }
    }
    return true;
  };
  const table::Table* tables[] = {sample_->table.get()};
  for (std::string_view where :
       {"X > 1.5 AND B", "I < 0 OR B", "X * I > 2", "X > 1.5", "1.5 < X", "X <= 0", "X = 1",
        "X != -4", "I >= -1", "I = 2.5", "-1 > I", "B = 1", "B != TRUE", "B < 0.5"}) {
    std::vector<std::string> written;
    auto with = execute_into("COUNT FROM $1 WHERE " + std::string(where), tables, written, options);
    auto without = execute_into("COUNT FROM $1 WHERE " + std::string(where), tables, written);
    ASSERT_TRUE(with.has_value() && without.has_value());
    EXPECT_EQ(std::get<TaqlTable>(*with).columns, std::get<TaqlTable>(*without).columns) << where;
  }
  EXPECT_GT(calls, 0);
}

// --- Statements through the dispatcher ---------------------------------------------

class DispatchTest : public EvalTest {
 protected:
  static std::string run(std::string_view text, std::size_t ntables = 1) {
    std::vector<std::string> written;
    std::vector<const table::Table*> tables(ntables, sample_->table.get());
    auto r = execute_into(text, tables, written);
    EXPECT_TRUE(written.empty());
    if (!r) return r.error().message();
    const TaqlTable& t = std::get<TaqlTable>(*r);
    std::string out;
    for (std::size_t c = 0; c < t.colnames.size(); ++c) {
      out += t.colnames[c] + "=";
      for (std::size_t r = 0; r < t.columns[c].size(); ++r) {
        out += debug(cell_value(t.columns[c].cell(r))) + ";";
      }
      out += " ";
    }
    return out;
  }
};

TEST_F(DispatchTest, Statements) {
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
       "ndim=Int(-1);Int(-1);Int(-1);Int(-1);Int(-1);Int(2); "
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
  for (const auto& [text, expected] : cases) EXPECT_EQ(run(text, 2), expected) << text;
}

TEST_F(DispatchTest, EmptyTableCountsZero) {
  testing::SampleTable empty(0);
  std::vector<std::string> written;
  const table::Table* tables[] = {empty.table.get()};
  auto r = execute_into("COUNT FROM $1 WHERE X > 0", tables, written);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<TaqlTable>(*r).columns[0][0], record::RecordValue(std::int64_t{0}));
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
  options.before_open = [&](const std::string& p) -> Result<void, std::string> {
    seen.push_back(p);
    return ok;
  };
  std::vector<std::string> written;
  const std::string path = sample_->table->dir().native();
  auto r = execute_into("COUNT FROM " + path, {}, written, options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::get<TaqlTable>(*r).columns[0][0], record::RecordValue(std::int64_t{40}));
  EXPECT_EQ(seen, std::vector<std::string>{path});
  options.before_open = [](const std::string&) -> Result<void, std::string> {
    return Err(std::string("disk full"));
  };
  auto failed = execute_into("COUNT FROM " + path, {}, written, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "TaQL error: cannot flush table " + path + ": disk full");
}

}  // namespace
}  // namespace tessaryl::taql
