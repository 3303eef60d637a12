// ColumnImage: a new file without a name beside a column's data file, into
// which runs of the column's buffered cells are written where the data file
// holds them (column_region: the cell of row r at offset + r * cell_bytes),
// and read back through a mapping of it. A flush that writes every row of the
// column takes the file as the new data file (datafile::FreshFile names it
// then), and the runs written here are not written again: a column written
// in chunks past the memory budget and flushed once costs one write of each
// chunk, as a flush after every chunk does, and a whole column written into
// an image of its own costs one write. Each row is written once: a run over
// rows written already goes elsewhere, since the runs written before may
// still be read. The flush seals the image before it takes the file; nothing
// is written into it after. The file goes with its last holder, or with the
// process (where the file system makes no file without a name, it has a
// hidden name that the last holder or the litter sweep removes).
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "core/datafile/byte_ranges.hpp"
#include "core/record/value.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/spilled_elements.hpp"

namespace tessaryl::table {

class ColumnImage {
 public:
  // An image of the column whose cells of rows 0 .. nrow - 1 lie in
  // `region`, as long as its data file is now; none when the file cannot be
  // made or mapped.
  static std::shared_ptr<ColumnImage> open(const ColumnRegion& region, std::uint64_t nrow);

  ColumnImage(const ColumnImage&) = delete;
  ColumnImage& operator=(const ColumnImage&) = delete;

  // The cells of rows row .. row + k - 1, `bytes` being k cells of elements
  // of kind `kind` in memory order, written into the image and read back
  // from it; none (the caller holding the cells elsewhere) when the image is
  // sealed, the cells do not fit its rows, any of the rows was written
  // before, or the write fails (a full disk).
  std::shared_ptr<const SpilledElements> write(record::ArrayKind kind, std::uint64_t row,
                                               std::span<const std::byte> bytes);
  // The same for `bytes` bytes of cells that `fill` writes a piece at a
  // time: consecutive pieces [from, from + out.size()) of at most `piece`
  // bytes, each written to the file before the next. None also when `fill`
  // answers false.
  std::shared_ptr<const SpilledElements> write(record::ArrayKind kind, std::uint64_t row,
                                               std::uint64_t bytes, std::uint64_t piece,
                                               const FillPieces& fill);
  // The same for `bytes` bytes of cells that put(fd, at) writes into the
  // file, open for reading and writing, at `at` (by any means: copied
  // inside the kernel, patched through a mapping). None also when `put`
  // answers false.
  std::shared_ptr<const SpilledElements> write_by(
      record::ArrayKind kind, std::uint64_t row, std::uint64_t bytes,
      const std::function<bool(int fd, std::uint64_t at)>& put);

  // Ends the writes: what is in the image stays as it is, and write()
  // answers none from now on. Waits for a write under way.
  void seal();

  // Whether the data file and the files beside it are still those the
  // layout was found in, unchanged.
  bool current() const;
  const SpilledElements::InFile& file() const { return *file_; }

 private:
  ColumnImage(std::shared_ptr<SpilledElements::InFile> file, std::uint64_t nrow)
      : file_(std::move(file)), nrow_(nrow) {}
  // The byte range of `bytes` bytes of cells from `row` on, when they are
  // whole cells inside the image and rows not written yet.
  // REQUIRES: mu_ held.
  bool room_for(std::uint64_t row, std::uint64_t bytes, std::uint64_t& at) const;

  std::shared_ptr<SpilledElements::InFile> file_;
  std::uint64_t nrow_ = 0;
  std::mutex mu_;
  bool sealed_ = false;
  datafile::Ranges rows_;  // rows written, [first, end)
};

}  // namespace tessaryl::table
