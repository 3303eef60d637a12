// The in-place patch of a StandardStMan: cells into their buckets, indirect
// arrays into the array file.
#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <complex>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/huge_pages.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io.hpp"
#include "core/datafile/fresh_file.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/flushgate/flush_gate.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/record/bool_bits.hpp"
#include "core/ssm/array_file.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/encode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/table/table.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/tsm_file.hpp"
#include "core/writable/column_region.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "core/writable/ism/ism_update.hpp"
#include "core/writable/patch.hpp"
#include "core/writable/ssm/build_ssm.hpp"
#include "core/writable/tsm/build_tsm.hpp"
#include "core/writable/writable_table.hpp"

namespace tessaryl::table::patch {
namespace {

namespace fs = std::filesystem;
using record::ArrayKind;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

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

// Rows of an indirect column whose stored references are read and checked
// at once, a chunk at a time, and the window of the data file they are read
// through: both in one buffer of the huge-page pool, whose pages stay
// faulted in from one flush to the next (mapped pages of the data file
// would be faulted in again at every flush).
constexpr std::size_t kRefChunk = std::size_t{1} << 17;
constexpr std::size_t kRefWindow = std::size_t{1} << 20;

// A new array reference for an indirect cell.
struct RefPatch {
  std::uint32_t bucket = 0;
  std::uint32_t offset = 0;  // in the bucket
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
  const std::size_t head = 4 + 4 * ndim;
  if (head > record.size()) return false;
  return ssm::record_fits(file, big_endian, r, record.first(head), record.size() - head);
}

// How the cells of a run slice go into array records as they are: the
// elements of cell k at data() + k * elem_bytes, numbers of `number_width`
// bytes. Booleans are packed into `packed` first, eight to a byte and each
// cell from a byte of its own, as their records hold them; whoever writes
// them keeps that buffer until the records are written.
struct IndirectRun {
  const std::byte* elements = nullptr;
  std::vector<std::byte> packed;
  std::uint64_t elem_bytes = 0;
  std::uint32_t number_width = 1;
  const std::byte* data() const { return packed.empty() ? elements : packed.data(); }
};

// The IndirectRun of slice `s` when its cells are arrays of the column's own
// numbers or booleans (not String) with a shape whose record head and
// element bytes can be counted; none otherwise.
std::optional<IndirectRun> indirect_run(const ColumnDesc& col, const CellStore::RunSlice& s) {
  if (!s.shape || !kind_fits(col.data_type, s.data.kind()) || s.shape->size() > UINT32_MAX / 8)
    return std::nullopt;
  const auto m = slice_cell_elements(s);
  if (!m) return std::nullopt;
  return std::visit(
      [&](const auto& v) -> std::optional<IndirectRun> {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          const std::uint64_t bytes = (*m + 7) / 8;
          const auto from = checked_mul(s.first, *m);
          const auto total = checked_mul(bytes, s.count);
          if (s.spill || !from || !total || *from + *m * s.count > v.size()) return std::nullopt;
          IndirectRun r;
          r.elem_bytes = bytes;
          r.packed.assign(static_cast<std::size_t>(*total), std::byte{0});
          for (std::uint64_t k = 0; k < s.count; ++k)
            record::put_bits(v, *from + k * *m, *m, r.packed.data() + k * bytes, 0);
          return r;
        } else {
          IndirectRun r;
          const auto bytes = checked_mul(*m, std::uint64_t{sizeof(T)});
          const auto from = checked_mul(s.first, *m);
          if (!bytes || !from) return std::nullopt;
          r.elem_bytes = *bytes;
          if constexpr (requires { typename T::value_type; })
            r.number_width = sizeof(typename T::value_type);
          else
            r.number_width = sizeof(T);
          if (s.spill) {
            if (s.spill->elem_size() != sizeof(T)) return std::nullopt;
            r.elements = s.spill->data() + *from * sizeof(T);
          } else {
            r.elements = reinterpret_cast<const std::byte*>(v.data()) + *from * sizeof(T);
          }
          return r;
        }
      },
      s.data.items);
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

// Buckets of which a write of only the other columns' slots would leave at
// least this many bytes alone are written in those parts alone; others are
// read and written whole. A part costs a read, a write and a journal record
// of its own (several system calls); this many bytes cost about as much to
// read, write and save along with the rest of a batch.
constexpr std::uint64_t kPartSkipBytes = std::uint64_t{16} << 10;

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

// A stretch of the file written straight from run elements (on the heap or
// spilled).
struct Piece {
  std::uint64_t at = 0;
  const std::byte* src = nullptr;
  std::uint64_t n = 0;
};

// Appends a piece, merged into the last one where both its file position
// and its source follow on.
void add_piece(std::vector<Piece>& pieces, std::uint64_t at, const std::byte* src,
               std::uint64_t n) {
  if (!pieces.empty()) {
    Piece& last = pieces.back();
    if (at == last.at + last.n && src == last.src + last.n) {
      last.n += n;
      return;
    }
  }
  pieces.push_back({at, src, n});
}

// The pieces that write the dirty cells of `c` (an ssm_direct column) into
// its slots, appended to `out` in ascending file order.
Result<void, WriteTableError> direct_pieces(const WritableTable& t, const SsmColumn& c,
                                            std::uint32_t bucket_size, const fs::path& path,
                                            std::vector<Piece>& out) {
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
      const std::byte* src =
          s.spill ? s.spill->data() + from * s.spill->elem_size() : element_bytes(s.data, from);
      std::uint64_t n = (b - row + 1) * cell_bytes;
      // Whole buckets filled by the column, in the next bucket numbers, lie
      // back to back in the file: one piece.
      if (fills && row == run->first_row && b == run->last_row && n == bucket_size) {
        if (const std::size_t k = c.index->regular_after(*run, b - row + 1, last); k > 0) {
          run = c.index->run_of(run->entry + k);
          n += k * std::uint64_t{bucket_size};
        }
      }
      add_piece(out, at, src, n);
      if (run->last_row >= last) return true;
      row = run->last_row + 1;
    }
  };
  t.cells(c.column).for_each_run(
      0, UINT64_MAX, true, put_slice,
      [&](std::uint64_t row, const RecordValue&, std::uint8_t) { return changed(row); }, true);
  if (error) return Err(std::move(*error));
  return ok;
}

// Journals the holes in [from, to) of the file at once, through the
// thread's journal when there is one (see Journal::before_writes_into_holes).
Result<void, WriteTableError> journal_holes(int fd, const fs::path& path, std::uint64_t from,
                                            std::uint64_t to) {
  datafile::Journal* j = datafile::journal_for(path);
  if (!j || to <= from) return ok;
  if (auto saved = j->before_writes_into_holes(fd, path, from, to - from); !saved)
    return fail(saved.error().message());
  return ok;
}

// The most rows any entry of `index` holds; none when the index is not
// ascending (its entries' row counts are then not known from it alone).
std::optional<std::uint64_t> max_entry_rows(const ssm::SsmIndex& index) {
  std::uint64_t most = 0;
  for (std::size_t e = 0; e < index.last_rows.size(); ++e) {
    const std::uint64_t first = e == 0 ? 0 : index.last_rows[e - 1] + 1;
    if (e > 0 && index.last_rows[e] < first) return std::nullopt;
    most = std::max(most, index.last_rows[e] - first + 1);
  }
  return most;
}

// The bytes [lo, hi) of every bucket that the cells of `columns` can lie
// in; none when they cannot be bounded.
std::optional<std::pair<std::uint64_t, std::uint64_t>> slot_bounds(
    std::span<const SsmColumn> columns, std::span<const std::uint8_t> skip,
    std::uint32_t bucket_size) {
  std::uint64_t lo = bucket_size, hi = 0;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (skip[k] != 0) continue;
    const SsmColumn& c = columns[k];
    const auto rows = max_entry_rows(*c.index);
    const std::uint64_t bits = c.kind == SsmKind::Indirect ? 64 : c.cell_bits;
    const auto slot = rows ? checked_mul(*rows, bits) : std::nullopt;
    const auto end = slot ? checked_add(std::uint64_t{c.offset} * 8, *slot) : std::nullopt;
    if (!end) return std::nullopt;
    lo = std::min<std::uint64_t>(lo, c.offset);
    hi = std::max<std::uint64_t>(hi,
                                 std::min<std::uint64_t>(*end / 8 + (*end % 8 != 0), bucket_size));
  }
  if (lo >= hi) return std::nullopt;
  return std::pair{lo, hi};
}

// A run of records the array file rewrites in place (ArrayFile::rewrite_run):
// `length` bytes from `at` on, records of `stride` bytes with head `head`
// and `elem_bytes` element bytes each.
struct RewrittenRun {
  std::uint64_t at = 0;
  std::uint64_t length = 0;
  std::uint64_t stride = 0;
  std::vector<std::byte> head;
  std::uint64_t elem_bytes = 0;
};

// Hands the runs to the journal to save ahead of the array file's writes,
// each expecting its default record as the array file's own hooks do (the
// records of a table made with its rows are noted as it, not copied); runs
// of one record layout and phase go in one plan.
Result<void, WriteTableError> save_rewritten_ahead(const fs::path& path, bool big_endian,
                                                   bool counted,
                                                   std::span<const RewrittenRun> runs) {
  std::uint64_t total = 0;
  for (const RewrittenRun& r : runs) total += r.length;
  if (total == 0 || datafile::fresh_for(path)) return ok;
  TRY_ASSIGN(UniqueFd fd, open_rw(path));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::size_t i = 0; i < runs.size();) {
    const RewrittenRun& first = runs[i];
    ranges.clear();
    std::size_t j = i;
    for (; j < runs.size(); ++j) {
      const RewrittenRun& r = runs[j];
      if (r.stride != first.stride || r.elem_bytes != first.elem_bytes || r.head != first.head ||
          r.at < first.at || (r.at - first.at) % first.stride != 0)
        break;
      ranges.emplace_back(r.at, r.at + r.length);
    }
    const std::vector<std::byte> fresh =
        ssm::default_record(big_endian, counted, first.head, first.elem_bytes);
    TRY(save_ahead(fd.get(), path, ranges, fresh, first.at));
    i = j;
  }
  return ok;
}

// Fills `out` with bytes [a, b) of the file (b - a of them) where they lie
// in `holding` (ascending ranges holding data) and with zeros elsewhere;
// `next` is where the lookup in `holding` starts, moved on for calls that
// come in ascending order.
Result<void, WriteTableError> fill_kept(
    int fd, const fs::path& path, std::span<const std::pair<std::uint64_t, std::uint64_t>> holding,
    std::size_t& next, std::uint64_t a, std::uint64_t b, std::span<std::byte> out) {
  while (next < holding.size() && holding[next].second <= a) ++next;
  for (std::size_t k = next; a < b; ++k) {
    const std::uint64_t d = k < holding.size() ? std::min(b, std::max(a, holding[k].first)) : b;
    std::memset(out.data(), 0, d - a);
    out = out.subspan(d - a);
    a = d;
    if (a >= b) break;
    const std::uint64_t h = std::min(b, holding[k].second);
    TRY(read_exact(fd, path, a, out.first(h - a)));
    out = out.subspan(h - a);
    a = h;
  }
  return ok;
}

// Stretches between direct cells at least this many, none longer than
// kGapReadMax, are read ahead (GapReader): each is a read of its own.
constexpr std::size_t kGapsAhead = 64;
constexpr std::uint64_t kGapReadMax = std::uint64_t{64} << 10;
// All of them together at most this many bytes.
constexpr std::uint64_t kGapBytesAhead = std::uint64_t{32} << 20;

// Calls visit(pos, end, k) for each batch of `per_batch` buckets of each
// span, in file order: the batch's byte range [pos, end) and the first of
// `pieces` (in file order) that ends after pos. Stops when visit is false.
template <class Visit>
void for_each_batch(std::span<const std::pair<std::uint64_t, std::uint64_t>> spans,
                    std::span<const Piece> pieces, std::uint64_t per_batch,
                    std::uint32_t bucket_size, const Visit& visit) {
  std::size_t k = 0;
  for (const auto& [span_lo, span_hi] : spans) {
    for (std::uint64_t lo = span_lo; lo <= span_hi;) {
      const std::uint64_t hi = std::min(span_hi, lo + (per_batch - 1));
      const std::uint64_t pos = ssm::kHeaderArea + lo * bucket_size;
      const std::uint64_t end = ssm::kHeaderArea + (hi + 1) * bucket_size;
      while (k < pieces.size() && pieces[k].at + pieces[k].n <= pos) ++k;
      if (!visit(pos, end, k)) return;
      lo = hi + 1;
    }
  }
}

// The stretches [a, b) that the writing pass fills from the file between the
// pieces of the batches holding some, as it meets them; none when they are
// few or long enough to be read as the pass meets them, or when pieces
// overlap (the pass reports that).
std::vector<std::pair<std::uint64_t, std::uint64_t>> gathered_gaps(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> spans, std::span<const Piece> pieces,
    std::uint64_t per_batch, std::uint32_t bucket_size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t total = 0;
  bool refused = false;
  for_each_batch(spans, pieces, per_batch, bucket_size,
                 [&](std::uint64_t pos, std::uint64_t end, std::size_t k) {
                   if (k >= pieces.size() || pieces[k].at >= end) return true;
                   std::uint64_t at = pos;
                   const auto add = [&](std::uint64_t to) {
                     if (to <= at) return true;
                     total += to - at;
                     out.emplace_back(at, to);
                     return to - at <= kGapReadMax;
                   };
                   for (std::size_t j = k; j < pieces.size() && pieces[j].at < end; ++j) {
                     const std::uint64_t from = std::max(pieces[j].at, pos);
                     if (from < at || !add(from)) return !(refused = true);
                     at = std::min(end, pieces[j].at + pieces[j].n);
                   }
                   return !(refused = !add(end) || total > kGapBytesAhead);
                 });
  if (refused || out.size() < kGapsAhead) return {};
  return out;
}

// Reads the stretches `gaps` of the file, in order, on a thread of its own
// into a buffer, for a caller that takes them in the same order: the reads,
// a system call each, overlap the caller's writes. The file's bytes there
// must not change meanwhile (the writing pass writes other bytes of those
// batches, and each batch only once its stretches are taken). A stretch the
// thread fails to read, and those after it, are left to the caller, whose
// own read then gives the error.
class GapReader {
 public:
  GapReader(int fd, const fs::path& path,
            std::span<const std::pair<std::uint64_t, std::uint64_t>> holding,
            std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps)
      : gaps_(std::move(gaps)) {
    std::uint64_t total = 0;
    for (const auto& [a, b] : gaps_) total += b - a;
    bytes_.resize(static_cast<std::size_t>(total));
    try {
      thread_ = std::jthread([this, fd, path, holding](std::stop_token stop) {
        std::size_t next = 0;
        std::uint64_t at = 0;
        for (std::size_t k = 0; k < gaps_.size() && !stop.stop_requested(); ++k) {
          const auto [a, b] = gaps_[k];
          const auto out = std::span(bytes_).subspan(static_cast<std::size_t>(at),
                                                     static_cast<std::size_t>(b - a));
          const bool got = fill_kept(fd, path, holding, next, a, b, out).has_value();
          at += b - a;
          // Released with the bytes it covers.
          done_.store(got ? k + 1 : kFailed, std::memory_order_release);
          done_.notify_one();
          if (!got) return;
        }
      });
    } catch (const std::system_error&) {
      done_.store(kFailed);
    }
  }
  GapReader(const GapReader&) = delete;
  GapReader& operator=(const GapReader&) = delete;

  // Copies the next stretch, [a, b), into `out` once it is read; false
  // (nothing copied) when it is not the next one or the thread did not
  // read it.
  bool take(std::uint64_t a, std::uint64_t b, std::span<std::byte> out) {
    if (next_ >= gaps_.size() || gaps_[next_] != std::pair{a, b}) return false;
    for (std::size_t d = done_.load(std::memory_order_acquire); d <= next_;
         d = done_.load(std::memory_order_acquire)) {
      if (d == kFailed) return false;
      done_.wait(d, std::memory_order_acquire);
    }
    std::memcpy(out.data(), bytes_.data() + at_, out.size());
    at_ += b - a;
    ++next_;
    return true;
  }

 private:
  static constexpr std::size_t kFailed = SIZE_MAX;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps_;
  std::vector<std::byte> bytes_;
  std::atomic<std::size_t> done_{0};  // stretches read, or kFailed
  std::size_t next_ = 0;              // the caller's
  std::uint64_t at_ = 0;              // in bytes_
  std::jthread thread_;               // last: stopped and joined first
};

// Writes the bytes of `iov` (consumed) from `at` on, the batch beginning
// `into` bytes into a range saved ahead (`ahead`, see Journal::save_ahead).
// There the batch goes out in pieces as long as the journal's, which grow
// from 1 MiB at the start of the range: each piece is written once its old
// bytes are saved, rather than the whole batch once all of them are, so
// that the first write starts early and saving and writing overlap.
Result<void, WriteTableError> write_pieces(int fd, const fs::path& path, std::uint64_t at,
                                           std::span<iovec> iov, std::uint64_t into, bool ahead) {
  constexpr std::uint64_t kFirstPiece = std::uint64_t{1} << 20;
  std::uint64_t n = 0;
  for (const iovec& v : iov) n += v.iov_len;
  if (!ahead || into >= kChunkBytes || n <= kFirstPiece) {
    if (auto w = grow::write_gathered_at(fd, path, at, iov); !w) return fail(w.error());
    return ok;
  }
  std::vector<iovec> part;
  std::size_t i = 0;
  for (std::uint64_t done = 0; done < n;) {
    std::uint64_t want = std::min(std::clamp(into + done, kFirstPiece, kChunkBytes), n - done);
    const std::uint64_t piece = want;
    part.clear();
    while (want > 0) {
      iovec& v = iov[i];
      const std::uint64_t take = std::min<std::uint64_t>(want, v.iov_len);
      part.push_back({v.iov_base, static_cast<std::size_t>(take)});
      v.iov_base = static_cast<std::byte*>(v.iov_base) + take;
      v.iov_len -= static_cast<std::size_t>(take);
      want -= take;
      if (v.iov_len == 0) ++i;
    }
    if (auto w = grow::write_gathered_at(fd, path, at + done, part); !w) return fail(w.error());
    done += piece;
  }
  return ok;
}

// The byte ranges of the bucket file that the writing pass writes whole, in
// its order: the batches of `per_batch` buckets of each span that hold
// direct cells (`pieces`, in file order), and the others too unless only a
// part of each bucket is written (`partial`).
std::vector<std::pair<std::uint64_t, std::uint64_t>> whole_batches(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> spans, std::span<const Piece> pieces,
    std::uint64_t per_batch, std::uint32_t bucket_size, bool partial) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for_each_batch(spans, pieces, per_batch, bucket_size,
                 [&](std::uint64_t pos, std::uint64_t end, std::size_t k) {
                   if (!partial || (k < pieces.size() && pieces[k].at < end)) {
                     if (!out.empty() && out.back().second == pos)
                       out.back().second = end;
                     else
                       out.emplace_back(pos, end);
                   }
                   return true;
                 });
  return out;
}

}  // namespace

Step patch_ssm(WritableTable& t, const TableDat& stored, const columnset::DataManager& dm,
               const Manager& m, const ProvenFiles* proven) {
  const bool big = stored.big_endian;
  const columnset::StandardStMan* spec = dm.standard_stman();
  for (std::size_t c : m.columns) {
    const ColumnDesc& col = t.desc().columns[c];
    if ((col.kind.is_record() || col.data_type == DataType::String) && t.cells(c).has_dirty())
      return Outcome::Rebuild;
  }
  if (!spec) return Outcome::Rebuild;

  // The files as the layout proof parsed them, or parsed here.
  std::optional<ssm::StandardStManFile> opened;
  if (!proven || !proven->ssm || proven->seq != m.seq || proven->dir != t.dir()) {
    auto parsed = ssm::StandardStManFile::open(t.dir(), m.seq, big);
    if (!parsed) return fail(parsed.error().message());
    opened.emplace(std::move(parsed).value());
  }
  const ssm::StandardStManFile& file = opened ? *opened : *proven->ssm;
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
  // Boolean cells packed for array records; the file may hold on to their
  // runs until it is finished.
  std::deque<std::vector<std::byte>> packed_bools;
  std::vector<RewrittenRun> rewritten;  // in the order the array file writes them
  // Room for the stored references of indirect columns (see kRefChunk), and
  // where the window in it holds bytes of the data file.
  std::unique_ptr<unsigned char[], HugeDeleter> ref_room;
  std::uint64_t window_at = 0, window_len = 0;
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
    const bool ascending = std::adjacent_find(last_rows.begin(), last_rows.end(),
                                              std::greater_equal<>()) == last_rows.end();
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
    const auto open_array_file = [&] {
      if (array_file) return true;
      auto af = ssm::ArrayFile::open(t.dir(), m.seq, big);
      if (!af) {
        error = WriteTableError::storage(af.error());
        return false;
      }
      array_file.emplace(std::move(af).value());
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
      if (!open_array_file()) return false;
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
      RefPatch patch{run->bucket, static_cast<std::uint32_t>(*at), {}};
      objstream::store<std::uint64_t>(patch.bytes.data(), *pushed, !big);
      refs.push_back(patch);
      return true;
    };
    // Indirect arrays of a slice of the column's own numbers: the stored
    // references are checked row by row against their records, and the
    // cells go to the array file as runs of records, rewritten in place
    // where consecutive rows' records lie back to back and fit, appended
    // otherwise.
    std::optional<ssm::StoredRecords> stored_records;
    const auto check_indirect_slice = [&](const CellStore::RunSlice& s) {
      std::optional<IndirectRun> form = indirect_run(col, s);
      if (!form) return CellStore::for_each_cell(s, check_cell);
      if (!form->packed.empty()) {
        packed_bools.push_back(std::move(form->packed));
        form->packed.clear();
        form->elements = packed_bools.back().data();
      }
      if (!open_array_file()) return false;
      ssm::RecordRun shape_run;
      shape_run.head = ssm::record_head(big, *s.shape);
      shape_run.elem_bytes = form->elem_bytes;
      shape_run.number_width = form->number_width;
      const std::uint64_t stride = array_file->stride(shape_run);
      if (!stored_records)
        stored_records.emplace(file.array_file(), big, t.dir() / fmt::format("table.f{}i", m.seq));
      // The runs being gathered: cells k0 .. k0 + count - 1 of the slice.
      std::uint64_t rw_k = 0, rw_count = 0, rw_first = 0;
      std::uint64_t push_k = 0;
      // The cells of the run being appended: refs[pending ..], their
      // references filled in once the run has its offset.
      std::size_t pending = refs.size();
      const auto run_of = [&](std::uint64_t k, std::uint64_t count) {
        ssm::RecordRun r = shape_run;
        r.elements = form->data() + k * form->elem_bytes;
        r.count = count;
        return r;
      };
      const auto flush_rewrite = [&] {
        if (rw_count != 0) {
          array_file->rewrite_run(rw_first, run_of(rw_k, rw_count));
          rewritten.push_back(
              {rw_first, rw_count * stride, stride, shape_run.head, shape_run.elem_bytes});
        }
        rw_count = 0;
      };
      const auto flush_push = [&] {
        if (pending == refs.size()) return true;
        auto pushed = array_file->push_run(run_of(push_k, refs.size() - pending));
        if (!pushed) {
          error = WriteTableError::storage(pushed.error());
          return false;
        }
        for (std::size_t i = pending; i < refs.size(); ++i)
          objstream::store<std::uint64_t>(refs[i].bytes.data(), *pushed + (i - pending) * stride,
                                          !big);
        pending = refs.size();
        return true;
      };
      // The slice a chunk of rows at a time: the stored references of the
      // chunk's rows are read, their records checked all at once (on
      // threads when many), then the rows go to the runs.
      if (!ref_room) {
        ref_room = huge_bytes(kRefChunk * 8 + kRefWindow);
        prefault(ref_room.get(), kRefChunk * 8 + kRefWindow);
      }
      const std::span<std::int64_t> room(reinterpret_cast<std::int64_t*>(ref_room.get()),
                                         kRefChunk);
      const std::span<std::byte> window(
          reinterpret_cast<std::byte*>(ref_room.get()) + kRefChunk * 8, kRefWindow);
      std::optional<std::uint32_t> cached;
      ssm::Bytes bucket_bytes;
      std::optional<ssm::BucketRun> at_run;  // the second walk's bucket
      for (std::uint64_t k0 = 0; k0 < s.count; k0 += kRefChunk) {
        const std::span<std::int64_t> stored_refs =
            room.first(static_cast<std::size_t>(std::min<std::uint64_t>(kRefChunk, s.count - k0)));
        for (std::size_t i = 0; i < stored_refs.size(); ++i) {
          const std::uint64_t row = s.row + k0 + i;
          if (!enter_bucket(row)) return false;
          if (cached != run->bucket) {
            auto b = file.bucket_bytes(run->bucket);
            if (!b) {
              error = WriteTableError::storage(b.error().message());
              return false;
            }
            bucket_bytes = *b;
            cached = run->bucket;
          }
          const auto rel = checked_mul(8, row - run->first_row);
          const auto at = rel ? checked_add(col_plan.offset, *rel) : std::nullopt;
          if (!at || *at > bucket_size || bucket_size - *at < 8 || bucket_bytes.size() < *at + 8)
            return !(rebuild = true);
          // The reference as the mapping holds it, read through the window.
          const std::uint64_t pos =
              static_cast<std::uint64_t>(bucket_bytes.data() - file.data().data()) + *at;
          if (pos < window_at || pos - window_at + 8 > window_len) {
            window_at = pos;
            window_len = std::min<std::uint64_t>(window.size(), file.data().size() - pos);
            auto got = datafile::pread_full(fd.get(), pos, window.first(window_len));
            if (!got || !*got) window_len = 0;
          }
          stored_refs[i] = objstream::load<std::int64_t>(
              window_len != 0 ? window.data() + (pos - window_at) : bucket_bytes.data() + *at,
              !big);
        }
        stored_records->keep_fitting(stored_refs, shape_run.head, shape_run.elem_bytes);
        for (std::size_t i = 0; i < stored_refs.size(); ++i) {
          const std::uint64_t k = k0 + i;
          const std::uint64_t row = s.row + k;
          if (stored_refs[i] != 0) {
            const auto ref = static_cast<std::uint64_t>(stored_refs[i]);
            if (rw_count == 0 || rw_k + rw_count != k || ref != rw_first + rw_count * stride) {
              flush_rewrite();
              rw_k = k;
              rw_first = ref;
            }
            ++rw_count;
            continue;
          }
          // The first walk found the row's bucket and its cell inside it.
          if (!at_run || row < at_run->first_row || row > at_run->last_row)
            at_run = ascending && at_run && row == at_run->last_row + 1
                         ? col_plan.index->next(*at_run)
                         : col_plan.index->find(row);
          if (!at_run) return !(rebuild = true);
          const std::uint64_t at = col_plan.offset + 8 * (row - at_run->first_row);
          if (pending != refs.size() && push_k + (refs.size() - pending) != k && !flush_push())
            return false;
          if (pending == refs.size()) {
            push_k = k;
            // Room for the rest of the slice at once.
            const std::size_t want = refs.size() + (s.count - k);
            if (want > refs.capacity()) refs.reserve(std::max(want, 2 * refs.capacity()));
          }
          refs.push_back({at_run->bucket, static_cast<std::uint32_t>(at), {}});
        }
      }
      flush_rewrite();
      return flush_push();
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
      t.cells(c).for_each_run(0, UINT64_MAX, true, check_indirect_slice, check_cell, true);
    else
      t.cells(c).for_each_run(0, UINT64_MAX, true, check_slice, check_cell, true);
    if (error) return Err(std::move(*error));
    if (rebuild) return Outcome::Rebuild;
  }

  // Writing pass, in ascending bucket order, up to kChunkBytes of buckets at
  // a time. Where columns' cells go straight from their runs into the file
  // (direct columns), the rest of those buckets is read (or known to be a
  // hole) and the whole stretch is written with one gathering call: few
  // large writes, where one write per slot cost a system call each. Buckets
  // without such cells are read and written back, or only their part
  // holding the other columns' slots. The array file is finished first,
  // under the same hold of the gate, so that no reader of this process
  // meets a reference to a record not yet in it.
  std::vector<std::uint8_t> direct(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k)
    direct[k] = ssm_direct(columns[k], big, bucket_size) ? 1 : 0;
  // The buckets to write, as ranges of consecutive numbers.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& r : rows)
    if (direct[r.column] != 0) spans.emplace_back(r.bucket, r.last_bucket());
  std::erase_if(rows, [&](const BucketRows& r) { return direct[r.column] != 0; });
  // When the cells of the other columns lie in a small part of each bucket
  // (small columns beside a wide direct one), only that part of buckets
  // without direct cells is read and written, bucket by bucket. Where a
  // bucket leaves less than kPartSkipBytes beside that part, whole batches
  // are read and written instead: a few large calls, the old bytes saved
  // ahead, cost less than several calls per bucket.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> part =
      slot_bounds(columns, direct, bucket_size);
  if (part && (part->second - part->first) * 2 > bucket_size) part.reset();
  if (part && bucket_size - (part->second - part->first) < kPartSkipBytes) part.reset();
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.bucket < b.bucket; });
  // Runs in ascending row order leave the references sorted already.
  const auto by_bucket = [](const auto& a, const auto& b) { return a.bucket < b.bucket; };
  if (!std::is_sorted(refs.begin(), refs.end(), by_bucket))
    std::stable_sort(refs.begin(), refs.end(), by_bucket);
  for (const auto& r : rows) spans.emplace_back(r.bucket, r.last_bucket());
  // References come in bucket order, many to a bucket: one range each
  // stretch of consecutive buckets.
  for (const auto& r : refs) {
    if (!spans.empty() && spans.back().first <= r.bucket && r.bucket <= spans.back().second + 1)
      spans.back().second = std::max<std::uint64_t>(spans.back().second, r.bucket);
    else
      spans.emplace_back(r.bucket, r.bucket);
  }
  std::sort(spans.begin(), spans.end());
  std::size_t nspans = 0;
  for (const auto& sp : spans) {
    if (nspans > 0 && sp.first <= spans[nspans - 1].second + 1)
      spans[nspans - 1].second = std::max(spans[nspans - 1].second, sp.second);
    else
      spans[nspans++] = sp;
  }
  spans.resize(nspans);

  // The direct columns' pieces in file order (the slots of several columns
  // alternate bucket by bucket).
  std::vector<Piece> pieces;
  for (std::size_t k = 0; k < columns.size(); ++k)
    if (direct[k] != 0) TRY(direct_pieces(t, columns[k], bucket_size, data_path, pieces));
  const auto by_at = [](const Piece& a, const Piece& b) { return a.at < b.at; };
  if (!std::is_sorted(pieces.begin(), pieces.end(), by_at))
    std::stable_sort(pieces.begin(), pieces.end(), by_at);

  // Where the buckets to write hold data, taken before anything is written
  // (a write makes its pages data): bytes kept from the file are read only
  // there, elsewhere (rows added as holes) they are zeros.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> holding;
  for (const auto& [a, b] : spans) {
    auto more = datafile::data_stretches(fd.get(), ssm::kHeaderArea + a * bucket_size,
                                         ssm::kHeaderArea + (b + 1) * bucket_size);
    holding.insert(holding.end(), more.begin(), more.end());
  }
  std::size_t next_holding = 0;
  const auto fill_gap = [&](std::uint64_t a, std::uint64_t b, std::span<std::byte> out) {
    return fill_kept(fd.get(), data_path, holding, next_holding, a, b, out);
  };

  const std::uint64_t per_batch = std::max<std::uint64_t>(1, kChunkBytes / bucket_size);
  // Many short stretches between direct cells (the other columns' slots
  // beside a wide direct column) are read ahead on a thread of their own.
  std::optional<GapReader> gap_reader;
  if (auto ahead = gathered_gaps(spans, pieces, per_batch, bucket_size); !ahead.empty())
    gap_reader.emplace(fd.get(), data_path, holding, std::move(ahead));
  const auto gate = flushgate::gate(t.dir());
  std::unique_lock guard(*gate);
  if (datafile::journal_for(data_path)) {
    TRY(save_rewritten_ahead(t.dir() / fmt::format("table.f{}i", m.seq), big,
                             array_file && array_file->reference_counts(), rewritten));
    TRY(save_ahead(fd.get(), data_path,
                   whole_batches(spans, pieces, per_batch, bucket_size, part.has_value())));
  }
  if (array_file) {
    auto finished = std::move(*array_file).finish_held();
    if (!finished) return fail(finished.error());
  }

  // The visitors below write the cells of one BucketRows into the batch of
  // buckets lo .. in `buf`; `e` is the index entry of the rows at hand. The
  // batch buffer comes from the huge-page pool: its pages are faulted in
  // once, not at every flush, and only what is read or placed is touched.
  std::unique_ptr<unsigned char[], HugeDeleter> store;
  std::span<std::byte> buf;
  std::uint64_t lo = 0;
  const BucketRows* rows_at = nullptr;
  const SsmColumn* sc = nullptr;
  std::size_t e = 0, e_last = 0;
  std::optional<WriteTableError> error;
  // Moves `e` to the entry holding `row`; the bucket of that entry.
  const auto locate = [&](std::uint64_t row) {
    while (e < e_last && sc->index->last_rows[e] < row) ++e;
    const std::uint64_t b = rows_at->bucket + (e - rows_at->entry);
    return buf.subspan((b - lo) * bucket_size, bucket_size);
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
  // Spilled elements are read a bounded piece at a time.
  const CellStore::RunVisitor put_loaded = [&](const CellStore::RunSlice& s) {
    return CellStore::for_each_loaded(s, put_slice);
  };

  auto next_rows = rows.begin();
  std::vector<const BucketRows*> open;  // rows that reach the batch at hand
  auto ref_it = refs.begin();
  std::size_t next_piece = 0;
  std::vector<iovec> iov;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;  // batch offsets
  // Batches saved ahead are written in pieces (see write_pieces).
  const bool saved_ahead = datafile::journal_for(data_path) && !datafile::fresh_for(data_path);
  for (const auto& [span_lo, span_hi] : spans) {
    const std::uint64_t span_pos = ssm::kHeaderArea + span_lo * bucket_size;
    for (lo = span_lo; lo <= span_hi;) {
      const std::uint64_t hi = std::min(span_hi, lo + (per_batch - 1));
      // bucket_bytes() placed every bucket inside the file, so this cannot overflow.
      const std::uint64_t pos = ssm::kHeaderArea + lo * bucket_size;
      const std::uint64_t end = ssm::kHeaderArea + (hi + 1) * bucket_size;
      if (!store) {
        const std::uint64_t bytes = per_batch * bucket_size;
        store = huge_bytes(static_cast<std::size_t>(bytes));
        buf = std::span(reinterpret_cast<std::byte*>(store.get()), static_cast<std::size_t>(bytes));
      }
      const std::span<std::byte> batch = buf.first(static_cast<std::size_t>(end - pos));

      // The pieces in this batch, and the gaps between them, in file order.
      const bool gathered = next_piece < pieces.size() && pieces[next_piece].at < end;
      iov.clear();
      gaps.clear();
      if (gathered) {
        std::uint64_t at = pos;
        const auto add_gap = [&](std::uint64_t to) {
          if (to <= at) return;
          gaps.emplace_back(at - pos, to - pos);
          iov.push_back({batch.data() + (at - pos), static_cast<std::size_t>(to - at)});
        };
        while (next_piece < pieces.size() && pieces[next_piece].at < end) {
          Piece& p = pieces[next_piece];
          if (p.at < at)
            return fail(fmt::format("{}: column slots overlap in bucket {}", data_path.string(),
                                    (p.at - ssm::kHeaderArea) / bucket_size));
          add_gap(p.at);
          const std::uint64_t take = std::min(p.n, end - p.at);
          iov.push_back({const_cast<std::byte*>(p.src), static_cast<std::size_t>(take)});
          at = p.at + take;
          if (take < p.n) {
            p.at += take;
            p.src += take;
            p.n -= take;
            break;
          }
          ++next_piece;
        }
        add_gap(end);
        for (const auto& [a, b] : gaps) {
          const std::span<std::byte> out = batch.subspan(a, b - a);
          if (!gap_reader || !gap_reader->take(pos + a, pos + b, out)) {
            gap_reader.reset();
            TRY(fill_gap(pos + a, pos + b, out));
          }
        }
      } else if (part) {
        TRY(journal_holes(fd.get(), data_path, pos, end));
        for (std::uint64_t b = 0; b <= hi - lo; ++b) {
          const std::uint64_t at = b * bucket_size + part->first;
          const std::uint64_t n = part->second - part->first;
          TRY(fill_gap(pos + at, pos + at + n, batch.subspan(at, n)));
        }
      } else {
        TRY(fill_gap(pos, end, batch));
      }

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
        t.cells(sc->column).for_each_run(first, last, true, put_loaded, put_cell, true);
        if (error) return Err(std::move(*error));
      }
      for (; ref_it != refs.end() && ref_it->bucket <= hi; ++ref_it)
        std::memcpy(batch.data() + (ref_it->bucket - lo) * bucket_size + ref_it->offset,
                    ref_it->bytes.data(), ref_it->bytes.size());
      if (gathered) {
        TRY(write_pieces(fd.get(), data_path, pos, iov, pos - span_pos, saved_ahead));
      } else if (part) {
        for (std::uint64_t b = 0; b <= hi - lo; ++b) {
          const std::uint64_t at = b * bucket_size + part->first;
          TRY(write_exact(fd.get(), data_path, pos + at,
                          batch.subspan(at, part->second - part->first)));
        }
      } else {
        iov.assign(1, {batch.data(), batch.size()});
        TRY(write_pieces(fd.get(), data_path, pos, iov, pos - span_pos, saved_ahead));
      }
      lo = hi + 1;
    }
  }
  // Every direct cell lies in a bucket of its column's rows, so in a span.
  if (next_piece != pieces.size())
    return fail(fmt::format("{}: cells outside the buckets written", data_path.string()));
  return Outcome::Done;
}

}  // namespace tessaryl::table::patch
