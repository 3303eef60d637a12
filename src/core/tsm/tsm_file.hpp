// TsmFile: an open tiled data manager (TiledColumnStMan, TiledShapeStMan or
// TiledCellStMan): its parsed header file, its tile files mapped read-only
// and one placement geometry per hypercube. Also the layout this system uses
// for the tiled columns it writes, and the header writer. Layout:
// tsm_format.hpp. A TsmFile is immutable after open and owns its mappings;
// any number of threads may place and read cells through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/datafile/buffer.hpp"
#include "core/objstream/reader.hpp"
#include "core/record/data_type.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/error.hpp"

namespace tessaryl::tsm {

struct TsmTileFile {
  std::uint32_t number = 0;
  std::uint64_t length = 0;  // as the header records it; reads use the mapped length

  bool operator==(const TsmTileFile&) const = default;
};

struct TsmCube {
  bool extensible = false;
  std::int32_t ndim = 0;
  std::vector<std::int64_t> cube_shape;  // file order; last axis = rows (column managers)
  std::vector<std::int64_t> tile_shape;
  std::int32_t file_number = -1;  // -1: no tile file
  std::uint64_t offset = 0;       // of the cube's first tile in its file

  // Whether the cube holds rows: it has axes and a row axis (its last) that
  // is not empty.
  bool holds_rows() const { return !cube_shape.empty() && cube_shape.back() > 0; }
  bool operator==(const TsmCube&) const = default;
};

struct TsmHeader {
  std::string type_name;                 // outer object type
  std::vector<std::int64_t> tile_shape;  // TiledColumnStMan, TiledCellStMan; not used
  std::uint32_t version = 0;             // of the "TiledStMan" object
  std::uint32_t seq = 0;
  std::uint64_t nrow = 0;
  std::vector<record::DataType> data_types;  // one per column of the manager
  std::string hypercolumn;
  std::int32_t ndim = 0;
  std::vector<TsmTileFile> files;  // present entries, file order
  std::vector<TsmCube> cubes;
  // TiledShapeStMan only.
  std::vector<std::int64_t> default_tile_shape;
  std::vector<std::uint32_t> row_map;       // last row of each row interval
  std::vector<std::uint32_t> cube_map;      // that interval's cube
  std::vector<std::uint32_t> position_map;  // position of its last row in the cube

  bool is_shape() const;
  bool is_cell() const;
  bool operator==(const TsmHeader&) const = default;
};

// What a header file holds beside its TsmHeader, kept so that a header
// edited in place is written back as its writer wrote it (write_tsm_header).
struct TsmHeaderExtras {
  std::uint32_t outer_version = 1;
  bool marker = false;           // TiledStMan version >= 2: the byte-order byte
  std::uint32_t cache_size = 0;  // maximum cache size
  struct Slot {
    bool present = false;
    std::uint32_t version = 1;  // of a present entry; the entry is the next of TsmHeader::files
  };
  std::vector<Slot> slots;  // the tile-file entries in file order, absent ones included
  struct Cube {
    std::uint32_t version = 1;
    std::vector<std::byte> values;  // the cube's values record object, whole
  };
  std::vector<Cube> cubes;  // one per TsmHeader::cubes entry
};

// Parses a whole header file. Object ends are not checked: bytes after the
// last field are ignored. Counts are bounded by the bytes that remain before
// anything is allocated. With `extras`, also what write_tsm_header needs to
// write the header back.
Result<TsmHeader, TsmError> parse_tsm_header(std::span<const std::byte> bytes,
                                             TsmHeaderExtras* extras = nullptr);

// A header file read a hypercube at a time, for headers too large to hold
// as a TsmHeader: the frame (everything but the hypercubes) at open, then
// each hypercube in file order, then what follows them. Borrows `bytes`.
class TsmCubeReader {
 public:
  struct Entry {
    TsmCube cube;
    std::uint32_t version = 1;
    std::span<const std::byte> values;  // the values record object, in the bytes read
  };

  // Reads the frame; with `extras`, the frame's extras (no cubes).
  static Result<TsmCubeReader, TsmError> open(std::span<const std::byte> bytes,
                                              TsmHeaderExtras* extras = nullptr);
  // The header without its hypercubes and TiledShapeStMan maps.
  const TsmHeader& frame() const { return frame_; }
  // The hypercube count the header states.
  std::uint64_t count() const { return ncubes_; }
  // The next hypercube. REQUIRES: fewer than count() read.
  Result<Entry, TsmError> next();
  // After the last hypercube: the TiledShapeStMan maps into `h`.
  Result<void, TsmError> read_tail(TsmHeader& h);
  // The offset in the bytes of the next field to be read.
  std::uint64_t position() const { return r_.position(); }

 private:
  explicit TsmCubeReader(std::span<const std::byte> bytes) : r_(bytes, /*little_endian=*/false) {}

  objstream::Reader r_;
  TsmHeader frame_;
  std::uint64_t ncubes_ = 0;
  std::uint64_t read_ = 0;
};

// One "Block" object at the reader's position: the uint32 count n, then
// min(n, limit) uint32 elements; the rest of a longer block is skipped.
Result<std::vector<std::uint32_t>, TsmError> read_block(objstream::Reader& r, std::uint32_t limit);

struct MappedTileFile {
  std::uint32_t number = 0;
  datafile::Buffer buffer;
};

class TsmFile {
 public:
  TsmFile(TsmFile&&) noexcept = default;
  TsmFile& operator=(TsmFile&&) noexcept = default;

  // Reads dir/"table.f{seq}", maps every tile file "table.f{seq}_TSM{k}" a
  // hypercube names and computes the geometries. A missing tile file is
  // skipped when none of its cubes holds rows. `big_endian` is the table's
  // byte-order flag, which alone decides the byte order of tile data.
  // `with_extras`: also keeps what writing the header back needs (extras()).
  static Result<TsmFile, TsmError> open(const std::filesystem::path& dir, std::uint32_t seq,
                                        bool big_endian, bool with_extras = false);

  const TsmHeader& header() const { return header_; }
  // The header's extras when opened with them, else null.
  const TsmHeaderExtras* extras() const { return extras_ ? &*extras_ : nullptr; }
  bool big_endian() const { return big_endian_; }
  // TiledCellStMan: each hypercube is one row's cell, with no row axis.
  bool is_cell_stman() const { return cell_stman_; }
  const std::vector<CubeGeom>& geometries() const { return geoms_; }
  const std::vector<MappedTileFile>& tile_files() const { return files_; }
  // The mapped tile file `number`; empty when it is not mapped.
  std::span<const std::byte> tile_file(std::int64_t number) const;
  // Elements of the largest cell that a hypercube holding rows stores; none
  // when no such hypercube has a valid shape. A cell the description makes
  // larger than this cannot come from the tiled data.
  std::optional<std::uint64_t> largest_cell() const { return largest_cell_; }
  // Number of cell axes of cube `cube`'s shape: all of them for
  // TiledCellStMan, all but the row axis otherwise.
  std::size_t cell_axes(const TsmCube& cube) const;
  // Whether the cells of cube `cube` (an index into header().cubes) have
  // exactly the extents `shape` (file order, fastest axis first): what a
  // reader of rows of one shape checks once per cube.
  bool cube_cell_shape_is(std::size_t cube, std::span<const std::int64_t> shape) const;

  // Where the cell of `row` lies for a column of element type `type`; none
  // when no hypercube holds the row (readers substitute the default cell).
  // Fails with "row {} outside the {} rows of the tiled data" for rows at or
  // beyond the row count and for cells that reach past their tile file's end.
  // Managers holding more than one column are refused: their tiles
  // interleave the columns, which this placement does not address.
  Result<std::optional<CellPlacement>, TsmError> cell_place(record::DataType type,
                                                            std::uint64_t row) const;

  // Gives back the resident pages of every mapped tile file; errors ignored.
  void drop_pages() const;

 private:
  TsmFile() = default;

  TsmHeader header_;
  std::optional<TsmHeaderExtras> extras_;
  std::vector<MappedTileFile> files_;
  std::vector<CubeGeom> geoms_;
  bool big_endian_ = false;
  bool cell_stman_ = false;  // header_.is_cell(), kept to spare a string compare per row
  std::optional<std::uint64_t> largest_cell_;
};

// --- Layout and header writer for the columns this system writes -------------

struct TileLayout {
  std::uint64_t rows_per_tile = 1;  // P
  std::uint64_t tiles = 1;
  std::uint64_t tile_bytes = 0;  // J
  // tiles x tile_bytes; tsm_layout has checked that it does not overflow.
  std::uint64_t file_length() const { return tiles * tile_bytes; }

  bool operator==(const TileLayout&) const = default;
};

// Tiles of whole cells: P = 524288 / max(cell bytes, 1), at least 1 (Bool
// cells take ceil(elements / 8) bytes); ceil(nrow / P) tiles, at least 1.
// Fails with "unsupported tiled element type {}" for types tiles cannot hold
// and with the layout-overflow error when the byte counts overflow.
Result<TileLayout, TsmError> tsm_layout(std::span<const std::int64_t> cell_shape,
                                        record::DataType type, std::uint64_t nrow);

// Limits of the header's fields: uint32 counts, lengths and offsets of
// version-1 entries; int32 shape elements.
inline constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kMaxI32 = 2147483647;

// Fails with the field-too-large error for `field` unless every element of
// `v` fits an int32 and is not negative.
Result<void, TsmError> check_i32_field(std::string_view field, std::span<const std::int64_t> v);

// The bytes of header `h`, laid out as `x` records its writer laid it out
// (object versions, tile-file slots, each cube's version and values
// record). Fails when a value does not fit its field.
Result<std::vector<std::byte>, TsmError> write_tsm_header(const TsmHeader& h,
                                                          const TsmHeaderExtras& x);

// The values record of a hypercube this system adds: an empty "Record".
std::vector<std::byte> empty_values_record();

// Appends an empty hypercube (no shape, no tile file) with an empty values
// record: what a row without a cell maps to.
void push_empty_cube(TsmHeader& h, TsmHeaderExtras& x);

// A TiledShapeStMan hypercube of `rows` cells of `shape` (file order) from
// offset 0 of tile file `file_number`, in tiles of whole cells (`rows_per_tile`
// rows, at most the int32 limit; zero extents get tile extents of one).
TsmCube shape_cube(std::span<const std::int64_t> shape, std::uint64_t rows,
                   std::uint64_t rows_per_tile, std::uint32_t file_number);

// A TiledCellStMan row's hypercube: one cell of `shape` in one tile (zero
// extents get tile extents of one) at `offset` of tile file `file_number`.
TsmCube cell_cube(std::span<const std::int64_t> shape, std::uint32_t file_number,
                  std::uint64_t offset);

struct TsmHeaderSpec {
  std::optional<std::vector<std::int64_t>> tile_shape;  // cell axes; absent: the cell shape
  std::string type_name;                                // "TiledColumnStMan" or "TiledShapeStMan"
  std::string hypercolumn;
  std::vector<std::int64_t> cell_shape;  // file order
  std::uint64_t nrow = 0;
  std::uint64_t tile_file_length = 0;
  std::uint64_t rows_per_tile = 1;
  std::uint32_t seq = 0;
  record::DataType data_type = record::DataType::Bool;
  bool big_endian = false;  // of the tile data
};

// The header file of one hypercube of one column, tile data in tile file 0
// (TiledColumnStMan) or 1 (TiledShapeStMan) from offset 0. Fails, rather
// than write a header that reads back otherwise, when a value does not fit
// its field: the row count and every shape element are int32 in the cube's
// shape, rows per tile too. Other outer names give the unexpected-type error.
Result<std::vector<std::byte>, TsmError> tsm_header(const TsmHeaderSpec& spec);

// TiledCellStMan, as other writers lay it out: each row's cell is a
// hypercube of its own (no row axis) held whole in one tile, the cube of
// row r at byte r x tile_bytes of tile file 0. rows_per_tile is 1, tiles
// the row count (0 for no rows), tile_bytes the bytes of one cell (Bool
// cells ceil(elements / 8)). Fails as tsm_layout does.
Result<TileLayout, TsmError> tsm_cell_layout(std::span<const std::int64_t> cell_shape,
                                             record::DataType type, std::uint64_t nrow);

struct TsmCellHeaderSpec {
  std::string hypercolumn;
  std::vector<std::int64_t> cell_shape;  // file order; also the tile shape
  std::uint64_t nrow = 0;
  std::uint64_t tile_bytes = 0;  // of one cell, as tsm_cell_layout gives it
  std::uint32_t seq = 0;
  record::DataType data_type = record::DataType::Bool;
  bool big_endian = false;  // of the tile data
};

// The TiledCellStMan header file of tsm_cell_layout: the cell shape as the
// header's tile shape, one tile file (number 0) of nrow x tile_bytes bytes,
// one hypercube per row. Fails, as tsm_header does, when a value does not
// fit its field (shape elements and the row count are int32).
Result<std::vector<std::byte>, TsmError> tsm_cell_header(const TsmCellHeaderSpec& spec);

class TsmHeaderStream;
// tsm_cell_header made a hypercube at a time: the header up to its
// hypercubes (failing as tsm_cell_header does), then row r's hypercube,
// each added with version 1 and empty_values_record().
Result<TsmHeaderStream, TsmError> tsm_cell_header_begin(const TsmCellHeaderSpec& spec);
TsmCube tsm_cell_header_cube(const TsmCellHeaderSpec& spec, std::uint64_t row);

struct GrownHeader {
  std::vector<std::byte> header;
  std::uint64_t tile_file_length = 0;
  bool shape = false;  // TiledShapeStMan: tile file 1, else 0
};

// The header for `nrow` rows in this system's layout (tsm_layout, no
// explicit tile shape).
Result<GrownHeader, TsmError> tsm_grown_header(std::string_view type_name, bool big_endian,
                                               std::uint32_t seq, std::string_view hypercolumn,
                                               record::DataType type,
                                               std::span<const std::int64_t> cell_shape,
                                               std::uint64_t nrow);

// Whether `header` is in exactly the layout this system writes for
// `cell_shape` (one tile file from offset 0, one data hypercube of tiles of
// whole cells, the TiledShapeStMan maps of a single interval).
bool is_tessaryl_layout(const TsmHeader& header, record::DataType type,
                        std::span<const std::int64_t> cell_shape);

}  // namespace tessaryl::tsm
