// Tiled storage managers (TiledColumnStMan, TiledShapeStMan, TiledCellStMan):
// a header file "table.f{seq}" and tile files "table.f{seq}_TSM{k}". The
// header is a big-endian object stream whatever the table's byte order; tile
// data follow the table's byte-order flag.
//
// Header file (offsets after the outer object start; v = TiledStMan version,
// "u32|u64" = uint32 when v <= 2, uint64 when v >= 3):
//   SIZE      MEANING
//   4         magic 0xBEBEBEBE
//   12+n      outer object start: "TiledColumnStMan", "TiledShapeStMan" or
//             "TiledCellStMan"; version not checked
//   ...       "IPosition" tile shape (TiledColumnStMan, TiledCellStMan only)
//   12+10     inner object start "TiledStMan", version v
//   1         bool big-endian marker (v >= 2 only; ignored)
//   4         uint32 data-manager sequence number
//   4|8       row count (u32|u64)
//   4+4C      uint32 column count C, C int32 data-type codes
//   4+n       string hypercolumn name
//   4         uint32 maximum cache size (ignored)
//   4         int32 dimensionality
//   4|8       tile-file count F (u32|u64), then per file:
//               1 bool present; when present: uint32 file version fv,
//               uint32 tile-file number, length uint32 (fv <= 1) or uint64
//   4|8       hypercube count K (u32|u64), then per cube:
//               4 uint32 cube version cv; an object of any type (the cube's
//               values record, skipped whole); 1 bool extensible; 4 int32
//               dimensionality; "IPosition" cube shape; "IPosition" tile
//               shape; 4 int32 tile-file number (-1: none); offset uint32
//               (cv = 1) or uint64
//   TiledShapeStMan only, after the inner object: "IPosition" default tile
//   shape; uint32 used row-map entries U; three "Block" objects (uint32
//   count n, then n uint32), row map, cube map, position map, of which
//   min(U, n) entries are read and the rest passed over.
//
// Tile files: each hypercube's tiles lie one after another from the cube's
// offset, in grid order (axis 0 fastest), all of one size; inside a tile the
// elements are in the same order over the whole tile shape. Bool elements are
// bits, least significant first. Shapes are in file order (first axis
// fastest); the last axis of a column manager's cube is the row axis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record/data_type.hpp"

namespace tessaryl::tsm {

inline constexpr char kTiledColumnStMan[] = "TiledColumnStMan";
inline constexpr char kTiledShapeStMan[] = "TiledShapeStMan";
inline constexpr char kTiledCellStMan[] = "TiledCellStMan";
inline constexpr char kTiledStMan[] = "TiledStMan";

// Whether `type` names one of the three tiled managers.
constexpr bool is_tiled_type(std::string_view type) {
  return type == kTiledColumnStMan || type == kTiledShapeStMan || type == kTiledCellStMan;
}
inline constexpr char kBlockType[] = "Block";

// The layout rule for columns this system writes: one tile holds as many whole
// cells as fit in this many bytes, and at least one.
inline constexpr std::uint64_t kTileTargetBytes = 524288;

// Tile files this system writes: number 0 for TiledColumnStMan, 1 for
// TiledShapeStMan (whose slot 0 is an absent placeholder).
inline constexpr std::uint32_t kColumnTileFile = 0;
inline constexpr std::uint32_t kShapeTileFile = 1;

// Bits of one element stored in tiles: 1 for Bool, 8 x its size for the
// numbers; none for types tiles cannot hold.
inline std::optional<std::uint64_t> element_bits(record::DataType t) {
  using record::DataType;
  switch (t) {
    case DataType::Bool:
      return 1;
    case DataType::Char:
    case DataType::UChar:
      return 8;
    case DataType::Short:
    case DataType::UShort:
      return 16;
    case DataType::Int:
    case DataType::UInt:
    case DataType::Float:
      return 32;
    case DataType::Double:
    case DataType::Complex:
    case DataType::Int64:
      return 64;
    case DataType::DComplex:
      return 128;
    default:
      return std::nullopt;
  }
}

inline std::string header_file_name(std::uint32_t seq) { return "table.f" + std::to_string(seq); }
inline std::string tile_file_name(std::uint32_t seq, std::uint64_t number) {
  return "table.f" + std::to_string(seq) + "_TSM" + std::to_string(number);
}

}  // namespace tessaryl::tsm
