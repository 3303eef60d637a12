/*
 * Writes the cells of consecutive rows into the tiles of existing tile files. stretch() finds the
 * cube and position of a row and checks every range the write will touch; takes() reports how many
 * rows such a run covers, and put() relies on those checks to copy them slab by slab. Output waits
 * in one of two places, a buffer of assembled bytes or a direct range of the caller's memory.
 * Adding to one flushes the other, so at most one is pending and writes keep their order. finish()
 * must follow the last put() to hand over what is still waiting.
 */
#include "core/tsm/tile_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "core/base/checked.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/record/bool_bits.hpp"
#include "core/tsm/tsm_format.hpp"

namespace tessaryl::tsm {

using record::DataType;

namespace {

// Rounds up without adding 7 first, which could overflow for huge bit counts; 9 bits give 1 + 1 =
// 2 bytes.
std::uint64_t ceil_div8(std::uint64_t bits) { return bits / 8 + (bits % 8 != 0); }

// Copies n bytes of numbers `part` bytes wide, each byte-swapped when `swap`.
void copy_numbers(std::byte* dst, const std::byte* src, std::uint64_t n, std::uint64_t part,
                  bool swap) {
  if (swap && part > 1)
    objstream::copy_swapped(src, dst, n, static_cast<std::uint32_t>(part));
  else
    std::memcpy(dst, src, n);
}

}  // namespace

// A run of rows at consecutive positions of one hypercube, with what writing
// them needs of the cube's tiles. Every byte it reaches lies inside the tile
// file (stretch() checked the last one; all others lie below it).
struct BulkTileWriter::Stretch {
  std::int32_t file_number = 0;
  std::uint64_t cube_offset = 0;
  std::uint64_t position = 0;  // of the first row in the cube
  std::uint64_t rows = 0;
  // A slab is the group of `tiles` tiles that together hold the same rows_per_slab row positions;
  // slabs follow one another in the file.
  std::uint64_t rows_per_slab = 1;  // row positions in one tile
  std::uint64_t tiles = 1;          // tiles per slab (covering one cell)
  std::uint64_t tile_bytes = 0;
  std::uint64_t row_elements = 0;  // elements of one row position in a tile
  std::uint64_t cell_elements = 0;
  // Points into the geometry kept by the TsmFile, so it is valid only as long as that is.
  std::span<const TileRun> runs;  // multi-tile cubes; empty: one run of the whole cell
  bool contiguous = false;        // rows lie back to back as whole cells, no bits
};

BulkTileWriter::BulkTileWriter(const TsmFile& file, DataType type, TileIo& io)
    : file_(&file), type_(type), io_(&io), is_bool_(type == DataType::Bool) {
  const std::uint64_t bits = element_bits(type).value_or(0);
  elem_bytes_ = is_bool_ ? 0 : bits / 8;
  // A complex element is swapped as two separate numbers: one of 8 bytes has parts of 4, and
  // swapping all 8 at once would also exchange the two halves.
  part_bytes_ =
      type == DataType::Complex || type == DataType::DComplex ? elem_bytes_ / 2 : elem_bytes_;
  swap_ = file.big_endian() != (std::endian::native == std::endian::big);
}

std::optional<BulkTileWriter::Stretch> BulkTileWriter::stretch(
    std::uint64_t row, std::uint64_t max_rows, std::span<const std::uint32_t> shape) const {
  const TsmHeader& h = file_->header();
  const std::optional<std::uint64_t> bits = element_bits(type_);
  // An empty result means the rows cannot be written this way; takes() turns it into 0 and put()
  // into an error.
  if (max_rows == 0 || row >= h.nrow || h.data_types.size() > 1 || !bits) return std::nullopt;
  if (!is_bool_ && elem_bytes_ == 0) return std::nullopt;

  // The cube and position of `row`, and how many rows from it on take the
  // following positions of that cube.
  std::size_t ci = 0;
  std::uint64_t p = 0;
  std::uint64_t avail = 1;
  if (file_->is_cell_stman()) {
    if (row >= h.cubes.size() || h.cubes[row].cube_shape.empty()) return std::nullopt;
    ci = static_cast<std::size_t>(row);
  } else if (h.row_map.empty()) {
    // Without a row map the cubes' rows simply follow one another. With cubes of 10 and 5 rows,
    // row 12 falls in the second: `end` is 15, p is 2 and avail is 3.
    std::uint64_t before = 0;
    bool found = false;
    for (std::size_t i = 0; i < h.cubes.size() && !found; ++i) {
      if (!h.cubes[i].holds_rows()) continue;
      const auto end =
          checked_add(before, static_cast<std::uint64_t>(h.cubes[i].cube_shape.back()));
      if (!end) return std::nullopt;
      if (*end > row) {
        ci = i;
        p = row - before;
        avail = *end - row;
        found = true;
      }
      before = *end;
    }
    if (!found) return std::nullopt;
  } else {
    const std::size_t m = std::min({h.row_map.size(), h.cube_map.size(), h.position_map.size()});
    // row_map holds the last row of each interval and position_map that row's position. With
    // row_map {9, 19} and position_map {9, 9}, row 12 gives behind 7, p 2 and avail 8. Were the
    // second position 4, row 12 would lie before the interval's first position and be refused.
    const auto it = std::lower_bound(h.row_map.begin(), h.row_map.begin() + m, row);
    const auto lo = static_cast<std::size_t>(it - h.row_map.begin());
    if (lo == m) return std::nullopt;
    const std::uint64_t behind = h.row_map[lo] - row;  // rows to the interval's end
    if (behind > h.position_map[lo]) return std::nullopt;
    p = h.position_map[lo] - behind;
    avail = behind + 1;
    ci = h.cube_map[lo];
    if (ci >= h.cubes.size() || !h.cubes[ci].holds_rows()) return std::nullopt;
  }
  const TsmCube& cube = h.cubes[ci];
  const CubeGeom& g = file_->geometries()[ci];
  if (!g.place.shape_valid || !g.place.extents_valid || !g.file || cube.file_number < 0)
    return std::nullopt;
  if (!file_->is_cell_stman()) {
    const auto cube_rows = static_cast<std::uint64_t>(cube.cube_shape.back());
    // The row map may name positions past the end of the cube, so the run is also cut to the
    // cube's own rows.
    if (p >= cube_rows) return std::nullopt;
    avail = std::min(avail, cube_rows - p);
  }

  // The cells must have the cube's cell shape.
  const std::size_t axes = file_->cell_axes(cube);
  if (shape.size() != axes) return std::nullopt;
  // `shape` lists the axes in the reverse of the cube's order: {3, 4} matches a cube_shape that
  // begins 4, 3.
  for (std::size_t k = 0; k < axes; ++k)
    if (std::int64_t{shape[axes - 1 - k]} != cube.cube_shape[k]) return std::nullopt;

  Stretch st;
  st.file_number = cube.file_number;
  st.cube_offset = cube.offset;
  st.position = p;
  st.rows = std::min(avail, max_rows);
  st.cell_elements = g.place.cell_elements;
  if (st.cell_elements == 0) return std::nullopt;
  const auto tile_bits = checked_mul(g.place.tile_elements, *bits);
  if (!tile_bits) return std::nullopt;
  st.tile_bytes = ceil_div8(*tile_bits);
  if (file_->is_cell_stman()) {
    st.rows_per_slab = 1;
    st.row_elements = g.multi_tile ? g.row_elements : g.place.tile_elements;
  } else {
    st.rows_per_slab = g.place.rows_per_tile;
    st.row_elements = g.multi_tile ? g.row_elements : st.cell_elements;
  }
  // A tile holds rows_per_slab row positions of row_elements each.
  if (checked_mul(st.row_elements, st.rows_per_slab) != g.place.tile_elements) return std::nullopt;
  if (g.multi_tile) {
    if (g.unplaceable || g.runs.empty()) return std::nullopt;
    st.tiles = g.tiles_per_cell;
    st.runs = g.runs;
    // put() copies runs without bounds checks, so each must fit both its tile's share of a row and
    // the cell.
    for (const TileRun& r : st.runs) {
      const auto start_end = checked_add(r.start, r.count);
      const auto dest_end = checked_add(r.dest, r.count);
      if (r.tile >= st.tiles || !start_end || *start_end > st.row_elements || !dest_end ||
          *dest_end > st.cell_elements)
        return std::nullopt;
    }
  } else {
    // A single tile with room beyond the cell would leave gaps between rows, so it is not taken
    // here. Bool cells are packed in bits and can share bytes, which rules out plain byte ranges.
    if (st.row_elements != st.cell_elements) return std::nullopt;
    st.contiguous = !is_bool_;
  }

  // The last byte the stretch reaches: in the last tile of its last slab.
  const std::uint64_t last = p + (st.rows - 1);  // p + avail - 1 fits: positions < cube rows
  // Take p = 6 and 5 rows, with 8 rows per slab, 2 tiles of 1024 bytes and 32 four-byte elements
  // per row. Then last is 10, q_end is 3, and the end lies 2048 + 1024 + 3 * 128 = 3456 bytes past
  // the cube's offset.
  const std::uint64_t q_end = last % st.rows_per_slab + 1;
  const auto slab_bytes = checked_mul(st.tile_bytes, st.tiles);
  const auto slab_at =
      slab_bytes ? checked_mul(*slab_bytes, last / st.rows_per_slab) : std::nullopt;
  const auto tile_at = checked_mul(st.tile_bytes, st.tiles - 1);
  const auto in_tile_elements = checked_mul(q_end, st.row_elements);
  const auto in_tile = !in_tile_elements ? std::nullopt
                       : is_bool_ ? std::optional<std::uint64_t>(ceil_div8(*in_tile_elements))
                                  : checked_mul(*in_tile_elements, elem_bytes_);
  std::optional<std::uint64_t> end = slab_at ? checked_add(cube.offset, *slab_at) : std::nullopt;
  if (end && tile_at) end = checked_add(*end, *tile_at);
  if (end && in_tile) end = checked_add(*end, *in_tile);
  // Tile files are not grown here: they must already have their full length. This bound also lets
  // put() compute offsets with unchecked arithmetic.
  if (!end || !tile_at || !in_tile || *end > file_->tile_file(cube.file_number).size())
    return std::nullopt;
  return st;
}

std::uint64_t BulkTileWriter::takes(std::uint64_t row, std::uint64_t max_rows,
                                    std::span<const std::uint32_t> shape) const {
  const auto st = stretch(row, max_rows, shape);
  return st ? st->rows : 0;
}

Result<void, std::string> BulkTileWriter::put(std::uint64_t row, std::uint64_t rows,
                                              std::span<const std::uint32_t> shape,
                                              const CellElements& src) {
  if (rows == 0) return ok;
  const auto found = stretch(row, rows, shape);
  // The rows must all lie in one stretch, because put() does not split them; a count obtained from
  // takes() for the same row and shape meets this.
  if (!found || found->rows < rows || (is_bool_ ? !src.bits : !src.bytes))
    return Err(fmt::format("cells of rows {} to {} do not lie where the tiles were placed", row,
                           row + (rows - 1)));
  const Stretch& st = *found;
  const std::uint64_t w = st.cell_elements, re = st.row_elements, tl = st.rows_per_slab;
  const std::uint64_t es = elem_bytes_;
  const TileRun whole{0, 0, 0, w};
  const std::span<const TileRun> runs = st.runs.empty() ? std::span(&whole, 1) : st.runs;
  // Only bits have a size to check; for other types the caller must supply rows * w * es bytes.
  // The min() keeps the subtraction from wrapping when `first` lies past the end.
  if (is_bool_ && src.bits->size() - std::min<std::uint64_t>(src.first, src.bits->size()) <
                      rows * w)  // rows * w elements are in memory, so no overflow
    return Err(
        fmt::format("too few elements for the cells of rows {} to {}", row, row + (rows - 1)));

  const std::uint64_t p_end = st.position + rows;
  // Each pass covers the part of the run inside one slab. Position 6 with 5 rows and 8 per slab
  // gives rows 6 to 8, then 0 to 3, upper ends excluded.
  for (std::uint64_t p = st.position; p < p_end;) {
    const std::uint64_t qa = p % tl;
    const std::uint64_t qb = std::min(tl, qa + (p_end - p));
    const std::uint64_t base = st.cube_offset + (p / tl) * st.tiles * st.tile_bytes;
    const std::uint64_t k0 = p - st.position;  // the run's cell at row position qa

    if (st.contiguous) {
      const std::uint64_t at = base + qa * w * es;
      const std::uint64_t n = (qb - qa) * w * es;
      const std::byte* from = src.bytes + k0 * w * es;
      // Bytes already in file order go out from the caller's memory without a copy.
      if (!swap_ || part_bytes_ <= 1) {
        TRY(direct(st.file_number, at, from, n));
      } else {
        for (std::uint64_t off = 0; off < n;) {
          // Chunks are cut to whole elements, so no number is split between two swaps.
          const std::uint64_t take = std::min(n - off, kChunkBytes - (kChunkBytes % es));
          TRY_ASSIGN(const std::span<std::byte> out, extend(st.file_number, at + off, take));
          copy_numbers(out.data(), from + off, take, part_bytes_, true);
          off += take;
        }
      }
      p += qb - qa;
      continue;
    }

    // Each tile of the slab: rows qa .. qb - 1 occupy its elements
    // [qa * re, qb * re), assembled from the runs landing in it.
    const std::uint64_t lo = qa * re, hi = qb * re;
    // The runs are used up in a single pass over the tiles, so they must be sorted by tile; r0 to
    // r1 are those of tile `a`.
    std::size_t r0 = 0;
    for (std::uint64_t a = 0; a < st.tiles; ++a) {
      std::size_t r1 = r0;
      std::uint64_t covered = 0;
      while (r1 < runs.size() && runs[r1].tile == a) covered += runs[r1++].count;
      const std::uint64_t tile_at = base + a * st.tile_bytes;
      if (is_bool_) {
        const std::uint64_t blo = lo / 8, bhi = ceil_div8(hi);
        TRY_ASSIGN(const std::span<std::byte> out,
                   extend(st.file_number, tile_at + blo, bhi - blo));
        if (covered != re) {
          TRY(io_->read(st.file_number, tile_at + blo, out));
        } else {
          // Every bit of [lo, hi) is set below: only bytes the range shares
          // with neighbouring bits are read.
          if (lo % 8 != 0) TRY(io_->read(st.file_number, tile_at + blo, out.first(1)));
          // A range inside one byte is read once: for bits 2 to 5 the first test has already
          // fetched it, while for bits 8 to 13 only this one does.
          if (hi % 8 != 0 && (bhi - 1 > blo || lo % 8 == 0))
            TRY(io_->read(st.file_number, tile_at + bhi - 1, out.last(1)));
        }
        for (std::uint64_t q = qa; q < qb; ++q) {
          const std::uint64_t cell_first = src.first + (k0 + (q - qa)) * w;
          for (std::size_t i = r0; i < r1; ++i) {
            const TileRun& r = runs[i];
            // Bit positions count from the first byte of `out`, not of the tile, hence the
            // subtraction of blo * 8.
            const std::uint64_t bit0 = q * re + r.start - blo * 8;
            record::put_bits(*src.bits, cell_first + r.dest, r.count, out.data(), bit0);
          }
        }
      } else {
        TRY_ASSIGN(const std::span<std::byte> out,
                   extend(st.file_number, tile_at + lo * es, (hi - lo) * es));
        // Rows whose runs leave elements of the tile uncovered (edge tiles):
        // those bytes stay as they are.
        if (covered != re) TRY(io_->read(st.file_number, tile_at + lo * es, out));
        for (std::uint64_t q = qa; q < qb; ++q) {
          const std::byte* cell = src.bytes + (k0 + (q - qa)) * w * es;
          for (std::size_t i = r0; i < r1; ++i) {
            const TileRun& r = runs[i];
            copy_numbers(out.data() + (q * re + r.start - lo) * es, cell + r.dest * es,
                         r.count * es, part_bytes_, swap_);
          }
        }
      }
      r0 = r1;
    }
    p += qb - qa;
  }
  return ok;
}

Result<std::span<std::byte>, std::string> BulkTileWriter::extend(std::int32_t file,
                                                                 std::uint64_t at,
                                                                 std::uint64_t n) {
  TRY(flush_direct());
  // A range that overlaps the buffered one does not continue it, so it forces a flush. Bool rows
  // sharing a byte with earlier rows depend on this: the earlier bits are written before put()
  // reads that byte back.
  if (buf_size_ > 0 &&
      (file != buf_file_ || at != buf_at_ + buf_size_ || buf_size_ + n > kChunkBytes))
    TRY(flush_buffer());
  if (buf_size_ == 0) {
    buf_file_ = file;
    buf_at_ = at;
  }
  // Here buf_size_ + n <= kChunkBytes, or the buffer is empty.
  if (buf_size_ + n > buf_cap_) {
    // The buffer is empty whenever it is replaced, so nothing needs copying over. A request larger
    // than kChunkBytes gets a buffer of its own size.
    const auto cap = static_cast<std::size_t>(std::max(kChunkBytes, n));
    buf_ = huge_bytes(cap);
    buf_cap_ = cap;
  }
  auto* out = reinterpret_cast<std::byte*>(buf_.get()) + buf_size_;
  buf_size_ += static_cast<std::size_t>(n);
  return std::span(out, static_cast<std::size_t>(n));
}

Result<void, std::string> BulkTileWriter::direct(std::int32_t file, std::uint64_t at,
                                                 const std::byte* src, std::uint64_t n) {
  TRY(flush_buffer());
  // Ranges merge only if they adjoin both in the file and in memory. Only the pointer is kept, so
  // the source must stay alive and unchanged until a flush.
  if (direct_n_ > 0 && file == direct_file_ && at == direct_at_ + direct_n_ &&
      src == direct_src_ + direct_n_) {
    direct_n_ += n;
    return ok;
  }
  TRY(flush_direct());
  direct_file_ = file;
  direct_at_ = at;
  direct_src_ = src;
  direct_n_ = n;
  return ok;
}

Result<void, std::string> BulkTileWriter::flush_buffer() {
  if (buf_size_ == 0) return ok;
  // The size is cleared before the write, so a failed write is not tried again by a later flush.
  const std::size_t n = std::exchange(buf_size_, 0);
  return io_->write(buf_file_, buf_at_,
                    std::span(reinterpret_cast<const std::byte*>(buf_.get()), n));
}

Result<void, std::string> BulkTileWriter::flush_direct() {
  if (direct_n_ == 0) return ok;
  const std::uint64_t n = std::exchange(direct_n_, 0);
  return io_->write(direct_file_, direct_at_, std::span(direct_src_, static_cast<std::size_t>(n)));
}

Result<void, std::string> BulkTileWriter::finish() {
  TRY(flush_buffer());
  return flush_direct();
}

}  // namespace tessaryl::tsm
