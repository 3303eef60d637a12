#include "core/writable/tsm/build_tsm.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "core/base/checked.hpp"
#include "core/record/convert.hpp"
#include "core/table/default_cell.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/header_edit.hpp"
#include "core/tsm/header_stream.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/build_group.hpp"

namespace tessaryl::table {

using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using Bytes = std::vector<std::byte>;

namespace {

// Tiles are assembled in the host's byte order and put into the table's by
// to_file_order as they are written.
constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// The cell `a` of row `r` of column `table`.`column` encoded as the one tile
// of a hypercube of its own of shape `shape`, in the byte order
// `big_endian` names.
Result<Bytes, TableCreateError> encode_own_cube_cell(std::string_view table,
                                                     std::string_view column, DataType type,
                                                     const std::vector<std::int64_t>& shape,
                                                     const ArrayValue& a, std::uint64_t r,
                                                     bool big_endian) {
  const auto encode_failure = [&](const tsm::TsmError& e) {
    return TableCreateError::io(fmt::format("encode {}.{}: {}", table, column, e.message()));
  };
  auto one = tsm::tsm_cell_layout(shape, type, 1);
  if (!one) return Err(encode_failure(one.error()));
  auto enc = tsm::tsm_encode_cell(kHostBigEndian, type, a.data);
  if (!enc) return Err(encode_failure(enc.error()));
  if (enc->size() != one->tile_bytes)
    return Err(TableCreateError::io(fmt::format(
        "{}.{}: row {} has {} elements, not the {} of shape [{}]", table, column, r, a.data.size(),
        checked_product(std::span(shape)).value_or(0), fmt::join(shape, ", "))));
  to_file_order(*enc, type, big_endian);
  return std::move(enc).value();
}

// Whether every byte of `data` is zero, when it holds `count` elements of
// the numeric type `type` itself (whose little-endian encoding is then
// zeros exactly when the elements' bytes are); none otherwise.
std::optional<bool> all_zero_bytes(DataType type, const record::ArrayData& data,
                                   std::uint64_t count) {
  if (type == DataType::Bool || type == DataType::String ||
      record::array_kind_for(type) != data.kind() || data.size() != count)
    return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<bool> {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return std::nullopt;
        } else {
          const auto* p = reinterpret_cast<const unsigned char*>(v.data());
          const std::size_t n = v.size() * sizeof(T);
          return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
        }
      },
      data.items);
}

// The row map of a TiledShapeStMan whose row r lies in hypercube
// cube_of[r] (0: none) at place pos_of[r]: intervals of rows of one cube at
// consecutive places; rows without an array between them lie in cube 0,
// those after the last in none. An error when a row does not fit the map.
std::optional<tsm::TsmError> add_row_map(tsm::TsmHeader& h, std::span<const std::uint32_t> cube_of,
                                         std::span<const std::uint32_t> pos_of) {
  std::uint64_t mapped = 0;  // rows up to the last with an array
  for (std::uint64_t r = 0; r < cube_of.size(); ++r)
    if (cube_of[r] != 0) mapped = r + 1;
  if (mapped > 0 && mapped - 1 > UINT32_MAX)
    return tsm::TsmError::field_too_large("row", std::to_string(mapped - 1));
  for (std::uint64_t r = 0; r < mapped; ++r) {
    const std::uint32_t c = cube_of[r];
    const auto row = static_cast<std::uint32_t>(r);
    if (!h.row_map.empty() && h.cube_map.back() == c &&
        (c == 0 || h.position_map.back() + 1 == pos_of[r])) {
      h.row_map.back() = row;
      if (c == 0)
        ++h.position_map.back();
      else
        h.position_map.back() = pos_of[r];
      continue;
    }
    h.row_map.push_back(row);
    h.cube_map.push_back(c);
    h.position_map.push_back(c == 0 ? 0 : pos_of[r]);
  }
  return std::nullopt;
}

// The header of a one-column tiled manager written here, before its
// hypercubes: version 2 (its byte-order marker 0) for little-endian tile
// data, version 1 (no marker) for big-endian, as tsm_header writes them.
tsm::TsmHeader new_header(std::string_view dm_type, std::uint32_t seq, std::uint64_t nrow,
                          record::DataType type, std::string_view hypercolumn, int ndim,
                          bool big_endian) {
  tsm::TsmHeader h;
  h.type_name = std::string(dm_type);
  h.version = big_endian ? 1 : 2;
  h.seq = seq;
  h.nrow = nrow;
  h.data_types = {type};
  h.hypercolumn = std::string(hypercolumn);
  h.ndim = ndim > 0 ? ndim : 0;
  return h;
}

// The header of a TiledCellStMan of `nrow` cells of `shape` in the layout
// of tsm_cell_layout, tile data in the byte order `big_endian` names.
tsm::TsmCellHeaderSpec cell_spec(std::string_view hypercolumn,
                                 const std::vector<std::int64_t>& shape, std::uint64_t nrow,
                                 const tsm::TileLayout& layout, std::uint32_t seq, DataType type,
                                 bool big_endian) {
  tsm::TsmCellHeaderSpec spec;
  spec.hypercolumn = std::string(hypercolumn);
  spec.cell_shape = shape;
  spec.nrow = nrow;
  spec.tile_bytes = layout.tile_bytes;
  spec.seq = seq;
  spec.data_type = type;
  spec.big_endian = big_endian;
  return spec;
}

class TsmBuilder {
 public:
  TsmBuilder(std::string_view dm_type, std::uint32_t seq, std::string_view hypercolumn,
             const tabledesc::TableDesc& desc, const ColumnDesc& col,
             const std::vector<RecordValue>& cells, std::uint64_t nrow, const RecordValue* fill,
             bool default_fill, bool big_endian)
      : dm_type_(dm_type),
        seq_(seq),
        hypercolumn_(hypercolumn),
        table_(desc.name),
        col_(col),
        cells_(cells),
        fill_(nrow != 0 ? fill : nullptr),
        default_fill_(nrow != 0 && default_fill && !fill_),
        nrow_(fill_ || default_fill_ ? nrow : cells.size()),
        shape_(cell_shape()),
        big_endian_(big_endian) {}

  // Whether build() lays the cells out as a file of zeros, without making
  // a cell.
  bool lays_out_zeros() const { return zero_layout().has_value(); }

  // For a TiledCellStMan whose tiles are zeros only: its header as build()
  // writes it, to be written a batch of hypercubes at a time.
  std::optional<tsm::TsmCellHeaderSpec> zero_cell_header() const {
    const std::optional<tsm::TileLayout> layout = zero_layout();
    if (!layout || dm_type_ != tsm::kTiledCellStMan) return std::nullopt;
    return cell_header_spec(*layout);
  }

  Result<TsmSparseImages, TableCreateError> build() {
    if (auto misfit = cells_vary()) return build_varied(false, misfit);
    TsmSparseImages out;
    out.shape = dm_type_ == tsm::kTiledShapeStMan;
    const bool cell = dm_type_ == tsm::kTiledCellStMan;
    std::optional<tsm::TileLayout> layout = zero_layout();
    if (!layout && default_fill_) {
      // The default made after all, to be encoded cell by cell.
      auto dflt = default_cell_value(col_);
      if (!dflt) return Err(fail(dflt.error().message()));
      made_fill_ = std::move(dflt).value();
      fill_ = &*made_fill_;
      default_fill_ = false;
    }
    // Every row without an array (the default of a column without a fixed
    // shape): no hypercube holds any.
    if (!layout && fill_ && fill_->array() && holds_no_array(*fill_->array()))
      return build_varied(true);
    if (layout) {
      out.tiles.length = layout->file_length();
    } else {
      if (fill_) {
        copies_.assign(nrow_, *fill_);
        cells_ = copies_;
      }
      Bytes image;
      TRY_ASSIGN(layout,
                 col_.data_type == DataType::Bool ? bool_tiles(image) : number_tiles(image));
      out.tiles.length = image.size();
      out.tiles.add(0, std::move(image));
    }
    Result<std::vector<std::byte>, tsm::TsmError> header = std::vector<std::byte>{};
    if (cell) {
      header = tsm::tsm_cell_header(cell_header_spec(*layout));
    } else {
      tsm::TsmHeaderSpec spec;
      spec.type_name = std::string(dm_type_);
      spec.hypercolumn = std::string(hypercolumn_);
      spec.cell_shape = shape_;
      spec.nrow = nrow_;
      spec.tile_file_length = out.tiles.length;
      spec.rows_per_tile = layout->rows_per_tile;
      spec.seq = seq_;
      spec.data_type = col_.data_type;
      spec.big_endian = big_endian_;
      header = tsm::tsm_header(spec);
    }
    if (!header) return Err(encode_failure(header.error()));
    out.header = std::move(header).value();
    return out;
  }

 private:
  // File order: the fixed shape, else the first non-empty array cell's
  // shape reversed, else none.
  std::vector<std::int64_t> cell_shape() const {
    if (col_.shape && !col_.shape->empty()) return *col_.shape;
    if (fill_) {
      const ArrayValue* a = fill_->array();
      if (a && !a->shape.empty()) return {a->shape.rbegin(), a->shape.rend()};
      return {};
    }
    for (const RecordValue& v : cells_) {
      const ArrayValue* a = v.array();
      if (a && !a->shape.empty()) return {a->shape.rbegin(), a->shape.rend()};
    }
    return {};
  }

  // Whether some cell holds no array or (without a fixed shape) the cells
  // differ in shape: one hypercube of one cell shape cannot hold them. When
  // so, the error a TiledColumnStMan gives them, whose one hypercube holds
  // cells of one shape: the first row that does not fit it. Never for a
  // fill, one value for every row.
  std::optional<TableCreateError> cells_vary() const {
    if (fill_ || default_fill_) return std::nullopt;
    const bool fixed = col_.shape && !col_.shape->empty();
    const std::vector<std::uint32_t>* first = nullptr;
    std::uint64_t first_row = 0;
    std::optional<TableCreateError> misfit;  // a shape that differs from the first
    for (std::uint64_t r = 0; r < cells_.size(); ++r) {
      const ArrayValue* a = cells_[r].array();
      if (!a) return std::nullopt;  // refused below as it stands
      if (holds_no_array(*a)) {
        if (misfit) return misfit;
        return fail(
            fmt::format("row {} holds no array, which a {} column cannot store", r, dm_type_));
      }
      if (!first) {
        first = &a->shape;
        first_row = r;
      } else if (!misfit && a->shape != *first) {
        misfit = fail(fmt::format(
            "row {} has cell shape [{}] and row {} [{}]; a {} column holds cells of one shape", r,
            fmt::join(a->shape, ", "), first_row, fmt::join(*first, ", "), dm_type_));
        // A fixed shape gives every cell its shape: varied only by a row
        // without an array.
        if (!fixed) return misfit;
      }
    }
    return std::nullopt;
  }

  // The cell shape (file order) that row r's hypercube has.
  std::vector<std::int64_t> cube_cell_shape(const ArrayValue& a) const {
    if (col_.shape && !col_.shape->empty()) return *col_.shape;
    return {a.shape.rbegin(), a.shape.rend()};
  }

  // Cells of several shapes or without an array, laid out as other writers
  // lay them out (see build_tsm.hpp).
  // `none`: every one of the nrow_ rows holds no array (cells_ unused);
  // else `misfit` is what cells_vary() gave.
  Result<TsmSparseImages, TableCreateError> build_varied(
      bool none, const std::optional<TableCreateError>& misfit = std::nullopt) const {
    if (!none)
      for (const RecordValue& v : cells_)
        if (!v.array()) return Err(fail("expected an array value"));
    if (auto e = type_name_error()) return Err(*e);
    const DataType type = col_.data_type;
    if (!tsm::element_bits(type)) return Err(encode_failure(tsm::TsmError::unsupported_type(type)));
    if (dm_type_ == tsm::kTiledColumnStMan) {
      if (none)
        return Err(
            fail(fmt::format("row 0 holds no array, which a {} column cannot store", dm_type_)));
      return Err(*misfit);
    }
    const std::uint64_t nrow = none ? nrow_ : cells_.size();
    static const ArrayValue kNoArray;
    const auto cell = [&](std::uint64_t r) -> const ArrayValue& {
      return none ? kNoArray : *cells_[r].array();
    };

    tsm::TsmHeader h = new_header(dm_type_, seq_, nrow, type, hypercolumn_, col_.ndim, big_endian_);
    tsm::TsmHeaderExtras x;
    const std::vector<std::byte> values = tsm::empty_values_record();
    TsmSparseImages out;

    if (dm_type_ == tsm::kTiledCellStMan) {
      // One hypercube per row, one tile of the whole cell, back to back in
      // tile file 0; rows without an array get an empty hypercube.
      out.shape = false;
      Bytes image;
      bool any = false;
      for (std::uint64_t r = 0; r < nrow; ++r) {
        const ArrayValue& a = cell(r);
        if (holds_no_array(a)) {
          tsm::push_empty_cube(h, x);
          continue;
        }
        const std::vector<std::int64_t> shape = cube_cell_shape(a);
        TRY_ASSIGN(const Bytes enc,
                   encode_own_cube_cell(table_, col_.name, type, shape, a, r, big_endian_));
        if (!any) {
          h.tile_shape = shape;
          h.ndim = static_cast<std::int32_t>(shape.size());
          any = true;
        }
        h.cubes.push_back(tsm::cell_cube(shape, tsm::kColumnTileFile, image.size()));
        x.cubes.push_back({1, values});
        image.insert(image.end(), enc.begin(), enc.end());
      }
      if (any) {
        h.files.push_back({tsm::kColumnTileFile, image.size()});
        x.slots.push_back({true, 1});
      }
      out.main_tiles = any;
      out.tiles.length = image.size();
      out.tiles.add(0, std::move(image));
    } else {
      // TiledShapeStMan: hypercube 0 empty, then one per cell shape in the
      // order rows first show it, cube k in tile file k.
      out.shape = true;
      tsm::push_empty_cube(h, x);
      x.slots.push_back({false, 1});
      std::map<std::vector<std::int64_t>, std::size_t> index;
      std::vector<std::vector<std::int64_t>> shapes;
      std::vector<std::vector<std::uint64_t>> rows;
      std::vector<std::uint32_t> cube_of(none ? 0 : nrow, 0), pos_of(none ? 0 : nrow, 0);
      for (std::uint64_t r = 0; r < nrow && !none; ++r) {
        const ArrayValue& a = cell(r);
        if (holds_no_array(a)) continue;
        std::vector<std::int64_t> shape = cube_cell_shape(a);
        auto [it, added] = index.emplace(shape, shapes.size());
        if (added) {
          shapes.push_back(std::move(shape));
          rows.emplace_back();
        }
        cube_of[r] = static_cast<std::uint32_t>(std::min<std::size_t>(it->second + 1, UINT32_MAX));
        pos_of[r] =
            static_cast<std::uint32_t>(std::min<std::size_t>(rows[it->second].size(), UINT32_MAX));
        rows[it->second].push_back(r);
      }
      if (shapes.size() >= INT32_MAX)
        return Err(encode_failure(
            tsm::TsmError::field_too_large("hypercube count", std::to_string(shapes.size()))));
      for (std::size_t k = 0; k < shapes.size(); ++k) {
        Bytes image;
        tsm::TileLayout layout;
        if (checked_product(std::span<const std::int64_t>(shapes[k])) == std::uint64_t{0}) {
          // Cells without elements take no bytes (their tile extents of
          // one hold none of them).
          auto l = tsm::tsm_layout(shapes[k], type, rows[k].size());
          if (!l) return Err(encode_failure(l.error()));
          layout = *l;
        } else {
          TRY_ASSIGN(layout, type == DataType::Bool ? bool_tiles(image, shapes[k], &rows[k])
                                                    : number_tiles(image, shapes[k], &rows[k]));
        }
        const auto number = static_cast<std::uint32_t>(k + 1);
        tsm::TsmCube c = tsm::shape_cube(shapes[k], rows[k].size(), layout.rows_per_tile, number);
        if (k == 0) {
          h.ndim = c.ndim;
          h.default_tile_shape = c.tile_shape;
        }
        h.cubes.push_back(std::move(c));
        x.cubes.push_back({1, values});
        h.files.push_back({number, image.size()});
        x.slots.push_back({true, 1});
        datafile::SparseImage tiles;
        tiles.length = image.size();
        tiles.add(0, std::move(image));
        if (k == 0)
          out.tiles = std::move(tiles);
        else
          out.more_tiles.emplace_back(number, std::move(tiles));
      }
      out.main_tiles = !shapes.empty();
      if (auto e = add_row_map(h, cube_of, pos_of)) return Err(encode_failure(*e));
    }
    auto header = tsm::write_tsm_header(h, x);
    if (!header) return Err(encode_failure(header.error()));
    out.header = std::move(header).value();
    return out;
  }

  tsm::TsmCellHeaderSpec cell_header_spec(const tsm::TileLayout& layout) const {
    return cell_spec(hypercolumn_, shape_, nrow_, layout, seq_, col_.data_type, big_endian_);
  }

  TableCreateError fail(std::string_view what) const {
    return TableCreateError::io(fmt::format("{}.{}: {}", table_, col_.name, what));
  }
  TableCreateError encode_failure(const tsm::TsmError& e) const {
    return TableCreateError::io(fmt::format("encode {}.{}: {}", table_, col_.name, e.message()));
  }
  std::optional<TableCreateError> type_name_error() const {
    if (dm_type_ == tsm::kTiledShapeStMan || dm_type_ == tsm::kTiledColumnStMan ||
        dm_type_ == tsm::kTiledCellStMan)
      return std::nullopt;
    return encode_failure(tsm::TsmError::unexpected_type(dm_type_, tsm::kTiledColumnStMan));
  }

  // The manager's tile layout: whole cells in tiles of many rows, or for a
  // TiledCellStMan one tile per row.
  Result<tsm::TileLayout, tsm::TsmError> layout_of(std::span<const std::int64_t> shape,
                                                   DataType type, std::uint64_t nrow) const {
    if (dm_type_ == tsm::kTiledCellStMan) return tsm::tsm_cell_layout(shape, type, nrow);
    return tsm::tsm_layout(shape, type, nrow);
  }

  // The layout when every cell holds the fill and it encodes to zeros that
  // fit the column (the tile file is then zeros only); none otherwise, and
  // the cells are encoded one by one.
  std::optional<tsm::TileLayout> zero_layout() const {
    if (default_fill_ && !type_name_error() && col_.kind.is_array() && col_.shape &&
        !shape_.empty() && col_.data_type != DataType::String) {
      // Zeros of the fixed shape: a tile file of zeros when it has any
      // elements at all.
      const auto c = checked_product(std::span<const std::int64_t>(shape_));
      if (!c || *c < 1 || !tsm::element_bits(col_.data_type)) return std::nullopt;
      auto l = layout_of(shape_, col_.data_type, nrow_);
      if (!l) return std::nullopt;
      return *l;
    }
    if (!fill_ || type_name_error()) return std::nullopt;
    const ArrayValue* a = fill_->array();
    const auto c = checked_product(std::span<const std::int64_t>(shape_));
    if (!a || !c || shape_.empty()) return std::nullopt;
    const DataType type = col_.data_type;
    if (type == DataType::Bool) {
      if (a->data.kind() != record::ArrayKind::Bool || a->data.size() != *c || *c < 1)
        return std::nullopt;
      const auto& bits = a->data.as<bool>();
      if (std::find(bits.begin(), bits.end(), true) != bits.end()) return std::nullopt;
    } else {
      const std::optional<std::uint64_t> bits = tsm::element_bits(type);
      const auto cell_bytes = bits ? checked_mul(*c, *bits / 8) : std::nullopt;
      // Elements of the column's own numeric type encode to their bytes:
      // checked in place rather than through an encoded copy of the cell.
      if (const auto zero = all_zero_bytes(type, a->data, *c)) {
        if (!*zero || !cell_bytes) return std::nullopt;
        auto l = layout_of(shape_, type, nrow_);
        if (!l) return std::nullopt;
        return *l;
      }
      auto enc = tsm::tsm_encode_cell(false, type, a->data);
      if (!cell_bytes || !enc || enc->size() != *cell_bytes) return std::nullopt;
      if (std::find_if(enc->begin(), enc->end(), [](std::byte b) { return b != std::byte{0}; }) !=
          enc->end())
        return std::nullopt;
    }
    auto l = layout_of(shape_, type, nrow_);
    if (!l) return std::nullopt;
    return *l;
  }

  // Every cell encoded and copied to (r div P) * J + (r mod P) * b. Errors
  // keep the order of the checks: every cell's own failure first, then the
  // type name, the element type, cell sizes and the layout. The image is
  // allocated only once a cell has proved the cell size, so a fixed shape
  // that the cells contradict allocates nothing.
  Result<tsm::TileLayout, TableCreateError> number_tiles(Bytes& image) const {
    return number_tiles(image, shape_, nullptr);
  }
  // The cells of `rows` (all rows when none), of cell shape `shape`.
  Result<tsm::TileLayout, TableCreateError> number_tiles(
      Bytes& image, std::span<const std::int64_t> shape,
      const std::vector<std::uint64_t>* rows) const {
    const DataType type = col_.data_type;
    const std::uint64_t nrow = rows ? rows->size() : cells_.size();
    std::optional<TableCreateError> later = type_name_error();
    const std::optional<std::uint64_t> bits = tsm::element_bits(type);
    if (!later && !bits) later = encode_failure(tsm::TsmError::unsupported_type(type));
    std::optional<std::uint64_t> cell_bytes;
    std::optional<tsm::TileLayout> layout;
    std::optional<tsm::TsmError> layout_error;
    if (!later) {
      const auto c = checked_product(shape);
      cell_bytes = c ? checked_mul(*c, *bits / 8) : std::nullopt;
      auto l = layout_of(shape, type, nrow);
      if (l)
        layout = *l;
      else
        layout_error = l.error();
    }

    bool size_mismatch = false;
    std::optional<TableCreateError> mismatch;  // the first cell that does not fit the shape
    bool allocated = false;
    for (std::uint64_t r = 0; r < nrow; ++r) {
      const ArrayValue* a = cells_[rows ? (*rows)[r] : r].array();
      if (!a) return Err(fail("expected an array value"));
      auto enc = tsm::tsm_encode_cell(kHostBigEndian, type, a->data);
      if (!enc) return Err(encode_failure(enc.error()));
      if (later || size_mismatch) continue;
      if (!cell_bytes || enc->size() != *cell_bytes) {
        size_mismatch = true;
        mismatch =
            fail(fmt::format("row {} has {} elements, which do not make a cell of shape [{}]",
                             rows ? (*rows)[r] : r, a->data.size(), fmt::join(shape, ", ")));
        continue;
      }
      if (!layout) continue;
      if (!allocated) {
        image.assign(static_cast<std::size_t>(layout->file_length()), std::byte{0});
        allocated = true;
      }
      const std::uint64_t at =
          r / layout->rows_per_tile * layout->tile_bytes + r % layout->rows_per_tile * *cell_bytes;
      if (!enc->empty()) std::memcpy(image.data() + at, enc->data(), enc->size());
    }
    if (later) return Err(*later);
    if (size_mismatch) return Err(*mismatch);
    if (layout_error) return Err(encode_failure(*layout_error));
    if (!allocated) image.assign(static_cast<std::size_t>(layout->file_length()), std::byte{0});
    // Tiles of whole cells, each a whole number of elements: every number
    // lies at a multiple of its width.
    to_file_order(image, type, big_endian_);
    return *layout;
  }

  // Bool cells: bit (r mod P) * c + i of the tile at (r div P) * J.
  Result<tsm::TileLayout, TableCreateError> bool_tiles(Bytes& image) const {
    return bool_tiles(image, shape_, nullptr);
  }
  Result<tsm::TileLayout, TableCreateError> bool_tiles(
      Bytes& image, std::span<const std::int64_t> shape,
      const std::vector<std::uint64_t>* rows) const {
    const std::uint64_t nrow = rows ? rows->size() : cells_.size();
    const auto cell = [&](std::uint64_t r) -> const RecordValue& {
      return cells_[rows ? (*rows)[r] : r];
    };
    const auto c = checked_product(shape);
    for (std::uint64_t r = 0; r < nrow; ++r) {
      const ArrayValue* a = cell(r).array();
      if (!a) return Err(fail("expected an array value"));
      if (a->data.kind() != record::ArrayKind::Bool)
        return Err(fail("expected a bool array value"));
      if (!c || a->data.size() != *c) {
        return Err(fail(fmt::format("bool cell length {} does not match shape [{}]", a->data.size(),
                                    fmt::join(shape, ", "))));
      }
    }
    if (auto e = type_name_error()) return Err(*e);
    if (!shape.empty() && c && *c < 1)
      return Err(encode_failure(tsm::TsmError::unsupported_type(DataType::Bool)));
    auto l = layout_of(shape, DataType::Bool, nrow);
    if (!l) return Err(encode_failure(l.error()));
    const tsm::TileLayout layout = *l;
    image.assign(static_cast<std::size_t>(layout.file_length()), std::byte{0});
    for (std::uint64_t r = 0; r < nrow; ++r) {
      const std::vector<bool>& v = cell(r).array()->data.as<bool>();
      const std::uint64_t tile_bit = r / layout.rows_per_tile * layout.tile_bytes * 8;
      const std::uint64_t first = tile_bit + r % layout.rows_per_tile * *c;
      for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint64_t b = first + i;
        if (v[i]) image[b / 8] |= static_cast<std::byte>(1u << (b % 8));
      }
    }
    return layout;
  }

  std::string_view dm_type_;
  std::uint32_t seq_;
  std::string_view hypercolumn_;
  const std::string& table_;
  const ColumnDesc& col_;
  std::span<const RecordValue> cells_;
  const RecordValue* fill_;
  bool default_fill_;
  std::optional<RecordValue> made_fill_;  // the default, when it has to be encoded
  std::uint64_t nrow_;
  std::vector<RecordValue> copies_;  // nrow copies of the fill, when encoded one by one
  std::vector<std::int64_t> shape_;
  bool big_endian_;  // tile data in big-endian byte order
};

}  // namespace

Result<TsmImages, TableCreateError> build_tsm_data(std::string_view dm_type, std::uint32_t seq,
                                                   std::string_view hypercolumn,
                                                   const tabledesc::TableDesc& desc,
                                                   std::span<const std::vector<RecordValue>> values,
                                                   std::span<const std::size_t> group,
                                                   bool big_endian) {
  if (group.size() != 1) {
    return Err(TableCreateError::io(
        fmt::format("{} with {} columns is not supported (one array column per group)", dm_type,
                    group.size())));
  }
  TRY_ASSIGN(const GroupColumn gc, group_column(desc, values, group[0]));
  TRY_ASSIGN(TsmSparseImages files,
             TsmBuilder(dm_type, seq, hypercolumn, desc, *gc.desc, *gc.values, 0, nullptr, false,
                        big_endian)
                 .build());
  TsmImages out{std::move(files.header), datafile::flatten(files.tiles), files.shape, true, {}};
  out.main_tiles = files.main_tiles;
  for (auto& [number, image] : files.more_tiles)
    out.more_tiles.emplace_back(number, datafile::flatten(image));
  return out;
}

Result<TsmSparseImages, TableCreateError> build_tsm_files(
    std::string_view dm_type, std::uint32_t seq, std::string_view hypercolumn,
    const tabledesc::TableDesc& desc, std::span<const std::vector<RecordValue>> values,
    std::span<const std::size_t> group, std::uint64_t nrow, const RecordValue* fill,
    bool default_fill, bool big_endian) {
  if (group.size() != 1) {
    return Err(TableCreateError::io(
        fmt::format("{} with {} columns is not supported (one array column per group)", dm_type,
                    group.size())));
  }
  TRY_ASSIGN(const GroupColumn gc, group_column(desc, values, group[0]));
  return TsmBuilder(dm_type, seq, hypercolumn, desc, *gc.desc, *gc.values, nrow, fill, default_fill,
                    big_endian)
      .build();
}

namespace {

// Writes the sparse images of build_tsm_files through `make`.
Result<void, TableCreateError> put_tsm_images(std::uint32_t seq, TsmSparseImages& tsm,
                                              const NewFileMaker& make) {
  const auto put = [&](const std::string& name,
                       const datafile::SparseImage& image) -> Result<void, TableCreateError> {
    TRY_ASSIGN(StreamedFile f, StreamedFile::make(make, name));
    for (const datafile::ImagePiece& p : image.pieces)
      for (std::uint64_t k = 0; k < p.repeat; ++k)
        TRY(f.write_at(p.offset + k * p.bytes.size(), p.bytes));
    return f.finish(image.length);
  };
  if (tsm.main_tiles) TRY(put(tsm::tile_file_name(seq, tsm.shape ? 1 : 0), tsm.tiles));
  for (const auto& [number, image] : tsm.more_tiles)
    TRY(put(tsm::tile_file_name(seq, number), image));
  TRY_ASSIGN(StreamedFile header, StreamedFile::make(make, fmt::format("table.f{}", seq)));
  TRY(header.put(tsm.header));
  return header.finish(tsm.header.size());
}

// A header file written as its hypercubes are made: a MiB or so of it
// held at a time, the two object length words written last.
class StreamedHeader {
 public:
  static Result<StreamedHeader, TableCreateError> make(const NewFileMaker& make, std::uint32_t seq,
                                                       tsm::TsmHeaderStream stream,
                                                       std::string_view table,
                                                       std::string_view column) {
    TRY_ASSIGN(StreamedFile f, StreamedFile::make(make, tsm::header_file_name(seq)));
    return StreamedHeader(std::move(f), std::move(stream), table, column);
  }

  // Appends a hypercube this system adds: version 1, an empty values record.
  Result<void, TableCreateError> add(const tsm::TsmCube& c) {
    if (auto a = stream_.add(c, 1, values_); !a) return Err(fail(a.error()));
    if (stream_.pending().size() >= kHeldBytes) {
      TRY(file_.put(stream_.pending()));
      stream_.take();
    }
    return ok;
  }

  // Ends the header with what follows its hypercubes in `tail` (a
  // TiledShapeStMan's maps) and writes it out.
  Result<void, TableCreateError> finish(const tsm::TsmHeader& tail) {
    auto patches = stream_.end(tail);
    if (!patches) return Err(fail(patches.error()));
    std::vector<tsm::TsmHeaderStream::Patch> rest;
    stream_.apply(*patches, rest);
    TRY(file_.put(stream_.pending()));
    stream_.take();
    TRY(file_.finish(stream_.size()));
    for (const auto& p : rest) TRY(file_.write_at(p.at, p.bytes));
    return ok;
  }

 private:
  static constexpr std::size_t kHeldBytes = std::size_t{1} << 20;

  StreamedHeader(StreamedFile file, tsm::TsmHeaderStream stream, std::string_view table,
                 std::string_view column)
      : file_(std::move(file)),
        stream_(std::move(stream)),
        values_(tsm::empty_values_record()),
        table_(table),
        column_(column) {}

  TableCreateError fail(const tsm::TsmError& e) const {
    return TableCreateError::io(fmt::format("encode {}.{}: {}", table_, column_, e.message()));
  }

  StreamedFile file_;
  tsm::TsmHeaderStream stream_;
  std::vector<std::byte> values_;
  std::string_view table_;
  std::string_view column_;
};

// The TiledCellStMan header of tsm_cell_header, written a batch of
// hypercubes at a time.
Result<void, TableCreateError> stream_cell_header(const NewFileMaker& make,
                                                  const tsm::TsmCellHeaderSpec& spec,
                                                  std::string_view table, std::string_view column) {
  auto begun = tsm::tsm_cell_header_begin(spec);
  if (!begun)
    return Err(TableCreateError::io(
        fmt::format("encode {}.{}: {}", table, column, begun.error().message())));
  TRY_ASSIGN(StreamedHeader out,
             StreamedHeader::make(make, spec.seq, std::move(begun).value(), table, column));
  for (std::uint64_t r = 0; r < spec.nrow; ++r) TRY(out.add(tsm::tsm_cell_header_cube(spec, r)));
  return out.finish(tsm::TsmHeader{});
}

// What the header of a TiledCellStMan whose cells vary needs before its
// hypercubes, found in the pass that finds how the cells vary: the first
// cell shape (the header's tile shape) and the tile file's length.
class CellCubeTally {
 public:
  // Notes a row whose cell has `shape` (file order) of `type`.
  void add(std::vector<std::int64_t> shape, DataType type) {
    auto one = tsm::tsm_cell_layout(shape, type, 1);
    // A cell the layout refuses fails when it is encoded.
    if (one) length_ = checked_add(length_, one->tile_bytes).value_or(length_);
    if (!first_) first_ = std::move(shape);
  }
  const std::optional<std::vector<std::int64_t>>& first() const { return first_; }
  std::uint64_t length() const { return length_; }

 private:
  std::optional<std::vector<std::int64_t>> first_;
  std::uint64_t length_ = 0;
};

// The bytes of `data` when they are its elements as `type` in the host's
// byte order (numbers of that very type); none otherwise.
std::optional<std::span<const std::byte>> own_bytes(DataType type, const record::ArrayData& data) {
  if (type == DataType::Bool || type == DataType::String ||
      record::array_kind_for(type) != data.kind())
    return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<std::span<const std::byte>> {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return std::nullopt;
        } else {
          return std::as_bytes(std::span(v));
        }
      },
      data.items);
}

// The row map of a TiledShapeStMan built row by row, in row order, as
// add_row_map builds it from whole lists: rows without an array are held as
// a count until a row with one follows (those after the last lie in none).
class RowMap {
 public:
  explicit RowMap(tsm::TsmHeader& h) : h_(h) {}
  void none() { ++pending_; }
  // Row r in hypercube c (from 1) at place pos; an error when the row does
  // not fit the map.
  std::optional<tsm::TsmError> cube(std::uint64_t r, std::uint32_t c, std::uint32_t pos) {
    if (r > UINT32_MAX) return tsm::TsmError::field_too_large("row", std::to_string(r));
    if (pending_ != 0) {
      const auto from = static_cast<std::uint32_t>(r - pending_);
      push(from, 0, 0);
      h_.row_map.back() = static_cast<std::uint32_t>(r - 1);
      h_.position_map.back() += static_cast<std::uint32_t>(pending_ - 1);
      pending_ = 0;
    }
    push(static_cast<std::uint32_t>(r), c, pos);
    return std::nullopt;
  }

 private:
  void push(std::uint32_t row, std::uint32_t c, std::uint32_t pos) {
    if (!h_.row_map.empty() && h_.cube_map.back() == c &&
        (c == 0 || h_.position_map.back() + 1 == pos)) {
      h_.row_map.back() = row;
      if (c == 0)
        ++h_.position_map.back();
      else
        h_.position_map.back() = pos;
      return;
    }
    h_.row_map.push_back(row);
    h_.cube_map.push_back(c);
    h_.position_map.push_back(c == 0 ? 0 : pos);
  }

  tsm::TsmHeader& h_;
  std::uint64_t pending_ = 0;
};

// One hypercube's tile file written as its cells come, in the order of
// their places: the bytes from the first cell not yet written to the end
// of the last are held, zeros between them (the tiles' padding), and
// written out by flush(). A last byte that a cell of Bool ends in part way
// stays held for the next cell.
struct CubeOut {
  StreamedFile file;
  tsm::TileLayout layout;
  std::uint64_t cell_bits = 0;
  std::uint64_t length = 0;  // of the file
  std::vector<std::byte> held;
  std::uint64_t held_at = 0;  // file offset of held[0]
  DataType type = DataType::Bool;
  bool big_endian = false;  // of the tile data; cells are held in the host's order

  // The first bit of the cell at place p.
  std::uint64_t bit_of(std::uint64_t p) const {
    return p / layout.rows_per_tile * layout.tile_bytes * 8 + p % layout.rows_per_tile * cell_bits;
  }
  // The held bytes that the cell at place p covers (its first byte holds
  // the cell's first bit), made zeros where not yet written.
  Result<std::span<std::byte>, TableCreateError> at(std::uint64_t p) {
    const std::uint64_t bit = bit_of(p);
    const std::uint64_t from = bit / 8;
    const std::uint64_t to = (bit + cell_bits + 7) / 8;
    if (held.empty()) held_at = from;
    if (from < held_at) return Err(TableCreateError::io("tile cells out of order"));
    if (held.size() < to - held_at) held.resize(to - held_at, std::byte{0});
    return std::span<std::byte>(held).subspan(from - held_at, to - from);
  }
  Result<void, TableCreateError> flush() {
    if (held.empty()) return ok;
    // Held bytes start at a cell; numbers end at a whole cell and lie at
    // multiples of their width from there (a Bool byte, kept, is no number).
    to_file_order(held, type, big_endian);
    TRY(file.write_at(held_at, held));
    // The last cell may end part way into its last byte.
    if (cell_bits % 8 != 0) {
      const std::byte last = held.back();
      held_at += held.size() - 1;
      held.assign(1, last);
    } else {
      held.clear();
    }
    return ok;
  }
};

// Cells of one shape, streamed into one tile file.
class TsmStreamer {
 public:
  TsmStreamer(std::string_view dm_type, std::uint32_t seq, std::string_view hypercolumn,
              const tabledesc::TableDesc& desc, const ColumnDesc& col, const CellBatches& batches,
              std::uint64_t nrow, const FlatBatches* flat, const ShapedBatches* shaped,
              bool big_endian)
      : dm_type_(dm_type),
        seq_(seq),
        hypercolumn_(hypercolumn),
        table_(desc.name),
        col_(col),
        batches_(batches),
        flat_(flat != nullptr && *flat ? flat : nullptr),
        shaped_(shaped != nullptr && *shaped ? shaped : nullptr),
        nrow_(nrow),
        big_endian_(big_endian) {}

  // False when the cells vary (nothing is left written then but what
  // `make` made, which the caller removes or overwrites).
  Result<bool, TableCreateError> run(const NewFileMaker& make) {
    const DataType type = col_.data_type;
    if (dm_type_ != tsm::kTiledShapeStMan && dm_type_ != tsm::kTiledColumnStMan &&
        dm_type_ != tsm::kTiledCellStMan)
      return false;
    const std::optional<std::uint64_t> bits = tsm::element_bits(type);
    if (!bits || nrow_ == 0) return false;
    // The cell shape: the fixed one, else the first array cell's.
    const bool fixed = col_.shape && !col_.shape->empty();
    std::vector<std::uint32_t> first_shape;  // NumPy order, when not fixed
    if (fixed) {
      shape_ = *col_.shape;
    } else {
      TRY_ASSIGN(const std::span<const RecordValue> head,
                 batches_(0, std::min<std::uint64_t>(nrow_, 1)));
      const ArrayValue* a = head.empty() ? nullptr : head[0].array();
      if (!a || a->shape.empty()) return false;
      first_shape = a->shape;
      shape_.assign(a->shape.rbegin(), a->shape.rend());
    }
    const auto c = checked_product(std::span<const std::int64_t>(shape_));
    if (!c || *c < 1) return false;
    const bool is_bool = type == DataType::Bool;
    const std::uint64_t cell_bits = *c * *bits;
    if (!is_bool && cell_bits % 8 != 0) return false;
    const bool cell = dm_type_ == tsm::kTiledCellStMan;
    auto l =
        cell ? tsm::tsm_cell_layout(shape_, type, nrow_) : tsm::tsm_layout(shape_, type, nrow_);
    if (!l) return false;
    const tsm::TileLayout layout = *l;
    const std::uint64_t P = layout.rows_per_tile;
    const std::uint64_t J = layout.tile_bytes;

    TRY_ASSIGN(StreamedFile tiles,
               StreamedFile::make(
                   make, tsm::tile_file_name(seq_, dm_type_ == tsm::kTiledShapeStMan ? 1 : 0)));
    // Tiles per piece: about 4 MiB, at least one, and rows at most a batch.
    const std::uint64_t cell_bytes = std::max<std::uint64_t>(1, cell_bits / 8);
    const std::uint64_t rows_wanted = batch_rows(cell_bytes);
    const std::uint64_t tiles_per_piece = std::max<std::uint64_t>(
        1, std::min(rows_wanted / P, (std::uint64_t{4} << 20) / std::max<std::uint64_t>(J, 1)));
    std::vector<std::byte> piece;
    for (std::uint64_t t = 0; t < layout.tiles; t += tiles_per_piece) {
      const std::uint64_t nt = std::min(tiles_per_piece, layout.tiles - t);
      const std::uint64_t first = t * P;
      const std::uint64_t end = std::min(nrow_, (t + nt) * P);
      piece.assign(nt * J, std::byte{0});
      std::optional<std::span<const std::byte>> flat_cells;
      if (fixed && flat_) {
        TRY_ASSIGN(flat_cells, (*flat_)(first, end));
      } else if (!fixed && shaped_) {
        // A batch of one shape comes flat; one of another shape than the
        // first cell's makes the cells vary.
        TRY_ASSIGN(const std::optional<ShapedBatch> got, (*shaped_)(first, end));
        if (got) {
          if (!std::equal(got->shape.begin(), got->shape.end(), first_shape.begin(),
                          first_shape.end()))
            return false;
          flat_cells = got->cells;
        }
      }
      if (flat_cells) {
        // Flat cells: P of them a tile, back to back.
        const std::span<const std::byte> cells = *flat_cells;
        const std::uint64_t per_row = is_bool ? *c : cell_bytes;
        if (cells.size() != (end - first) * per_row)
          return Err(fail(fmt::format("{} bytes of cells for {} rows", cells.size(), end - first)));
        for (std::uint64_t k = 0; k < nt && first + k * P < end; ++k) {
          const std::uint64_t rows = std::min(P, end - first - k * P);
          const std::span<const std::byte> from = cells.subspan(k * P * per_row, rows * per_row);
          if (is_bool) {
            pack_bits(from, piece.data() + k * J);
          } else {
            std::memcpy(piece.data() + k * J, from.data(), from.size());
          }
        }
        TRY(put_piece(tiles, piece));
        continue;
      }
      TRY_ASSIGN(const std::span<const RecordValue> got, batches_(first, end));
      if (got.size() != end - first)
        return Err(TableCreateError::row_count_mismatch(col_.name, got.size(), end - first));
      for (std::uint64_t k = 0; k < got.size(); ++k) {
        const std::uint64_t r = first + k;
        const ArrayValue* a = got[k].array();
        if (!a) return Err(fail("expected an array value"));
        if (holds_no_array(*a)) return false;
        if (!fixed && a->shape != first_shape) return false;
        const std::uint64_t rel = r - first;
        if (is_bool) {
          if (a->data.kind() != record::ArrayKind::Bool)
            return Err(fail("expected a bool array value"));
          const std::vector<bool>& v = a->data.as<bool>();
          if (v.size() != *c)
            return Err(fail(fmt::format("bool cell length {} does not match shape [{}]", v.size(),
                                        fmt::join(shape_, ", "))));
          const std::uint64_t start = rel / P * J * 8 + rel % P * *c;
          for (std::size_t i = 0; i < v.size(); ++i) {
            const std::uint64_t b = start + i;
            if (v[i]) piece[b / 8] |= static_cast<std::byte>(1u << (b % 8));
          }
          continue;
        }
        std::byte* to = piece.data() + rel / P * J + rel % P * cell_bytes;
        // Elements of the column's own type are their bytes: copied as
        // they are, without an encoded copy of the cell.
        if (const auto raw = own_bytes(type, a->data); raw && raw->size() == cell_bytes) {
          std::memcpy(to, raw->data(), raw->size());
          continue;
        }
        auto enc = tsm::tsm_encode_cell(kHostBigEndian, type, a->data);
        if (!enc) return Err(encode_failure(enc.error()));
        if (enc->size() != cell_bytes)
          return Err(
              fail(fmt::format("row {} has {} elements, which do not make a cell of shape [{}]", r,
                               a->data.size(), fmt::join(shape_, ", "))));
        std::memcpy(to, enc->data(), enc->size());
      }
      TRY(put_piece(tiles, piece));
    }
    TRY(tiles.finish(layout.file_length()));

    if (cell) {
      TRY(stream_cell_header(make,
                             cell_spec(hypercolumn_, shape_, nrow_, layout, seq_, type, big_endian_),
                             table_, col_.name));
      return true;
    }
    Result<std::vector<std::byte>, tsm::TsmError> header = std::vector<std::byte>{};
    {
      tsm::TsmHeaderSpec spec;
      spec.type_name = std::string(dm_type_);
      spec.hypercolumn = std::string(hypercolumn_);
      spec.cell_shape = shape_;
      spec.nrow = nrow_;
      spec.tile_file_length = layout.file_length();
      spec.rows_per_tile = layout.rows_per_tile;
      spec.seq = seq_;
      spec.data_type = type;
      spec.big_endian = big_endian_;
      header = tsm::tsm_header(spec);
    }
    if (!header) return Err(encode_failure(header.error()));
    TRY_ASSIGN(StreamedFile h, StreamedFile::make(make, fmt::format("table.f{}", seq_)));
    TRY(h.put(*header));
    TRY(h.finish(header->size()));
    return true;
  }

  // Cells that vary in shape or hold no array, found and written as
  // build_tsm_files lays them out from a list, a bounded batch of rows at a
  // time: a first pass finds how the cells vary (as TsmBuilder::cells_vary)
  // and, for a TiledShapeStMan, each shape's hypercube and the row map; a
  // second writes the cells. A TiledColumnStMan gets the error its one
  // hypercube gives them. False when the cells do not vary (nothing is
  // written then).
  Result<bool, TableCreateError> run_varied(const NewFileMaker& make) {
    const DataType type = col_.data_type;
    const bool shape_mgr = dm_type_ == tsm::kTiledShapeStMan;
    const bool cell_mgr = dm_type_ == tsm::kTiledCellStMan;
    if ((!shape_mgr && !cell_mgr && dm_type_ != tsm::kTiledColumnStMan) || nrow_ == 0) return false;
    const bool fixed = col_.shape && !col_.shape->empty();
    const bool is_bool = type == DataType::Bool;

    // How the cells vary, decided at the first row that settles it.
    bool decided = false;
    bool varied = false;
    std::optional<TableCreateError> misfit;
    std::optional<std::vector<std::uint32_t>> first;
    std::uint64_t first_row = 0;
    std::optional<std::uint64_t> not_array;
    // A TiledShapeStMan's hypercubes, by cell shape in the order rows first
    // show it, and for Bool cells the first cell of each that does not fit.
    std::map<std::vector<std::int64_t>, std::size_t> index;
    std::vector<std::vector<std::int64_t>> shapes;
    std::vector<std::uint64_t> counts;
    std::vector<std::optional<TableCreateError>> misfits;
    tsm::TsmHeader h =
        new_header(dm_type_, seq_, nrow_, type, hypercolumn_, col_.ndim, big_endian_);
    RowMap rows(h);
    std::optional<tsm::TsmError> map_error;
    CellCubeTally cell_cubes;  // a TiledCellStMan's
    const auto note = [&](std::uint64_t r, const RecordValue& v) -> Result<bool, TableCreateError> {
      const ArrayValue* a = v.array();
      if (!a) {
        // Cells that do not vary before a value that is no array go the
        // one shape's way; else it is the error.
        not_array = r;
        decided = true;
        return false;
      }
      const bool none = holds_no_array(*a);
      if (!decided) {
        if (none) {
          decided = varied = true;
          if (!misfit)
            misfit = fail(
                fmt::format("row {} holds no array, which a {} column cannot store", r, dm_type_));
        } else if (!first) {
          first = a->shape;
          first_row = r;
        } else if (!misfit && a->shape != *first) {
          misfit = fail(fmt::format(
              "row {} has cell shape [{}] and row {} [{}]; a {} column holds cells of one shape", r,
              fmt::join(a->shape, ", "), first_row, fmt::join(*first, ", "), dm_type_));
          // A fixed shape gives every cell its shape: varied only by a row
          // without an array.
          if (!fixed) decided = varied = true;
        }
      }
      if (cell_mgr && !none)
        cell_cubes.add(
            fixed ? *col_.shape : std::vector<std::int64_t>(a->shape.rbegin(), a->shape.rend()),
            type);
      if (!shape_mgr || map_error) return true;
      if (none) {
        rows.none();
        return true;
      }
      std::vector<std::int64_t> shape =
          fixed ? *col_.shape : std::vector<std::int64_t>(a->shape.rbegin(), a->shape.rend());
      auto [it, added] = index.emplace(std::move(shape), shapes.size());
      if (added) {
        shapes.push_back(it->first);
        counts.push_back(0);
        misfits.emplace_back();
      }
      const std::size_t k = it->second;
      if (is_bool && !misfits[k]) {
        const auto c = checked_product(std::span<const std::int64_t>(shapes[k]));
        if (a->data.kind() != record::ArrayKind::Bool)
          misfits[k] = fail("expected a bool array value");
        else if (!c || a->data.size() != *c)
          misfits[k] = fail(fmt::format("bool cell length {} does not match shape [{}]",
                                        a->data.size(), fmt::join(shapes[k], ", ")));
      }
      map_error =
          rows.cube(r, static_cast<std::uint32_t>(std::min<std::size_t>(k + 1, UINT32_MAX)),
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(counts[k], UINT32_MAX)));
      ++counts[k];
      return true;
    };
    // A batch of cells of one shape (arrays of this column's elements, all
    // alike): its first row settles what a row of that shape settles, and
    // every row goes to that shape's hypercube.
    const auto note_batch = [&](std::uint64_t first_r, std::uint64_t end,
                                const ShapedBatch& batch) -> Result<void, TableCreateError> {
      const std::vector<std::uint32_t> shape(batch.shape.begin(), batch.shape.end());
      if (!decided) {
        if (!first) {
          first = shape;
          first_row = first_r;
        } else if (!misfit && shape != *first) {
          misfit = fail(fmt::format(
              "row {} has cell shape [{}] and row {} [{}]; a {} column holds cells of one shape",
              first_r, fmt::join(shape, ", "), first_row, fmt::join(*first, ", "), dm_type_));
          decided = varied = true;
        }
      }
      if (cell_mgr)
        for (std::uint64_t r = first_r; r < end; ++r)
          cell_cubes.add(std::vector<std::int64_t>(shape.rbegin(), shape.rend()), type);
      if (!shape_mgr || map_error) return ok;
      auto [it, added] =
          index.emplace(std::vector<std::int64_t>(shape.rbegin(), shape.rend()), shapes.size());
      if (added) {
        shapes.push_back(it->first);
        counts.push_back(0);
        misfits.emplace_back();
      }
      const std::size_t k = it->second;
      for (std::uint64_t r = first_r; r < end && !map_error; ++r) {
        map_error =
            rows.cube(r, static_cast<std::uint32_t>(std::min<std::size_t>(k + 1, UINT32_MAX)),
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(counts[k], UINT32_MAX)));
        ++counts[k];
      }
      return ok;
    };
    TRY(each_cell(note, {}, note_batch));
    if (!varied) return false;
    if (not_array) return Err(fail("expected an array value"));
    const std::optional<std::uint64_t> bits = tsm::element_bits(type);
    if (!bits) return Err(encode_failure(tsm::TsmError::unsupported_type(type)));
    if (!shape_mgr && !cell_mgr) return Err(*misfit);
    if (cell_mgr) return run_cells(make, std::move(h), cell_cubes);

    const std::vector<std::byte> values = tsm::empty_values_record();
    tsm::TsmHeaderExtras x;
    tsm::push_empty_cube(h, x);
    x.slots.push_back({false, 1});
    if (shapes.size() >= INT32_MAX)
      return Err(encode_failure(
          tsm::TsmError::field_too_large("hypercube count", std::to_string(shapes.size()))));
    std::vector<CubeOut> cubes;
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      if (misfits[k]) return Err(*misfits[k]);
      auto l = tsm::tsm_layout(shapes[k], type, counts[k]);
      if (!l) return Err(encode_failure(l.error()));
      const auto c = checked_product(std::span<const std::int64_t>(shapes[k]));
      const auto cell_bits = c ? checked_mul(*c, *bits) : std::nullopt;
      if (!cell_bits || (!is_bool && *cell_bits % 8 != 0))
        return Err(encode_failure(tsm::TsmError::field_too_large(
            "cell", fmt::format("[{}]", fmt::join(shapes[k], ", ")))));
      const auto number = static_cast<std::uint32_t>(k + 1);
      TRY_ASSIGN(StreamedFile f, StreamedFile::make(make, tsm::tile_file_name(seq_, number)));
      tsm::TsmCube cube = tsm::shape_cube(shapes[k], counts[k], l->rows_per_tile, number);
      if (k == 0) {
        h.ndim = cube.ndim;
        h.default_tile_shape = cube.tile_shape;
      }
      h.cubes.push_back(std::move(cube));
      x.cubes.push_back({1, values});
      // Cells without elements take no bytes.
      const std::uint64_t length = *cell_bits == 0 ? 0 : l->file_length();
      h.files.push_back({number, length});
      x.slots.push_back({true, 1});
      cubes.push_back(CubeOut{std::move(f), *l, *cell_bits, length, {}, 0, type, big_endian_});
    }
    if (map_error) return Err(encode_failure(*map_error));

    std::vector<std::uint64_t> next(shapes.size(), 0);
    // A batch of cells of one shape, flat, into that shape's hypercube.
    const auto write_batch = [&](std::uint64_t first_r, std::uint64_t end,
                                 const ShapedBatch& batch) -> Result<void, TableCreateError> {
      const auto it =
          index.find(std::vector<std::int64_t>(batch.shape.rbegin(), batch.shape.rend()));
      if (it == index.end())
        return Err(fail(fmt::format("row {} changed its shape while written", first_r)));
      const std::size_t k = it->second;
      CubeOut& out = cubes[k];
      const std::uint64_t n = end - first_r;
      const std::uint64_t per_row = batch.cells.size() / std::max<std::uint64_t>(n, 1);
      const std::uint64_t elements =
          is_bool ? out.cell_bits : out.cell_bits / std::max<std::uint64_t>(*bits, 1);
      if (batch.cells.size() != n * per_row || per_row != (is_bool ? elements : out.cell_bits / 8))
        return Err(fail(fmt::format("{} bytes of cells for {} rows", batch.cells.size(), n)));
      for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t p = next[k]++;
        if (out.cell_bits == 0) continue;
        const std::span<const std::byte> cell = batch.cells.subspan(j * per_row, per_row);
        TRY_ASSIGN(std::span<std::byte> to, out.at(p));
        if (is_bool) {
          const std::uint64_t b0 = out.bit_of(p) % 8;
          for (std::uint64_t i = 0; i < per_row; ++i)
            if (cell[i] != std::byte{0})
              to[(b0 + i) / 8] |= static_cast<std::byte>(1u << ((b0 + i) % 8));
        } else {
          std::memcpy(to.data(), cell.data(), per_row);
        }
      }
      return ok;
    };
    TRY(each_cell(
        [&](std::uint64_t r, const RecordValue& v) -> Result<bool, TableCreateError> {
          const ArrayValue& a = *v.array();
          if (holds_no_array(a)) return true;
          const auto it = index.find(
              fixed ? *col_.shape : std::vector<std::int64_t>(a.shape.rbegin(), a.shape.rend()));
          if (it == index.end())
            return Err(fail(fmt::format("row {} changed its shape while written", r)));
          const std::size_t k = it->second;
          CubeOut& out = cubes[k];
          const std::uint64_t p = next[k]++;
          if (out.cell_bits == 0) return true;
          if (is_bool) {
            TRY_ASSIGN(std::span<std::byte> to, out.at(p));
            const std::vector<bool>& bits_of = a.data.as<bool>();
            const std::uint64_t b0 = out.bit_of(p) % 8;
            for (std::size_t i = 0; i < bits_of.size(); ++i)
              if (bits_of[i]) to[(b0 + i) / 8] |= static_cast<std::byte>(1u << ((b0 + i) % 8));
            return true;
          }
          const std::uint64_t cell_bytes = out.cell_bits / 8;
          if (const auto raw = own_bytes(type, a.data); raw && raw->size() == cell_bytes) {
            TRY_ASSIGN(std::span<std::byte> to, out.at(p));
            std::memcpy(to.data(), raw->data(), raw->size());
            return true;
          }
          auto enc = tsm::tsm_encode_cell(kHostBigEndian, type, a.data);
          if (!enc) return Err(encode_failure(enc.error()));
          if (enc->size() != cell_bytes)
            return Err(
                fail(fmt::format("row {} has {} elements, which do not make a cell of shape [{}]",
                                 r, a.data.size(), fmt::join(shapes[k], ", "))));
          TRY_ASSIGN(std::span<std::byte> to, out.at(p));
          std::memcpy(to.data(), enc->data(), enc->size());
          return true;
        },
        [&]() -> Result<void, TableCreateError> {
          for (CubeOut& c : cubes) TRY(c.flush());
          return ok;
        },
        write_batch));
    for (CubeOut& c : cubes) {
      TRY(c.flush());
      TRY(c.file.finish(c.length));
    }
    auto header = tsm::write_tsm_header(h, x);
    if (!header) return Err(encode_failure(header.error()));
    TRY_ASSIGN(StreamedFile hf, StreamedFile::make(make, fmt::format("table.f{}", seq_)));
    TRY(hf.put(*header));
    TRY(hf.finish(header->size()));
    return true;
  }

 private:
  // Writes a piece of whole tiles, assembled in the host's byte order, in
  // the table's (tiles hold whole cells: every number lies at a multiple of
  // its width); a piece of zeros stays a hole.
  Result<void, TableCreateError> put_piece(StreamedFile& tiles, std::span<std::byte> piece) const {
    to_file_order(piece, col_.data_type, big_endian_);
    return tiles.put_or_skip(piece);
  }

  // Calls cell(row, value) for every row in order, asking the batches a
  // few MiB of cells at a time (the batch size follows the largest cell met
  // so far), and after each batch `batch_done` when given. cell() answers
  // whether the walk goes on.
  // With `flat`, a batch whose cells share one shape goes to flat(first,
  // end, batch) instead, when the shaped batches give it.
  template <typename Cell>
  Result<void, TableCreateError> each_cell(
      Cell&& cell, const std::function<Result<void, TableCreateError>()>& batch_done = {},
      const std::function<Result<void, TableCreateError>(std::uint64_t, std::uint64_t,
                                                         const ShapedBatch&)>& flat = {}) {
    std::uint64_t step = 1;
    std::uint64_t largest = 0;
    for (std::uint64_t first = 0; first < nrow_;) {
      const std::uint64_t end = std::min(nrow_, first + step);
      if (flat && shaped_) {
        TRY_ASSIGN(const std::optional<ShapedBatch> batch, (*shaped_)(first, end));
        if (batch) {
          TRY(flat(first, end, *batch));
          const auto n = checked_product(batch->shape);
          largest = std::max<std::uint64_t>(largest, n.value_or(0) * element_size());
          if (batch_done) TRY(batch_done());
          first = end;
          step = batch_rows(largest);
          continue;
        }
      }
      TRY_ASSIGN(const std::span<const RecordValue> got, batches_(first, end));
      if (got.size() != end - first)
        return Err(TableCreateError::row_count_mismatch(col_.name, got.size(), end - first));
      for (std::uint64_t k = 0; k < got.size(); ++k) {
        if (const ArrayValue* a = got[k].array())
          largest = std::max<std::uint64_t>(largest, a->data.size() * element_size());
        TRY_ASSIGN(const bool more, cell(first + k, got[k]));
        if (!more) return ok;
      }
      if (batch_done) TRY(batch_done());
      first = end;
      step = batch_rows(largest);
    }
    return ok;
  }

  // Bytes an element takes in memory, near enough to size batches by.
  std::uint64_t element_size() const {
    const std::optional<std::uint64_t> bits = tsm::element_bits(col_.data_type);
    return bits ? std::max<std::uint64_t>(1, *bits / 8) : 16;
  }

  // A TiledCellStMan whose cells vary, in one more pass: one hypercube per
  // row holding the whole cell in one tile, back to back in tile file 0;
  // rows without an array get an empty hypercube. The header holds a
  // hypercube a row, as the format has it, and is written as they come:
  // what precedes them (the first cell shape, the tile file's length) is
  // `tally`, from the pass before.
  Result<bool, TableCreateError> run_cells(const NewFileMaker& make, tsm::TsmHeader h,
                                           const CellCubeTally& tally) {
    const DataType type = col_.data_type;
    tsm::TsmHeaderExtras x;
    if (tally.first()) {
      h.tile_shape = *tally.first();
      h.ndim = static_cast<std::int32_t>(h.tile_shape.size());
      h.files.push_back({tsm::kColumnTileFile, tally.length()});
      x.slots.push_back({true, 1});
    }
    auto begun = tsm::TsmHeaderStream::begin(h, x, nrow_);
    if (!begun) return Err(encode_failure(begun.error()));
    TRY_ASSIGN(StreamedHeader header,
               StreamedHeader::make(make, seq_, std::move(begun).value(), table_, col_.name));
    std::optional<StreamedFile> tiles;
    std::uint64_t length = 0;
    TRY(each_cell([&](std::uint64_t r, const RecordValue& v) -> Result<bool, TableCreateError> {
      const ArrayValue& a = *v.array();
      if (holds_no_array(a)) {
        TRY(header.add(tsm::TsmCube{false, 0, {}, {}, -1, 0}));
        return true;
      }
      const std::vector<std::int64_t> shape =
          col_.shape && !col_.shape->empty()
              ? *col_.shape
              : std::vector<std::int64_t>(a.shape.rbegin(), a.shape.rend());
      TRY_ASSIGN(const Bytes enc,
                 encode_own_cube_cell(table_, col_.name, type, shape, a, r, big_endian_));
      if (!tiles) {
        if (shape != tally.first())
          return Err(fail(fmt::format("row {} changed its shape while written", r)));
        TRY_ASSIGN(StreamedFile f,
                   StreamedFile::make(make, tsm::tile_file_name(seq_, tsm::kColumnTileFile)));
        tiles.emplace(std::move(f));
      }
      TRY(header.add(tsm::cell_cube(shape, tsm::kColumnTileFile, length)));
      TRY(tiles->put(enc));
      length += enc.size();
      return true;
    }));
    if (tiles.has_value() != tally.first().has_value() || length != tally.length())
      return Err(fail("cells changed their shapes while written"));
    if (tiles) TRY(tiles->finish(length));
    TRY(header.finish(h));
    return true;
  }

  TableCreateError fail(std::string_view what) const {
    return TableCreateError::io(fmt::format("{}.{}: {}", table_, col_.name, what));
  }
  TableCreateError encode_failure(const tsm::TsmError& e) const {
    return TableCreateError::io(fmt::format("encode {}.{}: {}", table_, col_.name, e.message()));
  }

  std::string_view dm_type_;
  std::uint32_t seq_;
  std::string_view hypercolumn_;
  const std::string& table_;
  const ColumnDesc& col_;
  const CellBatches& batches_;
  const FlatBatches* flat_;
  const ShapedBatches* shaped_;
  std::uint64_t nrow_;
  std::vector<std::int64_t> shape_;
  bool big_endian_;  // tile data in big-endian byte order
};

}  // namespace

Result<void, TableCreateError> stream_tsm_files(std::string_view dm_type, std::uint32_t seq,
                                                std::string_view hypercolumn,
                                                const tabledesc::TableDesc& desc,
                                                std::span<const std::size_t> group,
                                                std::span<const ColumnCells> cells,
                                                std::uint64_t nrow, const NewFileMaker& make,
                                                bool big_endian) {
  if (group.size() != 1) {
    return Err(TableCreateError::io(
        fmt::format("{} with {} columns is not supported (one array column per group)", dm_type,
                    group.size())));
  }
  const std::size_t pos = group[0];
  if (pos >= desc.columns.size() || pos >= cells.size())
    return Err(TableCreateError::io(fmt::format(
        "{}: data-manager column position {} is beyond the {} columns of the description",
        desc.name, pos, desc.columns.size())));
  const ColumnDesc& col = desc.columns[pos];
  const ColumnCells& got = cells[pos];
  const std::vector<RecordValue> none;
  if (got.default_fill || got.fill) {
    // Zeros stay holes; a fill of other bytes is written cell by cell.
    TsmBuilder builder(dm_type, seq, hypercolumn, desc, col, none, nrow, got.fill,
                       got.default_fill, big_endian);
    if (const auto spec = builder.zero_cell_header()) {
      // Tiles of zeros, a hole; the header a hypercube a row.
      TRY_ASSIGN(StreamedFile tiles,
                 StreamedFile::make(make, tsm::tile_file_name(seq, tsm::kColumnTileFile)));
      TRY(tiles.finish(spec->nrow * spec->tile_bytes));
      return stream_cell_header(make, *spec, desc.name, col.name);
    }
    if (builder.lays_out_zeros()) {
      TRY_ASSIGN(TsmSparseImages tsm, builder.build());
      return put_tsm_images(seq, tsm, make);
    }
  }
  std::optional<RecordValue> dflt;
  CellBatches batches = got.batches;
  if (got.fill) {
    batches = repeated(*got.fill);
  } else if (got.default_fill) {
    auto d = default_cell_value(col);
    if (!d) return Err(TableCreateError::io(d.error().message()));
    dflt = std::move(d).value();
    batches = repeated(*dflt);
  }
  if (!batches)
    return Err(TableCreateError::io(fmt::format("{}.{}: no cells given", desc.name, col.name)));
  const bool filled = got.fill || got.default_fill;
  TsmStreamer streamer(dm_type, seq, hypercolumn, desc, col, batches, nrow,
                       filled ? nullptr : &got.flat, filled ? nullptr : &got.shaped, big_endian);
  TRY_ASSIGN(bool streamed, streamer.run(make));
  if (!streamed) {
    TRY_ASSIGN(streamed, streamer.run_varied(make));
  }
  if (streamed) return ok;
  // What is left takes no tile bytes or is refused (no rows, cells
  // without elements, a type or a layout the tiles cannot take): the
  // whole-image builder gives its files or its error.
  std::vector<RecordValue> all;
  all.reserve(nrow);
  for (std::uint64_t first = 0; first < nrow; first += kMaxBatchRows) {
    const std::uint64_t end = std::min(nrow, first + kMaxBatchRows);
    TRY_ASSIGN(const std::span<const RecordValue> part, batches(first, end));
    all.insert(all.end(), part.begin(), part.end());
  }
  TRY_ASSIGN(TsmSparseImages tsm,
             TsmBuilder(dm_type, seq, hypercolumn, desc, col, all, 0, nullptr, false, big_endian)
                 .build());
  return put_tsm_images(seq, tsm, make);
}

}  // namespace tessaryl::table
