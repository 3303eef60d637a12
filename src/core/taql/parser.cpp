/*
 * Turns a token list into expression trees and statement parts by recursive descent over one
 * cursor, pos_. Expressions run from parse_or through parse_and, parse_cmp, parse_add, parse_mul,
 * parse_unary and parse_postfix to parse_primary, which goes back to parse_or for parentheses and
 * call arguments; the later a method comes in that chain, the tighter its operators bind. Two
 * measures are held to kMaxExprDepth: depth_, the live recursion, and the height stored in
 * composed nodes. Parsing a part stops at the first token that cannot continue it, so leftovers go
 * unnoticed until expect_end is called.
 */
#include "core/taql/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace tessaryl::taql {
namespace {

// Words that end an unquoted table path in parse_table_path. The array size has to follow the
// list: too small does not compile, too large adds empty entries.
constexpr std::array<std::string_view, 41> kClauseWords = {
    "as",      "or",      "asc",     "and",     "not",      "set",      "add",
    "desc",    "from",    "into",    "drop",    "calc",     "show",     "help",
    "ndim",    "where",   "limit",   "count",   "alter",    "table",    "shape",
    "having",  "offset",  "unique",  "rename",  "remove",   "insert",   "update",
    "delete",  "select",  "create",  "values",  "column",   "option",   "maxlen",
    "orderby", "groupby", "keyword", "comment", "keywords", "droptable"};

ExprPtr literal_int(std::int64_t v) {
  ExprPtr e = Expr::make(Expr::Kind::Int);
  e->i = v;
  return e;
}

// Gives 0 for no items, so a call without arguments or an empty set gets height 1 from wrap.
std::uint32_t height_of(const std::vector<ExprPtr>& items) {
  std::uint32_t h = 0;
  for (const auto& a : items) h = std::max(h, a->height);
  return h;
}

// RAII for one level of parser recursion.
class Level {
 public:
  explicit Level(std::uint32_t& d) : d_(d) { ++d_; }
  ~Level() { --d_; }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

 private:
  std::uint32_t& d_;
};

}  // namespace

TaqlError too_deep() {
  return TaqlError::parse(
      fmt::format("expression nesting depth exceeds the limit of {} levels", kMaxExprDepth));
}

bool is_clause_word(std::string_view word) {
  return std::any_of(kClauseWords.begin(), kClauseWords.end(),
                     [&](std::string_view w) { return iequals(w, word); });
}

// Returns a copy, which lets parse_primary move the text out without damaging toks_. At the end it
// gives nullopt and leaves the cursor alone.
std::optional<Tok> Parser::next() {
  if (pos_ >= toks_.size()) return std::nullopt;
  return toks_[pos_++];
}

// Accepts clause words as well, which is how parse_select reads SELECT and FROM. The token is used
// up even when it is not an identifier.
Result<std::string, TaqlError> Parser::expect_ident() {
  std::optional<Tok> t = next();
  if (t && t->kind == Tok::Kind::Ident) return t->text;
  return Err(TaqlError::parse(fmt::format("expected identifier, found {}", debug(t))));
}

Result<void, TaqlError> Parser::expect_op(std::string_view op) {
  std::optional<Tok> t = next();
  if (t && t->is_op(op)) return ok;
  return Err(TaqlError::parse(fmt::format("expected `{}`, found {}", op, debug(t))));
}

// Allows one closing semicolon; a second one counts as a trailing token.
Result<void, TaqlError> Parser::expect_end() {
  if (peek_op(";")) ++pos_;
  if (pos_ >= toks_.size()) return ok;
  return Err(
      TaqlError::parse("trailing tokens after query: " +
                       debug(std::span<const Tok>(toks_.data() + pos_, toks_.size() - pos_))));
}

// The height check catches long chains, which the loops of the callers build without deeper
// recursion: in a + b + c the second sum sits one level above the first, and each further term
// adds one more.
Result<ExprPtr, TaqlError> Parser::binary(ExprPtr l, BinOp op, ExprPtr r) {
  const std::uint32_t h = std::max(l->height, r->height) + 1;
  if (h > kMaxExprDepth) return Err(too_deep());
  ExprPtr e = Expr::make(Expr::Kind::Binary);
  e->op = op;
  e->height = h;
  e->args.push_back(std::move(l));
  e->args.push_back(std::move(r));
  return e;
}

// Needs the arguments to be in place already, because the height is taken from them.
Result<ExprPtr, TaqlError> Parser::wrap(ExprPtr e) {
  e->height = height_of(e->args) + 1;
  if (e->height > kMaxExprDepth) return Err(too_deep());
  return e;
}

// Only tests the limit. Callers create their Level after it, so depth_ never passes kMaxExprDepth.
Result<void, TaqlError> Parser::enter() {
  if (depth_ >= kMaxExprDepth) return Err(too_deep());
  return ok;
}

// Joins operands to the left, so a OR b OR c is (a OR b) OR c. Nested expressions come back
// through here, and each pair of parentheses costs two levels, one here and one in parse_unary.
Result<ExprPtr, TaqlError> Parser::parse_or() {
  TRY(enter());
  Level level(depth_);
  TRY_ASSIGN(ExprPtr left, parse_and());
  while (peek_op("|") || peek_op("||") || peek_word("OR")) {
    ++pos_;
    TRY_ASSIGN(ExprPtr right, parse_and());
    TRY_ASSIGN(left, binary(std::move(left), BinOp{BinOp::Kind::Or}, std::move(right)));
  }
  return left;
}

// Binds tighter than OR: a OR b AND c takes b AND c as the right operand.
Result<ExprPtr, TaqlError> Parser::parse_and() {
  TRY_ASSIGN(ExprPtr left, parse_cmp());
  while (peek_op("&") || peek_op("&&") || peek_word("AND")) {
    ++pos_;
    TRY_ASSIGN(ExprPtr right, parse_cmp());
    TRY_ASSIGN(left, binary(std::move(left), BinOp{BinOp::Kind::And}, std::move(right)));
  }
  return left;
}

// Takes at most one comparison: in a < b < c the second < is left unread.
Result<ExprPtr, TaqlError> Parser::parse_cmp() {
  TRY_ASSIGN(ExprPtr left, parse_add());
  const std::size_t start = pos_;
  bool negated = false;
  if (peek_word("NOT")) {
    ++pos_;
    if (peek_word("IN") || peek_word("LIKE") || peek_word("ILIKE")) {
      negated = true;
    } else {
      // NOT belongs to this comparison only before IN, LIKE or ILIKE; otherwise the cursor goes
      // back, so that the caller finds NOT unread.
      pos_ = start;
      return left;
    }
  }
  if (peek_word("LIKE") || peek_word("ILIKE")) {
    const bool ci = peek_word("ILIKE");
    ++pos_;
    // The pattern is a single unary operand, so an operator after it such as + is not part of it.
    TRY_ASSIGN(ExprPtr right, parse_unary());
    return binary(std::move(left), BinOp{BinOp::Kind::Like, ci, negated}, std::move(right));
  }
  if (peek_word("IN")) {
    ++pos_;
    // The bracket after IN opens a list of items, closed by its own kind; a subquery has to stand
    // inside it as an item with its own brackets. An empty list is allowed, a trailing comma is
    // not.
    std::optional<Tok> open = next();
    if (!open || !(open->is_op("[") || open->is_op("("))) {
      return Err(TaqlError::parse(fmt::format("IN expects a set, found {}", debug(open))));
    }
    const std::string_view closer = open->is_op("[") ? "]" : ")";
    ExprPtr set = Expr::make(Expr::Kind::Set);
    if (!peek_op(closer)) {
      for (;;) {
        TRY_ASSIGN(ExprPtr item, parse_or());
        set->args.push_back(std::move(item));
        if (!peek_op(",")) break;
        ++pos_;
      }
    }
    TRY(expect_op(closer));
    // The height of the set must be fixed before binary reads it.
    TRY_ASSIGN(set, wrap(std::move(set)));
    return binary(std::move(left), BinOp{BinOp::Kind::In, false, negated}, std::move(set));
  }
  const Tok* t = peek();
  if (!t || t->kind != Tok::Kind::Op) return left;
  BinOp op;
  if (t->text == "=" || t->text == "==") {
    op.kind = BinOp::Kind::Eq;
  } else if (t->text == "!=" || t->text == "<>") {
    op.kind = BinOp::Kind::Ne;
  } else if (t->text == "<") {
    op.kind = BinOp::Kind::Lt;
  } else if (t->text == "<=") {
    op.kind = BinOp::Kind::Le;
  } else if (t->text == ">") {
    op.kind = BinOp::Kind::Gt;
  } else if (t->text == ">=") {
    op.kind = BinOp::Kind::Ge;
  } else if (t->text == "~" || t->text == "!~") {
    op.kind = BinOp::Kind::Regex;
    op.negated = t->text == "!~";
  } else {
    return left;
  }
  ++pos_;
  TRY_ASSIGN(ExprPtr right, parse_add());
  return binary(std::move(left), op, std::move(right));
}

// Chains go to the left: 10 - 4 - 3 is read as (10 - 4) - 3.
Result<ExprPtr, TaqlError> Parser::parse_add() {
  TRY_ASSIGN(ExprPtr left, parse_mul());
  while (peek_op("+") || peek_op("-")) {
    const BinOp op{peek()->text == "+" ? BinOp::Kind::Add : BinOp::Kind::Sub};
    ++pos_;
    TRY_ASSIGN(ExprPtr right, parse_mul());
    TRY_ASSIGN(left, binary(std::move(left), op, std::move(right)));
  }
  return left;
}

Result<ExprPtr, TaqlError> Parser::parse_mul() {
  TRY_ASSIGN(ExprPtr left, parse_unary());
  while (peek_op("*") || peek_op("/") || peek_op("%")) {
    const std::string& o = peek()->text;
    const BinOp op{o == "*" ? BinOp::Kind::Mul : o == "/" ? BinOp::Kind::Div : BinOp::Kind::Mod};
    ++pos_;
    TRY_ASSIGN(ExprPtr right, parse_unary());
    TRY_ASSIGN(left, binary(std::move(left), op, std::move(right)));
  }
  return left;
}

// Each sign in a row recurses once, so the depth is checked here too. Indexing binds tighter and
// comparison looser: -a[0] negates the element, and NOT a = b compares NOT a with b.
Result<ExprPtr, TaqlError> Parser::parse_unary() {
  TRY(enter());
  Level level(depth_);
  std::optional<UnaryOp> op;
  if (peek_op("-")) {
    op = UnaryOp::Neg;
  } else if (peek_op("!") || peek_op("~") || peek_word("NOT")) {
    op = UnaryOp::Not;
  }
  if (!op) return parse_postfix();
  ++pos_;
  TRY_ASSIGN(ExprPtr operand, parse_unary());
  ExprPtr e = Expr::make(Expr::Kind::Unary);
  e->unary = *op;
  e->args.push_back(std::move(operand));
  return wrap(std::move(e));
}

// Each index wraps what came before: a[1][2] is an Index over the Index a[1], with the base as
// first argument and the index as second.
Result<ExprPtr, TaqlError> Parser::parse_postfix() {
  TRY_ASSIGN(ExprPtr base, parse_primary());
  while (peek_op("[")) {
    ++pos_;
    TRY_ASSIGN(ExprPtr index, parse_or());
    TRY(expect_op("]"));
    ExprPtr e = Expr::make(Expr::Kind::Index);
    e->args.push_back(std::move(base));
    e->args.push_back(std::move(index));
    TRY_ASSIGN(base, wrap(std::move(e)));
  }
  return base;
}

Result<ExprPtr, TaqlError> Parser::parse_primary() {
  std::optional<Tok> t = next();
  if (t && t->kind == Tok::Kind::Int) return literal_int(t->i);
  if (t && t->kind == Tok::Kind::Float) {
    ExprPtr e = Expr::make(Expr::Kind::Float);
    e->f = t->f;
    return e;
  }
  if (t && t->kind == Tok::Kind::Str) {
    ExprPtr e = Expr::make(Expr::Kind::Str);
    e->text = std::move(t->text);
    return e;
  }
  if (t && t->kind == Tok::Kind::Ident) {
    // Tested before TRUE and FALSE, so any identifier followed by ( is a call.
    if (peek_op("(")) {
      ++pos_;
      ExprPtr call = Expr::make(Expr::Kind::Call);
      call->text = std::move(t->text);
      if (!peek_op(")")) {
        for (;;) {
          TRY_ASSIGN(ExprPtr arg, parse_or());
          call->args.push_back(std::move(arg));
          if (!peek_op(",")) break;
          ++pos_;
        }
      }
      TRY(expect_op(")"));
      return wrap(std::move(call));
    }
    // These words have no literal node of their own; they become the integers 1 and 0.
    if (t->is_word("TRUE")) return literal_int(1);
    if (t->is_word("FALSE")) return literal_int(0);
    ExprPtr e = Expr::make(Expr::Kind::Name);
    e->text = std::move(t->text);
    return e;
  }
  if (t && t->is_op("(")) {
    // Parentheses leave no node, so they add to depth_ but not to the height.
    TRY_ASSIGN(ExprPtr inner, parse_or());
    TRY(expect_op(")"));
    return inner;
  }
  if (t && t->is_op("[")) {
    TRY(enter());
    Level level(depth_);
    TRY_ASSIGN(Select sel, parse_select());
    TRY(expect_op("]"));
    ExprPtr e = Expr::make(Expr::Kind::Subquery);
    e->subquery = std::make_unique<Select>(std::move(sel));
    // A subquery counts as deep as the parser recursion that read it.
    e->height = depth_ + 1;
    return e;
  }
  return Err(TaqlError::parse(fmt::format("unexpected token in expression: {}", debug(t))));
}

Result<std::vector<SelectColumn>, TaqlError> Parser::parse_column_list() {
  std::vector<SelectColumn> cols;
  for (;;) {
    TRY_ASSIGN(ExprPtr e, parse_or());
    SelectColumn c{std::move(e), std::nullopt};
    if (peek_word("AS")) {
      ++pos_;
      TRY_ASSIGN(std::string alias, expect_ident());
      c.alias = std::move(alias);
    }
    cols.push_back(std::move(c));
    if (!peek_op(",")) break;
    ++pos_;
  }
  return cols;
}

Result<std::vector<OrderKey>, TaqlError> Parser::parse_order_keys() {
  std::vector<OrderKey> keys;
  for (;;) {
    TRY_ASSIGN(ExprPtr e, parse_or());
    OrderKey k{std::move(e), false};
    if (peek_word("ASC")) {
      ++pos_;
    } else if (peek_word("DESC")) {
      ++pos_;
      k.desc = true;
    }
    keys.push_back(std::move(k));
    if (!peek_op(",")) break;
    ++pos_;
  }
  return keys;
}

Result<std::int64_t, TaqlError> Parser::parse_count_clause(std::string_view word) {
  // A sign is allowed: a negative LIMIT keeps no rows, a negative OFFSET
  // skips none.
  const bool minus = pos_ < toks_.size() && toks_[pos_].is_op("-");
  if (minus || (pos_ < toks_.size() && toks_[pos_].is_op("+"))) ++pos_;
  std::optional<Tok> t = next();
  if (t && t->kind == Tok::Kind::Int) {
    // The negation is done unsigned, where wrapping is defined: for -3, 0 - 3 wraps and converts
    // back to -3, and no value can overflow.
    return minus ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(t->i)) : t->i;
  }
  return Err(TaqlError::parse(fmt::format("expected integer {}, found {}", word, debug(t))));
}

Result<Select, TaqlError> Parser::parse_select() {
  Select s;
  TRY_ASSIGN(std::string first, expect_ident());
  if (!iequals(first, "SELECT")) {
    return Err(TaqlError::parse(fmt::format("expected SELECT, found {}", first)));
  }
  if (peek_word("UNIQUE")) {
    ++pos_;
    s.unique = true;
  }
  // After * the column list stays empty, which a written list cannot be, so empty columns stand
  // for *.
  if (peek_op("*")) {
    ++pos_;
  } else {
    TRY_ASSIGN(s.columns, parse_column_list());
  }
  if (peek_word("INTO")) {
    ++pos_;
    TRY_ASSIGN(s.into, parse_table_path());
  }
  TRY_ASSIGN(std::string from, expect_ident());
  if (!iequals(from, "FROM")) {
    return Err(TaqlError::parse(fmt::format("expected FROM, found {}", from)));
  }
  TRY_ASSIGN(s.table, parse_table_ref());
  // The clauses may come in any order. A repeated WHERE, HAVING, LIMIT or OFFSET replaces the
  // earlier one, while GROUPBY and ORDERBY keys add up.
  for (;;) {
    if (peek_word("WHERE")) {
      ++pos_;
      TRY_ASSIGN(s.where_, parse_or());
    } else if (peek_word("GROUPBY")) {
      ++pos_;
      for (;;) {
        TRY_ASSIGN(ExprPtr e, parse_or());
        s.groupby.push_back(std::move(e));
        if (!peek_op(",")) break;
        ++pos_;
      }
    } else if (peek_word("HAVING")) {
      ++pos_;
      TRY_ASSIGN(s.having, parse_or());
    } else if (peek_word("ORDERBY") || peek_word("ORDER")) {
      const bool order = peek_word("ORDER");
      ++pos_;
      // BY is looked for only after ORDER; after ORDERBY it would be read as a name.
      if (order && peek_word("BY")) ++pos_;
      TRY_ASSIGN(std::vector<OrderKey> keys, parse_order_keys());
      for (auto& k : keys) s.orderby.push_back(std::move(k));
    } else if (peek_word("LIMIT")) {
      ++pos_;
      TRY_ASSIGN(s.limit, parse_count_clause("LIMIT"));
    } else if (peek_word("OFFSET")) {
      ++pos_;
      TRY_ASSIGN(s.offset, parse_count_clause("OFFSET"));
    } else {
      break;
    }
  }
  return s;
}

// Works like the clause loop of parse_select without grouping. For DELETE FROM t GROUPBY x it
// returns at GROUPBY, and the expect_end of run_delete reports the trailing tokens.
Result<Tail, TaqlError> Parser::parse_tail() {
  Tail t;
  for (;;) {
    if (peek_word("WHERE")) {
      ++pos_;
      TRY_ASSIGN(t.where_, parse_or());
    } else if (peek_word("ORDERBY") || peek_word("ORDER")) {
      const bool order = peek_word("ORDER");
      ++pos_;
      if (order && peek_word("BY")) ++pos_;
      TRY_ASSIGN(std::vector<OrderKey> keys, parse_order_keys());
      for (auto& k : keys) t.orderby.push_back(std::move(k));
    } else if (peek_word("LIMIT")) {
      ++pos_;
      TRY_ASSIGN(t.limit, parse_count_clause("LIMIT"));
    } else if (peek_word("OFFSET")) {
      ++pos_;
      TRY_ASSIGN(t.offset, parse_count_clause("OFFSET"));
    } else {
      break;
    }
  }
  return t;
}

Result<TableRef, TaqlError> Parser::parse_table_ref() {
  const Tok* t = peek();
  if (t && t->kind == Tok::Kind::Ident && t->text.starts_with('$')) {
    const std::string whole = t->text;
    ++pos_;
    const std::string_view digits = std::string_view(whole).substr(1);
    std::uint64_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first non-digit and reports overflow through ec, so the end check is
    // what refuses $2x.
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
      return Err(TaqlError::parse(fmt::format("invalid table reference {}", whole)));
    }
    // 0 is kept for references by path, as the last return of this method shows.
    if (n == 0) return Err(TaqlError::parse("table references are 1-based"));
    return TableRef{n, {}};
  }
  TRY_ASSIGN(std::string path, parse_table_path());
  return TableRef{0, std::move(path)};
}

// A quoted path is one string token, returned unchanged. An unquoted one is glued together from
// tokens, so data, / and run give data/run, until a token comes that cannot belong to a path.
Result<std::string, TaqlError> Parser::parse_table_path() {
  const auto path_op = [](const Tok& t) {
    return t.is_op("-") || t.is_op(".") || t.is_op("/") || t.is_op(":");
  };
  std::optional<Tok> first = next();
  if (first && first->kind == Tok::Kind::Str) return first->text;
  if (!first || !(first->kind == Tok::Kind::Ident || path_op(*first))) {
    return Err(TaqlError::parse(fmt::format("expected table path, found {}", debug(first))));
  }
  std::string path = first->text;
  while (const Tok* t = peek()) {
    // A clause word ends the path: in INTO out FROM t the path is out. The first token is not held
    // to this.
    if (t->kind == Tok::Kind::Ident && !is_clause_word(t->text)) {
      path += t->text;
    } else if (t->kind == Tok::Kind::Int) {
      path += std::to_string(t->i);
    } else if (path_op(*t)) {
      path += t->text;
    } else {
      break;
    }
    ++pos_;
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Takes only plain literals; TRUE and FALSE arrive as Int and give 1 and 0.
Result<record::RecordValue, TaqlError> literal_value(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::Int:
      return record::RecordValue(e.i);
    case Expr::Kind::Float:
      return record::RecordValue(e.f);
    case Expr::Kind::Str:
      return record::RecordValue(e.text);
    default:
      return Err(TaqlError::eval("expected a literal value in SET keyword"));
  }
}

}  // namespace tessaryl::taql
