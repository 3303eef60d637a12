/*
 * Maps a row of a tiled column to the bytes of its cell and turns those bytes into values, and
 * values into bytes. cube_geometry works out for one hypercube the counts and, when a cell spreads
 * over several tiles, the list of runs that lead from tile positions to cell positions.
 * TsmFile::cell_place then finds the row's hypercube and position and combines them with that
 * geometry, giving either one contiguous span or a TiledCell. A TiledCell copies its runs together
 * through the gather methods, while a contiguous span is decoded directly. Bool data is packed as
 * bits, least significant first, so it has its own path at nearly each step.
 */
#include "core/tsm/cells.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

#include "core/base/checked.hpp"
#include "core/objstream/error.hpp"
#include "core/record/convert.hpp"
#include "core/ssm/decode.hpp"
#include "core/ssm/encode.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"

namespace tessaryl::tsm {

using record::ArrayData;
using record::DataType;

namespace {

// Stands in for a sum or size that overflowed: as a row bound it lies beyond the rows sought, and
// as a byte count it is more than a span can hold.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Byte value -> its eight bits as 0/1 bytes, least significant bit first.
constexpr std::array<std::array<std::uint8_t, 8>, 256> kBitTable = [] {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  // The value 6, for example, becomes 0, 1, 1, 0, 0, 0, 0, 0, so eight flags can be copied at once
  // instead of shifted out one by one.
  for (unsigned v = 0; v < 256; ++v)
    for (unsigned i = 0; i < 8; ++i) t[v][i] = static_cast<std::uint8_t>((v >> i) & 1);
  return t;
}();

// Rounds up without adding 7 first, which would wrap near the top of the range: 9 bits take 2
// bytes, 0 bits take none.
std::uint64_t ceil_div8(std::uint64_t bits) { return bits / 8 + (bits % 8 != 0); }

// Keeps a running row count from wrapping to a small number, which would make a later hypercube
// appear to hold the wrong rows.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return checked_add(a, b).value_or(kU64Max);
}

// `n` elements of T decoded from `bytes` (which hold at least n * sizeof(T)).
template <class T>
ArrayData load(std::span<const std::byte> bytes, DataType type, std::uint64_t n, bool big_endian) {
  // Precondition: the caller has compared the span with n elements already, as decode_tile_data
  // does. That check also comes before this allocation, so a count larger than the data never
  // reserves memory.
  std::vector<T> out(static_cast<std::size_t>(n));
  // Sizes match by construction; the only failure decode_scalar_run knows is
  // a size mismatch.
  (void)ssm::decode_scalar_run(bytes.first(out.size() * sizeof(T)), type, big_endian,
                               std::as_writable_bytes(std::span<T>(out)));
  return ArrayData(std::move(out));
}

// Bits of byte `k` of `b` from bit `shift` on, with the following byte's low
// bits above them; bytes beyond the span read as 0.
unsigned byte_at_bit(std::span<const std::byte> b, std::uint64_t k, unsigned shift) {
  // With bytes 0xF0, 0x0A and shift 4, the first gives 0x0F and the second 0xA0, together 0xAF. At
  // shift 0 the next byte has nothing to add and is not read.
  unsigned v = k < b.size() ? static_cast<unsigned>(b[k]) >> shift : 0;
  if (shift != 0 && k + 1 < b.size()) v |= static_cast<unsigned>(b[k + 1]) << (8 - shift);
  return v & 0xff;
}

}  // namespace

// --- Geometry -------------------------------------------------------------------------

namespace {

// The checks and counts of cell_place that depend on the cube alone.
CubeGeom::Place place_constants(const TsmCube& cube, bool cell_axes_all) {
  // Fills the result in two stages, shape_valid and then extents_valid, and returns early at the
  // first check that does not hold. cell_place tests the element type between the two flags, so
  // they must stay separate for it to report the same error first.
  CubeGeom::Place pl;
  const std::vector<std::int64_t>& cs = cube.cube_shape;
  const std::vector<std::int64_t>& ts = cube.tile_shape;
  const std::size_t dim = cs.size();
  if (cube.ndim <= 0 || static_cast<std::uint64_t>(cube.ndim) != dim || ts.size() != dim ||
      std::any_of(ts.begin(), ts.end(), [](std::int64_t v) { return v < 1; }))
    return pl;
  pl.shape_valid = true;
  // Unless all axes belong to the cell, the last one counts rows and is left out of the cell's
  // element count. The checks above make dim at least 1, so dim - 1 cannot wrap.
  const std::span<const std::int64_t> cell(cs.data(), cell_axes_all ? dim : dim - 1);
  if (std::any_of(cell.begin(), cell.end(), [](std::int64_t v) { return v < 0; })) return pl;
  const auto w = checked_product(cell);
  const auto tile_elements = checked_product(std::span<const std::int64_t>(ts));
  if (!w || !tile_elements) return pl;
  pl.extents_valid = true;
  pl.cell_elements = *w;
  pl.tile_elements = *tile_elements;
  // At least 1 by the check on the tile shape, which lets cell_place divide by it.
  pl.rows_per_tile = static_cast<std::uint64_t>(ts.back());
  return pl;
}

}  // namespace

// Leaves multi_tile unset when a cell fills its tile's cell axes exactly, or when the shapes do
// not fit together; cell_place then reports the latter from the place flags. Otherwise it lists
// the runs of one cell relative to the start of its tiles, so one list serves all rows of the
// hypercube.
CubeGeom cube_geometry(const TsmCube& cube, bool cell_axes_all, std::optional<std::size_t> file,
                       std::uint64_t max_elements) {
  CubeGeom g;
  g.file = file;
  g.place = place_constants(cube, cell_axes_all);
  const std::vector<std::int64_t>& cs = cube.cube_shape;
  const std::vector<std::int64_t>& ts = cube.tile_shape;
  const std::size_t dim = cs.size();
  // Tested again although place_constants did so, because dim - 1 and the shared indexing of both
  // shapes below depend on it.
  if (cube.ndim <= 0 || static_cast<std::uint64_t>(cube.ndim) != dim || ts.size() != dim) return g;
  const std::size_t n = cell_axes_all ? dim : dim - 1;
  // Equal cell axes mean one unbroken run per row, so no list is needed. With no cell axes at all
  // (n is 0) the comparison holds too, so the code below can count on an axis 0.
  if (std::equal(cs.begin(), cs.begin() + n, ts.begin())) return g;
  for (std::size_t k = 0; k < n; ++k)
    if (ts[k] < 1 || cs[k] < 0) return g;
  g.multi_tile = true;

  const std::span<const std::int64_t> c(cs.data(), n), t(ts.data(), n);
  // Elements one row takes up inside a tile, including the unused part of a tile that sticks out
  // past the cell. It is the distance between neighbouring rows in a tile.
  const auto row_elements = checked_product(t);
  const auto w = checked_product(c);
  if (!row_elements || !w) {
    g.unplaceable = true;
    return g;
  }
  g.row_elements = *row_elements;
  g.cell_elements = *w;
  if (*w == 0) return g;  // no tiles cover an empty cell
  // Building the runs takes time and memory in proportion to the cell.
  if (*w > max_elements) {
    // Not an error here: cell_place turns the flag into a row_outside error when such a cell is
    // asked for.
    g.unplaceable = true;
    return g;
  }

  // Per axis: nt is the number of tiles, s the element stride in the cell and u the stride in a
  // tile. A cell of 4 x 3 in tiles of 2 x 2 has nt = {2, 2}, s = {1, 4} and u = {1, 2}. The limits
  // noted on the products below hold because empty cells have returned already, so they need no
  // overflow check.
  std::vector<std::uint64_t> nt(n), s(n), u(n);
  std::uint64_t tiles = 1;
  for (std::size_t k = 0; k < n; ++k) {
    const auto ck = static_cast<std::uint64_t>(c[k]), tk = static_cast<std::uint64_t>(t[k]);
    nt[k] = ck / tk + (ck % tk != 0);
    tiles *= nt[k];                                                       // at most w
    s[k] = k == 0 ? 1 : s[k - 1] * static_cast<std::uint64_t>(c[k - 1]);  // at most w
    u[k] = k == 0 ? 1 : u[k - 1] * static_cast<std::uint64_t>(t[k - 1]);  // at most row_elements
  }
  g.tiles_per_cell = tiles;

  std::vector<std::uint64_t> p(n), e(n), i(n);
  for (std::uint64_t a = 0; a < tiles; ++a) {
    // Splits the tile number into a tile position per axis, first axis fastest: with nt = {2, 2},
    // tile 2 is at p = {0, 1}. The extent e is cut at the cell's edge, so an axis of 3 in tiles of
    // 2 has e = 2 and then e = 1.
    std::uint64_t rem = a;
    for (std::size_t k = 0; k < n; ++k) {
      p[k] = rem % nt[k];
      rem /= nt[k];
      const auto ck = static_cast<std::uint64_t>(c[k]), tk = static_cast<std::uint64_t>(t[k]);
      e[k] = std::min(ck - p[k] * tk, tk);
    }
    std::fill(i.begin(), i.end(), 0);
    // Walks the lines along axis 0 inside the tile; i counts over the other axes and i[0] stays 0.
    // In the 4 x 3 example, tile 1 gives two lines of 2 elements: start 0 to dest 2, then start 2
    // to dest 6.
    for (;;) {
      std::uint64_t start = 0;
      std::uint64_t dest = p[0] * static_cast<std::uint64_t>(t[0]);
      for (std::size_t k = 1; k < n; ++k) {
        start += i[k] * u[k];
        dest += (i[k] + p[k] * static_cast<std::uint64_t>(t[k])) * s[k];
      }
      // Joins a line to the run before it when both follow on in the tile and in the cell, which
      // happens when the tile spans the whole first axis. A 4 x 4 cell in 4 x 2 tiles thus gets
      // two runs of 8 instead of four of 4. Runs never cross tiles, since each is located by its
      // tile number.
      TileRun* prev = g.runs.empty() ? nullptr : &g.runs.back();
      if (prev && prev->tile == a && prev->start + prev->count == start &&
          prev->dest + prev->count == dest) {
        prev->count += e[0];
      } else {
        g.runs.push_back({a, start, dest, e[0]});
      }
      // Steps the counters like an odometer from axis 1 on; a carry out of the last axis ends the
      // tile. A cell of one axis has a single line per tile.
      std::size_t k = 1;
      for (; k < n; ++k) {
        if (++i[k] < e[k]) break;
        i[k] = 0;
      }
      if (k >= n) break;
    }
  }
  return g;
}

// --- Tiled cells ----------------------------------------------------------------------

std::optional<std::uint64_t> TiledCell::end() const {
  // cube_geometry adds runs by rising tile and rising start, so the last run reaches furthest into
  // the file and its end bounds all the others. None means the position overflows 64 bits. A cell
  // without runs still has to have its base inside the file.
  if (runs.empty()) return base;
  const TileRun& last = runs.back();
  const auto e = checked_add(row_offset, last.start);
  const auto tile_off = checked_mul(tile_bytes, last.tile);
  if (!e || !tile_off) return std::nullopt;
  const auto start = checked_add(base, *tile_off);
  if (!start) return std::nullopt;
  // Counts from the byte holding the first bit: element 13 with 6 elements starts at bit 5 of byte
  // 1 and needs 11 bits, so 2 bytes, and ends at byte 3.
  if (is_bool) {
    const auto bits = checked_add(last.count, *e % 8);
    if (!bits) return std::nullopt;
    const auto at = checked_add(*start, *e / 8);
    return at ? checked_add(*at, ceil_div8(*bits)) : std::nullopt;
  }
  const auto off = checked_mul(*e, element_bytes);
  const auto len = checked_mul(last.count, element_bytes);
  if (!off || !len) return std::nullopt;
  const auto at = checked_add(*start, *off);
  return at ? checked_add(*at, *len) : std::nullopt;
}

void TiledCell::gather_bytes(std::vector<std::byte>& out) const {
  // Zeroing first gives a defined value to the places of runs that are skipped below because they
  // do not fit the file or the output.
  out.assign(static_cast<std::size_t>(elements * element_bytes), std::byte{0});
  for (const TileRun& r : runs) {
    const std::uint64_t e = row_offset + r.start;
    const std::uint64_t from = base + tile_bytes * r.tile;
    if (is_bool) {
      // The packed bytes that hold the run are copied as they lie, without shifting or unpacking;
      // gather_bools is the method that yields one flag per element. The length is cut to what
      // remains after dest, and becomes 0 when dest is past the end.
      const std::uint64_t n = ceil_div8(r.count + e % 8);
      const std::uint64_t at = from + e / 8;
      const std::uint64_t take =
          std::min<std::uint64_t>(n, out.size() - std::min<std::uint64_t>(r.dest, out.size()));
      if (at + take <= file.size() && take != 0)
        std::memcpy(out.data() + r.dest, file.data() + at, take);
    } else {
      const std::uint64_t n = r.count * element_bytes;
      const std::uint64_t at = from + e * element_bytes;
      if (at + n <= file.size() && r.dest * element_bytes + n <= out.size() && n != 0)
        std::memcpy(out.data() + r.dest * element_bytes, file.data() + at, n);
    }
  }
}

// For columns of whole-byte elements only, since is_bool is not looked at. Unlike gather_bytes it
// does not clear the output, so places that no copied run covers keep what the caller left there.
void TiledCell::gather_into(std::span<std::byte> out) const {
  for (const TileRun& r : runs) {
    const std::uint64_t e = row_offset + r.start;
    const std::uint64_t from = base + tile_bytes * r.tile;
    const std::uint64_t n = r.count * element_bytes;
    const std::uint64_t at = from + e * element_bytes;
    if (at + n <= file.size() && r.dest * element_bytes + n <= out.size() && n != 0)
      std::memcpy(out.data() + r.dest * element_bytes, file.data() + at, n);
  }
}

void TiledCell::gather_bools(std::span<std::uint8_t> out) const {
  for (const TileRun& r : runs) {
    // The first comparison must come first, or the subtraction in the second could wrap. A run
    // that does not fit is skipped whole and its flags stay untouched.
    if (r.dest > out.size() || r.count > out.size() - r.dest) continue;
    const std::uint64_t e = row_offset + r.start;
    const std::uint64_t at = base + tile_bytes * r.tile + e / 8;
    // subspan requires a start within the span. A start exactly at the end is allowed and yields
    // zeros, because decode_bits_into fills the flags it has no bits for.
    if (at > file.size()) continue;
    decode_bits_into(file.subspan(at), e % 8, out.subspan(r.dest, r.count));
  }
}

// --- Placement ------------------------------------------------------------------------

Result<std::optional<CellPlacement>, TsmError> TsmFile::cell_place(DataType type,
                                                                   std::uint64_t row) const {
  // Works in three steps: find the hypercube ci and the row's position p along its row axis, split
  // p into a slab of tiles and a row within it, then compute the byte range and compare it with
  // the file. An empty optional means that the row has no cell; an error means that it cannot be
  // placed.
  const TsmHeader& h = header_;
  if (row >= h.nrow) return Err(TsmError::row_outside(row, h.nrow));
  if (h.data_types.size() > 1) return Err(TsmError::several_columns(h.data_types.size()));

  std::size_t ci = 0;
  std::uint64_t p = 0;
  if (cell_stman_) {
    // Each row has a hypercube of its own here, so p stays 0. An empty cube shape marks a row that
    // holds no array.
    if (row >= h.cubes.size() || h.cubes[row].cube_shape.empty()) return std::nullopt;
    ci = static_cast<std::size_t>(row);
  } else if (h.row_map.empty()) {
    // Without a row map the rows are counted off hypercube by hypercube, in stored order. With row
    // extents 10 and 5, row 12 falls in the second at p = 2.
    std::uint64_t before = 0;
    bool found = false;
    for (std::size_t i = 0; i < h.cubes.size() && !found; ++i) {
      if (!h.cubes[i].holds_rows()) continue;
      const std::uint64_t end =
          saturating_add(before, static_cast<std::uint64_t>(h.cubes[i].cube_shape.back()));
      if (end > row) {
        ci = i;
        p = row - before;
        found = true;
      }
      before = end;
    }
    if (!found) return std::nullopt;
  } else {
    // Maps of unequal length: only the entries all three have are used.
    const std::size_t m = std::min({h.row_map.size(), h.cube_map.size(), h.position_map.size()});
    // Finds the first entry whose row_map value is not below the row, which relies on the map
    // being in increasing order. An entry describes an interval by its last row and that row's
    // position in the hypercube.
    std::size_t lo = 0, hi = m;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (h.row_map[mid] < row)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == m) return std::nullopt;
    // Counts back from the interval's end. With row_map {9, 19} and position_map {9, 4}, row 17 is
    // 2 rows before the end and gets p = 2, while row 12 is 7 before it, more than position 4
    // allows, and so has no cell.
    const std::uint64_t behind = h.row_map[lo] - row;  // rows to the interval's end
    if (behind > h.position_map[lo]) return std::nullopt;
    p = h.position_map[lo] - behind;
    ci = h.cube_map[lo];
    if (ci >= h.cubes.size() || !h.cubes[ci].holds_rows()) return std::nullopt;
  }

  // The shape checks were made, and the counts taken, once per cube at
  // opening (CubeGeom::Place); the errors keep their order.
  const TsmCube& cube = h.cubes[ci];
  const CubeGeom& g = geoms_[ci];
  const auto invalid = [&] { return TsmError::invalid_geometry(cube.cube_shape, cube.tile_shape); };
  if (!g.place.shape_valid) return Err(invalid());
  const std::optional<std::uint64_t> bits = element_bits(type);
  if (!bits) return Err(TsmError::unsupported_type(type));
  const bool is_bool = type == DataType::Bool;
  if (!g.place.extents_valid) return Err(invalid());
  const std::uint64_t w = g.place.cell_elements;
  const auto tile_bits = checked_mul(g.place.tile_elements, *bits);
  if (!tile_bits) return Err(invalid());
  // Rounded up per tile, so each tile starts on a whole byte even for Bool.
  const std::uint64_t tile_bytes = ceil_div8(*tile_bits);
  const std::uint64_t tl = g.place.rows_per_tile;
  // With 4 rows per tile, position 10 is row 2 of slab 2.
  const std::uint64_t slab = p / tl, q = p % tl;

  // A hypercube without a tile file gets an empty span, so the end checks below refuse a placement
  // that reaches past byte 0.
  const std::span<const std::byte> file =
      g.file ? files_[*g.file].buffer.bytes() : std::span<const std::byte>();
  const auto outside = [&] { return TsmError::row_outside(row, h.nrow); };

  if (g.multi_tile) {
    if (g.unplaceable) return Err(outside());
    // A slab is the set of tiles that together cover the cell axes for the same group of rows,
    // stored one after another. base points at its first tile, and row_offset applies inside each
    // tile of the slab.
    const auto slab_bytes = checked_mul(tile_bytes, g.tiles_per_cell);
    const auto slab_off = slab_bytes ? checked_mul(*slab_bytes, slab) : std::nullopt;
    const auto base = slab_off ? checked_add(cube.offset, *slab_off) : std::nullopt;
    const auto row_offset = checked_mul(q, g.row_elements);
    if (!base || !row_offset) return Err(outside());
    TiledCell tc;
    tc.runs = g.runs;
    tc.file = file;
    tc.elements = w;
    tc.element_bytes = is_bool ? 1 : *bits / 8;
    tc.is_bool = is_bool;
    tc.base = *base;
    tc.tile_bytes = tile_bytes;
    tc.row_offset = *row_offset;
    tc.file_number = cube.file_number;
    // This one comparison stands for all runs, since end() gives the furthest byte of the cell.
    const auto end = tc.end();
    if (!end || *end > file.size()) return Err(outside());
    return CellPlacement{CellPlacement::Tiled{ci, tc}};
  }

  const auto cell_bits = checked_mul(w, *bits);
  // Bool cells are packed without padding between the rows of a tile, so one may start inside a
  // byte. With 10 flags per cell, row 1 starts at bit 10: offset 1, bit_offset 2, and 12 bits to
  // span, so a length of 2 bytes.
  const auto first_bit = cell_bits ? checked_mul(q, *cell_bits) : std::nullopt;
  const auto slab_off = checked_mul(tile_bytes, slab);
  const auto at = slab_off ? checked_add(cube.offset, *slab_off) : std::nullopt;
  const auto offset = at && first_bit ? checked_add(*at, *first_bit / 8) : std::nullopt;
  // A set offset implies that cell_bits and first_bit are set too, which the dereferences below
  // depend on.
  if (!offset) return Err(outside());
  const auto bit_offset = static_cast<std::uint8_t>(*first_bit % 8);
  const auto span_bits = checked_add(*cell_bits, bit_offset);
  if (!span_bits) return Err(outside());
  const std::uint64_t length = ceil_div8(*span_bits);
  const auto end = checked_add(*offset, length);
  if (!end || *end > file.size()) return Err(outside());
  CellPlacement::Contiguous c;
  c.cube = ci;
  c.offset = *offset;
  c.length = length;
  c.bit_offset = bit_offset;
  c.count = w;
  c.file_number = cube.file_number;
  c.bytes = file.subspan(static_cast<std::size_t>(*offset), static_cast<std::size_t>(length));
  return CellPlacement{c};
}

// --- Decoding and encoding --------------------------------------------------------------

Result<ArrayData, TsmError> decode_tile_data(std::span<const std::byte> bytes, DataType type,
                                             std::uint64_t n, bool big_endian) {
  const std::optional<std::uint64_t> bits = element_bits(type);
  if (!bits) return Err(TsmError::unsupported_type(type));
  // An overflowing size becomes the largest value and so fails the comparison that follows as
  // truncated data.
  const std::uint64_t need =
      type == DataType::Bool ? ceil_div8(n) : checked_mul(n, *bits / 8).value_or(kU64Max);
  if (bytes.size() < need)
    return Err(TsmError(objstream::ObjectStreamError::truncated(need, 0, bytes.size())));
  switch (type) {
    case DataType::Bool: {
      std::vector<std::uint8_t> flags(static_cast<std::size_t>(n));
      // Starts at bit 0, so a cell with a nonzero bit_offset has to go through decode_bits_into
      // directly. The detour over bytes is needed because std::vector<bool> offers no contiguous
      // flags to write to.
      decode_bits_into(bytes, 0, flags);
      return ArrayData(std::vector<bool>(flags.begin(), flags.end()));
    }
    case DataType::Char:
    case DataType::UChar:
      return load<std::uint8_t>(bytes, type, n, big_endian);
    case DataType::Short:
      return load<std::int16_t>(bytes, type, n, big_endian);
    case DataType::UShort:
      return load<std::uint16_t>(bytes, type, n, big_endian);
    case DataType::Int:
      return load<std::int32_t>(bytes, type, n, big_endian);
    case DataType::UInt:
      return load<std::uint32_t>(bytes, type, n, big_endian);
    case DataType::Float:
      return load<float>(bytes, type, n, big_endian);
    case DataType::Double:
      return load<double>(bytes, type, n, big_endian);
    case DataType::Int64:
      return load<std::int64_t>(bytes, type, n, big_endian);
    case DataType::Complex:
      return load<record::Complex>(bytes, type, n, big_endian);
    case DataType::DComplex:
      return load<record::DComplex>(bytes, type, n, big_endian);
    default:
      return Err(TsmError::unsupported_type(type));
  }
}

void decode_bits_into(std::span<const std::byte> bytes, std::uint64_t bit_offset,
                      std::span<std::uint8_t> out) {
  const std::uint64_t have_bits = bytes.size() * std::uint64_t{8};
  const std::uint64_t avail = bit_offset < have_bits ? have_bits - bit_offset : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), avail));
  // Flags past the last available bit become 0 instead of causing an error, so callers that care
  // about truncation must check the length beforehand.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0);
  std::uint64_t k = bit_offset / 8;
  const auto shift = static_cast<unsigned>(bit_offset % 8);
  std::size_t i = 0;
  // Each round moves on by exactly one byte, so the shift stays the same throughout. Ten flags
  // from bit 3 take one round for bits 3 to 10 and leave bits 11 and 12 to the tail.
  for (; i + 8 <= n; i += 8, ++k)
    std::memcpy(out.data() + i, kBitTable[byte_at_bit(bytes, k, shift)].data(), 8);
  if (i < n) {
    const auto& tail = kBitTable[byte_at_bit(bytes, k, shift)];
    std::copy(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(n - i), out.begin() + i);
  }
}

// Combines by OR, so bits already set in the destination stay set; it amounts to a copy only where
// the destination range was zero before.
void or_bits_from(std::span<std::byte> dst, std::uint64_t dst_bit, std::span<const std::byte> src,
                  std::uint64_t src_bit, std::uint64_t nbits) {
  const std::uint64_t src_bits = src.size() * std::uint64_t{8};
  const std::uint64_t dst_bits = dst.size() * std::uint64_t{8};
  // Leaves early also to keep the subtractions in the next step from wrapping; whatever does not
  // fit either span is then dropped silently.
  if (src_bit >= src_bits || dst_bit >= dst_bits) return;
  nbits = std::min({nbits, src_bits - src_bit, dst_bits - dst_bit});
  while (nbits > 0) {
    const auto chunk = static_cast<unsigned>(std::min<std::uint64_t>(nbits, 8));
    // The mask removes source bits beyond the requested count, which would otherwise be set in the
    // neighbouring destination bits.
    const unsigned v =
        byte_at_bit(src, src_bit / 8, static_cast<unsigned>(src_bit % 8)) & ((1u << chunk) - 1);
    const std::uint64_t k = dst_bit / 8;
    const unsigned shift = static_cast<unsigned>(dst_bit % 8);
    dst[k] |= static_cast<std::byte>((v << shift) & 0xff);
    // Carries the bits that did not fit. Eight ones at destination bit 6 put 0xC0 in the first
    // byte and 0x3F in the next.
    if (shift != 0 && (v >> (8 - shift)) != 0 && k + 1 < dst.size())
      dst[k + 1] |= static_cast<std::byte>(v >> (8 - shift));
    src_bit += chunk;
    dst_bit += chunk;
    nbits -= chunk;
  }
}

// Takes whole source bytes, so unused bits in the last one are merged as well; or_bits_from is the
// variant with an exact bit count. The byte 0x81 at shift 1 gives 0x02 and carries 0x01 into the
// next byte.
void or_bytes_at(std::span<std::byte> dst, std::span<const std::byte> src,
                 std::uint64_t bit_offset) {
  const std::uint64_t first = bit_offset / 8;
  const auto shift = static_cast<unsigned>(bit_offset % 8);
  for (std::size_t i = 0; i < src.size(); ++i) {
    const std::uint64_t k = first + i;
    if (k >= dst.size()) return;
    const auto v = static_cast<unsigned>(src[i]);
    dst[k] |= static_cast<std::byte>((v << shift) & 0xff);
    if (shift != 0 && k + 1 < dst.size()) dst[k + 1] |= static_cast<std::byte>(v >> (8 - shift));
  }
}

// Bool accepts only Bool arrays and is packed here, whereas other types are converted to the
// column's type first and then encoded in the requested byte order. Conversion and encoding
// failures are both reported as an unsupported type.
Result<std::vector<std::byte>, TsmError> tsm_encode_cell(bool big_endian, DataType type,
                                                         const ArrayData& data) {
  if (type == DataType::Bool) {
    if (data.kind() != record::ArrayKind::Bool) return Err(TsmError::unsupported_type(type));
    const std::vector<bool>& v = data.as<bool>();
    // The bytes start as zeros, so only true flags need writing and the spare bits of the last
    // byte stay 0.
    std::vector<std::byte> out(static_cast<std::size_t>(ceil_div8(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i]) out[i / 8] |= static_cast<std::byte>(1u << (i % 8));
    return out;
  }
  if (!element_bits(type)) return Err(TsmError::unsupported_type(type));
  auto converted = record::convert_array_data(data, type);
  if (!converted) return Err(TsmError::unsupported_type(type));
  auto encoded = ssm::encode_array_data(big_endian, *converted);
  if (!encoded) return Err(TsmError::unsupported_type(type));
  return std::move(encoded).value();
}

Result<std::vector<std::byte>, TsmError> default_cell_bytes(const tabledesc::ColumnDesc& col) {
  const std::optional<std::uint64_t> bits = element_bits(col.data_type);
  if (!bits) return Err(TsmError::unsupported_type(col.data_type));
  // A column without a fixed shape keeps the count 0 and gets an empty result.
  std::uint64_t count = 0;
  if (col.shape) {
    const auto c = checked_product(std::span<const std::int64_t>(*col.shape));
    if (!c) return Err(TsmError::cell_too_large(*col.shape));
    count = *c;
  }
  const auto total_bits = checked_mul(count, *bits);
  // Reached only with a shape present: without one the count is 0 and the product cannot overflow,
  // so the dereference holds.
  if (!total_bits) return Err(TsmError::cell_too_large(*col.shape));
  const std::uint64_t len = ceil_div8(*total_bits);
  // The shape alone decides the size, so a length that passed the overflow check can still exceed
  // what memory or std::vector allows; both cases become cell_too_large instead of an exception.
  // The bytes are value-initialised, so the default cell is all zeros.
  try {
    return std::vector<std::byte>(static_cast<std::size_t>(len));
  } catch (const std::bad_alloc&) {
    return Err(TsmError::cell_too_large(*col.shape));
  } catch (const std::length_error&) {
    return Err(TsmError::cell_too_large(*col.shape));
  }
}

}  // namespace tessaryl::tsm
