// The whole-file writer of an IncrementalStMan data manager: builds the image
// of "table.f{seq}" in memory from one value list per column, or hands it on
// piece by piece from flat cells. No I/O, no locks, no state between calls.
//
// Choices within the format: header version 5, little-endian (the streamed
// writers also big-endian, for a manager of a big-endian table), buckets of
// 32768 bytes holding rows_per_bucket rows each (the count that fits even
// when every cell starts a run), numbered 0, 1, ... in row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/value.hpp"
#include "core/writable/build_group.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/create_error.hpp"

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

// The cells of a column of another table's IncrementalStMan that are not
// decoded here (array and String columns), carried into a new image as the
// bytes that table stores (ism::CarriedReader), in its byte order.
struct CarriedIsmColumn {
  // Appends the values of rows [first, end) of the new table to `out`, one a
  // row, each valid while this object lives.
  std::function<Result<void, std::string>(std::uint64_t first, std::uint64_t end,
                                          std::vector<std::span<const std::byte>>& out)>
      cells;
  std::uint32_t width = 0;  // the longest value
  bool big_endian = false;
  // The value rows after the stored ones take, when the stored table keeps
  // one; a table written without rows keeps it in a bucket of its own.
  std::optional<std::vector<std::byte>> last;
  // The array file of the manager the values come from, which values of
  // array columns without a fixed shape refer into; none when it has none.
  std::optional<std::filesystem::path> array_file;
};

// build_ism_data with the columns at the positions where carried[p] is set
// taken from it rather than from values[p] (whose list is then unused).
// Refuses carried values of a big-endian table, which a little-endian image
// cannot hold undecoded.
Result<std::vector<std::byte>, TableCreateError> build_ism_data(
    std::uint64_t nrow, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values, std::span<const std::size_t> group,
    std::span<const CarriedIsmColumn* const> carried);

// One column of write_ism_data: its cell width (ism::cell_width) and a
// writer of the cells of rows [first, end) into `out`, `width` bytes each,
// in the byte order of the image (ssm::encode_scalar_cell).
//
// A column whose stored values are carried as they are (ism::CarriedReader)
// has `carried` instead: it appends the values of rows [first, end) to `out`,
// one a row, each valid until the image is written; `width` is then the
// longest of them.
struct IsmColumnSource {
  std::uint32_t width = 0;
  std::function<Result<void, std::string>(std::uint64_t first, std::uint64_t end,
                                          std::span<std::byte> out)>
      cells;
  std::function<Result<void, std::string>(std::uint64_t first, std::uint64_t end,
                                          std::vector<std::span<const std::byte>>& out)>
      carried = nullptr;
  // For a carried column: the value kept for rows to come. An image of no
  // rows keeps these in one bucket, at its row 0, as other writers keep the
  // values of a table without rows, for the rows it grows by.
  std::optional<std::span<const std::byte>> kept = std::nullopt;
};

// Takes the image front to back, a piece at a time (pieces live only for
// the call).
using IsmImageSink = std::function<Result<void, std::string>(std::span<const std::byte> piece)>;

// The image build_ism_data makes for `nrow` rows of these columns (the data
// manager's, in order; `table` names the table in messages), handed to
// `sink` piece by piece instead of held whole: buckets are encoded a few at
// a time, on a thread of their own while the caller's thread hands the
// earlier ones on. I/O-kind errors: those of build_ism_data for the row
// width and the bucket count, checked before any piece is handed on, then
// the sources' and the sink's texts. The header, bucket and index words are
// in the byte order `big_endian` names, which the cells must share.
Result<void, TableCreateError> write_ism_data(std::uint64_t nrow, std::string_view table,
                                              std::span<const IsmColumnSource> columns,
                                              const IsmImageSink& sink, bool big_endian = false);

// The image of build_ism_data for the columns at `group`, handed to `sink`
// as write_ism_data hands it on, from cells[p] (batches or a fill) for
// column p, or carried[p] where that is set. Holds a few buckets' cells at
// a time. The image is in the byte order `big_endian` names (flat cells put
// into it on their way out); carried values of the other byte order are
// refused. Errors as build_ism_data.
Result<void, TableCreateError> write_ism_cells(std::uint64_t nrow, const tabledesc::TableDesc& desc,
                                               std::span<const std::size_t> group,
                                               std::span<const ColumnCells> cells,
                                               std::span<const CarriedIsmColumn* const> carried,
                                               const IsmImageSink& sink, bool big_endian = false);

}  // namespace tessaryl::table
