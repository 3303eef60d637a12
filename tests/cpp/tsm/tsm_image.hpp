// Tiled header files built field by field from the format rules, for tests of
// the reader: every field of every TiledStMan version is settable, and a few
// knobs break the file on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/objstream/byte_order.hpp"
#include "core/objstream/writer.hpp"
#include "core/record/data_type.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::tsm::image {

// With present false only the flag byte is written; version, number and length are then left out
// of the image.
struct FileEntry {
  bool present = true;
  std::uint32_t version = 1;  // 1: uint32 length, 2: uint64
  std::uint32_t number = 0;
  // Version 0 or 1 keeps just the low 32 bits of this.
  std::uint64_t length = 0;
};

// Only version 1 gives a 32-bit offset; version 0 gets 64 bits, unlike a FileEntry, where 0 and 1
// share the narrow form.
struct CubeEntry {
  std::uint32_t version = 1;  // 1: uint32 offset, else uint64
  std::string record_type = "Record";
  // When set, the record is this word, the type name and version 1, with no content behind them,
  // so the word need not match what follows.
  std::optional<std::uint32_t> record_length{};  // overrides the values record's length word
  bool extensible = true;
  // Zero is written as given; any negative value takes the length of cube.
  std::int32_t ndim = -1;  // -1: the cube shape's length
  std::vector<std::int64_t> cube;
  std::vector<std::int64_t> tile;
  std::int32_t file = 0;
  std::uint64_t offset = 0;
  std::uint32_t ipos_version = 1;  // of the two shapes
};

struct HeaderImage {
  std::string type = "TiledColumnStMan";
  std::vector<std::int64_t> outer_tile_shape;  // column and cell managers
  std::string inner_type = "TiledStMan";
  std::uint32_t version = 2;
  // Written from version 2 on. It is only a flag in the header, whose own numbers stay big-endian
  // either way.
  bool be_marker = false;
  std::uint32_t seq = 0;
  std::uint64_t nrow = 0;
  std::vector<std::int32_t> types = {record::DataType::Double};
  std::string hypercolumn = "Hyper";
  std::int32_t ndim = 2;
  std::vector<FileEntry> files;
  std::vector<CubeEntry> cubes;
  // TiledShapeStMan only.
  std::vector<std::int64_t> default_tile;
  // Written as it stands, independent of the map lengths, so a test can make them disagree.
  std::uint32_t used = 0;
  std::vector<std::uint32_t> row_map, cube_map, pos_map;
  std::string block_type = "Block";
  // Count words written instead of the lists' sizes.
  std::optional<std::uint64_t> file_count{}, cube_count{};
  // An override changes the count word alone: file_count = 5 with two files writes 5 and then two
  // entries. block_count applies to all three maps.
  std::optional<std::uint32_t> type_count{}, block_count{};

  bool shape() const { return type == "TiledShapeStMan"; }

  // Nests the inner manager's object in the outer one. The position of each field is the format,
  // so the order of the calls must not change.
  std::vector<std::byte> bytes() const {
    objstream::Writer w(/*little_endian=*/false);
    w.put_magic();
    w.put_object_start(type, 1);
    // The shape manager has no tile shape in front; its default_tile follows the inner object
    // instead.
    if (!shape()) put_ipos(w, outer_tile_shape, 1);
    w.put_object_start(inner_type, version);
    if (version >= 2) w.put_bool(be_marker);
    w.put_u32(seq);
    put_count(w, nrow);
    w.put_u32(type_count.value_or(static_cast<std::uint32_t>(types.size())));
    for (std::int32_t t : types) w.put_i32(t);
    w.put_string(hypercolumn);
    w.put_u32(0);
    w.put_i32(ndim);
    put_count(w, file_count.value_or(files.size()));
    for (const FileEntry& f : files) {
      w.put_bool(f.present);
      // An absent file still counts in files.size(), so the flag must be written before skipping.
      if (!f.present) continue;
      w.put_u32(f.version);
      w.put_u32(f.number);
      if (f.version <= 1)
        w.put_u32(static_cast<std::uint32_t>(f.length));
      else
        w.put_u64(f.length);
    }
    put_count(w, cube_count.value_or(cubes.size()));
    for (const CubeEntry& c : cubes) {
      w.put_u32(c.version);
      if (c.record_length) {
        w.put_u32(*c.record_length);
        w.put_string(c.record_type);
        w.put_u32(1);
      } else {
        w.put_object_start(c.record_type, 1);
        w.put_string("skipped whole");  // content the reader must not look at
        w.put_object_end();
      }
      w.put_bool(c.extensible);
      w.put_i32(c.ndim >= 0 ? c.ndim : static_cast<std::int32_t>(c.cube.size()));
      put_ipos(w, c.cube, c.ipos_version);
      put_ipos(w, c.tile, c.ipos_version);
      w.put_i32(c.file);
      if (c.version == 1)
        w.put_u32(static_cast<std::uint32_t>(c.offset));
      else
        w.put_u64(c.offset);
    }
    // Closed before the shape fields, which belong to the outer object.
    w.put_object_end();
    if (shape()) {
      put_ipos(w, default_tile, 1);
      w.put_u32(used);
      for (const auto* m : {&row_map, &cube_map, &pos_map}) {
        w.put_object_start(block_type, 1);
        w.put_u32(block_count.value_or(static_cast<std::uint32_t>(m->size())));
        for (std::uint32_t v : *m) w.put_u32(v);
        w.put_object_end();
      }
    }
    w.put_object_end();
    return std::move(w).take();
  }

 private:
  // From version 3 on counts take 64 bits. Below that the high half is dropped: 4294967301 is
  // written as 5.
  void put_count(objstream::Writer& w, std::uint64_t n) const {
    if (version >= 3)
      w.put_u64(n);
    else
      w.put_u32(static_cast<std::uint32_t>(n));
  }
  // Version 1 narrows the elements to 32 bits, any other version keeps 64; the length word is 32
  // bits in both.
  static void put_ipos(objstream::Writer& w, const std::vector<std::int64_t>& v,
                       std::uint32_t ipos_version) {
    w.put_object_start("IPosition", ipos_version);
    w.put_u32(static_cast<std::uint32_t>(v.size()));
    for (std::int64_t x : v) {
      if (ipos_version == 1)
        w.put_i32(static_cast<std::int32_t>(x));
      else
        w.put_i64(x);
    }
    w.put_object_end();
  }
};

inline void write_bytes(const std::filesystem::path& p, std::span<const std::byte> b) {
  tessaryl::testing::write_file(
      p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The braces pick the iterator-range constructor, as pointers do not convert to std::byte; the
// bytes are copied before s goes away.
inline std::vector<std::byte> read_bytes(const std::filesystem::path& p) {
  const std::string s = tessaryl::testing::read_file(p);
  const auto* b = reinterpret_cast<const std::byte*>(s.data());
  return {b, b + s.size()};
}

// Numbers appended in the chosen byte order.
class TileWriter {
 public:
  explicit TileWriter(bool big_endian) : be_(big_endian) {}
  // The width follows the type of the argument, so a bare literal is appended as an int; name T or
  // cast for other widths.
  template <class T>
  void put(T v) {
    // An offset, not a pointer, because resize may move the buffer.
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    // The flag asks for little-endian, hence the negation.
    objstream::store<T>(bytes.data() + at, v, !be_);
  }
  void zeros(std::size_t n) { bytes.resize(bytes.size() + n); }

  std::vector<std::byte> bytes;

 private:
  bool be_;
};

}  // namespace tessaryl::tsm::image
