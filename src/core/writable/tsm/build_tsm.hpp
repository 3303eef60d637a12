// The whole-file writer of a tiled data manager (TiledColumnStMan,
// TiledShapeStMan or TiledCellStMan): builds the header file image and the
// tile file image of one array column in memory. No I/O, no locks, no state
// between calls.
//
// Choices within the format: one hypercube, one tile file from offset 0,
// tiles of whole cells (tsm::tsm_layout), tile data in the table's byte
// order (`big_endian`; the header is big-endian whatever it is); for a
// TiledCellStMan one hypercube and one tile per row (tsm::tsm_cell_layout).
// A TiledShapeStMan whose cells differ in shape, or of which some hold no
// array, gets what other writers give it: one hypercube per cell shape, each
// in a tile file of its own (number = its index), behind the empty hypercube
// 0, and a row map that leaves rows without an array in no hypercube; a
// TiledCellStMan row without an array gets an empty hypercube.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/datafile/sparse_image.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/build_group.hpp"
#include "core/writable/create_error.hpp"

namespace tessaryl::table {

struct TsmImages {
  std::vector<std::byte> header;  // "table.f{seq}"
  std::vector<std::byte> tiles;   // "table.f{seq}_TSM{0 or 1}"
  bool shape = false;             // TiledShapeStMan: tile file 1; else 0
  // False when no hypercube holds rows and `tiles` is no file of the manager.
  bool main_tiles = true;
  // Further tile files (number, bytes): the hypercubes beyond the first of a
  // TiledShapeStMan whose cells differ in shape.
  std::vector<std::pair<std::uint32_t, std::vector<std::byte>>> more_tiles;
};

// Builds the images of the one column at `group` (a position in
// desc.columns); values[p] holds the cells of column p in row order, and
// their number is the row count. The cell shape is the description's fixed
// shape, else that of the first array cell with a non-empty shape (reversed:
// cells carry NumPy order). Cells are converted to the column's element type
// or refused. Every failure is an I/O-kind TableCreateError whose text names
// the table and the column; groups of other than one column are refused.
// Tile data are big-endian with `big_endian`, little-endian otherwise.
Result<TsmImages, TableCreateError> build_tsm_data(
    std::string_view dm_type, std::uint32_t seq, std::string_view hypercolumn,
    const tabledesc::TableDesc& desc, std::span<const std::vector<record::RecordValue>> values,
    std::span<const std::size_t> group, bool big_endian = false);

}  // namespace tessaryl::table

namespace tessaryl::table {

// The images of build_tsm_files: the tile file as pieces over zeros.
// With `default_fill`, every one of the nrow cells holds the column's
// default value (zeros of its fixed shape), which is never made.
struct TsmSparseImages {
  std::vector<std::byte> header;
  datafile::SparseImage tiles;
  bool shape = false;
  bool main_tiles = true;  // as TsmImages
  std::vector<std::pair<std::uint32_t, datafile::SparseImage>> more_tiles;
};

// build_tsm_data with the tile file as pieces, where also `fill`, when
// given, is the value of every one of the `nrow` cells (values are not
// read): cells of zeros are left as a hole. The flattened images and the
// errors are those of build_tsm_data with nrow copies of *fill.
Result<TsmSparseImages, TableCreateError> build_tsm_files(
    std::string_view dm_type, std::uint32_t seq, std::string_view hypercolumn,
    const tabledesc::TableDesc& desc, std::span<const std::vector<record::RecordValue>> values,
    std::span<const std::size_t> group, std::uint64_t nrow, const record::RecordValue* fill,
    bool default_fill = false, bool big_endian = false);

// The files of build_tsm_files for data manager `seq`, written through
// `make` as they are built: `cells` gives the nrow cells of the one column
// at `group` (cells[p] for column p). Cells of one shape are written a few
// MiB of tiles at a time; the header comes last. Fills whose tiles are
// zeros are left as holes, as build_tsm_files leaves them. Cells that vary
// in shape or hold no array take one more pass that finds how they vary
// (and a TiledShapeStMan's hypercubes and row map), then are written a
// batch at a time as well; a TiledCellStMan's header holds a hypercube a
// row. Cells that take no tile bytes, or are refused, are gathered and
// given to build_tsm_files.
// Tile data in the byte order `big_endian` names (cells are given in the
// host's). Errors as build_tsm_files, and those of the files; a failure
// leaves what was made for the caller to remove.
Result<void, TableCreateError> stream_tsm_files(std::string_view dm_type, std::uint32_t seq,
                                                std::string_view hypercolumn,
                                                const tabledesc::TableDesc& desc,
                                                std::span<const std::size_t> group,
                                                std::span<const ColumnCells> cells,
                                                std::uint64_t nrow, const NewFileMaker& make,
                                                bool big_endian = false);

}  // namespace tessaryl::table
