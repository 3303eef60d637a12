// Row compaction of a tiled manager (TiledColumnStMan, TiledShapeStMan,
// TiledCellStMan). Every hypercube keeps its cell shape, tile shape and tile
// file; only its row extent shrinks to the row positions that kept rows use,
// which keep their order. Tiles are copied as they lie: within a tile each
// column's share holds the row positions one after another (the row axis is
// the slowest), so a kept position's block of every tile moves to its new
// position as it is, byte order and cell-axis padding included. A
// TiledCellStMan row's hypercube is copied whole. The cubes of one tile file
// stay in it, one after another in their former order.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/stream_writer.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/header_stream.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/compact_rows.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using tsm::TsmCube;
using tsm::TsmHeader;
using tsm::TsmHeaderExtras;

// Row positions [first, end) of one hypercube.
struct PosRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// One column's share of a tile: `bytes` bytes from `offset` into the tile,
// `row_bits` bits for each row position.
struct TilePart {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint64_t row_bits = 0;
};

// The tiles of a hypercube, in slabs: the tiles that hold one range of
// `rows_per_tile` row positions lie one after another. A TiledCellStMan
// cube is one slab of one row position.
struct SlabGeom {
  std::uint64_t rows_per_tile = 1;
  std::uint64_t tiles_per_slab = 0;
  std::uint64_t tile_bytes = 0;
  std::uint64_t slab_bytes = 0;
  std::vector<TilePart> parts;  // one per column of the manager, in order
};

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The slab geometry of `c` for columns of `types`; none when its shapes are
// unusable or its byte counts overflow. `row_axis`: the last axis is the row
// axis (column managers).
std::optional<SlabGeom> slab_geometry(const TsmCube& c, std::span<const record::DataType> types,
                                      bool row_axis) {
  const std::size_t dim = c.cube_shape.size();
  if (dim == 0 || c.tile_shape.size() != dim || c.ndim < 0 ||
      static_cast<std::uint64_t>(c.ndim) != dim)
    return std::nullopt;
  for (std::size_t k = 0; k < dim; ++k)
    if (c.cube_shape[k] < 0 || c.tile_shape[k] < 1) return std::nullopt;
  SlabGeom g;
  const std::size_t cell_axes = row_axis ? dim - 1 : dim;
  std::uint64_t tiles = 1, row_elements = 1;
  for (std::size_t k = 0; k < cell_axes; ++k) {
    const auto e = static_cast<std::uint64_t>(c.cube_shape[k]);
    const auto t = static_cast<std::uint64_t>(c.tile_shape[k]);
    const auto n = checked_mul(tiles, ceil_div(e, t));
    const auto m = checked_mul(row_elements, t);
    if (!n || !m) return std::nullopt;
    tiles = *n;
    row_elements = *m;
  }
  g.rows_per_tile = row_axis ? static_cast<std::uint64_t>(c.tile_shape.back()) : 1;
  g.tiles_per_slab = tiles;
  const auto tile_elements = checked_mul(row_elements, g.rows_per_tile);
  if (!tile_elements) return std::nullopt;
  for (const record::DataType t : types) {
    const std::optional<std::uint64_t> bits = tsm::element_bits(t);
    if (!bits) return std::nullopt;
    const auto row_bits = checked_mul(row_elements, *bits);
    const auto tile_bits = checked_mul(*tile_elements, *bits);
    if (!row_bits || !tile_bits) return std::nullopt;
    const TilePart p{g.tile_bytes, ceil_div(*tile_bits, 8), *row_bits};
    const auto end = checked_add(p.offset, p.bytes);
    if (!end) return std::nullopt;
    g.tile_bytes = *end;
    g.parts.push_back(p);
  }
  const auto slab = checked_mul(g.tiles_per_slab, g.tile_bytes);
  if (!slab) return std::nullopt;
  g.slab_bytes = *slab;
  return g;
}

// A hypercube whose data go to the new tile file.
struct CubeCopy {
  std::size_t cube = 0;    // in the new header
  std::size_t source = 0;  // in the stored header
  SlabGeom geom;
  std::vector<PosRange> keep;  // kept row positions of the source, ascending, disjoint
  std::uint64_t rows = 0;      // their total: the new row extent
  std::uint64_t bytes = 0;     // of the new cube's tiles
};

struct Plan {
  TsmHeader header;
  TsmHeaderExtras extras;
  std::vector<CubeCopy> copies;
};

// A stretch of stored rows and where its cells lie: rows [first, end) at
// positions from `pos` of cube `cube`, or in no cube (cube == kNoCube).
constexpr std::size_t kNoCube = static_cast<std::size_t>(-1);
struct Segment {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  std::size_t cube = kNoCube;
  std::uint64_t pos = 0;
};

// The stored rows of a column manager as the reader places them, in row
// order, covering every row below the row count; none when the row map is
// out of order.
std::optional<std::vector<Segment>> row_segments(const TsmHeader& h) {
  std::vector<Segment> out;
  std::uint64_t row = 0;
  const auto push = [&](std::uint64_t end, std::size_t cube, std::uint64_t pos) {
    if (end > row) out.push_back({row, end, cube, pos});
    row = std::max(row, end);
  };
  if (h.row_map.empty()) {
    // Without a row map the cubes holding rows follow one another.
    for (std::size_t i = 0; i < h.cubes.size() && row < h.nrow; ++i)
      if (h.cubes[i].holds_rows())
        push(row + static_cast<std::uint64_t>(h.cubes[i].cube_shape.back()), i, 0);
  } else {
    const std::size_t m = std::min({h.row_map.size(), h.cube_map.size(), h.position_map.size()});
    for (std::size_t i = 0; i < m && row < h.nrow; ++i) {
      const std::uint64_t last = h.row_map[i], pos = h.position_map[i];
      if (i > 0 && last < h.row_map[i - 1]) return std::nullopt;
      if (last < row) continue;  // an empty interval
      const std::size_t c = h.cube_map[i];
      if (c >= h.cubes.size() || !h.cubes[c].holds_rows()) {
        push(last + 1, kNoCube, 0);
        continue;
      }
      // Rows further from the interval's end than its last position are in
      // no cube.
      if (last - row > pos) push(last - pos, kNoCube, 0);
      push(last + 1, c, pos - (last - row));
    }
  }
  push(h.nrow, kNoCube, 0);
  for (Segment& s : out) s.end = std::min(s.end, h.nrow);
  return out;
}

// Calls fn(segment, first, count) for each stretch of the kept rows inside
// one segment, in row order. REQUIRES: the segments cover the kept rows.
template <class Fn>
void for_each_kept(std::span<const Segment> segs, std::span<const RowRange> kept, Fn&& fn) {
  std::size_t s = 0;
  for (const RowRange& k : kept) {
    std::uint64_t r = k.first;
    while (r < k.end) {
      while (segs[s].end <= r) ++s;
      const std::uint64_t n = std::min(k.end, segs[s].end) - r;
      fn(segs[s], r, n);
      r += n;
    }
  }
}

// The new position of stored position `pos` of a cube whose kept positions
// are `keep` (merged, ascending) with `before[i]` kept positions ahead of
// keep[i]. REQUIRES: pos is kept.
std::uint64_t new_position(std::span<const PosRange> keep, std::span<const std::uint64_t> before,
                           std::uint64_t pos) {
  const auto it = std::upper_bound(keep.begin(), keep.end(), pos,
                                   [](std::uint64_t p, const PosRange& r) { return p < r.first; });
  const std::size_t i = static_cast<std::size_t>(it - keep.begin()) - 1;
  return before[i] + (pos - keep[i].first);
}

// A TiledShapeStMan row interval of the new header.
struct Interval {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::size_t cube = kNoCube;
  std::uint64_t last_pos = 0;
};

// Plans a TiledColumnStMan or TiledShapeStMan: none when the layout cannot
// be compacted as it is.
std::optional<Plan> plan_columns(const tsm::TsmFile& file, std::span<const RowRange> kept) {
  const TsmHeader& h = file.header();
  const std::optional<std::vector<Segment>> segs = row_segments(h);
  if (!segs) return std::nullopt;

  // The kept positions of each cube.
  std::vector<std::vector<PosRange>> keep(h.cubes.size());
  for_each_kept(*segs, kept, [&](const Segment& s, std::uint64_t r, std::uint64_t n) {
    if (s.cube == kNoCube) return;
    const std::uint64_t p = s.pos + (r - s.first);
    keep[s.cube].push_back({p, p + n});
  });
  Plan plan{h, *file.extras(), {}};
  std::vector<std::vector<std::uint64_t>> before(h.cubes.size());
  for (std::size_t c = 0; c < h.cubes.size(); ++c) {
    std::vector<PosRange>& k = keep[c];
    TsmCube& cube = plan.header.cubes[c];
    if (!cube.holds_rows()) continue;
    std::sort(k.begin(), k.end(),
              [](const PosRange& a, const PosRange& b) { return a.first < b.first; });
    // Merged in place: the list is as long as the kept ranges.
    std::size_t n = 0;
    for (const PosRange& r : k) {
      if (n > 0 && r.first < k[n - 1].end) return std::nullopt;  // a position of two rows
      if (n > 0 && r.first == k[n - 1].end)
        k[n - 1].end = r.end;
      else
        k[n++] = r;
    }
    k.resize(n);
    std::uint64_t rows = 0;
    for (const PosRange& r : k) {
      if (!h.row_map.empty()) before[c].push_back(rows);
      rows += r.end - r.first;
    }
    const std::optional<SlabGeom> g = slab_geometry(cube, h.data_types, true);
    if (!g) return std::nullopt;
    cube.cube_shape.back() = static_cast<std::int64_t>(rows);
    if (rows == 0 || g->slab_bytes == 0) continue;
    const std::uint64_t bytes = ceil_div(rows, g->rows_per_tile) * g->slab_bytes;  // <= stored
    plan.copies.push_back({c, c, *g, {}, rows, bytes});
  }
  plan.header.nrow = kept_rows(kept);
  // The kept positions go to their copies once the row map no longer needs
  // them.
  const auto take_keep = [&] {
    for (CubeCopy& c : plan.copies) c.keep = std::move(keep[c.source]);
  };
  if (h.row_map.empty()) {
    take_keep();
    return plan;
  }

  // The row map of the new rows. Rows in no cube go to a cube that holds
  // no rows; trailing ones are left out of the map, as stored.
  std::vector<Interval> iv;
  std::uint64_t row = 0;
  for_each_kept(*segs, kept, [&](const Segment& s, std::uint64_t r, std::uint64_t n) {
    Interval next{row, row + n - 1, s.cube, 0};
    if (s.cube != kNoCube)
      next.last_pos = new_position(keep[s.cube], before[s.cube], s.pos + (r - s.first)) + n - 1;
    row += n;
    if (!iv.empty()) {
      Interval& p = iv.back();
      if (p.cube == next.cube &&
          (next.cube == kNoCube || p.last_pos + 1 + (next.last - next.first) == next.last_pos)) {
        p.last = next.last;
        p.last_pos = next.last_pos;
        return;
      }
    }
    iv.push_back(next);
  });
  if (!iv.empty() && iv.back().cube == kNoCube) iv.pop_back();
  // Rows in no cube are mapped to a cube without rows that growth never
  // extends (no shape or no tile file), lest cells given to it later show
  // in them.
  std::optional<std::size_t> empty;
  for (const Interval& i : iv) {
    if (i.cube != kNoCube || empty) continue;
    for (std::size_t c = 0; c < plan.header.cubes.size() && !empty; ++c) {
      const TsmCube& e = plan.header.cubes[c];
      if (!e.holds_rows() && (e.cube_shape.empty() || e.file_number < 0)) empty = c;
    }
    if (!empty) {
      tsm::push_empty_cube(plan.header, plan.extras);
      empty = plan.header.cubes.size() - 1;
    }
  }
  TsmHeader& nh = plan.header;
  nh.row_map.clear();
  nh.cube_map.clear();
  nh.position_map.clear();
  for (const Interval& i : iv) {
    const std::size_t c = i.cube == kNoCube ? *empty : i.cube;
    if (c >= tsm::kU32Limit) return std::nullopt;
    nh.row_map.push_back(static_cast<std::uint32_t>(i.last));
    nh.cube_map.push_back(static_cast<std::uint32_t>(c));
    // Positions of rows in no cube count from their interval's first row.
    nh.position_map.push_back(
        static_cast<std::uint32_t>(i.cube == kNoCube ? i.last - i.first : i.last_pos));
  }
  take_keep();
  return plan;
}

// Plans a TiledCellStMan: the hypercubes of the kept rows, in order.
std::optional<Plan> plan_cells(const tsm::TsmFile& file, std::span<const RowRange> kept) {
  const TsmHeader& h = file.header();
  const TsmHeaderExtras& x = *file.extras();
  Plan plan{h, x, {}};
  plan.header.cubes.clear();
  plan.extras.cubes.clear();
  plan.header.nrow = kept_rows(kept);
  for (const RowRange& k : kept) {
    for (std::uint64_t r = k.first; r < k.end; ++r) {
      if (r >= h.cubes.size()) {
        tsm::push_empty_cube(plan.header, plan.extras);  // a row in no cube
        continue;
      }
      const TsmCube& cube = h.cubes[r];
      const std::size_t at = plan.header.cubes.size();
      plan.header.cubes.push_back(cube);
      plan.extras.cubes.push_back(x.cubes[r]);
      if (cube.cube_shape.empty()) continue;
      const std::optional<SlabGeom> g = slab_geometry(cube, h.data_types, false);
      if (!g) return std::nullopt;
      if (g->slab_bytes == 0) continue;
      plan.copies.push_back({at, static_cast<std::size_t>(r), *g, {{0, 1}}, 1, g->slab_bytes});
    }
  }
  return plan;
}

// --- Writing ----------------------------------------------------------------------

// Feeds one new tile file: byte runs of a stored tile file (runs that follow
// one another are joined and copied as one), zeros, and bit runs for Bool
// row blocks that do not start on a byte.
class TileSink {
 public:
  TileSink(datafile::StreamWriter& w, const fs::path& path) : w_(w), path_(path) {}

  Result<void, std::string> copy(const datafile::Buffer& src, std::uint64_t at, std::uint64_t n) {
    if (n == 0) return ok;
    if (src_ == &src && at_ + n_ == at) {
      n_ += n;
    } else {
      TRY(flush());
      src_ = &src;
      at_ = at;
      n_ = n;
    }
    return ok;
  }

  Result<void, std::string> zeros(std::uint64_t n) {
    TRY(flush());
    static constexpr std::array<std::byte, 65536> kZeros{};
    while (n > 0) {
      const std::uint64_t k = std::min<std::uint64_t>(n, kZeros.size());
      TRY(put(std::span<const std::byte>(kZeros.data(), static_cast<std::size_t>(k))));
      n -= k;
    }
    return ok;
  }

  // Appends n bits of `src` from bit `bit` of its byte `at`.
  Result<void, std::string> bits(const datafile::Buffer& src, std::uint64_t at, std::uint64_t bit,
                                 std::uint64_t n) {
    TRY(flush());
    if (bitbuf_.empty()) bitbuf_.assign(kBitBytes, std::byte{0});
    const std::span<const std::byte> from = src.bytes().subspan(static_cast<std::size_t>(at));
    while (n > 0) {
      const std::uint64_t take = std::min(n, kBitBytes * 8 - bitpos_);
      tsm::or_bits_from(bitbuf_, bitpos_, from, bit, take);
      TRY(advance_bits(take));
      bit += take;
      n -= take;
    }
    return ok;
  }

  Result<void, std::string> zero_bits(std::uint64_t n) {
    if (bitbuf_.empty()) bitbuf_.assign(kBitBytes, std::byte{0});
    while (n > 0) {
      const std::uint64_t take = std::min(n, kBitBytes * 8 - bitpos_);
      TRY(advance_bits(take));
      n -= take;
    }
    return ok;
  }

  // Writes the bits appended, the last byte's unused bits zero.
  Result<void, std::string> end_bits() {
    const std::uint64_t n = ceil_div(bitpos_, 8);
    bitpos_ = 0;
    if (n == 0) return ok;
    TRY(put(std::span<const std::byte>(bitbuf_).first(static_cast<std::size_t>(n))));
    std::fill_n(bitbuf_.begin(), n, std::byte{0});
    return ok;
  }

  // Writes what waits; the bytes written so far.
  Result<std::uint64_t, std::string> finish() {
    TRY(flush());
    if (auto f = w_.finish(); !f) return Err(fail(f.error()));
    return written_;
  }

 private:
  static constexpr std::uint64_t kBitBytes = 65536;
  // Runs from this size on are copied by the kernel from the stored file:
  // the writer would write them straight from the mapping, and a write from
  // mapped pages not yet faulted in copies short, zeroes the page cache's
  // new pages and starts again, page after page. Shorter runs pass through
  // the writer's buffer.
  static constexpr std::uint64_t kKernelCopy = datafile::StreamWriter::kBufferBytes / 2;

  std::string fail(const SysError& e) const { return datafile::FileIoError(path_, e).message(); }

  Result<void, std::string> put(std::span<const std::byte> b) {
    if (auto p = w_.put(b); !p) return Err(fail(p.error()));
    written_ += b.size();
    return ok;
  }

  Result<void, std::string> advance_bits(std::uint64_t n) {
    bitpos_ += n;
    if (bitpos_ < kBitBytes * 8) return ok;
    TRY(put(bitbuf_));
    std::fill(bitbuf_.begin(), bitbuf_.end(), std::byte{0});
    bitpos_ = 0;
    return ok;
  }

  Result<void, std::string> flush() {
    if (n_ == 0) return ok;
    const datafile::Buffer* src = std::exchange(src_, nullptr);
    const std::uint64_t at = at_, n = std::exchange(n_, 0);
    if (n >= kKernelCopy && src->descriptor() >= 0) {
      if (auto c = w_.copy_from(src->descriptor(), at, n); !c) return Err(fail(c.error()));
      written_ += n;
      return ok;
    }
    return put(src->bytes().subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(n)));
  }

  datafile::StreamWriter& w_;
  const fs::path& path_;
  std::uint64_t written_ = 0;
  const datafile::Buffer* src_ = nullptr;  // the pending run
  std::uint64_t at_ = 0;
  std::uint64_t n_ = 0;
  std::vector<std::byte> bitbuf_;
  std::uint64_t bitpos_ = 0;
};

// A stretch of one new slab: `count` row positions from position `q` of
// stored slab `slab`.
struct SlabRun {
  std::uint64_t slab = 0;
  std::uint64_t q = 0;
  std::uint64_t count = 0;
};

// Writes the tiles of `c`, whose stored tiles lie from `offset` of `src`.
Result<void, std::string> write_cube(TileSink& sink, const CubeCopy& c, const datafile::Buffer& src,
                                     std::uint64_t offset) {
  const SlabGeom& g = c.geom;
  const std::uint64_t tr = g.rows_per_tile;
  std::size_t ri = 0;  // the kept range and position next taken
  std::uint64_t pos = c.keep.empty() ? 0 : c.keep[0].first;
  std::vector<SlabRun> runs;
  for (std::uint64_t done = 0; done < c.rows;) {
    runs.clear();
    std::uint64_t rows = 0;
    while (rows < tr && done + rows < c.rows) {
      if (pos == c.keep[ri].end) pos = c.keep[++ri].first;
      const std::uint64_t n = std::min({tr - rows, c.keep[ri].end - pos, tr - pos % tr});
      runs.push_back({pos / tr, pos % tr, n});
      pos += n;
      rows += n;
    }
    done += rows;
    for (std::uint64_t a = 0; a < g.tiles_per_slab; ++a) {
      for (const TilePart& p : g.parts) {
        const auto tile_at = [&](std::uint64_t slab) {
          return offset + (slab * g.tiles_per_slab + a) * g.tile_bytes + p.offset;
        };
        if (p.row_bits % 8 == 0) {
          const std::uint64_t block = p.row_bits / 8;
          for (const SlabRun& r : runs)
            TRY(sink.copy(src, tile_at(r.slab) + r.q * block, r.count * block));
          TRY(sink.zeros((tr - rows) * block));
        } else {
          for (const SlabRun& r : runs)
            TRY(sink.bits(src, tile_at(r.slab), r.q * p.row_bits, r.count * p.row_bits));
          TRY(sink.zero_bits((tr - rows) * p.row_bits));
          TRY(sink.end_bits());
        }
      }
    }
  }
  return ok;
}

// The stored tile file `number`; empty when it is not mapped.
const datafile::Buffer& stored_tiles(const tsm::TsmFile& file, std::int32_t number) {
  static const datafile::Buffer kNone;
  for (const tsm::MappedTileFile& m : file.tile_files())
    if (number >= 0 && m.number == static_cast<std::uint32_t>(number)) return m.buffer;
  return kNone;
}

// Checks that every kept row block of `c` lies inside its stored tile file.
Result<void, std::string> check_source(const CompactJob& job, const tsm::TsmFile& file,
                                       const CubeCopy& c) {
  const TsmCube& cube = file.header().cubes[c.source];
  const std::uint64_t last = c.keep.back().end - 1;
  const SlabGeom& g = c.geom;
  const TilePart& p = g.parts.back();
  const std::uint64_t slab = last / g.rows_per_tile, q = last % g.rows_per_tile;
  // The stored cube's bytes were checked not to overflow only for cubes of
  // valid geometry: check each step.
  std::optional<std::uint64_t> end = checked_mul(slab, g.tiles_per_slab);
  if (end) end = checked_add(*end, g.tiles_per_slab - 1);
  if (end) end = checked_mul(*end, g.tile_bytes);
  if (end) end = checked_add(*end, cube.offset);
  if (end) end = checked_add(*end, p.offset);
  const std::optional<std::uint64_t> bits = checked_mul(q + 1, p.row_bits);
  if (end && bits) end = checked_add(*end, ceil_div(*bits, 8));
  const std::uint64_t have = stored_tiles(file, cube.file_number).size();
  if (end && *end <= have) return ok;
  const fs::path path =
      job.dir / tsm::tile_file_name(job.dm->seq, static_cast<std::uint32_t>(cube.file_number));
  return Err(fmt::format("{}: the tiles of hypercube {} reach past the file's {} bytes",
                         path.string(), c.source, have));
}

Result<void, std::string> write_files(const CompactJob& job, const tsm::TsmFile& file, Plan& plan,
                                      CompactOutcome& out) {
  // New offsets: the cubes of each tile file one after another, in their
  // stored order.
  std::map<std::int32_t, std::vector<std::size_t>> by_file;  // file number -> copies
  for (std::size_t i = 0; i < plan.copies.size(); ++i) {
    const CubeCopy& c = plan.copies[i];
    const TsmCube& cube = file.header().cubes[c.source];
    if (cube.file_number < 0)
      return Err(fmt::format("{}: hypercube {} holds rows but has no tile file",
                             (job.dir / tsm::header_file_name(job.dm->seq)).string(), c.source));
    TRY(check_source(job, file, c));
    by_file[cube.file_number].push_back(i);
  }
  for (const TsmCube& c : plan.header.cubes)
    if (c.file_number >= 0) by_file[c.file_number];
  std::map<std::int32_t, std::uint64_t> lengths;
  for (auto& [number, list] : by_file) {
    std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      return file.header().cubes[plan.copies[a].source].offset <
             file.header().cubes[plan.copies[b].source].offset;
    });
    std::uint64_t at = 0;
    for (const std::size_t i : list) {
      plan.header.cubes[plan.copies[i].cube].offset = at;
      at += plan.copies[i].bytes;  // within the stored file's size
    }
    lengths[number] = at;
  }
  // Cubes without data start at their file's end.
  std::vector<bool> placed(plan.header.cubes.size(), false);
  for (const CubeCopy& c : plan.copies) placed[c.cube] = true;
  for (std::size_t i = 0; i < plan.header.cubes.size(); ++i) {
    TsmCube& c = plan.header.cubes[i];
    if (!placed[i]) c.offset = c.file_number >= 0 ? lengths[c.file_number] : 0;
  }
  for (tsm::TsmTileFile& f : plan.header.files) {
    const auto it = lengths.find(static_cast<std::int32_t>(f.number));
    f.length = it == lengths.end() ? 0 : it->second;
  }
  plan.header.seq = job.new_seq;
  auto head = tsm::write_tsm_header(plan.header, plan.extras);
  const fs::path head_path = job.dir / tsm::header_file_name(job.new_seq);
  if (!head) return Err(fmt::format("{}: {}", head_path.string(), head.error().message()));

  for (const auto& [number, list] : by_file) {
    const std::string name = tsm::tile_file_name(job.new_seq, static_cast<std::uint32_t>(number));
    const fs::path path = job.dir / name;
    TRY_ASSIGN(UniqueFd fd, create_compact_file(job.dir, name, out.written));
    datafile::StreamWriter w(fd.get());
    w.write_behind();
    TileSink sink(w, path);
    for (const std::size_t i : list) {
      const CubeCopy& c = plan.copies[i];
      const TsmCube& cube = file.header().cubes[c.source];
      TRY(write_cube(sink, c, stored_tiles(file, cube.file_number), cube.offset));
    }
    TRY_ASSIGN(const std::uint64_t length, sink.finish());
    if (length != lengths[number])
      return Err(fmt::format("{}: wrote {} bytes of tiles instead of {}", path.string(), length,
                             lengths[number]));
  }

  TRY_ASSIGN(UniqueFd fd,
             create_compact_file(job.dir, tsm::header_file_name(job.new_seq), out.written));
  datafile::StreamWriter w(fd.get());
  if (auto p = w.put(*head); !p) return Err(datafile::FileIoError(head_path, p.error()).message());
  if (auto f = w.finish(); !f) return Err(datafile::FileIoError(head_path, f.error()).message());
  return ok;
}

// --- TiledCellStMan a hypercube at a time -------------------------------------------

// The kept rows of a TiledCellStMan, walked with the stored header's
// hypercubes as a reader gives them: fn(entry) for each kept row below the
// hypercube count, fn(nullptr) for one beyond it (a row in no cube).
template <class Fn>
Result<void, tsm::TsmError> for_each_kept_cube(tsm::TsmCubeReader& cubes,
                                               std::span<const RowRange> kept, Fn&& fn) {
  std::uint64_t read = 0;
  for (const RowRange& k : kept) {
    for (std::uint64_t r = k.first; r < k.end; ++r) {
      if (r >= cubes.count()) {
        TRY(fn(nullptr));
        continue;
      }
      std::optional<tsm::TsmCubeReader::Entry> e;
      while (read <= r) {
        TRY_ASSIGN(e, cubes.next());
        ++read;
      }
      TRY(fn(&*e));
    }
  }
  return ok;
}

// A TiledCellStMan compacted without its header held whole: the stored
// header is read a hypercube at a time from its mapping, and the new one
// written as the kept rows' hypercubes come, their tiles copied after one
// another. What plan_cells and write_files make, byte for byte, for the
// layout every writer gives a TiledCellStMan: the kept cubes' tiles in one
// tile file, in row order. False, with nothing written, for any other
// layout (or a header, tile file or cube that route reports on): the
// planned route takes those.
Result<bool, std::string> compact_cells_streamed(const CompactJob& job, CompactOutcome& out) {
  const std::uint32_t seq = job.dm->seq;
  auto head = datafile::Buffer::open(job.dir / tsm::header_file_name(seq));
  if (!head) return false;
  TsmHeaderExtras fx;
  auto opened = tsm::TsmCubeReader::open(head->bytes(), &fx);
  if (!opened) return false;
  const TsmHeader& frame = opened->frame();
  if (!frame.is_cell() || frame.data_types.size() != 1 ||
      (!job.kept.empty() && job.kept.back().end > frame.nrow))
    return false;

  // First pass: the kept cubes' tile bytes, their one tile file and order.
  std::optional<std::uint32_t> number;  // of the tile file the kept cubes name
  std::uint64_t length = 0, last_offset = 0;
  bool streamable = true;
  std::uint64_t highest_end = 0;  // of the stored tiles copied
  const auto fits = [&](const tsm::TsmCubeReader::Entry* e) -> Result<void, tsm::TsmError> {
    if (!e || !streamable) return ok;
    const TsmCube& c = e->cube;
    if (c.file_number >= 0) {
      const auto n = static_cast<std::uint32_t>(c.file_number);
      if (number && *number != n) streamable = false;
      number = n;
    }
    if (c.cube_shape.empty()) return ok;
    const std::optional<SlabGeom> g = slab_geometry(c, frame.data_types, false);
    if (!g || c.file_number < 0 || c.offset < last_offset) {
      streamable = false;
      return ok;
    }
    if (g->slab_bytes == 0) return ok;
    const auto end = checked_add(c.offset, g->slab_bytes);
    const auto total = checked_add(length, g->slab_bytes);
    if (!end || !total) {
      streamable = false;
      return ok;
    }
    last_offset = c.offset;
    highest_end = std::max(highest_end, *end);
    length = *total;
    return ok;
  };
  if (!for_each_kept_cube(*opened, job.kept, fits) || !streamable) return false;
  std::optional<datafile::Buffer> tiles;
  if (length > 0) {
    auto mapped = datafile::Buffer::open_readable(job.dir / tsm::tile_file_name(seq, *number));
    if (!mapped || mapped->size() < highest_end) return false;
    tiles = std::move(mapped).value();
  }

  // The new header's frame: the kept rows' count, the tile file's new
  // length (the others hold no kept cube: none).
  TsmHeader h = frame;
  h.nrow = kept_rows(job.kept);
  h.seq = job.new_seq;
  for (tsm::TsmTileFile& f : h.files) f.length = number && f.number == *number ? length : 0;
  const fs::path head_path = job.dir / tsm::header_file_name(job.new_seq);
  const auto header_error = [&](const tsm::TsmError& e) {
    return fmt::format("{}: {}", head_path.string(), e.message());
  };
  auto begun = tsm::TsmHeaderStream::begin(h, fx, h.nrow);
  if (!begun) return Err(header_error(begun.error()));
  tsm::TsmHeaderStream stream = std::move(begun).value();

  // Second pass: tiles and header written as the cubes come.
  std::optional<UniqueFd> tile_fd;
  std::optional<datafile::StreamWriter> tile_writer;
  std::optional<TileSink> sink;
  const fs::path tile_path =
      number ? job.dir / tsm::tile_file_name(job.new_seq, *number) : fs::path();
  if (number) {
    TRY_ASSIGN(UniqueFd fd, create_compact_file(job.dir, tsm::tile_file_name(job.new_seq, *number),
                                                out.written));
    tile_fd.emplace(std::move(fd));
    tile_writer.emplace(tile_fd->get());
    tile_writer->write_behind();
    sink.emplace(*tile_writer, tile_path);
  }
  TRY_ASSIGN(UniqueFd head_fd,
             create_compact_file(job.dir, tsm::header_file_name(job.new_seq), out.written));
  datafile::StreamWriter head_writer(head_fd.get());
  const auto put_head = [&]() -> Result<void, std::string> {
    if (auto p = head_writer.put(stream.pending()); !p)
      return Err(datafile::FileIoError(head_path, p.error()).message());
    stream.take();
    return ok;
  };
  const std::vector<std::byte> empty_values = tsm::empty_values_record();
  std::uint64_t at = 0;
  std::optional<std::string> failure;
  auto rest = tsm::TsmCubeReader::open(head->bytes());
  if (!rest) return Err(header_error(rest.error()));
  const auto copy = [&](const tsm::TsmCubeReader::Entry* e) -> Result<void, tsm::TsmError> {
    if (failure) return ok;
    Result<void, std::string> done = ok;
    if (!e) {
      TRY(stream.add(TsmCube{false, 0, {}, {}, -1, 0}, 1, empty_values));
    } else {
      TsmCube c = e->cube;
      const std::uint64_t from = c.offset;
      const std::optional<SlabGeom> g =
          c.cube_shape.empty() ? std::nullopt : slab_geometry(c, frame.data_types, false);
      if (g && g->slab_bytes > 0) {
        c.offset = at;
        at += g->slab_bytes;
        done = sink->copy(*tiles, from, g->slab_bytes);
      } else {
        // Cubes without data start at their file's end.
        c.offset = c.file_number >= 0 ? length : 0;
      }
      TRY(stream.add(c, e->version, e->values));
    }
    if (done && stream.pending().size() >= (std::size_t{1} << 20)) done = put_head();
    if (!done) failure = done.error();
    return ok;
  };
  if (auto walked = for_each_kept_cube(*rest, job.kept, copy); !walked)
    return Err(header_error(walked.error()));
  if (failure) return Err(*failure);
  auto patches = stream.end(h);
  if (!patches) return Err(header_error(patches.error()));
  std::vector<tsm::TsmHeaderStream::Patch> late;
  stream.apply(*patches, late);
  TRY(put_head());
  if (auto f = head_writer.finish(); !f)
    return Err(datafile::FileIoError(head_path, f.error()).message());
  for (const auto& p : late)
    if (auto w = datafile::pwrite_full(head_fd.get(), p.at, p.bytes); !w)
      return Err(datafile::FileIoError(head_path, w.error()).message());
  if (sink) {
    TRY_ASSIGN(const std::uint64_t written, sink->finish());
    if (written != length)
      return Err(fmt::format("{}: wrote {} bytes of tiles instead of {}", tile_path.string(),
                             written, length));
  }
  return true;
}

}  // namespace

Result<bool, std::string> compact_tsm(const CompactJob& job, CompactOutcome& out) {
  const fs::path head_path = job.dir / tsm::header_file_name(job.dm->seq);
  for (std::size_t i = 0; i < job.kept.size(); ++i) {
    const RowRange& k = job.kept[i];
    if (k.first >= k.end || (i > 0 && k.first < job.kept[i - 1].end))
      return Err(
          fmt::format("{}: kept rows [{}, {}) out of order", head_path.string(), k.first, k.end));
  }
  // A TiledCellStMan holds a hypercube a row: its header is not held whole
  // when it can be helped.
  TRY_ASSIGN(const bool streamed, compact_cells_streamed(job, out));
  if (streamed) return true;
  auto opened = tsm::TsmFile::open(job.dir, job.dm->seq, job.stored->big_endian, true);
  if (!opened) {
    const tsm::TsmError& e = opened.error();
    if (e.kind() == tsm::TsmError::Kind::File) return Err(e.message());
    return Err(fmt::format("{}: {}", head_path.string(), e.message()));
  }
  const tsm::TsmFile& file = *opened;
  const TsmHeader& h = file.header();
  // How other writers interleave several columns in one tile is not read
  // here either: such a manager is written whole.
  if (h.data_types.size() != 1) return false;
  // Kept rows beyond the manager's own row count cannot be read as stored.
  if (!job.kept.empty() && job.kept.back().end > h.nrow) return false;
  std::optional<Plan> plan =
      file.is_cell_stman() ? plan_cells(file, job.kept) : plan_columns(file, job.kept);
  if (!plan) return false;
  TRY(write_files(job, file, *plan, out));
  return true;
}

}  // namespace tessaryl::table
