// The in-place route of a flush: the dirty cells of each data manager are
// written into that manager's existing files, or that one manager's files are
// rebuilt from the stored values with the edits applied.
//
// Every manager is checked whole before anything of it is written: a cell
// that cannot be patched (or a patch that would leave its bucket or tile
// file) decides a rebuild while nothing is on disk yet. Cells are walked in
// row order straight from the pending stores, twice (check, then write),
// rather than queued as one byte list per cell.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/grow/file_io.hpp"
#include "core/grow/ism_update.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/array_file.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/encode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/build_ism.hpp"
#include "core/table/build_ssm.hpp"
#include "core/table/build_tsm.hpp"
#include "core/table/table.hpp"
#include "core/table/writable_table.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::table {
namespace {

namespace fs = std::filesystem;
using record::ArrayKind;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

// Tile-file writes go out in pieces of at most this many bytes, and at most
// about this many bytes of encoded cells are held at once.
constexpr std::uint64_t kChunkBytes = std::uint64_t{8} << 20;

// What handling one manager came to.
enum class Outcome { Done, Rebuild };
using Step = Result<Outcome, WriteTableError>;

Err<WriteTableError> fail(std::string_view text) { return Err(WriteTableError::storage(text)); }

// A data manager as the in-memory columns see it.
struct Manager {
  std::uint32_t seq = 0;
  std::vector<std::size_t> columns;  // in-memory column indices, in order
};

std::uint32_t column_seq(const TableDat& stored, std::size_t column) {
  const auto& cols = stored.column_set.columns;
  return column < cols.size() ? cols[column].seq : 0;
}

// The column's position inside its manager: earlier stored columns with the
// same sequence number.
std::size_t position_in_manager(const TableDat& stored, std::size_t column) {
  const auto& cols = stored.column_set.columns;
  const std::uint32_t seq = column_seq(stored, column);
  const auto end = cols.begin() + static_cast<std::ptrdiff_t>(std::min(column, cols.size()));
  return static_cast<std::size_t>(
      std::count_if(cols.begin(), end, [&](const auto& c) { return c.seq == seq; }));
}

// Whether the stored description lays the column out otherwise than the one
// in memory; the stored cells then cannot be trusted to fit the edits.
bool layout_differs(const TableDat& stored, const ColumnDesc& mem, std::size_t column) {
  if (column >= stored.desc.columns.size()) return true;
  const ColumnDesc& s = stored.desc.columns[column];
  return s.shape != mem.shape || s.option != mem.option || s.ndim != mem.ndim ||
         s.maxlen != mem.maxlen || s.kind.tag() != mem.kind.tag();
}

// Whether array data of kind `k` holds elements of a column of type `t`
// (Char elements are held as UChar).
bool kind_fits(DataType t, ArrayKind k) {
  const auto e = record::array_data_type(k).element_type();
  return e && (*e == t || (t == DataType::Char && *e == DataType::UChar));
}

Result<void, WriteTableError> read_exact(int fd, const fs::path& path, std::uint64_t offset,
                                         std::span<std::byte> out) {
  auto r = grow::read_exact_at(fd, path, offset, out);
  if (!r) return fail(r.error());
  return ok;
}

Result<void, WriteTableError> write_exact(int fd, const fs::path& path, std::uint64_t offset,
                                          std::span<const std::byte> bytes) {
  auto r = grow::write_at(fd, path, offset, bytes);
  if (!r) return fail(r.error());
  return ok;
}

Result<UniqueFd, WriteTableError> open_rw(const fs::path& path) {
  auto r = grow::open_rw(path);
  if (!r) return fail(r.error());
  return std::move(r).value();
}

void put_bit(std::span<std::byte> bytes, std::uint64_t bit, bool on) {
  const auto mask = static_cast<std::byte>(1u << (bit % 8));
  if (on)
    bytes[bit / 8] |= mask;
  else
    bytes[bit / 8] &= ~mask;
}

// --- StandardStMan ------------------------------------------------------------

// Bits of one scalar cell; 0 for types this route does not patch.
std::uint64_t scalar_bits(DataType t) {
  return t == DataType::Bool ? 1 : 8 * std::uint64_t{ssm::scalar_width(t)};
}

enum class SsmKind { Scalar, Direct, Indirect };

// One column of the manager with dirty cells, as located by the "SSM" blob.
struct SsmColumn {
  std::size_t column = 0;  // in-memory index
  SsmKind kind = SsmKind::Scalar;
  const ColumnDesc* desc = nullptr;
  std::uint32_t offset = 0;  // of the column's slot in every bucket
  const ssm::SsmIndex* index = nullptr;
  std::uint32_t index_nr = 0;
  std::uint64_t cell_bits = 0;  // scalar and Direct
  std::uint64_t nelem = 0;      // Direct
};

// The dirty cells of one column that lie in one bucket (rows first..last).
struct BucketRows {
  std::uint32_t bucket = 0;
  std::size_t column = 0;  // into the SsmColumn list
  std::uint64_t first_row = 0;
  std::uint64_t last_row = 0;
};

// A new array reference for an indirect cell.
struct RefPatch {
  std::uint32_t bucket = 0;
  std::uint64_t offset = 0;  // in the bucket
  std::array<std::byte, 8> bytes{};
};

// Checks one scalar or Direct cell of the bucket whose first row is
// `first_row` against the bucket's bounds and, when `bucket` is given (the
// bucket's bytes), writes it there; Bool bits leave their neighbours alone.
Step place_ssm_cell(const SsmColumn& c, bool big_endian, std::uint32_t bucket_size,
                    std::uint64_t first_row, std::uint64_t row, const RecordValue& value,
                    std::span<std::byte> bucket) {
  const std::uint64_t limit_bits = std::uint64_t{bucket_size} * 8;
  const auto rel = checked_mul(c.cell_bits, row - first_row);
  const auto start = rel ? checked_add(std::uint64_t{c.offset} * 8, *rel) : std::nullopt;
  if (!start) return Outcome::Rebuild;

  if (c.kind == SsmKind::Scalar) {
    auto enc = ssm::encode_scalar_cell(big_endian, c.desc->maxlen, c.desc->data_type, value);
    if (!enc) return fail(enc.error().message());
    if (c.desc->data_type == DataType::Bool) {
      if (enc->empty() || *start >= limit_bits) return Outcome::Rebuild;
      if (!bucket.empty()) put_bit(bucket, *start, (*enc)[0] != std::byte{0});
      return Outcome::Done;
    }
    if (enc->size() * 8 != c.cell_bits || *start / 8 + enc->size() > bucket_size)
      return Outcome::Rebuild;
    if (!bucket.empty()) std::memcpy(bucket.data() + *start / 8, enc->data(), enc->size());
    return Outcome::Done;
  }

  // Direct: the whole fixed-shape array inline.
  const record::ArrayValue* array = value.array();
  if (!array || array->data.size() != c.nelem || !kind_fits(c.desc->data_type, array->data.kind()))
    return Outcome::Rebuild;
  const auto end = checked_add(*start, c.cell_bits);
  if (!end || *end > limit_bits) return Outcome::Rebuild;
  if (c.desc->data_type == DataType::Bool) {
    if (!bucket.empty()) {
      const auto& bits = array->data.as<bool>();
      for (std::uint64_t k = 0; k < bits.size(); ++k) put_bit(bucket, *start + k, bits[k]);
    }
    return Outcome::Done;
  }
  auto enc = ssm::encode_array_data(big_endian, array->data);
  if (!enc || enc->size() * 8 != c.cell_bits) return Outcome::Rebuild;
  if (!bucket.empty()) std::memcpy(bucket.data() + *start / 8, enc->data(), enc->size());
  return Outcome::Done;
}

// Whether the stored record that reference `r` points to can take `record`
// in place: its own (reference count 1 where counted), long enough, and of
// the same dimensions.
bool record_reusable(ssm::Bytes file, bool big_endian, std::int64_t r,
                     std::span<const std::byte> record, std::size_t ndim) {
  if (r <= 0 || file.size() < 4) return false;
  std::uint64_t start = static_cast<std::uint64_t>(r);
  if (objstream::load<std::uint32_t>(file.data(), !big_endian) != 0) {
    const auto count = ssm::u32_at(file, start, big_endian);
    if (!count || *count != 1) return false;
    start += 4;
  }
  const auto end = checked_add(start, record.size());
  const std::size_t head = 4 + 4 * ndim;
  if (!end || *end > file.size() || head > record.size()) return false;
  return std::equal(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(head),
                    file.begin() + static_cast<std::ptrdiff_t>(start));
}

Step patch_ssm(WritableTable& t, const TableDat& stored, const columnset::DataManager& dm,
               const Manager& m) {
  const bool big = stored.big_endian;
  const columnset::StandardStMan* spec = dm.standard_stman();
  for (std::size_t c : m.columns) {
    const ColumnDesc& col = t.desc().columns[c];
    if ((col.kind.is_record() || col.data_type == DataType::String) && t.cells(c).has_dirty())
      return Outcome::Rebuild;
  }
  if (!spec) return Outcome::Rebuild;

  auto opened = ssm::StandardStManFile::open(t.dir(), m.seq, big);
  if (!opened) return fail(opened.error().message());
  const ssm::StandardStManFile& file = *opened;
  const fs::path data_path = t.dir() / fmt::format("table.f{}", m.seq);
  TRY_ASSIGN(UniqueFd fd, open_rw(data_path));
  const std::uint32_t bucket_size = file.header().bucket_size;

  // Checking pass: every cell is encoded and fitted to its bucket; the
  // indirect arrays' records are queued with the array file.
  std::vector<SsmColumn> columns;
  std::vector<BucketRows> rows;
  std::vector<RefPatch> refs;
  std::optional<ssm::ArrayFile> array_file;
  for (std::size_t c : m.columns) {
    const ColumnDesc& col = t.desc().columns[c];
    if (!t.cells(c).has_dirty()) continue;
    SsmColumn sc;
    sc.column = c;
    sc.desc = &col;
    const std::size_t p = position_in_manager(stored, c);
    const bool has_index =
        p < spec->column_index.size() && spec->column_index[p] < file.indexes().size();
    const bool in_spec = has_index && p < spec->column_offsets.size();
    if (col.kind.is_scalar()) {
      sc.kind = SsmKind::Scalar;
      sc.cell_bits = scalar_bits(col.data_type);
      if (sc.cell_bits == 0) return Outcome::Rebuild;
      if (p >= spec->column_index.size()) return fail(fmt::format("SSM spec has no column {}", p));
      if (!has_index) return fail(fmt::format("SSM index {} missing", spec->column_index[p]));
      if (p >= spec->column_offsets.size())
        return fail(fmt::format("SSM spec has no column {}", p));
    } else {
      if (!in_spec) return Outcome::Rebuild;
      if (ssm::is_direct_array(col)) {
        sc.kind = SsmKind::Direct;
        if (!file.direct_cells_inline(*spec, static_cast<std::uint32_t>(p), col))
          return fail(fmt::format("{}: Direct column {} is in the tessaryl <= 3.8.8 layout",
                                  t.dir().string(), col.name));
        sc.nelem = ssm::direct_nelem(col).value_or(0);
        sc.cell_bits = ssm::direct_cell_bits(col);
        if (sc.cell_bits == 0) return Outcome::Rebuild;
      } else {
        sc.kind = SsmKind::Indirect;
      }
    }
    sc.index_nr = spec->column_index[p];
    sc.offset = spec->column_offsets[p];
    sc.index = &file.indexes()[sc.index_nr];
    columns.push_back(sc);
    const SsmColumn& col_plan = columns.back();
    const std::size_t plan = columns.size() - 1;

    std::optional<WriteTableError> error;
    bool rebuild = false;
    std::optional<ssm::BucketRun> run;
    t.cells(c).for_each(true, [&](std::uint64_t row, const RecordValue& value, std::uint8_t) {
      if (!run || row > run->last_row) {
        run = col_plan.index->find(row);
        if (!run) {
          if (col_plan.kind == SsmKind::Scalar)
            error = WriteTableError::storage(fmt::format("SSM row {} out of range", row));
          else
            rebuild = true;
          return false;
        }
        if (auto b = file.bucket_bytes(run->bucket); !b) {
          error = WriteTableError::storage(b.error().message());
          return false;
        }
        if (col_plan.kind != SsmKind::Indirect)
          rows.push_back({run->bucket, plan, run->first_row, run->last_row});
      }
      if (col_plan.kind != SsmKind::Indirect) {
        auto placed = place_ssm_cell(col_plan, big, bucket_size, run->first_row, row, value, {});
        if (!placed) error = std::move(placed).error();
        rebuild = placed && *placed == Outcome::Rebuild;
        return placed && !rebuild;
      }

      // Indirect: an 8-byte reference into the array file.
      const record::ArrayValue* array = value.array();
      if (!array || !kind_fits(col.data_type, array->data.kind())) return !(rebuild = true);
      auto record = ssm::encode_array_record(big, col.data_type, *array);
      const auto rel = checked_mul(8, row - run->first_row);
      const auto at = rel ? checked_add(col_plan.offset, *rel) : std::nullopt;
      if (!record || !at || *at > bucket_size || bucket_size - *at < 8) return !(rebuild = true);
      auto cell = file.cell_bytes(col_plan.index_nr, col_plan.offset, row, 8);
      if (!cell) {
        error = WriteTableError::storage(cell.error().message());
        return false;
      }
      if (!array_file) {
        auto af = ssm::ArrayFile::open(t.dir(), m.seq, big);
        if (!af) {
          error = WriteTableError::storage(af.error());
          return false;
        }
        array_file.emplace(std::move(af).value());
      }
      const auto r = objstream::load<std::int64_t>(cell->bytes.data(), !big);
      if (record_reusable(file.array_file(), big, r, *record, array->shape.size())) {
        array_file->rewrite(static_cast<std::uint64_t>(r), std::move(record).value());
        return true;
      }
      auto pushed = array_file->push(*record);
      if (!pushed) {
        error = WriteTableError::storage(pushed.error());
        return false;
      }
      RefPatch patch{run->bucket, *at, {}};
      objstream::store<std::uint64_t>(patch.bytes.data(), *pushed, !big);
      refs.push_back(patch);
      return true;
    });
    if (error) return Err(std::move(*error));
    if (rebuild) return Outcome::Rebuild;
  }

  // Writing pass, bucket by bucket in ascending order. The array file is
  // finished first, under the same hold of the gate, so that no reader of
  // this process meets a reference to a record not yet in it.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.bucket < b.bucket; });
  std::stable_sort(refs.begin(), refs.end(),
                   [](const auto& a, const auto& b) { return a.bucket < b.bucket; });
  std::vector<std::uint32_t> buckets;
  for (const auto& r : rows) buckets.push_back(r.bucket);
  for (const auto& r : refs) buckets.push_back(r.bucket);
  std::sort(buckets.begin(), buckets.end());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());

  const auto gate = flushgate::gate(t.dir());
  std::unique_lock guard(*gate);
  if (array_file) {
    auto finished = std::move(*array_file).finish_held();
    if (!finished) return fail(finished.error());
  }
  std::vector<std::byte> buf(bucket_size);
  auto row_it = rows.begin();
  auto ref_it = refs.begin();
  for (std::uint32_t b : buckets) {
    // bucket_bytes() placed every bucket inside the file, so this cannot overflow.
    const std::uint64_t pos = ssm::kHeaderArea + std::uint64_t{b} * bucket_size;
    TRY(read_exact(fd.get(), data_path, pos, buf));
    for (; row_it != rows.end() && row_it->bucket == b; ++row_it) {
      const SsmColumn& sc = columns[row_it->column];
      const std::uint64_t first = row_it->first_row;
      std::optional<WriteTableError> error;
      t.cells(sc.column).for_each(
          first, row_it->last_row, true,
          [&](std::uint64_t row, const RecordValue& value, std::uint8_t) {
            auto placed = place_ssm_cell(sc, big, bucket_size, first, row, value, buf);
            if (placed && *placed == Outcome::Done) return true;
            error = placed
                        ? WriteTableError::storage(storage_error(
                              data_path, fmt::format("cell of row {} changed while written", row)))
                        : std::move(placed).error();
            return false;
          });
      if (error) return Err(std::move(*error));
    }
    for (; ref_it != refs.end() && ref_it->bucket == b; ++ref_it)
      std::memcpy(buf.data() + ref_it->offset, ref_it->bytes.data(), ref_it->bytes.size());
    TRY(write_exact(fd.get(), data_path, pos, buf));
  }
  return Outcome::Done;
}

// --- IncrementalStMan ---------------------------------------------------------

Step patch_ism(WritableTable& t, const TableDat& stored, const Manager& m) {
  std::vector<ColumnDesc> descs;
  std::vector<std::vector<grow::IsmChangedCell>> changed(m.columns.size());
  bool rebuild = false;
  for (std::size_t k = 0; k < m.columns.size(); ++k) {
    const ColumnDesc& col = t.desc().columns[m.columns[k]];
    descs.push_back(col);
    t.cells(m.columns[k])
        .for_each(true, [&](std::uint64_t row, const RecordValue& value, std::uint8_t) {
          auto enc = ssm::encode_scalar_cell(stored.big_endian, col.maxlen, col.data_type, value);
          if (!enc) return !(rebuild = true);
          changed[k].push_back({row, std::move(enc).value()});
          return true;
        });
    if (rebuild) return Outcome::Rebuild;
  }
  auto updated = grow::ism_update(t.dir(), m.seq, stored.big_endian, descs, t.nrow(), t.nrow(),
                                  changed, false);
  if (!updated) return fail(updated.error());
  return *updated ? Outcome::Done : Outcome::Rebuild;
}

// --- Tiled managers -------------------------------------------------------------

// One piece of a cell in a tile file.
struct Piece {
  std::uint64_t offset = 0;  // in the tile file
  std::uint64_t length = 0;  // bytes covered
  std::uint64_t shift = 0;   // Bool: bit of the first element in the first byte
  std::uint64_t count = 0;   // elements
  std::int32_t file = 0;     // tile file number
  std::size_t cell = 0;      // index of the encoded cell
  std::uint64_t source = 0;  // first element of the piece in the encoded cell
};

struct TiledColumn {
  const tsm::TsmFile* file = nullptr;
  DataType type = DataType::Bool;
  bool is_bool = false;
  std::uint64_t elem_size = 0;  // bytes; 0 for Bool
  std::uint64_t nrow = 0;
  bool big_endian = false;
};

// Bytes of one tiled element; 0 for Bool (bit-addressed) and for types
// tiles cannot hold.
std::uint64_t tiled_elem_size(DataType t) {
  return t == DataType::Bool ? 0 : ssm::scalar_width(t);
}

// Appends the pieces of the cell of `row` (encoded into `encoded`, which the
// pieces call cell number `cell`); Rebuild when the cell does not fit where
// the file places it.
Step tiled_pieces(const TiledColumn& tc, std::uint64_t row, const RecordValue& value,
                  std::size_t cell, std::vector<std::byte>& encoded, std::vector<Piece>& pieces) {
  const record::ArrayValue* array = value.array();
  if (row >= tc.nrow || !array) return Outcome::Rebuild;
  auto placed = tc.file->cell_place(tc.type, row);
  if (!placed || !*placed) return Outcome::Rebuild;
  auto enc = tsm::tsm_encode_cell(tc.big_endian, tc.type, array->data);
  if (!enc) return fail(enc.error().message());
  encoded = std::move(enc).value();
  const std::uint64_t n = array->data.size();
  const auto fits = [&](const Piece& p) {
    const auto end = checked_add(p.offset, p.length);
    return p.file >= 0 && end && *end <= tc.file->tile_file(p.file).size();
  };

  if (const auto* c = std::get_if<tsm::CellPlacement::Contiguous>(&(*placed)->where)) {
    Piece p{c->offset, c->length, c->bit_offset, c->count, c->file_number, cell, 0};
    if (tc.is_bool) {
      p.length = (p.shift + p.count + 7) / 8;
      if (encoded.size() != (c->count + 7) / 8) return Outcome::Rebuild;
    } else if (encoded.size() != c->length) {
      return Outcome::Rebuild;
    }
    if (n != c->count || !fits(p)) return Outcome::Rebuild;
    pieces.push_back(p);
    return Outcome::Done;
  }

  const auto& tiled = std::get<tsm::CellPlacement::Tiled>((*placed)->where);
  const tsm::TiledCell& tcell = tiled.cell;
  const tsm::TsmCube& cube = tc.file->header().cubes[tiled.cube];
  const std::size_t axes = tc.file->cell_axes(cube);
  if (array->shape.size() != axes || n != tcell.elements) return Outcome::Rebuild;
  for (std::size_t k = 0; k < axes; ++k)
    if (std::int64_t{array->shape[axes - 1 - k]} != cube.cube_shape[k]) return Outcome::Rebuild;
  const auto want =
      tc.is_bool ? std::optional<std::uint64_t>((n + 7) / 8) : checked_mul(n, tc.elem_size);
  if (!want || encoded.size() != *want) return Outcome::Rebuild;
  for (const tsm::TileRun& run : tcell.runs) {
    const auto e = checked_add(tcell.row_offset, run.start);
    const auto tile_at = checked_mul(run.tile, tcell.tile_bytes);
    const auto in_tile = !e           ? std::nullopt
                         : tc.is_bool ? std::optional<std::uint64_t>(*e / 8)
                                      : checked_mul(*e, tc.elem_size);
    const auto base = tile_at ? checked_add(tcell.base, *tile_at) : std::nullopt;
    const auto offset = base && in_tile ? checked_add(*base, *in_tile) : std::nullopt;
    const auto src_end = checked_add(run.dest, run.count);
    if (!offset || !src_end || *src_end > n) return Outcome::Rebuild;
    Piece p{*offset, 0, 0, run.count, tcell.file_number, cell, run.dest};
    if (tc.is_bool) {
      p.shift = *e % 8;
      p.length = (run.count + p.shift + 7) / 8;  // run.count <= n, so no overflow
    } else {
      p.length = run.count * tc.elem_size;  // at most the encoded cell's length
    }
    if (!fits(p)) return Outcome::Rebuild;
    pieces.push_back(p);
  }
  return Outcome::Done;
}

// Copies the part of `p` that falls in [chunk_at, chunk_at + chunk.size())
// of its tile file into `chunk`; Bool bits replace the bits they land on.
void apply_piece(const TiledColumn& tc, const Piece& p, std::span<const std::byte> encoded,
                 std::uint64_t chunk_at, std::span<std::byte> chunk) {
  const std::uint64_t chunk_end = chunk_at + chunk.size();
  if (!tc.is_bool) {
    const std::uint64_t lo = std::max(p.offset, chunk_at);
    const std::uint64_t hi = std::min(p.offset + p.length, chunk_end);
    if (lo >= hi) return;
    const std::uint64_t src = p.source * tc.elem_size + (lo - p.offset);
    std::memcpy(chunk.data() + (lo - chunk_at), encoded.data() + src, hi - lo);
    return;
  }
  const std::uint64_t first_bit = p.offset * 8 + p.shift;
  const std::uint64_t lo = std::max(first_bit, chunk_at * 8);
  const std::uint64_t hi = std::min(first_bit + p.count, chunk_end * 8);
  if (lo >= hi) return;
  const std::uint64_t dst = lo - chunk_at * 8;
  for (std::uint64_t k = 0; k < hi - lo; ++k) put_bit(chunk, dst + k, false);
  tsm::or_bits_from(chunk, dst, encoded, p.source + (lo - first_bit), hi - lo);
}

// Writes one batch of pieces: sorted by (tile file, offset), merged into
// runs of touching pieces, each run written in chunks (Bool chunks read
// first so that bits beside the cells stay).
Result<void, WriteTableError> write_pieces(const TiledColumn& tc, const fs::path& dir,
                                           std::uint32_t seq, std::vector<Piece>& pieces,
                                           const std::vector<std::vector<std::byte>>& encoded,
                                           std::map<std::int32_t, UniqueFd>& fds) {
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    return std::pair(a.file, a.offset) < std::pair(b.file, b.offset);
  });
  std::vector<std::byte> chunk;
  for (std::size_t i = 0; i < pieces.size();) {
    const std::int32_t number = pieces[i].file;
    const std::uint64_t start = pieces[i].offset;
    std::uint64_t end = start + pieces[i].length;
    std::size_t j = i + 1;
    for (; j < pieces.size() && pieces[j].file == number && pieces[j].offset <= end; ++j)
      end = std::max(end, pieces[j].offset + pieces[j].length);

    const fs::path path = dir / fmt::format("table.f{}_TSM{}", seq, number);
    auto fd = fds.find(number);
    if (fd == fds.end()) {
      TRY_ASSIGN(UniqueFd opened, open_rw(path));
      fd = fds.emplace(number, std::move(opened)).first;
    }
    std::size_t first = i;
    for (std::uint64_t at = start; at < end; at += kChunkBytes) {
      chunk.resize(std::min(kChunkBytes, end - at));
      if (tc.is_bool) TRY(read_exact(fd->second.get(), path, at, chunk));
      while (first < j && pieces[first].offset + pieces[first].length <= at) ++first;
      for (std::size_t k = first; k < j && pieces[k].offset < at + chunk.size(); ++k)
        apply_piece(tc, pieces[k], encoded[pieces[k].cell], at, chunk);
      TRY(write_exact(fd->second.get(), path, at, chunk));
    }
    i = j;
  }
  return ok;
}

Step patch_tsm(WritableTable& t, const TableDat& stored, const Manager& m) {
  // Tiles of a manager with several columns interleave them; not patched here.
  if (m.columns.size() != 1) return Outcome::Rebuild;
  const std::size_t column = m.columns.front();
  auto opened = tsm::TsmFile::open(t.dir(), m.seq, stored.big_endian);
  if (!opened) return Outcome::Rebuild;
  const tsm::TsmFile& file = *opened;
  const auto& cubes = file.header().cubes;
  if (file.header().nrow != t.nrow() ||
      std::none_of(cubes.begin(), cubes.end(), [](const auto& c) { return c.file_number >= 0; }))
    return Outcome::Rebuild;

  TiledColumn tc;
  tc.file = &file;
  tc.type = t.desc().columns[column].data_type;
  tc.is_bool = tc.type == DataType::Bool;
  tc.elem_size = tiled_elem_size(tc.type);
  tc.nrow = t.nrow();
  tc.big_endian = stored.big_endian;
  if (!tc.is_bool && tc.elem_size == 0)
    return fail(tsm::TsmError::unsupported_type(tc.type).message());

  // Checking pass: every cell placed and encoded, then dropped again.
  std::optional<WriteTableError> error;
  bool rebuild = false;
  bool any = false;
  std::vector<std::byte> encoded;
  std::vector<Piece> pieces;
  const CellStore& cells = t.cells(column);
  cells.for_each(true, [&](std::uint64_t row, const RecordValue& value, std::uint8_t) {
    pieces.clear();
    auto r = tiled_pieces(tc, row, value, 0, encoded, pieces);
    if (!r) error = std::move(r).error();
    rebuild = r && *r == Outcome::Rebuild;
    any = any || !pieces.empty();
    return r && !rebuild;
  });
  if (error) return Err(std::move(*error));
  if (rebuild) return Outcome::Rebuild;
  if (!any) return Outcome::Done;

  // Writing pass: the cells encoded again, in batches of about kChunkBytes.
  const auto gate = flushgate::gate(t.dir());
  std::unique_lock guard(*gate);
  std::map<std::int32_t, UniqueFd> fds;
  std::vector<std::vector<std::byte>> batch;
  std::uint64_t batch_bytes = 0;
  pieces.clear();
  cells.for_each(true, [&](std::uint64_t row, const RecordValue& value, std::uint8_t) {
    auto r = tiled_pieces(tc, row, value, batch.size(), encoded, pieces);
    if (!r || *r != Outcome::Done) {
      error = r ? WriteTableError::storage(fmt::format("cell of row {} changed while written", row))
                : std::move(r).error();
      return false;
    }
    batch_bytes += encoded.size();
    batch.push_back(std::move(encoded));
    if (batch_bytes < kChunkBytes) return true;
    if (auto w = write_pieces(tc, t.dir(), m.seq, pieces, batch, fds); !w) {
      error = std::move(w).error();
      return false;
    }
    pieces.clear();
    batch.clear();
    batch_bytes = 0;
    return true;
  });
  if (error) return Err(std::move(*error));
  TRY(write_pieces(tc, t.dir(), m.seq, pieces, batch, fds));
  return Outcome::Done;
}

bool tiled_type(std::string_view type) {
  return type == "TiledColumnStMan" || type == "TiledShapeStMan" || type == "TiledCellStMan";
}

// --- Rebuild ------------------------------------------------------------------

Result<void, WriteTableError> replace_file(const fs::path& path, std::span<const std::byte> bytes) {
  auto w = datafile::write_atomic(path, bytes);
  if (!w) return fail(storage_error(path, w.error().message()));
  return ok;
}

// Writes the manager's files anew from the stored values with the edits
// applied. A StandardStMan gets a new bucket layout, so its new blob replaces
// the stored one and table.dat must be written again.
Result<void, WriteTableError> rebuild(const WritableTable& t, TableDat& stored,
                                      const std::string& type, const Manager& m,
                                      bool& layout_changed) {
  const bool tiled = tiled_type(type);
  const std::vector<std::size_t> group =
      tiled ? std::vector<std::size_t>{m.columns.front()} : m.columns;
  std::vector<std::vector<RecordValue>> values(t.ncolumns());
  for (std::size_t c : group) {
    TRY_ASSIGN(values[c], t.materialize_col_from_disk(c, t.nrow()));
  }

  const fs::path data_path = t.dir() / fmt::format("table.f{}", m.seq);
  if (type == "StandardStMan") {
    const columnset::DataManager* dm = stored.column_set.data_manager(m.seq);
    const columnset::StandardStMan* spec = dm ? dm->standard_stman() : nullptr;
    auto images = build_ssm_data(t.nrow(), spec ? spec->name : type, t.desc(), values, group);
    if (!images) return fail(images.error().message());
    TRY(replace_file(data_path, images->data));
    if (images->array_file)
      TRY(replace_file(t.dir() / fmt::format("table.f{}i", m.seq), *images->array_file));
    for (auto& d : stored.column_set.data_managers)
      if (d.seq == m.seq) d.blob = std::move(images->blob);
    layout_changed = true;
    return ok;
  }
  if (tiled) {
    auto images = build_tsm_data(type, m.seq, type, t.desc(), values, group);
    if (!images) return fail(images.error().message());
    TRY(replace_file(data_path, images->header));
    return replace_file(t.dir() / fmt::format("table.f{}_TSM{}", m.seq, images->shape ? 1 : 0),
                        images->tiles);
  }
  auto image = build_ism_data(t.nrow(), t.desc(), values, group);
  if (!image) return fail(image.error().message());
  return replace_file(data_path, *image);
}

}  // namespace

Result<bool, WriteTableError> WritableTable::flush_preserving(TableDat& stored,
                                                              bool& layout_changed) {
  std::vector<Manager> managers;
  for (std::size_t c = 0; c < ncolumns(); ++c) {
    const std::uint32_t seq = column_seq(stored, c);
    auto it = std::find_if(managers.begin(), managers.end(),
                           [&](const Manager& m) { return m.seq == seq; });
    if (it == managers.end()) it = managers.insert(managers.end(), Manager{seq, {}});
    it->columns.push_back(c);
  }

  for (const Manager& m : managers) {
    const auto flagged = [&](std::size_t c) { return column_dirty(c); };
    const auto edited = [&](std::size_t c) { return cells(c).has_dirty(); };
    if (std::none_of(m.columns.begin(), m.columns.end(), flagged) ||
        std::none_of(m.columns.begin(), m.columns.end(), edited))
      continue;

    const columnset::DataManager* dm = stored.column_set.data_manager(m.seq);
    if (!dm) return fail(fmt::format("table.dat lost DM sequence {}", m.seq));
    const std::string type = dm->type_name;
    const bool known = type == "StandardStMan" || type == "IncrementalStMan" || tiled_type(type);
    if (!known) return fail(fmt::format("cannot preserve-rewrite data-manager type {}", type));

    Outcome outcome = Outcome::Rebuild;
    const bool same_layout = std::none_of(m.columns.begin(), m.columns.end(), [&](std::size_t c) {
      return layout_differs(stored, desc().columns[c], c);
    });
    if (!same_layout) {
      outcome = Outcome::Rebuild;
    } else if (type == "StandardStMan") {
      TRY_ASSIGN(outcome, patch_ssm(*this, stored, *dm, m));
    } else if (type == "IncrementalStMan") {
      TRY_ASSIGN(outcome, patch_ism(*this, stored, m));
    } else {
      TRY_ASSIGN(outcome, patch_tsm(*this, stored, m));
    }
    if (outcome == Outcome::Rebuild) {
      // The builders write little-endian files only.
      if (stored.big_endian) return false;
      TRY(rebuild(*this, stored, type, m, layout_changed));
    }

    if (tiled_type(type))
      mutable_cells(m.columns.front()).clear();
    else
      for (std::size_t c : m.columns) mutable_cells(c).clear();
  }
  return true;
}

Result<std::vector<RecordValue>, WriteTableError> WritableTable::materialize_col_from_disk(
    std::size_t column, std::uint64_t n) const {
  if (column >= ncolumns()) return fail(fmt::format("column {} does not exist", column));
  auto table =
      Table::open_with_lock(dir_, true, lockfile::LockOptions{5, 0, lockfile::LockMode::NoLock});
  if (!table) return fail(storage_error(dir_, table.error().message()));
  auto values = table->getcol(column, 0, n);
  if (!values) return fail(storage_error(dir_, values.error().message()));
  if (n > 0) {
    cells_[column].for_each(0, n - 1, true,
                            [&](std::uint64_t row, const RecordValue& value, std::uint8_t) {
                              if (row < values->size()) (*values)[row] = value;
                              return true;
                            });
  }
  return std::move(values).value();
}

}  // namespace tessaryl::table
