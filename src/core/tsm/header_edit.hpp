// Editing the header of a tiled manager as it lies on disk, whatever program
// wrote it: the row count, hypercubes extended or added for rows that get
// cells, the TiledShapeStMan row map, written back in the form its writer
// gave it (write_tsm_header). Rows without a cell stay in no hypercube (the
// form other writers give a variable-shape column's rows that were never
// written), so they keep reading as holding no array.
//
// New hypercubes follow what other writers do: a TiledShapeStMan cube gets a
// tile file of its own (number = its slot), tiles of whole cells
// (tsm_layout); a TiledCellStMan row's cube is one tile of the whole cell,
// appended to the tile file of the cubes before it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/data_type.hpp"
#include "core/tsm/error.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::tsm {

// The bytes that the tiles of `cube` take in its tile file from its offset;
// none for a cube without a usable geometry.
std::optional<std::uint64_t> cube_data_bytes(const TsmCube& cube, record::DataType type);

// Whether every row below the row count of a TiledShapeStMan or
// TiledCellStMan header lies in a hypercube that holds rows (no row holds no
// array). Checks the maps, not the cells.
bool every_row_placed(const TsmHeader& h);

class HeaderEdit {
 public:
  HeaderEdit(TsmHeader h, TsmHeaderExtras x, record::DataType type)
      : h_(std::move(h)), x_(std::move(x)), type_(type) {}

  const TsmHeader& header() const { return h_; }

  // Sets the row count. Rows added hold no array (a TiledCellStMan gets an
  // empty hypercube for each) until place() gives them cells.
  void set_nrow(std::uint64_t n);

  // Gives rows [first, first + count), which hold no array, cells of `shape`
  // (file order), reading as zeros until written: a TiledShapeStMan extends
  // the last extensible hypercube of that cell shape that has its tile file
  // to itself, else adds one; a TiledColumnStMan extends its one hypercube by
  // rows appended at its end; a TiledCellStMan gives each row a hypercube.
  // False (and the edit unusable) when the layout cannot take them so.
  Result<bool, TsmError> place(std::uint64_t first, std::uint64_t count,
                               std::span<const std::int64_t> shape);

  // Tile files (by number) to bring to at least these lengths, creating
  // them when missing, before the header is replaced.
  const std::map<std::uint32_t, std::uint64_t>& tile_lengths() const { return lengths_; }

  Result<std::vector<std::byte>, TsmError> bytes() const { return write_tsm_header(h_, x_); }

 private:
  Result<bool, TsmError> place_shape(std::uint64_t first, std::uint64_t count,
                                     std::span<const std::int64_t> shape);
  Result<bool, TsmError> place_cells(std::uint64_t first, std::uint64_t count,
                                     std::span<const std::int64_t> shape);
  // Extends cube `c` by `count` row positions; the new end of its data.
  Result<bool, TsmError> extend(std::size_t c, std::uint64_t count);
  // Notes that tile file `number` must reach `end` bytes.
  void need(std::uint32_t number, std::uint64_t end);
  // A new present tile-file slot; its number.
  std::uint32_t add_file();
  // Maps rows [first, last] to positions ..last_pos of cube `cube`.
  Result<bool, TsmError> map_rows(std::uint64_t first, std::uint64_t last, std::uint32_t cube,
                                  std::uint64_t last_pos);

  TsmHeader h_;
  TsmHeaderExtras x_;
  record::DataType type_;
  std::map<std::uint32_t, std::uint64_t> lengths_;
};

}  // namespace tessaryl::tsm
