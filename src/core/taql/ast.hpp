// The untyped statement trees of TaQL: expressions (Expr), the SELECT
// statement and the clause tail of the editing statements. Trees own their
// children; their height is bounded by the parser (parser.hpp), so the
// recursive walks over them (evaluation, debug text, destruction) are too.
// Plain values, not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaryl::taql {

struct Expr;
struct Select;
using ExprPtr = std::unique_ptr<Expr>;

enum class UnaryOp { Neg, Not };

struct BinOp {
  enum class Kind { Or, And, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div, Mod, Like, In, Regex };
  Kind kind = Kind::Or;
  bool case_insensitive = false;  // Like: ILIKE
  bool negated = false;           // Like, In, Regex
};

struct Expr {
  enum class Kind { Int, Float, Str, Name, Call, Unary, Binary, Index, Subquery, Set };
  Kind kind = Kind::Int;
  std::int64_t i = 0;
  double f = 0;
  std::string text;           // Str, Name, Call (the name as written)
  std::vector<ExprPtr> args;  // Call arguments, Set items, Unary operand,
                              // Binary left and right, Index base and index
  UnaryOp unary = UnaryOp::Neg;
  BinOp op;
  std::unique_ptr<Select> subquery;
  std::uint32_t height = 1;  // levels of the tree below and including this node

  static ExprPtr make(Kind k);

  // Whether this names a stored column: a name other than rowid, as the
  // evaluator reads names.
  bool names_column() const;
};

struct OrderKey {
  ExprPtr expr;
  bool desc = false;
};

struct TableRef {
  // $n (counted from 1) when `path` is empty and n > 0.
  std::uint64_t n = 0;
  std::string path;
  bool is_index() const { return n > 0; }
};

struct SelectColumn {
  ExprPtr expr;
  std::optional<std::string> alias;
};

struct Select {
  bool unique = false;
  std::optional<std::vector<SelectColumn>> columns;  // none for *
  TableRef table;
  ExprPtr where_;
  std::vector<OrderKey> orderby;
  std::vector<ExprPtr> groupby;
  ExprPtr having;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> into;
};

struct Tail {
  ExprPtr where_;
  std::vector<OrderKey> orderby;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// Debug forms: Name("A"), Binary(Name("A"), Mul, Int(2)), Set([Int(1)]) ...
std::string debug(const Expr& e);

}  // namespace tessaryl::taql
