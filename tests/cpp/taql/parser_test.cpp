// The TaQL parser: precedence, clauses, table references and paths, its
// errors, and the bounds on nesting.
#include "core/taql/parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessaryl::taql {
namespace {

// Pins the parser's behaviour as text: an input is tokenized, handed to a Parser, and the outcome
// is compared as a debug string, an error message or the fields of the parsed statement. The
// helper here feeds the expression and SELECT tests alike; on a tokenizer error it records a
// failure and goes on with an empty token list, so the calling test still finishes. A Parser keeps
// its read position, so the parse call has to come first and at_end or expect_end then judge what
// it left unread.
Parser parser_of(std::string_view text) {
  auto toks = tokenize(text);
  EXPECT_TRUE(toks.has_value()) << text;
  return Parser(toks ? std::move(toks).value() : std::vector<Tok>{});
}

// The debug form of the expression, then the unread tokens; or the error.
std::string expr(std::string_view text) {
  Parser p = parser_of(text);
  auto e = p.parse_or();
  if (!e) return e.error().message();
  auto end = p.expect_end();
  // Leftover tokens are appended rather than replacing the tree, so a case can pin both where
  // parsing stopped and what was built before it.
  return debug(**e) + (end ? "" : " | " + end.error().message());
}

// The expected text is the exact output of expr, so a change to the debug form or to an error's
// wording fails these cases too.
struct Case {
  const char* text;
  const char* expected;
};

class ExprTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExprTest, ParsesOrFails) { EXPECT_EQ(expr(GetParam().text), GetParam().expected); }

// AND binds tighter than OR, and NOT tighter than a comparison, so NOT a = 1 compares (NOT a) with
// 1. LIKE takes 'a' alone and leaves + 'b' unread. Comparisons do not chain: a < b < d stops
// before the second <. TRUE is Int(1) unless a bracket follows, which makes it a call. One closing
// semicolon is accepted, a second is left over.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExprTest,
    ::testing::Values(
        Case{"a = 1 OR b = 2 AND d = 3",
             "Binary(Binary(Name(\"a\"), Eq, Int(1)), Or, Binary(Binary(Name(\"b\"), Eq, "
             "Int(2)), And, Binary(Name(\"d\"), Eq, Int(3))))"},
        Case{"NOT a = 1", "Binary(Unary(Not, Name(\"a\")), Eq, Int(1))"},
        Case{"1 - 2 - 3", "Binary(Binary(Int(1), Sub, Int(2)), Sub, Int(3))"},
        Case{"-a*b", "Binary(Unary(Neg, Name(\"a\")), Mul, Name(\"b\"))"},
        Case{"x NOT IN (1, 2)", "Binary(Name(\"x\"), In { negated: true }, Set([Int(1), Int(2)]))"},
        Case{"x IN []", "Binary(Name(\"x\"), In { negated: false }, Set([]))"},
        Case{"x IN 1", "TaQL parse error: IN expects a set, found Some(Int(1))"},
        Case{"NOT x IN (1, 2)",
             "Binary(Unary(Not, Name(\"x\")), In { negated: false }, Set([Int(1), Int(2)]))"},
        Case{"name LIKE 'a' + 'b'",
             "Binary(Name(\"name\"), Like { case_insensitive: false, negated: false }, "
             "Str(\"a\")) | TaQL parse error: trailing tokens after query: [Op(\"+\"), "
             "Str(\"b\")]"},
        Case{"n NOT ILIKE 'a%'",
             "Binary(Name(\"n\"), Like { case_insensitive: true, negated: true }, Str(\"a%\"))"},
        Case{"s !~ 'x'", "Binary(Name(\"s\"), Regex { negated: true }, Str(\"x\"))"},
        Case{"f()", "Call(\"f\", [])"}, Case{"TRUE + false", "Binary(Int(1), Add, Int(0))"},
        Case{"TRUE(1)", "Call(\"TRUE\", [Int(1)])"},
        Case{"a[1][2]", "Index(Index(Name(\"a\"), Int(1)), Int(2))"},
        Case{"x[1, 2]", "TaQL parse error: expected `]`, found Some(Op(\",\"))"},
        Case{"", "TaQL parse error: unexpected token in expression: None"},
        Case{"a < b < d",
             "Binary(Name(\"a\"), Lt, Name(\"b\")) | TaQL parse error: trailing tokens after "
             "query: [Op(\"<\"), Ident(\"d\")]"},
        Case{"a <=> b",
             "Name(\"a\") | TaQL parse error: trailing tokens after query: [Op(\"<=>\"), "
             "Ident(\"b\")]"},
        Case{"(1 + 2) * 3", "Binary(Binary(Int(1), Add, Int(2)), Mul, Int(3))"},
        Case{"x;", "Name(\"x\")"},
        Case{"x;;", "Name(\"x\") | TaQL parse error: trailing tokens after query: [Op(\";\")]"}));

// An empty string means that the statement parsed. Unread tokens are not looked at, so a statement
// with a leftover tail also gives the empty string.
std::string select_error(std::string_view text) {
  Parser p = parser_of(text);
  auto s = p.parse_select();
  return s ? std::string() : s.error().message();
}

TEST(SelectTest, ReadsClausesInAnyOrder) {
  Parser p = parser_of("SELECT a, b AS x FROM $1 WHERE a > 1 ORDER BY b DESC, a LIMIT 10 OFFSET 5");
  auto s = p.parse_select();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE(s->columns.has_value());
  ASSERT_EQ(s->columns->size(), 2u);
  // A column without AS keeps an empty alias; no name is derived from its expression at this
  // stage.
  EXPECT_FALSE((*s->columns)[0].alias);
  EXPECT_EQ((*s->columns)[1].alias, "x");
  EXPECT_EQ(s->table.n, 1u);
  ASSERT_EQ(s->orderby.size(), 2u);
  EXPECT_TRUE(s->orderby[0].desc);
  EXPECT_FALSE(s->orderby[1].desc);
  EXPECT_EQ(s->limit, 10);
  EXPECT_EQ(s->offset, 5);
  EXPECT_TRUE(p.at_end());

  // Clauses may repeat as well as change places. A second WHERE replaces the first, so only b = 2
  // remains, while a second GROUPBY adds to the list and gives two keys.
  Parser q = parser_of("select * from $1 limit 5 where a = 1 where b = 2 groupby a groupby b");
  auto t = q.parse_select();
  ASSERT_TRUE(t.has_value());
  // The star is held as an absent column list, which differs from a list with no entries.
  EXPECT_FALSE(t->columns);
  EXPECT_EQ(debug(*t->where_), "Binary(Name(\"b\"), Eq, Int(2))");
  EXPECT_EQ(t->groupby.size(), 2u);
}

TEST(SelectTest, TablePaths) {
  // The suffix " ordered" shows whether the words after the table were read as a clause or
  // swallowed by the path.
  const auto path_of = [](std::string_view text) {
    Parser p = parser_of(text);
    auto s = p.parse_select();
    EXPECT_TRUE(s.has_value()) << text;
    return s ? s->table.path + (s->orderby.empty() ? "" : " ordered") : std::string();
  };
  // An unquoted path is joined from several tokens, and the two-word ORDER BY does not end it,
  // giving tORDERBYx. The single word ORDERBY does end it, and so does quoting the path.
  EXPECT_EQ(path_of("SELECT * FROM t ORDER BY x"), "tORDERBYx");
  EXPECT_EQ(path_of("SELECT * FROM t ORDERBY x"), "t ordered");
  EXPECT_EQ(path_of("SELECT * FROM 't' ORDER BY x"), "t ordered");
  EXPECT_EQ(path_of("SELECT * FROM /data/obs.ms/ WHERE x > 1"), "/data/obs.ms");
  EXPECT_EQ(path_of("SELECT * FROM 'my dir/t.ms'"), "my dir/t.ms");
  // Inside an unquoted path a number is written back from its value, so 007 becomes 7.
  EXPECT_EQ(path_of("SELECT * FROM ../a-b/007"), "../a-b/7");
}

TEST(SelectTest, Errors) {
  // Only AS introduces an alias, so b is met where FROM must stand.
  EXPECT_EQ(select_error("SELECT a b FROM $1"), "TaQL parse error: expected FROM, found b");
  EXPECT_EQ(select_error("SELECT * FROM $0"), "TaQL parse error: table references are 1-based");
  EXPECT_EQ(select_error("SELECT * FROM $x"), "TaQL parse error: invalid table reference $x");
  // Twenty nines exceed 64 bits; the reference is refused with its digits intact instead of
  // wrapping to some other table number.
  EXPECT_EQ(select_error("SELECT * FROM $99999999999999999999"),
            "TaQL parse error: invalid table reference $99999999999999999999");
  // The leading digits become an integer token of their own, and a path cannot start with one,
  // though it may contain one later.
  EXPECT_EQ(select_error("SELECT * FROM 2020data"),
            "TaQL parse error: expected table path, found Some(Int(2020))");
  EXPECT_EQ(select_error("FOO * FROM $1"), "TaQL parse error: expected SELECT, found FOO");
  EXPECT_EQ(select_error("SELECT * FROM $1 LIMIT -x"),
            "TaQL parse error: expected integer LIMIT, found Some(Ident(\"x\"))");
  // One sign is consumed before the number, so the token reported is the second minus.
  EXPECT_EQ(select_error("SELECT * FROM $1 LIMIT - -1"),
            "TaQL parse error: expected integer LIMIT, found Some(Op(\"-\"))");
  EXPECT_EQ(select_error("SELECT * FROM $1 OFFSET"),
            "TaQL parse error: expected integer OFFSET, found None");
  EXPECT_EQ(select_error("SELECT * FROM $1 WHERE"),
            "TaQL parse error: unexpected token in expression: None");
  // The inner WHERE meets the closing bracket, and the subquery's error comes out unchanged
  // through the outer statement.
  EXPECT_EQ(select_error("SELECT * FROM $1 WHERE [SELECT a FROM $1 WHERE]"),
            "TaQL parse error: unexpected token in expression: Some(Op(\"]\"))");
}

TEST(SelectTest, SignedLimitAndOffset) {
  Parser p = parser_of("SELECT * FROM $1 LIMIT -5 OFFSET +3");
  auto s = p.parse_select();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->limit, -5);
  EXPECT_EQ(s->offset, 3);
  // This is one above the lowest 64-bit value. The lowest itself cannot be written as a negated
  // literal in C++, because its magnitude does not fit the signed type.
  Parser q = parser_of("SELECT * FROM $1 OFFSET -9223372036854775807");
  auto t = q.parse_select();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->offset, -9223372036854775807);
}

TEST(SelectTest, MisspeltClauseIsLeftUnread) {
  Parser p = parser_of("SELECT * FROM $1 WHER X > 1");
  // parse_select succeeds and simply stops at WHER, so a caller that omits expect_end would run
  // the statement without its condition.
  ASSERT_TRUE(p.parse_select().has_value());
  auto end = p.expect_end();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(),
            "TaQL parse error: trailing tokens after query: [Ident(\"WHER\"), Ident(\"X\"), "
            "Op(\">\"), Int(1)]");
}

// Deep input gives the depth error, never a deep recursion: brackets,
// prefix operators, subqueries and long chains of every binary level.
TEST(ParserDepthTest, DeepInputIsAParseError) {
  const std::string deep_error =
      "TaQL parse error: expression nesting depth exceeds the limit "
      "of 256 levels";
  const auto repeat = [](std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t k = 0; k < n; ++k) out += s;
    return out;
  };
  const std::size_t n = 100000;
  // The operator chains matter as much as the brackets: 1 + 1 + 1 nests to the left, so a long sum
  // gives a tree as deep as its number of operators even if a loop reads it. The bound therefore
  // has to count chain links as well as recursive calls.
  const std::vector<std::string> inputs = {
      repeat("(", n) + "1" + repeat(")", n),
      repeat("-", n) + "1",
      repeat("NOT ", n) + "1",
      std::string("1") + repeat(" + 1", n),
      std::string("1") + repeat(" * 1", n),
      std::string("1") + repeat(" AND 1", n),
      std::string("1") + repeat(" OR 1", n),
      std::string("a") + repeat("[1]", n),
      repeat("f(", n) + repeat(")", n),
      repeat("x IN (", n) + repeat(")", n),
  };
  for (const std::string& text : inputs) {
    // The inputs run to hundreds of thousands of characters, so a failure prints only the first
    // 20.
    EXPECT_EQ(expr(text), deep_error) << text.substr(0, 20);
  }
  // The brackets are never closed, so the depth error must be raised on the way in, before the end
  // of the input can cause a different one.
  std::string sub = "SELECT * FROM $1 WHERE ";
  for (std::size_t k = 0; k < 10000; ++k) sub += "[SELECT a FROM $1 WHERE ";
  EXPECT_EQ(select_error(sub), deep_error);
  // Just below the limit parses.
  std::string sum = "1";
  // 200 additions stay under the 256 levels. The check only rules out the depth error and does not
  // compare the tree.
  sum += repeat(" + 1", 200);
  EXPECT_NE(expr(sum), deep_error);
  EXPECT_NE(expr(repeat("(", 100) + "1" + repeat(")", 100)), deep_error);
}

TEST(LiteralValueTest, LiteralsOnly) {
  Parser p = parser_of("-1");
  auto e = p.parse_or();
  ASSERT_TRUE(e.has_value());
  auto v = literal_value(**e);
  // The expression parses, but -1 does not count as a literal, so the refusal comes from
  // literal_value and its message lacks the word "parse".
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "TaQL error: expected a literal value in SET keyword");
}

}  // namespace
}  // namespace tessaryl::taql
