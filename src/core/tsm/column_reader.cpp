/*
 * Turns one row of a tiled array column, or a range of rows, into record values. Both public reads
 * go through read, which asks the TsmFile where the row's cell lies and then decodes it in place
 * when it sits in one tile, or gathers it when it spans several. A row without a placement gets
 * its value from default_cell. Nothing is cached in the reader: the scratch buffer belongs to the
 * caller, which is what lets several threads share one reader.
 */
#include "core/tsm/column_reader.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>

#include "core/base/checked.hpp"
#include "core/base/huge_pages.hpp"

namespace tessaryl::tsm {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;

namespace {

// Array shapes hold 32-bit extents; the limit is signed 64-bit so that it compares with file
// extents without a sign conversion.
constexpr std::int64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// The bit decoders fill a span of bytes, which a std::vector<bool> cannot provide, so flags are
// decoded first and packed here.
std::vector<bool> to_bools(const std::vector<std::uint8_t>& flags) {
  return std::vector<bool>(flags.begin(), flags.end());
}

}  // namespace

Result<RecordValue, TsmError> TsmColumnReader::read_cell(std::uint64_t row) const {
  std::vector<std::byte> scratch;
  return read(row, scratch);
}

Result<std::vector<RecordValue>, TsmError> TsmColumnReader::read_cells(std::uint64_t first_row,
                                                                       std::uint64_t count) const {
  const std::uint64_t nrow = file_->header().nrow;
  // Saturating matters: a wrapped sum would put the end below first_row, and the loop would return
  // an empty result as a success.
  const std::uint64_t end =
      checked_add(first_row, count).value_or(std::numeric_limits<std::uint64_t>::max());
  std::vector<RecordValue> out;
  // Rows beyond the data fail, so no more than those below nrow are kept.
  out.reserve(static_cast<std::size_t>(first_row < nrow ? std::min(count, nrow - first_row) : 0));
  std::vector<std::byte> scratch;
  for (std::uint64_t row = first_row; row < end; ++row) {
    TRY_ASSIGN(RecordValue v, read(row, scratch));
    out.push_back(std::move(v));
  }
  return out;
}

Result<RecordValue, TsmError> TsmColumnReader::read(std::uint64_t row,
                                                    std::vector<std::byte>& scratch) const {
  const DataType type = desc_->data_type;
  TRY_ASSIGN(std::optional<CellPlacement> placed, file_->cell_place(type, row));
  if (!placed) return default_cell(row);

  const TsmCube& cube = file_->header().cubes[placed->cube()];
  const std::size_t n = file_->cell_axes(cube);
  ArrayValue a;
  a.shape.reserve(n);
  // Walks the cell axes backwards to put the slowest first: with two cell axes, a cube shape of
  // {4, 3, 100} gives {3, 4}.
  for (std::size_t k = n; k-- > 0;) {
    const std::int64_t extent = cube.cube_shape[k];
    // Checked before the cast below, which would otherwise cut the extent to its low 32 bits and
    // give a shape that disagrees with the data.
    if (extent < 0 || extent > kMaxU32)
      return Err(TsmError::invalid_geometry(cube.cube_shape, cube.tile_shape));
    a.shape.push_back(static_cast<std::uint32_t>(extent));
  }

  const bool be = file_->big_endian();
  if (const auto* c = std::get_if<CellPlacement::Contiguous>(&placed->where)) {
    // A Bool cell may begin in the middle of a byte, while decode_tile_data starts at bit 0 of the
    // first byte, so Bool takes its own path.
    if (type == DataType::Bool) {
      std::vector<std::uint8_t> flags(static_cast<std::size_t>(c->count));
      decode_bits_into(c->bytes, c->bit_offset, flags);
      a.data = ArrayData(to_bools(flags));
    } else {
      TRY_ASSIGN(a.data, decode_tile_data(c->bytes, type, c->count, be));
    }
  } else {
    const TiledCell& cell = std::get<CellPlacement::Tiled>(placed->where).cell;
    if (type == DataType::Bool) {
      std::vector<std::uint8_t> flags(static_cast<std::size_t>(cell.elements));
      cell.gather_bools(flags);
      a.data = ArrayData(to_bools(flags));
    } else if (!be && std::endian::native == std::endian::little &&
               (type == DataType::Float || type == DataType::Double) &&
               cell.element_bytes == (type == DataType::Float ? 4 : 8) &&
               cell.elements <= (std::uint64_t{1} << 40)) {
      // Elements already in the machine's form: gathered straight into the
      // cell's array, without an intermediate copy.
      const auto gather = [&](auto zero) -> ArrayData {
        auto v = huge_advised_vector<decltype(zero)>(static_cast<std::size_t>(cell.elements));
        cell.gather_into(std::as_writable_bytes(std::span(v)));
        return ArrayData(std::move(v));
      };
      // The argument only picks the element type. The allocation is guarded because the cell's
      // size comes from the file.
      try {
        a.data = type == DataType::Float ? gather(0.0f) : gather(0.0);
      } catch (const std::bad_alloc&) {
        // a.shape is already reversed, so it is turned back to file order for the message.
        return Err(TsmError::cell_too_large(std::vector<std::int64_t>(a.shape.rbegin(), a.shape.rend())));
      }
    } else {
      // Only non-Bool cells get here; gather_bytes does not pack the bits of Bool runs.
      cell.gather_bytes(scratch);
      TRY_ASSIGN(a.data, decode_tile_data(scratch, type, cell.elements, be));
    }
  }
  return RecordValue(std::move(a));
}

Result<RecordValue, TsmError> TsmColumnReader::default_cell(std::uint64_t row) const {
  if (!desc_->shape) return Err(TsmError::row_outside(row, file_->header().nrow));
  const std::vector<std::int64_t>& shape = *desc_->shape;
  // A description whose cell is larger than every cell the hypercubes hold
  // is damaged: refused before its zeros are allocated.
  // An empty shape describes no cell at all (see count below).
  const auto elements = shape.empty()
                            ? std::optional<std::uint64_t>(0)
                            : checked_product(std::span<const std::int64_t>(shape));
  if (elements && file_->largest_cell() && *elements > *file_->largest_cell())
    return Err(TsmError::cell_too_large(shape));
  TRY_ASSIGN(std::vector<std::byte> zeros, default_cell_bytes(*desc_));
  ArrayValue a;
  for (auto it = shape.rbegin(); it != shape.rend(); ++it) {
    // Too large an extent is refused, while a negative one becomes 0.
    if (*it > kMaxU32) return Err(TsmError::cell_too_large(shape));
    a.shape.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(*it, 0)));
  }
  // A column without a fixed shape has an undefined cell here: no elements.
  const std::uint64_t count =
      shape.empty() ? 0 : checked_product(std::span<const std::int64_t>(shape)).value_or(0);
  // The shape comes from the description, not from the tiled data: a shape
  // too large to hold fails here rather than aborting.
  try {
    TRY_ASSIGN(a.data, decode_tile_data(zeros, desc_->data_type, count, file_->big_endian()));
  } catch (const std::bad_alloc&) {
    return Err(TsmError::cell_too_large(shape));
  } catch (const std::length_error&) {
    // A vector asked for more than its max_size throws length_error instead of bad_alloc, so both
    // are caught.
    return Err(TsmError::cell_too_large(shape));
  }
  return RecordValue(std::move(a));
}

}  // namespace tessaryl::tsm
