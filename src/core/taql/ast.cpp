/*
 * Turns an expression tree into one line of debug text by walking it depth first. Each node writes
 * its kind and then its children through the same walk, with argument lists and operators rendered
 * by two local helpers. The node's kind decides which fields are read, so the others may hold
 * anything.
 */
#include "core/taql/ast.hpp"

#include <fmt/format.h>

#include "core/base/debug_text.hpp"
#include "core/taql/tokenizer.hpp"

namespace tessaryl::taql {
namespace {

std::string binop_text(const BinOp& op) {
  switch (op.kind) {
    case BinOp::Kind::Or:
      return "Or";
    case BinOp::Kind::And:
      return "And";
    case BinOp::Kind::Eq:
      return "Eq";
    case BinOp::Kind::Ne:
      return "Ne";
    case BinOp::Kind::Lt:
      return "Lt";
    case BinOp::Kind::Le:
      return "Le";
    case BinOp::Kind::Gt:
      return "Gt";
    case BinOp::Kind::Ge:
      return "Ge";
    case BinOp::Kind::Add:
      return "Add";
    case BinOp::Kind::Sub:
      return "Sub";
    case BinOp::Kind::Mul:
      return "Mul";
    case BinOp::Kind::Div:
      return "Div";
    case BinOp::Kind::Mod:
      return "Mod";
    case BinOp::Kind::Like:
      // Doubled braces are fmt's escape for literal ones: a negated ILIKE gives Like {
      // case_insensitive: true, negated: true }.
      return fmt::format("Like {{ case_insensitive: {}, negated: {} }}", op.case_insensitive,
                         op.negated);
    case BinOp::Kind::In:
      return fmt::format("In {{ negated: {} }}", op.negated);
    case BinOp::Kind::Regex:
      return fmt::format("Regex {{ negated: {} }}", op.negated);
  }
  return {};
}

// No items give "[]"; items must not be null, as each is dereferenced.
std::string list(const std::vector<ExprPtr>& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += ", ";
    out += debug(*items[k]);
  }
  return out + "]";
}

}  // namespace

// Sets only the kind: args stay empty and height stays 1, so the caller must add the operands
// before debug indexes them.
ExprPtr Expr::make(Kind k) {
  auto e = std::make_unique<Expr>();
  e->kind = k;
  return e;
}

std::string debug(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::Int:
      return fmt::format("Int({})", e.i);
    case Expr::Kind::Float:
      return "Float(" + debug::float_text(e.f) + ")";
    case Expr::Kind::Str:
      return "Str(" + debug::quote(e.text) + ")";
    case Expr::Kind::Name:
      return "Name(" + debug::quote(e.text) + ")";
    case Expr::Kind::Call:
      return "Call(" + debug::quote(e.text) + ", " + list(e.args) + ")";
    case Expr::Kind::Unary:
      return fmt::format("Unary({}, {})", e.unary == UnaryOp::Neg ? "Neg" : "Not",
                         debug(*e.args[0]));
    case Expr::Kind::Binary:
      return "Binary(" + debug(*e.args[0]) + ", " + binop_text(e.op) + ", " + debug(*e.args[1]) +
             ")";
    case Expr::Kind::Index:
      return "Index(" + debug(*e.args[0]) + ", " + debug(*e.args[1]) + ")";
    case Expr::Kind::Subquery:
      // The nested statement is not walked, so two different subqueries give the same text.
      return "Subquery(Select { .. })";
    case Expr::Kind::Set:
      return "Set(" + list(e.args) + ")";
  }
  return {};
}

// The kind is tested first, so a string or call with a column's text gives false.
bool Expr::names_column() const { return kind == Kind::Name && !iequals(text, "rowid"); }

}  // namespace tessaryl::taql
