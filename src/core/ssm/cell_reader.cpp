/*
 * Turns stored cells of one table column into RecordValues, one row at a time or for a range of
 * rows. A row is first resolved to a bucket run through the column's index; the run and the
 * column's offset then locate the cell's bytes, which are decoded as array, record or scalar by
 * the column description. Ranges of fixed-width scalars skip that per-cell path and are copied in
 * bulk before conversion. Long strings, records and arrays held elsewhere are followed from the
 * cell through the file object. Errors from any step end the read, and values gathered so far are
 * dropped.
 */
#include "core/ssm/cell_reader.hpp"

#include <algorithm>
#include <cstring>

#include "core/objstream/byte_order.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/decode.hpp"

namespace tessaryl::ssm {

using record::ArrayKind;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;

namespace {


// Reads n values of T lying back to back in `raw`. REQUIRES: `raw` holds at least n * sizeof(T)
// bytes, already in the machine's byte order, as nothing is swapped or checked here.
template <class T>
std::vector<RecordValue> values_from(std::span<const std::byte> raw, std::uint64_t n) {
  std::vector<RecordValue> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    T v;
    // Copied rather than read through a cast pointer, because a byte buffer gives no promise of
    // holding T objects.
    std::memcpy(&v, raw.data() + i * sizeof(T), sizeof(T));
    out.emplace_back(v);
  }
  return out;
}

}  // namespace

// The value for a cell without an array: no dimensions and no elements, but still typed by the
// column. Char shares UChar's kind; Double, and any type not listed, keeps the initial Double.
ArrayValue empty_array_of(DataType element_type) {
  ArrayKind k = ArrayKind::Double;
  switch (element_type) {
    case DataType::Bool: k = ArrayKind::Bool; break;
    case DataType::Char:
    case DataType::UChar: k = ArrayKind::UChar; break;
    case DataType::Short: k = ArrayKind::Short; break;
    case DataType::UShort: k = ArrayKind::UShort; break;
    case DataType::Int: k = ArrayKind::Int; break;
    case DataType::UInt: k = ArrayKind::UInt; break;
    case DataType::Int64: k = ArrayKind::Int64; break;
    case DataType::Float: k = ArrayKind::Float; break;
    case DataType::Complex: k = ArrayKind::Complex; break;
    case DataType::DComplex: k = ArrayKind::DComplex; break;
    case DataType::String: k = ArrayKind::String; break;
    default: break;
  }
  return ArrayValue{{}, record::ArrayData::empty(k)};
}

// Keeps pointers to `file`, `blob` and `desc`, so all three must outlive the reader. REQUIRES:
// `column` is inside both column lists of `blob`, which are indexed unchecked here; make() tests
// that first.
SsmColumnReader::SsmColumnReader(const StandardStManFile& file,
                                 const columnset::StandardStMan& blob, std::uint32_t column,
                                 const tabledesc::ColumnDesc& desc)
    : file_(&file),
      blob_(&blob),
      desc_(&desc),
      column_(column),
      index_nr_(blob.column_index[column]),
      offset_(blob.column_offsets[column]) {
  // Settled once per column, so that read_array() need not repeat the layout test for each cell.
  direct_inline_ = desc.kind.is_array() && is_direct_array(desc) &&
                   file.direct_cells_inline(blob, column, desc);
}

Result<SsmColumnReader, SsmError> SsmColumnReader::make(const StandardStManFile& file,
                                                        const columnset::StandardStMan& blob,
                                                        std::uint32_t column,
                                                        const tabledesc::ColumnDesc& desc) {
  if (column >= blob.column_index.size())
    return Err(SsmError::index_not_found(column, blob.column_index.size()));
  // The two lists are separate vectors and may differ in length, so passing the first check does
  // not cover this one.
  if (column >= blob.column_offsets.size())
    return Err(SsmError::index_not_found(column, blob.column_offsets.size()));
  return SsmColumnReader(file, blob, column, desc);
}

// Searches the index on every call; read_cells() does so once for a whole range.
Result<RecordValue, SsmError> SsmColumnReader::read_cell(std::uint64_t row) const {
  TRY_ASSIGN(BucketRun run, file_->bucket_run(index_nr_, row));
  return read_in_run(run, row);
}

Result<std::vector<RecordValue>, SsmError> SsmColumnReader::read_cells(std::uint64_t first_row,
                                                                     std::uint64_t count) const {
  const tabledesc::ColumnDesc& col = *desc_;
  // A run width of 0 marks a type that cannot be copied in bulk; such columns are read cell by
  // cell below.
  if (!col.kind.is_array() && !col.kind.is_record() && col.data_type != DataType::String &&
      scalar_run_width(col.data_type) != 0)
    return read_fixed_scalars(first_row, count);

  std::vector<RecordValue> out;
  // Reserves room for at most 1,048,576 values up front, so a huge `count` costs no memory before
  // the index confirms its rows; the vector still grows beyond that if needed.
  out.reserve(std::min<std::uint64_t>(count, 1u << 20));
  std::uint64_t row = first_row;
  BucketRun run;
  while (out.size() < count) {
    // One search for the first run, then entry after entry.
    if (out.empty()) {
      TRY_ASSIGN(run, file_->bucket_run(index_nr_, row));
    } else {
      TRY_ASSIGN(run, file_->next_run(index_nr_, run));
    }
    // `row` carries on from one run to the next, and last_row is inclusive. With runs ending at
    // rows 9 and 19, first_row 8 and count 5, the first run gives rows 8 and 9 and the second 10
    // to 12.
    for (; row <= run.last_row && out.size() < count; ++row) {
      TRY_ASSIGN(RecordValue v, read_in_run(run, row));
      out.push_back(std::move(v));
    }
  }
  return out;
}

Result<std::vector<RecordValue>, SsmError> SsmColumnReader::read_fixed_scalars(
    std::uint64_t first_row, std::uint64_t count) const {
  const DataType type = desc_->data_type;
  const std::uint32_t width = scalar_run_width(type);
  // Each cell needs at least a bit of the file: no more cells than that are
  // allocated. The copy fails at the first row the index does not cover,
  // which normally comes first.
  const std::uint64_t cap = file_->data().size() * 8;
  std::vector<std::byte> raw(std::min(count, cap) * width);
  TRY(file_->copy_scalar_cells(*blob_, column_, type, first_row, raw));
  // Reached only if the copy of `cap` cells succeeded. For a 1000-byte file cap is 8000, so a
  // count of 10000 fails naming first_row + 8000. Without this return, values_from() would read
  // `count` values from a buffer sized for fewer.
  if (count > cap) return Err(SsmError::row_not_covered(first_row + cap));
  switch (type) {
    case DataType::Bool: {
      std::vector<RecordValue> out;
      out.reserve(count);
      // The bulk copy gives each Bool a whole byte, unlike the packed bits that read_scalar()
      // meets, so `raw` has exactly `count` bytes here.
      for (std::byte b : raw) out.emplace_back(b != std::byte{0});
      return out;
    }
    case DataType::Char:
    case DataType::UChar: return values_from<std::uint8_t>(raw, count);
    case DataType::Short: return values_from<std::int16_t>(raw, count);
    case DataType::UShort: return values_from<std::uint16_t>(raw, count);
    case DataType::Int: return values_from<std::int32_t>(raw, count);
    case DataType::UInt: return values_from<std::uint32_t>(raw, count);
    case DataType::Int64: return values_from<std::int64_t>(raw, count);
    case DataType::Float: return values_from<float>(raw, count);
    case DataType::Double: return values_from<double>(raw, count);
    case DataType::Complex: return values_from<record::Complex>(raw, count);
    case DataType::DComplex: return values_from<record::DComplex>(raw, count);
    default: return Err(SsmError::not_supported(type.name()));
  }
}

// REQUIRES: `run` covers `row`; both callers obtain it from the index for that row.
Result<RecordValue, SsmError> SsmColumnReader::read_in_run(const BucketRun& run,
                                                           std::uint64_t row) const {
  if (desc_->kind.is_array()) return read_array(run, row);
  if (desc_->kind.is_record()) {
    TRY_ASSIGN(CellBytes cell, file_->run_bytes(run, offset_, row, 1, kStringCellBytes));
    TRY_ASSIGN(record::TableRecord rec, file_->read_record_cell(cell.bytes));
    return RecordValue(std::move(rec));
  }
  return read_scalar(run, row);
}

Result<RecordValue, SsmError> SsmColumnReader::read_scalar(const BucketRun& run,
                                                           std::uint64_t row) const {
  const tabledesc::ColumnDesc& col = *desc_;
  const std::uint32_t width = scalar_cell_bytes(col.data_type, col.maxlen);
  TRY_ASSIGN(CellBytes cell, file_->run_bytes(run, offset_, row, 1, width));
  // Bools are packed, so the cell starts at a bit inside its first byte. With first_bit 3, byte
  // 0x28 shifted right by 3 is 5, whose lowest bit is 1: true.
  if (col.data_type == DataType::Bool)
    return RecordValue(((static_cast<unsigned>(cell.bytes[0]) >> cell.first_bit) & 1) != 0);
  // Only strings without a maximum length can lie outside the cell. Those longer than
  // kInlineStringMax are fetched through the reference; shorter ones fall through to
  // decode_scalar() with the cell's own bytes.
  if (col.data_type == DataType::String && col.maxlen <= 0) {
    TRY_ASSIGN(StringRef ref, string_ref(cell.bytes, file_->big_endian()));
    if (ref.length > static_cast<std::int32_t>(kInlineStringMax)) {
      TRY_ASSIGN(std::string s, file_->read_long_string(ref.bucket, ref.offset, ref.length));
      return RecordValue(std::move(s));
    }
  }
  return decode_scalar(cell.bytes, col, file_->big_endian());
}

// Handles three storage forms: elements inside the bucket, a string reference, or an 8-byte
// reference to an array record.
Result<RecordValue, SsmError> SsmColumnReader::read_array(const BucketRun& run,
                                                          std::uint64_t row) const {
  const tabledesc::ColumnDesc& col = *desc_;
  const bool be = file_->big_endian();
  if (direct_inline_) {
    const std::uint64_t nelem = *direct_nelem(col);
    std::vector<std::uint32_t> shape;
    // The description lists dimensions in the opposite order to ArrayValue, so {4, 3} there
    // becomes {3, 4} here.
    for (auto it = col.shape->rbegin(); it != col.shape->rend(); ++it)
      shape.push_back(static_cast<std::uint32_t>(*it));
    if (col.data_type == DataType::Bool) {
      // Bool elements are addressed in bits, since nelem need not fill whole bytes and the cell
      // may start in the middle of one.
      TRY_ASSIGN(CellBytes cell, file_->cell_bits(index_nr_, offset_, row, nelem));
      TRY_ASSIGN(std::vector<bool> bits, read_array_cell(cell.bytes, cell.first_bit, nelem));
      return RecordValue(ArrayValue{std::move(shape), record::ArrayData(std::move(bits))});
    }
    const std::uint64_t bytes = direct_cell_bits(col) / 8;
    // An element size of zero, or one larger than the whole file, is refused before any bytes are
    // asked for.
    if (bytes == 0 || bytes > file_->data().size())
      return Err(SsmError::cell_outside_bucket(offset_, bytes, run.bucket));
    TRY_ASSIGN(CellBytes cell,
               file_->run_bytes(run, offset_, row, 1, static_cast<std::uint32_t>(bytes)));
    return decode_array_elements(be, col.data_type, std::move(shape), nelem, cell.bytes);
  }
  if (col.data_type == DataType::String) {
    // A String array cell is a 12-byte string reference, so its column's
    // cells lie 12 bytes apart; bucket and offset both 0, or length 0, is a
    // cell without array.
    TRY_ASSIGN(CellBytes cell, file_->run_bytes(run, offset_, row, 1, kStringCellBytes));
    TRY_ASSIGN(StringRef sref, string_ref(cell.bytes, be));
    // With a fixed shape the dimensions come from the column description; otherwise only the
    // reference is passed on.
    if (fixed_string_array_nelem(col)) {
      TRY_ASSIGN(ArrayValue a, file_->read_fixed_string_array_cell(sref.bucket, sref.offset,
                                                                   sref.length, *col.shape));
      return RecordValue(std::move(a));
    }
    TRY_ASSIGN(ArrayValue a, file_->read_string_array_cell(sref.bucket, sref.offset, sref.length));
    return RecordValue(std::move(a));
  }
  TRY_ASSIGN(CellBytes ref_cell, file_->run_bytes(run, offset_, row, 1, 8));
  const std::int64_t ref = objstream::load<std::int64_t>(ref_cell.bytes.data(), !be);
  // 0 means the cell has no array. It cannot be confused with a record's offset, as records start
  // at 16, behind the index file's head.
  if (ref == 0) return RecordValue(empty_array_of(col.data_type));
  TRY_ASSIGN(ArrayRegion region, file_->array_cell_region(*blob_, column_, col, row));
  // A region without dimensions has no elements, whereas a bare product would start at 1 and give
  // one. A shape of {3, 4} gives 12.
  std::uint64_t nelem = region.shape.empty() ? 0 : 1;
  for (std::uint32_t e : region.shape) nelem *= e;  // bounded by the region's check
  return decode_array_elements(be, col.data_type, std::move(region.shape), nelem,
                               region.elements);
}

}  // namespace tessaryl::ssm
