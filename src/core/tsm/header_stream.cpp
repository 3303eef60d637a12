/*
 * Turns a header frame and its hypercubes into bytes piece by piece, and uses that to rewrite a
 * stored header to a descriptor. The stream has a fixed order: begin() makes the frame, pass() can
 * stand in for cubes already on disk, add() appends the rest up to the announced count, and end()
 * closes it. buf_ holds just the bytes not yet taken, so a file offset is taken_ plus an index
 * into buf_. write_edited_header() passes stored and new cubes through a callback into this
 * stream.
 */
#include "core/tsm/header_stream.hpp"

#include <string>

#include <cerrno>

#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/objstream/writer.hpp"
#include "core/tsm/tsm_format.hpp"

namespace tessaryl::tsm {

using record::DataType;

namespace {

// A count: uint32 before TiledStMan version 3, uint64 from it.
Result<void, TsmError> put_count(objstream::Writer& w, std::uint32_t version, std::uint64_t n,
                                 std::string_view field) {
  if (version >= 3) {
    w.put_u64(n);
    return ok;
  }
  // A count too large for the older 32-bit field is refused, since a shortened one would misstate
  // how many entries follow.
  if (n >= kU32Limit) return Err(TsmError::field_too_large(field, std::to_string(n)));
  w.put_u32(static_cast<std::uint32_t>(n));
  return ok;
}

TsmError inconsistent() { return TsmError::unexpected_type("inconsistent header", kTiledStMan); }

// The length word of the object that starts at `at` and ends at `end`, cut
// to 32 bits as every object's length word is.
TsmHeaderStream::Patch length_word(std::uint64_t at, std::uint64_t end) {
  TsmHeaderStream::Patch p;
  p.at = at;
  // The length includes the word itself: an object whose word is at 4 and that ends at 104 stores
  // 100.
  objstream::store<std::uint32_t>(p.bytes.data(), static_cast<std::uint32_t>(end - at), false);
  return p;
}

}  // namespace

Result<TsmHeaderStream, TsmError> TsmHeaderStream::begin(const TsmHeader& h,
                                                         const TsmHeaderExtras& x,
                                                         std::uint64_t ncubes) {
  // h.files has entries for present slots only, in slot order. The counts must agree, or the walk
  // with `next` below would run past h.files or leave entries out.
  std::size_t present = 0;
  for (const auto& s : x.slots) present += s.present ? 1 : 0;
  if (present != h.files.size()) return Err(inconsistent());

  TsmHeaderStream s;
  s.shape_ = h.is_shape();
  s.ncubes_ = ncubes;
  objstream::Writer w(/*little_endian=*/false);
  w.put_magic();
  w.put_object_start(h.type_name, x.outer_version);
  if (!s.shape_) {
    TRY(check_i32_field("tile shape element", h.tile_shape));
    w.put_iposition(h.tile_shape);
  }
  // Taken before the object is started, so it is the offset of the nested object's length word,
  // which end() needs for its patch.
  s.inner_at_ = w.size();
  w.put_object_start(kTiledStMan, h.version);
  if (h.version >= 2) w.put_bool(x.marker);
  w.put_u32(h.seq);
  TRY(put_count(w, h.version, h.nrow, "row count"));
  w.put_u32(static_cast<std::uint32_t>(h.data_types.size()));
  for (DataType t : h.data_types) w.put_i32(record::data_type_code(t));
  w.put_string(h.hypercolumn);
  w.put_u32(x.cache_size);
  w.put_i32(h.ndim);

  TRY(put_count(w, h.version, x.slots.size(), "tile-file count"));
  std::size_t next = 0;
  for (const auto& slot : x.slots) {
    w.put_bool(slot.present);
    if (!slot.present) continue;
    const TsmTileFile& f = h.files[next++];
    // Lengths beyond 32 bits take an entry of version 2, whose length is 64-bit.
    const std::uint32_t version =
        f.length >= kU32Limit ? std::max<std::uint32_t>(slot.version, 2) : slot.version;
    w.put_u32(version);
    w.put_u32(f.number);
    if (version <= 1)
      w.put_u32(static_cast<std::uint32_t>(f.length));
    else
      w.put_u64(f.length);
  }
  TRY(put_count(w, h.version, ncubes, "hypercube count"));
  s.buf_ = std::move(w).take();
  return s;
}

Result<void, TsmError> TsmHeaderStream::add(const TsmCube& c, std::uint32_t version,
                                            std::span<const std::byte> values) {
  // Every check comes before buf_ is moved into the Writer, so a refused cube leaves the stream as
  // it was.
  if (ended_ || added_ == ncubes_) return Err(inconsistent());
  TRY(check_i32_field("cube shape element", c.cube_shape));
  TRY(check_i32_field("tile shape element", c.tile_shape));
  // Offsets beyond 32 bits take a cube of version 2, whose offset is 64-bit.
  if (c.offset >= kU32Limit) version = 2;
  objstream::Writer w(std::move(buf_), /*little_endian=*/false);
  w.put_u32(version);
  w.put_bytes(values);
  w.put_bool(c.extensible);
  w.put_i32(c.ndim);
  w.put_iposition(c.cube_shape);
  w.put_iposition(c.tile_shape);
  w.put_i32(c.file_number);
  if (version == 1)
    w.put_u32(static_cast<std::uint32_t>(c.offset));
  else
    w.put_u64(c.offset);
  buf_ = std::move(w).take();
  ++added_;
  return ok;
}

Result<void, TsmError> TsmHeaderStream::pass(std::uint64_t cubes, std::uint64_t bytes) {
  // Allowed only while no cube is counted. With a frame of 200 bytes, pass(10, 5000) leaves taken_
  // at 5200 and added_ at 10, so a stream begun for 12 cubes still expects two add() calls.
  if (ended_ || added_ != 0 || cubes > ncubes_) return Err(inconsistent());
  take();
  taken_ += bytes;
  added_ = cubes;
  return ok;
}

Result<std::array<TsmHeaderStream::Patch, 2>, TsmError> TsmHeaderStream::end(const TsmHeader& h) {
  if (ended_ || added_ != ncubes_ || h.row_map.size() != h.cube_map.size() ||
      h.row_map.size() != h.position_map.size())
    return Err(inconsistent());
  // The nested object ends with the cubes. The default tile shape and row map that follow belong
  // to the outer object alone, so this must be read before they are appended.
  inner_end_ = size();
  if (shape_) {
    TRY(check_i32_field("tile shape element", h.default_tile_shape));
    objstream::Writer w(std::move(buf_), /*little_endian=*/false);
    w.put_iposition(h.default_tile_shape);
    w.put_u32(static_cast<std::uint32_t>(h.row_map.size()));
    for (const auto* map : {&h.row_map, &h.cube_map, &h.position_map}) {
      w.put_object_start(kBlockType, 1);
      w.put_u32(static_cast<std::uint32_t>(map->size()));
      w.put_nums<std::uint32_t>(map->size(), [&](std::size_t i) { return (*map)[i]; });
      w.put_object_end();
    }
    buf_ = std::move(w).take();
  }
  // Both enclosing objects were started by the Writer in begin(), which is gone, so their lengths
  // are set by patches instead of put_object_end().
  ended_ = true;
  // The outer object starts after the magic word.
  return std::array<Patch, 2>{length_word(4, size()), length_word(inner_at_, inner_end_)};
}

void TsmHeaderStream::apply(const std::array<Patch, 2>& patches, std::vector<Patch>& rest) {
  for (const Patch& p : patches) {
    // A word is patched in memory only if all four bytes are still pending; once taken_ has passed
    // its start, the caller must patch the file.
    if (p.at >= taken_ && p.at - taken_ + p.bytes.size() <= buf_.size()) {
      std::copy(p.bytes.begin(), p.bytes.end(),
                buf_.begin() + static_cast<std::ptrdiff_t>(p.at - taken_));
    } else {
      rest.push_back(p);
    }
  }
}

Result<void, SysError> write_edited_header(int fd, std::span<const std::byte> stored,
                                           const TsmHeader& h, const TsmHeaderExtras& x,
                                           std::uint64_t ncubes, const CubeEdit& edit,
                                           std::optional<TsmError>& failed) {
  // Header errors travel through `failed` with EINVAL as a carrier; a failed write returns its own
  // error and leaves `failed` untouched.
  const auto stop = [&](TsmError e) {
    failed = std::move(e);
    return SysError::from_errno(EINVAL);
  };
  auto reader = TsmCubeReader::open(stored);
  if (!reader) return Err(stop(reader.error()));
  auto begun = TsmHeaderStream::begin(h, x, ncubes);
  if (!begun) return Err(stop(begun.error()));
  TsmHeaderStream out = std::move(begun).value();
  const auto put = [&]() -> Result<void, SysError> {
    TRY(datafile::write_all(fd, out.pending()));
    out.take();
    return ok;
  };
  const std::uint64_t count = reader->count();
  const std::vector<std::byte> empty_values = empty_values_record();
  for (std::uint64_t i = 0; i < ncubes; ++i) {
    TsmCube c{false, 0, {}, {}, -1, 0};
    std::uint32_t version = 1;
    std::span<const std::byte> values = empty_values;
    if (i < count) {
      auto e = reader->next();
      if (!e) return Err(stop(e.error()));
      c = std::move(e->cube);
      version = e->version;
      values = e->values;
    }
    // The edit runs before add(), so an offset it moves beyond 32 bits still raises the cube's
    // version.
    edit(i, c);
    if (auto a = out.add(c, version, values); !a) return Err(stop(a.error()));
    if (out.pending().size() >= (std::size_t{1} << 20)) TRY(put());
  }
  auto patches = out.end(h);
  if (!patches) return Err(stop(patches.error()));
  std::vector<TsmHeaderStream::Patch> late;
  out.apply(*patches, late);
  // The remaining bytes must be written before the late patches, which overwrite words already in
  // the file. Those patches use absolute offsets, so the header has to start at offset 0 of `fd`.
  TRY(put());
  for (const auto& p : late) TRY(datafile::pwrite_full(fd, p.at, p.bytes));
  return ok;
}

}  // namespace tessaryl::tsm
