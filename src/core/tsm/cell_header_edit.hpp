// Cells placed into rows of a TiledCellStMan without its header held whole:
// the stored header is read a hypercube at a time (TsmCubeReader) to find
// where the listed rows' cells lie and what placing the rows that hold no
// array needs, and the edited header is written the same way
// (write_edited_header). The placement, the header bytes and the tile-file
// lengths are those of HeaderEdit::place over the rows that hold no array,
// run by run in row order: each such row gets a hypercube of one tile of its
// whole cell, appended in row order after the data of the tile file of the
// last hypercube that names one. The cost is one pass over the header to
// plan and one to write, whatever the number of runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys_error.hpp"
#include "core/record/data_type.hpp"
#include "core/tsm/error.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::tsm {

// Rows [first, first + count), each with a cell of `shape` (file order).
struct CellRows {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::vector<std::int64_t> shape;

  bool operator==(const CellRows&) const = default;
};

// Where one row's cell lies: `length` bytes from `offset` of tile file
// `file`, holding `elements` elements; a cell of no elements has no bytes.
struct CellSpot {
  std::uint64_t row = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t elements = 0;
  std::int32_t file = -1;
};

class CellHeaderEdit {
 public:
  // Plans the placement of the cells of `rows` (in increasing row order,
  // not overlapping) into the TiledCellStMan `seq` in `dir` whose header
  // file holds `bytes` (borrowed: they must outlive the edit). None when
  // this route does not take the manager, so that the whole-header route
  // (TsmFile, HeaderEdit) decides: a header that is not a TiledCellStMan of
  // one column of `type` with a hypercube for each of its `nrow` rows; a
  // listed row whose stored hypercube places its cell otherwise than as one
  // run of bytes of the cell's element count inside its tile file; a
  // placement HeaderEdit::place refuses; a value the header cannot hold; a
  // tile file a hypercube names that cannot be opened, or more than a few
  // hundred of them.
  static std::optional<CellHeaderEdit> plan(const std::filesystem::path& dir, std::uint32_t seq,
                                            std::span<const std::byte> bytes,
                                            record::DataType type, std::uint64_t nrow,
                                            std::span<const CellRows> rows);

  // Whether some listed rows held no array and get a hypercube.
  bool changed() const { return !added_.empty(); }
  // The cell of each listed row after the edit, in row order.
  const std::vector<CellSpot>& spots() const { return spots_; }
  // Tile files (by number) to bring to at least these lengths before the
  // edited header replaces the stored one; empty when nothing changed.
  const std::map<std::uint32_t, std::uint64_t>& tile_lengths() const { return lengths_; }
  // Writes the edited header to `fd` (write_edited_header).
  Result<void, SysError> write(int fd, std::optional<TsmError>& failed) const;

 private:
  // Rows [first, first + count) that get hypercubes of `shape` from
  // `offset` on, `step` bytes apart.
  struct Added {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::size_t rows = 0;  // index of the CellRows run they belong to
    std::uint64_t offset = 0;
    std::uint64_t step = 0;
  };

  CellHeaderEdit() = default;

  std::span<const std::byte> bytes_;
  std::vector<std::vector<std::int64_t>> shapes_;  // of the CellRows runs
  TsmHeader frame_;
  TsmHeaderExtras extras_;
  std::uint64_t ncubes_ = 0;
  std::uint32_t number_ = 0;
  std::vector<Added> added_;
  std::vector<CellSpot> spots_;
  std::map<std::uint32_t, std::uint64_t> lengths_;
};

}  // namespace tessaryl::tsm
