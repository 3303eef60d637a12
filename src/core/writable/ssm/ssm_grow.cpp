/*
 * Adds rows to a bucketed table file in place, giving every new row the default value of each
 * column. ssm_grow first calls decide, which only reads the file and either returns a Plan or
 * declines, so a declined file stays unchanged. grow then carries out the Plan: it fills the free
 * rows of the last data bucket, appends new buckets, lays out the row index again and writes the
 * header after the buckets it describes. put_ssm_default places the cells for both the old and the
 * new buckets. The file read in decide must be released before grow opens it for writing, so
 * whatever grow needs from it is copied into the Plan.
 */
#include "core/writable/ssm/ssm_grow.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/base/checked.hpp"
#include "core/base/sys_error.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/file_io.hpp"
#include "core/datafile/file_io_error.hpp"
#include "core/datafile/journal.hpp"
#include "core/datafile/write_fault.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/record/data_type.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/encode.hpp"
#include "core/ssm/ssm_format.hpp"
#include "core/table/default_cell.hpp"

namespace tessaryl::grow {
namespace {

namespace fs = std::filesystem;
using record::DataType;
using tabledesc::ColumnDesc;
using ByteVec = std::vector<std::byte>;

// Bucket numbers stay within int32 because negative values carry meaning: a first index bucket of
// -1 says there is no index, and a negative link ends the chain.
constexpr std::uint64_t kMaxBucketNumber = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Larger default records are refused rather than built for every new row.
constexpr std::uint64_t kMaxDefaultRecord = std::uint64_t{1} << 30;
// An "SSMIndex" object takes at most this much besides 12 bytes per entry
// (object heads, counts, the empty free-space map).
constexpr std::uint64_t kIndexOverhead = 256;

std::string file_error(const fs::path& path, SysError e) {
  return datafile::FileIoError(path, std::move(e)).message();
}

std::string end_of_file(const fs::path& path) {
  return file_error(path, SysError::from_text("unexpected end of file"));
}

// Buckets are counted from 0 behind the header area, so bucket 2 of 128 bytes starts at
// kHeaderArea + 256. None means the position does not fit 64 bits.
std::optional<std::uint64_t> bucket_offset(std::uint64_t bucket, std::uint64_t bucket_size) {
  const auto m = checked_mul(bucket, bucket_size);
  if (!m) return std::nullopt;
  return checked_add(ssm::kHeaderArea, *m);
}

std::optional<std::uint64_t> ceil_div(std::uint64_t a, std::uint64_t b) {
  if (b == 0) return std::nullopt;
  // Adding the remainder test to the quotient, rather than adding b - 1 to a first, cannot wrap
  // for a large a. For 36 rows at 32 per bucket it gives 1 + 1 = 2.
  return a / b + (a % b != 0 ? 1 : 0);
}

// The default of blob column `i`, or none when the column cannot be grown.
std::optional<SsmDefault> column_default(const ssm::StandardStManFile& file,
                                         const columnset::StandardStMan& blob, std::uint32_t i,
                                         const ColumnDesc& col, bool big_endian) {
  // Scalars are encoded just as a stored cell would be. A Bool is then reduced to one bit, since
  // Bool cells are packed: any non-zero first byte gives true, an empty encoding gives false.
  if (col.kind.is_scalar()) {
    auto cell =
        ssm::encode_scalar_cell(big_endian, col.maxlen, col.data_type, col.kind.default_value());
    if (!cell) return std::nullopt;
    if (col.data_type == DataType::Bool)
      return SsmDefault::make_bit(!cell->empty() && (*cell)[0] != std::byte{0});
    return SsmDefault::make_bytes(std::move(cell).value());
  }
  if (!col.kind.is_array()) return std::nullopt;  // record columns

  if (ssm::is_direct_array(col)) {
    // Direct arrays sit in the bucket itself, so their default is a zeroed cell of the full size.
    // Bool arrays keep only a bit count, as their cells need not start or end on a byte boundary.
    if (!file.direct_cells_inline(blob, i, col)) return std::nullopt;
    const std::uint64_t bits = ssm::direct_cell_bits(col);
    if (bits == 0) return std::nullopt;  // the bit count overflowed
    if (col.data_type == DataType::Bool) return SsmDefault::direct_bits(bits);
    // The caller has checked that rows_per_bucket such cells fit a bucket
    // that lies in the file before this allocation.
    return SsmDefault::make_bytes(ByteVec(bits / 8));
  }
  if (col.data_type == DataType::String) return std::nullopt;
  // Only a shape whose dimensions are all at least 1 yields a default array. A shape of [4, 3]
  // gets a record, whereas [4, 0] or a missing shape gives a cell that refers to no array.
  const bool fixed =
      col.shape && !col.shape->empty() &&
      std::all_of(col.shape->begin(), col.shape->end(), [](std::int64_t d) { return d >= 1; });
  if (!fixed) return SsmDefault::no_array();

  const auto nelem = checked_product<std::int64_t>(*col.shape);
  // Counting at least one byte per element keeps the size limit effective even for a type whose
  // element size is reported as 0.
  const std::uint64_t elem = std::max<std::uint32_t>(ssm::element_size(col.data_type), 1);
  const auto data_bytes = nelem ? checked_mul(*nelem, elem) : std::nullopt;
  // This test comes before default_cell_value so that a huge described shape is turned down
  // without allocating its elements. Twelve 8-byte elements, for instance, count as 96 bytes here.
  if (!data_bytes || *data_bytes > kMaxDefaultRecord) return std::nullopt;
  auto value = table::default_cell_value(col);
  if (!value || !value->array()) return std::nullopt;
  // The record is encoded once here; grow later pushes these same bytes for each new row that
  // needs them.
  auto rec = ssm::encode_array_record(big_endian, col.data_type, *value->array());
  if (!rec) return std::nullopt;
  return SsmDefault::make_record(std::move(rec).value());
}

// Bits one cell of `def` takes, computed before any default is built: the
// Direct cell size comes from the description, the rest are small.
std::optional<std::uint64_t> planned_bits(const ColumnDesc& col) {
  if (col.kind.is_array() && ssm::is_direct_array(col)) {
    const std::uint64_t bits = ssm::direct_cell_bits(col);
    if (bits == 0) return std::nullopt;
    return bits;
  }
  return 0;  // not known yet; checked after the default is built
}

// Condition 8: offset + ceil(bits x rows_per_bucket / 8) <= bucket_size.
bool slot_fits(std::uint32_t offset, std::uint64_t bits, std::uint32_t rows_per_bucket,
               std::uint32_t bucket_size) {
  // Cells are packed by bits over the whole column, so rounding up to bytes happens once, after
  // multiplying. Ten rows of 1 bit at offset 4 take 2 bytes and end at 6. Any overflow counts as
  // not fitting.
  const auto total_bits = checked_mul(bits, rows_per_bucket);
  if (!total_bits) return false;
  const std::uint64_t bytes = *total_bits / 8 + (*total_bits % 8 != 0 ? 1 : 0);
  const auto end = checked_add(offset, bytes);
  return end && *end <= bucket_size;
}

// Everything the decision established and the growth needs.
struct Plan {
  ssm::SsmHeader header;
  // A private copy of the index. grow edits its last entry and appends to it, then encodes the
  // result.
  ssm::SsmIndex index;
  // Bucket numbers of the present index in link order, which grow overwrites before it takes new
  // numbers.
  std::vector<std::uint32_t> chain;
  std::vector<SsmDefault> defaults;
  // True when at least one default is a Record. It decides whether the array file is opened at all
  // and whether new buckets need work per row.
  bool has_records = false;
  // Rows old_nrow .. fill_end - 1 go to the last data bucket, whose first
  // row is fill_first; fill_end == old_nrow when it takes none.
  std::uint64_t fill_first = 0;
  // Exclusive bound. The new buckets take the rows from here up to the new row count.
  std::uint64_t fill_end = 0;
  std::uint64_t new_buckets = 0;  // data buckets to append
};

// Decision conditions 1-8 and the bounds of this implementation; none when
// the file is not grown.
std::optional<Plan> decide(const fs::path& dir, std::uint32_t seq, bool big_endian,
                           const columnset::StandardStMan& blob,
                           std::span<const ColumnDesc> columns, std::uint64_t old_nrow,
                           std::uint64_t new_nrow) {
  // Shrinking is declined. An equal count passes, and grow then only writes the index and the
  // header again.
  if (new_nrow < old_nrow) return std::nullopt;
  // 1.
  auto opened = ssm::StandardStManFile::open(dir, seq, big_endian);
  if (!opened) return std::nullopt;
  const ssm::StandardStManFile& file = *opened;
  const ssm::SsmHeader& h = file.header();
  // 2, 3.
  if (h.nr_indices != 1 || file.indexes().size() != 1) return std::nullopt;
  if (h.version != 2 && h.version != 3) return std::nullopt;
  // An index bucket must hold index data after its 8-byte head; the template
  // and the last bucket (bucket_size bytes each) are bounded by the file.
  if (h.bucket_size <= ssm::kIndexBucketHead) return std::nullopt;
  if (file.data().size() < ssm::kHeaderArea + std::uint64_t{h.bucket_size}) return std::nullopt;
  // 4.
  if (blob.column_offsets.size() != columns.size()) return std::nullopt;
  // With a single index, a column that names any index other than 0 cannot be placed.
  if (std::any_of(blob.column_index.begin(), blob.column_index.end(),
                  [](std::uint32_t x) { return x != 0; }))
    return std::nullopt;
  if (columns.size() > kMaxU32) return std::nullopt;
  // 5, 6.
  const ssm::SsmIndex& ix = file.indexes()[0];
  const std::uint32_t rpb = ix.rows_per_bucket;
  if (rpb == 0 || ix.last_rows.size() != ix.bucket_numbers.size()) return std::nullopt;
  const std::size_t n = ix.last_rows.size();
  // The index has to end exactly at old_nrow - 1, or be empty for a table without rows. The test
  // against the maximum comes first because adding 1 to it would wrap to 0 and could match an
  // empty table.
  if (n == 0 ? old_nrow != 0
             : (ix.last_rows.back() == std::numeric_limits<std::uint64_t>::max() ||
                ix.last_rows.back() + 1 != old_nrow))
    return std::nullopt;

  Plan p;
  p.header = h;
  p.index = ix;
  // The last entry's rows; its first row must not lie after them.
  if (n > 0) {
    // Entries hold the last row of each bucket, so a bucket starts one past the entry before it.
    // If that addition wraps, the ordering test on the next line declines the file.
    p.fill_first = n >= 2 ? ix.last_rows[n - 2] + 1 : 0;
    if (n >= 2 && ix.last_rows[n - 2] >= ix.last_rows[n - 1]) return std::nullopt;
    const std::uint64_t room =
        checked_add(p.fill_first, rpb).value_or(std::numeric_limits<std::uint64_t>::max());
    // With last rows {31, 39}, 32 rows per bucket and growth from 40 to 100, fill_first is 32,
    // room is 64 and fill_end becomes 64. The outer max keeps fill_end from dropping below
    // old_nrow when the last entry already covers more rows than rows_per_bucket.
    p.fill_end = std::max(old_nrow, std::min(room, new_nrow));
  } else {
    p.fill_end = old_nrow;
  }

  // 7, 8.
  p.defaults.reserve(columns.size());
  for (std::uint32_t i = 0; i < columns.size(); ++i) {
    const std::uint32_t offset = blob.column_offsets[i];
    // The size is tested twice. A direct array's size is known from its description and must fit
    // before column_default allocates the cell; for the other kinds planned is 0 and the test
    // after building the default decides.
    const auto planned = planned_bits(columns[i]);
    if (!planned || (*planned != 0 && !slot_fits(offset, *planned, rpb, h.bucket_size)))
      return std::nullopt;
    auto def = column_default(file, blob, i, columns[i], big_endian);
    if (!def) return std::nullopt;
    const auto bits = def->bits_per_cell();
    if (!bits || !slot_fits(offset, *bits, rpb, h.bucket_size)) return std::nullopt;
    p.has_records = p.has_records || def->kind == SsmDefault::Kind::Record;
    p.defaults.push_back(std::move(*def));
  }

  // Bucket numbers (int32 in the header) and the index length (uint32) must
  // be representable after growth; bounds the lists built while growing.
  p.new_buckets = *ceil_div(new_nrow - p.fill_end, rpb);
  const auto entries = checked_add(n, p.new_buckets);
  const auto entry_bytes = entries ? checked_mul(*entries, 12) : std::nullopt;
  const auto index_bound = entry_bytes ? checked_add(*entry_bytes, kIndexOverhead) : std::nullopt;
  if (!entries || !index_bound || *entries > kMaxBucketNumber || *index_bound > kMaxU32)
    return std::nullopt;
  // An upper estimate of the index buckets, each losing 8 bytes to its head. Three entries give 3
  // x 12 + 256 = 292 bytes, or 3 buckets of 128 bytes. The sum below assumes that none of the old
  // chain is reused, so the real numbers stay under it.
  const std::uint64_t max_idx_buckets = *ceil_div(*index_bound, h.bucket_size - 8);
  const std::uint64_t last_number = std::uint64_t{h.nr_buckets} + p.new_buckets + max_idx_buckets;
  if (last_number > kMaxBucketNumber) return std::nullopt;

  // The chain must be read while the file object is still alive, since its links are taken from
  // the mapped data.
  p.chain = ssm_index_chain(file);
  return p;
}

// Writes `bytes` at bucket `bucket`.
Result<void, std::string> write_bucket(int fd, const fs::path& path, std::uint64_t bucket,
                                       std::uint32_t bucket_size,
                                       std::span<const std::byte> bytes) {
  // Only the first bucket's number is used, so `bytes` may span several buckets provided their
  // numbers are consecutive.
  const auto at = bucket_offset(bucket, bucket_size);
  if (!at) return Err(file_error(path, SysError::from_errno(EFBIG)));
  return write_at(fd, path, *at, bytes);
}

// Extends the file open at `fd` to `length` bytes when it is shorter; the
// bytes added are a hole, which reads as zeros. Journalled like a write.
Result<void, std::string> extend_to(int fd, const fs::path& path, std::uint64_t length) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(file_error(path, SysError::from_errno(errno)));
  // A file that is already long enough is left alone; this function never shortens one.
  if (static_cast<std::uint64_t>(st.st_size) >= length) return ok;
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return Err(file_error(path, SysError::from_errno(EFBIG)));
  if (auto fault = datafile::write_fault::check()) return Err(file_error(path, *fault));
  // The journal is told of the new length before ftruncate, and if it cannot save what it needs,
  // the file keeps its size.
  if (datafile::Journal* j = datafile::journal_for(path)) {
    if (auto saved = j->before_resize(fd, path, length); !saved)
      return Err(saved.error().message());
  }
  int rc;
  // ftruncate can be interrupted by a signal before it does anything, so EINTR means try again.
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Err(file_error(path, SysError::from_errno(errno)));
  return ok;
}

Result<void, std::string> grow(const fs::path& dir, std::uint32_t seq, bool big_endian,
                               const columnset::StandardStMan& blob, std::uint32_t ncolumns,
                               std::uint64_t old_nrow, std::uint64_t new_nrow, Plan p) {
  const fs::path path = dir / fmt::format("table.f{}", seq);
  const ssm::SsmHeader& h = p.header;
  const std::uint32_t bs = h.bucket_size;
  const std::uint32_t rpb = p.index.rows_per_bucket;
  const std::vector<std::uint32_t>& offsets = blob.column_offsets;

  // 1. (The decision's mapping is released already.)
  TRY_ASSIGN(UniqueFd fd, open_rw(path));
  std::optional<ssm::ArrayFile> writer;
  if (p.has_records) {
    TRY_ASSIGN(ssm::ArrayFile w, ssm::ArrayFile::open(dir, seq, big_endian));
    writer.emplace(std::move(w));
  }
  ssm::ArrayFile* const arrays = writer ? &*writer : nullptr;
  // Writes one row's defaults in column order. With records_only set it skips all but Record
  // columns, because a bucket copied from the template already holds the other cells.
  const auto put_row = [&](std::span<std::byte> bucket, std::uint64_t row_in_bucket,
                           bool records_only) -> Result<void, std::string> {
    for (std::size_t c = 0; c < p.defaults.size(); ++c) {
      if (records_only && p.defaults[c].kind != SsmDefault::Kind::Record) continue;
      TRY(put_ssm_default(bucket, offsets[c], row_in_bucket, p.defaults[c], arrays, big_endian));
    }
    return ok;
  };

  // 2. The last data bucket.
  std::uint64_t reached = old_nrow;
  // The bucket is read whole, changed only from old_nrow on and written back, so the cells of
  // existing rows keep their values. Positions count from fill_first: in a bucket starting at row
  // 32, row 40 is at position 8. The index entry moves only after the write has succeeded.
  if (p.fill_end > old_nrow) {
    const std::uint32_t b = p.index.bucket_numbers.back();
    const auto at = bucket_offset(b, bs);
    if (!at) return Err(end_of_file(path));
    TRY_ASSIGN(ByteVec bucket, read_at(fd.get(), path, *at, bs));
    for (std::uint64_t row = old_nrow; row < p.fill_end; ++row)
      TRY(put_row(bucket, row - p.fill_first, false));
    TRY(write_at(fd.get(), path, *at, bucket));
    p.index.last_rows.back() = p.fill_end - 1;
    reached = p.fill_end;
  }

  // 3. New data buckets from one template, written in runs of 8 MiB or more.
  std::uint64_t next = h.nr_buckets;
  if (reached < new_nrow) {
    // Starts as all zeros, which lets zero defaults be skipped below; a cell without an array is
    // stored as 0 too.
    ByteVec tmpl(bs);
    for (std::size_t c = 0; c < p.defaults.size(); ++c) {
      const SsmDefault& d = p.defaults[c];
      const bool zero = (d.kind == SsmDefault::Kind::Bit && !d.bit) ||
                        (d.kind == SsmDefault::Kind::Bytes &&
                         std::all_of(d.bytes.begin(), d.bytes.end(),
                                     [](std::byte x) { return x == std::byte{0}; }));
      if (zero || d.kind == SsmDefault::Kind::Record || d.kind == SsmDefault::Kind::NoArray ||
          d.kind == SsmDefault::Kind::DirectBits)
        continue;  // zero bytes already; records are pushed per row
      // The template is filled for all rpb rows, even if the final bucket uses fewer. No array
      // file is needed, as Record defaults were skipped above.
      for (std::uint32_t r = 0; r < rpb; ++r)
        TRY(put_ssm_default(tmpl, offsets[c], r, d, nullptr, big_endian));
    }
    p.index.last_rows.reserve(p.index.last_rows.size() + p.new_buckets);
    p.index.bucket_numbers.reserve(p.index.bucket_numbers.size() + p.new_buckets);
    // Buckets of zeros only are left as holes (the file is extended over
    // them below): nothing to write, and nothing for a later in-place write
    // to journal.
    if (!p.has_records && std::all_of(tmpl.begin(), tmpl.end(),
                                      [](std::byte x) { return x == std::byte{0}; })) {
      while (reached < new_nrow) {
        // The min shortens the final bucket's entry. From row 64 to 100 with 32 rows per bucket,
        // the entries appended are 95 and 99. This loop brings reached up to new_nrow, so the
        // batch loop below has nothing left to do.
        reached += std::min<std::uint64_t>(rpb, new_nrow - reached);
        p.index.last_rows.push_back(reached - 1);
        p.index.bucket_numbers.push_back(static_cast<std::uint32_t>(next));
        ++next;
      }
    }
    ByteVec batch;
    // The batch is flushed after the bucket that reaches the limit, hence room for one bucket
    // more.
    batch.reserve(std::min<std::uint64_t>(kSsmWriteBatch + bs, p.new_buckets * bs));
    std::uint64_t batch_first = next;
    while (reached < new_nrow) {
      const std::uint64_t take = std::min<std::uint64_t>(rpb, new_nrow - reached);
      const std::size_t base = batch.size();
      batch.insert(batch.end(), tmpl.begin(), tmpl.end());
      if (p.has_records) {
        // The span is taken after the insert because the insert may move the batch's storage.
        const std::span<std::byte> bucket(batch.data() + base, bs);
        for (std::uint64_t r = 0; r < take; ++r) TRY(put_row(bucket, r, true));
      }
      reached += take;
      p.index.last_rows.push_back(reached - 1);
      p.index.bucket_numbers.push_back(static_cast<std::uint32_t>(next));
      ++next;
      if (batch.size() >= kSsmWriteBatch) {
        TRY(write_bucket(fd.get(), path, batch_first, bs, batch));
        batch.clear();
        // next was advanced already, so it names the first bucket of the following batch.
        batch_first = next;
      }
    }
    if (!batch.empty()) TRY(write_bucket(fd.get(), path, batch_first, bs, batch));
  }

  // 4. The index, laid out in its buckets.
  ssm::IndexBuckets index = ssm::encode_ssm_index_buckets(
      big_endian, rpb, ncolumns, p.index.last_rows, p.index.bucket_numbers, bs);

  // 5. Index buckets: the old chain first, then new numbers. Each run of
  // consecutive numbers is written with one call: an index of a few million
  // rows spans thousands of buckets.
  const std::uint64_t k = index.bytes.size() / bs;
  std::vector<std::uint64_t> idx_buckets;
  idx_buckets.reserve(k);
  // With an old chain {5, 9}, four index buckets and next at 12, the numbers become 5, 9, 12, 13
  // and next ends at 14. The loops below link 5 to 9 to 12 to 13 and write three runs: 5, 9, and
  // 12 with 13. Old chain buckets beyond k are no longer linked.
  for (std::uint64_t j = 0; j < k; ++j)
    idx_buckets.push_back(j < p.chain.size() ? p.chain[j] : next++);
  // Writing the condition as j + 1 < k also covers k == 0, where k - 1 would wrap.
  for (std::uint64_t j = 0; j + 1 < k; ++j)
    ssm::set_index_link(index.bytes.data() + j * bs, static_cast<std::int32_t>(idx_buckets[j + 1]));
  // At least one bucket per run, or a bucket larger than the write batch would give a limit of 0.
  const std::uint64_t run_most = std::max<std::uint64_t>(1, kSsmWriteBatch / bs);
  for (std::uint64_t j = 0; j < k;) {
    std::uint64_t e = j + 1;
    while (e < k && e - j < run_most && idx_buckets[e] == idx_buckets[e - 1] + 1) ++e;
    TRY(write_bucket(fd.get(), path, idx_buckets[j], bs,
                     std::span<const std::byte>(index.bytes).subspan(j * bs, (e - j) * bs)));
    j = e;
  }

  // The data buckets left as holes lie inside the file, also when the index
  // went to the old chain before them.
  if (const auto end = bucket_offset(next, bs); !end)
    return Err(file_error(path, SysError::from_errno(EFBIG)));
  else
    TRY(extend_to(fd.get(), path, *end));

  // 6. The header.
  ssm::SsmHeader nh = h;
  // The header goes out after the data and index buckets, so an error in an earlier step returns
  // with the header still as it was.
  nh.nr_buckets = static_cast<std::uint32_t>(next);
  nh.nr_idx_buckets = static_cast<std::uint32_t>(k);
  nh.first_idx_bucket = k == 0 ? -1 : static_cast<std::int32_t>(idx_buckets[0]);
  // A positive offset marks an index held in a single bucket and 0 marks a linked chain;
  // ssm_index_chain tells the two apart by this field.
  nh.idx_bucket_offset = k <= 1 ? static_cast<std::int32_t>(ssm::kIndexBucketHead) : 0;
  nh.index_length = static_cast<std::uint32_t>(index.stream_length);
  nh.nr_indices = 1;
  ByteVec header = ssm::encode_ssm_header(nh);
  if (header.size() > ssm::kHeaderArea)
    return Err(fmt::format("{}: header too long", path.string()));
  // Padding with zeros overwrites the whole header area, so no bytes of a longer earlier header
  // remain behind the new one.
  header.resize(ssm::kHeaderArea);
  TRY(write_at(fd.get(), path, 0, header));

  // 7.
  fd.reset();
  if (writer) TRY(std::move(*writer).finish());
  return ok;
}

}  // namespace

std::optional<std::uint64_t> SsmDefault::bits_per_cell() const {
  switch (kind) {
    case Kind::Bit:
      return 1;
    case Kind::Bytes:
      // None when the bit count overflows, which callers treat as a cell that does not fit.
      return checked_mul(bytes.size(), 8);
    case Kind::Record:
    case Kind::NoArray:
      // Both kinds store a 64-bit integer in the bucket: the reference returned by the array file,
      // or 0 for no array.
      return 64;
    case Kind::DirectBits:
      return nbits;
  }
  return std::nullopt;
}

Result<bool, std::string> ssm_grow(const fs::path& dir, std::uint32_t seq, bool big_endian,
                                   const columnset::StandardStMan& blob,
                                   std::span<const ColumnDesc> columns, std::uint64_t old_nrow,
                                   std::uint64_t new_nrow, bool check_only,
                                   std::span<const bool> written) {
  // The decision's file object (and its mapping) is gone when it returns.
  std::optional<Plan> plan = decide(dir, seq, big_endian, blob, columns, old_nrow, new_nrow);
  // False means the file was not grown and nothing was written. An error, by contrast, can come
  // from grow after some buckets have already changed.
  if (!plan) return false;
  if (check_only) return true;
  // For columns flagged in `written`, the record default is replaced by a cell without an array,
  // so no record is pushed for them. has_records is worked out again, and the array file stays
  // unopened if no Record is left. A `written` of another length is ignored.
  if (written.size() == plan->defaults.size()) {
    plan->has_records = false;
    for (std::size_t c = 0; c < plan->defaults.size(); ++c) {
      SsmDefault& d = plan->defaults[c];
      if (d.kind == SsmDefault::Kind::Record && written[c]) d = SsmDefault::no_array();
      plan->has_records = plan->has_records || d.kind == SsmDefault::Kind::Record;
    }
  }
  TRY(grow(dir, seq, big_endian, blob, static_cast<std::uint32_t>(columns.size()), old_nrow,
           new_nrow, std::move(*plan)));
  return true;
}

std::vector<std::uint32_t> ssm_index_chain(const ssm::StandardStManFile& file) {
  const ssm::SsmHeader& h = file.header();
  std::vector<std::uint32_t> out;
  if (h.first_idx_bucket < 0 || h.nr_idx_buckets == 0) return out;
  // A positive offset means the whole index lies in one bucket, so there is no link to follow.
  if (h.idx_bucket_offset > 0) {
    out.push_back(static_cast<std::uint32_t>(h.first_idx_bucket));
    return out;
  }
  const ssm::Bytes data = file.data();
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t b = static_cast<std::uint32_t>(h.first_idx_bucket);
  // The walk ends at the stated number of buckets, at a negative link, at a bucket that reaches
  // past the data or at one seen before, so a looping chain still terminates. What was collected
  // up to then is returned.
  for (;;) {
    if (h.bucket_size < ssm::kIndexBucketHead) break;
    const auto at = bucket_offset(b, h.bucket_size);
    const auto end = at ? checked_add(*at, h.bucket_size) : std::nullopt;
    if (!end || *end > data.size()) break;
    if (!seen.insert(b).second) break;
    out.push_back(b);
    if (out.size() >= h.nr_idx_buckets) break;
    // The link is the second 4 bytes of the bucket's head. Its byte-order flag is fixed, whereas
    // the cell stores in put_ssm_default follow big_endian.
    const auto link = objstream::load<std::int32_t>(data.data() + *at + 4, false);
    if (link < 0) break;
    b = static_cast<std::uint32_t>(link);
  }
  return out;
}

Result<std::vector<std::byte>, std::string> read_at(int fd, const fs::path& path,
                                                    std::uint64_t offset, std::uint64_t size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(file_error(path, SysError::from_errno(errno)));
  const auto end = checked_add(offset, size);
  // Comparing with the file's size before allocating keeps a wrong offset or size from requesting
  // a huge buffer.
  if (!end || *end > static_cast<std::uint64_t>(st.st_size)) return Err(end_of_file(path));
  if (*end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return Err(file_error(path, SysError::from_errno(EFBIG)));
  std::vector<std::byte> out(static_cast<std::size_t>(size));
  TRY(read_exact_at(fd, path, offset, out));
  return out;
}

Result<void, std::string> put_ssm_default(std::span<std::byte> bucket, std::uint32_t column_offset,
                                          std::uint64_t row_in_bucket, const SsmDefault& def,
                                          ssm::ArrayFile* writer, bool big_endian) {
  // A cell starts at bit column_offset x 8 + row x bits. A 1-bit cell at offset 4 for row 10 is
  // bit 42, which is bit 2 of byte 5, counting from the lowest bit.
  const auto bits = def.bits_per_cell();
  // The cell's first bit and the bit just past it, both checked.
  const auto start = bits ? checked_mul(row_in_bucket, *bits) : std::nullopt;
  const auto first_bit =
      start ? checked_add(std::uint64_t{column_offset} * 8, *start) : std::nullopt;
  const auto end_bit = first_bit ? checked_add(*first_bit, *bits) : std::nullopt;
  if (!end_bit || *end_bit / 8 + (*end_bit % 8 != 0 ? 1 : 0) > bucket.size()) {
    return Err(fmt::format(
        "the default cell of row {} at column offset {} falls outside a bucket of {} bytes",
        row_in_bucket, column_offset, bucket.size()));
  }
  std::byte* const base = bucket.data();
  switch (def.kind) {
    case SsmDefault::Kind::Bit: {
      std::byte& b = base[*first_bit / 8];
      const auto mask = static_cast<std::byte>(1u << (*first_bit % 8));
      // A false default clears the bit explicitly, because a bucket read from the file may hold an
      // old value there.
      b = def.bit ? (b | mask) : (b & ~mask);
      return ok;
    }
    case SsmDefault::Kind::Bytes:
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!def.bytes.empty())
        std::memcpy(base + *first_bit / 8, def.bytes.data(), def.bytes.size());
      return ok;
    case SsmDefault::Kind::Record: {
      if (!writer) return Err(std::string("an array column without an array file"));
      // Each call pushes a record of its own, so rows do not share one reference.
      TRY_ASSIGN(const std::uint64_t ref, writer->push(def.bytes));
      objstream::store<std::int64_t>(base + *first_bit / 8, static_cast<std::int64_t>(ref),
                                     !big_endian);
      return ok;
    }
    case SsmDefault::Kind::NoArray:
      objstream::store<std::int64_t>(base + *first_bit / 8, 0, !big_endian);
      return ok;
    case SsmDefault::Kind::DirectBits: {
      std::uint64_t k = *first_bit;
      // Clears single bits up to a byte boundary, then whole bytes, then the remaining bits,
      // leaving neighbouring cells untouched. For 13-bit cells at offset 0, row 1 covers bits 13
      // to 25: bits 13-15 go singly, byte 2 by memset, then bits 24 and 25.
      for (; k < *end_bit && k % 8 != 0; ++k) base[k / 8] &= ~static_cast<std::byte>(1u << (k % 8));
      const std::uint64_t whole = (*end_bit - k) / 8;
      if (whole != 0) std::memset(base + k / 8, 0, whole);
      for (k += whole * 8; k < *end_bit; ++k) base[k / 8] &= ~static_cast<std::byte>(1u << (k % 8));
      return ok;
    }
  }
  return ok;
}

}  // namespace tessaryl::grow
