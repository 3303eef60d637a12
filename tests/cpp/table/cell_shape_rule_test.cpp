/*
 * Pairs columns with cell shapes, passes each pair to cell_shape_refusal, and compares the result
 * with the exact refusal text, or with nullopt where the shape is accepted. Columns with a fixed
 * shape and columns limited only by ndim go through the same loop, so both message forms are
 * pinned word for word.
 */
#include "core/table/cell_shape_rule.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "writable/writable_fixture.hpp"

namespace tessaryl::table {
namespace {

using namespace fixture;

// Passing nullopt for the shape leaves ndim as the only limit on a cell.
ColumnDesc with_ndim(std::int32_t ndim) {
  ColumnDesc c = array("N", DataType::Double, "StandardStMan", std::nullopt);
  c.ndim = ndim;
  return c;
}

struct Case {
  const char* what;
  ColumnDesc column;
  std::vector<std::uint32_t> shape;
  std::optional<std::string> refusal;
};

TEST(CellShapeRule, FixedShapeThenNdim) {
  // The fixed shape is stored fastest axis first: [3, 2] is a cell of [2, 3].
  const ColumnDesc fixed = array("FX", DataType::Double, "StandardStMan",
                                 std::vector<std::int64_t>{3, 2});
  // [6] has as many elements as [2, 3] and is still refused, so axes are compared, not totals. {4,
  // 0} passes for ndim 2 because a zero-length axis still counts as an axis.
  const Case cases[] = {
      {"the fixed shape", fixed, {2, 3}, std::nullopt},
      {"its reverse", fixed, {3, 2},
       "cell shape [3, 2] does not match column FX fixed shape [2, 3]"},
      {"as many elements, one axis", fixed, {6},
       "cell shape [6] does not match column FX fixed shape [2, 3]"},
      {"no axes", fixed, {}, "cell shape [] does not match column FX fixed shape [2, 3]"},
      {"ndim 2, two axes", with_ndim(2), {4, 0}, std::nullopt},
      {"ndim 2, one axis", with_ndim(2), {3}, "cell shape [3] does not match column N ndim 2"},
      {"ndim 1, three axes", with_ndim(1), {1, 2, 2},
       "cell shape [1, 2, 2] does not match column N ndim 1"},
      {"ndim 1, no axes", with_ndim(1), {}, "cell shape [] does not match column N ndim 1"},
      // No ndim: any number of axes.
      {"ndim -1", with_ndim(-1), {1, 2, 3}, std::nullopt},
      {"ndim 0", with_ndim(0), {5}, std::nullopt},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the label tells which one failed.
    EXPECT_EQ(cell_shape_refusal(c.column, c.shape), c.refusal) << c.what;
  }
}

}  // namespace
}  // namespace tessaryl::table
