// Grouped SELECT: rows gathered into groups by their GROUPBY keys, groups
// kept by HAVING, ordered by ORDERBY, windowed by OFFSET and LIMIT, and one
// output row per group evaluated by group evaluation (the group functions
// GCOUNT, GSUM ... reduce the group's rows). A SELECT without GROUPBY whose
// output columns call a group function forms one group of all its rows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/record/value.hpp"
#include "core/taql/ast.hpp"
#include "core/taql/error.hpp"
#include "core/taql/eval.hpp"
#include "core/taql/result.hpp"

namespace tessaryl::taql {

// Whether `e` calls a group function (subqueries not searched).
bool has_group_call(const Expr& e);
// Whether the selection takes the grouped path: a GROUPBY, or a group
// function in its output columns.
bool is_grouped(const Select& s);

// The stored cells of a column at some rows, in their stored kinds (the
// SELECT engine's reader of plain column references).
using StoredCells = Result<std::vector<record::RecordValue>, TaqlError> (*)(
    EvalCtx& ctx, std::string_view name, const std::vector<std::uint64_t>& rows);

// The grouped path over the rows WHERE kept; `out` carries the output
// column names and the source keywords, the columns are appended.
Result<TaqlTable, TaqlError> run_grouped(EvalCtx& ctx, const Select& s,
                                         const std::vector<std::uint64_t>& rows, TaqlTable out,
                                         StoredCells stored);

}  // namespace tessaryl::taql
