#include "python/tables/slice_writes.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <pybind11/stl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/record/convert.hpp"
#include "core/record/element_pool.hpp"
#include "core/table/default_cell.hpp"
#include "core/writable/cell_store.hpp"
#include "core/writable/column_image.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/patch.hpp"
#include "core/writable/spill_file.hpp"
#include "core/writable/spilled_elements.hpp"
#include "python/errors.hpp"
#include "python/tables/cell_writes.hpp"
#include "python/tables/column_reads.hpp"
#include "python/tables/descriptions.hpp"
#include "python/tables/direct_fill.hpp"
#include "python/tables/stored_runs.hpp"
#include "python/to_record.hpp"

namespace py = pybind11;

namespace tessaryl::python {

namespace {

using record::ArrayData;
using record::ArrayKind;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

// The element kind of a column's array cells; none for Char and the types
// that have no element kind (Table, Record, ...), whose cells no array fits.
std::optional<ArrayKind> element_kind(DataType type) {
  if (type == DataType::Char) return std::nullopt;
  return record::array_kind_for(type);
}

// The cell a row without an array starts from: the default cell of an array
// column with a fixed shape (zeros of that shape, NumPy order), otherwise
// one zero element without axes, or no element at all for a column type
// without an element kind.
ArrayValue zero_cell(const ColumnDesc& col) {
  const std::optional<ArrayKind> kind = element_kind(col.data_type);
  if (kind && col.kind.is_array() && col.shape && !col.shape->empty()) {
    // Refuses shapes too large to be held in memory.
    auto def = table::default_cell_value(col);
    if (!def) raise_error(def.error());
    if (ArrayValue* a = def.value().array()) return std::move(*a);
  }
  ArrayValue a;
  a.data = ArrayData::empty(kind.value_or(ArrayKind::Double));
  if (kind) {
    std::visit([](auto& v) { v.emplace_back(); }, a.data.items);
  }
  return a;
}

// The scalars of numpy_to_record_flat (all of one kind) as one flat list.
ArrayData flat_data(const std::vector<RecordValue>& flat) {
  if (flat.empty()) return ArrayData::empty(ArrayKind::Double);
  return std::visit(
      [&](const auto& first) -> ArrayData {
        using T = std::decay_t<decltype(first)>;
        if constexpr (std::is_constructible_v<ArrayData::Storage, std::vector<T>>) {
          std::vector<T> out;
          out.reserve(flat.size());
          for (const RecordValue& v : flat) {
            const T* x = v.get_if<T>();
            if (!x) raise(PyErrorKind::Runtime, "putcolslice: value elements of mixed kinds");
            out.push_back(*x);
          }
          return ArrayData(std::move(out));
        } else {
          raise(PyErrorKind::Type, "putcolslice: unsupported element type");
        }
      },
      flat.front().storage());
}

// The slice as the row loop needs it: the value's elements in the column's
// kind, the chunk extents, the clamped corner and the slice extents.
struct Slice {
  ArrayData data;
  std::vector<std::uint64_t> chunk_shape;  // e1 .. ek, each at least 1
  std::vector<std::uint64_t> blc;
  std::vector<std::uint64_t> extent;
  std::uint64_t chunk = 1;  // p
};

// Writes chunk r of the value into `cell` at blc. An element lands only
// where its index lies inside the slice and its position inside the cell.
// REQUIRES: cell.shape has slice.blc.size() axes and the kind of slice.data.
void write_chunk(ArrayValue& cell, const Slice& s, std::uint64_t r) {
  const std::optional<std::uint64_t> first = checked_mul(r, s.chunk);
  if (!first || *first >= s.data.size()) return;
  const std::size_t k = s.blc.size();
  std::vector<std::uint64_t> index(k, 0);
  std::visit(
      [&](auto& dst) {
        using V = std::decay_t<decltype(dst)>;
        const V& src = std::get<V>(s.data.items);
        for (std::uint64_t l = 0; l < s.chunk && *first + l < src.size(); ++l) {
          bool inside = true;
          std::uint64_t pos = 0;
          for (std::size_t a = 0; a < k && inside; ++a) {
            const std::uint64_t dim = cell.shape[a];
            inside = index[a] < s.extent[a] && index[a] < dim && s.blc[a] < dim - index[a];
            pos = pos * dim + s.blc[a] + index[a];
          }
          if (inside && pos < dst.size()) dst[pos] = src[*first + l];
          // Next row-major index over the chunk.
          for (std::size_t a = k; a-- > 0;) {
            if (++index[a] < s.chunk_shape[a]) break;
            index[a] = 0;
          }
        }
      },
      cell.data.items);
}

// Cells a bounded slice write patches at a time: about this many bytes of
// whole cells, read, patched and stored as one run.
constexpr std::uint64_t kPatchBytes = std::uint64_t{8} << 20;

// Where a value's row lands in a cell: `count` elements from element
// `from` of the row's chunk to element `to` of the cell, for each piece.
struct Piece {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// The pieces of a chunk of extents `chunk` written at `blc` with slice
// extents `extent` into a cell of shape `cell` (all NumPy order, k axes):
// the elements inside both the slice and the cell, in runs along the last
// axis of `run` elements each. Empty when no element lands.
std::vector<Piece> chunk_pieces(const std::vector<std::uint64_t>& chunk,
                                const std::vector<std::uint64_t>& blc,
                                const std::vector<std::uint64_t>& extent,
                                const std::vector<std::uint64_t>& cell, std::uint64_t& run) {
  const std::size_t k = chunk.size();
  std::vector<std::uint64_t> count(k);
  std::uint64_t total = 1;
  for (std::size_t a = 0; a < k; ++a) {
    count[a] = std::min({chunk[a], extent[a], cell[a] > blc[a] ? cell[a] - blc[a] : 0});
    total *= count[a];
  }
  std::vector<Piece> out;
  if (total == 0) return out;
  run = count[k - 1];
  std::vector<std::uint64_t> vstride(k, 1), cstride(k, 1);
  for (std::size_t a = k - 1; a-- > 0;) {
    vstride[a] = vstride[a + 1] * chunk[a + 1];
    cstride[a] = cstride[a + 1] * cell[a + 1];
  }
  std::vector<std::uint64_t> i(k, 0);
  for (std::uint64_t n = 0; n < total / run; ++n) {
    Piece p;
    for (std::size_t a = 0; a < k; ++a) {
      p.from += i[a] * vstride[a];
      p.to += (blc[a] + i[a]) * cstride[a];
    }
    out.push_back(p);
    for (std::size_t a = k - 1; a-- > 0;) {
      if (++i[a] < count[a]) break;
      i[a] = 0;
    }
  }
  return out;
}

// Copies the elements of `cells` (record values of a column with the fixed
// cell shape of `cell_elements` elements) into `out`, element size `esize`,
// as the column's type holds them. False for a cell that is not such an
// array (the record path then reads and reports it).
bool copy_cells_into(const std::vector<RecordValue>& cells, const ColumnDesc& cd,
                     std::uint64_t cell_elements, std::byte* out, std::uint64_t esize) {
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const ArrayValue* a = cells[c].array();
    if (a == nullptr || a->data.size() != cell_elements) return false;
    const ArrayData* data = &a->data;
    ArrayData converted;
    if (const auto kind = element_kind(cd.data_type); !kind || data->kind() != *kind) {
      auto conv = record::convert_array_data(*data, cd.data_type);
      if (!conv) return false;
      converted = std::move(conv).value();
      data = &converted;
    }
    std::byte* to = out + c * cell_elements * esize;
    const bool copied = std::visit(
        [&](const auto& v) {
          using T = typename std::decay_t<decltype(v)>::value_type;
          if constexpr (std::is_same_v<T, bool>) {
            for (std::size_t e = 0; e < v.size(); ++e) to[e] = std::byte{v[e] ? 1u : 0u};
            return esize == 1;
          } else if constexpr (std::is_same_v<T, std::string>) {
            return false;
          } else {
            if (sizeof(T) != esize) return false;
            std::memcpy(to, v.data(), v.size() * sizeof(T));
            return true;
          }
        },
        data->items);
    if (!copied) return false;
  }
  return true;
}

// The element kind of a NumPy array of a dtype putcolslice takes (those
// numpy_to_record_flat takes, in this machine's byte order); none for any
// other dtype.
std::optional<ArrayKind> value_kind(const py::array& a) {
  if (py::isinstance<py::array_t<double>>(a)) return ArrayKind::Double;
  if (py::isinstance<py::array_t<float>>(a)) return ArrayKind::Float;
  if (py::isinstance<py::array_t<std::int64_t>>(a)) return ArrayKind::Int64;
  if (py::isinstance<py::array_t<std::int32_t>>(a)) return ArrayKind::Int;
  if (py::isinstance<py::array_t<std::int16_t>>(a)) return ArrayKind::Short;
  if (py::isinstance<py::array_t<std::uint8_t>>(a)) return ArrayKind::UChar;
  if (py::isinstance<py::array_t<std::uint16_t>>(a)) return ArrayKind::UShort;
  if (py::isinstance<py::array_t<bool>>(a)) return ArrayKind::Bool;
  if (py::isinstance<py::array_t<record::DComplex>>(a)) return ArrayKind::DComplex;
  if (py::isinstance<py::array_t<record::Complex>>(a)) return ArrayKind::Complex;
  return std::nullopt;
}

// The rows of a slice value (row-major, `chunk` elements a row) as the
// column's element type holds them, `esize` bytes an element (Bool one byte,
// 0 or 1): the value's own bytes when it has the column's dtype, else rows
// converted a batch at a time as putcolslice converts its value
// (convert_array_data). Needs no interpreter lock.
class ValueRows {
 public:
  // `from`: the value's element kind when it must be converted to `to`.
  ValueRows(const std::byte* data, std::uint64_t chunk, std::uint64_t esize,
            std::optional<ArrayKind> from, DataType to, std::uint64_t value_esize)
      : data_(data),
        chunk_(chunk),
        esize_(esize),
        from_(from),
        to_(to),
        value_esize_(value_esize) {}

  // The bytes of rows first .. first + n - 1, chunk * esize each; valid
  // until the next call. None when they do not convert (the record path
  // then reports it).
  const std::byte* rows(std::uint64_t first, std::uint64_t n) {
    if (!from_) return data_ + first * chunk_ * esize_;
    const std::uint64_t count = n * chunk_;
    const std::byte* src = data_ + first * chunk_ * value_esize_;
    ArrayData in = ArrayData::empty(*from_);
    std::visit(
        [&](auto& v) {
          using T = typename std::decay_t<decltype(v)>::value_type;
          if constexpr (std::is_same_v<T, bool>) {
            v.resize(static_cast<std::size_t>(count));
            for (std::uint64_t i = 0; i < count; ++i) v[i] = src[i] != std::byte{0};
          } else if constexpr (!std::is_same_v<T, std::string>) {
            v.resize(static_cast<std::size_t>(count));
            std::memcpy(v.data(), src, count * sizeof(T));
          }
        },
        in.items);
    auto out = record::convert_array_data(in, to_);
    if (!out || out->size() != count) return nullptr;
    scratch_.resize(static_cast<std::size_t>(count * esize_));
    const bool copied = std::visit(
        [&](const auto& v) {
          using T = typename std::decay_t<decltype(v)>::value_type;
          if constexpr (std::is_same_v<T, bool>) {
            for (std::uint64_t i = 0; i < count; ++i) scratch_[i] = std::byte{v[i] ? 1u : 0u};
            return esize_ == 1;
          } else if constexpr (std::is_same_v<T, std::string>) {
            return false;
          } else {
            if (sizeof(T) != esize_) return false;
            std::memcpy(scratch_.data(), v.data(), count * sizeof(T));
            return true;
          }
        },
        out->items);
    return copied ? scratch_.data() : nullptr;
  }

 private:
  const std::byte* data_;
  std::uint64_t chunk_;
  std::uint64_t esize_;
  std::optional<ArrayKind> from_;
  DataType to_;
  std::uint64_t value_esize_;
  std::vector<std::byte> scratch_;
};

// Where a slice value's chunks land in the cells: the chunk extents, the
// clamped corner and the slice extents (NumPy order, k axes), and the
// pieces of a cell of shape `cell` they cover (chunk_pieces).
struct SliceGeometry {
  std::vector<std::uint64_t> chunk, blc, extent;
  std::uint64_t esize = 0;
  std::uint64_t chunk_bytes = 0;
};

// Copies the pieces of each of `n` chunks from `values` into the cells at
// `cells` (`cell_bytes` each), first saving the elements they replace into
// `save` when given.
void patch_cells(std::byte* cells, std::uint64_t cell_bytes, std::uint64_t n,
                 const std::byte* values, const SliceGeometry& g, const std::vector<Piece>& pieces,
                 std::uint64_t run, std::byte* save) {
  const std::uint64_t esize = g.esize;
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::byte* src = values + r * g.chunk_bytes;
    std::byte* dst = cells + r * cell_bytes;
    for (const Piece& p : pieces) {
      if (save != nullptr)
        std::memcpy(save + r * g.chunk_bytes + p.from * esize, dst + p.to * esize, run * esize);
      std::memcpy(dst + p.to * esize, src + p.from * esize, run * esize);
    }
  }
}

// Columns of at least this many bytes written whole by a slice are laid
// into a file beside their data file (put_slices_laid_out); below, finding
// the layout costs more than it saves.
constexpr std::uint64_t kLaidOutBytes = std::uint64_t{4} << 20;

// Bytes of a laid-out file mapped at a time to patch its cells.
constexpr std::uint64_t kPatchWindowBytes = std::uint64_t{64} << 20;

// Whether the pages of a file written whole can be changed through a shared
// mapping of it without the file system allocating room: true on ext4 and
// tmpfs, whose written blocks are the file's own. Elsewhere (a file system
// that copies on write, or whose copy shares blocks) a write through the
// mapping may need room that a full disk no longer has, and the process
// would be killed (SIGBUS) instead of the write failing.
bool patch_in_place(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC;
}

// Where the cells a laid-out file starts from lie: `bytes` bytes at
// `offset` of the open file `fd`, or at `data`.
struct CellSource {
  int fd = -1;
  std::uint64_t offset = 0;
  const std::byte* data = nullptr;
};

// Writes the `nrow` cells of `cell_bytes` each of `source` at `at` of the
// open file `fd`, those of rows first .. first + n - 1 patched with the
// value's rows: inside the kernel and then patched through a window of the
// file mapped at a time where that is safe (patch_in_place), else read,
// patched and written a few MiB at a time. False when a write or mapping
// fails or the value's rows do not convert.
bool write_patched_cells(const CellSource& source, int fd, std::uint64_t at,
                         std::uint64_t cell_bytes, std::uint64_t nrow, std::uint64_t first,
                         std::uint64_t n, const SliceGeometry& g, const std::vector<Piece>& pieces,
                         std::uint64_t run, ValueRows& values) {
  const std::uint64_t total = cell_bytes * nrow;
  const bool mapped = patch_in_place(fd);
  if (mapped) {
    const bool copied =
        source.data != nullptr
            ? datafile::pwrite_full(fd, at, std::span(source.data, total)).has_value()
            : datafile::copy_range(source.fd, source.offset, fd, at, total).has_value();
    if (!copied) return false;
  }
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t window =
      std::max<std::uint64_t>(1, (mapped ? kPatchWindowBytes : kPatchBytes) / cell_bytes);
  std::vector<std::byte> buffer;
  // Mapped, only the rows written; else every row.
  const std::uint64_t lo = mapped ? first : 0;
  const std::uint64_t hi = mapped ? first + n : nrow;
  for (std::uint64_t row = lo; row < hi; row += window) {
    const std::uint64_t k = std::min(window, hi - row);
    const std::uint64_t from = at + row * cell_bytes;
    std::byte* cells = nullptr;
    void* map = MAP_FAILED;
    std::uint64_t lead = 0;
    if (mapped) {
      lead = from % page;
      map = ::mmap(nullptr, static_cast<std::size_t>(lead + k * cell_bytes), PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, static_cast<off_t>(from - lead));
      if (map == MAP_FAILED) return false;
      cells = static_cast<std::byte*>(map) + lead;
    } else {
      buffer.resize(static_cast<std::size_t>(k * cell_bytes));
      cells = buffer.data();
      if (source.data != nullptr) {
        std::memcpy(cells, source.data + row * cell_bytes, buffer.size());
      } else {
        auto got = datafile::pread_full(source.fd, source.offset + row * cell_bytes, buffer);
        if (!got || !*got) return false;
      }
    }
    // The rows of the window that are written: p .. q - 1.
    const std::uint64_t p = std::max(row, first);
    const std::uint64_t q = std::min(row + k, first + n);
    const std::byte* rows = p < q ? values.rows(p - first, q - p) : nullptr;
    if (rows != nullptr)
      patch_cells(cells + (p - row) * cell_bytes, cell_bytes, q - p, rows, g, pieces, run, nullptr);
    if (map != MAP_FAILED) ::munmap(map, static_cast<std::size_t>(lead + k * cell_bytes));
    if (p < q && rows == nullptr) return false;
    if (!mapped && !datafile::pwrite_full(fd, from, buffer)) return false;
  }
  return true;
}

// The elements of the one dirty run that holds every one of the `nrow`
// cells of `cells`, `bytes` bytes of cells of shape `shape` and kind `kind`
// in memory order, when there is such a run and no single cell beside it;
// null data otherwise. They stay valid while the store is not changed.
struct WholeRun {
  const std::byte* data = nullptr;
  const table::SpilledElements* spill = nullptr;  // where they lie, when spilled
};
WholeRun whole_run(const table::CellStore& cells, std::uint64_t nrow,
                   const std::vector<std::uint32_t>& shape, ArrayKind kind, std::uint64_t bytes) {
  const std::byte* out = nullptr;
  const table::SpilledElements* spill = nullptr;
  bool whole = true;
  cells.for_each_run(
      0, nrow - 1, true,
      [&](const table::CellStore::RunSlice& s) {
        const ArrayKind k = s.spill ? s.spill->kind() : s.data.kind();
        whole = whole && out == nullptr && s.row == 0 && s.count == nrow && s.first == 0 &&
                s.shape && *s.shape == shape && k == kind &&
                (s.spill ? s.spill->bytes() : s.data.size() * record::element_size(k)) == bytes;
        if (whole) out = s.spill ? s.spill->data() : table::patch::element_bytes(s.data, 0);
        spill = s.spill;
        return whole;
      },
      [&](std::uint64_t, const RecordValue&, std::uint8_t) { return whole = false; }, true);
  return whole ? WholeRun{out, spill} : WholeRun{};
}

// putcolslice of rows start .. start + n - 1, at least half the rows, of a
// column of fixed cell shape whose cells lie back to back in one data file
// (column_region) and of which no cell is buffered: the data file's cells
// are copied into a new file beside it, laid out as the data file holds
// them (inside the kernel where it can), and those of the rows written
// patched there through a window of the file mapped at a time; the cell
// store keeps that file as one run of every row (as putcol keeps a whole
// column), which the flush takes as the data file. The process holds no
// copy of the column; the other elements and rows keep their bytes. False,
// having changed nothing, when the call is not of that form or the file
// cannot be made.
bool put_slices_laid_out(TableHandle& h, std::size_t col, const ColumnDesc& cd,
                         const SliceGeometry& g, ValueRows& values, std::uint64_t start,
                         std::uint64_t n) {
  const std::uint64_t nrow = h.row_count();
  if (start > nrow || n > nrow - start || n < nrow - n) return false;
  const std::optional<ArrayKind> kind = element_kind(cd.data_type);
  if (!kind || *kind == ArrayKind::Bool || *kind == ArrayKind::String ||
      !table::fixed_cell_shape(cd))
    return false;
  std::vector<std::uint64_t> cell;
  std::vector<std::uint32_t> run_shape;
  for (auto it = cd.shape->rbegin(); it != cd.shape->rend(); ++it) {
    if (*it < 1 || *it > std::numeric_limits<std::uint32_t>::max()) return false;
    cell.push_back(static_cast<std::uint64_t>(*it));
    run_shape.push_back(static_cast<std::uint32_t>(*it));
  }
  const auto cell_elements = checked_product(std::span<const std::uint64_t>(cell));
  const auto cell_bytes = cell_elements ? checked_mul(*cell_elements, g.esize) : std::nullopt;
  const auto total = cell_bytes ? checked_mul(*cell_bytes, nrow) : std::nullopt;
  if (!total || *total < kLaidOutBytes) return false;
  std::uint64_t run = 0;
  const std::vector<Piece> pieces = chunk_pieces(g.chunk, g.blc, g.extent, cell, run);
  if (pieces.empty()) return false;

  // Under one hold of the backing, so that no flush of this process falls
  // between finding the layout and storing the run.
  return h.with_write([&](WriteData& w) -> bool {
    table::WritableTable& wt = w.writable_table;
    // Every row stands for its own stored row, and holds no written cell or
    // one of a run of every row, as an earlier whole-column write left it;
    // the rows are those counted above.
    if (col >= wt.ncolumns() || wt.nrow() != nrow) return false;
    WholeRun written;
    if (wt.cells(col).has_dirty()) {
      written = whole_run(wt.cells(col), nrow, run_shape, *kind, *total);
      if (written.data == nullptr) return false;
    }
    const std::vector<StoredStretch> stretches =
        stored_stretches(wt, w.snapshot()->nrow(), 0, nrow);
    const std::optional<std::size_t> disk = disk_col_index(w, col);
    if (stretches.size() != 1 || stretches.front().start != 0 || stretches.front().n != nrow ||
        !disk || *disk >= w.snapshot()->desc().columns.size())
      return false;
    const std::optional<table::ColumnRegion> region =
        table::column_region_named(wt, w.snapshot()->desc().columns[*disk].name);
    if (!region || region->cell_bytes != *cell_bytes || !region->proven) return false;
    const std::shared_ptr<table::ColumnImage> image = table::ColumnImage::open(*region, nrow);
    if (!image) return false;
    const auto laid_out = image->write_by(*kind, 0, *total, [&](int fd, std::uint64_t at) {
      UniqueFd src;
      CellSource source;
      if (const auto* in = written.spill ? written.spill->in_file() : nullptr) {
        source = CellSource{in->fd, in->offset, nullptr};
      } else if (written.data != nullptr) {
        source.data = written.data;
      } else {
        src = open_fd(region->file, O_RDONLY | O_NOFOLLOW);
        if (!src.valid()) return false;
        source = CellSource{src.get(), region->offset, nullptr};
      }
      return write_patched_cells(source, fd, at, *cell_bytes, nrow, start, n, g, pieces, run,
                                 values) &&
             // The cells copied are those the layout was found in.
             (written.data != nullptr || region->proven->current());
    });
    if (!laid_out) return false;
    auto stored = wt.putcol_run(col, 0, nrow, std::move(run_shape), laid_out);
    if (!stored) raise_error(stored.error());
    w.dirty = true;
    return true;
  });
}

// putcolslice of a NumPy array of a dtype putcolslice takes (converted as
// it converts values) or of the column's own dtype into rows of an array
// column of numeric (or Bool) elements: the cells are read a bounded number
// of rows at a time straight from the data files (or, where buffered cells
// or added rows lie, through the cells), the value's elements copied in
// place, and each batch stored as one run, as putcol stores one. Only the
// named elements change: the others keep the bytes read. The cells of a
// batch must share one shape (a column without a fixed shape: the first
// cell's). A write of most rows of a large column takes put_slices_laid_out
// where it can. False, having changed nothing, when the call is not of that
// form; the record path then handles (or refuses) it.
bool put_slices_direct(TableHandle& h, std::size_t col, const py::object& value,
                       const std::vector<std::int64_t>& blc, const std::vector<std::int64_t>& trc,
                       std::uint64_t start, std::uint64_t nrow) {
  if (!py::isinstance<py::array>(value) || !h.writable() || nrow == 0) return false;
  const tabledesc::TableDesc desc = h.desc();
  if (col >= desc.columns.size()) return false;
  const ColumnDesc& cd = desc.columns[col];
  if (!cd.kind.is_array() || cd.data_type == DataType::Char) return false;
  const bool fixed = table::fixed_cell_shape(cd);
  const std::optional<std::string_view> np_name = record::data_type_to_np(cd.data_type);
  const std::optional<ArrayKind> kind = element_kind(cd.data_type);
  if (!np_name || !kind || *kind == ArrayKind::String) return false;
  const py::dtype dt{std::string(*np_name)};
  auto arr = py::reinterpret_borrow<py::array>(value);
  if (arr.ndim() < 2) return false;
  // A value of another dtype is converted as the record path converts it;
  // one whose elements the column cannot take is the record path's to
  // refuse.
  std::optional<ArrayKind> convert_from;
  if (!arr.dtype().equal(dt)) {
    convert_from = value_kind(arr);
    if (!convert_from || !record::convert_array_data(ArrayData::empty(*convert_from), cd.data_type))
      return false;
  }
  // The value's rows and chunk extents, NumPy order.
  const auto k = static_cast<std::size_t>(arr.ndim() - 1);
  if ((fixed && cd.shape->size() != k) || blc.size() < k || trc.size() < k) return false;
  SliceGeometry g;
  for (std::size_t a = 0; a < k; ++a) {
    if (arr.shape(static_cast<py::ssize_t>(a + 1)) < 1) return false;
    const auto e = static_cast<std::uint64_t>(arr.shape(static_cast<py::ssize_t>(a + 1)));
    const auto lo = static_cast<std::uint64_t>(std::max<std::int64_t>(blc[a], 0));
    std::uint64_t ext = 1;
    if (trc[a] < 0) {
      ext = e;
    } else if (static_cast<std::uint64_t>(trc[a]) >= lo) {
      ext = static_cast<std::uint64_t>(trc[a]) - lo + 1;
    }
    g.chunk.push_back(e);
    g.blc.push_back(lo);
    g.extent.push_back(ext);
  }
  // Rows past the value's length, or past the table, are the record path's.
  const std::uint64_t rows = h.row_count();
  if (static_cast<std::uint64_t>(arr.shape(0)) < nrow || start >= rows || nrow > rows - start)
    return false;
  const auto chunk_elements = checked_product(std::span<const std::uint64_t>(g.chunk));
  if (!chunk_elements) return false;
  g.esize = static_cast<std::uint64_t>(dt.itemsize());
  g.chunk_bytes = *chunk_elements * g.esize;
  // The value's rows as one row-major run (a copy only for another layout).
  const py::array values = py::array::ensure(arr, py::array::c_style);
  if (!values) throw py::error_already_set();
  ValueRows value_rows(static_cast<const std::byte*>(values.data()), *chunk_elements, g.esize,
                       convert_from, cd.data_type, static_cast<std::uint64_t>(values.itemsize()));
  if (put_slices_laid_out(h, col, cd, g, value_rows, start, nrow)) return true;
  // Rows a batch takes: from the description's cell shape where it has one,
  // else from the first batch's cells (a batch of one row).
  std::uint64_t step = 0;
  if (cd.shape && !cd.shape->empty()) {
    const auto m = checked_product<std::int64_t>(*cd.shape);
    const auto bytes = m ? checked_mul(static_cast<std::uint64_t>(*m), g.esize) : std::nullopt;
    if (bytes && *bytes > 0) step = std::max<std::uint64_t>(1, kPatchBytes / *bytes);
  }

  // Rows done .. done + n - 1 patched with the chunks of `values` (row
  // `done` of the value first), their former named elements first copied
  // to `save` when given. False when the batch's cells are not of one
  // shape of k axes (nothing of the batch stored).
  const auto batch = [&](std::uint64_t done, std::uint64_t n, const std::byte* values,
                         std::byte* save) -> bool {
    const RowRange range{start + done, n};
    const std::optional<DirectSource> source = direct_source(h, col, RowRequest{range});
    std::optional<std::vector<std::int64_t>> shape;  // description order
    if (source && source->table->raw_column_supported(source->column) && fixed) {
      shape = cd.shape;
    } else if (source && !fixed && source->column < source->table->desc().columns.size()) {
      py::gil_scoped_release nogil;
      shape = source->table->raw_fill_shape(source->column, source->stretches.front().start);
    }
    std::vector<RecordValue> read;
    if (!shape) {
      read = read_col_for_python(h, col, range.start, n);
      const ArrayValue* first = read.empty() ? nullptr : read.front().array();
      if (first == nullptr) return false;
      shape.emplace(first->shape.rbegin(), first->shape.rend());
    }
    if (shape->size() != k) return false;
    std::vector<std::uint64_t> cell;
    for (auto it = shape->rbegin(); it != shape->rend(); ++it) {
      if (*it < 0) return false;
      cell.push_back(static_cast<std::uint64_t>(*it));
    }
    std::uint64_t run = 0;
    const std::vector<Piece> pieces = chunk_pieces(g.chunk, g.blc, g.extent, cell, run);
    const auto cell_elements = checked_product(std::span<const std::uint64_t>(cell));
    const auto cell_bytes = cell_elements ? checked_mul(*cell_elements, g.esize) : std::nullopt;
    const auto batch_elements = cell_elements ? checked_mul(*cell_elements, n) : std::nullopt;
    if (pieces.empty() || !cell_bytes || *cell_bytes == 0 || !batch_elements ||
        *batch_elements > (std::uint64_t{1} << 40))
      return false;
    std::vector<std::uint32_t> run_shape;
    for (const std::uint64_t d : cell) {
      if (d > std::numeric_limits<std::uint32_t>::max()) return false;
      run_shape.push_back(static_cast<std::uint32_t>(d));
    }
    // The batch's cells in the column's type; Bool cells one byte each.
    ArrayData data = ArrayData::empty(*kind);
    std::vector<std::uint8_t> bools;
    std::byte* cells = std::visit(
        [&](auto& v) -> std::byte* {
          using T = typename std::decay_t<decltype(v)>::value_type;
          if constexpr (std::is_same_v<T, bool>) {
            bools.resize(static_cast<std::size_t>(*batch_elements));
            return reinterpret_cast<std::byte*>(bools.data());
          } else if constexpr (std::is_same_v<T, std::string>) {
            return nullptr;
          } else {
            v = record::pooled_vector<T>(*batch_elements);
            v.resize(static_cast<std::size_t>(*batch_elements));
            return reinterpret_cast<std::byte*>(v.data());
          }
        },
        data.items);
    if (cells == nullptr) return false;
    bool filled = false;
    if (read.empty()) {
      auto fits = [&] {
        py::gil_scoped_release nogil;
        return check_direct_extent(*source, fixed ? std::nullopt : shape);
      }();
      if (!fits && fixed) raise_error(fits.error());
      if (fits) {
        py::array view(dt, {static_cast<py::ssize_t>(*batch_elements)}, {g.esize},
                       reinterpret_cast<void*>(cells), py::capsule(cells, [](void*) {}));
        auto got = fill_numpy_raw(*source->table, source->column, source->stretches, view,
                                  fixed ? nullptr : &*shape);
        if (!got) raise(PyErrorKind::Runtime, got.error());
        filled = got.value() == Fill::Served;
      }
      if (!filled) read = read_col_for_python(h, col, range.start, n);
    }
    if (!filled) {
      for (const RecordValue& c : read) {
        const ArrayValue* a = c.array();
        if (a == nullptr || a->shape.size() != k ||
            !std::equal(a->shape.begin(), a->shape.end(), cell.begin()))
          return false;
      }
      if (!copy_cells_into(read, cd, *cell_elements, cells, g.esize)) return false;
    }
    {
      py::gil_scoped_release nogil;
      patch_cells(cells, *cell_bytes, n, values, g, pieces, run, save);
    }
    if (step == 0) step = std::max<std::uint64_t>(1, kPatchBytes / *cell_bytes);
    if (!bools.empty()) data = ArrayData(std::vector<bool>(bools.begin(), bools.end()));
    put_run(h, col, range.start, CellRun{n, std::move(run_shape), std::move(data), nullptr});
    return true;
  };

  // The former named elements of the rows stored so far, a batch at a
  // time: a call that fails partway puts them back, so that it changes
  // nothing. They go to a spill file of their own (file pages, not the
  // process's memory), or stay on the heap when none can take them.
  const std::filesystem::path dir =
      h.with_write([](WriteData& w) { return w.writable_table.dir(); });
  std::shared_ptr<table::SpillFile> former_file;
  bool no_file = false;
  struct Former {
    std::uint64_t done = 0;
    std::uint64_t n = 0;
    std::shared_ptr<const table::SpilledElements> spilled;
    std::vector<std::byte> held;
    const std::byte* bytes() const { return spilled ? spilled->data() : held.data(); }
  };
  std::vector<Former> stored;
  std::vector<std::byte> save;  // one batch's former elements
  const auto put_back = [&] {
    for (const Former& f : stored) batch(f.done, f.n, f.bytes(), nullptr);
  };
  // Keeps what `save` holds for the batch of rows done .. done + n - 1.
  const auto keep = [&](std::uint64_t done, std::uint64_t n) {
    Former f{done, n, nullptr, {}};
    py::gil_scoped_release nogil;
    if (!former_file && !no_file) {
      former_file = table::SpillFile::open(dir);
      no_file = former_file == nullptr;
    }
    if (former_file) f.spilled = former_file->append(ArrayKind::UChar, save);
    if (!f.spilled) f.held = save;
    stored.push_back(std::move(f));
  };
  std::uint64_t done = 0;
  try {
    while (done < nrow) {
      const std::uint64_t n = step == 0 ? 1 : std::min(step, nrow - done);
      save.resize(static_cast<std::size_t>(n * g.chunk_bytes));
      const std::byte* rows_of_value = [&] {
        py::gil_scoped_release nogil;
        return value_rows.rows(done, n);
      }();
      if (rows_of_value == nullptr || !batch(done, n, rows_of_value, save.data())) {
        put_back();
        return false;
      }
      keep(done, n);
      done += n;
    }
  } catch (...) {
    put_back();
    throw;
  }
  return true;
}

py::object putcolslice(const std::shared_ptr<TableHandle>& self, const std::string& column,
                       const py::object& value, const std::vector<std::int64_t>& blc,
                       const std::vector<std::int64_t>& trc, std::int64_t startrow,
                       std::int64_t nrow) {
  TableHandle& h = *self;
  // One hold for the whole call, whichever route it takes: no other thread
  // sees some of its batches and not the others.
  const GateHold call = h.hold(GateHold::Mode::Write);
  const std::size_t col = h.col_index(column);
  if (nrow <= 0) nrow = static_cast<std::int64_t>(py::len(value));
  if (startrow < 0) startrow = 0;

  const auto nonpositive = [](std::int64_t v) { return v <= 0; };
  const auto negative = [](std::int64_t v) { return v < 0; };
  if (std::all_of(blc.begin(), blc.end(), nonpositive) && trc.size() == blc.size() &&
      std::all_of(trc.begin(), trc.end(), negative)) {
    // Whole cells: putcol converts any value to the column's cells.
    return py::cast(self).attr("putcol")(column, value, startrow, nrow);
  }
  if (put_slices_direct(h, col, value, blc, trc, static_cast<std::uint64_t>(startrow),
                        static_cast<std::uint64_t>(nrow)))
    return py::none();

  std::optional<std::vector<RecordValue>> flat = numpy_to_record_flat(value);
  if (!flat) raise(PyErrorKind::Type, "putcolslice: unsupported element type");
  std::vector<std::uint64_t> shape;
  for (py::handle e : py::iter(value.attr("shape"))) {
    const auto n = e.cast<std::int64_t>();
    if (n < 0) raise(PyErrorKind::Value, "putcolslice: negative extent in the value's shape");
    shape.push_back(static_cast<std::uint64_t>(n));
  }
  if (shape.empty()) raise(PyErrorKind::Value, "putcolslice: empty value");

  const std::size_t k = shape.size() - 1;
  if (blc.size() < k || trc.size() < k) {
    raise(PyErrorKind::Value,
          fmt::format("putcolslice: blc and trc need {} entries, one per axis of the value's "
                      "cells (got {} and {})",
                      k, blc.size(), trc.size()));
  }
  Slice s;
  for (std::size_t a = 0; a < k; ++a) {
    const std::uint64_t e = shape[a + 1];
    const auto b = static_cast<std::uint64_t>(std::max<std::int64_t>(blc[a], 0));
    std::uint64_t extent = 1;
    if (trc[a] < 0) {
      // trc reaches as far as the value does: blc + e - 1.
      extent = std::max<std::uint64_t>(e, 1);
    } else if (static_cast<std::uint64_t>(trc[a]) >= b) {
      extent = static_cast<std::uint64_t>(trc[a]) - b + 1;
    }
    s.blc.push_back(b);
    s.extent.push_back(extent);
    s.chunk_shape.push_back(std::max<std::uint64_t>(e, 1));
  }
  const std::optional<std::uint64_t> p =
      checked_product(std::span<const std::uint64_t>(shape).subspan(1));
  s.chunk = (p && *p > 0) ? *p : 1;

  const tabledesc::TableDesc desc = h.desc();
  if (col >= desc.columns.size()) raise(PyErrorKind::Key, "no such column: " + column);
  const ColumnDesc& cd = desc.columns[col];
  s.data = flat_data(*flat);
  flat.reset();
  // The value's elements take the column's kind, as putcol converts them;
  // a kind they cannot take is refused before anything is stored.
  if (const auto kind = element_kind(cd.data_type);
      kind && cd.kind.is_array() && s.data.size() > 0 && s.data.kind() != *kind) {
    auto converted = record::convert_array_data(s.data, cd.data_type);
    if (!converted) {
      const DataType from = *record::array_data_type(s.data.kind()).element_type();
      raise(PyErrorKind::Type,
            fmt::format("putcolslice: {} values cannot be stored in column {} (valueType {})",
                        value_type_name(from), cd.name, value_type_name(cd.data_type)));
    }
    s.data = std::move(converted).value();
  }

  const bool writable = h.with_inner(
      [](TableHandle::Inner& inner) { return std::holds_alternative<TableHandle::Write>(inner); });
  if (nrow == 0) return py::none();
  if (!writable) raise_not_writable();
  // Every row is read and patched before any is stored, so that a failing
  // call stores nothing. A range reaching past the table is refused first:
  // its first row past the table is what put_cells refuses, and no cell is
  // made for the rows beyond.
  const auto start = static_cast<std::uint64_t>(startrow);
  const std::uint64_t rows = h.row_count();
  std::uint64_t count = static_cast<std::uint64_t>(nrow);
  if (start >= rows || count > rows - start) count = rows > start ? rows - start + 1 : 1;
  std::vector<RowCell> cells;
  cells.reserve(count);
  for (std::uint64_t r = 0; r < count; ++r) {
    const std::uint64_t row = start + r;
    // A row beyond the table has no cell; put_cells refuses its store.
    std::optional<RecordValue> read;
    if (row < rows) read = std::move(read_col(h, col, row, 1).at(0));
    // A cell never written holds no array to patch: the part outside the
    // slice would be invented.
    if (read) refuse_undefined_cell(*read, cd, row);
    RecordValue base = read && read->array() ? std::move(*read) : RecordValue(zero_cell(cd));
    // A cell the column refuses goes straight to put_cells, which raises.
    if (record_fits_column(cd, base)) {
      ArrayValue& cell = *base.array();
      if (cell.shape.size() != k) {
        // Mapping the chunk onto cells of another rank would place elements
        // away from blc.
        raise(PyErrorKind::Value,
              fmt::format("putcolslice: the value's cells have {} axes, the cell of row {} in "
                          "column {} has {}",
                          k, row, column, cell.shape.size()));
      }
      if (cell.data.kind() == s.data.kind()) write_chunk(cell, s, r);
    }
    cells.push_back({row, std::move(base)});
  }
  put_cells(h, col, std::move(cells));
  return py::none();
}

}  // namespace

void add_slice_write_methods(TableClass& cls) {
  cls.def("putcolslice", &putcolslice, py::arg("column"), py::arg("value"), py::arg("blc"),
          py::arg("trc"), py::arg("startrow") = 0, py::arg("nrow") = 0,
          "putcolslice(self, column, value, blc, trc, startrow=0, nrow=0)\n--\n\n"
          "Write the part blc .. trc (inclusive) of the array cells of rows startrow ..\n"
          "startrow + nrow - 1 from a NumPy array of shape [rows] + slice shape (nrow <= 0:\n"
          "the value's length). A negative blc entry means 0, a negative trc entry reaches\n"
          "as far as the value does. Corners that cover whole cells write through putcol.\n"
          "The cells are read, patched and stored a bounded number of rows at a time, the\n"
          "elements outside the slice as they were; they stay buffered until the next flush.");
}

}  // namespace tessaryl::python
