// The TaQL tokenizer: token kinds, operators, numbers, strings and its three
// errors.
#include "core/taql/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaryl::taql {
namespace {

// The debug form of the token list of `text`, or the error message.
std::string toks(std::string_view text) {
  auto r = tokenize(text);
  if (!r) return r.error().message();
  return debug(std::span<const Tok>(*r));
}

// `expected` is either the debug form of the token list or the error message, since toks() returns
// both as a plain string.
struct Case {
  const char* text;
  const char* expected;
};

class TokenizeTest : public ::testing::TestWithParam<Case> {};

TEST_P(TokenizeTest, GivesTokensOrError) {
  EXPECT_EQ(toks(GetParam().text), GetParam().expected) << GetParam().text;
}

// Several cases pin how far a token reaches. "1.5.3" ends its number at the second point, "1e+"
// falls back to Int(1) because no digit follows the exponent, and "a<>=b" takes "<>" first and
// leaves "=". 9223372036854775808 is one above the largest int64, so it fails as an integer but is
// accepted as a float once ".0" follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizeTest,
    ::testing::Values(
        Case{"", "[]"}, Case{" \t\n\r\v\f", "[]"}, Case{"'it''s'", "[Str(\"it's\")]"},
        Case{"''", "[Str(\"\")]"}, Case{"'abc", "TaQL parse error: unterminated string"},
        Case{"'abc''", "TaQL parse error: unterminated string"},
        Case{"'\xc3\xa9'", "[Str(\"\xc3\xa9\")]"},
        Case{"9223372036854775807", "[Int(9223372036854775807)]"},
        Case{"9223372036854775808", "TaQL parse error: invalid number 9223372036854775808"},
        Case{"9223372036854775808.0", "[Float(9.223372036854776e18)]"}, Case{"007", "[Int(7)]"},
        Case{"1.5.3", "[Float(1.5), Op(\".\"), Int(3)]"},
        Case{"1e5 1E+5", "[Float(100000.0), Float(100000.0)]"},
        Case{"1e+", "[Int(1), Ident(\"e\"), Op(\"+\")]"}, Case{"2e", "[Int(2), Ident(\"e\")]"},
        Case{"1.", "[Float(1.0)]"}, Case{".5", "[Op(\".\"), Int(5)]"},
        Case{"-3", "[Op(\"-\"), Int(3)]"},
        Case{"a<=>b", "[Ident(\"a\"), Op(\"<=>\"), Ident(\"b\")]"},
        Case{"a!<b", "[Ident(\"a\"), Op(\"!<\"), Ident(\"b\")]"},
        Case{"a<>=b", "[Ident(\"a\"), Op(\"<>\"), Op(\"=\"), Ident(\"b\")]"},
        Case{"== != <= >= && || !~ !>",
             "[Op(\"==\"), Op(\"!=\"), Op(\"<=\"), Op(\">=\"), "
             "Op(\"&&\"), Op(\"||\"), Op(\"!~\"), Op(\"!>\")]"},
        Case{"x;", "[Ident(\"x\"), Op(\";\")]"}, Case{"\"", "[Op(\"\\\"\")]"},
        Case{"$0 $12 $abc t.col x.5",
             "[Ident(\"$0\"), Ident(\"$12\"), Ident(\"$abc\"), "
             "Ident(\"t.col\"), Ident(\"x.5\")]"},
        Case{"a \xc3\xa9", "TaQL parse error: unexpected character '\xc3\xa9' at position 2"},
        Case{"a\x01", "TaQL parse error: unexpected character '\\u{1}' at position 1"},
        Case{std::string_view("a\0", 2).data(), "[Ident(\"a\")]"}));

// Case holds a const char*, which ends at the first NUL, so the "a\0" case above only sees "a".
// Here the string_view is given its length of 3, and the NUL at position 1 reaches the tokenizer.
TEST(TokenizeTest, NulIsAnUnexpectedCharacter) {
  EXPECT_EQ(toks(std::string_view("a\0b", 3)),
            "TaQL parse error: unexpected character '\\0' at position 1");
}

// is_word compares the whole word and only for identifiers: a string token with the same text does
// not match, nor does a longer word that starts with it.
TEST(TokenizeTest, WordsMatchIgnoringCase) {
  EXPECT_TRUE(Tok::ident("SeLeCt").is_word("select"));
  EXPECT_FALSE(Tok::str("select").is_word("select"));
  EXPECT_FALSE(Tok::ident("selects").is_word("select"));
}

}  // namespace
}  // namespace tessaryl::taql
