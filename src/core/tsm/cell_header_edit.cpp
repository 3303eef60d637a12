#include "core/tsm/cell_header_edit.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/base/checked.hpp"
#include "core/datafile/buffer.hpp"
#include "core/tsm/header_edit.hpp"
#include "core/tsm/header_stream.hpp"
#include "core/tsm/tsm_format.hpp"

namespace tessaryl::tsm {

namespace fs = std::filesystem;
using record::DataType;

namespace {

// More distinct tile files than this among the hypercubes: left to the
// whole-header route.
constexpr std::size_t kMaxFiles = 256;

std::uint64_t ceil_div8(std::uint64_t bits) { return bits / 8 + (bits % 8 != 0); }

// Where the stored hypercube `c` of a row places a cell of `shape` (file
// order) of `bits`-bit elements, as TsmFile::cell_place places it and the
// in-place patch accepts it: one run of bytes (the cube is its one tile)
// holding the cell's element count, or no bytes for a cell of no elements of
// exactly the cube's shape. None otherwise (tiles smaller than the cell
// included).
std::optional<CellSpot> stored_spot(std::uint64_t row, const TsmCube& c,
                                    std::span<const std::int64_t> shape, std::uint64_t bits) {
  const std::vector<std::int64_t>& cs = c.cube_shape;
  const std::vector<std::int64_t>& ts = c.tile_shape;
  const std::size_t dim = cs.size();
  if (c.ndim <= 0 || static_cast<std::uint64_t>(c.ndim) != dim || ts.size() != dim ||
      std::any_of(ts.begin(), ts.end(), [](std::int64_t v) { return v < 1; }) ||
      std::any_of(cs.begin(), cs.end(), [](std::int64_t v) { return v < 0; }))
    return std::nullopt;
  const auto w = checked_product(std::span<const std::int64_t>(cs));
  const auto tile_elements = checked_product(std::span<const std::int64_t>(ts));
  if (!w || !tile_elements || !checked_mul(*tile_elements, bits)) return std::nullopt;
  CellSpot s;
  s.row = row;
  s.offset = c.offset;
  s.file = c.file_number;
  if (cs != ts) {
    // Tiles other than the cell: only a cell of no elements, which no tile
    // covers, is placed here.
    if (*w != 0 || !std::equal(shape.begin(), shape.end(), cs.begin(), cs.end()))
      return std::nullopt;
    return s;
  }
  const auto cell = checked_product(shape);
  const auto cell_bits = checked_mul(*w, bits);
  if (!cell || *cell != *w || !cell_bits || c.file_number < 0) return std::nullopt;
  s.elements = *w;
  s.length = ceil_div8(*cell_bits);
  if (!checked_add(s.offset, s.length)) return std::nullopt;
  return s;
}

}  // namespace

std::optional<CellHeaderEdit> CellHeaderEdit::plan(const fs::path& dir, std::uint32_t seq,
                                                   std::span<const std::byte> bytes, DataType type,
                                                   std::uint64_t nrow,
                                                   std::span<const CellRows> rows) {
  const std::optional<std::uint64_t> bits = element_bits(type);
  if (!bits) return std::nullopt;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto end = checked_add(rows[r].first, rows[r].count);
    if (rows[r].count == 0 || !end || *end > nrow ||
        (r > 0 && rows[r - 1].first + rows[r - 1].count > rows[r].first))
      return std::nullopt;
  }
  CellHeaderEdit e;
  e.bytes_ = bytes;
  auto reader = TsmCubeReader::open(bytes, &e.extras_);
  if (!reader) return std::nullopt;
  e.frame_ = reader->frame();
  TsmHeader& h = e.frame_;
  e.ncubes_ = reader->count();
  if (!h.is_cell() || h.nrow != nrow || h.data_types.size() != 1 || h.data_types[0] != type ||
      e.ncubes_ < nrow)
    return std::nullopt;

  // One pass over the stored hypercubes: the tile files they name (whether
  // a cube of each holds rows), the end of each one's data, and the cells of
  // the listed rows.
  std::map<std::uint32_t, bool> numbers;
  std::map<std::uint32_t, std::uint64_t> ends;
  std::set<std::uint32_t> unsized;
  std::optional<std::uint32_t> last_number;
  std::vector<std::size_t> pending;  // spots of rows that get a hypercube
  std::size_t r = 0;
  for (std::uint64_t i = 0; i < e.ncubes_; ++i) {
    auto entry = reader->next();
    if (!entry) return std::nullopt;
    const TsmCube& c = entry->cube;
    // The edited header must hold every field again.
    if (!check_i32_field("cube shape element", c.cube_shape) ||
        !check_i32_field("tile shape element", c.tile_shape))
      return std::nullopt;
    if (c.file_number >= 0) {
      const auto n = static_cast<std::uint32_t>(c.file_number);
      last_number = n;
      bool& rows_in = numbers[n];
      rows_in = rows_in || c.holds_rows();
      if (numbers.size() > kMaxFiles) return std::nullopt;
      const auto data = cube_data_bytes(c, type);
      const auto end = data ? checked_add(c.offset, *data) : std::nullopt;
      if (end)
        ends[n] = std::max(ends[n], *end);
      else
        unsized.insert(n);
    }
    while (r < rows.size() && rows[r].first + rows[r].count <= i) ++r;
    if (r == rows.size() || i < rows[r].first) continue;
    if (c.cube_shape.empty()) {
      if (!e.added_.empty() && e.added_.back().rows == r &&
          e.added_.back().first + e.added_.back().count == i)
        ++e.added_.back().count;
      else
        e.added_.push_back({i, 1, r, 0, 0});
      pending.push_back(e.spots_.size());
      e.spots_.push_back({i, 0, 0, 0, -1});
      continue;
    }
    auto spot = stored_spot(i, c, rows[r].shape, *bits);
    if (!spot) return std::nullopt;
    e.spots_.push_back(*spot);
  }
  TsmHeader tail;
  if (!reader->read_tail(tail)) return std::nullopt;
  if (!last_number && e.added_.empty()) return std::nullopt;

  // The tile files as opening the manager maps them: one that cannot be
  // opened is left to that route, unless it is missing and holds no rows.
  std::map<std::int32_t, std::uint64_t> sizes;
  for (const auto& [number, rows_in] : numbers) {
    auto buf = datafile::Buffer::open_readable(dir / tile_file_name(seq, number));
    if (!buf) {
      if (buf.error().sys().code != ENOENT || rows_in) return std::nullopt;
      continue;
    }
    sizes[static_cast<std::int32_t>(number)] = buf->size();
  }

  if (!e.added_.empty()) {
    // The tile file of the cubes before, else the first file, else a new one.
    std::optional<std::uint32_t> number = last_number;
    if (!number && !h.files.empty()) number = h.files.front().number;
    if (!number) {
      auto n = static_cast<std::uint32_t>(e.extras_.slots.size());
      for (const TsmTileFile& f : h.files) n = std::max(n, f.number + 1);
      e.extras_.slots.push_back({true, 1});
      h.files.push_back({n, 0});
      number = n;
    }
    if (unsized.contains(*number)) return std::nullopt;
    std::uint64_t at = 0;
    for (const TsmTileFile& f : h.files)
      if (f.number == *number) at = f.length;
    at = std::max(at, ends[*number]);
    std::size_t k = 0;
    for (Added& a : e.added_) {
      const std::vector<std::int64_t>& shape = rows[a.rows].shape;
      if (!check_i32_field("cell shape element", shape)) return std::nullopt;
      auto one = tsm_cell_layout(shape, type, 1);
      if (!one) return std::nullopt;
      a.offset = at;
      a.step = one->tile_bytes;
      const auto run = checked_mul(a.count, a.step);
      const auto next = run ? checked_add(at, *run) : std::nullopt;
      if (!next) return std::nullopt;
      // Cells of no elements get tiles of extent one and no bytes.
      const std::uint64_t elements = checked_product(std::span<const std::int64_t>(shape)).value();
      for (std::uint64_t j = 0; j < a.count; ++j) {
        CellSpot& s = e.spots_[pending[k++]];
        s.offset = at + j * a.step;
        s.file = static_cast<std::int32_t>(*number);
        if (elements != 0) {
          s.elements = elements;
          s.length = a.step;
        }
      }
      at = *next;
    }
    e.number_ = *number;
    e.lengths_[*number] = at;
    for (TsmTileFile& f : h.files)
      if (f.number == *number) f.length = std::max(f.length, at);
    std::uint64_t& size = sizes[static_cast<std::int32_t>(*number)];
    size = std::max(size, at);
    e.shapes_.reserve(rows.size());
    for (const CellRows& c : rows) e.shapes_.push_back(c.shape);
  }

  // Every cell inside its tile file (a cell of no elements: its offset).
  for (const CellSpot& s : e.spots_) {
    const auto size = sizes.find(s.file);
    const std::uint64_t have = size == sizes.end() ? 0 : size->second;
    if (s.offset + s.length > have) return std::nullopt;
  }
  if (!TsmHeaderStream::begin(h, e.extras_, e.ncubes_)) return std::nullopt;
  return e;
}

Result<void, SysError> CellHeaderEdit::write(int fd, std::optional<TsmError>& failed) const {
  std::size_t a = 0;
  const CubeEdit place = [&](std::uint64_t i, TsmCube& c) {
    while (a < added_.size() && added_[a].first + added_[a].count <= i) ++a;
    if (a == added_.size() || i < added_[a].first) return;
    const Added& run = added_[a];
    c = cell_cube(shapes_[run.rows], number_, run.offset + (i - run.first) * run.step);
  };
  return write_edited_header(fd, bytes_, frame_, extras_, ncubes_, place, failed);
}

}  // namespace tessaryl::tsm
