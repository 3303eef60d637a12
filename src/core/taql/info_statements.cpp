/*
 * Runs the COUNT, CALC and SHOW statements straight from their text and returns every answer as a
 * TaqlTable. The statement is tokenized and read with Parser up to its last token, and only then
 * is a table resolved, so a syntax error is reported before any table lookup. COUNT and CALC
 * evaluate their expressions through an EvalCtx bound to the resolved table, while SHOW reads the
 * function registry, a table description or the help text. Results are built column-wise: colnames
 * and columns are parallel, and the columns of one result have equal length.
 */
#include "core/taql/info_statements.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <new>

#include "core/taql/eval.hpp"
#include "core/taql/functions.hpp"
#include "core/taql/parser.hpp"
#include "core/taql/select.hpp"
#include "core/taql/tokenizer.hpp"

namespace tessaryl::taql {
namespace {

using record::DataType;
using record::RecordValue;

// Char and UChar share one word, so SHOW TABLE output does not tell them apart. A kind without a
// case of its own yields "unknown" instead of an error.
std::string_view datatype_word(DataType t) {
  switch (t) {
    case DataType::Bool:
      return "boolean";
    case DataType::Char:
    case DataType::UChar:
      return "uchar";
    case DataType::Short:
      return "short";
    case DataType::UShort:
      return "ushort";
    case DataType::Int:
      return "int";
    case DataType::UInt:
      return "uint";
    case DataType::Float:
      return "float";
    case DataType::Double:
      return "double";
    case DataType::Complex:
      return "complex";
    case DataType::DComplex:
      return "dcomplex";
    case DataType::String:
      return "string";
    case DataType::Record:
      return "record";
    case DataType::Int64:
      return "int64";
    default:
      return "unknown";
  }
}

TaqlTable one_cell(std::string name, RecordValue v) {
  TaqlTable t;
  t.colnames.push_back(std::move(name));
  t.columns.push_back(std::vector<RecordValue>{std::move(v)});
  return t;
}

// Rows of `ctx`'s table for which `where` is true; a row whose evaluation
// fails does not count.
std::uint64_t count_where(EvalCtx& ctx, const Expr& where) {
  const std::uint64_t n = ctx.nrow();
  // When count_all can answer for the whole table, its number is final and the row loop is
  // skipped. An empty optional means the rows must be evaluated one by one.
  if (std::optional<std::uint64_t> all = ctx.count_all(where)) return *all;
  std::uint64_t count = 0;
  for (std::uint64_t r = 0; r < n; ++r) {
    auto v = ctx.eval_row(where, r);
    // The result is tested before truthy() because a failed evaluation holds no value to look at.
    if (v && v->truthy()) ++count;
  }
  return count;
}

// The arity of a registry row as text: 1, 0..2, 1.. .
std::string arity_text(std::uint32_t lo, std::uint32_t hi) {
  // kAnyArgs is a marker, not a real bound, so it is tested first; otherwise it would be printed
  // as a number after the dots.
  if (hi == kAnyArgs) return fmt::format("{}..", lo);
  if (lo == hi) return fmt::format("{}", lo);
  return fmt::format("{}..{}", lo, hi);
}

// SHOW FUNCTIONS: one row per function of the registry (group functions
// last), with its arity, argument kinds and category.
TaqlTable function_list() {
  TaqlTable out;
  out.colnames = {"name", "arguments", "kinds", "category"};
  std::vector<std::vector<RecordValue>> columns(4);
  // Appends to all four columns at once, which keeps them the same length and in the order of
  // colnames.
  const auto add = [&](std::string_view name, std::uint32_t lo, std::uint32_t hi,
                       std::string_view kinds, std::string_view category) {
    columns[0].emplace_back(std::string(name));
    columns[1].emplace_back(arity_text(lo, hi));
    columns[2].emplace_back(std::string(kinds));
    columns[3].emplace_back(std::string(category));
  };
  const auto categories = function_categories();
  const auto names = function_category_names();
  for (std::size_t c = 0; c < categories.size(); ++c) {
    for (const ScalarFunction& f : categories[c]) {
      // Categories and their names are matched by index; a category beyond the end of the names
      // gets an empty string.
      add(f.name, f.min_args, f.max_args, f.kinds, c < names.size() ? names[c] : "");
    }
  }
  for (const GroupFunction& f : group_functions()) {
    add(f.name, f.min_args, f.max_args, f.kinds, "group");
  }
  for (auto& c : columns) out.columns.push_back(std::move(c));
  return out;
}

}  // namespace

// Without WHERE the count is the table's row count and nothing is evaluated.
Result<TaqlTable, TaqlError> run_count(std::string_view text,
                                       std::span<const table::Table* const> tables,
                                       const ExecOptions& options) {
  TRY_ASSIGN(std::vector<Tok> toks, tokenize(text));
  Parser p(std::move(toks));
  if (!p.peek_word("COUNT")) return Err(TaqlError::parse("expected COUNT"));
  p.next();
  if (p.at_end()) return Err(TaqlError::parse("expected FROM after COUNT"));
  // Three forms reach FROM: "COUNT * FROM t", "COUNT FROM t" and "COUNT a, b FROM t". The column
  // list must still parse, though its result is dropped.
  if (p.peek_op("*")) {
    p.next();
  } else if (!p.peek_word("FROM")) {
    // The columns have no effect on the count.
    TRY(p.parse_column_list());
  }
  // Read as a plain identifier first, so that the error can quote the word found in place of FROM.
  TRY_ASSIGN(std::string from, p.expect_ident());
  if (!iequals(from, "FROM")) {
    return Err(TaqlError::parse(fmt::format("expected FROM, found {}", from)));
  }
  TRY_ASSIGN(TableRef ref, p.parse_table_ref());
  // Stays null when there is no WHERE, which later selects the plain row count.
  ExprPtr where;
  if (p.peek_word("WHERE")) {
    p.next();
    TRY_ASSIGN(where, p.parse_or());
  }
  TRY(p.expect_end());
  TRY_ASSIGN(ResolvedTable t, resolve_table(ref, tables, options));
  std::uint64_t count = t.get().nrow();
  if (where) {
    EvalCtx ctx(t.get(), tables, options.fill);
    count = count_where(ctx, *where);
  }
  return one_cell("count", RecordValue(static_cast<std::int64_t>(count)));
}

// Evaluates the expressions at row 0 of the FROM table only, giving a single output row with one
// column per expression.
Result<TaqlTable, TaqlError> run_calc(std::string_view text,
                                      std::span<const table::Table* const> tables,
                                      const ExecOptions& options) {
  TRY_ASSIGN(std::vector<Tok> toks, tokenize(text));
  Parser p(std::move(toks));
  if (!p.peek_word("CALC")) return Err(TaqlError::parse("expected CALC"));
  p.next();
  std::vector<ExprPtr> exprs;
  // Parses before looking for a comma, so at least one expression is required and a trailing comma
  // is an error.
  for (;;) {
    TRY_ASSIGN(ExprPtr e, p.parse_or());
    exprs.push_back(std::move(e));
    if (!p.peek_op(",")) break;
    p.next();
  }
  if (!p.peek_word("FROM")) {
    return Err(TaqlError::eval("CALC requires FROM <table> to evaluate in a row context"));
  }
  p.next();
  TRY_ASSIGN(TableRef ref, p.parse_table_ref());
  TRY(p.expect_end());
  TRY_ASSIGN(ResolvedTable t, resolve_table(ref, tables, options));
  EvalCtx ctx(t.get(), tables, options.fill);
  // Must be set before the first eval_row so that subqueries in the expressions can run, with the
  // same tables and options as this statement. The lambda holds options by reference, which works
  // because ctx is local and ends before the caller's options do.
  ctx.set_subquery_runner(
      [tables, &options](const Select& sub) { return run_select(sub, tables, options); });
  TaqlTable out;
  for (std::size_t k = 0; k < exprs.size(); ++k) {
    // The first expression that fails ends the statement; no partial row is returned.
    TRY_ASSIGN(TqValue v, ctx.eval_row(*exprs[k], 0));
    // Names count from 0: two expressions give col0 and col1.
    out.colnames.push_back(fmt::format("col{}", k));
    out.columns.push_back(std::vector<RecordValue>{v.to_record()});
  }
  return out;
}

Result<TaqlTable, TaqlError> run_show(std::string_view text,
                                      std::span<const table::Table* const> tables,
                                      const ExecOptions& options) {
  TRY_ASSIGN(std::vector<Tok> toks, tokenize(text));
  Parser p(std::move(toks));
  // Consumes the leading word without comparing it; the word after it selects the form.
  TRY(p.expect_ident());
  if (p.peek_word("FUNCTIONS")) {
    p.next();
    TRY(p.expect_end());
    return function_list();
  }
  if (!p.peek_word("TABLE")) {
    // An optional topic word (SHOW STATEMENTS); nothing after it.
    if (p.peek() && p.peek()->kind == Tok::Kind::Ident) p.next();
    // A bare SHOW or one topic word gets the help text, whatever the topic is; a second word is an
    // error.
    TRY(p.expect_end());
    return one_cell("help", RecordValue(std::string(kHelpText)));
  }
  p.next();
  TRY_ASSIGN(TableRef ref, p.parse_table_ref());
  TRY(p.expect_end());
  TRY_ASSIGN(ResolvedTable t, resolve_table(ref, tables, options));
  TaqlTable out;
  out.colnames = {"name", "datatype", "ndim", "shape", "comment"};
  // One vector per entry of colnames, in the same order; the loop adds one row per column of the
  // described table.
  std::vector<std::vector<RecordValue>> columns(5);
  for (const tabledesc::ColumnDesc& c : t.get().desc().columns) {
    columns[0].emplace_back(c.name);
    columns[1].emplace_back(std::string(datatype_word(c.data_type)));
    columns[2].emplace_back(static_cast<std::int64_t>(c.ndim));
    // The shape is checked for presence before it is dereferenced. Both a missing and an empty
    // shape print as "scalar", while a shape of 4 and 64 prints as "[4, 64]".
    const bool shaped = c.shape && !c.shape->empty();
    columns[3].emplace_back(shaped ? fmt::format("[{}]", fmt::join(*c.shape, ", "))
                                   : std::string("scalar"));
    columns[4].emplace_back(c.comment);
  }
  for (std::vector<RecordValue>& c : columns) out.columns.emplace_back(std::move(c));
  return out;
}

}  // namespace tessaryl::taql
