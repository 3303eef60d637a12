// Copying one tiled cell out to a file: the cell's elements, in cell order
// (file order, first axis fastest) and little-endian, written to a file
// descriptor from a given byte on, with no copy of the whole cell in memory.
// A cell that lies in one run of unswapped tile bytes goes from tile file to
// tile file inside the kernel (copy_file_range) when the mapped tile file
// kept its descriptor; a byte-swapped cell, or one spread over several
// tiles, is assembled a bounded chunk at a time and written from there.
// Borrows the TsmFile; thread-safe as far as the destination is the
// caller's alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::tsm {

// What copy_cell_out writes per chunk at most, and after how many bytes it
// asks the kernel to start writing back what it wrote.
inline constexpr std::uint64_t kCellCopyChunk = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kCellCopyWriteback = std::uint64_t{8} << 20;

// Sequential writes at a growing position of a file, asking the kernel to
// start the writeback of every kCellCopyWriteback bytes behind them, so that
// a later sync finds most of the data on its way to the disk. Each write asks
// the write-fault hook first. Not thread-safe.
class CellOut {
 public:
  CellOut(int fd, std::uint64_t at) : fd_(fd), at_(at), hinted_(at) {}

  int fd() const { return fd_; }
  std::uint64_t at() const { return at_; }
  // Writes all of `bytes` at at() and moves past them.
  Result<void, std::string> write(std::span<const std::byte> bytes);
  // Moves past `n` bytes the caller wrote at at() itself.
  void advance(std::uint64_t n);
  // Starts the writeback of what is left.
  void finish();

 private:
  int fd_;
  std::uint64_t at_;
  std::uint64_t hinted_;
};

// Reads the cell placed at `where` (a placement from `file`) in cell order a
// part at a time, front to back: numbers of `element_bytes` bytes (1, 2, 4
// or 8) in little-endian order, or, for a Bool column, one byte 0 or 1 per
// element; bytes that no tile run covers read as zeros. Borrows `file` and
// `where`, which must outlive the reader. Not thread-safe.
class CellReader {
 public:
  // Errors: "the tile file {n} ends before the cell" when the file was cut
  // since it was mapped; "element width {w} is not supported".
  static Result<CellReader, std::string> open(const TsmFile& file, const CellPlacement& where,
                                              std::uint64_t element_bytes, bool bools);

  std::uint64_t elements() const { return elements_; }
  // Bytes per element in what read() gives.
  std::uint64_t width() const { return bools_ ? 1 : element_bytes_; }
  // Fills `out` with the elements from `first` on, out.size() / width() of
  // them.
  // REQUIRES: first is at least where the previous read ended, and the
  // elements lie inside the cell.
  void read(std::uint64_t first, std::span<std::byte> out);

 private:
  CellReader(const TsmFile& file, const CellPlacement& where, std::uint64_t element_bytes,
             bool bools)
      : file_(&file), where_(&where), element_bytes_(element_bytes), bools_(bools) {}

  const TsmFile* file_;
  const CellPlacement* where_;
  std::uint64_t element_bytes_;
  bool bools_;
  bool swap_ = false;
  std::uint64_t elements_ = 0;
  const datafile::Buffer* buf_ = nullptr;  // the contiguous cell's mapped tile file
  std::vector<std::size_t> order_;         // the tiled cell's runs by destination
  std::size_t next_run_ = 0;
};

// The bytes of the cell placed at `where`, where they lie in the mapping
// of its tile file, when they are the numbers themselves: one run in a
// little-endian file that still holds it. Empty otherwise. The span
// borrows the mapping of `file`.
std::span<const std::byte> mapped_numbers(const TsmFile& file, const CellPlacement& where);

// Writes the cell placed at `where` (a placement from `file`, of a column of
// numbers of `element_bytes` bytes: 1, 2, 4 or 8; complex numbers are not
// taken) to `fd` at byte `at` on: elements x element_bytes bytes, each number
// in little-endian order, bytes that no tile run covers as zeros. Starts the
// writeback of what it wrote (a hint; the caller syncs). Errors: "the tile
// file {n} ends before the cell" when the file was cut since it was mapped,
// the system's text of a failed write, "element width {w} is not supported".
Result<void, std::string> copy_cell_out(const TsmFile& file, const CellPlacement& where,
                                        std::uint64_t element_bytes, int fd, std::uint64_t at);

}  // namespace tessaryl::tsm
