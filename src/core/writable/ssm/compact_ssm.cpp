// Row compaction of a StandardStMan data manager: the kept rows' cells are
// copied from the old buckets into new files in the layout of the
// whole-file writer (build_ssm.hpp), a piece of data buckets at a time.
// Fixed-width slots (scalars, Direct arrays, Bool bits) are copied as bytes
// or bit strings; strings, records and String arrays move into new string
// buckets, which are written at their final place behind the data and index
// buckets as soon as each is full; array records are appended to a new
// array index file and their references rewritten, unless the removed rows'
// records make at most a quarter of the old array index file: then the new
// one is a copy of it made in the kernel (copy_file_range, which may share
// blocks) and the kept references are copied as they are, the removed
// records staying behind as bytes no cell refers to. The new files keep the
// table's byte order, so the bytes copied keep theirs; references and the
// words of the header and index are written in it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/positional_io.hpp"
#include "core/datafile/stream_writer.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/encode.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/ssm/build_ssm.hpp"

namespace tessaryl::table {

namespace {

namespace fs = std::filesystem;
using record::DataType;
using ssm::BucketRun;
using ssm::CellBytes;
using ssm::SsmError;
using tabledesc::ColumnDesc;
using Bytes = std::vector<std::byte>;

// Data buckets are assembled this many bytes at a time (at least one
// bucket); finished string buckets are written in batches of about as many.
constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 20;
// Bucket numbers are int32 in the header and in string references.
constexpr std::uint64_t kMaxBuckets = std::numeric_limits<std::int32_t>::max();
// Last rows are uint32 in the index stream of a new file.
constexpr std::uint64_t kMaxRows = std::uint64_t{1} << 32;
// The old array index file is copied whole when the removed rows' records
// take at most this share of it (1 / kCopyShare).
constexpr std::uint64_t kCopyShare = 4;

// How a column's cells go from the old buckets to the new ones.
enum class Move {
  Bits,             // fixed-width slots: the bit string of the cells as it is
  String,           // 12-byte string cells: text above 8 bytes to string buckets
  Record,           // record content to string buckets
  StringArray,      // String array content to string buckets
  ArrayRecord,      // array records to the new array index file
  DirectFromRecord  // a Direct column the old file holds by reference: inline
};

struct ColumnMove {
  const ColumnDesc* desc = nullptr;
  std::uint32_t blob_column = 0;  // position in the old blob's lists
  SsmSlot slot;                   // in the new buckets
  std::uint32_t index_nr = 0;     // of the old index
  std::uint32_t old_offset = 0;
  std::uint64_t old_bits = 0;  // of an old cell
  Move move = Move::Bits;
  // Fixed-shape String arrays whose old content may hold the shape too
  // (a file of cache size 0): decoded and stored as the elements alone.
  bool reencode = false;
  std::optional<BucketRun> run;  // the old run last used
};

// New rows [to, to + count) are old rows [from, from + count).
struct Segment {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t count = 0;
};

// Copies n bits from bit `sbit` of `src` to bit `dbit` of `dst`, least
// significant bit first, into destination bits that are zero on entry.
void copy_bits(std::byte* dst, std::uint64_t dbit, const std::byte* src, std::uint64_t sbit,
               std::uint64_t n) {
  dst += dbit / 8;
  dbit %= 8;
  src += sbit / 8;
  sbit %= 8;
  const auto copy_one = [&](std::uint64_t k) {
    const std::uint64_t s = sbit + k, d = dbit + k;
    if (((static_cast<unsigned>(src[s / 8]) >> (s % 8)) & 1) != 0)
      dst[d / 8] |= static_cast<std::byte>(1u << (d % 8));
  };
  std::uint64_t k = 0;
  for (; k < n && (dbit + k) % 8 != 0; ++k) copy_one(k);
  const std::uint64_t whole = (n - k) / 8;
  std::byte* d = dst + (dbit + k) / 8;
  const std::byte* s = src + (sbit + k) / 8;
  const unsigned shift = (sbit + k) % 8;
  if (shift == 0) {
    if (whole != 0) std::memcpy(d, s, whole);
  } else {
    // Bits of destination byte i lie in source bytes i and i + 1, both
    // inside the n bits.
    for (std::uint64_t i = 0; i < whole; ++i)
      d[i] = static_cast<std::byte>((static_cast<unsigned>(s[i]) >> shift) |
                                    (static_cast<unsigned>(s[i + 1]) << (8 - shift)));
  }
  for (k += whole * 8; k < n; ++k) copy_one(k);
}

void put_u32(std::byte* at, std::uint32_t v, bool big_endian) {
  objstream::store<std::uint32_t>(at, v, !big_endian);
}

// The error `e` (an SsmError or a SysError) of the file at `path`, as
// "{path}: {message}".
template <class E>
std::string at(const fs::path& path, const E& e) {
  return fmt::format("{}: {}", path.string(), e.message());
}

// `r` with its error put as at() puts it.
template <class T, class E>
Result<T, std::string> at_path(const fs::path& path, Result<T, E> r) {
  if (!r) return Err(at(path, r.error()));
  if constexpr (std::is_void_v<T>) {
    return ok;
  } else {
    return std::move(r).value();
  }
}

// The armed write fault, when it falls on this call, as "{path}: {message}".
std::optional<std::string> fault_at(const fs::path& path) {
  auto fault = datafile::write_fault::check();
  if (!fault) return std::nullopt;
  return at(path, *fault);
}

// Writes `bytes` at `at` of `fd`, the file at `path`, after the fault check.
Result<void, std::string> write_at(const fs::path& path, int fd, std::uint64_t at,
                                   std::span<const std::byte> bytes) {
  if (auto fault = fault_at(path)) return Err(std::move(*fault));
  return at_path(path, datafile::pwrite_full(fd, at, bytes));
}

class Compactor {
 public:
  Compactor(const CompactJob& job, CompactOutcome& out, ssm::StandardStManFile file,
            const columnset::StandardStMan& blob, SsmLayout layout)
      : job_(job),
        out_(out),
        file_(std::move(file)),
        blob_(blob),
        layout_(std::move(layout)),
        data_path_(job.dir / fmt::format("table.f{}", job.new_seq)),
        array_path_(job.dir / fmt::format("table.f{}i", job.new_seq)),
        old_path_(job.dir / fmt::format("table.f{}", job.dm->seq)),
        old_array_path_(job.dir / fmt::format("table.f{}i", job.dm->seq)),
        strings_(layout_.bucket_size, 0),
        be_(job.stored->big_endian) {}

  // Plans the moves; false when the new layout cannot hold the kept cells
  // as they read (nothing is written then).
  Result<bool, std::string> plan();
  Result<void, std::string> write();

 private:
  Result<UniqueFd, std::string> create(const fs::path& path);
  // The old run holding `row` of column `c`, found from the last one used.
  Result<BucketRun, SsmError> run_of(ColumnMove& c, std::uint64_t row) const;
  // Whether every kept cell of a Direct column held by reference has a
  // record of the column's shape, which an inline cell can stand for.
  Result<bool, std::string> records_fit_inline(ColumnMove& c) const;
  // Whether the records that the removed rows of the array record columns
  // refer to take at most 1 / kCopyShare of the old array index file (false
  // too when one of them does not read as a record).
  Result<bool, std::string> removed_records_small();
  // The old array index file copied whole into the new one.
  Result<void, std::string> copy_array_file();
  // The segments of new rows [first, end), from the kept-row cursor on.
  void next_segments(std::uint64_t first, std::uint64_t end, std::vector<Segment>& out);
  // Fills the slot of `c` in the buckets of `piece` (new bucket first_bucket
  // at its start) for the rows of `segments`.
  Result<void, std::string> fill(ColumnMove& c, std::span<const Segment> segments,
                                 std::uint64_t first_bucket, std::span<std::byte> piece);
  // Writes the new cells of n old cells of a column moved one by one, the
  // first of them cell `first` of the slot at `slot`.
  Result<void, std::string> move_cells(ColumnMove& c, const CellBytes& old, std::uint64_t n,
                                       std::byte* slot, std::uint64_t first);
  // Puts `content` in the string buckets and writes its reference at `cell`.
  Result<void, std::string> put_string(std::span<const std::byte> content, std::byte* cell);
  Result<void, std::string> append_record(std::span<const std::byte> record, std::byte* cell);
  // Writes the finished string buckets (all of them with `all`) once they
  // make a batch, or at once with `all`.
  Result<void, std::string> write_strings(bool all);

  const CompactJob& job_;
  CompactOutcome& out_;
  ssm::StandardStManFile file_;
  const columnset::StandardStMan& blob_;
  SsmLayout layout_;
  fs::path data_path_, array_path_;
  fs::path old_path_, old_array_path_;  // errors of array records name the latter
  std::vector<ColumnMove> moves_;

  std::uint64_t nrow_ = 0;
  std::uint64_t nr_data_ = 0;
  std::uint64_t nr_index_ = 0;
  ssm::IndexBuckets index_;

  bool copy_records_ = false;  // the array index file copied, references kept
  UniqueFd data_fd_;
  UniqueFd array_fd_;
  std::optional<datafile::StreamWriter> array_writer_;
  std::uint64_t array_end_ = ssm::kArrayFileHead;

  StringBuckets strings_;
  std::vector<Bytes> pending_strings_;  // finished, not yet written
  std::uint64_t pending_bytes_ = 0;
  std::uint64_t strings_written_ = 0;
  std::string scratch_;  // the content of the string being moved

  bool be_;  // the table's byte order, the old files' and the new ones'
  std::size_t kept_at_ = 0;      // cursor over job_.kept: the range
  std::uint64_t kept_done_ = 0;  // and the rows of it already placed
};

Result<UniqueFd, std::string> Compactor::create(const fs::path& path) {
  return create_compact_file(path.parent_path(), path.filename().string(), out_.written);
}

Result<BucketRun, SsmError> Compactor::run_of(ColumnMove& c, std::uint64_t row) const {
  if (c.run && row >= c.run->first_row && row <= c.run->last_row) return *c.run;
  if (c.run && row == c.run->last_row + 1) {
    if (auto next = file_.next_run(c.index_nr, *c.run)) return *(c.run = *next);
  }
  TRY_ASSIGN(BucketRun run, file_.bucket_run(c.index_nr, row));
  return *(c.run = run);
}

Result<bool, std::string> Compactor::records_fit_inline(ColumnMove& c) const {
  const std::vector<std::int64_t>& shape = *c.desc->shape;
  for (const RowRange& r : job_.kept) {
    for (std::uint64_t row = r.first; row < r.end;) {
      auto run = run_of(c, row);
      if (!run) return Err(at(old_path_, run.error()));
      const std::uint64_t n = std::min(r.end, run->last_row + 1) - row;
      auto refs = file_.run_bits(*run, c.old_offset, row, n, 64);
      if (!refs) return Err(at(old_path_, refs.error()));
      for (std::uint64_t k = 0; k < n; ++k) {
        const auto ref = objstream::load<std::int64_t>(refs->bytes.data() + 8 * k, !be_);
        if (ref == 0) return false;  // a cell without an array
        auto a = file_.array_record(c.desc->name, c.desc->data_type, ref);
        if (!a) return Err(at(old_array_path_, a.error()));
        if (!std::equal(shape.begin(), shape.end(), a->shape.rbegin(), a->shape.rend()))
          return false;
      }
      row += n;
    }
  }
  return true;
}

Result<bool, std::string> Compactor::removed_records_small() {
  const std::uint64_t budget = file_.array_file().size() / kCopyShare;
  std::uint64_t removed = 0;
  std::vector<RowRange> gaps;
  std::uint64_t from = 0;
  for (const RowRange& r : job_.kept) {
    if (r.first > from) gaps.push_back({from, r.first});
    from = r.end;
  }
  if (job_.stored->nrow > from) gaps.push_back({from, job_.stored->nrow});
  // Records of a file with reference counts carry one before their head.
  const auto version = file_.array_file().size() >= 4
                     ? objstream::load<std::uint32_t>(file_.array_file().data(), !be_)
                     : std::uint32_t{0};
  const std::uint64_t count_bytes = version != 0 ? 4 : 0;
  for (ColumnMove& c : moves_) {
    if (c.move != Move::ArrayRecord) continue;
    for (const RowRange& g : gaps) {
      for (std::uint64_t row = g.first; row < g.end;) {
        auto run = run_of(c, row);
        if (!run) return false;
        const std::uint64_t n = std::min(g.end, run->last_row + 1) - row;
        auto refs = file_.run_bits(*run, c.old_offset, row, n, 64);
        if (!refs) return false;
        for (std::uint64_t k = 0; k < n; ++k) {
          const auto ref = objstream::load<std::int64_t>(refs->bytes.data() + 8 * k, !be_);
          if (ref == 0) continue;
          auto a = file_.array_record(c.desc->name, c.desc->data_type, ref);
          if (!a) return false;
          removed += count_bytes + 4 * (a->shape.size() + 1) + a->elements.size();
          if (removed > budget) return false;
        }
        row += n;
      }
    }
  }
  return true;
}

Result<void, std::string> Compactor::copy_array_file() {
  TRY_ASSIGN(array_fd_, create(array_path_));
  if (auto fault = fault_at(array_path_)) return Err(std::move(*fault));
  UniqueFd old = open_fd(old_array_path_, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!old.valid())
    return Err(fmt::format("{}: {}", old_array_path_.string(),
                           SysError::from_errno(errno).message()));
  // The length read through the mapping is the file's as the references
  // were read; the copy takes that much.
  const std::uint64_t length = file_.array_file().size();
  return at_path(array_path_, datafile::copy_range(old.get(), 0, array_fd_.get(), 0, length));
}

Result<bool, std::string> Compactor::plan() {
  nrow_ = kept_rows(job_.kept);
  if (nrow_ > kMaxRows) return false;
  const std::uint32_t rpb = layout_.rows_per_bucket;
  nr_data_ = (nrow_ + rpb - 1) / rpb;
  if (nr_data_ > kMaxBuckets) return false;
  index_ = ssm::build_index_buckets(nrow_, rpb, static_cast<std::uint32_t>(job_.columns.size()),
                                    layout_.bucket_size, nr_data_, be_);
  nr_index_ = index_.bytes.size() / layout_.bucket_size;
  if (nr_data_ + nr_index_ > kMaxBuckets || index_.stream_length > 0xFFFFFFFFu) return false;
  strings_ = StringBuckets(layout_.bucket_size, static_cast<std::uint32_t>(nr_data_ + nr_index_));

  const tabledesc::TableDesc& desc = job_.stored->desc;
  for (std::size_t i = 0; i < job_.columns.size(); ++i) {
    ColumnMove c;
    c.desc = &desc.columns[job_.columns[i]];
    c.blob_column = static_cast<std::uint32_t>(i);
    c.slot = layout_.slots[i];
    c.index_nr = blob_.column_index[i];
    c.old_offset = blob_.column_offsets[i];
    c.old_bits = c.slot.bits;
    switch (c.slot.form) {
      case SsmForm::Scalar:
        c.move = c.desc->data_type == DataType::String && c.desc->maxlen <= 0 ? Move::String
                                                                              : Move::Bits;
        break;
      case SsmForm::Record:
        c.move = Move::Record;
        break;
      case SsmForm::StringArray:
        c.move = Move::StringArray;
        c.reencode = c.slot.nelem != 0 && file_.header().cache_size == 0;
        break;
      case SsmForm::ArrayRecord:
        c.move = Move::ArrayRecord;
        break;
      case SsmForm::Direct:
        if (!file_.direct_cells_inline(blob_, c.blob_column, *c.desc)) {
          c.move = Move::DirectFromRecord;
          c.old_bits = 64;
          TRY_ASSIGN(const bool fits, records_fit_inline(c));
          if (!fits) return false;
        }
        break;
    }
    moves_.push_back(std::move(c));
  }
  const bool has_records = std::any_of(moves_.begin(), moves_.end(), [](const ColumnMove& c) {
    return c.move == Move::ArrayRecord;
  });
  // A file of the head alone holds no record to keep: nothing to count.
  if (has_records && file_.has_array_file() && file_.array_file().size() > ssm::kArrayFileHead) {
    TRY_ASSIGN(copy_records_, removed_records_small());
    if (copy_records_)
      for (ColumnMove& c : moves_)
        if (c.move == Move::ArrayRecord) c.move = Move::Bits;  // 64-bit references as they are
  }
  return true;
}

void Compactor::next_segments(std::uint64_t first, std::uint64_t end, std::vector<Segment>& out) {
  out.clear();
  for (std::uint64_t to = first; to < end;) {
    const RowRange& r = job_.kept[kept_at_];
    const std::uint64_t n = std::min(r.end - r.first - kept_done_, end - to);
    out.push_back({r.first + kept_done_, to, n});
    to += n;
    kept_done_ += n;
    if (kept_done_ == r.end - r.first) {
      ++kept_at_;
      kept_done_ = 0;
    }
  }
}

Result<void, std::string> Compactor::fill(ColumnMove& c, std::span<const Segment> segments,
                                          std::uint64_t first_bucket, std::span<std::byte> piece) {
  const std::uint64_t rpb = layout_.rows_per_bucket;
  const std::uint64_t bs = layout_.bucket_size;
  for (const Segment& seg : segments) {
    for (std::uint64_t done = 0; done < seg.count;) {
      const std::uint64_t old_row = seg.from + done, new_row = seg.to + done;
      TRY_ASSIGN(const BucketRun run, at_path(old_path_, run_of(c, old_row)));
      const std::uint64_t in_bucket = new_row % rpb;
      const std::uint64_t n =
          std::min({seg.count - done, run.last_row - old_row + 1, rpb - in_bucket});
      TRY_ASSIGN(const CellBytes old,
                 at_path(old_path_, file_.run_bits(run, c.old_offset, old_row, n, c.old_bits)));
      std::byte* slot = piece.data() + (new_row / rpb - first_bucket) * bs + c.slot.offset;
      if (c.move == Move::Bits) {
        copy_bits(slot, in_bucket * c.slot.bits, old.bytes.data(), old.first_bit, n * c.slot.bits);
      } else {
        TRY(move_cells(c, old, n, slot, in_bucket));
      }
      done += n;
    }
  }
  return ok;
}

Result<void, std::string> Compactor::move_cells(ColumnMove& c, const CellBytes& old,
                                                std::uint64_t n, std::byte* slot,
                                                std::uint64_t first) {
  const std::uint64_t old_bytes = c.old_bits / 8;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::byte* from = old.bytes.data() + k * old_bytes;
    // Every new cell but a Direct Bool one covers whole bytes.
    std::byte* to = slot + (first + k) * c.slot.bytes;
    if (c.move == Move::ArrayRecord || c.move == Move::DirectFromRecord) {
      const auto ref = objstream::load<std::int64_t>(from, !be_);
      if (ref == 0) continue;  // no array; checked away for Direct columns
      auto a = file_.array_record(c.desc->name, c.desc->data_type, ref);
      if (!a) return Err(at(old_array_path_, a.error()));
      if (c.move == Move::DirectFromRecord) {
        copy_bits(slot, (first + k) * c.slot.bits, a->elements.data(), 0, c.slot.bits);
        continue;
      }
      // The ndim word and the dimensions lie right before the elements.
      const std::size_t head = 4 * (a->shape.size() + 1);
      TRY(append_record({a->elements.data() - head, head + a->elements.size()}, to));
      continue;
    }
    TRY_ASSIGN(const ssm::StringRef ref,
               at_path(old_path_, ssm::string_ref({from, ssm::kStringCellBytes}, be_)));
    if (c.move == Move::String && ref.length <= static_cast<std::int32_t>(ssm::kInlineStringMax)) {
      std::memcpy(to, from, ssm::kStringCellBytes);  // the text inline
      continue;
    }
    // Cells that read as no array, or as an empty record, keep all zeros.
    if (ref.length == 0 || (c.move == Move::StringArray && ref.bucket == 0 && ref.offset == 0))
      continue;
    auto gathered = file_.string_bytes(ref.bucket, ref.offset, ref.length, scratch_);
    if (!gathered) {
      // A short record reference that does not resolve holds its content
      // inline, as the reader takes it.
      const auto kind = gathered.error().kind();
      if (c.move != Move::Record || ref.length < 0 ||
          ref.length > static_cast<std::int32_t>(ssm::kInlineStringMax) ||
          (kind != SsmError::Kind::BadStringRef && kind != SsmError::Kind::NoSuchBucket))
        return Err(at(old_path_, gathered.error()));
      scratch_.assign(reinterpret_cast<const char*>(from), static_cast<std::size_t>(ref.length));
    }
    if (c.reencode) {
      auto a =
          file_.read_fixed_string_array_cell(ref.bucket, ref.offset, ref.length, *c.desc->shape);
      if (!a) return Err(at(old_path_, a.error()));
      // The elements alone: per element a big-endian length and the text.
      scratch_.clear();
      for (const std::string& s : a->data.as<std::string>()) {
        char len[4];
        objstream::store<std::uint32_t>(reinterpret_cast<std::byte*>(len),
                                        static_cast<std::uint32_t>(s.size()), false);
        scratch_.append(len, 4);
        scratch_ += s;
      }
    }
    TRY(put_string(std::as_bytes(std::span(scratch_)), to));
  }
  return ok;
}

Result<void, std::string> Compactor::put_string(std::span<const std::byte> content,
                                                std::byte* cell) {
  if (content.size() > std::numeric_limits<std::int32_t>::max())
    return Err(fmt::format("{}: a string of {} bytes is more than a cell can refer to",
                           data_path_.string(), content.size()));
  const StringBuckets::Ref r = strings_.put(content);
  if (nr_data_ + nr_index_ + strings_.size() > kMaxBuckets)
    return Err(
        fmt::format("{}: more buckets than a StandardStMan file can number", data_path_.string()));
  put_u32(cell, r.bucket, be_);
  put_u32(cell + 4, r.offset, be_);
  put_u32(cell + 8, static_cast<std::uint32_t>(content.size()), be_);
  return write_strings(false);
}

Result<void, std::string> Compactor::append_record(std::span<const std::byte> record,
                                                   std::byte* cell) {
  if (!array_writer_)
    return Err(fmt::format("{}: an array column without an array file", data_path_.string()));
  TRY(at_path(array_path_, array_writer_->put(record)));
  objstream::store<std::uint64_t>(cell, array_end_, !be_);
  array_end_ += record.size();
  return ok;
}

Result<void, std::string> Compactor::write_strings(bool all) {
  for (Bytes& b : strings_.take_finished(all)) {
    pending_bytes_ += b.size();
    pending_strings_.push_back(std::move(b));
  }
  if (pending_strings_.empty() || (!all && pending_bytes_ < kPieceBytes)) return ok;
  std::vector<iovec> iov;
  iov.reserve(pending_strings_.size());
  for (Bytes& b : pending_strings_) iov.push_back({b.data(), b.size()});
  const std::uint64_t at =
      ssm::kHeaderArea + (nr_data_ + nr_index_ + strings_written_) * layout_.bucket_size;
  if (auto fault = fault_at(data_path_)) return Err(std::move(*fault));
  TRY(at_path(data_path_, datafile::pwritev_full(data_fd_.get(), at, iov)));
  strings_written_ += pending_strings_.size();
  pending_strings_.clear();
  pending_bytes_ = 0;
  return ok;
}

Result<void, std::string> Compactor::write() {
  const bool has_records = std::any_of(moves_.begin(), moves_.end(), [](const ColumnMove& c) {
    return c.slot.form == SsmForm::ArrayRecord;
  });
  TRY_ASSIGN(data_fd_, create(data_path_));
  if (copy_records_) {
    TRY(copy_array_file());
  } else if (has_records) {
    TRY_ASSIGN(array_fd_, create(array_path_));
    array_writer_.emplace(array_fd_.get());
    array_writer_->write_behind();
    // The head, with the length, is written last.
    TRY(at_path(array_path_, array_writer_->put(Bytes(ssm::kArrayFileHead))));
  }
  datafile::StreamWriter data(data_fd_.get());
  data.write_behind();
  // The header, written last, and its padding.
  TRY(at_path(data_path_, data.put(Bytes(ssm::kHeaderArea))));

  const std::uint64_t bs = layout_.bucket_size;
  const std::uint64_t rpb = layout_.rows_per_bucket;
  const std::uint64_t per_piece = std::max<std::uint64_t>(1, kPieceBytes / bs);
  Bytes piece;
  std::vector<Segment> segments;
  for (std::uint64_t b = 0; b < nr_data_; b += per_piece) {
    const std::uint64_t nb = std::min(per_piece, nr_data_ - b);
    piece.assign(nb * bs, std::byte{0});
    next_segments(b * rpb, std::min((b + nb) * rpb, nrow_), segments);
    for (ColumnMove& c : moves_) TRY(fill(c, segments, b, piece));
    TRY(at_path(data_path_, data.put(piece)));
  }
  TRY(at_path(data_path_, data.put(index_.bytes)));
  TRY(at_path(data_path_, data.finish()));
  TRY(write_strings(true));

  const ssm::SsmHeader h = new_ssm_header(layout_.bucket_size, nr_data_, nr_index_,
                                          strings_written_, index_.stream_length, be_);
  TRY(write_at(data_path_, data_fd_.get(), 0, ssm::encode_ssm_header(h)));

  if (array_writer_) {
    TRY(at_path(array_path_, array_writer_->finish()));
    TRY(write_at(array_path_, array_fd_.get(), 0, new_array_file_head(array_end_, be_)));
  }

  columnset::StandardStMan blob;
  blob.name = blob_.name;
  for (const ColumnMove& c : moves_) blob.column_offsets.push_back(c.slot.offset);
  blob.column_index.assign(moves_.size(), 0);
  out_.ssm_blob = std::move(blob);
  return ok;
}

}  // namespace

Result<bool, std::string> compact_ssm(const CompactJob& job, CompactOutcome& out) {
  const columnset::StandardStMan* blob = job.dm->standard_stman();
  if (blob == nullptr) return false;
  if (blob->column_index.size() < job.columns.size() ||
      blob->column_offsets.size() < job.columns.size())
    return false;
  auto layout = plan_ssm_layout(job.stored->desc, job.columns);
  if (!layout) return false;
  auto file = ssm::StandardStManFile::open(job.dir, job.dm->seq, job.stored->big_endian);
  if (!file) {
    return Err(at(job.dir / fmt::format("table.f{}", job.dm->seq), file.error()));
  }
  Compactor c(job, out, std::move(file).value(), *blob, std::move(layout).value());
  TRY_ASSIGN(const bool can, c.plan());
  if (!can) return false;
  TRY(c.write());
  return true;
}

}  // namespace tessaryl::table
