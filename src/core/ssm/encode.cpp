/*
 * Builds the byte streams of a StandardStMan file: the header, the row index, scalar and record
 * cells, and array data. The index functions all end in write_index; their bucket variants reserve
 * extra room first, then let spread_into_buckets rearrange the finished stream in place. Both
 * array encoders append their elements through append_array_data, one of them behind a shape. Data
 * follows the requested byte order, but the links between index buckets are big-endian throughout.
 * No state is kept between calls.
 */
#include "core/ssm/encode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <complex>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/base/huge_pages.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/objstream/writer.hpp"
#include "core/record/stream.hpp"
#include "core/ssm/column_layout.hpp"

namespace tessaryl::ssm {

using record::ArrayData;
using record::DataType;
using record::RecordValue;

namespace {

// Declared as arrays, not pointers, so that sizeof gives the text length plus its terminating
// zero, which kIndexFixedBytes subtracts again.
constexpr char kMapType[] = "SimpleOrderedMap";
constexpr char kBlockType[] = "Block";

// Object heads of the index stream, for reserving: magic, the "SSMIndex"
// head and three words, the map with its three words, two "Block" heads with
// their counts.
constexpr std::size_t kIndexFixedBytes = 4 + (12 + sizeof(kIndexType) - 1) + 12 +
                                         (12 + sizeof(kMapType) - 1) + 12 +
                                         2 * (12 + sizeof(kBlockType) - 1 + 4);

// Writes one "SSMIndex" object: n entries, last_row(i) and bucket(i) give the
// entries. Version 2 writes last rows as uint64.
template <class LastRow, class Bucket>
ByteVec write_index(bool little_endian, std::uint32_t version, std::uint32_t rows_per_bucket,
                  std::uint32_t ncolumns, std::size_t n_rows, LastRow last_row,
                  std::size_t n_buckets, Bucket bucket, std::size_t capacity = 0) {
  // Serves the reservation only; the width actually written is chosen at the first block below,
  // and the two must agree for the reservation to fit.
  const std::size_t row_width = version >= 2 ? 8 : 4;
  ByteVec buf;
  // Callers that spread the stream into buckets pass a larger capacity, so that their later resize
  // needs no second allocation and copy.
  buf.reserve(std::max(capacity, kIndexFixedBytes + n_rows * row_width + n_buckets * 4));
  // An index of millions of entries is megabytes of fresh memory.
  advise_huge(buf.data(), buf.capacity());
  objstream::Writer w(std::move(buf), little_endian);
  w.put_magic();
  // The version in this head tells a reader how wide the last rows are, so it has to match the
  // branch taken at the first block.
  w.put_object_start(kIndexType, version);
  w.put_u32(static_cast<std::uint32_t>(n_rows));  // nr_used
  w.put_u32(rows_per_bucket);
  w.put_u32(ncolumns);

  w.put_object_start(kMapType, 1);  // the free-space map, always empty
  w.put_i32(0);
  w.put_u32(0);
  w.put_u32(1);
  w.put_object_end();

  w.put_object_start(kBlockType, 1);
  w.put_u32(static_cast<std::uint32_t>(n_rows));
  if (version >= 2)
    w.put_nums<std::uint64_t>(n_rows, [&](std::size_t i) { return std::uint64_t{last_row(i)}; });
  else
    w.put_nums<std::uint32_t>(
        n_rows, [&](std::size_t i) { return static_cast<std::uint32_t>(last_row(i)); });
  w.put_object_end();

  // Runs parallel to the block above: entry i is the bucket that holds the rows up to last row i.
  // Bucket numbers stay 32 bits wide in both versions.
  w.put_object_start(kBlockType, 1);
  w.put_u32(static_cast<std::uint32_t>(n_buckets));
  w.put_nums<std::uint32_t>(n_buckets, [&](std::size_t i) { return std::uint32_t{bucket(i)}; });
  w.put_object_end();

  // Closes the index object itself. The map and both blocks are nested in it, so this has to come
  // after their ends.
  w.put_object_end();
  return std::move(w).take();
}

constexpr bool kNativeLittle = std::endian::native == std::endian::little;

// Appends n values of type T (a number or a float pair's part) in the
// requested order with one resize.
template <class T>
void append_numbers(ByteVec& out, const T* values, std::size_t n, bool big_endian) {
  // The old size is noted as an offset, and the pointer is taken only after the resize, which may
  // move the buffer.
  const std::size_t at = out.size();
  out.resize(at + n * sizeof(T));
  std::byte* p = out.data() + at;
  // True when the requested order is the machine's own. The values then need no conversion and are
  // copied in one piece.
  if (!big_endian == kNativeLittle) {
    if (n != 0) std::memcpy(p, values, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i)
      objstream::store<T>(p + i * sizeof(T), values[i], !big_endian);
  }
}

// Picks out complex element types, which std::is_arithmetic does not cover; without this test
// append_array_data would pass over them and write nothing.
template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

void append_array_data(ByteVec& out, bool big_endian, const ArrayData& data) {
  std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        // std::vector<bool> offers no contiguous storage to copy from, so the bits are set one by
        // one, least significant first. Ten elements take 2 bytes, and element 9 is bit 1 of the
        // second.
        if constexpr (std::is_same_v<T, bool>) {
          const std::size_t at = out.size();
          out.resize(at + (v.size() + 7) / 8);
          std::byte* p = out.data() + at;
          for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i]) p[i / 8] |= static_cast<std::byte>(1u << (i % 8));
        } else if constexpr (IsComplex<T>::value) {
          // std::complex<F> is laid out as F[2] (real, imaginary).
          using F = typename T::value_type;
          // Passing the parts as 2 * size separate numbers makes any byte swap work on each part,
          // leaving real before imaginary.
          append_numbers(out, reinterpret_cast<const F*>(v.data()), 2 * v.size(), big_endian);
        } else if constexpr (std::is_arithmetic_v<T>) {
          // String elements match none of the branches and append nothing, which is why the public
          // encoders turn them away beforehand.
          append_numbers(out, v.data(), v.size(), big_endian);
        }
      },
      data.items);
}

// Gives the size append_array_data will add, so that callers can reserve once. It has to follow
// the same packing: Bool rounds up to whole bytes, and strings count 0.
std::size_t array_data_bytes(const ArrayData& data) {
  switch (data.kind()) {
    case record::ArrayKind::Bool:
      return (data.size() + 7) / 8;
    case record::ArrayKind::String:
      return 0;
    default:
      return std::visit(
          [](const auto& v) {
            return v.size() * sizeof(typename std::decay_t<decltype(v)>::value_type);
          },
          data.items);
  }
}

// Lists the element types encode_array_record accepts. A new type has to be added here before it
// can be written.
bool numeric_element_type(DataType t) {
  switch (t) {
    case DataType::Bool:
    case DataType::Char:
    case DataType::UChar:
    case DataType::Short:
    case DataType::UShort:
    case DataType::Int:
    case DataType::UInt:
    case DataType::Int64:
    case DataType::Float:
    case DataType::Double:
    case DataType::Complex:
    case DataType::DComplex:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The fields carry no names in the stream, so their order and signedness are the format itself and
// must match what a reader expects.
ByteVec encode_ssm_header(const SsmHeader& h) {
  ByteVec buf;
  buf.reserve(80);
  objstream::Writer w(std::move(buf), !h.big_endian);
  w.put_magic();
  w.put_object_start(kHeaderType, h.version);
  // The byte-order flag exists only from version 3 on; writing it in an older header would shift
  // every later field by a byte.
  if (h.version > 2) w.put_u8(h.big_endian ? 1 : 0);
  w.put_u32(h.bucket_size);
  w.put_u32(h.nr_buckets);
  w.put_u32(h.cache_size);
  w.put_u32(h.nr_free_buckets);
  w.put_i32(h.first_free_bucket);
  w.put_u32(h.nr_idx_buckets);
  w.put_i32(h.first_idx_bucket);
  w.put_i32(h.idx_bucket_offset);
  w.put_i32(h.last_string_bucket);
  w.put_u32(h.index_length);
  w.put_u32(h.nr_indices);
  w.put_object_end();
  return std::move(w).take();
}

namespace {

// The index of encode_ssm_index in a buffer of at least `capacity` bytes.
ByteVec index_of(bool big_endian, std::uint32_t rows_per_bucket, std::uint32_t ncolumns,
                 std::span<const std::uint64_t> last_rows,
                 std::span<const std::uint32_t> bucket_numbers, std::size_t capacity = 0) {
  // Looks only at the final entry, which relies on last rows being in ascending order. A last row
  // of 4294967295 still fits version 1, while 4294967296 needs version 2; an empty index is
  // version 1.
  const std::uint32_t version =
      !last_rows.empty() && last_rows.back() >= (std::uint64_t{1} << 32) ? 2 : 1;
  return write_index(
      !big_endian, version, rows_per_bucket, ncolumns, last_rows.size(),
      [&](std::size_t i) { return last_rows[i]; }, bucket_numbers.size(),
      [&](std::size_t i) { return bucket_numbers[i]; }, capacity);
}

// The index of build_index_stream in a buffer of at least `capacity` bytes.
ByteVec regular_index(std::uint64_t nrow, std::uint32_t rows_per_bucket, std::uint32_t ncolumns,
                      std::size_t capacity = 0, bool big_endian = false) {
  // Rounds up without adding to nrow first, which could overflow. Ten rows at 4 per bucket give 3
  // entries with last rows 3, 7 and 9, the min cutting the final one short. rows_per_bucket must
  // not be 0.
  const std::uint64_t n = nrow / rows_per_bucket + (nrow % rows_per_bucket != 0 ? 1 : 0);
  return write_index(
      !big_endian, 1, rows_per_bucket, ncolumns, n,
      [&](std::size_t i) { return std::min<std::uint64_t>(nrow, (i + 1) * rows_per_bucket) - 1; },
      n, [](std::size_t i) { return static_cast<std::uint32_t>(i); }, capacity);
}

// Bytes to reserve for an index stream of n entries laid out in buckets of
// bucket_size: no less than the stream (last rows of up to 8 bytes), in
// whole buckets.
std::size_t bucket_capacity(std::uint64_t n, std::uint32_t bucket_size) {
  // bucket_size has to be larger than the head, or the division below has no valid divisor.
  const std::uint64_t chunk = bucket_size - kIndexBucketHead;
  // An entry costs at most 12 bytes: 8 for its last row and 4 for its bucket number.
  const std::uint64_t most = kIndexFixedBytes + 12 * n;
  return static_cast<std::size_t>((most + chunk - 1) / chunk * bucket_size);
}

// Moves the stream at the start of `out` to its index buckets: chunks of
// bucket_size - 8 bytes, each behind its bucket's head words, from the last
// one down (each lies at or after its place in the stream), so that no copy
// of the whole stream is made. Links are first + j + 1 (-1 in the last).
IndexBuckets spread_into_buckets(ByteVec out, std::uint32_t bucket_size, std::uint64_t first) {
  // With bucket_size 128 a chunk is 120 bytes, so a stream of 300 bytes needs 3 buckets. Bytes 240
  // to 299 move to 264, then 120 to 239 to 136, then 0 to 119 to 8.
  const std::uint64_t chunk = bucket_size - kIndexBucketHead;
  const std::uint64_t length = out.size();
  const std::uint64_t k = (length + chunk - 1) / chunk;
  out.resize(k * bucket_size);
  // Going down matters: a bucket written here lies above every chunk still to be moved, whereas
  // going up would overwrite stream bytes not yet read.
  for (std::uint64_t j = k; j-- > 0;) {
    std::byte* base = out.data() + j * bucket_size;
    const std::uint64_t from = j * chunk;
    const std::uint64_t len = std::min(chunk, length - from);
    // Source and target may overlap, in the first bucket by all but 8 bytes, so memcpy would not
    // do.
    std::memmove(base + kIndexBucketHead, out.data() + from, len);
    // Only the last chunk can be shorter than its bucket. Its tail is cleared because stream bytes
    // from before the move may still lie there.
    std::fill(base + kIndexBucketHead + len, base + bucket_size, std::byte{0});
    // The head goes in after the move, since its 8 bytes can lie on top of this chunk's old place.
    set_index_link(base, j + 1 < k ? static_cast<std::int32_t>(first + j + 1) : -1);
  }
  // The stream length is returned as well, as the buffer's size now includes heads and padding.
  return {std::move(out), length};
}

}  // namespace

// Fills both head words with the same link, big-endian whatever order the index stream uses. The
// bucket must have at least 8 writable bytes.
void set_index_link(std::byte* bucket, std::int32_t next) {
  objstream::store<std::int32_t>(bucket, next, false);
  objstream::store<std::int32_t>(bucket + 4, next, false);
}

ByteVec encode_ssm_index(bool big_endian, std::uint32_t rows_per_bucket, std::uint32_t ncolumns,
                       std::span<const std::uint64_t> last_rows,
                       std::span<const std::uint32_t> bucket_numbers) {
  return index_of(big_endian, rows_per_bucket, ncolumns, last_rows, bucket_numbers);
}

ByteVec build_index_stream(std::uint64_t nrow, std::uint32_t rows_per_bucket,
                         std::uint32_t ncolumns) {
  return regular_index(nrow, rows_per_bucket, ncolumns);
}

IndexBuckets build_index_buckets(std::uint64_t nrow, std::uint32_t rows_per_bucket,
                                 std::uint32_t ncolumns, std::uint32_t bucket_size,
                                 std::uint64_t first, bool big_endian) {
  // The same entry count as in regular_index, needed beforehand to size the buffer.
  const std::uint64_t n = nrow / rows_per_bucket + (nrow % rows_per_bucket != 0 ? 1 : 0);
  return spread_into_buckets(
      regular_index(nrow, rows_per_bucket, ncolumns, bucket_capacity(n, bucket_size), big_endian),
      bucket_size, first);
}

IndexBuckets encode_ssm_index_buckets(bool big_endian, std::uint32_t rows_per_bucket,
                                      std::uint32_t ncolumns,
                                      std::span<const std::uint64_t> last_rows,
                                      std::span<const std::uint32_t> bucket_numbers,
                                      std::uint32_t bucket_size) {
  // The two lists are sized separately, so the longer one is used to keep the reservation large
  // enough for both.
  const std::size_t n = std::max(last_rows.size(), bucket_numbers.size());
  return spread_into_buckets(index_of(big_endian, rows_per_bucket, ncolumns, last_rows,
                                      bucket_numbers, bucket_capacity(n, bucket_size)),
                             bucket_size, 0);
}

Result<ByteVec, SsmError> encode_scalar_cell(bool big_endian, std::int32_t maxlen, DataType type,
                                           const RecordValue& value) {
  if (type == DataType::String) {
    const std::string* s = value.string();
    if (!s) {
      return Err(SsmError(record::RecordError::msg(fmt::format(
          "cannot write a {} value as String", record::value_kind_name(value.kind())))));
    }
    if (maxlen > 0) {
      ByteVec cell(static_cast<std::size_t>(maxlen));
      // Text longer than maxlen is cut to its first maxlen bytes: with maxlen 4, "abcdef" is
      // stored as "abcd".
      std::memcpy(cell.data(), s->data(), std::min(cell.size(), s->size()));
      return cell;
    }
    // Longer text does not fit beside its length, so the error hands the size back to the caller.
    // Bucket 0 is only a filler there.
    if (s->size() > kInlineStringMax)
      return Err(SsmError::string_in_buckets(0, static_cast<std::int64_t>(s->size())));
    ByteVec cell(kStringCellBytes);
    std::memcpy(cell.data(), s->data(), s->size());
    // The length goes to byte 8, where decode_scalar reads its third word. For "abc" the text
    // fills bytes 0 to 2 and this word is 3.
    objstream::store<std::uint32_t>(cell.data() + 8, static_cast<std::uint32_t>(s->size()),
                                    !big_endian);
    return cell;
  }

  const std::size_t width = scalar_width(type);
  // Types without a fixed width give an empty cell, not an error.
  if (width == 0) return ByteVec{};
  ByteVec buf;
  buf.reserve(width);
  objstream::Writer w(std::move(buf), !big_endian);
  TRY(record::write_scalar_value(w, type, value));
  ByteVec cell = std::move(w).take();
  cell.resize(width);  // write_scalar_value writes exactly the width
  return cell;
}

Result<ByteVec, SsmError> encode_record_cell(bool big_endian, const record::TableRecord& rec) {
  objstream::Writer w(!big_endian);
  // The magic opens a stream and is written once, ahead of the record.
  w.put_magic();
  TRY(record::write_table_record(w, rec));
  return std::move(w).take();
}

Result<ByteVec, SsmError> encode_array_data(bool big_endian, const ArrayData& data) {
  if (data.kind() == record::ArrayKind::String)
    return Err(SsmError::unsupported_elements(DataType(DataType::String).name()));
  ByteVec out;
  out.reserve(array_data_bytes(data));
  append_array_data(out, big_endian, data);
  return out;
}

Result<ByteVec, SsmError> encode_array_record(bool big_endian, DataType element_type,
                                            const record::ArrayValue& array) {
  // element_type is used for this check alone; the width of the stored elements follows from the
  // kind of array.data.
  if (!numeric_element_type(element_type))
    return Err(SsmError::unsupported_elements(element_type.name()));
  if (array.data.kind() == record::ArrayKind::String)
    return Err(SsmError::unsupported_elements(DataType(DataType::String).name()));
  const auto& shape = array.shape;
  ByteVec out;
  out.reserve(4 + 4 * shape.size() + array_data_bytes(array.data));
  out.resize(4 + 4 * shape.size());
  objstream::store<std::uint32_t>(out.data(), static_cast<std::uint32_t>(shape.size()),
                                  !big_endian);
  // Extents are written fastest axis first, the reverse of the value's shape. An Int array of
  // shape {2, 3} stores 2, then 3, then 2, and 24 bytes of elements, 36 bytes in all.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    objstream::store<std::uint32_t>(out.data() + 4 + 4 * i, shape[shape.size() - 1 - i],
                                    !big_endian);
  }
  append_array_data(out, big_endian, array.data);
  return out;
}

}  // namespace tessaryl::ssm
