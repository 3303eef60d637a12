// BulkTileWriter: writes runs of whole cells into the tile files of an open
// tiled data manager, placing them tile by tile rather than cell by cell.
// A run of rows that occupies consecutive row positions of one hypercube
// covers, in each tile of a slab (the tiles holding one range of row
// positions), one contiguous range of elements; each such range is assembled
// once and written with neighbouring ones as one piece. When a tile holds
// whole cells only (its cell axes are the cell shape) and the elements need
// no byte swapping, the run's elements are written as they are, with no copy.
//
// Every byte range is computed with checked arithmetic and checked against
// the mapped tile file before anything is written; a run the writer cannot
// take is left to the caller (takes() gives 0). Tile bytes beside the cells
// (Bool bits sharing their bytes, edge-tile padding) are read first and kept.
// Not thread-safe; borrows the TsmFile, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/huge_pages.hpp"
#include "core/base/result.hpp"
#include "core/record/data_type.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::tsm {

// Where the writer's bytes go: positional writes and reads of tile file
// `file` (its number). Errors are texts naming the file.
class TileIo {
 public:
  virtual ~TileIo() = default;
  virtual Result<void, std::string> write(std::int32_t file, std::uint64_t at,
                                          std::span<const std::byte> bytes) = 0;
  virtual Result<void, std::string> read(std::int32_t file, std::uint64_t at,
                                         std::span<std::byte> out) = 0;
};

// The elements of consecutive cells in memory order (cell k holding the
// cell's elements k * w .. (k + 1) * w - 1, slowest axis first), in the
// machine's byte order. Bool cells come as bits from `bits[first]` on.
struct CellElements {
  const std::byte* bytes = nullptr;         // non-Bool columns
  const std::vector<bool>* bits = nullptr;  // Bool columns
  std::uint64_t first = 0;                  // Bool: index of the first cell's first bit
};

class BulkTileWriter {
 public:
  // Pieces are gathered up to this many bytes before they are written.
  static constexpr std::uint64_t kChunkBytes = std::uint64_t{8} << 20;

  // `type` is the column's element type; `io` receives the writes.
  BulkTileWriter(const TsmFile& file, record::DataType type, TileIo& io);

  // How many cells from `row` on (at most `max_rows`), each of `shape`
  // (slowest axis first), the writer takes as one run: rows at consecutive
  // positions of one hypercube of that cell shape whose tiles lie inside
  // their mapped tile file. 0 when it does not take the cell of `row`.
  std::uint64_t takes(std::uint64_t row, std::uint64_t max_rows,
                      std::span<const std::uint32_t> shape) const;

  // Writes `rows` cells from `row` on (rows <= takes(row, rows, shape)):
  // pieces may wait in the writer until finish() or a later write. Fails,
  // writing nothing, when the run is not one takes() accepts.
  Result<void, std::string> put(std::uint64_t row, std::uint64_t rows,
                                std::span<const std::uint32_t> shape, const CellElements& src);

  // Writes what waits.
  Result<void, std::string> finish();

 private:
  struct Stretch;
  std::optional<Stretch> stretch(std::uint64_t row, std::uint64_t max_rows,
                                 std::span<const std::uint32_t> shape) const;
  // The buffer's next n bytes for tile-file bytes [at, at + n), writing what
  // waits first when they do not follow it.
  Result<std::span<std::byte>, std::string> extend(std::int32_t file, std::uint64_t at,
                                                   std::uint64_t n);
  // Writes `n` bytes at `at` straight from `src`, after what waits.
  Result<void, std::string> direct(std::int32_t file, std::uint64_t at, const std::byte* src,
                                   std::uint64_t n);
  Result<void, std::string> flush_buffer();
  Result<void, std::string> flush_direct();

  const TsmFile* file_;
  record::DataType type_;
  TileIo* io_;
  bool is_bool_;
  std::uint64_t elem_bytes_;  // 0 for Bool
  std::uint64_t part_bytes_;  // width of one byte-swapped number; 0 when none are
  bool swap_;                 // tile data in the other byte order than the machine's

  // Pieces being assembled: buf_size_ bytes of buf_cap_, from the huge-page
  // pool, so that neither a zero fill nor fresh pages cost at each flush.
  std::unique_ptr<unsigned char[], HugeDeleter> buf_;
  std::size_t buf_cap_ = 0;
  std::size_t buf_size_ = 0;
  std::int32_t buf_file_ = 0;
  std::uint64_t buf_at_ = 0;
  // A pending write straight from the caller's elements.
  std::int32_t direct_file_ = 0;
  std::uint64_t direct_at_ = 0;
  const std::byte* direct_src_ = nullptr;
  std::uint64_t direct_n_ = 0;
};

}  // namespace tessaryl::tsm
