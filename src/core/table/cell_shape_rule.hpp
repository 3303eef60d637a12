// The shape rule every writer of array cells applies before it stores a
// cell: the column's fixed shape, when its description gives one, and its
// number of axes (ndim), when it gives one (1 or more). Readers of the
// format drop or refuse a column whose cells break either, so no write path
// (Python putcell/putcol, TaQL INSERT and UPDATE) lets such a cell through.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::table {

// Why a cell of `shape` (slowest axis first) cannot be stored in `column`,
// or none when it can:
//   "cell shape [3, 2] does not match column FX fixed shape [2, 3]"
//   "cell shape [3] does not match column N2 ndim 2"
// The description lists its fixed shape fastest axis first; the message
// gives it in the cell's order.
std::optional<std::string> cell_shape_refusal(const tabledesc::ColumnDesc& column,
                                              std::span<const std::uint32_t> shape);

}  // namespace tessaryl::table
