#include "core/table/raw_fill.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/checked.hpp"
#include "core/ism/ism_file.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/decode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/tsm/cells.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::table {

namespace {

using record::DataType;
using tabledesc::ColumnDesc;
using Bytes = std::span<const std::byte>;

// Rows between two releases of the pages a walk has read, and the smallest
// fill, in rows and in bytes, that releases them at its end. A writer that
// copies a column a batch of rows at a time fills a few MiB or less each
// time: releasing after each such fill made the next one fault the same
// huge pages in again (the rows of the other columns of a bucket or tile).
constexpr std::uint64_t kDropEvery = 4096;
constexpr std::uint64_t kDropAfter = 512;
constexpr std::uint64_t kDropAfterBytes = std::uint64_t{4} << 20;
// A release unmaps whole (huge) pages that the next rows fault in again, and
// shoots down the TLBs of every thread of the process: releasing after every
// 4096 small cells costs several times the copy. So a release waits until
// this many bytes have been copied since the last one, which bounds the
// resident pages of the mappings just as well.
constexpr std::uint64_t kDropBytes = 16u << 20;
// Releases cover whole huge pages, which the mappings of large files use.
constexpr std::uintptr_t kDropAlign = std::uintptr_t{2} << 20;
// Referenced cells are located (their record heads read) a chunk of about
// this many bytes at a time and copied right after, while the heads' cache
// lines, which the elements follow, are still at hand.
constexpr std::uint64_t kLocateBytes = 256u << 10;
// Referenced cells copied with reads of runs of records: chunks of about
// this many bytes.
constexpr std::uint64_t kCopyBytes = 4u << 20;
// Pages are faulted in a huge page's worth at a time before a positional
// read copies into them, so that they are still cached when it does.
constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kFaultInBytes = std::size_t{2} << 20;

// The pages of the data files' mappings that one fill has read, released
// every kDropEvery rows once kDropBytes have been copied since the last
// release, and at the end of a large fill. Only the span read from each
// mapping is released: other threads reading other rows of the same files
// keep their pages (releasing whole files made every reader fault its pages
// in again and serialized them on the mappings' page tables).
class Dropper {
 public:
  // `maps`: the mappings the fill reads from (empty spans are skipped).
  explicit Dropper(std::vector<Bytes> maps) {
    for (const Bytes m : maps)
      if (!m.empty()) spans_.push_back(Span{m, 0, 0});
  }
  Dropper(const Dropper&) = delete;
  Dropper& operator=(const Dropper&) = delete;

  // `read` (bytes of one of the mappings) was copied.
  void read(Bytes read) {
    if (read.empty()) return;
    const auto at = reinterpret_cast<std::uintptr_t>(read.data());
    for (Span& s : spans_) {
      const auto base = reinterpret_cast<std::uintptr_t>(s.map.data());
      if (at < base || at - base >= s.map.size()) continue;
      const std::uintptr_t lo = at - base;
      const std::uintptr_t hi = std::min<std::uintptr_t>(lo + read.size(), s.map.size());
      if (s.lo == s.hi) {
        s.lo = lo;
        s.hi = hi;
      } else {
        s.lo = std::min(s.lo, lo);
        s.hi = std::max(s.hi, hi);
      }
      return;
    }
  }
  // Bytes were read from places not noted: every mapping is released whole.
  void read_all() {
    for (Span& s : spans_) {
      s.lo = 0;
      s.hi = s.map.size();
    }
  }
  // After row `done` (counted from 1) of the walk, `bytes` more copied.
  void after(std::uint64_t done, std::uint64_t bytes) {
    since_ += bytes;
    if (done % kDropEvery == 0 && since_ >= kDropBytes) release();
  }
  // Releases the pages read since the last release.
  void release() {
    for (Span& s : spans_) {
      if (s.lo == s.hi) continue;
      // Whole huge pages around the span, within the mapping (which starts
      // at a page boundary and ends at the page after its last byte).
      const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      const auto base = reinterpret_cast<std::uintptr_t>(s.map.data());
      const std::uintptr_t end = base + (s.map.size() + page - 1) / page * page;
      const std::uintptr_t lo = std::max(base, (base + s.lo) / kDropAlign * kDropAlign);
      const std::uintptr_t hi =
          std::min(end, (base + s.hi + kDropAlign - 1) / kDropAlign * kDropAlign);
      if (lo < hi) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
      s.lo = s.hi = 0;
    }
    since_ = 0;
  }

 private:
  struct Span {
    Bytes map;
    std::uintptr_t lo = 0;  // read offsets [lo, hi) since the last release
    std::uintptr_t hi = 0;
  };
  std::vector<Span> spans_;
  std::uint64_t since_ = 0;
};

// Faults the pages of `to` in from user space, each by a write that a copy
// into `to` then overwrites. A page fault taken inside the kernel's copy of
// a positional read locks the whole address space for reading, and so
// waits behind every thread of the process that maps or unmaps memory, as
// each new result and each freed one does; a fault from user space locks
// only its own mapping.
void fault_in(std::span<std::byte> to) {
  if (to.empty()) return;
  volatile std::byte* p = to.data();
  for (std::size_t at = 0; at < to.size(); at += kPageBytes) p[at] = std::byte{0};
  p[to.size() - 1] = std::byte{0};
}

// Copies stored cells out of the data files into the result. Pieces that
// follow each other both in one file and in the result are joined and
// copied at once, with positional reads where the file keeps a descriptor
// (no page of its mapping is faulted in, kept resident or released, which
// is what made copies from the mappings slow and threads wait on each
// other), else from the mapping, noting what was read with the dropper.
// Bytes of no file (default cells, gathered scratch) are copied at once.
class Copier {
 public:
  static constexpr std::size_t kReadAtLeast = 32u << 10;

  Copier(std::vector<const datafile::Buffer*> files, Dropper& drop) : drop_(drop) {
    for (const datafile::Buffer* f : files)
      if (f != nullptr && !f->empty()) files_.push_back(f);
  }
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  // Copies `from` to `to` (from.size() bytes), now or at a later flush().
  void copy(Bytes from, std::byte* to) {
    if (from.empty()) return;
    const datafile::Buffer* f = file_of(from);
    if (f == nullptr) {
      flush();
      std::memcpy(to, from.data(), from.size());
      return;
    }
    const auto offset = static_cast<std::uint64_t>(from.data() - f->bytes().data());
    if (len_ > 0 && f == file_ && offset == offset_ + len_ && to == to_ + len_) {
      len_ += from.size();
      return;
    }
    flush();
    file_ = f;
    offset_ = offset;
    to_ = to;
    len_ = from.size();
  }
  // Completes the copies not done yet.
  void flush() {
    if (len_ == 0) return;
    const Bytes from = file_->bytes().subspan(offset_, len_);
    // A system call costs more than copying a small piece from the mapping.
    if (len_ < kReadAtLeast) {
      std::memcpy(to_, from.data(), len_);
      drop_.read(from);
    } else {
      bool mapped = false;
      for (std::size_t at = 0; at < len_; at += kFaultInBytes) {
        const std::span<std::byte> piece(to_ + at, std::min(kFaultInBytes, len_ - at));
        fault_in(piece);
        mapped = file_->copy_out(offset_ + at, piece) || mapped;
      }
      if (mapped) drop_.read(from);
    }
    len_ = 0;
  }

 private:
  const datafile::Buffer* file_of(Bytes b) {
    const auto in = [&](const datafile::Buffer* f) {
      const Bytes m = f->bytes();
      return b.data() >= m.data() && b.data() - m.data() <= static_cast<std::ptrdiff_t>(m.size()) &&
             b.size() <= m.size() - static_cast<std::size_t>(b.data() - m.data());
    };
    if (file_ != nullptr && in(file_)) return file_;
    for (const datafile::Buffer* f : files_)
      if (in(f)) return f;
    return nullptr;
  }

  Dropper& drop_;
  std::vector<const datafile::Buffer*> files_;
  const datafile::Buffer* file_ = nullptr;  // of the pending copy
  std::uint64_t offset_ = 0;
  std::byte* to_ = nullptr;
  std::size_t len_ = 0;
};

TableReadError stored_cell_refusal(std::string_view column, std::uint64_t have,
                                   std::uint64_t want) {
  return TableReadError::raw_path_refused(
      column, fmt::format("stored cell has {} bytes, expected {}", have, want));
}

// The output buffer of a typed fill and the cell counter k.
class Sink {
 public:
  // Stored bytes are copied through `copier` (native byte order) or
  // converted from the mappings, noting what was read with `drop`.
  Sink(std::byte* out, std::uint64_t cell_elements, RawElement e, DataType type, bool big_endian,
       std::string_view column, Copier& copier, Dropper& drop)
      : copier_(copier),
        drop_(drop),
        out_(out),
        cell_bytes_(cell_elements * e.size),
        type_(type),
        big_endian_(big_endian),
        column_(column) {}

  std::uint64_t cell_bytes() const { return cell_bytes_; }
  std::uint64_t written() const { return k_; }
  // Whether stored bytes are copied as they are (native byte order).
  bool native() const { return !big_endian_; }
  // The result's bytes of the next `count` cells, which a caller copies
  // stored cells into itself, and then skip(cells it wrote).
  std::span<std::byte> next(std::uint64_t count) {
    return std::span(out_ + k_ * cell_bytes_, count * cell_bytes_);
  }
  void skip(std::uint64_t count) { k_ += count; }

  // One stored cell; its first cell_bytes() bytes are used.
  Result<void, TableReadError> cell(Bytes stored) {
    if (stored.size() < cell_bytes_)
      return Err(stored_cell_refusal(column_, stored.size(), cell_bytes_));
    put(stored.first(cell_bytes_));
    ++k_;
    return ok;
  }
  // `count` cells stored back to back.
  // REQUIRES: stored.size() == count * cell_bytes().
  void cells(Bytes stored, std::uint64_t count) {
    put(stored);
    k_ += count;
  }
  // One value (cell_bytes() long, scalar columns) for each of `count` rows.
  void repeat(Bytes value, std::uint64_t count) {
    std::byte one[16];
    const std::size_t s = value.size();
    convert(value, std::span(one, s));
    std::byte* at = out_ + k_ * cell_bytes_;
    switch (s) {
      case 1:
        std::memset(at, static_cast<int>(one[0]), count);
        break;
      case 2:
        fill_as<2>(at, one, count);
        break;
      case 4:
        fill_as<4>(at, one, count);
        break;
      case 8:
        fill_as<8>(at, one, count);
        break;
      default:
        fill_as<16>(at, one, count);
        break;
    }
    k_ += count;
  }

 private:
  template <std::size_t S>
  static void fill_as(std::byte* at, const std::byte* one, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) std::memcpy(at + i * S, one, S);
  }
  void convert(Bytes from, std::span<std::byte> to) const {
    if (!big_endian_) {
      std::memcpy(to.data(), from.data(), from.size());
      return;
    }
    // Sizes are whole elements of a numeric type here, which the decoder
    // takes without complaint.
    (void)ssm::decode_scalar_run(from, type_, true, to);
  }
  void put(Bytes from) {
    if (from.empty()) return;
    if (!big_endian_) {
      copier_.copy(from, out_ + k_ * cell_bytes_);
      return;
    }
    convert(from, std::span(out_ + k_ * cell_bytes_, from.size()));
    drop_.read(from);
  }

  Copier& copier_;
  Dropper& drop_;
  std::byte* out_;
  std::uint64_t cell_bytes_;
  DataType type_;
  bool big_endian_;
  std::string_view column_;
  std::uint64_t k_ = 0;
};

// What every walk gets: the table, the column (its description carrying the
// shape of the result's cells) and its rows. A walk over a column without a
// fixed shape (`variable`) serves only cells of exactly that shape: at any
// other cell it sets `differs` and stops. Every copy notes what it read
// from the mappings with `drop`.
struct Walk {
  const Table& table;
  std::size_t column = 0;
  const ColumnDesc& col;
  std::uint64_t start = 0;
  std::uint64_t nrow = 0;
  std::uint64_t cell_elements = 0;
  bool variable = false;
  bool& differs;
  Dropper* drop = nullptr;
};

// --- StandardStMan ------------------------------------------------------------

// Whole cells of `width` bytes from a bucket run at a time: rows start ..
// start + nrow - 1 of a scalar column, or of a Direct array column stored
// inline. The first row goes through `first` (the cell locator), which also
// checks the column's place in the manager's layout.
template <class First>
Result<void, TableReadError> ssm_runs(const Walk& w, const ColumnSource::Standard& s,
                                      std::uint32_t column, std::uint32_t width, Sink& sink,
                                      First&& first) {
  TRY(first());
  const ssm::StandardStManFile& file = *s.file;
  const std::uint32_t index_nr = s.blob->column_index[column];
  const std::uint32_t offset = s.blob->column_offsets[column];
  TRY_ASSIGN(ssm::BucketRun run, file.bucket_run(index_nr, w.start));
  std::uint64_t row = w.start;
  for (std::uint64_t done = 0; done < w.nrow;) {
    if (row > run.last_row) {
      TRY_ASSIGN(run, file.next_run(index_nr, run));
    }
    const std::uint64_t left = w.nrow - done;
    const std::uint64_t to_drop = kDropEvery - done % kDropEvery;
    // Whole runs in buckets that follow each other, up to the step's last
    // row, are located at once: one index walk and one check of the file's
    // end for them all, and one copy when the cells fill their buckets.
    if (row == run.first_row && width == sink.cell_bytes()) {
      const std::uint64_t last = row + (std::min(left, to_drop) - 1);
      TRY_ASSIGN(const auto stretch, file.regular_stretch(index_nr, run, offset, last, width));
      if (stretch.runs > 0) {
        const std::uint64_t rows = run.last_row - run.first_row + 1;
        const std::uint64_t bucket = file.header().bucket_size;
        const std::uint64_t runs = stretch.runs + 1;
        // Both products are bounded by the stretch's bytes, which lie in the file.
        if (rows * width == bucket) {
          sink.cells(stretch.bytes, rows * runs);
        } else {
          for (std::uint64_t k = 0; k < runs; ++k)
            sink.cells(stretch.bytes.subspan(k * bucket, rows * width), rows);
        }
        run = stretch.last;
        done += rows * runs;
        row += rows * runs;
        w.drop->after(done, rows * runs * width);
        continue;
      }
    }
    const std::uint64_t count = std::min({run.last_row - row, left - 1, to_drop - 1}) + 1;
    TRY_ASSIGN(ssm::CellBytes cells, file.run_bytes(run, offset, row, count, width));
    if (cells.bytes.size() != count * sink.cell_bytes())
      return Err(stored_cell_refusal(w.col.name, cells.bytes.size() / count, sink.cell_bytes()));
    sink.cells(cells.bytes, count);
    done += count;
    row += count;
    w.drop->after(done, cells.bytes.size());
  }
  return ok;
}

Result<void, TableReadError> walk_ssm(const Walk& w, const ColumnSource::Standard& s, Sink& sink) {
  if (s.index > std::numeric_limits<std::uint32_t>::max())
    return Err(ssm::SsmError::index_not_found(s.index, s.blob->column_index.size()));
  const auto column = static_cast<std::uint32_t>(s.index);
  const ssm::StandardStManFile& file = *s.file;
  if (w.nrow == 0) return ok;

  if (w.col.kind.is_scalar()) {
    const std::uint32_t width = ssm::scalar_cell_bytes(w.col.data_type, w.col.maxlen);
    return ssm_runs(w, s, column, width, sink, [&]() -> Result<void, TableReadError> {
      TRY(file.scalar_cell_raw(*s.blob, column, w.col.maxlen, w.col.data_type, w.start));
      return ok;
    });
  }
  // Inline cells of a Direct column lie back to back within a bucket run.
  const std::uint64_t bits = ssm::direct_cell_bits(w.col);
  if (!w.variable && ssm::is_direct_array(w.col) &&
      file.direct_cells_inline(*s.blob, column, w.col) && bits % 8 == 0 &&
      bits / 8 == sink.cell_bytes() && bits / 8 > 0 &&
      bits / 8 <= std::numeric_limits<std::uint32_t>::max()) {
    return ssm_runs(w, s, column, static_cast<std::uint32_t>(bits / 8), sink,
                    [&]() -> Result<void, TableReadError> {
                      TRY(file.array_cell_region(*s.blob, column, w.col, w.start));
                      return ok;
                    });
  }
  // Referenced cells: the element bytes of their records in the array index
  // file, located a chunk of rows at a time; in native byte order copied
  // straight into the result with reads of runs of records. A row the run
  // reader does not serve is read alone, with the checks and errors of a
  // single cell.
  std::vector<std::uint32_t> dims;
  bool dims_fit = true;
  for (const std::int64_t e : *w.col.shape) {
    dims_fit = dims_fit && e >= 0 && e <= std::numeric_limits<std::uint32_t>::max();
    dims.push_back(static_cast<std::uint32_t>(e));
  }
  const bool copy = sink.native() && w.cell_elements > 0 &&
                    ssm::element_size(w.col.data_type) * w.cell_elements == sink.cell_bytes();
  const datafile::Buffer* arrays = file.array_buffer();
  // A power of two of rows, so that chunks end at every kDropEvery rows.
  const std::uint64_t chunk_bytes = copy ? kCopyBytes : kLocateBytes;
  std::uint64_t chunk = 1;
  while (chunk < kDropEvery && (chunk * 2) * sink.cell_bytes() <= chunk_bytes) chunk *= 2;
  std::vector<Bytes> cells(static_cast<std::size_t>(std::min(w.nrow, chunk)));
  for (std::uint64_t i = 0; i < w.nrow;) {
    const std::uint64_t want = std::min(w.nrow - i, chunk - i % chunk);
    std::size_t got = 0;
    if (dims_fit && copy) {
      if (arrays != nullptr && arrays->readable()) fault_in(sink.next(want));
      TRY_ASSIGN(got, file.copy_referenced_cells(*s.blob, column, w.col.data_type, w.start + i,
                                                 dims, sink.next(want)));
      sink.skip(got);
      // Without a descriptor the records were copied from the mapping.
      if (got > 0 && arrays != nullptr && !arrays->readable()) w.drop->read(arrays->bytes());
    } else if (dims_fit) {
      TRY_ASSIGN(got,
                 file.referenced_cells(*s.blob, column, w.col.data_type, w.start + i, dims,
                                       std::span(cells).first(static_cast<std::size_t>(want))));
      for (std::size_t k = 0; k < got; ++k) TRY(sink.cell(cells[k]));
    }
    // The reference cells of the rows served, in the data file, are released
    // with the records (and their heads) that the sink copied.
    if (got > 0) {
      const std::uint32_t index_nr = s.blob->column_index[column];
      const std::uint32_t offset = s.blob->column_offsets[column];
      for (const std::uint64_t r : {w.start + i, w.start + i + got - 1})
        if (const auto c = file.cell_bytes(index_nr, offset, r, 8)) w.drop->read(c->bytes);
    }
    i += got;
    // What the rows read from the mappings: their references, and their
    // elements unless positional reads of the array file copied them. Only
    // those pages need releasing: counting the elements read by descriptor
    // released the few pages of the references after every 16 MiB, each
    // release a shootdown of the TLBs and the pages faulted in again.
    const bool by_descriptor = copy && arrays != nullptr && arrays->readable();
    std::uint64_t copied = got * (8 + (by_descriptor ? 0 : sink.cell_bytes()));
    if (got < want) {
      if (w.variable) {
        w.differs = true;
        return ok;
      }
      TRY_ASSIGN(ssm::ArrayRegion region,
                 file.array_cell_region(*s.blob, column, w.col, w.start + i));
      TRY(sink.cell(region.elements));
      ++i;
      copied += sink.cell_bytes();
    }
    w.drop->after(i, copied);
  }
  return ok;
}

// --- IncrementalStMan -----------------------------------------------------------

// Hands each row's value to `emit(value bytes, rows)`, one call per stretch
// of rows that one stored value covers.
template <class Emit>
Result<void, TableReadError> walk_ism(const Walk& w, const ColumnSource::Incremental& s,
                                      std::uint32_t e, Emit&& emit) {
  const ism::IsmFile& file = *s.file;
  if (s.index > std::numeric_limits<std::uint32_t>::max())
    return Err(ism::IsmError::no_data(s.index, w.start));
  const auto column = static_cast<std::uint32_t>(s.index);
  const std::uint64_t end = w.start + w.nrow;
  for (std::uint64_t r = w.start; r < end;) {
    const auto entry = file.index().bucket_for(r);
    if (!entry || entry->offset >= entry->rows) return Err(ism::IsmError::row_not_covered(r));
    const std::uint64_t m = entry->offset;
    TRY_ASSIGN(ism::ColumnIndex ci, file.column_index(entry->bucket, column));
    TRY_ASSIGN(Bytes bucket, file.bucket_bytes(entry->bucket));
    const auto& starts = ci.rows;
    auto it = std::upper_bound(starts.begin(), starts.end(), m);
    if (it == starts.begin() || ci.offsets.size() < starts.size())
      return Err(ism::IsmError::no_data(column, r));
    std::size_t j = static_cast<std::size_t>(it - starts.begin()) - 1;
    const std::uint64_t run = std::min(end - r, entry->rows - m);
    for (std::uint64_t i = 0; i < run;) {
      while (j + 1 < starts.size() && starts[j + 1] <= m + i) ++j;
      // Rows up to the next value's start share this value.
      const std::uint64_t upto = j + 1 < starts.size() ? std::min(run, starts[j + 1] - m) : run;
      const auto value = ism::value_at(bucket, ci.offsets[j], e);
      if (!value) return Err(ism::IsmError::no_data(column, r + i));
      emit(value->first(e), upto - i);
      i = upto;
    }
    r += run;
  }
  return ok;
}

// --- Tiled managers ---------------------------------------------------------------

// For a column without a fixed shape: whether a row's cell has the shape of
// the result's cells. Rows without a hypercube have no array then; a cube's
// shape is compared once for all its rows.
class CubeCheck {
 public:
  CubeCheck(const Walk& w, const ColumnSource::Tiled& t) : w_(w), t_(t) {}
  bool fits(const std::optional<tsm::CellPlacement>& placed) {
    if (!w_.variable) return true;
    if (!placed) return false;
    const std::size_t cube = placed->cube();
    if (cube == good_) return true;
    if (!t_.file->cube_cell_shape_is(cube, *w_.col.shape)) return false;
    good_ = cube;
    return true;
  }

 private:
  const Walk& w_;
  const ColumnSource::Tiled& t_;
  std::size_t good_ = std::numeric_limits<std::size_t>::max();
};

Result<void, TableReadError> walk_tiled(const Walk& w, const ColumnSource::Tiled& t, Sink& sink) {
  // The zero cell of rows without data, built at the first such row (a
  // single image cell may be hundreds of megabytes).
  std::optional<std::vector<std::byte>> empty_cell;
  std::vector<std::byte> scratch;
  // Cells that follow each other in one tile file are copied as one run.
  Bytes pending;
  std::uint64_t pending_cells = 0;
  const auto flush = [&] {
    if (pending_cells > 0) sink.cells(pending, pending_cells);
    pending = {};
    pending_cells = 0;
  };
  const std::uint64_t r_bytes = sink.cell_bytes();
  CubeCheck cubes(w, t);
  for (std::uint64_t i = 0; i < w.nrow; ++i) {
    auto placed = t.file->cell_place(w.col.data_type, w.start + i);
    if (!placed) {
      flush();
      return Err(std::move(placed).error());
    }
    if (!cubes.fits(*placed)) {
      flush();
      w.differs = true;
      return ok;
    }
    if (!*placed) {
      flush();
      if (!empty_cell) {
        TRY_ASSIGN(empty_cell, Table::tsm_default_bytes(w.col));
      }
      TRY(sink.cell(*empty_cell));
    } else if (const auto* c = std::get_if<tsm::CellPlacement::Contiguous>(&(*placed)->where)) {
      if (c->bytes.size() == r_bytes && pending_cells > 0 &&
          c->bytes.data() == pending.data() + pending.size()) {
        pending = Bytes(pending.data(), pending.size() + r_bytes);
        ++pending_cells;
      } else {
        flush();
        if (c->bytes.size() == r_bytes && r_bytes > 0) {
          pending = c->bytes;
          pending_cells = 1;
        } else {
          TRY(sink.cell(c->bytes));
        }
      }
    } else {
      flush();
      std::get<tsm::CellPlacement::Tiled>((*placed)->where).cell.gather_bytes(scratch);
      TRY(sink.cell(scratch));
      w.drop->read_all();
    }
    if ((i + 1) % kDropEvery == 0) flush();
    w.drop->after(i + 1, r_bytes);
  }
  flush();
  return ok;
}

// Bool array cells, one bit per element in the tile files, into one byte
// (0 or 1) per element.
Result<void, TableReadError> walk_tiled_bits(const Walk& w, const ColumnSource::Tiled& t,
                                             std::uint8_t* out) {
  TRY_ASSIGN(const std::vector<std::byte> empty_cell, Table::tsm_default_bytes(w.col));
  const std::uint64_t n = w.cell_elements;
  const auto bytes_for = [](std::uint64_t bits) { return bits / 8 + (bits % 8 != 0); };
  const auto decode = [&](std::uint64_t k, Bytes bytes, std::uint64_t first_bit,
                          std::uint64_t count) -> Result<void, TableReadError> {
    // first_bit is below 8, so the sums cannot overflow.
    if (count != n || bytes.size() < bytes_for(first_bit + count))
      return Err(stored_cell_refusal(w.col.name, bytes.size(), bytes_for(first_bit + n)));
    tsm::decode_bits_into(bytes, first_bit, std::span(out + k * n, n));
    return ok;
  };
  CubeCheck cubes(w, t);
  for (std::uint64_t i = 0; i < w.nrow; ++i) {
    TRY_ASSIGN(auto placed, t.file->cell_place(DataType::Bool, w.start + i));
    if (!cubes.fits(placed)) {
      w.differs = true;
      return ok;
    }
    if (!placed) {
      TRY(decode(i, empty_cell, 0, n));
    } else if (const auto* c = std::get_if<tsm::CellPlacement::Contiguous>(&placed->where)) {
      TRY(decode(i, c->bytes, c->bit_offset, c->count));
      w.drop->read(c->bytes);
    } else {
      const tsm::TiledCell& cell = std::get<tsm::CellPlacement::Tiled>(placed->where).cell;
      if (cell.elements != n)
        return Err(stored_cell_refusal(w.col.name, bytes_for(cell.elements), bytes_for(n)));
      const std::span<std::uint8_t> dest(out + i * n, n);
      std::fill(dest.begin(), dest.end(), std::uint8_t{0});
      cell.gather_bools(dest);
      w.drop->read_all();
    }
    w.drop->after(i + 1, n / 8);
  }
  return ok;
}

// --- The frame ------------------------------------------------------------------

// Which of the fills serves the column.
enum class Kind { Typed, BoolBytes, BoolBits };

// The column's source; the typed fills and the Bool byte fill turn a missing
// data manager into the raw-path refusal with the same manager text.
Result<ColumnSource, TableReadError> source_for(const Walk& w, Kind kind) {
  auto source = w.table.column_source(w.column);
  if (source || kind == Kind::BoolBits ||
      source.error().kind() != TableReadError::Kind::NotReadable)
    return source;
  const std::string& msg = source.error().message();
  const std::string head =
      fmt::format("column {} is not backed by a readable data manager (", w.col.name);
  if (msg.size() <= head.size() || msg.compare(0, head.size(), head) != 0) return source;
  return Err(TableReadError::raw_path_refused(
      w.col.name, std::string_view(msg).substr(head.size(), msg.size() - head.size() - 1)));
}

// The mappings a source's cells are read from.
std::vector<Bytes> mappings_of(const ColumnSource& source) {
  std::vector<Bytes> maps;
  if (const auto* s = std::get_if<ColumnSource::Standard>(&source.where)) {
    maps = {s->file->data(), s->file->array_file()};
  } else if (const auto* t = std::get_if<ColumnSource::Tiled>(&source.where)) {
    for (const tsm::MappedTileFile& m : t->file->tile_files()) maps.push_back(m.buffer.bytes());
  }
  return maps;
}

// The files a source's cells are copied from.
std::vector<const datafile::Buffer*> files_of(const ColumnSource& source) {
  std::vector<const datafile::Buffer*> files;
  if (const auto* s = std::get_if<ColumnSource::Standard>(&source.where)) {
    files = {&s->file->data_buffer(), s->file->array_buffer()};
  } else if (const auto* t = std::get_if<ColumnSource::Tiled>(&source.where)) {
    for (const tsm::MappedTileFile& m : t->file->tile_files()) files.push_back(&m.buffer);
  }
  return files;
}

// Whole cells are filled into a scratch buffer of about this many bytes
// (at least one cell), from which the slice of each is copied out while the
// cells are still in the cache.
constexpr std::uint64_t kSliceScratchBytes = std::uint64_t{1} << 20;

// The byte pieces of one cell that a slice takes, in the slice's row-major
// order: every piece `piece` bytes long, at the offsets listed.
class SlicePieces {
 public:
  // None when the slice does not lie inside `cell` (NumPy order), or when
  // the sizes overflow.
  static std::optional<SlicePieces> make(const CellSlice& s, std::span<const std::int64_t> cell,
                                         std::uint64_t esize) {
    const std::size_t n = cell.size();
    if (s.blc.size() != n || s.step.size() != n || s.extent.size() != n || n == 0)
      return std::nullopt;
    std::vector<std::uint64_t> stride(n, esize);
    for (std::size_t k = n; k-- > 0;) {
      if (cell[k] < 0) return std::nullopt;
      const auto dim = static_cast<std::uint64_t>(cell[k]);
      if (s.extent[k] == 0 || s.step[k] == 0 || s.blc[k] >= dim ||
          (s.extent[k] - 1) > (dim - 1 - s.blc[k]) / s.step[k])
        return std::nullopt;
      if (k > 0) {
        const auto m = checked_mul(stride[k], dim);
        if (!m) return std::nullopt;
        stride[k - 1] = *m;
      }
    }
    SlicePieces p;
    const auto cell_bytes = checked_mul(stride[0], static_cast<std::uint64_t>(cell[0]));
    if (!cell_bytes) return std::nullopt;
    p.cell_bytes_ = *cell_bytes;
    // The last axis is one piece when it is walked with step 1.
    const std::size_t walked = s.step[n - 1] == 1 ? n - 1 : n;
    p.piece_ = walked == n ? esize : s.extent[n - 1] * esize;
    std::uint64_t count = 1;
    for (std::size_t k = 0; k < walked; ++k) count *= s.extent[k];
    p.slice_bytes_ = count * p.piece_;
    p.offsets_.reserve(static_cast<std::size_t>(count));
    std::vector<std::uint64_t> j(walked, 0);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t at = 0;
      for (std::size_t k = 0; k < n; ++k)
        at += (s.blc[k] + (k < walked ? j[k] * s.step[k] : 0)) * stride[k];
      p.offsets_.push_back(at);
      for (std::size_t k = walked; k-- > 0;) {
        if (++j[k] < s.extent[k]) break;
        j[k] = 0;
      }
    }
    return p;
  }

  std::uint64_t cell_bytes() const { return cell_bytes_; }
  std::uint64_t slice_bytes() const { return slice_bytes_; }

  // The slices of `count` whole cells at `cells` to `out`, back to back.
  void copy(const std::byte* cells, std::uint64_t count, std::byte* out) const {
    if (offsets_.size() == 1) {
      const std::uint64_t at = offsets_[0];
      for (std::uint64_t c = 0; c < count; ++c)
        std::memcpy(out + c * piece_, cells + c * cell_bytes_ + at, piece_);
      return;
    }
    for (std::uint64_t c = 0; c < count; ++c) {
      const std::byte* from = cells + c * cell_bytes_;
      for (const std::uint64_t at : offsets_) {
        std::memcpy(out, from + at, piece_);
        out += piece_;
      }
    }
  }

 private:
  std::uint64_t cell_bytes_ = 0;
  std::uint64_t slice_bytes_ = 0;
  std::uint64_t piece_ = 0;
  std::vector<std::uint64_t> offsets_;
};

// Fills the rows of `stretches` one after the other, from one source and
// through one copier; `request` gives everything else (its start and nrow
// are set for each stretch). With `slice`, whole cells go into a scratch
// buffer a bounded number of rows at a time and only their slices into
// `out`. Stops at the first error or differing cell. Runs with the
// interpreter lock released.
Result<void, TableReadError> run_fill(const Walk& request, std::span<const StoredStretch> stretches,
                                      std::uint64_t total, Kind kind, RawElement e, std::byte* out,
                                      const SlicePieces* slice = nullptr) {
  const auto gate = request.table.read_guard();
  TRY_ASSIGN(const ColumnSource source, source_for(request, kind));
  if (total == 0) return ok;
  Dropper drop(mappings_of(source));
  Copier copier(files_of(source), drop);
  Walk w = request;
  w.drop = &drop;
  // Rows filled at a time, and where they go.
  std::uint64_t step_rows = UINT64_MAX;
  std::vector<std::byte> scratch;
  if (slice != nullptr) {
    step_rows = std::max<std::uint64_t>(
        1, kSliceScratchBytes / std::max<std::uint64_t>(slice->cell_bytes(), 1));
    scratch.resize(static_cast<std::size_t>(std::min(step_rows, total) * slice->cell_bytes()));
  }
  Result<void, TableReadError> done = ok;
  std::uint64_t k = 0;  // cells filled before the rows at hand
  for (const StoredStretch& stretch : stretches) {
    for (std::uint64_t at = 0; at < stretch.n && done && !w.differs;) {
      w.start = stretch.start + at;
      w.nrow = std::min(stretch.n - at, step_rows);
      std::byte* cells = slice != nullptr ? scratch.data() : out + k * w.cell_elements * e.size;
      Sink sink(cells, w.cell_elements, e, w.col.data_type, w.table.table_dat().big_endian,
                w.col.name, copier, drop);
      if (kind == Kind::BoolBits) {
        const auto* t = std::get_if<ColumnSource::Tiled>(&source.where);
        done = t ? walk_tiled_bits(w, *t, reinterpret_cast<std::uint8_t*>(cells))
                 : Err(TableReadError::raw_path_refused(w.col.name, "not a tiled storage manager"));
      } else if (kind == Kind::BoolBytes) {
        const auto* s = std::get_if<ColumnSource::Incremental>(&source.where);
        std::byte* to = cells;
        done = s ? walk_ism(w, *s, 1,
                            [&](Bytes value, std::uint64_t rows) {
                              std::memset(to, value[0] != std::byte{0} ? 1 : 0, rows);
                              to += rows;
                            })
                 : Err(TableReadError::raw_path_refused(w.col.name, "not an IncrementalStMan"));
      } else if (const auto* s = std::get_if<ColumnSource::Standard>(&source.where)) {
        done = walk_ssm(w, *s, sink);
      } else if (const auto* s = std::get_if<ColumnSource::Incremental>(&source.where)) {
        if (w.col.kind.is_scalar()) {
          done = walk_ism(w, *s, ism::cell_width(w.col.data_type),
                          [&](Bytes value, std::uint64_t rows) { sink.repeat(value, rows); });
        } else {
          done = Err(TableReadError::raw_path_refused(w.col.name, "IncrementalStMan"));
        }
      } else {
        done = walk_tiled(w, std::get<ColumnSource::Tiled>(source.where), sink);
      }
      if (slice != nullptr && done && !w.differs) {
        copier.flush();
        slice->copy(scratch.data(), w.nrow, out + k * slice->slice_bytes());
      }
      k += w.nrow;
      at += w.nrow;
    }
    if (!done || w.differs) break;
  }
  copier.flush();
  if (total >= kDropAfter && total * request.cell_elements * e.size >= kDropAfterBytes) {
    drop.release();
    if (const auto* s = std::get_if<ColumnSource::Incremental>(&source.where))
      (void)s->file->drop_pages();
  }
  return done;
}
// What the fills below check of a column and a result before walking: the
// column as the fill sees it, the cell's elements, the element type and the
// fill's kind. None: the fill cannot serve them (NotServed).
struct Prepared {
  ColumnDesc col;
  std::uint64_t cell_elements = 1;
  RawElement element;
  Kind kind = Kind::Typed;
  std::uint64_t rows = 0;
};

std::optional<Prepared> prepare(const Table& table, std::size_t column,
                                std::span<const StoredStretch> stretches,
                                const std::vector<std::int64_t>* shape) {
  Prepared p;
  for (const StoredStretch& s : stretches) {
    const auto sum = checked_add(p.rows, s.n);
    if (!sum) return std::nullopt;
    p.rows = *sum;
  }
  const auto& columns = table.desc().columns;
  if (column >= columns.size()) return std::nullopt;
  p.col = columns[column];
  if (shape) p.col.shape = *shape;
  if (p.col.kind.is_array()) {
    if (!p.col.shape || p.col.shape->empty()) return std::nullopt;
    const auto m = checked_product<std::int64_t>(*p.col.shape);
    if (!m) return std::nullopt;
    p.cell_elements = *m;
  } else if (!p.col.kind.is_scalar()) {
    return std::nullopt;
  }
  const auto element = raw_element(p.col.data_type);
  if (!element) return std::nullopt;
  p.element = *element;
  p.kind = p.col.data_type != DataType::Bool ? Kind::Typed
           : p.col.kind.is_array()           ? Kind::BoolBits
                                             : Kind::BoolBytes;
  return p;
}

// The bytes a fill of `p` writes: whole cells, or the slice of each.
std::optional<std::uint64_t> result_bytes(const Prepared& p, const SlicePieces* pieces) {
  if (pieces == nullptr) {
    const auto total = checked_mul(p.rows, p.cell_elements);
    return total ? checked_mul(*total, p.element.size) : std::nullopt;
  }
  return checked_mul(p.rows, pieces->slice_bytes());
}

// The slice pieces of `slice` for the cells of `p`; none when the slice
// does not lie inside them.
std::optional<SlicePieces> pieces_of(const Prepared& p, const CellSlice& slice) {
  if (!p.col.kind.is_array()) return std::nullopt;
  // The description lists the fastest axis first; the slice the slowest.
  const std::vector<std::int64_t> cell(p.col.shape->rbegin(), p.col.shape->rend());
  std::optional<SlicePieces> pieces = SlicePieces::make(slice, cell, p.element.size);
  if (!pieces || pieces->cell_bytes() != p.cell_elements * p.element.size) return std::nullopt;
  return pieces;
}

}  // namespace

std::optional<RawElement> raw_element(DataType t) {
  switch (t) {
    case DataType::Bool:
      return RawElement{'b', 1};
    case DataType::UChar:
      return RawElement{'u', 1};
    case DataType::Short:
      return RawElement{'i', 2};
    case DataType::UShort:
      return RawElement{'u', 2};
    case DataType::Int:
      return RawElement{'i', 4};
    case DataType::UInt:
      return RawElement{'u', 4};
    case DataType::Int64:
      return RawElement{'i', 8};
    case DataType::Float:
      return RawElement{'f', 4};
    case DataType::Double:
      return RawElement{'f', 8};
    case DataType::Complex:
      return RawElement{'c', 8};
    case DataType::DComplex:
      return RawElement{'c', 16};
    default:
      return std::nullopt;
  }
}

std::optional<RawFillPlan> plan_raw_fill(const Table& table, std::size_t column,
                                         std::span<const StoredStretch> stretches,
                                         const std::vector<std::int64_t>* shape,
                                         const CellSlice* slice) {
  const std::optional<Prepared> p = prepare(table, column, stretches, shape);
  if (!p) return std::nullopt;
  std::optional<SlicePieces> pieces;
  if (slice != nullptr) {
    pieces = pieces_of(*p, *slice);
    if (!pieces) return std::nullopt;
  }
  const std::optional<std::uint64_t> bytes = result_bytes(*p, pieces ? &*pieces : nullptr);
  if (!bytes) return std::nullopt;
  return RawFillPlan{p->element, *bytes};
}

Result<RawFill, TableReadError> fill_raw(const Table& table, std::size_t column,
                                         std::span<const StoredStretch> stretches,
                                         std::span<std::byte> out,
                                         const std::vector<std::int64_t>* shape,
                                         const CellSlice* slice) {
  const std::optional<Prepared> p = prepare(table, column, stretches, shape);
  if (!p) return RawFill::NotServed;
  std::optional<SlicePieces> pieces;
  if (slice != nullptr) {
    pieces = pieces_of(*p, *slice);
    if (!pieces) return RawFill::NotServed;
  }
  const std::optional<std::uint64_t> bytes = result_bytes(*p, pieces ? &*pieces : nullptr);
  if (!bytes || *bytes != out.size()) return RawFill::NotServed;
  bool differs = false;
  // A column whose cells may have other shapes than the result's is walked
  // checking each cell's shape.
  const bool variable = shape != nullptr || !fixed_cell_shape(p->col);
  const Walk w{table, column, p->col, 0, 0, p->cell_elements, variable, differs};
  auto done =
      run_fill(w, stretches, p->rows, p->kind, p->element, out.data(), pieces ? &*pieces : nullptr);
  // Cells of a column without a fixed shape that the fill cannot serve, and
  // their errors, are the record path's to read and report.
  if (variable && (!done || differs)) return RawFill::Differs;
  if (!done) return Err(std::move(done).error());
  return differs ? RawFill::Differs : RawFill::Served;
}

}  // namespace tessaryl::table

namespace tessaryl::table {

namespace {

// Listed rows read as their span a window of about this many bytes at a
// time (at least one cell): large enough that the set-up and the release
// of pages of each walk stay small beside the copy.
constexpr std::uint64_t kSpanWindowBytes = std::uint64_t{16} << 20;

// Rows listed last first are read a piece of about this many bytes at a
// time: the piece is still in the processor's cache when its rows are
// copied to their places.
constexpr std::uint64_t kReversedPieceBytes = std::uint64_t{256} << 10;

// Listed rows whose runs of consecutive rows are this long on average are
// read as those runs rather than as their span.
constexpr std::uint64_t kLongRun = 64;

// Rows of `rows` as runs of consecutive rows, in the order listed.
std::vector<StoredStretch> stretches_of(std::span<const std::uint64_t> rows) {
  std::vector<StoredStretch> stretches;
  for (const std::uint64_t r : rows) {
    if (!stretches.empty() && stretches.back().start + stretches.back().n == r) {
      ++stretches.back().n;
    } else {
      stretches.push_back({r, 1});
    }
  }
  return stretches;
}

// A buffer, grown as needed and never zeroed, that one stored stretch of
// a column is read into at a time (each walk writes every byte of its part).
class StretchScratch {
 public:
  Result<RawFill, TableReadError> fill(const Table& table, std::size_t column,
                                       const StoredStretch& part, std::uint64_t cell,
                                       const std::vector<std::int64_t>* shape) {
    if (part.n > held_) {
      bytes_.reset(new std::byte[static_cast<std::size_t>(part.n * cell)]);
      held_ = part.n;
    }
    return fill_raw(table, column, std::span(&part, 1),
                    std::span(bytes_.get(), static_cast<std::size_t>(part.n * cell)), shape);
  }
  const std::byte* bytes() const { return bytes_.get(); }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::uint64_t held_ = 0;
};

// Fills out[k] with the cell of rows[k], the listed rows visited in stored
// order (order(0), order(1), ...), by reading their span a piece of at most
// about `piece_bytes` at a time into a scratch buffer and copying each
// listed row of the piece to its place.
template <class Order>
Result<RawFill, TableReadError> fill_in_pieces(const Table& table, std::size_t column,
                                               std::span<const std::uint64_t> rows,
                                               const Order& order, std::byte* out,
                                               std::uint64_t cell,
                                               const std::vector<std::int64_t>* shape,
                                               std::uint64_t piece_bytes) {
  const std::uint64_t window = std::max<std::uint64_t>(1, piece_bytes / cell);
  StretchScratch scratch;
  for (std::size_t i = 0; i < rows.size();) {
    const std::uint64_t lo = rows[order(i)];
    // The piece ends at the last listed row within `window` rows of lo.
    std::size_t j = i;
    while (j < rows.size() && rows[order(j)] - lo < window) ++j;
    const StoredStretch part{lo, rows[order(j - 1)] - lo + 1};
    TRY_ASSIGN(RawFill filled, scratch.fill(table, column, part, cell, shape));
    if (filled != RawFill::Served) return filled;
    for (; i < j; ++i) {
      const std::size_t k = order(i);
      std::memcpy(out + k * cell, scratch.bytes() + (rows[k] - lo) * cell, cell);
    }
  }
  return RawFill::Served;
}

// Fills out[k] with the cell of rows[k] by reading the span of the rows a
// window at a time into a scratch buffer and copying each listed row out of
// it, the listed rows visited in stored order.
Result<RawFill, TableReadError> fill_span(const Table& table, std::size_t column,
                                          std::span<const std::uint64_t> rows, std::byte* out,
                                          std::uint64_t cell,
                                          const std::vector<std::int64_t>* shape) {
  const auto below = [&](std::size_t k) { return rows[k] < rows[k - 1]; };
  bool descending = true;
  bool ascending = true;
  for (std::size_t k = 1; k < rows.size() && (descending || ascending); ++k) {
    descending = descending && below(k);
    ascending = ascending && !below(k);
  }
  // Rows listed last first (each below the one before) are read in pieces
  // small enough to stay in the processor's cache while they are copied.
  if (descending)
    return fill_in_pieces(
        table, column, rows, [&](std::size_t i) { return rows.size() - 1 - i; }, out, cell, shape,
        kReversedPieceBytes);
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(k);
  // Rows listed in stored order (every other row) need no sort.
  if (!ascending)
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return rows[a] < rows[b]; });
  return fill_in_pieces(
      table, column, rows, [&](std::size_t i) { return std::size_t{order[i]}; }, out, cell, shape,
      kSpanWindowBytes);
}

}  // namespace

Result<RawFill, TableReadError> fill_raw_rows(const Table& table, std::size_t column,
                                              std::span<const std::uint64_t> rows,
                                              std::span<std::byte> out,
                                              const std::vector<std::int64_t>* shape) {
  const StoredStretch all{0, rows.size()};
  const std::optional<RawFillPlan> plan = plan_raw_fill(table, column, std::span(&all, 1), shape);
  if (!plan || plan->bytes != out.size()) return RawFill::NotServed;
  if (rows.empty()) return RawFill::Served;
  if (rows.size() > UINT32_MAX) return RawFill::NotServed;
  const std::uint64_t nrow = table.nrow();
  for (const std::uint64_t r : rows)
    if (r >= nrow) return RawFill::NotServed;
  const std::uint64_t cell = plan->bytes / rows.size();
  std::vector<StoredStretch> stretches = stretches_of(rows);
  // Runs long enough that a walk's set-up is small beside their copy (the
  // rows of one time of a sort by time) go straight into `out`.
  const bool long_runs = rows.size() >= kLongRun * stretches.size();
  if (stretches.size() > 1 && cell > 0 && !long_runs) {
    const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
    // Rows scattered over a span not much longer than their list: one walk
    // of the files, not one a run.
    if (*hi - *lo < 2 * static_cast<std::uint64_t>(rows.size())) {
      TRY_ASSIGN(RawFill filled, fill_span(table, column, rows, out.data(), cell, shape));
      // Rows between the listed ones may have cells of other shapes: then
      // the listed rows are read as their runs.
      if (filled == RawFill::Served) return filled;
    }
  }
  return fill_raw(table, column, stretches, out, shape);
}

}  // namespace tessaryl::table
