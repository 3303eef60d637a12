// Tiled cells: where a row's array cell lies in the tile files of an open
// tiled data manager (CubeGeom, TileRun, TiledCell, CellPlacement; the
// placement itself is TsmFile::cell_place), and the conversions between tile
// bytes and elements. Shapes are in file order (first axis fastest).
// Everything here only reads its inputs; placements borrow from the TsmFile
// they came from and are valid while it lives. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/data_type.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/tsm/error.hpp"

namespace tessaryl::tsm {

struct TsmCube;

// One part of a cell that spans several tiles: `count` consecutive elements
// of tile `tile` (counted among the tiles covering one cell, grid order, axis
// 0 fastest) from element `start` (for row position 0), landing at element
// `dest` of the cell.
struct TileRun {
  std::uint64_t tile = 0;
  std::uint64_t start = 0;
  std::uint64_t dest = 0;
  std::uint64_t count = 0;

  bool operator==(const TileRun&) const = default;
};

// The placement geometry of one hypercube, computed once when the manager is
// opened.
struct CubeGeom {
  std::optional<std::size_t> file;  // index among the TsmFile's mapped tile files
  // A cell does not fit in one tile: placement goes through `runs`.
  bool multi_tile = false;
  std::vector<TileRun> runs;         // one cell's parts, multi-tile cubes only
  std::uint64_t tiles_per_cell = 0;  // multi-tile cubes only
  std::uint64_t row_elements = 0;    // elements of one row position in a tile
  std::uint64_t cell_elements = 0;   // multi-tile cubes only
  // A multi-tile cube whose cell has more elements than allowed (see
  // cube_geometry), or whose products overflow: no run list is built for it
  // and every placement in it fails as lying outside the data.
  bool unplaceable = false;

  // What TsmFile::cell_place checks and computes once per cube rather than
  // once per row. The counts are set only when `extents_valid`.
  struct Place {
    bool shape_valid = false;    // dimensionality agrees, every tile extent >= 1
    bool extents_valid = false;  // also no negative cell extent, counts fit 64 bits
    std::uint64_t cell_elements = 0;
    std::uint64_t tile_elements = 0;
    std::uint64_t rows_per_tile = 0;  // the last tile extent
    bool operator==(const Place&) const = default;
  };
  Place place;

  bool operator==(const CubeGeom&) const = default;
};

// The geometry of `cube`; `cell_axes_all` is true for TiledCellStMan, whose
// cubes have no row axis. A multi-tile cell of more than `max_elements`
// elements gets no run list (unplaceable): TsmFile::open allows no more than
// the bits of the tile file, and no more over all cubes than the bits of all
// mapped files, so a crafted header cannot make it build run lists beyond the
// size of the data.
CubeGeom cube_geometry(const TsmCube& cube, bool cell_axes_all, std::optional<std::size_t> file,
                       std::uint64_t max_elements);

// A cell spread over several tiles. Borrows the run list and the tile file's
// mapping from its TsmFile.
struct TiledCell {
  std::span<const TileRun> runs;
  std::span<const std::byte> file;  // the whole tile file; empty when not mapped
  std::uint64_t elements = 0;       // elements of the cell
  std::uint64_t element_bytes = 0;  // 1 for Bool
  bool is_bool = false;
  std::uint64_t base = 0;        // byte offset of the first tile of the row's slab
  std::uint64_t tile_bytes = 0;  // bytes of one tile
  std::uint64_t row_offset = 0;  // element offset of the row inside each tile
  std::int32_t file_number = 0;

  // The byte offset just past the last byte the cell occupies (the base when
  // it has no runs); none when that overflows.
  std::optional<std::uint64_t> end() const;

  // Fills `out` with elements x element_bytes bytes: each run's bytes copied
  // to its destination. Bool runs are copied as the bytes holding their bits,
  // to byte `dest`, so the result is no packed cell; use gather_bools.
  // REQUIRES: end() <= file.size() (cell_place checks it).
  void gather_bytes(std::vector<std::byte>& out) const;
  // Non-Bool cells: as gather_bytes into `out` (elements x element_bytes
  // bytes, zeroed by the caller), bytes no run covers left as they are.
  void gather_into(std::span<std::byte> out) const;
  // Bool cells: one 0/1 per element into `out` (elements long).
  void gather_bools(std::span<std::uint8_t> out) const;
};

// Where one row's cell lies.
struct CellPlacement {
  // The cell is one run of bytes inside one tile.
  struct Contiguous {
    std::size_t cube = 0;
    std::uint64_t offset = 0;     // in the tile file
    std::uint64_t length = 0;     // bytes
    std::uint8_t bit_offset = 0;  // of the first element; Bool only
    std::uint64_t count = 0;      // elements
    std::int32_t file_number = 0;
    std::span<const std::byte> bytes;  // [offset, offset + length) of the mapped file
  };
  struct Tiled {
    std::size_t cube = 0;
    TiledCell cell;
  };

  std::variant<Contiguous, Tiled> where;

  std::size_t cube() const {
    return std::visit([](const auto& w) { return w.cube; }, where);
  }
};

// n elements of `type` from tile bytes in the given byte order: Bool from the
// first ceil(n / 8) bytes (bit i of byte j is element 8j + i), Char and UChar
// as UChar data, each number (each part of a complex pair) byte-swapped when
// the data are big-endian. Too few bytes give "buffer too short: need {}
// bytes at offset 0, have {}"; other types "unsupported tiled element type {}".
Result<record::ArrayData, TsmError> decode_tile_data(std::span<const std::byte> bytes,
                                                     record::DataType type, std::uint64_t n,
                                                     bool big_endian);

// out[i] = bit (bit_offset + i) of `bytes` as 0 or 1, least significant bit
// first. Bits beyond the end of `bytes` read as 0 (callers pass enough).
void decode_bits_into(std::span<const std::byte> bytes, std::uint64_t bit_offset,
                      std::span<std::uint8_t> out);

// ORs `nbits` bits of `src` from bit `src_bit` into `dst` from bit `dst_bit`.
// Bits are only set, never cleared. Bits outside either span are skipped.
void or_bits_from(std::span<std::byte> dst, std::uint64_t dst_bit, std::span<const std::byte> src,
                  std::uint64_t src_bit, std::uint64_t nbits);

// ORs every byte of `src` into `dst` at bit offset `bit_offset`; with a
// non-aligned offset each byte's high part goes into the next byte, and is
// dropped when `dst` has no next byte.
void or_bytes_at(std::span<std::byte> dst, std::span<const std::byte> src,
                 std::uint64_t bit_offset);

// One cell's tile bytes: Bool data packed eight to a byte (least significant
// first, unused high bits 0); other data converted to `type` and encoded in
// the given byte order. Data that cannot be stored so give "unsupported tiled
// element type {}".
Result<std::vector<std::byte>, TsmError> tsm_encode_cell(bool big_endian, record::DataType type,
                                                         const record::ArrayData& data);

// The zero bytes of a cell that has no data: the description's shape (no
// axes: one element; no shape: none) at the element width, Bool one bit each.
Result<std::vector<std::byte>, TsmError> default_cell_bytes(const tabledesc::ColumnDesc& col);

}  // namespace tessaryl::tsm
