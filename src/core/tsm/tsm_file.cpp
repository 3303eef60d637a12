/*
 * Turns the big-endian header bytes of a tiled data manager into a TsmHeader, maps the tile files
 * its cubes name, and builds the headers and tile layouts of new columns. On the reading side
 * TsmCubeReader goes strictly forward: frame, then one cube per next(), then the tail;
 * parse_tsm_header drives it to the end, and TsmFile::open adds mappings and one geometry per
 * cube. On the writing side a layout function picks rows per tile and byte counts, a header
 * function fills a TsmHeader with its TsmHeaderExtras, and TsmHeaderStream produces the bytes. The
 * cube lists of header and extras run in parallel and must grow together.
 */
#include "core/tsm/tsm_file.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "core/base/checked.hpp"
#include "core/objstream/writer.hpp"
#include "core/tsm/header_stream.hpp"
#include "core/tsm/tsm_format.hpp"

namespace tessaryl::tsm {

namespace fs = std::filesystem;
using record::DataType;

namespace {

// Stands for a bit count too large for 64 bits, so that an overflowing bound turns into the
// largest bound instead of wrapping to a small one.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A count stored as uint32 before TiledStMan version 3 and as uint64 from it.
Result<std::uint64_t, TsmError> read_count(objstream::Reader& r, std::uint32_t version) {
  if (version >= 3) {
    TRY_ASSIGN(std::uint64_t n, r.read_u64());
    return n;
  }
  TRY_ASSIGN(std::uint32_t n, r.read_u32());
  return std::uint64_t{n};
}

// Skips an object of any type whole, by its length word.
Result<void, TsmError> skip_object(objstream::Reader& r) {
  const std::uint64_t at = r.position();
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object_start(false));
  // The length word covers 12 fixed bytes and the type name as well as the content. For "Record"
  // the head is 18 bytes, so a length of 30 leaves 12 to skip. A length below the head must fail
  // first, because the unsigned subtraction would wrap to a huge skip.
  const std::uint64_t head = 12 + h.type_name.size();
  if (h.length < head) return Err(TsmError::bad_object_length(h.type_name, at, h.length));
  TRY(r.skip(h.length - head));
  return ok;
}

// One hypercube entry: the cube, its version and its values record (a
// span of the reader's bytes).
struct CubeEntry {
  TsmCube cube;
  std::uint32_t version = 1;
  std::span<const std::byte> values;
};

// The fields have no tags, so the reads must stay in exactly this order. ndim is taken as stored
// and is not compared with the lengths of the two shapes here.
Result<CubeEntry, TsmError> read_cube(objstream::Reader& r) {
  CubeEntry e;
  TsmCube& c = e.cube;
  TRY_ASSIGN(e.version, r.read_u32());
  const std::uint64_t values_at = r.position();
  TRY(skip_object(r));  // the cube's values record
  // The record is kept undecoded, as the range between the positions before and after skipping it.
  // The span borrows the reader's bytes and is valid only as long as they are.
  e.values = r.data().subspan(static_cast<std::size_t>(values_at),
                              static_cast<std::size_t>(r.position() - values_at));
  TRY_ASSIGN(c.extensible, r.read_bool());
  TRY_ASSIGN(c.ndim, r.read_i32());
  TRY_ASSIGN(c.cube_shape, r.read_iposition());
  TRY_ASSIGN(c.tile_shape, r.read_iposition());
  TRY_ASSIGN(c.file_number, r.read_i32());
  // A version 1 cube stores its offset in 32 bits, any other version in 64. Reading the wrong
  // width would shift the start of the next cube.
  if (e.version == 1) {
    TRY_ASSIGN(std::uint32_t off, r.read_u32());
    c.offset = off;
  } else {
    TRY_ASSIGN(c.offset, r.read_u64());
  }
  return e;
}

// The inner "TiledStMan" object's content up to its hypercubes; their count.
Result<std::uint64_t, TsmError> read_tiled_stman(objstream::Reader& r, TsmHeader& h,
                                                 TsmHeaderExtras* x) {
  TRY_ASSIGN(objstream::ObjectHeader inner, r.read_object_start(false));
  if (inner.type_name != kTiledStMan)
    return Err(TsmError::unexpected_type(inner.type_name, kTiledStMan));
  h.version = inner.version;
  if (h.version >= 2) {
    // The table's byte-order flag decides instead.
    TRY_ASSIGN(const bool marker, r.read_bool());
    if (x) x->marker = marker;
  }
  TRY_ASSIGN(h.seq, r.read_u32());
  TRY_ASSIGN(h.nrow, read_count(r, h.version));

  TRY_ASSIGN(std::uint32_t ncol, r.read_u32());
  // Each column code takes 4 bytes, so the count is held against the remaining bytes before
  // reserve() allocates for it: with 10 bytes left, 2 columns pass and 3 fail. Dividing the
  // remainder avoids multiplying a count that has not been checked.
  if (r.remaining() / 4 < ncol) return Err(TsmError(r.truncated(std::uint64_t{ncol} * 4)));
  h.data_types.reserve(ncol);
  for (std::uint32_t i = 0; i < ncol; ++i) {
    TRY_ASSIGN(std::int32_t code, r.read_i32());
    TRY_ASSIGN(DataType t, DataType::from_i32(code));
    h.data_types.push_back(t);
  }
  TRY_ASSIGN(h.hypercolumn, r.read_string());
  TRY_ASSIGN(const std::uint32_t cache_size, r.read_u32());  // not used
  if (x) x->cache_size = cache_size;
  TRY_ASSIGN(h.ndim, r.read_i32());

  // Each entry takes at least one byte, so a huge count ends in truncation
  // after as many iterations as there are bytes; nothing is reserved.
  TRY_ASSIGN(std::uint64_t nfiles, read_count(r, h.version));
  for (std::uint64_t i = 0; i < nfiles; ++i) {
    // An absent entry is this one byte and nothing more. It goes into the extras' slots but not
    // into h.files, so the two lists are indexed differently: with slots absent, present, the
    // present one is files[0].
    TRY_ASSIGN(bool present, r.read_bool());
    if (!present) {
      if (x) x->slots.push_back({false, 0});
      continue;
    }
    TRY_ASSIGN(std::uint32_t file_version, r.read_u32());
    if (x) x->slots.push_back({true, file_version});
    TsmTileFile f;
    TRY_ASSIGN(f.number, r.read_u32());
    if (file_version <= 1) {
      TRY_ASSIGN(std::uint32_t len, r.read_u32());
      f.length = len;
    } else {
      TRY_ASSIGN(f.length, r.read_u64());
    }
    h.files.push_back(f);
  }

  // The cube count is the last field before the cubes, so the reader now stands at the first of
  // them.
  return read_count(r, h.version);
}

// What follows the hypercubes of a TiledShapeStMan.
Result<void, TsmError> read_shape_tail(objstream::Reader& r, TsmHeader& h) {
  TRY_ASSIGN(h.default_tile_shape, r.read_iposition());
  // This count says how many leading elements of the three blocks are in use. It is passed as the
  // limit to read_block, which returns fewer when a block itself is shorter, so equal lengths of
  // the maps are not assured here.
  TRY_ASSIGN(std::uint32_t used, r.read_u32());
  TRY_ASSIGN(h.row_map, read_block(r, used));
  TRY_ASSIGN(h.cube_map, read_block(r, used));
  TRY_ASSIGN(h.position_map, read_block(r, used));
  return ok;
}

}  // namespace

Result<TsmCubeReader, TsmError> TsmCubeReader::open(std::span<const std::byte> bytes,
                                                    TsmHeaderExtras* extras) {
  TsmCubeReader c(bytes);
  objstream::Reader& r = c.r_;
  TsmHeader& h = c.frame_;
  // Clears whatever the caller's object held, since the slots are appended to and would otherwise
  // pile up over two calls.
  if (extras) *extras = TsmHeaderExtras{};
  TRY_ASSIGN(objstream::ObjectHeader outer, r.read_object_start(true));
  if (extras) extras->outer_version = outer.version;
  if (outer.type_name != kTiledColumnStMan && outer.type_name != kTiledShapeStMan &&
      outer.type_name != kTiledCellStMan)
    return Err(TsmError::unexpected_type(outer.type_name, kTiledColumnStMan));
  h.type_name = std::move(outer.type_name);
  // Column and cell managers store their tile shape here, ahead of the inner object. A shape
  // manager has none at this place; its default tile shape follows the cubes and is read by
  // read_shape_tail.
  if (!h.is_shape()) {
    TRY_ASSIGN(h.tile_shape, r.read_iposition());
  }
  TRY_ASSIGN(c.ncubes_, read_tiled_stman(r, h, extras));
  return c;
}

Result<TsmCubeReader::Entry, TsmError> TsmCubeReader::next() {
  TRY_ASSIGN(CubeEntry e, read_cube(r_));
  // Counted only once the cube was read in full, so after a failed next() the count stays short
  // and read_tail refuses to go on.
  ++read_;
  return Entry{std::move(e.cube), e.version, e.values};
}

Result<void, TsmError> TsmCubeReader::read_tail(TsmHeader& h) {
  // The tail has no position of its own: it starts where the last cube ends. Reading it with cubes
  // still outstanding would take cube bytes for maps.
  if (read_ != ncubes_) return Err(TsmError::unexpected_type("inconsistent header", kTiledStMan));
  if (h.is_shape()) TRY(read_shape_tail(r_, h));
  return ok;
}

bool TsmHeader::is_shape() const { return type_name == kTiledShapeStMan; }
bool TsmHeader::is_cell() const { return type_name == kTiledCellStMan; }

Result<std::vector<std::uint32_t>, TsmError> read_block(objstream::Reader& r, std::uint32_t limit) {
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object_start(false));
  if (h.type_name != kBlockType) return Err(TsmError::unexpected_type(h.type_name, kBlockType));
  TRY_ASSIGN(std::uint32_t n, r.read_u32());
  // With n = 8 and a limit of 3, three elements are returned and 20 bytes skipped; with n = 2 and
  // the same limit, two are returned and none skipped. Only the elements taken are checked against
  // the remaining bytes here, the rest by the skip.
  const std::uint32_t take = std::min(n, limit);
  if (r.remaining() / 4 < take) return Err(TsmError(r.truncated(std::uint64_t{take} * 4)));
  std::vector<std::uint32_t> out;
  out.reserve(take);
  for (std::uint32_t i = 0; i < take; ++i) {
    TRY_ASSIGN(std::uint32_t v, r.read_u32());
    out.push_back(v);
  }
  // The unused tail of a longer block is passed over, so that the next
  // block is read from its own start.
  TRY(r.skip(std::uint64_t{n - take} * 4));
  return out;
}

Result<TsmHeader, TsmError> parse_tsm_header(std::span<const std::byte> bytes,
                                             TsmHeaderExtras* extras) {
  TRY_ASSIGN(TsmCubeReader cubes, TsmCubeReader::open(bytes, extras));
  TsmHeader h = cubes.frame();
  // Each entry takes several bytes, so a huge count ends in truncation
  // after as many iterations as there are bytes; nothing is reserved.
  for (std::uint64_t i = 0; i < cubes.count(); ++i) {
    TRY_ASSIGN(TsmCubeReader::Entry e, cubes.next());
    h.cubes.push_back(std::move(e.cube));
    // The values record is copied out of the input span, so the extras stay usable after the
    // header bytes are gone.
    if (extras) extras->cubes.push_back({e.version, {e.values.begin(), e.values.end()}});
  }
  TRY(cubes.read_tail(h));
  return h;
}

// --- Opening ------------------------------------------------------------------

Result<TsmFile, TsmError> TsmFile::open(const fs::path& dir, std::uint32_t seq, bool big_endian,
                                        bool with_extras) {
  TsmFile f;
  f.big_endian_ = big_endian;
  {
    // The header file's buffer lives only in this block. Header and extras hold their own copies
    // of what was parsed, so nothing refers to it afterwards.
    TRY_ASSIGN(datafile::Buffer head, datafile::Buffer::open(dir / header_file_name(seq)));
    if (with_extras) f.extras_.emplace();
    TRY_ASSIGN(f.header_, parse_tsm_header(head.bytes(), f.extras_ ? &*f.extras_ : nullptr));
  }
  f.cell_stman_ = f.header_.is_cell();
  const std::vector<TsmCube>& cubes = f.header_.cubes;

  // Tile-file numbers in the order cubes first name them, and those whose
  // cubes hold rows (their file must exist).
  std::map<std::int32_t, std::size_t> index_of;  // number -> index in files_
  // The set of files with rows is completed before any file is opened, because a file may be named
  // first by an empty cube and later by one that holds rows. In a cell manager the last axis is a
  // cell axis, so there holds_rows() tells whether that extent is above zero.
  std::set<std::int32_t> seen, with_rows;
  for (const TsmCube& c : cubes)
    if (c.file_number >= 0 && c.holds_rows()) with_rows.insert(c.file_number);
  for (const TsmCube& c : cubes) {
    // Each number is tried once, even when its file turns out to be missing. Cubes with a negative
    // number have no tile file and are passed over.
    if (c.file_number < 0 || !seen.insert(c.file_number).second) continue;
    const auto number = static_cast<std::uint32_t>(c.file_number);
    auto buf = datafile::Buffer::open_readable(dir / tile_file_name(seq, number));
    if (!buf) {
      // Only a file that does not exist can be passed over, and only if no cube naming it holds
      // rows. Any other failure, such as denied permission, fails the whole open.
      if (buf.error().sys().code == ENOENT && !with_rows.contains(c.file_number)) continue;
      return Err(TsmError(std::move(buf).error()));
    }
    // The index is the size before the push, so this line must stay ahead of the next one.
    index_of[c.file_number] = f.files_.size();
    f.files_.push_back({number, std::move(buf).value()});
  }

  // Every element of a readable cell takes at least one bit of its tile
  // file, and cells of different cubes lie apart: run lists never need more
  // elements than the mapped files have bits, in one cube or over all.
  const auto bits = [](std::uint64_t bytes) { return checked_mul(bytes, 8).value_or(kU64Max); };
  // The budget starts as the bits of all mapped files together, and each placeable multi-tile cube
  // uses up its cell's elements. With 1000 mapped bytes it is 8000; a cube whose cell has 3000
  // elements leaves 5000 for those after it.
  std::uint64_t budget = 0;
  for (const MappedTileFile& m : f.files_)
    budget = checked_add(budget, bits(m.buffer.size())).value_or(kU64Max);
  f.geoms_.reserve(cubes.size());
  for (const TsmCube& c : cubes) {
    // A cube whose file is not mapped keeps an empty index and a limit of 0 but still gets a
    // geometry. geoms_ therefore stays parallel to header_.cubes, and one index serves both.
    std::optional<std::size_t> index;
    std::uint64_t max_elements = 0;
    if (auto it = index_of.find(c.file_number); it != index_of.end()) {
      index = it->second;
      // A column manager's cube without rows is never placed into.
      if (f.cell_stman_ || c.holds_rows())
        max_elements = std::min(budget, bits(f.files_[it->second].buffer.size()));
    }
    CubeGeom g = cube_geometry(c, f.cell_stman_, index, max_elements);
    // The subtraction relies on cube_geometry marking a multi-tile cube unplaceable when its cell
    // exceeds max_elements, which is at most the budget. Without that the unsigned budget would
    // wrap and stop limiting later cubes.
    if (g.multi_tile && !g.unplaceable) budget -= g.cell_elements;
    // Set only by a cube with valid extents, so an empty value differs from 0, which means that
    // such cubes exist but their cells have no elements.
    if (g.place.extents_valid && (f.cell_stman_ || c.holds_rows()))
      f.largest_cell_ = std::max(f.largest_cell_.value_or(0), g.place.cell_elements);
    f.geoms_.push_back(std::move(g));
  }
  return f;
}

std::span<const std::byte> TsmFile::tile_file(std::int64_t number) const {
  // A negative number, such as the -1 of a cube without a tile file, matches nothing and gives the
  // empty span.
  for (const MappedTileFile& m : files_)
    if (number >= 0 && m.number == static_cast<std::uint64_t>(number)) return m.buffer.bytes();
  return {};
}

std::size_t TsmFile::cell_axes(const TsmCube& cube) const {
  // An empty shape has no row axis to take off; without this case size() - 1 would wrap to a huge
  // count.
  if (cell_stman_ || cube.cube_shape.empty()) return cube.cube_shape.size();
  return cube.cube_shape.size() - 1;
}

bool TsmFile::cube_cell_shape_is(std::size_t cube, std::span<const std::int64_t> shape) const {
  if (cube >= header_.cubes.size()) return false;
  const TsmCube& c = header_.cubes[cube];
  const std::size_t n = cell_axes(c);
  // The sizes are compared first, which also bounds the element comparison. In a column manager a
  // cube shape of 4, 64, 1000 matches the cell shape 4, 64, its row axis being left out.
  return n == shape.size() && std::equal(shape.begin(), shape.end(), c.cube_shape.begin());
}

void TsmFile::drop_pages() const {
  for (const MappedTileFile& m : files_) (void)m.buffer.drop_pages();
}

// --- Layout and header writer -----------------------------------------------------

Result<TileLayout, TsmError> tsm_layout(std::span<const std::int64_t> cell_shape, DataType type,
                                        std::uint64_t nrow) {
  const std::optional<std::uint64_t> bits = element_bits(type);
  if (!bits) return Err(TsmError::unsupported_type(type));
  const bool is_bool = type == DataType::Bool;
  // For Bool, whose element is one bit, this is 0; the Bool branches below count in bits and do
  // not use it.
  const std::uint64_t size = *bits / 8;
  const auto overflow = [&] { return TsmError::layout_overflow(cell_shape, nrow); };

  const std::optional<std::uint64_t> c = checked_product(cell_shape);
  if (!c) return Err(overflow());
  std::uint64_t cell_bytes = 0;
  if (is_bool) {
    cell_bytes = *c / 8 + (*c % 8 != 0);
  } else {
    const auto b = checked_mul(*c, size);
    if (!b) return Err(overflow());
    cell_bytes = *b;
  }
  TileLayout l;
  // A cell of 4 x 64 eight-byte elements has 2048 bytes, giving 524288 / 2048 = 256 rows per tile.
  // A cell larger than the target still gets a tile of one row, and a cell of no bytes is counted
  // as one byte to avoid dividing by zero.
  l.rows_per_tile =
      std::max<std::uint64_t>(kTileTargetBytes / std::max<std::uint64_t>(cell_bytes, 1), 1);
  // Rounds up from quotient and remainder, since adding to nrow first could overflow. At 256 rows
  // per tile, 1000 rows take 4 tiles, the last one partly filled but of full size.
  l.tiles = std::max<std::uint64_t>(nrow / l.rows_per_tile + (nrow % l.rows_per_tile != 0), 1);
  // Bool cells are packed bit to bit within a tile, and only the tile's end is rounded up to a
  // byte. A cell of 10 bits counts as 2 bytes when choosing 262144 rows per tile, yet the tile
  // takes 2621440 bits, or 327680 bytes, not 524288.
  if (is_bool) {
    const auto tile_bits = checked_mul(*c, l.rows_per_tile);
    if (!tile_bits) return Err(overflow());
    l.tile_bytes = *tile_bits / 8 + (*tile_bits % 8 != 0);
  } else {
    const auto j = checked_mul(cell_bytes, l.rows_per_tile);
    if (!j) return Err(overflow());
    l.tile_bytes = *j;
  }
  // TileLayout::file_length() multiplies these two without a check of its own, so the product is
  // tested before the layout is handed out.
  if (!checked_mul(l.tiles, l.tile_bytes)) return Err(overflow());
  return l;
}

namespace {

// The frame of a header this system writes: one column of `type`, the
// TiledStMan object of version 2 with the byte 0 for little-endian tile
// data, of version 1 (no byte) for big-endian; no tile files or hypercubes.
TsmHeader new_tsm_header(std::string_view type_name, bool big_endian, std::uint32_t seq,
                         std::string_view hypercolumn, DataType type, std::int32_t ndim) {
  TsmHeader h;
  h.type_name = std::string(type_name);
  h.version = big_endian ? 1 : 2;
  h.seq = seq;
  h.data_types = {type};
  h.hypercolumn = std::string(hypercolumn);
  h.ndim = ndim;
  return h;
}

}  // namespace

Result<void, TsmError> check_i32_field(std::string_view field, std::span<const std::int64_t> v) {
  for (std::int64_t x : v)
    if (x < 0 || static_cast<std::uint64_t>(x) > kMaxI32)
      return Err(TsmError::field_too_large(field, std::to_string(x)));
  return ok;
}

std::vector<std::byte> empty_values_record() {
  // Header bytes are big-endian whatever the byte order of the tile data, as TsmCubeReader expects
  // them.
  objstream::Writer w(/*little_endian=*/false);
  w.put_object_start("Record", 1);
  w.put_object_start("RecordDesc", 2);
  w.put_i32(0);  // no fields
  w.put_object_end();
  w.put_i32(1);  // record type
  w.put_object_end();
  return std::move(w).take();
}

// Adds to both cube lists at once, because write_tsm_header refuses a header whose lists differ in
// length.
void push_empty_cube(TsmHeader& h, TsmHeaderExtras& x) {
  h.cubes.push_back(TsmCube{false, 0, {}, {}, -1, 0});
  x.cubes.push_back({1, empty_values_record()});
}

// The cube shape keeps a zero extent while the tile shape raises it to one: shape 4, 0 with 10
// rows and 256 rows per tile gives cube 4, 0, 10 and tile 4, 1, 256.
TsmCube shape_cube(std::span<const std::int64_t> shape, std::uint64_t rows,
                   std::uint64_t rows_per_tile, std::uint32_t file_number) {
  TsmCube c;
  c.extensible = true;
  c.ndim = static_cast<std::int32_t>(shape.size() + 1);
  c.cube_shape.assign(shape.begin(), shape.end());
  c.cube_shape.push_back(static_cast<std::int64_t>(rows));
  c.tile_shape.assign(shape.begin(), shape.end());
  // A zero extent still needs a tile extent of one.
  for (std::int64_t& t : c.tile_shape) t = std::max<std::int64_t>(t, 1);
  c.tile_shape.push_back(
      static_cast<std::int64_t>(std::min<std::uint64_t>(rows_per_tile, kMaxI32)));
  c.file_number = static_cast<std::int32_t>(file_number);
  return c;
}

// There is no row axis, so ndim is the cell's own number of axes, one less than shape_cube gives
// for the same shape.
TsmCube cell_cube(std::span<const std::int64_t> shape, std::uint32_t file_number,
                  std::uint64_t offset) {
  TsmCube c;
  c.ndim = static_cast<std::int32_t>(shape.size());
  c.cube_shape.assign(shape.begin(), shape.end());
  c.tile_shape = c.cube_shape;
  for (std::int64_t& t : c.tile_shape) t = std::max<std::int64_t>(t, 1);
  c.file_number = static_cast<std::int32_t>(file_number);
  c.offset = offset;
  return c;
}

Result<std::vector<std::byte>, TsmError> write_tsm_header(const TsmHeader& h,
                                                          const TsmHeaderExtras& x) {
  // The loop below reads x.cubes at the index of h.cubes, so the lengths must agree. The three
  // maps describe the same row intervals and need equal lengths too.
  if (x.cubes.size() != h.cubes.size() || h.row_map.size() != h.cube_map.size() ||
      h.row_map.size() != h.position_map.size())
    return Err(TsmError::unexpected_type("inconsistent header", kTiledStMan));
  TRY_ASSIGN(TsmHeaderStream s, TsmHeaderStream::begin(h, x, h.cubes.size()));
  for (std::size_t i = 0; i < h.cubes.size(); ++i)
    TRY(s.add(h.cubes[i], x.cubes[i].version, x.cubes[i].values));
  TRY_ASSIGN(const auto patches, s.end(h));
  std::vector<TsmHeaderStream::Patch> rest;
  s.apply(patches, rest);
  return std::move(s).release();
}

// Each cell starts on a byte of its own, unlike the packed Bool rows of tsm_layout: three Bool
// cells of 10 elements take 2 bytes each, 6 in all. No rows give no tiles, where tsm_layout gives
// at least one.
Result<TileLayout, TsmError> tsm_cell_layout(std::span<const std::int64_t> cell_shape,
                                             DataType type, std::uint64_t nrow) {
  const std::optional<std::uint64_t> bits = element_bits(type);
  if (!bits) return Err(TsmError::unsupported_type(type));
  const auto overflow = [&] { return TsmError::layout_overflow(cell_shape, nrow); };
  const std::optional<std::uint64_t> c = checked_product(cell_shape);
  const std::optional<std::uint64_t> cell_bits = c ? checked_mul(*c, *bits) : std::nullopt;
  if (!cell_bits) return Err(overflow());
  TileLayout l;
  l.rows_per_tile = 1;
  l.tiles = nrow;
  l.tile_bytes = *cell_bits / 8 + (*cell_bits % 8 != 0);
  if (!checked_mul(l.tiles, l.tile_bytes)) return Err(overflow());
  return l;
}

Result<std::vector<std::byte>, TsmError> tsm_header(const TsmHeaderSpec& s) {
  const bool shape = s.type_name == kTiledShapeStMan;
  if (!shape && s.type_name != kTiledColumnStMan)
    return Err(TsmError::unexpected_type(s.type_name, kTiledColumnStMan));
  // The row count is the last element of the int32 cube shape.
  if (s.nrow > kMaxI32) return Err(TsmError::field_too_large("row count", std::to_string(s.nrow)));
  if (s.rows_per_tile > kMaxI32)
    return Err(TsmError::field_too_large("rows per tile", std::to_string(s.rows_per_tile)));
  const std::vector<std::int64_t>& tile = s.tile_shape ? *s.tile_shape : s.cell_shape;
  TRY(check_i32_field("cell shape element", s.cell_shape));
  TRY(check_i32_field("tile shape element", tile));
  // The row axis adds one to the dimensionality, so a cell with exactly the int32 limit of axes is
  // already too many.
  if (s.cell_shape.size() >= kMaxI32)
    return Err(
        TsmError::field_too_large("dimensionality", std::to_string(s.cell_shape.size() + 1)));

  const std::uint32_t file_number = shape ? kShapeTileFile : kColumnTileFile;
  TsmHeader h = new_tsm_header(s.type_name, s.big_endian, s.seq, s.hypercolumn, s.data_type,
                               static_cast<std::int32_t>(s.cell_shape.size() + 1));
  TsmHeaderExtras x;
  h.nrow = s.nrow;
  // A shape manager's data lies in tile file 1, so slot 0 is written as absent to put the file at
  // slot 1. Likewise the empty cube added below takes index 0 and makes the data cube number 1,
  // the number the row map uses.
  if (shape) x.slots.push_back({false, 0});  // slot 0 absent
  x.slots.push_back({true, 1});
  h.files.push_back({file_number, s.tile_file_length});
  if (shape) push_empty_cube(h, x);
  TsmCube c;
  c.extensible = true;
  c.ndim = h.ndim;
  c.cube_shape = s.cell_shape;
  c.cube_shape.push_back(static_cast<std::int64_t>(s.nrow));
  // The extents are taken over as given, zeros included, which shape_cube would raise to one.
  // is_tessaryl_layout compares against the unraised cell shape and depends on this.
  c.tile_shape = tile;
  c.tile_shape.push_back(static_cast<std::int64_t>(s.rows_per_tile));
  c.file_number = static_cast<std::int32_t>(file_number);
  // The tile shape of the data hypercube, as every writer of the format
  // records it in the header.
  if (shape)
    h.default_tile_shape = c.tile_shape;
  else
    h.tile_shape = c.tile_shape;
  h.cubes.push_back(std::move(c));
  x.cubes.push_back({1, empty_values_record()});
  // One interval covers all rows: for 1000 rows the maps are 999, 1 and 999. Without rows they
  // stay empty, since nrow - 1 would wrap.
  if (shape && s.nrow > 0) {
    const auto last = static_cast<std::uint32_t>(s.nrow - 1);
    h.row_map = {last};
    h.cube_map = {1};
    h.position_map = {last};
  }
  return write_tsm_header(h, x);
}

Result<TsmHeaderStream, TsmError> tsm_cell_header_begin(const TsmCellHeaderSpec& s) {
  if (s.nrow > kMaxI32) return Err(TsmError::field_too_large("row count", std::to_string(s.nrow)));
  TRY(check_i32_field("cell shape element", s.cell_shape));
  if (s.cell_shape.size() > kMaxI32)
    return Err(TsmError::field_too_large("dimensionality", std::to_string(s.cell_shape.size())));
  // Checking the full length here also covers every row's offset, as r x tile_bytes is smaller or
  // equal for each r below nrow; tsm_cell_header_cube multiplies unchecked on that ground.
  const std::optional<std::uint64_t> length = checked_mul(s.nrow, s.tile_bytes);
  if (!length) return Err(TsmError::layout_overflow(s.cell_shape, s.nrow));

  TsmHeader h = new_tsm_header(kTiledCellStMan, s.big_endian, s.seq, s.hypercolumn, s.data_type,
                               static_cast<std::int32_t>(s.cell_shape.size()));
  TsmHeaderExtras x;
  h.nrow = s.nrow;
  h.tile_shape = s.cell_shape;  // the default tile shape
  x.slots.push_back({true, 1});
  h.files.push_back({kColumnTileFile, *length});
  return TsmHeaderStream::begin(h, x, s.nrow);
}

// Requires r below s.nrow and a spec that tsm_cell_header_begin accepted.
TsmCube tsm_cell_header_cube(const TsmCellHeaderSpec& s, std::uint64_t r) {
  // Below the checked length; offsets beyond 32 bits take a cube of
  // version 2 (TsmHeaderStream::add).
  return TsmCube{false,        static_cast<std::int32_t>(s.cell_shape.size()), s.cell_shape,
                 s.cell_shape, static_cast<std::int32_t>(kColumnTileFile),     r * s.tile_bytes};
}

Result<std::vector<std::byte>, TsmError> tsm_cell_header(const TsmCellHeaderSpec& s) {
  TRY_ASSIGN(TsmHeaderStream out, tsm_cell_header_begin(s));
  // Built once and passed for every row, since the record is the same for each cube.
  const std::vector<std::byte> values = empty_values_record();
  for (std::uint64_t r = 0; r < s.nrow; ++r) TRY(out.add(tsm_cell_header_cube(s, r), 1, values));
  TsmHeader tail;
  TRY_ASSIGN(const auto patches, out.end(tail));
  std::vector<TsmHeaderStream::Patch> rest;
  out.apply(patches, rest);
  return std::move(out).release();
}

Result<GrownHeader, TsmError> tsm_grown_header(std::string_view type_name, bool big_endian,
                                               std::uint32_t seq, std::string_view hypercolumn,
                                               DataType type,
                                               std::span<const std::int64_t> cell_shape,
                                               std::uint64_t nrow) {
  // Layout and header come from the same row count, so the recorded file length matches the length
  // returned to the caller. A type name other than the column or shape manager's is rejected
  // later, by tsm_header.
  TRY_ASSIGN(TileLayout l, tsm_layout(cell_shape, type, nrow));
  TsmHeaderSpec spec;
  spec.type_name = std::string(type_name);
  spec.hypercolumn = std::string(hypercolumn);
  spec.cell_shape.assign(cell_shape.begin(), cell_shape.end());
  spec.nrow = nrow;
  spec.tile_file_length = l.file_length();
  spec.rows_per_tile = l.rows_per_tile;
  spec.seq = seq;
  spec.data_type = type;
  spec.big_endian = big_endian;
  GrownHeader g;
  TRY_ASSIGN(g.header, tsm_header(spec));
  g.tile_file_length = l.file_length();
  g.shape = type_name == kTiledShapeStMan;
  return g;
}

bool is_tessaryl_layout(const TsmHeader& h, DataType type,
                        std::span<const std::int64_t> cell_shape) {
  // The expected layout is worked out anew from the header's own row count and then compared field
  // by field. The tile file's recorded length is not part of the comparison.
  const auto layout = tsm_layout(cell_shape, type, h.nrow);
  if (!layout) return false;
  const bool shape = h.is_shape();
  const std::uint32_t file_number = shape ? kShapeTileFile : kColumnTileFile;
  if (h.files.size() != 1 || h.files[0].number != file_number) return false;
  if (h.cubes.size() != (shape ? 2u : 1u)) return false;
  // A shape manager without rows and with an empty row map skips these checks, matching
  // tsm_header, which writes no maps then.
  if (shape && (h.nrow > 0 || !h.row_map.empty())) {
    if (h.row_map.size() != 1 || h.cube_map.size() != 1 || h.position_map.size() != 1) return false;
    const auto last = static_cast<std::uint32_t>(h.nrow - 1);
    if (h.row_map[0] != last || h.cube_map[0] != 1 || h.position_map[0] != last) return false;
  }
  const TsmCube& c = h.cubes.back();
  if (c.file_number != static_cast<std::int32_t>(file_number) || c.offset != 0) return false;
  // One vector serves both comparisons, with only its last element exchanged. For 1000 rows of 4 x
  // 64 eight-byte elements the cube must be 4, 64, 1000 and the tile 4, 64, 256.
  std::vector<std::int64_t> want(cell_shape.begin(), cell_shape.end());
  want.push_back(static_cast<std::int64_t>(h.nrow));
  if (c.cube_shape != want) return false;
  want.back() = static_cast<std::int64_t>(layout->rows_per_tile);
  return c.tile_shape == want;
}

}  // namespace tessaryl::tsm
