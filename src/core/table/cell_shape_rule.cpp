/*
 * Checks a cell's shape against its column's description and words the refusal. The fixed shape is
 * tested first and the axis count second, so a cell that breaks both is refused for its fixed
 * shape.
 */
#include "core/table/cell_shape_rule.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace tessaryl::table {
namespace {

template <class Shape>
std::string bracketed(const Shape& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

std::optional<std::string> cell_shape_refusal(const tabledesc::ColumnDesc& column,
                                              std::span<const std::uint32_t> shape) {
  if (column.shape && !column.shape->empty()) {
    // The description lists the fastest axis first; cells the slowest.
    const std::size_t nd = column.shape->size();
    std::vector<std::uint32_t> fixed;
    bool same = nd == shape.size();
    for (std::size_t i = 0; i < nd; ++i) {
      // A negative extent counts as 0, so a described [-1, 3] is compared and printed as [3, 0].
      const std::int64_t e = std::max<std::int64_t>((*column.shape)[nd - 1 - i], 0);
      fixed.push_back(static_cast<std::uint32_t>(
          std::min<std::int64_t>(e, std::numeric_limits<std::uint32_t>::max())));
      // The comparison uses the 64-bit extent, not the clamped one. When the axis counts differ,
      // `same` is already false and shape[i] is not read.
      if (same && static_cast<std::int64_t>(shape[i]) != e) same = false;
    }
    if (!same) {
      return fmt::format("cell shape {} does not match column {} fixed shape {}",
                         bracketed(shape), column.name, bracketed(fixed));
    }
  }
  if (column.kind.is_array() && column.ndim >= 1 &&
      shape.size() != static_cast<std::size_t>(column.ndim)) {
    return fmt::format("cell shape {} does not match column {} ndim {}", bracketed(shape),
                       column.name, column.ndim);
  }
  return std::nullopt;
}

}  // namespace tessaryl::table
