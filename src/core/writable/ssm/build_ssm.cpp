#include "core/writable/ssm/build_ssm.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "core/base/checked.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/record/convert.hpp"
#include "core/record/debug.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/encode.hpp"
#include "core/ssm/ssm_format.hpp"
#include "core/table/default_cell.hpp"
#include "core/table/raw_fill.hpp"
#include "core/writable/build_group.hpp"

namespace tessaryl::table {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using Bytes = std::vector<std::byte>;

// A buffer reused from batch to batch, grown as needed and never cleared:
// its users write every byte they hand on.
class RawBuffer {
 public:
  std::span<std::byte> take(std::uint64_t n) {
    if (n > capacity_) {
      data_ = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(n));
      capacity_ = n;
    }
    return {data_.get(), static_cast<std::size_t>(n)};
  }

 private:
  std::unique_ptr<std::byte[]> data_;
  std::uint64_t capacity_ = 0;
};

namespace {

// Buckets are never smaller, as with every writer of the format.
constexpr std::uint32_t kMinBucketSize = 128;
// The cache size every writer of the format records.
constexpr std::uint32_t kCacheSize = 2;
// A string that does not fit the current string bucket starts a new one when
// fewer than this many bytes are free there.
constexpr std::uint32_t kNewBucketBelowFree = 50;
// Last rows are uint32 in the index stream of a new file.
constexpr std::uint64_t kMaxRows = std::uint64_t{1} << 32;
// Bucket numbers are int32 in the header and in string references.
constexpr std::uint64_t kMaxBuckets = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

using Form = SsmForm;

// A column's slot and cells; `cells` is a bit string for a packed slot.
struct Column : SsmSlot {
  const ColumnDesc* desc = nullptr;
  const std::vector<RecordValue>* values = nullptr;
  Bytes cells;
  // The cells' bytes taken as they are from a flat run, instead of `cells`.
  std::span<const std::byte> raw;
  // Every cell is *fill; `values` is not read.
  const RecordValue* fill = nullptr;
  // nrow copies of *fill, for a column whose cells are encoded one by one.
  std::vector<RecordValue> copies;
  // Every cell is `fill_cell` (packed: all bits `fill_bit`); `cells` is empty.
  bool uniform = false;
  Bytes fill_cell;
  bool fill_bit = false;
  // For a filled array record column written piece by piece: the record
  // every cell refers to a copy of.
  Bytes fill_record;
  // For an array record column whose cells are asked a batch at a time:
  // the rows a batch asks (bounded by the bytes of the largest cell met so
  // far, not by the slot's 8 bytes), and that cell's bytes.
  std::uint64_t batch = 1;
  std::uint64_t largest = 0;

  std::span<const std::byte> bytes_of_cells() const {
    return raw.data() != nullptr ? raw : std::span<const std::byte>(cells);
  }
};

// Bits of one scalar cell: one for Bool, else 8 x the cell's bytes.
std::uint64_t scalar_bits(const ColumnDesc& c) {
  if (c.data_type == DataType::Bool) return 1;
  return 8 * std::uint64_t{ssm::scalar_cell_bytes(c.data_type, c.maxlen)};
}

void put_u32_le(Bytes& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  objstream::store<std::uint32_t>(out.data() + at, v, true);
}

// `v` appended in the byte order `big_endian` names.
void put_u32(Bytes& out, std::uint32_t v, bool big_endian) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  objstream::store<std::uint32_t>(out.data() + at, v, !big_endian);
}

void put_u32_be(Bytes& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  objstream::store<std::uint32_t>(out.data() + at, v, false);
}

void set_bit(Bytes& bits, std::uint64_t k) { bits[k / 8] |= static_cast<std::byte>(1u << (k % 8)); }

std::span<const std::byte> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Encodes the cells of one column into col.cells, storing long strings,
// records and String arrays in `strings` and array records in `records`.
class ColumnEncoder {
 public:
  // Array records are appended to `records`, which starts `records_base`
  // bytes after the head of the array index file.
  // Cells and array records are in the byte order `big_endian` names.
  ColumnEncoder(const tabledesc::TableDesc& desc, Column& col, StringBuckets& strings,
                Bytes& records, std::uint64_t records_base, bool big_endian = false)
      : table_(desc.name),
        col_(col),
        strings_(strings),
        records_(records),
        records_base_(records_base),
        be_(big_endian) {}

  Result<void, TableCreateError> encode(std::uint64_t nrow) {
    for (std::uint64_t row = 0; row < nrow; ++row) TRY(cell(row, (*col_.values)[row]));
    return ok;
  }

  // Encodes `v` as the cell of row `row`.
  Result<void, TableCreateError> encode_one(std::uint64_t row, const RecordValue& v) {
    return cell(row, v);
  }

 private:
  const std::string& name() const { return col_.desc->name; }

  TableCreateError fail(std::string_view what) const {
    return TableCreateError::io(fmt::format("{}.{}: {}", table_, name(), what));
  }
  TableCreateError encode_failure(std::string_view what) const {
    return TableCreateError::io(fmt::format("encode {}.{}: {}", table_, name(), what));
  }

  Result<void, TableCreateError> cell(std::uint64_t row, const RecordValue& v) {
    switch (col_.form) {
      case Form::Scalar:
        return scalar(row, v);
      case Form::Record: {
        const record::TableRecord* rec = v.record();
        if (!rec)
          return Err(
              fail(fmt::format("expected a record cell, got {}", record::message_string(v))));
        auto content = ssm::encode_record_cell(be_, *rec);
        if (!content) return Err(encode_failure(content.error().message()));
        return string_ref(*content);
      }
      default:
        break;
    }
    const ArrayValue* a = v.array();
    if (!a) return Err(fail("expected an array value for an array column"));
    switch (col_.form) {
      case Form::Direct:
        return direct(row, *a);
      case Form::StringArray:
        return string_array(*a);
      default:
        return array_record(*a);
    }
  }

  Result<void, TableCreateError> scalar(std::uint64_t row, const RecordValue& v) {
    const ColumnDesc& c = *col_.desc;
    if (c.data_type == DataType::String && c.maxlen <= 0) {
      if (const std::string* s = v.string(); s && s->size() > ssm::kInlineStringMax)
        return string_ref(as_bytes(*s));
    }
    auto encoded = ssm::encode_scalar_cell(be_, c.maxlen, c.data_type, v);
    if (!encoded) return Err(encode_failure(encoded.error().message()));
    const Bytes& cell = *encoded;
    if (cell.size() != col_.bytes) return Err(slot_mismatch(cell.size()));
    if (col_.packed) {
      if (cell[0] != std::byte{0}) set_bit(col_.cells, row);
    } else {
      col_.cells.insert(col_.cells.end(), cell.begin(), cell.end());
    }
    return ok;
  }

  // Stores `content` in the string buckets and appends its 12-byte reference.
  Result<void, TableCreateError> string_ref(std::span<const std::byte> content) {
    if (content.size() > kMaxU32)
      return Err(encode_failure(fmt::format(
          "{} bytes of text are more than a string cell can refer to", content.size())));
    const StringBuckets::Ref r = strings_.put(content);
    put_u32(col_.cells, r.bucket, be_);
    put_u32(col_.cells, r.offset, be_);
    put_u32(col_.cells, static_cast<std::uint32_t>(content.size()), be_);
    return ok;
  }

  // A shape that promises another number of elements than the data hold
  // would be read back misaligned.
  Result<void, TableCreateError> check_elements(const ArrayValue& a) const {
    const auto n = checked_product<std::uint32_t>(a.shape);
    if (n && *n == a.data.size()) return ok;
    return Err(fail(fmt::format("an array of shape [{}] holds {} elements",
                                fmt::join(a.shape, ", "), a.data.size())));
  }

  // The array's data in the column's element kind.
  Result<record::ArrayData, TableCreateError> converted(const record::ArrayData& d) const {
    auto r = record::convert_array_data(d, col_.desc->data_type);
    if (!r) return Err(encode_failure(r.error().message()));
    return std::move(r).value();
  }

  Result<void, TableCreateError> direct(std::uint64_t row, const ArrayValue& a) {
    const auto n = checked_product<std::uint32_t>(a.shape);
    if (!n || *n != col_.nelem) {
      return Err(fail(fmt::format("a Direct (fixed-shape) cell needs {} elements, got {}",
                                  col_.nelem, n ? *n : a.data.size())));
    }
    TRY(check_elements(a));
    const bool same_kind = record::array_kind_for(col_.desc->data_type) == a.data.kind();
    record::ArrayData conv;
    if (!same_kind) {
      TRY_ASSIGN(conv, converted(a.data));
    }
    const record::ArrayData& data = same_kind ? a.data : conv;

    if (col_.packed) {
      const auto& bits = data.as<bool>();
      const std::uint64_t first = row * col_.nelem;
      for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) set_bit(col_.cells, first + i);
      return ok;
    }
    auto encoded = ssm::encode_array_data(be_, data);
    if (!encoded) return Err(encode_failure(encoded.error().message()));
    if (encoded->size() != col_.bytes) return Err(slot_mismatch(encoded->size()));
    col_.cells.insert(col_.cells.end(), encoded->begin(), encoded->end());
    return ok;
  }

  Result<void, TableCreateError> string_array(const ArrayValue& a) {
    if (a.shape.empty()) {
      col_.cells.resize(col_.cells.size() + ssm::kStringCellBytes);
      return ok;
    }
    if (a.data.kind() != record::ArrayKind::String) {
      return Err(encode_failure(
          ssm::SsmError::unsupported_elements(DataType(DataType::String).name()).message()));
    }
    TRY(check_elements(a));
    // A column of a fixed shape keeps the elements alone: the shape is the
    // column's.
    const bool with_shape = col_.nelem == 0;
    if (!with_shape && a.data.size() != col_.nelem)
      return Err(fail(
          fmt::format("a fixed-shape cell needs {} elements, got {}", col_.nelem, a.data.size())));
    const auto& items = a.data.as<std::string>();
    std::uint64_t len = (with_shape ? 4 + 4 * a.shape.size() + 4 : 0) + 4 * items.size();
    for (const std::string& s : items) {
      if (s.size() > kMaxU32)
        return Err(encode_failure(
            fmt::format("a string of {} bytes is longer than a String array can hold", s.size())));
      len += s.size();
    }
    if (len > kMaxU32)
      return Err(encode_failure(
          fmt::format("{} bytes of String array are more than a cell can refer to", len)));
    // The integers of String array content are big-endian in every file.
    Bytes content;
    content.reserve(len);
    if (with_shape) {
      put_u32_be(content, static_cast<std::uint32_t>(a.shape.size()));
      for (auto it = a.shape.rbegin(); it != a.shape.rend(); ++it) put_u32_be(content, *it);
      put_u32_be(content, 1);
    }
    for (const std::string& s : items) {
      put_u32_be(content, static_cast<std::uint32_t>(s.size()));
      const auto b = as_bytes(s);
      content.insert(content.end(), b.begin(), b.end());
    }
    const StringBuckets::Ref r = strings_.put(content);
    put_u32(col_.cells, r.bucket, be_);
    put_u32(col_.cells, r.offset, be_);
    put_u32(col_.cells, static_cast<std::uint32_t>(content.size()), be_);
    return ok;
  }

  Result<void, TableCreateError> array_record(const ArrayValue& a) {
    // An empty shape without elements is a cell that holds no array (what a
    // variable-shape column's unwritten cells read as): reference 0.
    if (holds_no_array(a)) {
      col_.cells.resize(col_.cells.size() + 8);
      return ok;
    }
    TRY(check_elements(a));
    Result<Bytes, ssm::SsmError> encoded = Bytes{};
    if (record::array_kind_for(col_.desc->data_type) == a.data.kind()) {
      encoded = ssm::encode_array_record(be_, col_.desc->data_type, a);
    } else {
      TRY_ASSIGN(record::ArrayData data, converted(a.data));
      encoded = ssm::encode_array_record(be_, col_.desc->data_type,
                                         ArrayValue{a.shape, std::move(data)});
    }
    if (!encoded) return Err(encode_failure(encoded.error().message()));
    const std::uint64_t offset = ssm::kArrayFileHead + records_base_ + records_.size();
    records_.insert(records_.end(), encoded->begin(), encoded->end());
    const std::size_t at = col_.cells.size();
    col_.cells.resize(at + 8);
    objstream::store<std::uint64_t>(col_.cells.data() + at, offset, !be_);
    return ok;
  }

  TableCreateError slot_mismatch(std::size_t got) const {
    return encode_failure(
        fmt::format("a cell of {} bytes does not fit its {}-byte slot", got, col_.bytes));
  }

  const std::string& table_;
  Column& col_;
  StringBuckets& strings_;
  Bytes& records_;
  std::uint64_t records_base_;
  bool be_;
};

// The array records of the array index file, as pieces from its head on.
struct RecordPieces {
  std::vector<datafile::ImagePiece> pieces;
  std::uint64_t length = 0;  // bytes after the head

  void append(Bytes bytes, std::uint64_t repeat) {
    const std::uint64_t n = bytes.size() * repeat;
    pieces.push_back({ssm::kArrayFileHead + length, std::move(bytes), repeat});
    length += n;
  }
};

// Encodes the fill cell of `col` once and lays the column out from it:
// uniform cells, or for an array record one copy per row that each cell
// refers to. False when the column's cells must be encoded one by one
// (strings or records stored in string buckets, Bool arrays with mixed
// bits, no rows).
Result<bool, TableCreateError> encode_fill(const tabledesc::TableDesc& desc, Column& col,
                                           std::uint64_t nrow, RecordPieces& records,
                                           bool big_endian = false) {
  const RecordValue& v = *col.fill;
  if (nrow == 0 || col.form == Form::Record || col.form == Form::StringArray) return false;
  if (col.form == Form::Scalar && col.desc->data_type == DataType::String &&
      col.desc->maxlen <= 0) {
    if (const std::string* s = v.string(); s && s->size() > ssm::kInlineStringMax) return false;
  }
  Column probe;
  probe.desc = col.desc;
  probe.form = col.form;
  probe.bits = col.bits;
  probe.bytes = col.bytes;
  probe.nelem = col.nelem;
  probe.packed = col.packed;
  if (col.packed) probe.cells.assign((col.bits + 7) / 8, std::byte{0});
  StringBuckets unused(kMinBucketSize, 0);
  Bytes record;
  TRY(ColumnEncoder(desc, probe, unused, record, 0, big_endian).encode_one(0, v));

  if (col.form == Form::ArrayRecord && !record.empty()) {
    const auto total = checked_mul(record.size(), nrow);
    if (!total ||
        *total > std::numeric_limits<std::uint64_t>::max() - ssm::kArrayFileHead - records.length)
      return Err(TableCreateError::io(fmt::format(
          "encode {}.{}: {} array records of {} bytes are more than an array file can hold",
          desc.name, col.desc->name, nrow, record.size())));
    col.cells.resize(nrow * 8);
    const std::uint64_t first = ssm::kArrayFileHead + records.length;
    for (std::uint64_t k = 0; k < nrow; ++k)
      objstream::store<std::uint64_t>(col.cells.data() + 8 * k, first + k * record.size(),
                                      !big_endian);
    records.append(std::move(record), nrow);
    return true;
  }
  if (col.packed) {
    const auto bit = [&](std::uint64_t k) {
      return (probe.cells[k / 8] & static_cast<std::byte>(1u << (k % 8))) != std::byte{0};
    };
    col.fill_bit = col.bits != 0 && bit(0);
    for (std::uint64_t k = 0; k < col.bits; ++k)
      if (bit(k) != col.fill_bit) return false;
  } else {
    col.fill_cell = std::move(probe.cells);
  }
  col.uniform = true;
  return true;
}

// Rows [first, e) of a uniform column, written at `at` (`to - from` bytes
// there, zero on entry).
void put_uniform(std::byte* at, const Column& col, std::uint64_t first, std::uint64_t e) {
  const std::uint64_t n = e - first;
  if (col.packed) {
    if (!col.fill_bit) return;
    const std::uint64_t bits = n * col.bits;
    std::memset(at, 0xff, bits / 8);
    if (bits % 8 != 0) at[bits / 8] = static_cast<std::byte>((1u << (bits % 8)) - 1);
    return;
  }
  datafile::fill_repeated(at, col.fill_cell, n);
}

// Derives the cell form and widths of column `c`; refuses cells too wide for
// a bucket.
Result<void, TableCreateError> plan_column(const tabledesc::TableDesc& desc, const ColumnDesc& c,
                                           SsmSlot& col) {
  if (c.kind.is_record()) {
    col.form = Form::Record;
    col.bits = 8 * ssm::kStringCellBytes;
  } else if (c.kind.is_array()) {
    if (ssm::is_direct_array(c)) {
      col.form = Form::Direct;
      col.nelem = *ssm::direct_nelem(c);
      col.bits = ssm::direct_cell_bits(c);
      col.packed = c.data_type == DataType::Bool;
      if (col.bits == 0)  // the bit count overflowed
        return Err(TableCreateError::io(
            fmt::format("{}.{}: a Direct cell of {} elements is wider than a StandardStMan "
                        "bucket can hold",
                        desc.name, c.name, col.nelem)));
    } else if (c.data_type == DataType::String) {
      col.form = Form::StringArray;
      col.bits = 8 * ssm::kStringCellBytes;
      col.nelem = ssm::fixed_string_array_nelem(c).value_or(0);
    } else {
      col.form = Form::ArrayRecord;
      col.bits = 64;
    }
  } else {
    col.form = Form::Scalar;
    col.bits = scalar_bits(c);
    col.packed = c.data_type == DataType::Bool;
  }
  col.bytes = (col.bits + 7) / 8;
  // 32 cells of every column must fit a bucket whose size is a uint32.
  if (col.bits > kMaxU32 / ssm::kRowsPerBucket * 8)
    return Err(TableCreateError::io(
        fmt::format("{}.{}: a cell of {} bits is wider than a StandardStMan bucket can hold",
                    desc.name, c.name, col.bits)));
  return ok;
}

TableCreateError internal(std::string text) { return TableCreateError::io(std::move(text)); }

struct Layout {
  std::uint32_t bucket_size;
  std::uint32_t rows_per_bucket;
};

// A bucket holds 32 rows of every column, as with every writer of the
// format; when they take less than the smallest bucket, the bucket is that
// size and holds as many rows as fit it, a multiple of 8 so that the slot of
// every column, Bool columns included, covers whole bytes.
// REQUIRES: row_bytes == 4 * row_bits and fits a uint32.
Layout bucket_layout(std::uint64_t row_bits, std::uint64_t row_bytes) {
  if (row_bytes >= kMinBucketSize)
    return {static_cast<std::uint32_t>(row_bytes), ssm::kRowsPerBucket};
  if (row_bits == 0) return {kMinBucketSize, ssm::kRowsPerBucket};
  const auto rows =
      static_cast<std::uint32_t>(std::uint64_t{kMinBucketSize} * 8 / row_bits / 8 * 8);
  return {kMinBucketSize, rows};
}

// The bits of one row of every column and the bytes of 32 such rows, as the
// slots are added one by one; refuses rows whose 32 cells overflow a
// bucket size.
struct RowWidth {
  std::uint64_t bits = 0;
  std::uint64_t bytes = 0;

  Result<void, TableCreateError> add(const tabledesc::TableDesc& desc, const SsmSlot& slot) {
    bits += slot.bits;
    bytes += slot.bits * (ssm::kRowsPerBucket / 8);
    if (bytes > kMaxU32) {
      return Err(TableCreateError::io(fmt::format(
          "{}: the columns need buckets of {} bytes, more than a StandardStMan file can hold",
          desc.name, bytes)));
    }
    return ok;
  }
};

// The bucket layout of slots of `width`, their offsets set one after
// another.
template <class Slot>
Layout place_slots(const RowWidth& width, std::span<Slot> slots) {
  const Layout layout = bucket_layout(width.bits, width.bytes);
  std::uint64_t offset = 0;
  for (SsmSlot& slot : slots) {
    slot.offset = static_cast<std::uint32_t>(offset);
    offset += slot.bits * layout.rows_per_bucket / 8;
  }
  return layout;
}

TableCreateError too_many_columns(const tabledesc::TableDesc& desc, std::size_t n) {
  return TableCreateError::io(
      fmt::format("{}: {} columns are more than a StandardStMan file can hold", desc.name, n));
}

}  // namespace

std::vector<Bytes> StringBuckets::take_finished(bool all) {
  const std::size_t n = all ? buckets_.size() : current_;
  std::vector<Bytes> out(
      std::make_move_iterator(buckets_.begin()),
      std::make_move_iterator(buckets_.begin() + static_cast<std::ptrdiff_t>(n)));
  buckets_.erase(buckets_.begin(), buckets_.begin() + static_cast<std::ptrdiff_t>(n));
  taken_ += n;
  current_ -= std::min(current_, n);
  return out;
}

void StringBuckets::new_bucket() {
  Bytes b(bucket_size_);
  objstream::store<std::int32_t>(b.data() + 8, static_cast<std::int32_t>(capacity()), false);
  objstream::store<std::int32_t>(b.data() + 12, -1, false);
  buckets_.push_back(std::move(b));
  current_ = buckets_.size() - 1;
}

StringBuckets::Ref StringBuckets::put(std::span<const std::byte> s) {
  if (buckets_.empty()) new_bucket();
  const auto used_of = [&](const Bytes& b) {
    return objstream::load<std::uint32_t>(b.data() + 4, false);
  };
  const std::uint32_t free = capacity() - used_of(buckets_[current_]);
  if (free < kNewBucketBelowFree && s.size() > free) new_bucket();

  const Ref ref{static_cast<std::uint32_t>(first_bucket_ + taken_ + current_),
                used_of(buckets_[current_])};
  for (;;) {
    Bytes& b = buckets_[current_];
    const std::uint32_t used = used_of(b);
    const std::size_t n = std::min<std::size_t>(capacity() - used, s.size());
    if (n != 0) std::memcpy(b.data() + 16 + used, s.data(), n);
    const auto now_used = static_cast<std::uint32_t>(used + n);
    objstream::store<std::uint32_t>(b.data() + 4, now_used, false);
    objstream::store<std::uint32_t>(b.data() + 8, capacity() - now_used, false);
    s = s.subspan(n);
    if (s.empty()) return ref;
    const std::size_t prev = current_;
    new_bucket();
    objstream::store<std::uint32_t>(buckets_[prev].data() + 12,
                                    static_cast<std::uint32_t>(first_bucket_ + taken_ + current_),
                                    false);
  }
}

bool ssm_takes_run(const ColumnDesc& c) {
  if (std::endian::native != std::endian::little || c.data_type == DataType::Bool ||
      c.data_type == DataType::String || c.kind.is_record())
    return false;
  const auto kind = record::array_kind_for(c.data_type);
  if (!kind || *kind == record::ArrayKind::String || *kind == record::ArrayKind::Bool) return false;
  if (c.kind.is_array()) return ssm::is_direct_array(c);
  return c.kind.is_scalar() && c.data_type != DataType::Table;
}

namespace {

// The bytes of `run` when it holds exactly `n` numbers of the column's
// element type, each as wide as its file form; none otherwise.
std::optional<std::span<const std::byte>> run_bytes(const ColumnDesc& c, const ArrayData& run,
                                                    std::uint64_t n, std::uint64_t cell_bytes,
                                                    std::uint64_t per_cell) {
  if (record::array_kind_for(c.data_type) != run.kind() || run.size() != n) return std::nullopt;
  return std::visit(
      [&](const auto& v) -> std::optional<std::span<const std::byte>> {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
          return std::nullopt;
        } else {
          if (sizeof(T) * per_cell != cell_bytes) return std::nullopt;
          return std::as_bytes(std::span(v));
        }
      },
      run.items);
}

}  // namespace

Result<SsmImages, TableCreateError> build_ssm_data(std::uint64_t nrow, std::string_view dm_name,
                                                   const tabledesc::TableDesc& desc,
                                                   std::span<const std::vector<RecordValue>> values,
                                                   std::span<const std::size_t> group) {
  return build_ssm_data(nrow, dm_name, desc, values, group, {});
}

Result<SsmImages, TableCreateError> build_ssm_data(std::uint64_t nrow, std::string_view dm_name,
                                                   const tabledesc::TableDesc& desc,
                                                   std::span<const std::vector<RecordValue>> values,
                                                   std::span<const std::size_t> group,
                                                   std::span<const ArrayData* const> runs) {
  TRY_ASSIGN(SsmSparseImages files, build_ssm_files(nrow, dm_name, desc, values, group, runs, {}));
  SsmImages out;
  out.data = datafile::flatten(files.data);
  if (files.array_file) out.array_file = datafile::flatten(*files.array_file);
  out.blob = std::move(files.blob);
  return out;
}

Result<SsmSparseImages, TableCreateError> build_ssm_files(
    std::uint64_t nrow, std::string_view dm_name, const tabledesc::TableDesc& desc,
    std::span<const std::vector<RecordValue>> values, std::span<const std::size_t> group,
    std::span<const ArrayData* const> runs, std::span<const RecordValue* const> fills) {
  if (nrow > kMaxRows) {
    return Err(TableCreateError::io(
        fmt::format("{}: {} rows are more than a StandardStMan file can hold ({})", desc.name, nrow,
                    kMaxRows)));
  }
  if (group.size() > kMaxU32) return Err(too_many_columns(desc, group.size()));

  // 1. Columns, widths, offsets and the bucket size.
  std::vector<Column> cols(group.size());
  RowWidth width;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const std::size_t pos = group[i];
    TRY_ASSIGN(const GroupColumn gc, group_column(desc, values, pos));
    const ColumnDesc& c = *gc.desc;
    const ArrayData* run = pos < runs.size() ? runs[pos] : nullptr;
    const RecordValue* fill = run || pos >= fills.size() ? nullptr : fills[pos];
    if (!run && !fill && gc.values->size() != nrow)
      return Err(TableCreateError::row_count_mismatch(c.name, gc.values->size(), nrow));
    Column& col = cols[i];
    col.desc = &c;
    col.values = gc.values;
    col.fill = fill;
    TRY(plan_column(desc, c, col));
    if (run) {
      const std::uint64_t per_cell = col.form == Form::Direct ? col.nelem : 1;
      const auto n = checked_mul(nrow, per_cell);
      const auto raw =
          ssm_takes_run(c) && n && (col.form == Form::Direct || col.form == Form::Scalar)
              ? run_bytes(c, *run, *n, col.bytes, per_cell)
              : std::nullopt;
      if (!raw)
        return Err(internal(fmt::format("{}.{}: a run of {} {} elements does not fit the column",
                                        desc.name, c.name, run->size(),
                                        record::array_kind_name(run->kind()))));
      col.raw = *raw;
    }
    TRY(width.add(desc, col));
  }
  const Layout layout = place_slots(width, std::span(cols));
  const std::uint32_t bucket_size = layout.bucket_size;
  const std::uint32_t rpb = layout.rows_per_bucket;

  // 2. The index stream, the data and index bucket counts.
  const auto ncolumns = static_cast<std::uint32_t>(group.size());
  const std::uint64_t nr_data = (nrow + rpb - 1) / rpb;
  // The index buckets follow the data buckets; string buckets come after.
  ssm::IndexBuckets index = ssm::build_index_buckets(nrow, rpb, ncolumns, bucket_size, nr_data);
  const std::uint64_t nr_index = index.bytes.size() / bucket_size;
  const auto too_many_buckets = [&](std::uint64_t n) {
    return TableCreateError::io(
        fmt::format("{}: {} buckets are more than a StandardStMan file can number ({})", desc.name,
                    n, kMaxBuckets));
  };
  if (nr_data + nr_index > kMaxBuckets || index.stream_length > kMaxU32)
    return Err(too_many_buckets(nr_data + nr_index));
  StringBuckets strings(bucket_size, static_cast<std::uint32_t>(nr_data + nr_index));

  // 3, 4. Encode every cell.
  const bool has_array_file = std::any_of(
      cols.begin(), cols.end(), [](const Column& c) { return c.form == Form::ArrayRecord; });
  RecordPieces records;
  for (Column& col : cols) {
    if (col.raw.data() != nullptr) continue;
    if (col.fill) {
      TRY_ASSIGN(const bool laid_out, encode_fill(desc, col, nrow, records));
      if (laid_out) continue;
      col.copies.assign(nrow, *col.fill);
      col.values = &col.copies;
    }
    if (col.packed) {
      col.cells.assign((nrow * col.bits + 7) / 8, std::byte{0});
    } else {
      col.cells.reserve(nrow * col.bytes);
    }
    Bytes column_records;
    TRY(ColumnEncoder(desc, col, strings, column_records, records.length).encode(nrow));
    col.copies = {};
    if (!column_records.empty()) records.append(std::move(column_records), 1);
  }

  const std::uint64_t nr_strings = strings.size();
  const std::uint64_t nr_buckets = nr_data + nr_index + nr_strings;
  if (nr_buckets > kMaxBuckets) return Err(too_many_buckets(nr_buckets));
  const auto file_len = checked_add(ssm::kHeaderArea, bucket_size * nr_buckets);
  if (!file_len || *file_len > std::numeric_limits<std::size_t>::max())
    return Err(too_many_buckets(nr_buckets));

  // 7. The header.
  SsmSparseImages out;
  out.data.add(0, ssm::encode_ssm_header(new_ssm_header(bucket_size, nr_data, nr_index, nr_strings,
                                                        index.stream_length)));

  // 8. Data buckets: bucket b holds rows rpb * b up to e (excluded).
  const auto fill_bucket = [&](std::byte* base, std::uint64_t b) -> Result<void, TableCreateError> {
    const std::uint64_t first = b * rpb;
    const std::uint64_t e = std::min<std::uint64_t>(first + rpb, nrow);
    for (std::size_t ci = 0; ci < cols.size(); ++ci) {
      const Column& col = cols[ci];
      std::uint64_t from, to;
      if (col.packed) {
        from = first * col.bits / 8;
        to = (e * col.bits + 7) / 8;
      } else {
        from = first * col.bytes;
        to = e * col.bytes;
      }
      const std::span<const std::byte> cells = col.bytes_of_cells();
      if (!col.uniform && to > cells.size()) {
        return Err(internal(fmt::format(
            "bucket column region {}..{} > col.bytes {} (cell_size {}, rows {}, this col {})", from,
            to, cells.size(), col.packed ? col.bits : col.bytes, e - first, ci)));
      }
      if (col.offset + (to - from) > bucket_size) {
        return Err(internal(fmt::format(
            "bucket copy off {}+len {} (col {}, cell_size {}, rows {}, bucket_size {}) > bucket {}",
            col.offset, to - from, ci, col.packed ? col.bits : col.bytes, e - first, bucket_size,
            b)));
      }
      if (col.uniform) {
        put_uniform(base + col.offset, col, first, e);
      } else if (to > from) {
        std::memcpy(base + col.offset, cells.data() + from, to - from);
      }
    }
    return ok;
  };
  // With every column uniform all full buckets are alike: one is built and
  // repeated (left as a hole when it holds zeros only).
  if (std::all_of(cols.begin(), cols.end(), [](const Column& c) { return c.uniform; })) {
    const std::uint64_t full = nrow / rpb;
    if (full != 0) {
      Bytes bucket(bucket_size);
      TRY(fill_bucket(bucket.data(), 0));
      out.data.add(ssm::kHeaderArea, std::move(bucket), full);
    }
    if (full != nr_data) {
      Bytes bucket(bucket_size);
      TRY(fill_bucket(bucket.data(), full));
      out.data.add(ssm::kHeaderArea + full * bucket_size, std::move(bucket));
    }
  } else if (nr_data != 0) {
    Bytes region(nr_data * bucket_size);
    for (std::uint64_t b = 0; b < nr_data; ++b)
      TRY(fill_bucket(region.data() + b * bucket_size, b));
    out.data.add(ssm::kHeaderArea, std::move(region));
  }

  // 6, 9. Index buckets, chained by big-endian links, then string buckets.
  Bytes tail = std::move(index.bytes);
  for (const Bytes& b : strings.buckets()) tail.insert(tail.end(), b.begin(), b.end());
  out.data.add(ssm::kHeaderArea + nr_data * bucket_size, std::move(tail));
  out.data.length = *file_len;

  // 10. The array index file: version 0, total length, 4 zero bytes, records.
  if (has_array_file) {
    datafile::SparseImage af;
    af.add(0, new_array_file_head(ssm::kArrayFileHead + records.length));
    for (datafile::ImagePiece& p : records.pieces) af.add(p.offset, std::move(p.bytes), p.repeat);
    af.length = ssm::kArrayFileHead + records.length;
    out.array_file = std::move(af);
  }

  out.blob.name = std::string(dm_name);
  out.blob.column_offsets.reserve(cols.size());
  for (const Column& col : cols) out.blob.column_offsets.push_back(col.offset);
  out.blob.column_index.assign(cols.size(), 0);
  return out;
}

namespace {

// How flat cells of a column go into its slot: as they are (numbers, or
// Direct arrays of them), as bits (Bool scalars and Direct arrays), or as
// references to array records; None where they are encoded one by one.
enum class FlatForm { None, Bytes, Bits, Records };

FlatForm flat_form(const Column& col) {
  const ColumnDesc& c = *col.desc;
  const auto element = raw_element(c.data_type);
  if (!element || std::endian::native != std::endian::little) return FlatForm::None;
  switch (col.form) {
    case Form::Scalar:
      if (col.packed) return col.bits == 1 ? FlatForm::Bits : FlatForm::None;
      return col.bytes == element->size ? FlatForm::Bytes : FlatForm::None;
    case Form::Direct:
      if (col.packed) return col.bits == col.nelem ? FlatForm::Bits : FlatForm::None;
      return col.bytes == col.nelem * element->size ? FlatForm::Bytes : FlatForm::None;
    case Form::ArrayRecord:
      return c.kind.is_array() && c.shape && !c.shape->empty() ? FlatForm::Records : FlatForm::None;
    default:
      return FlatForm::None;
  }
}

// The bytes of one flat cell of `col`.
std::uint64_t flat_cell_bytes(const Column& col) {
  const ColumnDesc& c = *col.desc;
  std::uint64_t n = 1;
  if (c.kind.is_array() && c.shape)
    n = checked_product(std::span<const std::int64_t>(*c.shape)).value_or(0);
  return n * raw_element(c.data_type)->size;
}

// The bytes `v` takes in memory, near enough to size batches by.
std::uint64_t value_bytes(const RecordValue& v) {
  if (const std::string* s = v.string()) return s->size();
  const ArrayValue* a = v.array();
  if (!a) return 16;
  if (a->data.kind() != record::ArrayKind::String) return a->data.size() * 16;
  std::uint64_t n = 0;
  for (const std::string& s : a->data.as<std::string>()) n += s.size() + 32;
  return n;
}

// The head of an array record of a cell of `c`'s fixed shape: the axis
// count and the axes, fastest first, as encode_array_record writes them.
std::vector<std::byte> array_record_head(const ColumnDesc& c, bool big_endian) {
  const std::vector<std::int64_t>& shape = *c.shape;
  Bytes head;
  put_u32(head, static_cast<std::uint32_t>(shape.size()), big_endian);
  for (const std::int64_t e : shape) put_u32(head, static_cast<std::uint32_t>(e), big_endian);
  return head;
}

// The same head for a cell of `shape`, given row-major (slowest first).
std::vector<std::byte> array_record_head(std::span<const std::uint32_t> shape, bool big_endian) {
  Bytes head;
  put_u32(head, static_cast<std::uint32_t>(shape.size()), big_endian);
  for (auto it = shape.rbegin(); it != shape.rend(); ++it) put_u32(head, *it, big_endian);
  return head;
}

}  // namespace

Result<columnset::StandardStMan, TableCreateError> stream_ssm_files(
    std::uint64_t nrow, std::string_view dm_name, const tabledesc::TableDesc& desc,
    std::span<const std::size_t> group, std::span<const ColumnCells> cells, std::uint32_t seq,
    const NewFileMaker& make, bool big_endian) {
  if (nrow > kMaxRows) {
    return Err(TableCreateError::io(
        fmt::format("{}: {} rows are more than a StandardStMan file can hold ({})", desc.name, nrow,
                    kMaxRows)));
  }
  if (group.size() > kMaxU32) return Err(too_many_columns(desc, group.size()));

  // Columns, widths, offsets and the bucket size, as build_ssm_files.
  std::vector<Column> cols(group.size());
  std::vector<CellBatches> batches(group.size());
  std::vector<FlatBatches> flats(group.size());
  std::vector<ShapedBatches> shapeds(group.size());
  RowWidth width;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const std::size_t pos = group[i];
    if (pos >= desc.columns.size() || pos >= cells.size())
      return Err(TableCreateError::io(fmt::format(
          "{}: data-manager column position {} is beyond the {} columns of the description",
          desc.name, pos, desc.columns.size())));
    const ColumnDesc& c = desc.columns[pos];
    const ColumnCells& got = cells[pos];
    Column& col = cols[i];
    col.desc = &c;
    col.fill = got.run ? nullptr : got.fill;
    TRY(plan_column(desc, c, col));
    if (got.run) {
      const std::uint64_t per_cell = col.form == Form::Direct ? col.nelem : 1;
      const auto n = checked_mul(nrow, per_cell);
      const auto raw =
          ssm_takes_run(c) && n && (col.form == Form::Direct || col.form == Form::Scalar)
              ? run_bytes(c, *got.run, *n, col.bytes, per_cell)
              : std::nullopt;
      if (!raw)
        return Err(internal(fmt::format("{}.{}: a run of {} {} elements does not fit the column",
                                        desc.name, c.name, got.run->size(),
                                        record::array_kind_name(got.run->kind()))));
      col.raw = *raw;
    } else if (!col.fill) {
      if (!got.batches)
        return Err(internal(fmt::format("{}.{}: no cells given", desc.name, c.name)));
      batches[i] = got.batches;
      flats[i] = got.flat;
      shapeds[i] = got.shaped;
      // Cells of a fixed shape are asked by their bytes from the first
      // batch on; others one row first, then by the largest met.
      if (c.kind.is_array() && c.shape && !c.shape->empty()) {
        const auto elements = checked_product(std::span<const std::int64_t>(*c.shape));
        const auto element = raw_element(c.data_type);
        if (elements && element) col.batch = batch_rows(*elements * element->size);
      } else if (!c.kind.is_array() && c.data_type != DataType::String) {
        col.batch = kMaxBatchRows;
      }
    }
    TRY(width.add(desc, col));
  }
  const Layout layout = place_slots(width, std::span(cols));
  const std::uint64_t bs = layout.bucket_size;
  const std::uint64_t rpb = layout.rows_per_bucket;

  const auto ncolumns = static_cast<std::uint32_t>(group.size());
  const std::uint64_t nr_data = (nrow + rpb - 1) / rpb;
  ssm::IndexBuckets index =
      ssm::build_index_buckets(nrow, rpb, ncolumns, layout.bucket_size, nr_data, big_endian);
  const std::uint64_t nr_index = index.bytes.size() / bs;
  const auto too_many_buckets = [&](std::uint64_t n) {
    return TableCreateError::io(
        fmt::format("{}: {} buckets are more than a StandardStMan file can number ({})", desc.name,
                    n, kMaxBuckets));
  };
  if (nr_data + nr_index > kMaxBuckets || index.stream_length > kMaxU32)
    return Err(too_many_buckets(nr_data + nr_index));
  StringBuckets strings(layout.bucket_size, static_cast<std::uint32_t>(nr_data + nr_index));

  // Fills laid out from one encoded cell; the others (and array records,
  // which each cell refers to on its own) are encoded cell by cell.
  RecordPieces unused_records;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    Column& col = cols[i];
    if (!col.fill) continue;
    if (col.form == Form::ArrayRecord && nrow != 0) {
      // The record encoded once, copied for each row a piece holds.
      StringBuckets none(kMinBucketSize, 0);
      Column probe;
      probe.desc = col.desc;
      probe.form = col.form;
      probe.bits = col.bits;
      probe.bytes = col.bytes;
      TRY(ColumnEncoder(desc, probe, none, col.fill_record, 0, big_endian).encode_one(0, *col.fill));
      if (col.fill_record.empty()) {
        // No array: every reference 0.
        col.fill_cell.assign(col.bytes, std::byte{0});
        col.uniform = true;
      }
      continue;
    }
    if (col.form != Form::ArrayRecord) {
      TRY_ASSIGN(const bool laid_out, encode_fill(desc, col, nrow, unused_records, big_endian));
      if (laid_out) continue;
    }
    batches[i] = repeated(*col.fill);
  }

  const bool has_array_file = std::any_of(
      cols.begin(), cols.end(), [](const Column& c) { return c.form == Form::ArrayRecord; });
  TRY_ASSIGN(StreamedFile data, StreamedFile::make(make, fmt::format("table.f{}", seq)));
  std::optional<StreamedFile> array_file;
  std::uint64_t records_length = 0;  // after the head
  if (has_array_file) {
    TRY_ASSIGN(StreamedFile af, StreamedFile::make(make, fmt::format("table.f{}i", seq)));
    array_file.emplace(std::move(af));
    TRY(array_file->put(Bytes(ssm::kArrayFileHead)));
  }
  // The header goes in last, over zeros.
  TRY(data.put(Bytes(ssm::kHeaderArea)));

  std::uint64_t strings_written = 0;
  const auto write_strings = [&](bool all) -> Result<void, TableCreateError> {
    for (const Bytes& b : strings.take_finished(all)) {
      TRY(data.write_at(ssm::kHeaderArea + (nr_data + nr_index + strings_written) * bs, b));
      ++strings_written;
    }
    return ok;
  };

  // Rows per piece: a multiple of the bucket rows, about 1 MiB of buckets,
  // and at most a batch of cells (which then lie in memory together).
  std::uint64_t widest = 0;
  for (const Column& col : cols)
    if (!col.raw.data() && !col.uniform) widest = std::max<std::uint64_t>(widest, col.bytes);
  const std::uint64_t per_piece = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / bs);
  const std::uint64_t rows_cap = std::max<std::uint64_t>(1, batch_rows(widest) / rpb);
  const std::uint64_t buckets_per_piece = std::min(per_piece, rows_cap);
  // The buckets of a piece, and the records of a batch of flat cells: held
  // from piece to piece and not cleared as a whole, since the columns
  // overwrite nearly all of them (see below).
  RawBuffer piece;
  RawBuffer flat_records;
  Bytes records;
  // Flat cells of `col` (`per_row` bytes each) as array records of the
  // shape whose head is `head`, one run of records for the batch; their
  // references go to col.cells.
  // The references are appended to col.cells.
  const auto put_records = [&](Column& col, std::span<const std::byte> head,
                               std::span<const std::byte> got, std::uint64_t n,
                               std::uint64_t per_row) -> Result<void, TableCreateError> {
    // The shape, then the elements (Bool ones as bits).
    const bool bits = col.desc->data_type == DataType::Bool;
    const std::uint64_t body = bits ? (per_row + 7) / 8 : per_row;
    const std::span<std::byte> out = flat_records.take(n * (head.size() + body));
    const std::uint64_t base = col.cells.size();
    col.cells.resize(base + n * 8);
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t at = k * (head.size() + body);
      std::byte* to = out.data() + at;
      std::memcpy(to, head.data(), head.size());
      const std::span<const std::byte> cell = got.subspan(k * per_row, per_row);
      if (bits) {
        // Bits of false values are left as they are.
        std::memset(to + head.size(), 0, body);
        pack_bits(cell, to + head.size());
      } else {
        std::memcpy(to + head.size(), cell.data(), per_row);
        to_file_order({to + head.size(), per_row}, col.desc->data_type, big_endian);
      }
      objstream::store<std::uint64_t>(col.cells.data() + base + 8 * k,
                                      ssm::kArrayFileHead + records_length + at, !big_endian);
    }
    if (!array_file) return Err(internal("array records without an array file"));
    TRY(array_file->put(out));
    records_length += out.size();
    return ok;
  };
  // The bytes of a data bucket whose rows are all there that no column
  // overwrites in full: the slots of packed columns (whose bytes may be
  // written in part), those of columns without whole bytes a cell, and the
  // free space after the slots. Only they are cleared in such a bucket; a
  // bucket of fewer rows (the last one) is cleared whole.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> whole;  // [from, to) overwritten
  for (const Column& col : cols) {
    if (col.packed || col.bits != 8 * col.bytes) continue;
    whole.emplace_back(col.offset, std::min<std::uint64_t>(bs, col.offset + col.bytes * rpb));
  }
  std::sort(whole.begin(), whole.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;  // [from, to) to clear
  std::uint64_t covered = 0;
  for (const auto& [from, to] : whole) {
    if (from > covered) gaps.emplace_back(covered, from);
    covered = std::max(covered, to);
  }
  if (covered < bs) gaps.emplace_back(covered, bs);
  // The cells of column `ci` for rows [first, end) encoded from their
  // values into its cells, the k-th as row `row0` + k of them (array
  // records into the array file, strings into string buckets). Gives the
  // bytes the largest value takes, near enough to size batches by.
  const auto encode_values = [&](std::size_t ci, std::uint64_t first, std::uint64_t end,
                                 std::uint64_t row0) -> Result<std::uint64_t, TableCreateError> {
    Column& col = cols[ci];
    TRY_ASSIGN(const std::span<const RecordValue> got, batches[ci](first, end));
    if (got.size() != end - first)
      return Err(TableCreateError::row_count_mismatch(col.desc->name, got.size(), end - first));
    records.clear();
    ColumnEncoder enc(desc, col, strings, records, records_length, big_endian);
    std::uint64_t largest = 0;
    for (std::uint64_t k = 0; k < got.size(); ++k) {
      TRY(enc.encode_one(row0 + k, got[k]));
      largest = std::max(largest, value_bytes(got[k]));
    }
    if (!records.empty()) {
      if (!array_file) return Err(internal("array records without an array file"));
      TRY(array_file->put(records));
      records_length += records.size();
    }
    if (nr_data + nr_index + strings.size() > kMaxBuckets)
      return Err(too_many_buckets(nr_data + nr_index + strings.size()));
    TRY(write_strings(false));
    return largest;
  };
  // The array records of column `ci` for rows [first, end), their
  // references appended to its cells: flat when its cells come so, else
  // encoded from values. Gives the bytes of the largest cell.
  const auto array_records = [&](std::size_t ci, std::uint64_t first,
                                 std::uint64_t end) -> Result<std::uint64_t, TableCreateError> {
    Column& col = cols[ci];
    const std::uint64_t n = end - first;
    if (flats[ci] && flat_form(col) == FlatForm::Records) {
      TRY_ASSIGN(const std::span<const std::byte> got, flats[ci](first, end));
      const std::uint64_t per_row = got.size() / std::max<std::uint64_t>(n, 1);
      if (got.size() != n * per_row || per_row != flat_cell_bytes(col))
        return Err(internal(fmt::format("{}.{}: {} bytes of cells for {} rows", desc.name,
                                        col.desc->name, got.size(), n)));
      TRY(put_records(col, array_record_head(*col.desc, big_endian), got, n, per_row));
      return per_row;
    }
    if (shapeds[ci]) {
      // Cells of one shape, each an array record of that shape.
      TRY_ASSIGN(const std::optional<ShapedBatch> shaped, shapeds[ci](first, end));
      if (shaped) {
        const std::uint64_t per_row = shaped->cells.size() / std::max<std::uint64_t>(n, 1);
        const auto elements = checked_product(shaped->shape);
        if (shaped->cells.size() != n * per_row || !elements ||
            per_row != *elements * raw_element(col.desc->data_type)->size)
          return Err(internal(fmt::format("{}.{}: {} bytes of cells for {} rows", desc.name,
                                          col.desc->name, shaped->cells.size(), n)));
        TRY(put_records(col, array_record_head(shaped->shape, big_endian), shaped->cells, n,
                        per_row));
        return per_row;
      }
    }
    return encode_values(ci, first, end, 0);
  };
  for (std::uint64_t b = 0; b < nr_data; b += buckets_per_piece) {
    const std::uint64_t nb = std::min(buckets_per_piece, nr_data - b);
    const std::uint64_t first = b * rpb;
    const std::uint64_t end = std::min((b + nb) * rpb, nrow);
    const std::span<std::byte> buckets = piece.take(nb * bs);
    for (std::uint64_t k = 0; k < nb; ++k) {
      std::byte* bucket = buckets.data() + k * bs;
      if (std::min((b + k + 1) * rpb, nrow) - (b + k) * rpb < rpb) {
        std::memset(bucket, 0, bs);
        continue;
      }
      for (const auto& [from, to] : gaps) std::memset(bucket + from, 0, to - from);
    }
    for (std::size_t ci = 0; ci < cols.size(); ++ci) {
      Column& col = cols[ci];
      std::span<const std::byte> from_cells;
      // Cells in the host's byte order (flat ones), put into the file's as
      // they are copied into the buckets.
      bool host_cells = false;
      // Whether the cells are to be encoded one by one from values.
      const bool encoded = col.raw.data() == nullptr && !col.uniform && col.fill_record.empty();
      if (encoded && col.form == Form::ArrayRecord) {
        // A bucket holds the references of thousands of rows, whose cells
        // each may be large: they are asked in batches of a few MiB, sized
        // by the largest cell met so far.
        col.cells.clear();
        for (std::uint64_t at = first; at < end;) {
          const std::uint64_t to = std::min(end, at + col.batch);
          TRY_ASSIGN(const std::uint64_t largest, array_records(ci, at, to));
          col.largest = std::max(col.largest, largest);
          col.batch = batch_rows(col.largest);
          at = to;
        }
        from_cells = col.cells;
      } else if (!col.fill_record.empty()) {
        const std::uint64_t n = end - first;
        const std::uint64_t size = col.fill_record.size();
        col.cells.resize(n * 8);
        for (std::uint64_t k = 0; k < n; ++k) {
          objstream::store<std::uint64_t>(col.cells.data() + 8 * k,
                                          ssm::kArrayFileHead + records_length + k * size, !big_endian);
          TRY(array_file->put(col.fill_record));
        }
        records_length += n * size;
        from_cells = col.cells;
      } else if (encoded && flats[ci] && flat_form(col) != FlatForm::None) {
        TRY_ASSIGN(const std::span<const std::byte> got, flats[ci](first, end));
        const std::uint64_t n = end - first;
        const std::uint64_t per_row = got.size() / std::max<std::uint64_t>(n, 1);
        if (got.size() != n * per_row || per_row != flat_cell_bytes(col))
          return Err(internal(fmt::format("{}.{}: {} bytes of cells for {} rows", desc.name,
                                          col.desc->name, got.size(), n)));
        switch (flat_form(col)) {
          case FlatForm::Bytes:
            from_cells = got;
            host_cells = true;
            break;
          case FlatForm::Bits:
            col.cells.assign((n * col.bits + 7) / 8, std::byte{0});
            pack_bits(got, col.cells.data());
            from_cells = col.cells;
            break;
          default:
            return Err(internal(fmt::format("{}.{}: array records taken as slot bytes",
                                            desc.name, col.desc->name)));
        }
      } else if (encoded) {
        // Values (long strings, arrays of strings) may take far more than
        // their slots: they too are asked a few MiB at a time.
        col.cells.clear();
        if (col.packed) col.cells.assign(((end - first) * col.bits + 7) / 8, std::byte{0});
        for (std::uint64_t at = first; at < end;) {
          const std::uint64_t to = std::min(end, at + col.batch);
          TRY_ASSIGN(const std::uint64_t largest, encode_values(ci, at, to, at - first));
          col.largest = std::max(col.largest, largest);
          col.batch = batch_rows(col.largest);
          at = to;
        }
        from_cells = col.cells;
      }
      for (std::uint64_t k = 0; k < nb; ++k) {
        const std::uint64_t bfirst = (b + k) * rpb;
        const std::uint64_t be = std::min(bfirst + rpb, nrow);
        std::byte* at = buckets.data() + k * bs + col.offset;
        if (col.uniform) {
          put_uniform(at, col, bfirst, be);
          continue;
        }
        std::uint64_t from, to;
        if (col.raw.data() != nullptr) {
          from = col.packed ? bfirst * col.bits / 8 : bfirst * col.bytes;
          to = col.packed ? (be * col.bits + 7) / 8 : be * col.bytes;
          if (to > col.raw.size()) return Err(internal("a run shorter than its rows"));
          std::memcpy(at, col.raw.data() + from, to - from);
          to_file_order({at, to - from}, col.desc->data_type, big_endian);
        } else {
          const std::uint64_t rf = bfirst - first, re = be - first;
          from = col.packed ? rf * col.bits / 8 : rf * col.bytes;
          to = col.packed ? (re * col.bits + 7) / 8 : re * col.bytes;
          if (to > from_cells.size()) return Err(internal("cells shorter than their rows"));
          if (to > from) std::memcpy(at, from_cells.data() + from, to - from);
          if (host_cells && to > from) to_file_order({at, to - from}, col.desc->data_type, big_endian);
        }
      }
    }
    TRY(data.put_or_skip(buckets));
  }
  for (Column& col : cols) col.cells = {};
  TRY(data.put(index.bytes));
  TRY(write_strings(true));
  const std::uint64_t nr_strings = strings.size();
  const std::uint64_t nr_buckets = nr_data + nr_index + nr_strings;
  if (nr_buckets > kMaxBuckets) return Err(too_many_buckets(nr_buckets));
  TRY(data.finish(ssm::kHeaderArea + bs * nr_buckets));
  TRY(data.write_at(0, ssm::encode_ssm_header(new_ssm_header(layout.bucket_size, nr_data, nr_index,
                                                             nr_strings, index.stream_length,
                                                             big_endian))));
  if (array_file) {
    TRY(array_file->finish(ssm::kArrayFileHead + records_length));
    TRY(array_file->write_at(0, new_array_file_head(ssm::kArrayFileHead + records_length, big_endian)));
  }

  columnset::StandardStMan blob;
  blob.name = std::string(dm_name);
  for (const Column& col : cols) blob.column_offsets.push_back(col.offset);
  blob.column_index.assign(cols.size(), 0);
  return blob;
}

Result<SsmLayout, TableCreateError> plan_ssm_layout(const tabledesc::TableDesc& desc,
                                                    std::span<const std::size_t> group) {
  if (group.size() > kMaxU32) return Err(too_many_columns(desc, group.size()));
  SsmLayout out;
  out.slots.resize(group.size());
  RowWidth width;
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (group[i] >= desc.columns.size())
      return Err(
          TableCreateError::io(fmt::format("{}: column {} is not in the description ({} columns)",
                                           desc.name, group[i], desc.columns.size())));
    TRY(plan_column(desc, desc.columns[group[i]], out.slots[i]));
    TRY(width.add(desc, out.slots[i]));
  }
  const Layout layout = place_slots(width, std::span(out.slots));
  out.bucket_size = layout.bucket_size;
  out.rows_per_bucket = layout.rows_per_bucket;
  return out;
}

ssm::SsmHeader new_ssm_header(std::uint32_t bucket_size, std::uint64_t nr_data,
                              std::uint64_t nr_index, std::uint64_t nr_strings,
                              std::uint64_t index_length, bool big_endian) {
  const std::uint64_t nr_buckets = nr_data + nr_index + nr_strings;
  ssm::SsmHeader h;
  h.version = ssm::kWrittenVersion;
  h.big_endian = big_endian;
  h.bucket_size = bucket_size;
  h.nr_buckets = static_cast<std::uint32_t>(nr_buckets);
  h.cache_size = kCacheSize;
  h.nr_free_buckets = 0;
  h.first_free_bucket = -1;
  h.nr_idx_buckets = static_cast<std::uint32_t>(nr_index);
  h.first_idx_bucket = nr_index == 0 ? -1 : static_cast<std::int32_t>(nr_data);
  // With one bucket both offset rules read from +8; 0 tells readers to do so
  // in every bucket of a chain.
  h.idx_bucket_offset = nr_index < 2 ? static_cast<std::int32_t>(ssm::kIndexBucketHead) : 0;
  h.last_string_bucket = nr_strings == 0 ? -1 : static_cast<std::int32_t>(nr_buckets - 1);
  h.index_length = static_cast<std::uint32_t>(index_length);
  h.nr_indices = 1;
  return h;
}

std::vector<std::byte> new_array_file_head(std::uint64_t length, bool big_endian) {
  Bytes head(ssm::kArrayFileHead);
  objstream::store<std::uint32_t>(head.data(), 0, !big_endian);
  objstream::store<std::uint64_t>(head.data() + 4, length, !big_endian);
  return head;
}

}  // namespace tessaryl::table
