// The TaQL parser: recursive descent over a cursor into the token list,
// giving expression trees, SELECT statements, clause tails, table references
// and paths. A reader stops at the first token its rule does not expect and
// leaves it unread; whether the statement must end there is the caller's
// decision (expect_end). Nesting is bounded: deeper input is a parse error,
// never a deep recursion. Not synchronised; one parser per statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/value.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/error.hpp"
#include "core/taql/tokenizer.hpp"

namespace tessaryl::taql {

// The most levels an expression tree may have, counting brackets,
// prefix operators, subqueries and each operator of a chain.
inline constexpr std::uint32_t kMaxExprDepth = 256;

// True for the 41 clause words (ASCII case ignored); table paths stop there.
bool is_clause_word(std::string_view word);

class Parser {
 public:
  explicit Parser(std::vector<Tok> toks) : toks_(std::move(toks)) {}

  // --- Cursor primitives -----------------------------------------------------
  std::optional<Tok> next();
  const Tok* peek() const { return pos_ < toks_.size() ? &toks_[pos_] : nullptr; }
  bool peek_word(std::string_view w) const { return peek() && peek()->is_word(w); }
  bool peek_op(std::string_view o) const { return peek() && peek()->is_op(o); }
  bool at_end() const { return pos_ >= toks_.size(); }
  std::size_t pos() const { return pos_; }
  Result<std::string, TaqlError> expect_ident();
  Result<void, TaqlError> expect_op(std::string_view op);
  // Succeeds when no token is left after skipping one ";"; otherwise the
  // parse error "trailing tokens after query: [..]".
  Result<void, TaqlError> expect_end();

  // --- Readers ---------------------------------------------------------------
  Result<ExprPtr, TaqlError> parse_or();
  Result<ExprPtr, TaqlError> parse_and();
  Result<ExprPtr, TaqlError> parse_cmp();
  Result<ExprPtr, TaqlError> parse_add();
  Result<ExprPtr, TaqlError> parse_mul();
  Result<ExprPtr, TaqlError> parse_unary();
  Result<ExprPtr, TaqlError> parse_postfix();
  Result<Select, TaqlError> parse_select();
  Result<std::vector<SelectColumn>, TaqlError> parse_column_list();
  Result<Tail, TaqlError> parse_tail();
  Result<TableRef, TaqlError> parse_table_ref();
  Result<std::string, TaqlError> parse_table_path();

 private:
  Result<ExprPtr, TaqlError> parse_primary();
  // Counts one level of recursion; the error once past kMaxExprDepth.
  Result<void, TaqlError> enter();
  void leave() { --depth_; }
  // A Binary node of `l`, `op`, `r`, refused when the tree grows too high.
  Result<ExprPtr, TaqlError> binary(ExprPtr l, BinOp op, ExprPtr r);
  Result<ExprPtr, TaqlError> wrap(ExprPtr e);
  Result<std::vector<OrderKey>, TaqlError> parse_order_keys();
  Result<std::int64_t, TaqlError> parse_count_clause(std::string_view word);

  std::vector<Tok> toks_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
};

// The record value of a literal expression (Int64, Double, String); else the
// evaluation error "expected a literal value in SET keyword".
Result<record::RecordValue, TaqlError> literal_value(const Expr& e);

// The parse error for nesting beyond kMaxExprDepth.
TaqlError too_deep();

}  // namespace tessaryl::taql
