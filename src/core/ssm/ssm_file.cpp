/*
 * Opens a StandardStMan data file with its array index file and finds the bytes that hold the
 * cells of a column. Opening decodes the header, follows the chain of index buckets and keeps the
 * decoded indexes. A lookup then goes from row to BucketRun through SsmIndex::find, from run to
 * bit position through locate_in_run, and on to a view of the mapped data. Cells that merely refer
 * to their content take one more step, into the array file or along a chain of string buckets.
 * Positions derive from file contents, hence the checked arithmetic before bytes are handed out.
 */
#include "core/ssm/ssm_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/base/checked.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/objstream/reader.hpp"
#include "core/record/json.hpp"
#include "core/record/stream.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/decode.hpp"

namespace tessaryl::ssm {

namespace fs = std::filesystem;
using record::DataType;

namespace {

// Stands for a position or length that overflowed. It goes into error texts and is not used as an
// address.
constexpr std::uint64_t kNoOffset = std::numeric_limits<std::uint64_t>::max();
// A Direct column whose 32-row slot is exactly this wide could hold either
// inline cells or 8-byte references; the array file then decides.
constexpr std::int64_t kAmbiguousSlot = kRowsPerBucket * 8;

// Start of bucket b, or none when it overflows.
std::optional<std::uint64_t> bucket_start(std::uint64_t b, std::uint64_t bucket_size) {
  // Data, index and string buckets share this one numbering; bucket 0 begins right behind the
  // header area.
  const auto off = checked_mul(b, bucket_size);
  return off ? checked_add(*off, kHeaderArea) : std::nullopt;
}

// A bucket exists when it lies whole in the file. With buckets of 100 bytes and 250 bytes behind
// the header area, buckets 0 and 1 exist; bucket 2 would end at 300 and does not.
bool bucket_exists(std::uint64_t file_size, std::uint64_t bucket_size, std::uint64_t b) {
  const auto start = bucket_start(b, bucket_size);
  const auto end = start ? checked_add(*start, bucket_size) : std::nullopt;
  return end && *end <= file_size;
}

std::uint64_t buckets_in(std::uint64_t file_size, std::uint64_t bucket_size) {
  if (file_size < kHeaderArea) return 0;
  // Keeps a zero size from the division. Buckets without bytes all fit, as bucket_exists also
  // finds, so the count sets no limit.
  if (bucket_size == 0) return std::numeric_limits<std::uint64_t>::max();
  return (file_size - kHeaderArea) / bucket_size;
}

// The big-endian int32 at `pos` of a bucket. REQUIRES: pos + 4 <= size.
std::int32_t be_i32(Bytes bucket, std::uint64_t pos) {
  // The head words of buckets are big-endian in files of either byte order, so the table's order
  // is deliberately not a parameter here.
  return objstream::load<std::int32_t>(bucket.data() + pos, /*little_endian=*/false);
}

// Gives the error, or none when `column` may index both lists. They are tested one by one because
// their lengths are independent; callers subscript both without a further test, so this has to run
// first.
std::optional<SsmError> check_column(const columnset::StandardStMan& blob, std::uint32_t column) {
  if (column >= blob.column_index.size())
    return SsmError::index_not_found(column, blob.column_index.size());
  if (column >= blob.column_offsets.size())
    return SsmError::index_not_found(column, blob.column_offsets.size());
  return std::nullopt;
}


// Reads nested block "Block": a uint32 count then count values of `width`
// bytes, the count checked against the stream before allocating.
template <class T, class Stored>
Result<HugeVector<T>, SsmError> read_block(objstream::Reader& r) {
  // The flag is false for an object nested in another one, and true for the outermost objects, the
  // header and each index.
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object_start(false));
  if (h.type_name != "Block") return Err(SsmError::unexpected_type(h.type_name, "Block"));
  TRY_ASSIGN(std::uint32_t n, r.read_u32());
  // Widened before multiplying: the largest uint32 count times 8 bytes still fits 64 bits, so this
  // product cannot wrap.
  const std::uint64_t need = std::uint64_t{n} * sizeof(Stored);
  if (r.remaining() < need) return Err(r.truncated(need));
  // Bounds checked once above: the elements are decoded in one pass (an
  // index holds one entry per bucket, often a hundred thousand or more).
  TRY_ASSIGN(std::span<const std::byte> raw, r.read_bytes(need));
  HugeVector<T> out(n);
  const bool little = r.little_endian();
  // When the stream has the machine's byte order and the stored width equals the result's, the
  // block is already in its final form and one copy does.
  if (little == (std::endian::native == std::endian::little)) {
    if constexpr (sizeof(T) == sizeof(Stored)) {
      // The data pointer of an empty vector may be null, which memcpy must not be given even for
      // zero bytes.
      if (n > 0) std::memcpy(out.data(), raw.data(), std::size_t{n} * sizeof(T));
    } else {
      // Version 1 last rows come here in native order: four stored bytes widen to eight, which a
      // block copy cannot do.
      for (std::uint32_t i = 0; i < n; ++i)
        out[i] = static_cast<T>(objstream::load<Stored>(raw.data() + i * sizeof(Stored), little));
    }
  } else {
    for (std::uint32_t i = 0; i < n; ++i)
      out[i] = static_cast<T>(objstream::load<Stored>(raw.data() + i * sizeof(Stored), little));
  }
  return out;
}

// Decodes one index object and leaves the reader right behind it, so that repeated calls on the
// same reader give the indexes in stored order. The fields have no tags, so each skip is needed to
// bring the next read to its place.
Result<SsmIndex, SsmError> read_one_index(objstream::Reader& r) {
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object_start(true));
  if (h.type_name != kIndexType) return Err(SsmError::unexpected_type(h.type_name, kIndexType));
  SsmIndex ix;
  TRY(r.skip(4));  // nr_used
  TRY_ASSIGN(ix.rows_per_bucket, r.read_u32());
  TRY_ASSIGN(ix.ncolumns, r.read_u32());

  // The free-space map is not used: default, count of pairs, increment, pairs.
  TRY_ASSIGN(objstream::ObjectHeader m, r.read_object_start(false));
  if (m.type_name != "SimpleOrderedMap")
    return Err(SsmError::unexpected_type(m.type_name, "SimpleOrderedMap"));
  TRY(r.skip(4));
  TRY_ASSIGN(std::uint32_t pairs, r.read_u32());
  TRY(r.skip(4));
  // A pair is two 4-byte words, so 3 pairs skip 24 bytes. The count is widened first so that a
  // large one does not wrap in 32 bits.
  TRY(r.skip(std::uint64_t{pairs} * 8));

  // Version 1 stores last rows as uint32, later ones as uint64. Both end up as uint64, so the
  // search has one form to deal with.
  if (h.version == 1) {
    TRY_ASSIGN(ix.last_rows, (read_block<std::uint64_t, std::uint32_t>(r)));
  } else {
    TRY_ASSIGN(ix.last_rows, (read_block<std::uint64_t, std::uint64_t>(r)));
  }
  // Entry i of this list belongs to entry i of last_rows. Each block carries its own count, which
  // is why find and regular_after stay within the shorter of the two.
  TRY_ASSIGN(ix.bucket_numbers, (read_block<std::uint32_t, std::uint32_t>(r)));
  return ix;
}


// Where the parts of an array-file record of dimensions `dims` lie: every
// record of these dimensions has the same length, its head (a reference
// count for versions above 0, ndim, the extents) and its elements. None when
// such a record cannot lie in `file`.
struct RecordGeometry {
  // 4 for version 0, and 8 when a reference count comes first.
  std::uint64_t head = 0;  // bytes up to and including ndim
  // Counted from the start of the record, not of the file: `head` plus four bytes for each
  // dimension.
  std::uint64_t elements_at = 0;
  std::uint64_t len = 0;  // of the elements
  std::uint64_t record = 0;
};

// Example: a file with a nonzero version word, dimensions {2, 3} and 4-byte elements give head 8,
// elements_at 8 + 2 * 4 = 16, len 6 * 4 = 24 and record 40.
std::optional<RecordGeometry> record_geometry(Bytes file, bool be, DataType type,
                                              std::span<const std::uint32_t> dims) {
  if (file.size() < 4 || dims.size() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  // The first word of the file is its version. It decides for all records whether a reference
  // count precedes ndim.
  const std::uint64_t head = (objstream::load<std::uint32_t>(file.data(), !be) != 0 ? 4 : 0) + 4;
  // No dimensions means no elements here, not the single element of an empty product; array_record
  // follows the same rule.
  const auto nelem =
      dims.empty() ? std::optional<std::uint64_t>(0) : checked_product<std::uint32_t>(dims);
  std::optional<std::uint64_t> len;
  // Bits rounded up to bytes: 10 elements give 1 + 1 = 2. Written without adding 7 first, a sum
  // that could overflow.
  if (nelem && type == DataType::Bool)
    len = *nelem / 8 + (*nelem % 8 != 0);
  else if (nelem)
    len = checked_mul(*nelem, element_size(type));
  const auto dims_bytes = checked_mul(dims.size(), 4);
  const auto elements_at = dims_bytes ? checked_add(head, *dims_bytes) : std::nullopt;
  const auto record = elements_at && len ? checked_add(*elements_at, *len) : std::nullopt;
  // The callers compute file.size() minus the record length to bound a reference, and this test is
  // what keeps that subtraction from wrapping.
  if (!record || *record > file.size()) return std::nullopt;
  return RecordGeometry{head, *elements_at, *len, *record};
}

}  // namespace

// --- Index ------------------------------------------------------------------

std::optional<BucketRun> SsmIndex::find(std::uint64_t row) const {
  // First entry whose last row is at least `row`.
  std::size_t lo = 0, hi = last_rows.size();
  // Example with last rows {31, 63, 80}: row 40 narrows to entry 1, the first whose last row is
  // not below 40. Row 81 runs off the end at 3 and is not covered.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (last_rows[mid] < row)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == last_rows.size() || lo >= bucket_numbers.size()) return std::nullopt;
  if (lo > 0 && last_rows[lo - 1] >= row) return std::nullopt;  // not ascending
  return run_of(lo);
}

// Counts the entries right after `run` whose bucket numbers go up by one, which hold exactly
// `rows` rows each and which end no later than `last`. With last rows {31, 63, 95, 100}, buckets 4
// to 7, entry 0 and 32 rows, entries 1 and 2 qualify and entry 3, having 5 rows, ends the count at
// 2.
std::size_t SsmIndex::regular_after(const BucketRun& run, std::uint64_t rows,
                                    std::uint64_t last) const {
  const std::size_t n = std::min(last_rows.size(), bucket_numbers.size());
  std::size_t e = run.entry + 1;
  // The sum is taken in 64 bits so that bucket 0 does not count as the successor of 2^32 - 1. The
  // separate comparison of the last rows is needed because their difference is unsigned: a falling
  // pair would wrap round and could equal `rows`.
  while (e < n && bucket_numbers[e] == bucket_numbers[e - 1] + std::uint64_t{1} &&
         last_rows[e] - last_rows[e - 1] == rows && last_rows[e] > last_rows[e - 1] &&
         last_rows[e] <= last)
    ++e;
  return e - (run.entry + 1);
}

namespace {

// Index buckets are read this many bytes at a time (whole buckets, at least
// one) into a huge-page buffer: a chain of consecutive buckets, as writers
// lay it out, takes a few reads rather than one page fault of the mapping
// after another.
constexpr std::uint64_t kIndexWindow = std::uint64_t{2} << 20;

// read_index over a file of `file_size` bytes whose bytes `read(at, out)`
// copies into `out`.
template <class Read>
Result<std::vector<SsmIndex>, SsmError> read_index_with(std::uint64_t file_size, Read&& read,
                                                        const SsmHeader& h, bool big_endian) {
  std::vector<SsmIndex> out;
  // Without indices the chain fields of the header are not looked at, so their values do not
  // matter.
  if (h.nr_indices == 0) return out;
  if (h.first_idx_bucket < 0) return Err(SsmError::no_such_bucket(0));

  // The index objects may run across bucket ends, so the chain is first joined into one stream and
  // decoded afterwards.
  HugeVector<std::byte> stream;
  if (h.nr_idx_buckets > 0) {
    const std::uint64_t bs = h.bucket_size;
    // Where index bytes begin within each bucket of the chain: at the header's offset when that is
    // positive, otherwise behind the head words.
    const std::uint64_t start = h.idx_bucket_offset > 0
                                    ? static_cast<std::uint64_t>(h.idx_bucket_offset)
                                    : kIndexBucketHead;
    // A chain longer than the file's bucket count revisits a bucket.
    const std::uint64_t in_file = buckets_in(file_size, bs);
    // The length is a header word and may claim up to 4 GiB, so the file size caps what is
    // reserved up front.
    stream.reserve(std::min<std::uint64_t>(h.index_length, file_size));
    // Buckets win_first .. win_first + win_count - 1, as read.
    HugeVector<std::byte> window;
    std::uint64_t win_first = 0, win_count = 0;
    std::uint64_t b = static_cast<std::uint64_t>(h.first_idx_bucket);
    for (std::uint64_t k = 1;; ++k) {
      // These tests must precede the window arithmetic below: an existing bucket makes in_file - b
      // at least 1, and a size of at least the head keeps the division by bs from being one by
      // zero.
      if (!bucket_exists(file_size, bs, b))
        return Err(SsmError::no_such_bucket(static_cast<std::int64_t>(b)));
      if (bs < kIndexBucketHead) return Err(SsmError::cell_outside_bucket(4, 4, 0));
      // Cannot wrap, because no pass appends more than was missing.
      const std::uint64_t missing = h.index_length - stream.size();
      if (start > bs)
        return Err(SsmError::cell_outside_bucket(start, missing, static_cast<std::int64_t>(b)));
      // With win_count at 0 the first bucket always misses. The comparison with win_first comes
      // first so that the unsigned difference is taken only when b is not below it.
      if (b < win_first || b - win_first >= win_count) {
        // This bucket and those after it, as many as the chain may still
        // visit, the window holds and the file has.
        win_count = std::min({std::max<std::uint64_t>(1, kIndexWindow / bs),
                              std::uint64_t{h.nr_idx_buckets} - (k - 1), in_file - b});
        win_first = b;
        window.resize(static_cast<std::size_t>(win_count * bs));
        read(*bucket_start(b, bs), std::span(window));
      }
      const Bytes bucket(window.data() + (b - win_first) * bs, static_cast<std::size_t>(bs));
      // A bucket gives all bytes behind `start` until the stream is complete. With bs 128, start 8
      // and an index length of 300, three buckets give 120, 120 and 60.
      const auto take = static_cast<std::size_t>(std::min(bs - start, missing));
      stream.insert(stream.end(), bucket.data() + start, bucket.data() + start + take);
      // Read before the window can be replaced: `bucket` is a view into it and is dead once
      // another pass refills the window.
      const std::int32_t next = be_i32(bucket, 4);
      if (next < 0 || k >= h.nr_idx_buckets) break;
      // After as many buckets as the file holds, a further existing one must be a repeat, so the
      // walk ends with what it has. A link out of the file is followed once more, so that the test
      // at the top of the loop names it.
      if (k >= in_file && bucket_exists(file_size, bs, static_cast<std::uint64_t>(next))) break;
      b = static_cast<std::uint64_t>(next);
    }
  }

  // The stream has the table's byte order, unlike the links that were followed to collect it.
  objstream::Reader r(stream, !big_endian);
  // The objects lie back to back in the stream. Bytes left over after the last one are not looked
  // at.
  for (std::uint32_t i = 0; i < h.nr_indices; ++i) {
    TRY_ASSIGN(SsmIndex ix, read_one_index(r));
    out.push_back(std::move(ix));
  }
  return out;
}

}  // namespace

Result<std::vector<SsmIndex>, SsmError> read_index(Bytes file, const SsmHeader& h,
                                                   bool big_endian) {
  return read_index_with(
      file.size(),
      [&](std::uint64_t at, std::span<std::byte> out) {
        // Needs no bounds test of its own: the window starts at an existing bucket and is capped
        // by the number of whole buckets in the file.
        std::memcpy(out.data(), file.data() + at, out.size());
      },
      h, big_endian);
}

Result<std::uint32_t, SsmError> u32_at(Bytes bytes, std::uint64_t offset, bool big_endian) {
  // Subtracting after the first comparison avoids offset + 4, which would wrap for an offset near
  // 2^64 and then pass.
  if (offset > bytes.size() || bytes.size() - offset < 4)
    return Err(SsmError::cell_outside_bucket(offset, 4, 0));
  return objstream::load<std::uint32_t>(bytes.data() + offset, !big_endian);
}

// Reads the three words of a 12-byte string cell. For a short text stored inline, the first two
// words are characters instead, so a caller has to judge by the length before it relies on bucket
// and offset.
Result<StringRef, SsmError> string_ref(Bytes cell, bool big_endian) {
  objstream::Reader r(cell, !big_endian);
  StringRef s;
  TRY_ASSIGN(s.bucket, r.read_i32());
  TRY_ASSIGN(s.offset, r.read_i32());
  TRY_ASSIGN(s.length, r.read_i32());
  return s;
}

// --- Opening ----------------------------------------------------------------

Result<StandardStManFile, SsmError> StandardStManFile::open(const fs::path& dir, std::uint32_t seq,
                                                            bool big_endian) {
  StandardStManFile f;
  f.seq_ = seq;
  f.dir_ = dir;
  TRY_ASSIGN(f.data_, datafile::Buffer::open_readable(dir / fmt::format("table.f{}", seq)));

  objstream::Reader r(f.data_.bytes(), !big_endian);
  TRY_ASSIGN(objstream::ObjectHeader oh, r.read_object_start(true));
  if (oh.type_name != kHeaderType) return Err(SsmError::unexpected_type(oh.type_name, kHeaderType));
  SsmHeader& h = f.header_;
  h.version = oh.version;
  h.big_endian = big_endian;
  // From version 3 on a flag byte precedes the words, and bit 0 of it is the byte order. It must
  // agree with the table's order, in which every word below is read. Version 2 has no such byte,
  // so the table's order is taken as given.
  if (oh.version >= 3) {
    TRY_ASSIGN(std::uint8_t flag, r.read_u8());
    const bool file_big_endian = (flag & 1) != 0;
    if (file_big_endian != big_endian)
      return Err(SsmError::endian_mismatch(file_big_endian, big_endian));
  }
  // The reads follow the stored order of the words and each moves the reader on, so these lines
  // cannot be swapped.
  TRY_ASSIGN(h.bucket_size, r.read_u32());
  TRY_ASSIGN(h.nr_buckets, r.read_u32());
  TRY_ASSIGN(h.cache_size, r.read_u32());
  TRY_ASSIGN(h.nr_free_buckets, r.read_u32());
  TRY_ASSIGN(h.first_free_bucket, r.read_i32());
  TRY_ASSIGN(h.nr_idx_buckets, r.read_u32());
  TRY_ASSIGN(h.first_idx_bucket, r.read_i32());
  TRY_ASSIGN(h.idx_bucket_offset, r.read_i32());
  TRY_ASSIGN(h.last_string_bucket, r.read_i32());
  TRY_ASSIGN(h.index_length, r.read_u32());
  TRY_ASSIGN(h.nr_indices, r.read_u32());
  // Read through the file's descriptor where it has one kept.
  TRY_ASSIGN(f.indexes_, read_index_with(
                             f.data_.size(),
                             [&](std::uint64_t at, std::span<std::byte> out) {
                               (void)f.data_.copy_out(at, out);
                             },
                             h, big_endian));

  // Absent, unreadable or not a regular file: the manager has no array file.
  const fs::path array_path = dir / f.array_file_name();
  // With an error code the status call reports a failure instead of throwing, and the failure is
  // then treated like an absent file.
  std::error_code ec;
  if (fs::is_regular_file(fs::status(array_path, ec)) && !ec) {
    TRY_ASSIGN(f.array_file_, datafile::GrowingBuffer::open(array_path));
    // The size at opening is kept because direct_cells_inline judges by these bytes alone, however
    // far the file grows later.
    f.array_opened_ = f.array_file_.bytes().size();
  }
  return f;
}

std::string StandardStManFile::array_file_name() const { return fmt::format("table.f{}i", seq_); }

// Brings the view of the array file up to date: an open one is followed as it grows, and otherwise
// one created since opening is looked for. Nothing is reported; each early return leaves the
// object without an array file, and a later call may try again.
void StandardStManFile::follow_array_file() const {
  if (array_file_.has_file()) {
    (void)array_file_.follow();
    return;
  }
  // Made since opening: taken up only while the data file at its name is
  // still the one mapped. A rebuild replaces the data file before the array
  // file, so an array file opened before that check is this data file's.
  const fs::path array_path = dir_ / array_file_name();
  // A C string ends at its first NUL, so such a path would open a file of a different, shorter
  // name.
  if (datafile::has_nul(array_path)) return;
  // O_NONBLOCK keeps the open from waiting when a FIFO bears the name. The type is then asked of
  // the descriptor, not the path, so the answer concerns the very file that was opened.
  UniqueFd fd(::open(array_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const fs::path data_path = dir_ / fmt::format("table.f{}", seq_);
  if (::stat(data_path.c_str(), &st) != 0) return;
  // Device and inode together identify a file, so a data file replaced under the same name shows
  // up as a different pair.
  const datafile::FileId named{static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino)};
  if (named != data_.file_id()) return;
  (void)array_file_.attach(std::move(fd));
}

std::uint64_t StandardStManFile::buckets_in_file() const {
  return buckets_in(data().size(), header_.bucket_size);
}

Result<Bytes, SsmError> StandardStManFile::bucket_bytes(std::uint32_t b) const {
  if (!bucket_exists(data().size(), header_.bucket_size, b))
    return Err(SsmError::no_such_bucket(b));
  // The start can be dereferenced because bucket_exists has shown that it does not overflow. The
  // result is a view of the file's bytes, not a copy.
  return data().subspan(*bucket_start(b, header_.bucket_size), header_.bucket_size);
}

// --- Cell locators ----------------------------------------------------------

Result<Bytes, SsmError> StandardStManFile::slice(std::uint32_t bucket, std::uint64_t byte_offset,
                                                 std::uint64_t len) const {
  // byte_offset counts from the start of the bucket. Each sum is checked because a wrapped one
  // could land inside the file and yield unrelated bytes.
  const auto start = bucket_start(bucket, header_.bucket_size);
  const auto at = start ? checked_add(*start, byte_offset) : std::nullopt;
  const auto end = at ? checked_add(*at, len) : std::nullopt;
  if (!end || *end > data().size())
    return Err(SsmError::cell_outside_bucket(byte_offset, len, bucket));
  return data().subspan(*at, len);
}

Result<CellBytes, SsmError> StandardStManFile::locate_in_run(const BucketRun& run,
                                                             std::uint32_t column_offset,
                                                             std::uint64_t first_row,
                                                             std::uint64_t count,
                                                             std::uint64_t bits_per_cell) const {
  // Works in bits so that packed Bool cells and whole-byte cells share one path. Callers ensure
  // first_row is not before the run, or this difference would wrap. Example: offset 40, ten rows
  // in, three 1-bit cells: position 320 + 10 = 330, which is byte 41, bit 2.
  const auto skip_bits = checked_mul(first_row - run.first_row, bits_per_cell);
  const auto pos =
      skip_bits ? checked_add(std::uint64_t{column_offset} * 8, *skip_bits) : std::nullopt;
  const auto nbits = checked_mul(count, bits_per_cell);
  // Bits before the first cell in its byte count too, and 7 rounds up. Three bits from bit 2 give
  // (3 + 2 + 7) / 8 = 1 byte; seven bits from bit 2 give 16 / 8 = 2.
  const auto end_bits = pos && nbits ? checked_add(*nbits, *pos % 8 + 7) : std::nullopt;
  if (!end_bits)
    return Err(
        SsmError::cell_outside_bucket(kNoOffset, nbits ? *nbits / 8 : kNoOffset, run.bucket));
  TRY_ASSIGN(Bytes bytes, slice(run.bucket, *pos / 8, *end_bits / 8));
  return CellBytes{bytes, static_cast<std::uint8_t>(*pos % 8)};
}

// Searches the index for the run that holds `row`. Code that walks on from there uses next_run,
// which steps to the following entry without a new search.
Result<BucketRun, SsmError> StandardStManFile::bucket_run(std::uint32_t index_nr,
                                                          std::uint64_t row) const {
  if (index_nr >= indexes_.size()) return Err(SsmError::index_not_found(index_nr, indexes_.size()));
  const auto run = indexes_[index_nr].find(row);
  if (!run) return Err(SsmError::row_not_covered(row));
  return *run;
}

Result<BucketRun, SsmError> StandardStManFile::next_run(std::uint32_t index_nr,
                                                        const BucketRun& run) const {
  if (index_nr >= indexes_.size()) return Err(SsmError::index_not_found(index_nr, indexes_.size()));
  const auto next = indexes_[index_nr].next(run);
  // Without a following entry, the first row lacking a bucket is the one right after this run.
  if (!next) return Err(SsmError::row_not_covered(run.last_row + 1));
  return *next;
}

// Finds how many buckets after `run` repeat its layout back to back, so that a caller can step
// through the column by bucket size with no lookup per run. The view goes from the first cell of
// `run` to the last cell of the final bucket, other columns' bytes included. Example: 32 rows of 4
// bytes, buckets of 1024 bytes and two more buckets give 2 * 1024 + 128 = 2176 bytes.
Result<StandardStManFile::Stretch, SsmError> StandardStManFile::regular_stretch(
    std::uint32_t index_nr, const BucketRun& run, std::uint32_t column_offset, std::uint64_t last,
    std::uint32_t element_size) const {
  if (index_nr >= indexes_.size()) return Err(SsmError::index_not_found(index_nr, indexes_.size()));
  const SsmIndex& ix = indexes_[index_nr];
  // Size 0 means 1-bit cells, which have no stretch in bytes. A run that ends before it begins
  // would make the row count wrap. A count of 0 is no error, just no shortcut.
  if (run.last_row < run.first_row || element_size == 0) return Stretch{0, run, {}};
  const std::uint64_t rows = run.last_row - run.first_row + 1;
  const std::size_t k = ix.regular_after(run, rows, last);
  if (k == 0) return Stretch{0, run, {}};
  const BucketRun end = ix.run_of(run.entry + k);
  const auto first = bucket_start(run.bucket, header_.bucket_size);
  const auto at = first ? checked_add(*first, column_offset) : std::nullopt;
  const auto cells = checked_mul(rows, element_size);
  const auto last_at = bucket_start(end.bucket, header_.bucket_size);
  const auto last_cell = last_at ? checked_add(*last_at, column_offset) : std::nullopt;
  const auto stop = last_cell && cells ? checked_add(*last_cell, *cells) : std::nullopt;
  // A stretch that passes the end of the file is walked run by run, which
  // names the first run that does.
  if (!at || !stop || *stop > data().size()) return Stretch{0, run, {}};
  return Stretch{k, end, data().subspan(*at, *stop - *at)};
}

Result<CellBytes, SsmError> StandardStManFile::cell_bytes(std::uint32_t index_nr,
                                                          std::uint32_t column_offset,
                                                          std::uint64_t row,
                                                          std::uint32_t element_size) const {
  TRY_ASSIGN(BucketRun run, bucket_run(index_nr, row));
  // An element size of 0 stands for Bool, whose cells are one bit wide; run_bytes uses the same
  // convention.
  const std::uint64_t bits = element_size == 0 ? 1 : std::uint64_t{element_size} * 8;
  return locate_in_run(run, column_offset, row, 1, bits);
}

Result<CellBytes, SsmError> StandardStManFile::cell_bits(std::uint32_t index_nr,
                                                         std::uint32_t column_offset,
                                                         std::uint64_t row,
                                                         std::uint64_t bits_per_cell) const {
  TRY_ASSIGN(BucketRun run, bucket_run(index_nr, row));
  return locate_in_run(run, column_offset, row, 1, bits_per_cell);
}

Result<CellBytes, SsmError> StandardStManFile::run_bytes(const BucketRun& run,
                                                         std::uint32_t column_offset,
                                                         std::uint64_t first_row,
                                                         std::uint64_t count,
                                                         std::uint32_t element_size) const {
  const std::uint64_t bits = element_size == 0 ? 1 : std::uint64_t{element_size} * 8;
  return run_bits(run, column_offset, first_row, count, bits);
}

Result<CellBytes, SsmError> StandardStManFile::run_bits(const BucketRun& run,
                                                        std::uint32_t column_offset,
                                                        std::uint64_t first_row,
                                                        std::uint64_t count,
                                                        std::uint64_t bits_per_cell) const {
  if (first_row < run.first_row || first_row > run.last_row)
    return Err(SsmError::row_not_covered(first_row));
  // Compares count - 1 rather than forming first_row + count, which could overflow. In a run of
  // rows 32 to 63 starting at row 60, a count of 4 passes (3 > 3 is false) and 5 fails, naming row
  // 64.
  if (count > 0 && count - 1 > run.last_row - first_row)
    return Err(SsmError::row_not_covered(run.last_row + 1));
  return locate_in_run(run, column_offset, first_row, count, bits_per_cell);
}

Result<CellBytes, SsmError> StandardStManFile::scalar_cell_raw(const columnset::StandardStMan& blob,
                                                               std::uint32_t column,
                                                               std::int32_t maxlen, DataType type,
                                                               std::uint64_t row) const {
  // For each column the blob gives the number of its index and its byte offset within a bucket;
  // together with the row they fix the cell.
  if (auto e = check_column(blob, column)) return Err(std::move(*e));
  return cell_bytes(blob.column_index[column], blob.column_offsets[column], row,
                    scalar_cell_bytes(type, maxlen));
}

// Tells whether a fixed-shape column keeps its values in the bucket (true) or 8-byte references
// into the array file (false). The cheap tests on version, slot width and cell size come first and
// settle most layouts; the references themselves are examined when both readings fit. Where a test
// cannot be made, the answer is inline.
bool StandardStManFile::direct_cells_inline(const columnset::StandardStMan& blob,
                                            std::uint32_t column,
                                            const tabledesc::ColumnDesc& col) const {
  if (!has_array_file() || check_column(blob, column)) return true;
  const std::uint32_t index_nr = blob.column_index[column];
  // Judged by the array file as opened, so that records appended since do
  // not change how the cells read.
  const Bytes file = array_file().first(std::min<std::size_t>(array_file().size(), array_opened_));
  if (index_nr >= indexes_.size() || file.size() < 4) return true;

  const std::uint32_t offset = blob.column_offsets[column];
  std::optional<std::uint32_t> next_offset;
  // The slot of a column reaches to the next larger offset, or to the end of the bucket for the
  // last one. All offsets are scanned as they need not ascend: of {0, 256, 384}, the column at 0
  // has a slot of 256 bytes.
  for (std::uint32_t o : blob.column_offsets)
    if (o > offset && (!next_offset || o < *next_offset)) next_offset = o;
  const std::int64_t slot =
      static_cast<std::int64_t>(next_offset.value_or(header_.bucket_size)) - offset;

  const SsmIndex& ix = indexes_[index_nr];
  // The dereference relies on the size test above, which guarantees the four bytes.
  const std::uint32_t version = *u32_at(file, 0, big_endian());
  if (ix.rows_per_bucket != kRowsPerBucket || slot != kAmbiguousSlot || version != 0) return true;
  // Inline cells would have to fill the slot exactly. Two 4-byte elements need 32 * 8 = 256 bytes
  // and remain ambiguous; four need 512, so a slot of 256 can hold nothing but references.
  const auto inline_bits = checked_mul(kRowsPerBucket, direct_cell_bits(col));
  if (!inline_bits || (*inline_bits + 7) / 8 != static_cast<std::uint64_t>(kAmbiguousSlot))
    return false;

  // Both layouts fill the slot, and nothing in the description tells them
  // apart. References are taken only when every cell of the first bucket
  // holds one that the array file bears out: row 0 a record of the
  // column's element count lying whole in the file, each later row such a
  // record of its own or 0 (a row without one). Inline values that pass
  // this for a whole bucket are far-fetched; a value of row 0 that merely
  // falls inside the file is not enough.
  if (ix.last_rows.empty()) return true;
  const std::optional<std::uint64_t> nelem = direct_nelem(col);
  if (!nelem) return true;
  const std::uint64_t elem_bytes = col.data_type == DataType::Bool ? 0 : element_size(col.data_type);
  // Tests whether `ref` points to a plausible record. It reads file contents that may be arbitrary
  // numbers, so each step is bounded before the next one relies on it.
  const auto record_at = [&](std::int64_t ref) {
    if (ref < static_cast<std::int64_t>(kArrayFileHead) ||
        static_cast<std::uint64_t>(ref) >= file.size())
      return false;
    // No reference count is stepped over, because only array files of version 0 get this far.
    std::uint64_t pos = static_cast<std::uint64_t>(ref);
    const auto ndim = u32_at(file, pos, big_endian());
    // The dimensions must fit in the rest of the file, which also bounds the loop below.
    if (!ndim || *ndim == 0 || *ndim > (file.size() - pos) / 4) return false;
    pos += 4;
    std::uint64_t count = 1;
    for (std::uint32_t i = 0; i < *ndim; ++i, pos += 4) {
      const auto d = u32_at(file, pos, big_endian());
      if (!d) return false;
      const auto product = checked_mul(count, std::uint64_t{*d});
      // Stopping above the expected count keeps the running product small, however many dimensions
      // follow.
      if (!product || *product > *nelem) return false;
      count = *product;
    }
    // Just the number of elements is compared, not the shape: dimensions {2, 3} and {3, 2} both
    // pass for 6 elements.
    if (count != *nelem) return false;
    const std::uint64_t len =
        col.data_type == DataType::Bool ? (count + 7) / 8 : count * elem_bytes;
    return len <= file.size() - pos;
  };
  // A short table fills part of the first bucket: with a last row of 9, rows 0 to 9 are examined.
  const std::uint64_t last = std::min<std::uint64_t>(ix.last_rows[0], kRowsPerBucket - 1);
  // Holds at most one entry for each row of a bucket, so a linear search for a repeated reference
  // is enough.
  std::vector<std::int64_t> seen;
  for (std::uint64_t row = 0; row <= last; ++row) {
    const auto cell = cell_bytes(index_nr, offset, row, 8);
    if (!cell) return true;
    const auto ref = objstream::load<std::int64_t>(cell->bytes.data(), !big_endian());
    // Row 0 gets no such exemption: a zero there fails record_at, and the column is read as
    // inline.
    if (ref == 0 && row > 0) continue;
    if (!record_at(ref) || std::find(seen.begin(), seen.end(), ref) != seen.end()) return true;
    seen.push_back(ref);
  }
  return false;
}

Result<ArrayRegion, SsmError> StandardStManFile::array_cell_region(
    const columnset::StandardStMan& blob, std::uint32_t column, const tabledesc::ColumnDesc& col,
    std::uint64_t row) const {
  if (auto e = check_column(blob, column)) return Err(std::move(*e));
  const std::uint32_t index_nr = blob.column_index[column];
  const std::uint32_t offset = blob.column_offsets[column];

  // Inline values are returned as a view into the bucket. Otherwise the cell is a reference, which
  // array_record resolves.
  if (is_direct_array(col) && direct_cells_inline(blob, column, col)) {
    if (col.data_type == DataType::Bool) return Err(SsmError::not_supported(col.name));
    ArrayRegion a;
    // The axes are reversed, as array_record reverses the stored dimensions, so both ways give the
    // same axis order: a column shape of {4, 2} becomes {2, 4}.
    for (auto it = col.shape->rbegin(); it != col.shape->rend(); ++it)
      a.shape.push_back(static_cast<std::uint32_t>(*it));
    // direct_cell_bits is 0 only when the cell size overflows.
    const std::uint64_t bits = direct_cell_bits(col);
    if (bits == 0) return Err(SsmError::cell_outside_bucket(offset, kNoOffset, 0));
    TRY_ASSIGN(BucketRun run, bucket_run(index_nr, row));
    TRY_ASSIGN(CellBytes c, locate_in_run(run, offset, row, 1, bits));
    // With Bool refused above, cells are whole bytes and first_bit is 0, so it can be dropped.
    a.elements = c.bytes;
    return a;
  }

  TRY_ASSIGN(CellBytes cell, cell_bytes(index_nr, offset, row, 8));
  return array_record(col.name, col.data_type,
                      objstream::load<std::int64_t>(cell.bytes.data(), !big_endian()));
}

// Resolves a reference, the byte position of a record in the array file. Example with a nonzero
// version word, ref 100 and dimensions {3, 5} of 4-byte elements: ndim is at 104, the dimensions
// at 108 and 112, the elements at 116 with length 60, and the resulting shape is {5, 3}.
Result<ArrayRegion, SsmError> StandardStManFile::array_record(std::string_view column,
                                                              DataType type,
                                                              std::int64_t ref) const {
  if (!has_array_file()) return Err(SsmError::missing_array_file(column, array_file_name()));
  const Bytes file = array_file();
  if (ref < 0 || static_cast<std::uint64_t>(ref) >= file.size())
    return Err(SsmError::array_ref_outside(ref, file.size()));

  TRY_ASSIGN(std::uint32_t version, u32_at(file, 0, big_endian()));
  std::uint64_t pos = static_cast<std::uint64_t>(ref) + (version != 0 ? 4 : 0);
  TRY_ASSIGN(std::uint32_t ndim, u32_at(file, pos, big_endian()));
  pos += 4;
  std::vector<std::uint32_t> dims;
  // ndim comes from the file and may be huge, so the space reserved is capped by what the file can
  // still hold. The loop then fails at the end of the file.
  dims.reserve(std::min<std::uint64_t>(ndim, (file.size() - pos) / 4));
  for (std::uint32_t i = 0; i < ndim; ++i, pos += 4) {
    TRY_ASSIGN(std::uint32_t d, u32_at(file, pos, big_endian()));
    dims.push_back(d);
  }

  const auto nelem =
      ndim == 0 ? std::optional<std::uint64_t>(0) : checked_product<std::uint32_t>(dims);
  std::optional<std::uint64_t> len;
  if (nelem && type == DataType::Bool)
    len = *nelem / 8 + (*nelem % 8 != 0);
  else if (nelem)
    len = checked_mul(*nelem, element_size(type));
  // pos cannot exceed the file size, since each step of 4 followed a successful read there; the
  // subtraction therefore does not wrap.
  if (!len || *len > file.size() - pos) return Err(SsmError::array_ref_outside(ref, file.size()));

  ArrayRegion a;
  a.shape.assign(dims.rbegin(), dims.rend());
  a.elements = file.subspan(pos, *len);
  return a;
}

// Fills `out` with views of the elements of successive rows, as long as their records have exactly
// `dims`, given in stored order. The result counts the rows served. A row of another shape or
// without a record ends the walk without an error and is left to the caller.
Result<std::size_t, SsmError> StandardStManFile::referenced_cells(
    const columnset::StandardStMan& blob, std::uint32_t column, DataType type,
    std::uint64_t first_row, std::span<const std::uint32_t> dims, std::span<Bytes> out) const {
  if (auto e = check_column(blob, column)) return Err(std::move(*e));
  if (out.empty()) return std::size_t{0};
  const std::uint32_t index_nr = blob.column_index[column];
  const std::uint32_t offset = blob.column_offsets[column];
  const Bytes file = array_file();
  const bool be = big_endian();
  // The reference cells are located (and their errors given) even when the
  // array file is missing, so that the caller reads the first row itself.
  TRY_ASSIGN(BucketRun run, bucket_run(index_nr, first_row));
  const auto g = record_geometry(file, be, type, dims);
  if (!g) return std::size_t{0};
  const std::uint64_t head = g->head;
  const auto ndim = static_cast<std::uint32_t>(dims.size());
  const std::optional<std::uint64_t> len = g->len, elements_at = g->elements_at, record = g->record;

  std::uint64_t row = first_row;
  std::size_t i = 0;
  while (i < out.size()) {
    // Not taken on the first pass, as bucket_run returned the run that contains first_row.
    if (row > run.last_row) {
      TRY_ASSIGN(run, next_run(index_nr, run));
    }
    const std::uint64_t n = std::min<std::uint64_t>(run.last_row - row + 1, out.size() - i);
    TRY_ASSIGN(CellBytes refs, run_bytes(run, offset, row, n, 8));
    for (std::uint64_t k = 0; k < n; ++k, ++i) {
      const auto ref = objstream::load<std::int64_t>(refs.bytes.data() + 8 * k, !be);
      // A record must lie wholly in the file, after the head word.
      if (ref <= 0 || static_cast<std::uint64_t>(ref) > file.size() - *record) return i;
      // `head` is 8 with a reference count and 4 without, so head - 4 steps over the count, if
      // there is one, to ndim.
      const std::byte* at = file.data() + ref + (head - 4);
      if (objstream::load<std::uint32_t>(at, !be) != ndim) return i;
      for (std::uint32_t d = 0; d < ndim; ++d)
        if (objstream::load<std::uint32_t>(at + 4 + 4 * std::size_t{d}, !be) != dims[d]) return i;
      out[i] = file.subspan(static_cast<std::size_t>(ref) + *elements_at, *len);
    }
    row += n;
  }
  return i;
}

// Like referenced_cells, but copies the elements, row after row, into `out`. Elements are read
// into place before their record's head is checked, so `out` may hold bytes beyond the returned
// number of rows, and the caller has to disregard them.
Result<std::size_t, SsmError> StandardStManFile::copy_referenced_cells(
    const columnset::StandardStMan& blob, std::uint32_t column, DataType type,
    std::uint64_t first_row, std::span<const std::uint32_t> dims, std::span<std::byte> out) const {
  if (auto e = check_column(blob, column)) return Err(std::move(*e));
  const std::uint32_t index_nr = blob.column_index[column];
  const std::uint32_t offset = blob.column_offsets[column];
  const Bytes file = array_file();
  const bool be = big_endian();
  const auto g = record_geometry(file, be, type, dims);
  // A length of 0 must not reach the division below, and a buffer shorter than one cell has no row
  // to serve.
  if (!g || g->len == 0 || out.size() < g->len) {
    // As referenced_cells: the reference cells are located all the same.
    if (!out.empty()) TRY(bucket_run(index_nr, first_row));
    return std::size_t{0};
  }
  const std::uint64_t n = out.size() / g->len;
  TRY_ASSIGN(BucketRun run, bucket_run(index_nr, first_row));

  // The references of the rows, up to the first that cannot hold a record.
  // A run that cannot be located ends them too; its error is the result
  // only when every row before it is served, as referenced_cells, which
  // checks each record before it locates the next run, gives it.
  std::vector<std::uint64_t> refs;
  // A starting capacity only; the list grows past 65536 references when there are more rows.
  refs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 16)));
  std::optional<SsmError> unlocated;
  for (std::uint64_t row = first_row; refs.size() < n;) {
    if (row > run.last_row) {
      auto next = next_run(index_nr, run);
      if (!next) {
        unlocated = std::move(next).error();
        break;
      }
      run = *next;
    }
    const std::uint64_t count = std::min<std::uint64_t>(run.last_row - row + 1, n - refs.size());
    auto located = run_bytes(run, offset, row, count, 8);
    if (!located) {
      unlocated = std::move(located).error();
      break;
    }
    const CellBytes& cells = *located;
    bool stop = false;
    for (std::uint64_t k = 0; k < count && !stop; ++k) {
      const auto ref = objstream::load<std::int64_t>(cells.bytes.data() + 8 * k, !be);
      // A record must lie wholly in the file, after the head word.
      stop = ref <= 0 || static_cast<std::uint64_t>(ref) > file.size() - g->record;
      if (!stop) refs.push_back(static_cast<std::uint64_t>(ref));
    }
    if (stop) break;
    row += count;
  }

  // Records that follow each other in the file are read at once: each one's
  // head into `heads`, its elements into place.
  // Heads of at most about a megabyte at once, however many axes they list.
  const std::size_t kRecordsPerRead = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      (std::uint64_t{1} << 20) / g->elements_at, 1, datafile::Buffer::kMaxPieces / 2));
  const std::uint64_t ndim = dims.size();
  // Reused for each batch, so heads are placed by k - done, while the elements go to their row's
  // final place by k alone.
  std::vector<std::byte> heads(static_cast<std::size_t>(
      g->elements_at * std::min<std::uint64_t>(refs.size(), kRecordsPerRead)));
  std::vector<std::span<std::byte>> pieces;
  // Each record takes two pieces, its head and its elements, hence half of kMaxPieces as the limit
  // on records.
  pieces.reserve(2 * kRecordsPerRead);
  std::size_t done = 0;
  while (done < refs.size()) {
    // Extends the batch while each reference lies exactly one record length after the one before.
    // With records of 40 bytes and references 100, 140, 180 and 300, the first read takes three
    // records in six pieces and 300 starts the next.
    std::size_t end = done + 1;
    while (end < refs.size() && end - done < kRecordsPerRead &&
           refs[end] == refs[end - 1] + g->record)
      ++end;
    pieces.clear();
    for (std::size_t k = done; k < end; ++k) {
      pieces.emplace_back(heads.data() + (k - done) * g->elements_at, g->elements_at);
      pieces.push_back(out.subspan(k * g->len, g->len));
    }
    const datafile::Buffer* arrays = array_buffer();
    // Rows before `done` were checked in earlier batches, so that count stays valid when this read
    // fails.
    if (arrays == nullptr || !arrays->read_pieces(refs[done], pieces)) return done;
    for (std::size_t k = done; k < end; ++k) {
      const std::byte* at = heads.data() + (k - done) * g->elements_at + (g->head - 4);
      if (objstream::load<std::uint32_t>(at, !be) != ndim) return k;
      for (std::uint64_t d = 0; d < ndim; ++d)
        if (objstream::load<std::uint32_t>(at + 4 + 4 * d, !be) != dims[d]) return k;
    }
    done = end;
  }
  if (unlocated) return Err(std::move(*unlocated));
  return done;
}

// --- Strings and records ----------------------------------------------------

Result<std::string, SsmError> StandardStManFile::gather_string(std::int32_t bucket,
                                                               std::int32_t offset,
                                                               std::int32_t length) const {
  std::string out;
  TRY(string_bytes(bucket, offset, length, out));
  return out;
}

// Collects `length` bytes starting at `offset` in the data area of `bucket` and going on through
// the buckets linked after it. An early failure leaves `out` as it was; a later one may leave part
// of the text in it.
Result<void, SsmError> StandardStManFile::string_bytes(std::int32_t bucket, std::int32_t offset,
                                                       std::int32_t length,
                                                       std::string& out) const {
  const auto bad = SsmError::bad_string_ref(bucket, offset, length);
  const std::uint64_t bs = header_.bucket_size;
  // Has to come before the casts to unsigned below, which would turn negative numbers into huge
  // ones.
  if (bucket < 0 || offset < 0 || length < 0) return Err(bad);
  // Checked before allocating: no chain can hold more bytes than the file.
  if (static_cast<std::uint64_t>(length) > data().size() || bs < kStringBucketHead) return Err(bad);
  const auto want = static_cast<std::uint64_t>(length);

  TRY_ASSIGN(Bytes b, bucket_bytes(static_cast<std::uint32_t>(bucket)));
  // The word at 4 is the number of bytes in use. With 100 in use, offset 90 and length 25, this
  // bucket gives 10 bytes and the rest comes from the following ones.
  const std::int64_t available = std::int64_t{be_i32(b, 4)} - offset;
  if (available < 1) return Err(bad);
  std::uint64_t take = std::min(static_cast<std::uint64_t>(available), want);
  // The count in use is itself read from the file, so the range is also held to the bucket.
  if (static_cast<std::uint64_t>(offset) + kStringBucketHead + take > bs) return Err(bad);
  out.clear();
  out.reserve(want);
  const auto append = [&](Bytes from, std::uint64_t at, std::uint64_t n) {
    out.append(reinterpret_cast<const char*>(from.data() + at), n);
  };
  append(b, kStringBucketHead + static_cast<std::uint64_t>(offset), take);

  // Every bucket of a chain is distinct, so a chain cannot be longer than the
  // file's bucket count; a longer one is cyclic.
  const std::uint64_t limit = buckets_in_file();
  // Kept for the error text alone, to name the bucket whose link breaks off too early.
  std::int64_t current = bucket;
  for (std::uint64_t visited = 1; out.size() < want; ++visited) {
    const std::int32_t next = be_i32(b, 12);
    if (next < 0) return Err(visited == 1 ? bad : SsmError::bad_string_ref(current, 0, length));
    // Fetched before the cycle test, so that a link out of the file is reported as a missing
    // bucket even at the limit.
    TRY_ASSIGN(b, bucket_bytes(static_cast<std::uint32_t>(next)));
    if (visited >= limit) return Err(bad);
    const std::uint64_t missing = want - out.size();
    const std::int32_t used = be_i32(b, 4);
    // Each pass has to add at least one byte; an empty bucket within the chain counts as a bad
    // reference.
    if (used < 1) return Err(SsmError::bad_string_ref(next, 0, static_cast<std::int64_t>(missing)));
    take = std::min(static_cast<std::uint64_t>(used), missing);
    if (take + kStringBucketHead > bs) return Err(SsmError::bad_string_ref(next, 0, length));
    // The offset applied to the first bucket alone; later ones are read from the start of their
    // data area.
    append(b, kStringBucketHead, take);
    current = next;
  }
  return ok;
}

Result<std::string, SsmError> StandardStManFile::read_long_string(std::int32_t bucket,
                                                                  std::int32_t offset,
                                                                  std::int32_t length) const {
  // The whole text is joined before decoding, because a multi-byte character may be split between
  // two buckets.
  TRY_ASSIGN(std::string raw, gather_string(bucket, offset, length));
  return utf8_lossy(std::as_bytes(std::span(raw)));
}

Result<record::ArrayValue, SsmError> StandardStManFile::read_string_array_cell(
    std::int32_t bucket, std::int32_t offset, std::int32_t length) const {
  // Such a reference gives an array without dimensions or strings, and no bucket is read.
  if ((bucket == 0 && offset == 0) || length == 0)
    return record::ArrayValue{{}, record::ArrayData(std::vector<std::string>{})};
  TRY_ASSIGN(std::string raw, gather_string(bucket, offset, length));
  return decode_string_array_content(std::as_bytes(std::span(raw)));
}

Result<record::ArrayValue, SsmError> StandardStManFile::read_fixed_string_array_cell(
    std::int32_t bucket, std::int32_t offset, std::int32_t length,
    std::span<const std::int64_t> shape) const {
  // The empty result has an empty shape too, not the `shape` passed in.
  if ((bucket == 0 && offset == 0) || length == 0)
    return record::ArrayValue{{}, record::ArrayData(std::vector<std::string>{})};
  TRY_ASSIGN(std::string raw, gather_string(bucket, offset, length));
  return decode_fixed_string_array_content(std::as_bytes(std::span(raw)), shape,
                                           header_.cache_size == 0);
}

Result<record::TableRecord, SsmError> StandardStManFile::read_record_cell(Bytes cell) const {
  TRY_ASSIGN(StringRef ref, string_ref(cell, big_endian()));
  if (ref.length == 0) return record::TableRecord{};
  auto raw = gather_string(ref.bucket, ref.offset, ref.length);
  // A short content may sit in the cell itself, and its first words are then characters. The
  // reference reading is tried first and its failure leads here: an inline "{}" in a big-endian
  // table reads as a bucket number above two billion, which does not exist. Other errors are
  // passed on.
  if (!raw && ref.length > 0 && ref.length <= static_cast<std::int32_t>(kInlineStringMax) &&
      (raw.error().kind() == SsmError::Kind::BadStringRef ||
       raw.error().kind() == SsmError::Kind::NoSuchBucket)) {
    raw = std::string(reinterpret_cast<const char*>(cell.data()),
                      static_cast<std::size_t>(ref.length));
  }
  if (!raw) return Err(std::move(raw).error());
  const auto bytes = std::as_bytes(std::span(*raw));
  // The object form begins with the magic word, which no JSON text does.
  if (bytes.size() >= 4 && std::all_of(bytes.begin(), bytes.begin() + 4,
                                        [](std::byte b) { return b == std::byte{0xbe}; })) {
    // Reading starts at 4, behind the magic word.
    objstream::Reader r(bytes, !big_endian(), 4);
    TRY_ASSIGN(record::TableRecord rec, record::read_table_record(r));
    return rec;
  }
  TRY_ASSIGN(record::TableRecord rec, record::parse_json_record(utf8_lossy(bytes)));
  return rec;
}

// --- Bulk reads -------------------------------------------------------------

Result<void, SsmError> StandardStManFile::copy_scalar_cells(const columnset::StandardStMan& blob,
                                                            std::uint32_t column, DataType type,
                                                            std::uint64_t first_row,
                                                            std::span<std::byte> out) const {
  const std::uint32_t width = scalar_run_width(type);
  if (width == 0) return Err(SsmError::not_supported(type.name()));
  if (auto e = check_column(blob, column)) return Err(std::move(*e));
  const std::uint32_t index_nr = blob.column_index[column];
  const std::uint32_t offset = blob.column_offsets[column];
  const bool is_bool = type == DataType::Bool;

  // The size of `out` sets the number of rows; a remainder shorter than one value is left
  // untouched.
  const std::uint64_t n = out.size() / width;
  std::uint64_t row = first_row;
  BucketRun run;
  for (std::uint64_t done = 0; done < n;) {
    // One search for the first run, then entry after entry.
    if (done == 0) {
      TRY_ASSIGN(run, bucket_run(index_nr, row));
    } else {
      // Getting here means the pass before was cut short by its run, not by n, so the next run
      // begins exactly at `row`.
      TRY_ASSIGN(run, next_run(index_nr, run));
    }
    // Adding 1 after the minimum avoids an overflow for a run that spans the full row range. In a
    // run of rows 0 to 31, from row 10 with 50 wanted, min(21, 49) + 1 = 22.
    const std::uint64_t count = std::min(run.last_row - row, n - done - 1) + 1;
    TRY_ASSIGN(CellBytes cells, run_bytes(run, offset, row, count, is_bool ? 0 : width));
    const auto dest = out.subspan(done * width, count * width);
    if (is_bool) {
      for (std::uint64_t i = 0; i < count; ++i) {
        // Packed bits are spread to one byte each, lowest bit first. With first_bit 6, cell 3 is
        // bit 9: byte 1, bit 1.
        const std::uint64_t bit = cells.first_bit + i;
        dest[i] =
            static_cast<std::byte>((static_cast<unsigned>(cells.bytes[bit / 8]) >> (bit % 8)) & 1);
      }
    } else {
      TRY(decode_scalar_run(cells.bytes, type, big_endian(), dest));
    }
    done += count;
    row += count;
  }
  return ok;
}

}  // namespace tessaryl::ssm
