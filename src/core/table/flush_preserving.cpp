// The in-place route of a flush: the dirty cells of each data manager are
// written into that manager's existing files, or that one manager's files are
// rebuilt from the stored values with the edits applied.
//
// Every manager is checked whole before anything of it is written: a cell
// that cannot be patched (or a patch that would leave its bucket or tile
// file) decides a rebuild while nothing is on disk yet. Cells are walked in
// row order straight from the pending stores, twice (check, then write),
// rather than queued as one byte list per cell. Slices of runs (whole-column
// writes) already in the column's element type are checked once per bucket
// and copied into buckets and tile chunks straight from the run's elements
// (a StandardStMan column with large or back-to-back slots is written from
// them without reading its buckets at all); everything else is encoded cell
// by cell.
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
#include "core/datafile/journal.hpp"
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

// Sets bits at .. at + n - 1 of `out` to elements from .. from + n - 1 of
// `bits`, leaving the other bits; whole bytes are assembled eight bits at a time.
void store_bits(const std::vector<bool>& bits, std::uint64_t from, std::uint64_t n,
                std::span<std::byte> out, std::uint64_t at) {
  std::uint64_t k = 0;
  for (; k < n && (at + k) % 8 != 0; ++k) put_bit(out, at + k, bits[from + k]);
  for (; n - k >= 8; k += 8) {
    unsigned byte = 0;
    for (unsigned j = 0; j < 8; ++j) byte |= unsigned{bits[from + k + j]} << j;
    out[(at + k) / 8] = static_cast<std::byte>(byte);
  }
  for (; k < n; ++k) put_bit(out, at + k, bits[from + k]);
}

// The number type of an element kind: a complex value is a pair of them.
template <class T>
struct PartOf {
  using type = T;
};
template <class T>
struct PartOf<std::complex<T>> {
  using type = T;
};

// Writes bytes [lo, hi) of the file form of the elements of `data` from
// element `from` on: each number (each part of a complex pair) in the file's
// byte order, so one copy when it is the machine's. Pieces may start and end
// inside an element. Bool and String data write nothing.
void store_elements(const record::ArrayData& data, std::uint64_t from, bool big_endian,
                    std::uint64_t lo, std::uint64_t hi, std::byte* out) {
  std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        using F = typename PartOf<T>::type;
        if constexpr (std::is_arithmetic_v<F> && !std::is_same_v<F, bool>) {
          const auto* src = reinterpret_cast<const std::byte*>(v.data() + from);
          if (big_endian == (std::endian::native == std::endian::big)) {
            std::memcpy(out, src + lo, hi - lo);
            return;
          }
          constexpr std::uint64_t w = sizeof(F);
          const auto part = [&](std::uint64_t i) {
            F x;
            std::memcpy(&x, src + i * w, w);
            return x;
          };
          for (std::uint64_t at = lo; at < hi;) {
            const std::uint64_t i = at / w, in = at % w;
            if (in == 0 && hi - at >= w) {
              const std::uint64_t n = (hi - at) / w;
              for (std::uint64_t k = 0; k < n; ++k)
                objstream::store<F>(out + (at - lo) + k * w, part(i + k), !big_endian);
              at += n * w;
            } else {
              std::array<std::byte, w> tmp;
              objstream::store<F>(tmp.data(), part(i), !big_endian);
              const std::uint64_t take = std::min(w - in, hi - at);
              std::memcpy(out + (at - lo), tmp.data() + in, take);
              at += take;
            }
          }
        }
      },
      data.items);
}

// Elements per cell of a run slice: the shape's product, 1 for scalar cells;
// none when it overflows.
std::optional<std::uint64_t> slice_cell_elements(const CellStore::RunSlice& s) {
  std::uint64_t m = 1;
  if (s.shape) {
    for (std::uint32_t d : *s.shape) {
      const auto next = checked_mul(m, d);
      if (!next) return std::nullopt;
      m = *next;
    }
  }
  return m;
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
  // Every dirty cell lies in a run slice that ssm_bulk accepts.
  bool all_bulk = true;
};

// The dirty cells of one column that lie in the index entries entry ..
// entry + count - 1, which map to buckets bucket .. bucket + count - 1: a
// whole-column write makes one of these, not one per bucket.
struct BucketRows {
  std::uint32_t bucket = 0;
  std::uint64_t count = 1;
  std::size_t column = 0;  // into the SsmColumn list
  std::size_t entry = 0;   // in the column's index

  std::uint64_t last_bucket() const { return bucket + (count - 1); }
};

// The rows of entry `e` of `index`, as SsmIndex::find gives them.
// REQUIRES: e < index.last_rows.size().
ssm::BucketRun entry_rows(const ssm::SsmIndex& index, std::size_t e) {
  return {e == 0 ? 0 : index.last_rows[e - 1] + 1, index.last_rows[e], 0, e};
}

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

// Whether the cells of `s` can go into the column's buckets as they are:
// elements of the column's own type, as many per cell as the column holds.
bool ssm_bulk(const SsmColumn& c, const CellStore::RunSlice& s) {
  if (!kind_fits(c.desc->data_type, s.data.kind()) || s.data.kind() == ArrayKind::String)
    return false;
  if (c.kind == SsmKind::Scalar) return !s.shape;
  return s.shape && slice_cell_elements(s) == c.nelem;
}

// The first bit of the cells of rows a .. b, all in the bucket whose first
// row is `first_row`; none when the last of them would leave the bucket,
// where place_ssm_cell would have asked for a rebuild. Cells lie back to
// back, so one check covers them all.
std::optional<std::uint64_t> ssm_cells_start(const SsmColumn& c, std::uint32_t bucket_size,
                                             std::uint64_t first_row, std::uint64_t a,
                                             std::uint64_t b) {
  const auto rel = checked_mul(c.cell_bits, a - first_row);
  const auto start = rel ? checked_add(std::uint64_t{c.offset} * 8, *rel) : std::nullopt;
  const auto bits = checked_mul(c.cell_bits, b - a + 1);
  const auto end = start && bits ? checked_add(*start, *bits) : std::nullopt;
  if (!end || *end > std::uint64_t{bucket_size} * 8) return std::nullopt;
  return start;
}

// Writes the cells of rows a .. b of slice `s` (an ssm_bulk one) into
// `bucket` from bit `start`.
void put_ssm_cells(const SsmColumn& c, bool big_endian, const CellStore::RunSlice& s,
                   std::uint64_t a, std::uint64_t b, std::uint64_t start,
                   std::span<std::byte> bucket) {
  const std::uint64_t m = c.kind == SsmKind::Scalar ? 1 : c.nelem;
  const std::uint64_t from = (s.first + (a - s.row)) * m;
  const std::uint64_t n = (b - a + 1) * m;
  if (c.desc->data_type == DataType::Bool) {
    store_bits(s.data.as<bool>(), from, n, bucket, start);
  } else {
    store_elements(s.data, from, big_endian, 0, (b - a + 1) * (c.cell_bits / 8),
                   bucket.data() + start / 8);
  }
}

// The bytes of element `i` of `data` on: numbers of a kind other than Bool
// and String, which lie back to back in memory.
const std::byte* element_bytes(const record::ArrayData& data, std::uint64_t i) {
  return std::visit(
      [&](const auto& v) -> const std::byte* {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return nullptr;
        } else {
          return reinterpret_cast<const std::byte*>(v.data() + i);
        }
      },
      data.items);
}

// Slots of at least this many bytes per bucket are written straight from
// the run's elements, one write per stretch of adjacent slots, instead of
// reading and writing back whole buckets.
constexpr std::uint64_t kDirectSlotBytes = 4096;

// Whether the dirty cells of `c` go to the file straight from the runs'
// elements: all of them bulk cells of whole bytes in the machine's byte
// order, with slots of the column that are large or back to back.
bool ssm_direct(const SsmColumn& c, bool big_endian, std::uint32_t bucket_size) {
  if (!c.all_bulk || c.kind == SsmKind::Indirect || c.desc->data_type == DataType::Bool ||
      c.cell_bits % 8 != 0 || big_endian != (std::endian::native == std::endian::big))
    return false;
  const auto slot = checked_mul(c.cell_bits / 8, std::uint64_t{c.index->rows_per_bucket});
  return slot && (*slot >= kDirectSlotBytes || (c.offset == 0 && *slot == bucket_size));
}

// Pieces of a file written straight from run elements (on the heap or
// spilled), pieces adjacent in the file and in their source merged into one
// write.
class DirectWriter {
 public:
  DirectWriter(int fd, const fs::path& path) : fd_(fd), path_(path) {}

  // `n` bytes at file position `at` from `src`, or from byte `offset` of
  // `spill` when it is given.
  Result<void, WriteTableError> add(std::uint64_t at, const SpilledElements* spill,
                                    const std::byte* src, std::uint64_t offset, std::uint64_t n) {
    if (n_ > 0 && at == at_ + n_ && spill == spill_ &&
        (spill ? offset == offset_ + n_ : src == src_ + n_)) {
      n_ += n;
      return ok;
    }
    TRY(finish());
    at_ = at;
    spill_ = spill;
    src_ = src;
    offset_ = offset;
    n_ = n;
    return ok;
  }

  Result<void, WriteTableError> finish() {
    if (n_ == 0) return ok;
    const std::uint64_t n = std::exchange(n_, 0);
    if (!spill_) return write_exact(fd_, path_, at_, std::span(src_, n));
    if (datafile::Journal* j = datafile::journal_for(path_)) {
      if (auto saved = j->before_write(fd_, path_, at_, n); !saved)
        return fail(saved.error().message());
    }
    auto w = spill_->write_to(fd_, at_, offset_, n);
    if (!w) return fail(storage_error(path_, w.error().message()));
    return ok;
  }

 private:
  int fd_;
  const fs::path& path_;
  std::uint64_t at_ = 0;
  const SpilledElements* spill_ = nullptr;
  const std::byte* src_ = nullptr;
  std::uint64_t offset_ = 0;
  std::uint64_t n_ = 0;
};

// Writes the dirty cells of `c` (an ssm_direct column) into its slots.
Result<void, WriteTableError> write_ssm_direct(const WritableTable& t, const SsmColumn& c,
                                               std::uint32_t bucket_size, int fd,
                                               const fs::path& path) {
  DirectWriter out(fd, path);
  const std::uint64_t cell_bytes = c.cell_bits / 8;
  const bool fills = c.offset == 0;
  const std::uint64_t m = c.kind == SsmKind::Scalar ? 1 : c.nelem;
  std::optional<WriteTableError> error;
  std::optional<ssm::BucketRun> run;
  const auto changed = [&](std::uint64_t row) {
    error = WriteTableError::storage(
        storage_error(path, fmt::format("cell of row {} changed while written", row)));
    return false;
  };
  const auto put_slice = [&](const CellStore::RunSlice& s) {
    if (!ssm_bulk(c, s)) return changed(s.row);
    const std::uint64_t last = s.row + (s.count - 1);
    for (std::uint64_t row = s.row;;) {
      if (!run || row > run->last_row) {
        run = run && row == run->last_row + 1 ? c.index->next(*run) : c.index->find(row);
        if (!run) return changed(row);
      }
      const std::uint64_t b = std::min(run->last_row, last);
      const auto start = ssm_cells_start(c, bucket_size, run->first_row, row, b);
      if (!start || row < run->first_row) return changed(row);
      // bucket_bytes() placed every bucket inside the file, so this cannot overflow.
      const std::uint64_t at =
          ssm::kHeaderArea + std::uint64_t{run->bucket} * bucket_size + *start / 8;
      const std::uint64_t from = (s.first + (row - s.row)) * m;
      const std::byte* src = s.spill ? nullptr : element_bytes(s.data, from);
      const std::uint64_t offset = s.spill ? from * s.spill->elem_size() : 0;
      std::uint64_t n = (b - row + 1) * cell_bytes;
      // Whole buckets filled by the column, in the next bucket numbers, lie
      // back to back in the file: written as one piece.
      if (fills && row == run->first_row && b == run->last_row && n == bucket_size) {
        if (const std::size_t k = c.index->regular_after(*run, b - row + 1, last); k > 0) {
          run = c.index->run_of(run->entry + k);
          n += k * std::uint64_t{bucket_size};
        }
      }
      if (auto w = out.add(at, s.spill, src, offset, n); !w) {
        error = std::move(w).error();
        return false;
      }
      if (run->last_row >= last) return true;
      row = run->last_row + 1;
    }
  };
  t.cells(c.column).for_each_run(
      0, UINT64_MAX, true, put_slice,
      [&](std::uint64_t row, const RecordValue&, std::uint8_t) { return changed(row); }, true);
  if (error) return Err(std::move(*error));
  return out.finish();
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

  // Checking pass: every cell is encoded and fitted to its bucket (the cells
  // of a run slice of the column's own type checked per bucket); the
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
    std::uint64_t buckets_seen = 0;  // buckets 0 .. buckets_seen - 1 are in the file
    // On an ascending index the entry after the current one is the one a
    // search would find for the next row.
    const auto& last_rows = col_plan.index->last_rows;
    const bool ascending =
        std::adjacent_find(last_rows.begin(), last_rows.end(), std::greater_equal<>()) ==
        last_rows.end();
    // Makes `run` the bucket holding `row` (rows come in ascending order);
    // false, with error or rebuild set, when there is none.
    const auto enter_bucket = [&](std::uint64_t row) {
      if (run && row <= run->last_row) return true;
      run = ascending && run && row == run->last_row + 1 ? col_plan.index->next(*run)
                                                         : col_plan.index->find(row);
      if (!run) {
        if (col_plan.kind == SsmKind::Scalar)
          error = WriteTableError::storage(fmt::format("SSM row {} out of range", row));
        else
          rebuild = true;
        return false;
      }
      // A bucket in the file means all lower-numbered ones are in it too:
      // each bucket is checked at most once for runs in ascending order.
      if (run->bucket >= buckets_seen) {
        if (auto b = file.bucket_bytes(run->bucket); !b) {
          error = WriteTableError::storage(b.error().message());
          return false;
        }
        buckets_seen = std::uint64_t{run->bucket} + 1;
      }
      if (col_plan.kind == SsmKind::Indirect) return true;
      if (!rows.empty()) {
        BucketRows& r = rows.back();
        if (r.column == plan && r.entry + r.count == run->entry &&
            r.last_bucket() + 1 == run->bucket) {
          ++r.count;
          return true;
        }
      }
      rows.push_back({run->bucket, 1, plan, run->entry});
      return true;
    };
    const auto check_cell = [&](std::uint64_t row, const RecordValue& value, std::uint8_t) {
      columns[plan].all_bulk = false;
      if (!enter_bucket(row)) return false;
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
    };
    const auto check_slice = [&](const CellStore::RunSlice& s) {
      if (!ssm_bulk(col_plan, s)) return CellStore::for_each_cell(s, check_cell);
      const std::uint64_t last = s.row + (s.count - 1);
      for (std::uint64_t row = s.row;;) {
        if (!enter_bucket(row)) return false;
        const std::uint64_t b = std::min(run->last_row, last);
        if (!ssm_cells_start(col_plan, bucket_size, run->first_row, row, b))
          return !(rebuild = true);
        if (b == last) return true;
        // The whole buckets that follow this whole one, as many rows each in
        // the next bucket numbers, pass the same checks: taken at once.
        if (row == run->first_row) {
          const std::size_t k = col_plan.index->regular_after(*run, b - row + 1, last);
          if (k > 0) {
            const std::uint64_t top = std::uint64_t{run->bucket} + k;
            if (top >= buckets_seen) {
              if (auto bytes = file.bucket_bytes(static_cast<std::uint32_t>(top)); !bytes) {
                error = WriteTableError::storage(bytes.error().message());
                return false;
              }
              buckets_seen = top + 1;
            }
            // enter_bucket() left the rows of this bucket last in `rows`.
            rows.back().count += k;
            run = col_plan.index->run_of(run->entry + k);
            if (run->last_row == last) return true;
          }
        }
        row = run->last_row + 1;
      }
    };
    if (col_plan.kind == SsmKind::Indirect)
      t.cells(c).for_each(true, check_cell);
    else
      t.cells(c).for_each_run(0, UINT64_MAX, true, check_slice, check_cell, true);
    if (error) return Err(std::move(*error));
    if (rebuild) return Outcome::Rebuild;
  }

  // Writing pass. Columns whose cells can go straight from their runs into
  // the file are written first; the buckets of the others are then read
  // (with those cells in them already) and written back in ascending bucket
  // order, runs of consecutive buckets with one call each, up to kChunkBytes
  // at a time. The array file is finished first, under the same hold of the
  // gate, so that no reader of this process meets a reference to a record
  // not yet in it.
  std::vector<std::uint8_t> direct(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k)
    direct[k] = ssm_direct(columns[k], big, bucket_size) ? 1 : 0;
  std::erase_if(rows, [&](const BucketRows& r) { return direct[r.column] != 0; });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.bucket < b.bucket; });
  std::stable_sort(refs.begin(), refs.end(),
                   [](const auto& a, const auto& b) { return a.bucket < b.bucket; });
  // The buckets to write, as ranges of consecutive numbers.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& r : rows) spans.emplace_back(r.bucket, r.last_bucket());
  for (const auto& r : refs) spans.emplace_back(r.bucket, r.bucket);
  std::sort(spans.begin(), spans.end());
  std::size_t nspans = 0;
  for (const auto& sp : spans) {
    if (nspans > 0 && sp.first <= spans[nspans - 1].second + 1)
      spans[nspans - 1].second = std::max(spans[nspans - 1].second, sp.second);
    else
      spans[nspans++] = sp;
  }
  spans.resize(nspans);

  const auto gate = flushgate::gate(t.dir());
  std::unique_lock guard(*gate);
  if (array_file) {
    auto finished = std::move(*array_file).finish_held();
    if (!finished) return fail(finished.error());
  }
  for (std::size_t k = 0; k < columns.size(); ++k)
    if (direct[k] != 0) TRY(write_ssm_direct(t, columns[k], bucket_size, fd.get(), data_path));

  // The visitors below write the cells of one BucketRows into the batch of
  // buckets lo .. in `buf`; `e` is the index entry of the rows at hand.
  std::vector<std::byte> buf;
  std::uint64_t lo = 0;
  const BucketRows* rows_at = nullptr;
  const SsmColumn* sc = nullptr;
  std::size_t e = 0, e_last = 0;
  std::optional<WriteTableError> error;
  // Moves `e` to the entry holding `row`; the bucket of that entry.
  const auto locate = [&](std::uint64_t row) {
    while (e < e_last && sc->index->last_rows[e] < row) ++e;
    const std::uint64_t b = rows_at->bucket + (e - rows_at->entry);
    return std::span(buf.data() + (b - lo) * bucket_size, bucket_size);
  };
  const auto changed = [&](std::uint64_t row) {
    error = WriteTableError::storage(
        storage_error(data_path, fmt::format("cell of row {} changed while written", row)));
    return false;
  };
  const CellStore::Visitor put_cell = [&](std::uint64_t row, const RecordValue& value,
                                          std::uint8_t) {
    const std::span<std::byte> bucket = locate(row);
    auto placed = place_ssm_cell(*sc, big, bucket_size, entry_rows(*sc->index, e).first_row, row,
                                 value, bucket);
    if (placed && *placed == Outcome::Done) return true;
    if (!placed) {
      error = std::move(placed).error();
      return false;
    }
    return changed(row);
  };
  const CellStore::RunVisitor put_slice = [&](const CellStore::RunSlice& s) {
    if (!ssm_bulk(*sc, s)) return CellStore::for_each_cell(s, put_cell);
    const std::uint64_t last = s.row + (s.count - 1);
    for (std::uint64_t row = s.row;;) {
      const std::span<std::byte> bucket = locate(row);
      const ssm::BucketRun entry = entry_rows(*sc->index, e);
      const std::uint64_t b = std::min(entry.last_row, last);
      const auto start = ssm_cells_start(*sc, bucket_size, entry.first_row, row, b);
      if (!start || row < entry.first_row) return changed(row);
      put_ssm_cells(*sc, big, s, row, b, *start, bucket);
      if (b == last) return true;
      row = b + 1;
    }
  };

  auto next_rows = rows.begin();
  std::vector<const BucketRows*> open;  // rows that reach the batch at hand
  auto ref_it = refs.begin();
  for (const auto& [span_lo, span_hi] : spans) {
    for (lo = span_lo; lo <= span_hi;) {
      const std::uint64_t per_batch = std::max<std::uint64_t>(1, kChunkBytes / bucket_size);
      const std::uint64_t hi = std::min(span_hi, lo + (per_batch - 1));
      // bucket_bytes() placed every bucket inside the file, so this cannot overflow.
      const std::uint64_t pos = ssm::kHeaderArea + lo * bucket_size;
      buf.resize((hi - lo + 1) * bucket_size);
      TRY(read_exact(fd.get(), data_path, pos, buf));

      for (; next_rows != rows.end() && next_rows->bucket <= hi; ++next_rows)
        open.push_back(&*next_rows);
      std::erase_if(open, [&](const BucketRows* r) { return r->last_bucket() < lo; });
      // In column order, as the columns were checked.
      std::stable_sort(open.begin(), open.end(),
                       [](const auto* a, const auto* b) { return a->column < b->column; });
      for (const BucketRows* r : open) {
        rows_at = r;
        sc = &columns[r->column];
        e = r->entry + (std::max<std::uint64_t>(lo, r->bucket) - r->bucket);
        e_last = r->entry + (std::min(hi, r->last_bucket()) - r->bucket);
        const std::uint64_t first = entry_rows(*sc->index, e).first_row;
        const std::uint64_t last = sc->index->last_rows[e_last];
        t.cells(sc->column).for_each_run(first, last, true, put_slice, put_cell);
        if (error) return Err(std::move(*error));
      }
      for (; ref_it != refs.end() && ref_it->bucket <= hi; ++ref_it)
        std::memcpy(buf.data() + (ref_it->bucket - lo) * bucket_size + ref_it->offset,
                    ref_it->bytes.data(), ref_it->bytes.size());
      TRY(write_exact(fd.get(), data_path, pos, buf));
      lo = hi + 1;
    }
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

  // Checking pass: every cell placed (and, unless it comes straight from a
  // run, encoded), then dropped again.
  std::optional<WriteTableError> error;
  bool rebuild = false;
  bool any = false;
  std::vector<std::byte> encoded;
  std::vector<Piece> pieces;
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
    for (std::uint64_t k = 0; k < s.count; ++k)
      if (!check(tiled_run_pieces(tc, s, k, pieces))) return false;
    return true;
  };
  cells.for_each_run(0, UINT64_MAX, true, check_slice, check_cell);
  if (error) return Err(std::move(*error));
  if (rebuild) return Outcome::Rebuild;
  if (!any) return Outcome::Done;

  // Writing pass: the cells placed (and encoded) again, written in batches
  // of about kChunkBytes of cells.
  const auto gate = flushgate::gate(t.dir());
  std::unique_lock guard(*gate);
  std::map<std::int32_t, UniqueFd> fds;
  std::vector<std::vector<std::byte>> batch;
  std::uint64_t batch_bytes = 0;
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
    if (auto w = write_pieces(tc, t.dir(), m.seq, pieces, batch, fds); !w) {
      error = std::move(w).error();
      return false;
    }
    pieces.clear();
    batch.clear();
    batch_bytes = 0;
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
    for (std::uint64_t k = 0; k < s.count; ++k)
      if (!added(s.row + k, tiled_run_pieces(tc, s, k, pieces), bytes)) return false;
    return true;
  };
  pieces.clear();
  cells.for_each_run(0, UINT64_MAX, true, put_slice, put_cell);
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

Result<bool, WriteTableError> WritableTable::flush_preserving(
    TableDat& stored, bool& layout_changed, std::vector<std::size_t>* flushed) {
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

    const std::vector<std::size_t> done =
        tiled_type(type) ? std::vector<std::size_t>{m.columns.front()} : m.columns;
    for (std::size_t c : done) {
      if (flushed)
        flushed->push_back(c);
      else
        mutable_cells(c).clear();
    }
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
