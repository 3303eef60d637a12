/*
 * Edits a tiled header in memory so that further rows get a place for their cells, and records how
 * long each tile file must be to hold them. Place picks the way by manager kind: growing the only
 * hypercube, mapping the rows to a hypercube of their shape, or filling one hypercube per row. The
 * row count has to be raised with set_nrow first, since place refuses rows beyond it. False means
 * the header cannot take the rows this way and an error mostly that a value does not fit; either
 * may come after part of the header has changed.
 */
#include "core/tsm/header_edit.hpp"

#include <algorithm>
#include <string>

#include "core/base/checked.hpp"
#include "core/tsm/tsm_format.hpp"

namespace tessaryl::tsm {

using record::DataType;

namespace {

// A row interval of the TiledShapeStMan maps: rows [first, last] lie at
// positions ..last_pos of `cube`.
struct Interval {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint32_t cube = 0;
  // Positions count back from the end: row r lies at last_pos - (last - r).
  std::uint64_t last_pos = 0;
};

}  // namespace

// Counts whole tiles, so a partly filled last tile takes its full size. Cube {10, 7} with tile {4,
// 7} has 3 x 1 tiles of 28 elements; at 1 bit each a tile rounds up to 4 bytes, 12 in all. No
// value is returned for mismatched dimensions, a negative cube extent, a tile extent below 1 or an
// overflow.
std::optional<std::uint64_t> cube_data_bytes(const TsmCube& c, DataType type) {
  const std::optional<std::uint64_t> bits = element_bits(type);
  if (!bits || c.cube_shape.size() != c.tile_shape.size()) return std::nullopt;
  std::uint64_t tiles = 1, tile_elements = 1;
  for (std::size_t k = 0; k < c.cube_shape.size(); ++k) {
    const std::int64_t e = c.cube_shape[k], t = c.tile_shape[k];
    if (e < 0 || t < 1) return std::nullopt;
    const auto u = static_cast<std::uint64_t>(e), tu = static_cast<std::uint64_t>(t);
    // Rounds up without adding to u first, which could overflow.
    const auto n = checked_mul(tiles, u / tu + (u % tu != 0));
    const auto m = checked_mul(tile_elements, tu);
    if (!n || !m) return std::nullopt;
    tiles = *n;
    tile_elements = *m;
  }
  const auto tile_bits = checked_mul(tile_elements, *bits);
  if (!tile_bits) return std::nullopt;
  return checked_mul(tiles, *tile_bits / 8 + (*tile_bits % 8 != 0));
}

bool every_row_placed(const TsmHeader& h) {
  if (h.nrow == 0) return true;
  if (h.is_cell()) {
    if (h.cubes.size() < h.nrow) return false;
    for (std::uint64_t r = 0; r < h.nrow; ++r)
      if (h.cubes[r].cube_shape.empty()) return false;
    return true;
  }
  // Only entries present in all three maps count, and the last of them must reach the final row.
  const std::size_t m = std::min({h.row_map.size(), h.cube_map.size(), h.position_map.size()});
  if (m == 0 || h.row_map[m - 1] < h.nrow - 1) return false;
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (h.row_map[i] < first || h.cube_map[i] >= h.cubes.size()) return false;
    const TsmCube& c = h.cubes[h.cube_map[i]];
    // The position belongs to the interval's last row, so it must be at least the number of rows
    // before that one. Rows 5 to 9 ending at position 3 would put row 5 at -1.
    if (!c.holds_rows() || h.row_map[i] - first > h.position_map[i]) return false;
    first = std::uint64_t{h.row_map[i]} + 1;
  }
  return true;
}

void HeaderEdit::set_nrow(std::uint64_t n) {
  if (h_.is_cell()) {
    // One hypercube per row: rows added get an empty one, rows removed
    // from the end lose theirs.
    while (h_.cubes.size() < n) push_empty_cube(h_, x_);
  }
  h_.nrow = n;
}

// Lengths only grow. The edit's own table and the header's file entry are raised together so that
// they agree.
void HeaderEdit::need(std::uint32_t number, std::uint64_t end) {
  std::uint64_t& l = lengths_[number];
  l = std::max(l, end);
  for (TsmTileFile& f : h_.files)
    if (f.number == number) f.length = std::max(f.length, end);
}

std::uint32_t HeaderEdit::add_file() {
  // With 2 slots the new file is number 2, unless a file or cube already uses, say, 4; then it is
  // 5.
  std::uint32_t number = static_cast<std::uint32_t>(x_.slots.size());
  // Slot k holds file k in every header written so; a number taken
  // elsewhere moves the new file past the largest.
  for (const TsmTileFile& f : h_.files) number = std::max(number, f.number + 1);
  for (const TsmCube& c : h_.cubes)
    if (c.file_number >= 0) number = std::max(number, static_cast<std::uint32_t>(c.file_number) + 1);
  x_.slots.push_back({true, 1});
  h_.files.push_back({number, 0});
  // Creates the entry with length 0, so the new file is listed even before any bytes are needed.
  lengths_[number];
  return number;
}

// Adds rows to the last axis of a cube and raises its file's length to match. A cube without a
// tile file cannot grow.
Result<bool, TsmError> HeaderEdit::extend(std::size_t ci, std::uint64_t count) {
  TsmCube& c = h_.cubes[ci];
  if (c.file_number < 0) return false;
  const auto rows = checked_add(static_cast<std::uint64_t>(c.cube_shape.back()), count);
  if (!rows || *rows > kMaxI32)
    return Err(TsmError::field_too_large("row count", std::to_string(rows.value_or(0))));
  // Set before the size is computed, because cube_data_bytes reads the extent from the cube.
  c.cube_shape.back() = static_cast<std::int64_t>(*rows);
  const std::optional<std::uint64_t> bytes = cube_data_bytes(c, type_);
  const auto end = bytes ? checked_add(c.offset, *bytes) : std::nullopt;
  if (!end) return false;
  need(static_cast<std::uint32_t>(c.file_number), *end);
  return true;
}

Result<bool, TsmError> HeaderEdit::place(std::uint64_t first, std::uint64_t count,
                                         std::span<const std::int64_t> shape) {
  if (count == 0) return true;
  const auto end = checked_add(first, count);
  if (!end || *end > h_.nrow) return false;
  if (h_.is_shape()) return place_shape(first, count, shape);
  if (h_.is_cell()) return place_cells(first, count, shape);
  // TiledColumnStMan: rows appended at the end of its one hypercube.
  if (h_.cubes.size() != 1) return false;
  // The cell shape must match exactly and the new rows must start where the cube ends: with 5 rows
  // held, only first == 5 is accepted.
  const TsmCube& c = h_.cubes[0];
  if (c.cube_shape.size() != shape.size() + 1 || c.tile_shape.size() != c.cube_shape.size() ||
      !std::equal(shape.begin(), shape.end(), c.cube_shape.begin()) ||
      static_cast<std::uint64_t>(std::max<std::int64_t>(c.cube_shape.back(), 0)) != first)
    return false;
  return extend(0, count);
}

Result<bool, TsmError> HeaderEdit::place_shape(std::uint64_t first, std::uint64_t count,
                                               std::span<const std::int64_t> shape) {
  // A cube grows at its end, where another cube in the same file could have its tiles, so only a
  // cube alone in its file is extended.
  const auto shares_file = [&](std::size_t ci) {
    for (std::size_t k = 0; k < h_.cubes.size(); ++k)
      if (k != ci && h_.cubes[k].file_number == h_.cubes[ci].file_number) return true;
    return false;
  };
  std::optional<std::size_t> cube;
  // Searches from the newest cube back, so the latest one that fits is used.
  for (std::size_t k = h_.cubes.size(); k-- > 0;) {
    const TsmCube& c = h_.cubes[k];
    if (c.extensible && c.file_number >= 0 && c.cube_shape.size() == shape.size() + 1 &&
        c.tile_shape.size() == c.cube_shape.size() && c.ndim == static_cast<std::int32_t>(c.cube_shape.size()) &&
        std::equal(shape.begin(), shape.end(), c.cube_shape.begin()) &&
        std::all_of(c.tile_shape.begin(), c.tile_shape.end(), [](std::int64_t t) { return t >= 1; }) &&
        !shares_file(k)) {
      cube = k;
      break;
    }
  }
  std::uint64_t pos = 0;
  if (cube) {
    // The rows held before growing give the first new position: with 5 held and 3 added, the new
    // rows take 5 to 7. It has to be read before extend changes the extent.
    pos = static_cast<std::uint64_t>(std::max<std::int64_t>(h_.cubes[*cube].cube_shape.back(), 0));
    TRY_ASSIGN(const bool grown, extend(*cube, count));
    if (!grown) return false;
  } else {
    // A hypercube of its own, in a tile file of its own, of whole cells.
    TRY(check_i32_field("cell shape element", shape));
    TRY_ASSIGN(const TileLayout layout, tsm_layout(shape, type_, count));
    TsmCube c = shape_cube(shape, 0, layout.rows_per_tile, add_file());
    // The empty hypercube 0 that rows without cells are mapped to.
    if (h_.cubes.empty()) push_empty_cube(h_, x_);
    h_.cubes.push_back(std::move(c));
    // The extra records gain an entry along with the header's cube list.
    x_.cubes.push_back({1, empty_values_record()});
    cube = h_.cubes.size() - 1;
    if (h_.default_tile_shape.empty()) h_.default_tile_shape = h_.cubes.back().tile_shape;
    TRY_ASSIGN(const bool grown, extend(*cube, count));
    if (!grown) return false;
  }
  if (*cube >= kU32Limit) return false;
  return map_rows(first, first + count - 1, static_cast<std::uint32_t>(*cube), pos + count - 1);
}

// Maps rows a to b to `cube`, ending at last_pos. The maps are unpacked into intervals, the range
// is cut out of them, the new interval is put in, and neighbours that continue each other are
// joined before writing back.
Result<bool, TsmError> HeaderEdit::map_rows(std::uint64_t a, std::uint64_t b, std::uint32_t cube,
                                            std::uint64_t last_pos) {
  if (b >= kU32Limit || last_pos >= kU32Limit)
    return Err(TsmError::field_too_large("row", std::to_string(std::max(b, last_pos))));
  std::vector<Interval> in;
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < h_.row_map.size(); ++i) {
    if (h_.row_map[i] < first) return false;  // a map out of order is not edited
    in.push_back({first, h_.row_map[i], h_.cube_map[i], h_.position_map[i]});
    first = std::uint64_t{h_.row_map[i]} + 1;
  }
  std::vector<Interval> out;
  for (const Interval& iv : in) {
    if (iv.last < a || iv.first > b) {
      out.push_back(iv);
      continue;
    }
    if (iv.first < a) {
      // Rows of the old interval from a on. Cutting rows 0 to 9 (last position 9) at a = 4 gives 9
      // - 3 = 6, so the head 0 to 3 ends at position 3.
      const std::uint64_t behind = iv.last - (a - 1);
      Interval head{iv.first, a - 1, iv.cube, 0};
      if (iv.last_pos >= behind)
        head.last_pos = iv.last_pos - behind;
      else
        head.cube = 0;  // rows that had no position hold no array still
      if (head.cube == 0) head.last_pos = head.last - head.first;
      out.push_back(head);
    }
    // The tail keeps its last row and so its last_pos; in cube 0 the position is recomputed on
    // writing.
    if (iv.last > b) out.push_back({b + 1, iv.last, iv.cube, iv.last_pos});
  }
  const std::uint64_t mapped = out.empty() ? 0 : out.back().last + 1;
  if (in.empty() || mapped < a) {
    // Rows before these that no interval covers lie in hypercube 0.
    const std::uint64_t from = out.empty() ? 0 : mapped;
    // If row 4 is the last one mapped and a is 8, rows 5 to 7 go to cube 0, ending at position 2.
    if (from < a) out.push_back({from, a - 1, 0, a - 1 - from});
  }
  out.push_back({a, b, cube, last_pos});
  // The new interval was appended after any tail behind it, and the joining below needs row order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Interval& l, const Interval& r) { return l.first < r.first; });
  std::vector<Interval> merged;
  for (const Interval& iv : out) {
    if (!merged.empty()) {
      Interval& p = merged.back();
      const std::uint64_t len = iv.last - iv.first;
      // Rows must follow on and so must positions: 0 to 4 ending at 4 and 5 to 7 ending at 7 in
      // one cube become 0 to 7. In cube 0 positions carry no data, so only the rows count.
      const bool joins = p.last + 1 == iv.first && p.cube == iv.cube &&
                         (iv.cube == 0 || (iv.last_pos >= len && iv.last_pos - len == p.last_pos + 1));
      if (joins) {
        p.last = iv.last;
        p.last_pos = iv.cube == 0 ? p.last - p.first : iv.last_pos;
        continue;
      }
    }
    merged.push_back(iv);
  }
  // All refusals come earlier, so a failed call leaves the three maps as they were.
  h_.row_map.clear();
  h_.cube_map.clear();
  h_.position_map.clear();
  for (const Interval& iv : merged) {
    h_.row_map.push_back(static_cast<std::uint32_t>(iv.last));
    h_.cube_map.push_back(iv.cube);
    // Positions in the empty cube 0 count from its interval's first row.
    h_.position_map.push_back(
        static_cast<std::uint32_t>(iv.cube == 0 ? iv.last - iv.first : iv.last_pos));
  }
  return true;
}

Result<bool, TsmError> HeaderEdit::place_cells(std::uint64_t first, std::uint64_t count,
                                               std::span<const std::int64_t> shape) {
  TRY(check_i32_field("cell shape element", shape));
  // The layout of a single row gives the bytes by which successive cells are spaced.
  TRY_ASSIGN(const TileLayout one, tsm_cell_layout(shape, type_, 1));
  if (h_.cubes.size() < first + count) return false;
  // The tile file of the cubes before, else the first file, else a new one.
  std::optional<std::uint32_t> number;
  // The last cube that has a file decides.
  for (const TsmCube& c : h_.cubes)
    if (c.file_number >= 0) number = static_cast<std::uint32_t>(c.file_number);
  if (!number && !h_.files.empty()) number = h_.files.front().number;
  if (!number) number = add_file();
  std::uint64_t end = 0;
  for (const TsmTileFile& f : h_.files)
    if (f.number == *number) end = f.length;
  // The free space starts after both the recorded length and the end of every cube in this file,
  // so new cells overlap none of them.
  for (const TsmCube& c : h_.cubes) {
    if (c.file_number != static_cast<std::int64_t>(*number)) continue;
    const auto bytes = cube_data_bytes(c, type_);
    const auto e = bytes ? checked_add(c.offset, *bytes) : std::nullopt;
    if (!e) return false;
    end = std::max(end, *e);
  }
  for (std::uint64_t r = first; r < first + count; ++r) {
    // A row that already has a cell is not given another.
    if (!h_.cubes[r].cube_shape.empty()) return false;
    h_.cubes[r] = cell_cube(shape, *number, end);
    // Cells lie one after another: from end 100 with 40 bytes each, three rows get offsets 100,
    // 140 and 180, and the file must reach 220.
    const auto next = checked_add(end, one.tile_bytes);
    if (!next) return false;
    end = *next;
  }
  need(*number, end);
  return true;
}

}  // namespace tessaryl::tsm
