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
  if (!buf || buf->descriptor() < 0) return true;
  struct stat st {};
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
  loff_t in = static_cast<loff_t>(from);
  std::uint64_t done = 0;
  while (done < n) {
    loff_t to = static_cast<loff_t>(out.at());
    const std::uint64_t want = std::min(n - done, kCellCopyWriteback);
    if (auto fault = datafile::write_fault::check()) return Err(fault->message());
    const ssize_t got = ::copy_file_range(src, &in, fd, &to, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EBADF))
        return false;
      return Err(errno_text(errno));
    }
    if (got == 0) return Err(cut_error(number));
    done += static_cast<std::uint64_t>(got);
    out.advance(static_cast<std::uint64_t>(got));
  }
  return true;
}

Result<void, std::string> copy_contiguous(const TsmFile& file,
                                          const CellPlacement::Contiguous& c,
                                          std::uint64_t element_bytes, CellOut& out, int fd) {
  const datafile::Buffer* buf = mapped(file, c.file_number);
  if (c.bytes.size() != c.length || !still_holds(buf, c.offset + c.length))
    return Err(cut_error(c.file_number));
  const bool swap = file.big_endian() && element_bytes > 1;
  if (!swap && buf && buf->descriptor() >= 0) {
    TRY_ASSIGN(const bool copied,
               kernel_copy(buf->descriptor(), c.offset, c.length, out, fd, c.file_number));
    if (copied) return ok;
  }
  if (!swap && !(buf && buf->readable())) {
    // A small file without a kept descriptor: written from its mapping.
    for (std::uint64_t done = 0; done < c.length;) {
      const std::uint64_t n = std::min(c.length - done, kCellCopyWriteback);
      TRY(out.write(c.bytes.subspan(done, n)));
      done += n;
    }
    return ok;
  }
  std::vector<std::byte> chunk(static_cast<std::size_t>(std::min(c.length, kCellCopyChunk)));
  for (std::uint64_t done = 0; done < c.length;) {
    const std::uint64_t n = std::min(c.length - done, kCellCopyChunk);
    const std::span<std::byte> part(chunk.data(), n);
    if (buf)
      buf->copy_out(c.offset + done, part);
    else
      std::memcpy(part.data(), c.bytes.data() + done, n);
    if (swap)
      objstream::copy_swapped(part.data(), part.data(), part.size(),
                              static_cast<std::uint32_t>(element_bytes));
    TRY(out.write(part));
    done += n;
  }
  return ok;
}

// A cell over several tiles, assembled in cell order a chunk at a time from
// its runs taken in destination order.
Result<void, std::string> copy_tiled(const TsmFile& file, const TiledCell& cell,
                                     std::uint64_t element_bytes, CellOut& out) {
  const std::optional<std::uint64_t> end = cell.end();
  if (!end || *end > cell.file.size() || !still_holds(mapped(file, cell.file_number), *end))
    return Err(cut_error(cell.file_number));
  const bool swap = file.big_endian() && element_bytes > 1;
  std::vector<std::size_t> order(cell.runs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return cell.runs[a].dest < cell.runs[b].dest; });

  const std::uint64_t per_chunk = std::max<std::uint64_t>(1, kCellCopyChunk / element_bytes);
  std::vector<std::byte> chunk(
      static_cast<std::size_t>(std::min(cell.elements, per_chunk) * element_bytes));
  std::size_t k = 0;
  for (std::uint64_t first = 0; first < cell.elements;) {
    const std::uint64_t last = std::min(cell.elements, first + per_chunk);
    const std::span<std::byte> part(chunk.data(), (last - first) * element_bytes);
    std::memset(part.data(), 0, part.size());
    while (k < order.size()) {
      const TileRun& r = cell.runs[order[k]];
      if (r.dest >= last) break;
      const std::uint64_t run_end = r.dest + r.count;
      if (run_end > first) {
        const std::uint64_t lo = std::max(r.dest, first);
        const std::uint64_t hi = std::min(run_end, last);
        const std::uint64_t e = cell.row_offset + r.start + (lo - r.dest);
        const std::uint64_t from = cell.base + cell.tile_bytes * r.tile + e * element_bytes;
        const std::uint64_t n = (hi - lo) * element_bytes;
        if (from + n <= cell.file.size())
          std::memcpy(part.data() + (lo - first) * element_bytes, cell.file.data() + from, n);
      }
      if (run_end > last) break;
      ++k;
    }
    if (swap)
      objstream::copy_swapped(part.data(), part.data(), part.size(),
                              static_cast<std::uint32_t>(element_bytes));
    TRY(out.write(part));
    first = last;
  }
  return ok;
}

}  // namespace

Result<void, std::string> CellOut::write(std::span<const std::byte> bytes) {
  if (auto fault = datafile::write_fault::check()) return Err(fault->message());
  if (auto w = datafile::pwrite_full(fd_, at_, bytes); !w) return Err(w.error().message());
  advance(bytes.size());
  return ok;
}

void CellOut::advance(std::uint64_t n) {
  at_ += n;
  if (at_ - hinted_ >= kCellCopyWriteback) finish();
}

void CellOut::finish() {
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
  if (const auto* c = std::get_if<CellPlacement::Contiguous>(&where.where)) {
    TRY(copy_contiguous(file, *c, element_bytes, out, fd));
  } else {
    TRY(copy_tiled(file, std::get<CellPlacement::Tiled>(where.where).cell, element_bytes, out));
  }
  out.finish();
  return ok;
}

}  // namespace tessaryl::tsm
