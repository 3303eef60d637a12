// The in-place patch of a tiled manager: cells into their tiles.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <complex>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/file_io.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/array_file.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/encode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/table.hpp"
#include "core/tsm/cell_header_edit.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/header_edit.hpp"
#include "core/tsm/tile_writer.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/writable/tsm/cell_fill.hpp"
#include "core/tsm/tsm_format.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "core/writable/ism/ism_update.hpp"
#include "core/writable/patch.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "core/writable/tsm/build_tsm.hpp"
#include "core/writable/tsm/tsm_grow.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table::patch {
namespace {

namespace fs = std::filesystem;
using record::ArrayKind;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

// --- Tiled managers -------------------------------------------------------------

// One piece of a cell in a tile file.
struct Piece {
  std::uint64_t offset = 0;  // in the tile file
  std::uint64_t length = 0;  // bytes covered
  std::uint64_t shift = 0;   // Bool: bit of the first element in the first byte
  std::uint64_t count = 0;   // elements
  std::int32_t file = 0;     // tile file number
  std::size_t cell = 0;      // index of the encoded cell
  // First element of the piece in the encoded cell, or in `run` when set.
  std::uint64_t source = 0;
  // The elements straight from a run's data (the column's own type) rather
  // than from an encoded cell.
  const record::ArrayData* run = nullptr;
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

// Appends the pieces of a cell of `shape` with `n` elements whose encoded
// form is `encoded_size` bytes, placed at `placed`; `proto` gives the
// pieces' source, its `source` the cell's first element there. Rebuild when
// the cell does not fit where the file places it.
Step tiled_fit(const TiledColumn& tc, const tsm::CellPlacement& placed,
               const std::vector<std::uint32_t>& shape, std::uint64_t n,
               std::uint64_t encoded_size, const Piece& proto, std::vector<Piece>& pieces) {
  const auto fits = [&](const Piece& p) {
    const auto end = checked_add(p.offset, p.length);
    return p.file >= 0 && end && *end <= tc.file->tile_file(p.file).size();
  };

  if (const auto* c = std::get_if<tsm::CellPlacement::Contiguous>(&placed.where)) {
    Piece p = proto;
    p.offset = c->offset;
    p.length = c->length;
    p.shift = c->bit_offset;
    p.count = c->count;
    p.file = c->file_number;
    if (tc.is_bool) {
      p.length = (p.shift + p.count + 7) / 8;
      if (encoded_size != (c->count + 7) / 8) return Outcome::Rebuild;
    } else if (encoded_size != c->length) {
      return Outcome::Rebuild;
    }
    if (n != c->count || !fits(p)) return Outcome::Rebuild;
    pieces.push_back(p);
    return Outcome::Done;
  }

  const auto& tiled = std::get<tsm::CellPlacement::Tiled>(placed.where);
  const tsm::TiledCell& tcell = tiled.cell;
  const tsm::TsmCube& cube = tc.file->header().cubes[tiled.cube];
  const std::size_t axes = tc.file->cell_axes(cube);
  if (shape.size() != axes || n != tcell.elements) return Outcome::Rebuild;
  for (std::size_t k = 0; k < axes; ++k)
    if (std::int64_t{shape[axes - 1 - k]} != cube.cube_shape[k]) return Outcome::Rebuild;
  const auto want =
      tc.is_bool ? std::optional<std::uint64_t>((n + 7) / 8) : checked_mul(n, tc.elem_size);
  if (!want || encoded_size != *want) return Outcome::Rebuild;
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
    Piece p = proto;
    p.offset = *offset;
    p.count = run.count;
    p.file = tcell.file_number;
    p.source = proto.source + run.dest;  // run.dest < n: inside the cell's elements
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

// Where the file places the cell of `row`; none (a rebuild) when the row is
// beyond the row count or has no placement.
std::optional<tsm::CellPlacement> tiled_place(const TiledColumn& tc, std::uint64_t row) {
  if (row >= tc.nrow) return std::nullopt;
  auto placed = tc.file->cell_place(tc.type, row);
  if (!placed || !*placed) return std::nullopt;
  return std::move(*placed);
}

// Appends the pieces of the cell of `row` (encoded into `encoded`, which the
// pieces call cell number `cell`); Rebuild when the cell does not fit where
// the file places it.
Step tiled_pieces(const TiledColumn& tc, std::uint64_t row, const RecordValue& value,
                  std::size_t cell, std::vector<std::byte>& encoded, std::vector<Piece>& pieces) {
  const record::ArrayValue* array = value.array();
  if (!array) return Outcome::Rebuild;
  const auto placed = tiled_place(tc, row);
  if (!placed) return Outcome::Rebuild;
  auto enc = tsm::tsm_encode_cell(tc.big_endian, tc.type, array->data);
  if (!enc) return fail(enc.error().message());
  encoded = std::move(enc).value();
  Piece proto;
  proto.cell = cell;
  return tiled_fit(tc, *placed, array->shape, array->data.size(), encoded.size(), proto, pieces);
}

// Whether the cells of `s` can go to the tile files from the run's data as
// they are: arrays of the column's own element type.
bool tiled_bulk(const TiledColumn& tc, const CellStore::RunSlice& s) {
  return s.shape && kind_fits(tc.type, s.data.kind()) && s.data.kind() != ArrayKind::String &&
         slice_cell_elements(s);
}

// Appends the pieces of cell k of slice `s` (a tiled_bulk one), taken
// straight from the run's data; Rebuild as tiled_pieces.
Step tiled_run_pieces(const TiledColumn& tc, const CellStore::RunSlice& s, std::uint64_t k,
                      std::vector<Piece>& pieces) {
  const auto placed = tiled_place(tc, s.row + k);
  if (!placed) return Outcome::Rebuild;
  const std::uint64_t m = *slice_cell_elements(s);
  Piece proto;
  proto.run = &s.data;
  proto.source = (s.first + k) * m;  // inside the run's data
  const std::uint64_t size = tc.is_bool ? (m + 7) / 8 : m * tc.elem_size;
  return tiled_fit(tc, *placed, *s.shape, m, size, proto, pieces);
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
    std::byte* out = chunk.data() + (lo - chunk_at);
    if (p.run) {
      store_elements(*p.run, p.source, tc.big_endian, lo - p.offset, hi - p.offset, out);
      return;
    }
    const std::uint64_t src = p.source * tc.elem_size + (lo - p.offset);
    std::memcpy(out, encoded.data() + src, hi - lo);
    return;
  }
  const std::uint64_t first_bit = p.offset * 8 + p.shift;
  const std::uint64_t lo = std::max(first_bit, chunk_at * 8);
  const std::uint64_t hi = std::min(first_bit + p.count, chunk_end * 8);
  if (lo >= hi) return;
  const std::uint64_t dst = lo - chunk_at * 8;
  if (p.run) {
    store_bits(p.run->as<bool>(), p.source + (lo - first_bit), hi - lo, chunk, dst);
    return;
  }
  for (std::uint64_t k = 0; k < hi - lo; ++k) put_bit(chunk, dst + k, false);
  tsm::or_bits_from(chunk, dst, encoded, p.source + (lo - first_bit), hi - lo);
}

// The tile files of one manager as the tile writer sees them, sharing the
// descriptors the piece writer opens; every write goes through the journal.
class TileFiles final : public tsm::TileIo {
 public:
  TileFiles(const fs::path& dir, std::uint32_t seq, std::map<std::int32_t, UniqueFd>& fds)
      : dir_(dir), seq_(seq), fds_(fds) {}

  Result<void, std::string> write(std::int32_t file, std::uint64_t at,
                                  std::span<const std::byte> bytes) override {
    const fs::path path = dir_ / tsm::tile_file_name(seq_, static_cast<std::uint32_t>(file));
    TRY_ASSIGN(const int fd, open(file, path));
    if (auto w = write_ahead(fd, path, at, bytes); !w) return Err(std::string(w.error().detail()));
    return ok;
  }
  Result<void, std::string> read(std::int32_t file, std::uint64_t at,
                                 std::span<std::byte> out) override {
    const fs::path path = dir_ / tsm::tile_file_name(seq_, static_cast<std::uint32_t>(file));
    TRY_ASSIGN(const int fd, open(file, path));
    return grow::read_exact_at(fd, path, at, out);
  }

 private:
  Result<int, std::string> open(std::int32_t file, const fs::path& path) {
    auto fd = fds_.find(file);
    if (fd == fds_.end()) {
      TRY_ASSIGN(UniqueFd opened, grow::open_rw(path));
      fd = fds_.emplace(file, std::move(opened)).first;
    }
    return fd->second.get();
  }

  const fs::path& dir_;
  std::uint32_t seq_;
  std::map<std::int32_t, UniqueFd>& fds_;
};

// The elements of a tiled_bulk slice from cell k on, as the tile writer
// takes them.
tsm::CellElements slice_elements(const CellStore::RunSlice& s, std::uint64_t k) {
  const std::uint64_t from = (s.first + k) * *slice_cell_elements(s);
  tsm::CellElements e;
  if (s.spill) {
    e.bytes = s.spill->data() + from * s.spill->elem_size();
    return e;
  }
  std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool>) {
          e.bits = &v;
          e.first = from;
        } else if constexpr (!std::is_same_v<T, std::string>) {
          e.bytes = reinterpret_cast<const std::byte*>(v.data() + from);
        }
      },
      s.data.items);
  return e;
}

// Cell k of slice `s` alone, as a slice.
CellStore::RunSlice one_cell(const CellStore::RunSlice& s, std::uint64_t k) {
  return CellStore::RunSlice{s.row + k, 1, s.shape, s.data, s.first + k, s.dirty, s.spill};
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
      for (std::size_t k = first; k < j && pieces[k].offset < at + chunk.size(); ++k) {
        const Piece& p = pieces[k];
        apply_piece(tc, p, p.run ? std::span<const std::byte>() : encoded[p.cell], at, chunk);
      }
      TRY(write_exact(fd->second.get(), path, at, chunk));
    }
    i = j;
  }
  return ok;
}

// Gives the written cells of rows that hold no array a place in the
// manager's hypercubes, as other writers place them (tsm::HeaderEdit), and
// writes the edited header. True when the header changed (the files must be
// parsed again); Rebuild when the layout cannot take them.
Step place_new_cells(const WritableTable& t, const tsm::TsmFile& file, std::size_t column,
                     DataType type, bool& changed) {
  changed = false;
  const tsm::TsmHeader& h = file.header();
  if ((!h.is_shape() && !h.is_cell()) || h.nrow != t.nrow() || tsm::every_row_placed(h))
    return Outcome::Done;
  // Rows in order with the file-order shape of their cells.
  std::vector<std::pair<std::uint64_t, std::vector<std::int64_t>>> rows;
  const auto unplaced = [&](std::uint64_t row) {
    auto placed = file.cell_place(type, row);
    return placed && !*placed;
  };
  const auto take = [&](std::uint64_t row, const std::vector<std::uint32_t>& shape) {
    if (shape.empty() || !unplaced(row)) return;
    rows.emplace_back(row, std::vector<std::int64_t>(shape.rbegin(), shape.rend()));
  };
  t.cells(column).for_each_run(
      0, UINT64_MAX, true,
      [&](const CellStore::RunSlice& s) {
        if (s.shape)
          for (std::uint64_t k = 0; k < s.count; ++k) take(s.row + k, *s.shape);
        return true;
      },
      [&](std::uint64_t row, const RecordValue& v, std::uint8_t) {
        if (const record::ArrayValue* a = v.array()) take(row, a->shape);
        return true;
      },
      true);
  if (rows.empty()) return Outcome::Done;
  // Every row written: the manager's files are written anew whole, by the
  // rebuild, rather than placed into and then overwritten.
  if (t.cells(column).dirty_count() >= t.nrow()) return Outcome::Rebuild;

  // A file the layout proof parsed comes without the extras; the rebuild
  // writes it then.
  if (!file.extras()) return Outcome::Rebuild;
  tsm::HeaderEdit edit(h, *file.extras(), type);
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i + 1;
    while (j < rows.size() && rows[j].first == rows[j - 1].first + 1 &&
           rows[j].second == rows[i].second)
      ++j;
    auto placed = edit.place(rows[i].first, j - i, rows[i].second);
    if (!placed || !*placed) return Outcome::Rebuild;
    i = j;
  }
  const auto header = edit.bytes();
  if (!header) return Outcome::Rebuild;
  if (auto w = grow::tsm_write_edit(t.dir(), h.seq, *header, edit.tile_lengths()); !w)
    return fail(w.error());
  changed = true;
  return Outcome::Done;
}

// The written cells of a TiledCellStMan without its header held whole
// (tsm::CellHeaderEdit): rows that hold no array get their hypercubes in
// one streamed edit of the header, then every written cell goes where the
// edit places it. The header, tile files and outcome are those of the
// route through TsmFile and HeaderEdit below; none when this route does not
// take the manager (nothing is written then).
std::optional<Step> patch_cells_streamed(WritableTable& t, const TableDat& stored,
                                         const Manager& m, std::size_t column) {
  const DataType type = t.desc().columns[column].data_type;
  TiledColumn tc;
  tc.type = type;
  tc.is_bool = type == DataType::Bool;
  tc.elem_size = tiled_elem_size(type);
  tc.nrow = t.nrow();
  tc.big_endian = stored.big_endian;
  if (!tc.is_bool && tc.elem_size == 0) return std::nullopt;
  std::optional<datafile::Buffer> head;
  if (auto opened = datafile::Buffer::open(t.dir() / tsm::header_file_name(m.seq)); opened)
    head.emplace(std::move(opened).value());
  else
    return std::nullopt;
  {
    // Only a TiledCellStMan header is read further here.
    auto frame = tsm::TsmCubeReader::open(head->bytes());
    if (!frame || !frame->frame().is_cell()) return std::nullopt;
  }

  // The written rows in order, runs of one cell shape (file order).
  const CellStore& cells = t.cells(column);
  auto listed = grow::written_cell_rows(cells, type, tc.big_endian, 0, UINT64_MAX);
  if (!listed || listed->empty()) return std::nullopt;
  std::vector<tsm::CellRows> rows = std::move(listed).value();
  // The cells the growth of this flush placed, as it placed them: the
  // header is not read again.
  std::optional<std::vector<tsm::CellSpot>> grown =
      grow::take_placed_spots(t.dir() / tsm::header_file_name(m.seq), rows);
  std::optional<tsm::CellHeaderEdit> edit;
  if (!grown) {
    edit = tsm::CellHeaderEdit::plan(t.dir(), m.seq, head->bytes(), type, t.nrow(), rows);
    if (!edit) return std::nullopt;
    // Every row written: the manager's files are written anew whole, by the
    // rebuild, rather than placed into and then overwritten.
    if (edit->changed() && cells.dirty_count() >= t.nrow()) return Step(Outcome::Rebuild);
  }
  rows = {};
  if (edit && edit->changed()) {
    std::optional<tsm::TsmError> failed;
    const datafile::WriteContent fill = [&](int fd) { return edit->write(fd, failed); };
    if (auto w = grow::tsm_write_edit(t.dir(), m.seq, fill, edit->tile_lengths()); !w)
      return Step(fail(failed ? failed->message() : w.error()));
  }
  head.reset();  // the stored header is read no more
  const std::vector<tsm::CellSpot>& spots = grown ? *grown : edit->spots();
  if (std::none_of(spots.begin(), spots.end(), [](const auto& s) { return s.length > 0; }))
    return Step(Outcome::Done);

  // Cells written in batches of about kChunkBytes, as the other route
  // writes its pieces.
  const auto gate = flushgate::gate(t.dir());
  std::unique_lock guard(*gate);
  std::optional<WriteTableError> error;
  std::vector<std::vector<std::byte>> batch;
  std::vector<Piece> pieces;
  std::map<std::int32_t, UniqueFd> fds;
  std::uint64_t batch_bytes = 0;
  const auto write_batch = [&]() {
    if (pieces.empty()) return true;
    if (auto w = write_pieces(tc, t.dir(), m.seq, pieces, batch, fds); !w) {
      error = std::move(w).error();
      return false;
    }
    pieces.clear();
    batch.clear();
    batch_bytes = 0;
    return true;
  };
  // The piece of the cell of `row` (of `n` elements), from `proto`.
  const auto add = [&](std::uint64_t row, std::uint64_t n, Piece proto, std::uint64_t bytes) {
    const auto it = std::lower_bound(spots.begin(), spots.end(), row,
                                     [](const tsm::CellSpot& s, std::uint64_t r) { return s.row < r; });
    if (it == spots.end() || it->row != row || it->elements != n) {
      error = WriteTableError::storage(fmt::format("cell of row {} changed while written", row));
      return false;
    }
    if (it->length == 0) return true;
    proto.offset = it->offset;
    proto.count = n;
    proto.file = it->file;
    proto.length = tc.is_bool ? (n + 7) / 8 : it->length;
    pieces.push_back(proto);
    batch_bytes += bytes;
    return batch_bytes < kChunkBytes || write_batch();
  };
  const auto put_cell = [&](std::uint64_t row, const RecordValue& value, std::uint8_t) {
    const record::ArrayValue* a = value.array();
    auto enc = a ? tsm::tsm_encode_cell(tc.big_endian, type, a->data)
                 : Result<std::vector<std::byte>, tsm::TsmError>(Err(tsm::TsmError()));
    if (!enc) {
      error = WriteTableError::storage(fmt::format("cell of row {} changed while written", row));
      return false;
    }
    Piece proto;
    proto.cell = batch.size();
    const std::uint64_t bytes = enc->size();
    batch.push_back(std::move(enc).value());
    return add(row, a->data.size(), proto, bytes);
  };
  // A slice whose elements are on the heap; its pieces are written before
  // it goes (a loaded part of a spilled run) when `own` is false.
  const auto put_loaded = [&](const CellStore::RunSlice& s, bool own) {
    if (!tiled_bulk(tc, s)) return CellStore::for_each_cell(s, put_cell);
    const std::uint64_t n = *slice_cell_elements(s);
    const std::uint64_t bytes = tc.is_bool ? (n + 7) / 8 : n * tc.elem_size;
    for (std::uint64_t k = 0; k < s.count; ++k) {
      Piece proto;
      proto.run = &s.data;
      proto.source = (s.first + k) * n;
      if (!add(s.row + k, n, proto, bytes)) return false;
    }
    return own || write_batch();
  };
  const auto put_slice = [&](const CellStore::RunSlice& s) {
    if (!s.spill) return put_loaded(s, true);
    return CellStore::for_each_loaded(s, [&](const CellStore::RunSlice& l) {
      return put_loaded(l, false);
    });
  };
  cells.for_each_run(0, UINT64_MAX, true, put_slice, put_cell, true);
  if (error) return Step(Err(std::move(*error)));
  if (!write_batch()) return Step(Err(std::move(*error)));
  return Step(Outcome::Done);
}

}  // namespace

Step patch_tsm(WritableTable& t, const TableDat& stored, const Manager& m,
               const ProvenFiles* proven) {
  // Tiles of a manager with several columns interleave them; not patched here.
  if (m.columns.size() != 1) return Outcome::Rebuild;
  const std::size_t column = m.columns.front();
  if (!proven) {
    if (auto streamed = patch_cells_streamed(t, stored, m, column)) return std::move(*streamed);
  }
  // The files as the layout proof parsed them, or parsed here.
  std::optional<tsm::TsmFile> opened;
  // Parses the files into `opened` (releasing what it held first); false
  // when they cannot be parsed.
  const auto reopen = [&](bool with_extras) {
    opened.reset();
    auto parsed = tsm::TsmFile::open(t.dir(), m.seq, stored.big_endian, with_extras);
    if (!parsed) return false;
    opened.emplace(std::move(parsed).value());
    return true;
  };
  if ((!proven || !proven->tsm || proven->seq != m.seq || proven->dir != t.dir()) &&
      !reopen(/*with_extras=*/true))
    return Outcome::Rebuild;
  {
    const tsm::TsmFile& found = opened ? *opened : *proven->tsm;
    bool changed = false;
    TRY_ASSIGN(const Outcome placed,
               place_new_cells(t, found, column, t.desc().columns[column].data_type, changed));
    if (placed == Outcome::Rebuild) return Outcome::Rebuild;
    if (changed && !reopen(/*with_extras=*/false)) return Outcome::Rebuild;
  }
  const tsm::TsmFile& file = opened ? *opened : *proven->tsm;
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

  // Checking pass: every cell placed (and, unless it comes straight from a
  // run, encoded), then dropped again. Stretches of run cells the tile
  // writer takes are checked by it as a whole.
  std::optional<WriteTableError> error;
  bool rebuild = false;
  bool any = false;
  std::vector<std::byte> encoded;
  std::vector<Piece> pieces;
  std::map<std::int32_t, UniqueFd> fds;
  TileFiles io(t.dir(), m.seq, fds);
  tsm::BulkTileWriter writer(file, tc.type, io);
  const CellStore& cells = t.cells(column);
  const auto check = [&](const Step& r) {
    if (!r) error = r.error();
    rebuild = r && *r == Outcome::Rebuild;
    any = any || !pieces.empty();
    pieces.clear();
    return r && !rebuild;
  };
  const auto check_cell = [&](std::uint64_t row, const RecordValue& value, std::uint8_t) {
    return check(tiled_pieces(tc, row, value, 0, encoded, pieces));
  };
  const auto check_slice = [&](const CellStore::RunSlice& s) {
    if (!tiled_bulk(tc, s)) return CellStore::for_each_cell(s, check_cell);
    for (std::uint64_t k = 0; k < s.count;) {
      if (const std::uint64_t n = writer.takes(s.row + k, s.count - k, *s.shape); n > 0) {
        any = true;
        k += n;
        continue;
      }
      if (!(s.spill ? CellStore::for_each_cell(one_cell(s, k), check_cell)
                    : check(tiled_run_pieces(tc, s, k, pieces))))
        return false;
      ++k;
    }
    return true;
  };
  cells.for_each_run(0, UINT64_MAX, true, check_slice, check_cell, true);
  if (error) return Err(std::move(*error));
  if (rebuild) return Outcome::Rebuild;
  if (!any) return Outcome::Done;

  // Writing pass: the cells placed (and encoded) again, written in batches
  // of about kChunkBytes of cells; the tile writer's stretches go out as it
  // assembles them. Bool bits of both may share bytes, so neither writes
  // while the other holds bytes read before.
  const auto gate = flushgate::gate(t.dir());
  std::unique_lock guard(*gate);
  std::vector<std::vector<std::byte>> batch;
  std::uint64_t batch_bytes = 0;
  const auto write_batch = [&]() -> Result<void, WriteTableError> {
    if (auto w = writer.finish(); !w) return fail(w.error());
    TRY(write_pieces(tc, t.dir(), m.seq, pieces, batch, fds));
    pieces.clear();
    batch.clear();
    batch_bytes = 0;
    return ok;
  };
  // Takes the cell of `row` (`bytes` long) into the batch, writing the batch
  // when it is full.
  const auto added = [&](std::uint64_t row, const Step& r, std::uint64_t bytes) {
    if (!r || *r != Outcome::Done) {
      error = r ? WriteTableError::storage(fmt::format("cell of row {} changed while written", row))
                : r.error();
      return false;
    }
    batch_bytes += bytes;
    if (batch_bytes < kChunkBytes) return true;
    if (auto w = write_batch(); !w) {
      error = std::move(w).error();
      return false;
    }
    return true;
  };
  const auto put_cell = [&](std::uint64_t row, const RecordValue& value, std::uint8_t) {
    const Step r = tiled_pieces(tc, row, value, batch.size(), encoded, pieces);
    const std::uint64_t bytes = encoded.size();
    if (r && *r == Outcome::Done) batch.push_back(std::move(encoded));
    return added(row, r, bytes);
  };
  const auto put_slice = [&](const CellStore::RunSlice& s) {
    if (!tiled_bulk(tc, s)) return CellStore::for_each_cell(s, put_cell);
    const std::uint64_t m_elems = *slice_cell_elements(s);
    const std::uint64_t bytes = tc.is_bool ? (m_elems + 7) / 8 : m_elems * tc.elem_size;
    for (std::uint64_t k = 0; k < s.count;) {
      if (const std::uint64_t n = writer.takes(s.row + k, s.count - k, *s.shape); n > 0) {
        if (tc.is_bool && !pieces.empty()) {
          if (auto w = write_batch(); !w) {
            error = std::move(w).error();
            return false;
          }
        }
        if (auto w = writer.put(s.row + k, n, *s.shape, slice_elements(s, k)); !w) {
          error = WriteTableError::storage(w.error());
          return false;
        }
        k += n;
        continue;
      }
      if (!(s.spill ? CellStore::for_each_cell(one_cell(s, k), put_cell)
                    : added(s.row + k, tiled_run_pieces(tc, s, k, pieces), bytes)))
        return false;
      ++k;
    }
    return true;
  };
  pieces.clear();
  cells.for_each_run(0, UINT64_MAX, true, put_slice, put_cell, true);
  if (error) return Err(std::move(*error));
  TRY(write_batch());
  return Outcome::Done;
}

}  // namespace tessaryl::table::patch
