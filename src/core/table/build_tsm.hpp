// The whole-file writer of a tiled data manager (TiledColumnStMan,
// TiledShapeStMan or TiledCellStMan): builds the header file image and the
// tile file image of one array column in memory. No I/O, no locks, no state
// between calls.
//
// Choices within the format: one hypercube, one tile file from offset 0,
// tiles of whole cells (tsm::tsm_layout), little-endian tile data; for a
// TiledCellStMan one hypercube and one tile per row (tsm::tsm_cell_layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/datafile/sparse_image.hpp"
#include "core/record/value.hpp"
#include "core/table/create_error.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::table {

struct TsmImages {
  std::vector<std::byte> header;  // "table.f{seq}"
  std::vector<std::byte> tiles;   // "table.f{seq}_TSM{0 or 1}"
  bool shape = false;             // TiledShapeStMan: tile file 1; else 0
};

// Builds the images of the one column at `group` (a position in
// desc.columns); values[p] holds the cells of column p in row order, and
// their number is the row count. The cell shape is the description's fixed
// shape, else that of the first array cell with a non-empty shape (reversed:
// cells carry NumPy order). Cells are converted to the column's element type
// or refused. Every failure is an I/O-kind TableCreateError whose text names
// the table and the column; groups of other than one column are refused.
Result<TsmImages, TableCreateError> build_tsm_data(
    std::string_view dm_type, std::uint32_t seq, std::string_view hypercolumn,
    const tabledesc::TableDesc& desc, std::span<const std::vector<record::RecordValue>> values,
    std::span<const std::size_t> group);

}  // namespace tessaryl::table

namespace tessaryl::table {

// The images of build_tsm_files: the tile file as pieces over zeros.
// With `default_fill`, every one of the nrow cells holds the column's
// default value (zeros of its fixed shape), which is never made.
struct TsmSparseImages {
  std::vector<std::byte> header;
  datafile::SparseImage tiles;
  bool shape = false;
};

// build_tsm_data with the tile file as pieces, where also `fill`, when
// given, is the value of every one of the `nrow` cells (values are not
// read): cells of zeros are left as a hole. The flattened images and the
// errors are those of build_tsm_data with nrow copies of *fill.
Result<TsmSparseImages, TableCreateError> build_tsm_files(
    std::string_view dm_type, std::uint32_t seq, std::string_view hypercolumn,
    const tabledesc::TableDesc& desc, std::span<const std::vector<record::RecordValue>> values,
    std::span<const std::size_t> group, std::uint64_t nrow, const record::RecordValue* fill,
    bool default_fill = false);

}  // namespace tessaryl::table
