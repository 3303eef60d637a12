// The whole-file writer of an IncrementalStMan data manager: builds the image
// of "table.f{seq}" in memory from one value list per column. No I/O, no
// locks, no state between calls.
//
// Choices within the format: header version 5, little-endian, buckets of
// 32768 bytes holding rows_per_bucket rows each (the count that fits even
// when every cell starts a run), numbered 0, 1, ... in row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/value.hpp"
#include "core/table/create_error.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::table {

// The image for `nrow` rows of the columns at `group` (positions in
// desc.columns, in the data manager's order); values[p] holds the cells of
// column p in row order, converted to the column's type by
// ssm::encode_scalar_cell or refused. Errors: NotScalar for array and record
// columns; I/O-kind errors for String columns, positions outside the
// description or the value lists, values that do not encode ("encode
// {table}.{column}: {why}"), columns whose one row cannot fit a bucket and
// row counts that need more buckets than the header can count;
// RowCountMismatch for a value list whose length is not nrow.
Result<std::vector<std::byte>, TableCreateError> build_ism_data(
    std::uint64_t nrow, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values, std::span<const std::size_t> group);

}  // namespace tessaryl::table
