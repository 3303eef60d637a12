// Fuzzes the tiled storage managers' reader: a header file "table.f0" and a
// small tile file, written to a scratch directory, must open and read into
// values or error values, never a crash, a hang or an unbounded allocation.
//
// Input: byte 0 flags (bit 0 big-endian tiles, bit 1 write the tile file,
// bits 2-3 the description's shape: none, no axes, [2, 2], [3]; bit 4 also
// ask whether the column could grow), bytes 1-2 the header length
// (little-endian, cut to what remains), the header, then the tile file.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include "core/tsm/column_reader.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/tsm/tsm_grow.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaryl;

using fuzz::scratch_dir;
using fuzz::write_file;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t header_len = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
  const std::uint8_t* header = data + 3;
  const std::uint8_t* tiles = header + header_len;
  const std::size_t tiles_len = size - 3 - header_len;
  const bool big_endian = flags & 1;

  const fs::path& dir = scratch_dir();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove(e.path(), ec);
  write_file(dir / tsm::header_file_name(0), header, header_len);
  if (flags & 2) {
    auto h = tsm::parse_tsm_header({reinterpret_cast<const std::byte*>(header), header_len});
    if (h) {
      std::set<std::int32_t> numbers;
      for (const tsm::TsmCube& c : h->cubes)
        if (c.file_number >= 0 && numbers.size() < 4) numbers.insert(c.file_number);
      for (std::int32_t k : numbers)
        write_file(dir / tsm::tile_file_name(0, static_cast<std::uint32_t>(k)), tiles, tiles_len);
    }
  }

  auto f = tsm::TsmFile::open(dir, 0, big_endian);
  if (!f) return 0;
  const tsm::TsmHeader& h = f->header();

  tabledesc::ColumnDesc col;
  col.name = "C";
  col.kind = tabledesc::ColumnKind::array();
  col.data_type =
      h.data_types.size() == 1 ? h.data_types[0] : record::DataType(record::DataType::Int);
  switch ((flags >> 2) & 3) {
    case 1:
      col.shape = std::vector<std::int64_t>{};
      break;
    case 2:
      col.shape = std::vector<std::int64_t>{2, 2};
      break;
    case 3:
      col.shape = std::vector<std::int64_t>{3};
      break;
    default:
      break;
  }

  // A few rows from the start and the last one; every result must be a
  // value whose element count matches its shape, or an error.
  const tsm::TsmColumnReader reader(*f, col);
  const std::uint64_t nrow = h.nrow;
  auto check = [&](std::uint64_t row) {
    auto v = reader.read_cell(row);
    if (!v) return;
    const record::ArrayValue* a = v->array();
    if (a == nullptr) std::abort();
    std::uint64_t n = 1;
    for (std::uint32_t e : a->shape) n *= e;
    if (n != a->data.size()) std::abort();
  };
  for (std::uint64_t row = 0; row < std::min<std::uint64_t>(nrow, 16); ++row) check(row);
  if (nrow > 16) check(nrow - 1);
  (void)f->cell_place(record::DataType::Bool, 0);
  (void)reader.read_cells(0, 4);
  // The per-cube shape check of runs of one shape, against every cube's own
  // cell extents and past the cubes.
  for (std::size_t c = 0; c <= h.cubes.size(); ++c) {
    std::vector<std::int64_t> shape;
    if (c < h.cubes.size())
      shape.assign(h.cubes[c].cube_shape.begin(),
                   h.cubes[c].cube_shape.begin() +
                       static_cast<std::ptrdiff_t>(f->cell_axes(h.cubes[c])));
    if (f->cube_cell_shape_is(c, shape) != (c < h.cubes.size())) std::abort();
  }

  if (flags & 16) {
    (void)grow::tsm_grow(dir, 0, big_endian, h.type_name, col, nrow, nrow + 1,
                         std::vector<std::int64_t>{2}, /*check_only=*/true);
  }
  return 0;
}
