/*
 * Copies one array cell from a tile file to a given offset of a destination descriptor, and offers
 * the same cell as decoded elements or a view of the mapping. copy_cell_out opens a CellReader,
 * whose checks cover the later steps, then tries a kernel copy or a direct write for contiguous
 * bytes that need no swap. Otherwise it pulls the cell through CellReader::read in chunks. CellOut
 * carries the destination position through these routes and starts writeback as data accumulates.
 * Reads of a tiled cell must run from front to back, because the reader keeps a cursor over its
 * runs.
 */
#include "core/tsm/cell_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <span>
#include <system_error>
#include <vector>

#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/objstream/byte_order.hpp"

namespace tessaryl::tsm {

namespace {

std::string errno_text(int code) { return std::generic_category().message(code); }

// The mapped tile file `number`; null when it is not mapped.
const datafile::Buffer* mapped(const TsmFile& file, std::int64_t number) {
  for (const MappedTileFile& f : file.tile_files()) {
    if (f.number == number) return &f.buffer;
  }
  return nullptr;
}

// Whether the file behind `buf` (when its descriptor was kept) still holds
// bytes up to `end`: a file cut since it was mapped must not be read through
// the mapping.
bool still_holds(const datafile::Buffer* buf, std::uint64_t end) {
  // Without a descriptor there is no file size to ask for, so the callers' checks against the
  // mapped bytes have to suffice.
  if (!buf || buf->descriptor() < 0) return true;
  struct stat st {};
  // A failed fstat counts as a cut file: touching mapped pages past the end of a shortened file
  // would raise SIGBUS, whereas false becomes an ordinary error.
  if (::fstat(buf->descriptor(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) >= end;
}

std::string cut_error(std::int64_t number) {
  return fmt::format("the tile file {} ends before the cell", number);
}

// Bytes [from, from + n) of the source tile file to the destination inside
// the kernel; false (nothing written) when the file systems cannot do it.
Result<bool, std::string> kernel_copy(int src, std::uint64_t from, std::uint64_t n, CellOut& out,
                                      int fd, std::int64_t number) {
  // copy_file_range advances `in` by the bytes it copied, so a short copy resumes at the right
  // place. The destination offset is taken from `out` on each pass instead, and out.advance moves
  // it.
  loff_t in = static_cast<loff_t>(from);
  std::uint64_t done = 0;
  while (done < n) {
    loff_t to = static_cast<loff_t>(out.at());
    // Limiting each call to the writeback step lets out.advance start writeback during a large
    // copy, not just at its end.
    const std::uint64_t want = std::min(n - done, kCellCopyWriteback);
    if (auto fault = datafile::write_fault::check()) return Err(fault->message());
    const ssize_t got = ::copy_file_range(src, &in, fd, &to, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Falling back is possible just while nothing has been copied. After the first bytes `out`
      // has moved on, and a second method starting from the beginning of the cell would write it
      // at the wrong place, so the same codes are then errors.
      if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EBADF))
        return false;
      return Err(errno_text(errno));
    }
    // Zero bytes means the source has reached its end; without this return the loop would never
    // finish.
    if (got == 0) return Err(cut_error(number));
    done += static_cast<std::uint64_t>(got);
    out.advance(static_cast<std::uint64_t>(got));
  }
  return true;
}

// Writes the rest of the cell from `reader` a chunk at a time.
Result<void, std::string> copy_read(CellReader& reader, CellOut& out) {
  const std::uint64_t width = reader.width();
  // At least one element per pass, so the loop always advances. With 20 elements and 8 per chunk,
  // the passes cover [0, 8), [8, 16) and [16, 20), in the ascending order that read needs.
  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kCellCopyChunk / width);
  std::vector<std::byte> chunk(
      static_cast<std::size_t>(std::min(reader.elements(), per_chunk) * width));
  for (std::uint64_t first = 0; first < reader.elements();) {
    const std::uint64_t last = std::min(reader.elements(), first + per_chunk);
    const std::span<std::byte> part(chunk.data(), (last - first) * width);
    reader.read(first, part);
    TRY(out.write(part));
    first = last;
  }
  return ok;
}

// An unswapped contiguous cell copied inside the kernel, or written straight
// from the mapping of a small file; false when neither applies.
// REQUIRES: the cell was checked by CellReader::open.
Result<bool, std::string> copy_unswapped(const TsmFile& file, const CellPlacement::Contiguous& c,
                                         CellOut& out, int fd) {
  const datafile::Buffer* buf = mapped(file, c.file_number);
  if (buf && buf->descriptor() >= 0) {
    TRY_ASSIGN(const bool copied,
               kernel_copy(buf->descriptor(), c.offset, c.length, out, fd, c.file_number));
    // A false from kernel_copy leaves `out` where it was, so the routes below can still write the
    // cell from its first byte.
    if (copied) return true;
  }
  // Left to the caller, whose CellReader reads such a file through the buffer's copy_out instead
  // of the mapped span.
  if (buf && buf->readable()) return false;
  // A small file without a kept descriptor: written from its mapping.
  for (std::uint64_t done = 0; done < c.length;) {
    const std::uint64_t n = std::min(c.length - done, kCellCopyWriteback);
    TRY(out.write(c.bytes.subspan(done, n)));
    done += n;
  }
  return true;
}

}  // namespace

Result<CellReader, std::string> CellReader::open(const TsmFile& file, const CellPlacement& where,
                                                 std::uint64_t element_bytes, bool bools) {
  if (element_bytes != 1 && element_bytes != 2 && element_bytes != 4 && element_bytes != 8)
    return Err(fmt::format("element width {} is not supported", element_bytes));
  CellReader r(file, where, element_bytes, bools);
  // Single bytes and bit-packed bools have no byte order to correct, even in a big-endian file.
  r.swap_ = file.big_endian() && element_bytes > 1 && !bools;
  if (const auto* c = std::get_if<CellPlacement::Contiguous>(&where.where)) {
    // Points into the file's own list of mapped tile files, so `file` must outlive the reader.
    r.buf_ = mapped(file, c->file_number);
    if (c->bytes.size() != c->length || !still_holds(r.buf_, c->offset + c->length))
      return Err(cut_error(c->file_number));
    r.elements_ = c->count;
    return r;
  }
  const TiledCell& cell = std::get<CellPlacement::Tiled>(where.where).cell;
  const std::optional<std::uint64_t> end = cell.end();
  if (!end || *end > cell.file.size() || !still_holds(mapped(file, cell.file_number), *end))
    return Err(cut_error(cell.file_number));
  r.elements_ = cell.elements;
  // Sorts indexes, leaving the runs of the const cell untouched. Runs with dest 6, 0 and 3 give
  // the order 1, 2, 0, which lets read walk the cell once from front to back.
  r.order_.resize(cell.runs.size());
  std::iota(r.order_.begin(), r.order_.end(), std::size_t{0});
  std::sort(r.order_.begin(), r.order_.end(),
            [&](std::size_t a, std::size_t b) { return cell.runs[a].dest < cell.runs[b].dest; });
  return r;
}

// Fills `out` with the elements from `first` on, as many as fit. For a tiled cell, `first` must
// not go below the end of the previous read: runs already passed are not revisited and their
// elements would read as zero.
void CellReader::read(std::uint64_t first, std::span<std::byte> out) {
  const std::uint64_t width = this->width();
  const std::uint64_t last = first + out.size() / width;
  if (const auto* c = std::get_if<CellPlacement::Contiguous>(&where_->where)) {
    if (bools_) {
      decode_bits_into(c->bytes, c->bit_offset + first,
                       std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
      return;
    }
    const std::uint64_t from = first * element_bytes_;
    // copy_out counts from the start of the file, so it needs the cell's offset added; the span
    // begins at the cell and takes `from` alone.
    if (buf_)
      buf_->copy_out(c->offset + from, out);
    else
      std::memcpy(out.data(), c->bytes.data() + from, out.size());
  } else {
    const TiledCell& cell = std::get<CellPlacement::Tiled>(where_->where).cell;
    // Elements that no run covers, or whose bytes lie outside the file, keep this zero instead of
    // old chunk contents.
    std::memset(out.data(), 0, out.size());
    std::size_t& k = next_run_;
    while (k < order_.size()) {
      const TileRun& r = cell.runs[order_[k]];
      if (r.dest >= last) break;
      const std::uint64_t run_end = r.dest + r.count;
      if (run_end > first) {
        // Clips the run to the requested range. A run with dest 10, count 6 and start 2, read over
        // [12, 20) with row_offset 100, gives lo 12, hi 16 and e = 100 + 2 + 2 = 104; at 4 bytes
        // per element that is 16 bytes from byte 416 of the tile.
        const std::uint64_t lo = std::max(r.dest, first);
        const std::uint64_t hi = std::min(run_end, last);
        const std::uint64_t e = cell.row_offset + r.start + (lo - r.dest);
        const std::uint64_t tile = cell.base + cell.tile_bytes * r.tile;
        if (bools_) {
          // Bools are packed eight to a byte: element 107 lies in byte 13 of the tile, at bit 3.
          const std::uint64_t at = tile + e / 8;
          if (at < cell.file.size())
            decode_bits_into(
                cell.file.subspan(at), e % 8,
                std::span(reinterpret_cast<std::uint8_t*>(out.data()) + (lo - first), hi - lo));
        } else {
          const std::uint64_t from = tile + e * element_bytes_;
          const std::uint64_t n = (hi - lo) * element_bytes_;
          if (from + n <= cell.file.size())
            std::memcpy(out.data() + (lo - first) * element_bytes_, cell.file.data() + from, n);
        }
      }
      // A run that reaches past this range stays current, because the next read needs its tail. A
      // run [10, 16) cut at 12 is picked up again when `first` is 12.
      if (run_end > last) break;
      ++k;
    }
  }
  // Swaps in place after all runs are gathered; the zero fill is the same in either byte order.
  if (swap_)
    objstream::copy_swapped(out.data(), out.data(), out.size(),
                            static_cast<std::uint32_t>(element_bytes_));
}

// Gives a view into the mapping without copying, valid while the file stays mapped. An empty span
// tells the caller to read another way: the cell is tiled, the file is big-endian or it has been
// cut. The element width is unknown here, so big-endian files are refused even for single bytes.
std::span<const std::byte> mapped_numbers(const TsmFile& file, const CellPlacement& where) {
  const auto* c = std::get_if<CellPlacement::Contiguous>(&where.where);
  if (!c || file.big_endian() || c->bytes.size() != c->length ||
      !still_holds(mapped(file, c->file_number), c->offset + c->length))
    return {};
  return c->bytes;
}

Result<void, std::string> CellOut::write(std::span<const std::byte> bytes) {
  if (auto fault = datafile::write_fault::check()) return Err(fault->message());
  if (auto w = datafile::pwrite_full(fd_, at_, bytes); !w) return Err(w.error().message());
  // Reached just after a full write, so a failed one leaves the position unchanged even if some
  // bytes got out.
  advance(bytes.size());
  return ok;
}

void CellOut::advance(std::uint64_t n) {
  at_ += n;
  if (at_ - hinted_ >= kCellCopyWriteback) finish();
}

void CellOut::finish() {
  // Starts writeback without waiting for it, so this is no durability guarantee and the result is
  // ignored. The guard matters because sync_file_range takes a length of 0 to mean everything up
  // to the end of the file.
  if (at_ > hinted_)
    (void)::sync_file_range(fd_, static_cast<off_t>(hinted_), static_cast<off_t>(at_ - hinted_),
                            SYNC_FILE_RANGE_WRITE);
  hinted_ = at_;
}

Result<void, std::string> copy_cell_out(const TsmFile& file, const CellPlacement& where,
                                        std::uint64_t element_bytes, int fd, std::uint64_t at) {
  if (element_bytes != 1 && element_bytes != 2 && element_bytes != 4 && element_bytes != 8)
    return Err(fmt::format("element width {} is not supported", element_bytes));
  CellOut out(fd, at);
  // Opened even when the reader ends up unused, since copy_unswapped relies on its bounds checks.
  TRY_ASSIGN(CellReader reader, CellReader::open(file, where, element_bytes, false));
  const auto* c = std::get_if<CellPlacement::Contiguous>(&where.where);
  if (c && !(file.big_endian() && element_bytes > 1)) {
    TRY_ASSIGN(const bool done, copy_unswapped(file, *c, out, fd));
    if (done) {
      out.finish();
      return ok;
    }
  }
  TRY(copy_read(reader, out));
  // Hints the last stretch, which may be too short for advance to have done so.
  out.finish();
  return ok;
}

}  // namespace tessaryl::tsm
