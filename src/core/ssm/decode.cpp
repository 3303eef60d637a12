/*
 * Turns stored cell bytes into scalar, string and array values in native byte order. Scalars go
 * through an object-stream reader, while numeric arrays and scalar runs share one copy routine
 * that swaps bytes in units chosen by swap_unit. String arrays are parsed by StringContent, whose
 * position argument tells the caller how much of the content was consumed; the fixed-shape decoder
 * relies on that to tell two layouts apart. Nothing is kept between calls.
 */
#include "core/ssm/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <complex>
#include <cstring>
#include <limits>

#include "core/base/checked.hpp"
#include "core/base/utf8.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/record/stream.hpp"
#include "core/objstream/reader.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/ssm_format.hpp"

namespace tessaryl::ssm {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;

namespace {

using Bytes = std::span<const std::byte>;

// True when exactly one of the file and the machine is big-endian.
bool needs_swap(bool big_endian) { return big_endian != (std::endian::native == std::endian::big); }


// Copies nbytes from src to dst, swapping the bytes of every number of
// `unit` bytes when `swap`.
void copy_swapped(const std::byte* src, std::byte* dst, std::size_t nbytes, std::uint32_t unit,
                  bool swap) {
  if (swap) return objstream::copy_swapped(src, dst, nbytes, unit);
  // An empty span may carry a null pointer, which memcpy must not be given even for a length of 0.
  if (nbytes != 0) std::memcpy(dst, src, nbytes);
}

// Width of one number inside a value of `type` (a part of a complex pair).
std::uint32_t swap_unit(DataType type) {
  // A complex value is swapped as two numbers. Reversing all 8 bytes of a Complex at once would
  // also exchange its real and imaginary parts.
  switch (type) {
    case DataType::Complex:
      return 4;
    case DataType::DComplex:
      return 8;
    default:
      return scalar_run_width(type);
  }
}

// Every whole value of T in `region`, in native order.
template <class T>
ArrayData load_values(Bytes region, DataType type, bool big_endian) {
  // The count comes from the region alone, and the division drops a partial value at the end.
  // decode_array_elements therefore rejects uneven regions before it calls this for types wider
  // than a byte.
  std::vector<T> out(region.size() / sizeof(T));
  copy_swapped(region.data(), reinterpret_cast<std::byte*>(out.data()), out.size() * sizeof(T),
               swap_unit(type), needs_swap(big_endian));
  return ArrayData(std::move(out));
}

// Does no bounds check, so callers first make sure that first_bit + n bits are present. Bit 10,
// for example, is read from byte 1 after a shift by 2.
std::vector<bool> expand_bits(Bytes bytes, std::uint64_t first_bit, std::uint64_t n) {
  std::vector<bool> out(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t b = first_bit + i;
    out[i] = ((static_cast<unsigned>(bytes[b / 8]) >> (b % 8)) & 1) != 0;
  }
  return out;
}

std::string text_of(Bytes b) { return utf8_lossy(b); }

}  // namespace

std::string utf8_lossy(Bytes bytes) {
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<RecordValue, SsmError> decode_scalar(Bytes cell, const tabledesc::ColumnDesc& col,
                                            bool big_endian) {
  // The reader's flag means little-endian, hence the negation.
  objstream::Reader r(cell, !big_endian);
  // Bool has a width of 1 here and takes this path too; only String and types without a fixed
  // width reach the switch below.
  if (scalar_width(col.data_type) != 0) {
    // Fixed-width scalars: the same encoding as scalars in the object stream.
    auto v = record::read_scalar_value(r, col.data_type);
    if (!v) {
      // A stream failure is unwrapped, so that callers see the same kind of error as from the
      // direct reads of the string branch; other record errors are passed on whole.
      if (v.error().kind() == record::RecordError::Kind::ObjectStream)
        return Err(SsmError(v.error().stream_error()));
      return Err(SsmError(std::move(v).error()));
    }
    return std::move(v).value();
  }
  switch (col.data_type) {
    case DataType::String: {
      if (col.maxlen > 0) {
        // Text shorter than maxlen ends at its first zero byte. Without one, find returns the end
        // and the whole cell is the text.
        const auto end = std::find(cell.begin(), cell.end(), std::byte{0});
        return RecordValue(text_of(cell.first(static_cast<std::size_t>(end - cell.begin()))));
      }
      // The 12 bytes have two readings. Long strings hold a bucket number, an offset and a length,
      // while short ones hold their text in the first 8 bytes, so `bucket` means something only
      // once the length is known to be too large for inline text.
      TRY_ASSIGN(std::int32_t bucket, r.read_i32());
      TRY(r.skip(4));
      TRY_ASSIGN(std::int32_t len, r.read_i32());
      if (len > static_cast<std::int32_t>(kInlineStringMax))
        return Err(SsmError::string_in_buckets(bucket, len));
      // A negative length reads as an empty string. The three reads above have already proved that
      // the cell has 12 bytes, so taking up to 8 of them stays inside it.
      return RecordValue(text_of(cell.first(static_cast<std::size_t>(std::max(len, 0)))));
    }
    default:
      return Err(SsmError::not_supported(fmt::format("{} ({})", col.data_type.name(), col.name)));
  }
}

Result<RecordValue, SsmError> decode_array_elements(bool big_endian, DataType element_type,
                                                    std::vector<std::uint32_t> shape,
                                                    std::uint64_t nelem, Bytes region) {
  ArrayValue a;
  a.shape = std::move(shape);
  switch (element_type) {
    case DataType::Bool: {
      // Spare bits beyond nelem are accepted, as the last byte is usually only partly used: 10
      // elements need 2 bytes and leave 6 bits over.
      if (nelem > region.size() * 8ull)
        return Err(SsmError::array_truncated(nelem, region.size() * 8ull));
      a.data = ArrayData(expand_bits(region, 0, nelem));
      return RecordValue(std::move(a));
    }
    case DataType::Char:
    case DataType::UChar:
      a.data = load_values<std::uint8_t>(region, element_type, big_endian);
      return RecordValue(std::move(a));
    case DataType::Short:
    case DataType::UShort:
    case DataType::Int:
    case DataType::UInt:
    case DataType::Float:
    case DataType::Double:
    case DataType::Int64:
    case DataType::Complex:
    case DataType::DComplex:
      break;
    default:
      return Err(SsmError::unsupported_elements(element_type.name()));
  }
  // Must come after the first switch: Bool has an element size of 0, which would make the
  // remainder below a division by zero, and unsupported types have to fail with their own error.
  const std::uint32_t size = element_size(element_type);
  if (region.size() % size != 0) return Err(SsmError::array_truncated(nelem, region.size() / size));
  switch (element_type) {
    case DataType::Short:
      a.data = load_values<std::int16_t>(region, element_type, big_endian);
      break;
    case DataType::UShort:
      a.data = load_values<std::uint16_t>(region, element_type, big_endian);
      break;
    case DataType::Int:
      a.data = load_values<std::int32_t>(region, element_type, big_endian);
      break;
    case DataType::UInt:
      a.data = load_values<std::uint32_t>(region, element_type, big_endian);
      break;
    case DataType::Float:
      a.data = load_values<float>(region, element_type, big_endian);
      break;
    case DataType::Double:
      a.data = load_values<double>(region, element_type, big_endian);
      break;
    case DataType::Int64:
      a.data = load_values<std::int64_t>(region, element_type, big_endian);
      break;
    case DataType::Complex:
      a.data = load_values<record::Complex>(region, element_type, big_endian);
      break;
    // Only DComplex can arrive here, since the first switch let no other type through.
    default:
      a.data = load_values<record::DComplex>(region, element_type, big_endian);
      break;
  }
  return RecordValue(std::move(a));
}

namespace {

// Reading String array content; every integer is a big-endian int32.
class StringContent {
 public:
  // Keeps a view and not a copy, so the content must outlive this object.
  explicit StringContent(Bytes content) : content_(content) {}

  // The elements of a cell: `count` times a length and its text from `pos`
  // on; `pos` ends after the last one.
  Result<std::vector<std::string>, SsmError> elements(std::uint64_t& pos,
                                                      std::uint64_t count) const {
    const std::uint64_t size = content_.size();
    std::vector<std::string> values;
    // Each element takes at least the 4 bytes of its length, so the remaining size caps the
    // reservation. A huge count from damaged content then fails in the loop instead of asking for
    // huge memory.
    values.reserve(std::min<std::uint64_t>(count, (size - std::min(pos, size)) / 4));
    for (std::uint64_t i = 0; i < count; ++i) {
      // `pos` never passes `size` in this loop, which keeps the unsigned subtraction from
      // wrapping. The elements "ab" and "" move it from 0 to 4, 6 and 10.
      if (size - pos < 4) return bad(pos, 0);
      const std::int32_t len = word(pos);
      pos += 4;
      // Comparing with the bytes left, not adding len to pos first, avoids overflow; the sign test
      // must precede the cast.
      if (len < 0 || static_cast<std::uint64_t>(len) > size - pos) return bad(pos, len);
      values.push_back(text_of(content_.subspan(pos, static_cast<std::size_t>(len))));
      pos += static_cast<std::uint64_t>(len);
    }
    return values;
  }

  // The whole form: ndim, the dimensions (first stored axis first), one
  // skipped word, then the elements; `pos` ends after the last element.
  Result<ArrayValue, SsmError> with_shape(std::uint64_t& pos) const {
    const std::uint64_t size = content_.size();
    // Starts over whatever the caller's value was, so a position left by an earlier attempt can be
    // passed in.
    pos = 0;
    if (size < 4) return bad(0, 0);
    const std::int32_t ndim = word(0);
    if (ndim < 0) return bad(4, 0);

    std::vector<std::uint32_t> dims;
    // Every dimension occupies a word of the content, so no valid ndim can need more room than
    // this.
    dims.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(ndim), size / 4));
    pos = 4;
    for (std::int32_t i = 0; i < ndim; ++i, pos += 4) {
      if (size - pos < 4) return bad(pos, 0);
      const std::int32_t d = word(pos);
      if (d < 0) return bad(pos + 4, 0);
      dims.push_back(static_cast<std::uint32_t>(d));
    }
    if (size - pos < 4) return bad(pos, 0);
    pos += 4;  // written as 1, not used

    // An overflowing count cannot be met by the content; the read fails.
    const std::uint64_t count = ndim == 0 ? 0
                                          : checked_product<std::uint32_t>(dims).value_or(
                                                std::numeric_limits<std::uint64_t>::max());
    TRY_ASSIGN(std::vector<std::string> values, elements(pos, count));
    ArrayValue a;
    // The content lists the fastest axis first, while array values hold the slowest first: stored
    // dimensions 3, 2 become shape {2, 3}. The elements keep their order.
    a.shape.assign(dims.rbegin(), dims.rend());
    a.data = ArrayData(std::move(values));
    return a;
  }

  static Err<SsmError> bad(std::uint64_t offset, std::int64_t len) {
    return Err(SsmError::bad_string_ref(0, static_cast<std::int64_t>(offset), len));
  }

 private:
  // The int32 at `pos`, which the caller checked to lie inside.
  std::int32_t word(std::uint64_t pos) const {
    return objstream::load<std::int32_t>(content_.data() + pos, /*little_endian=*/false);
  }

  Bytes content_;
};

}  // namespace

Result<ArrayValue, SsmError> decode_string_array_content(Bytes content) {
  // The end position is dropped, so bytes after the last element do not make the read fail.
  std::uint64_t end = 0;
  return StringContent(content).with_shape(end);
}

Result<ArrayValue, SsmError> decode_fixed_string_array_content(Bytes content,
                                                               std::span<const std::int64_t> shape,
                                                               bool shape_first) {
  const StringContent c(content);
  // An overflowing count cannot be met by the content; the read fails.
  const std::uint64_t nelem =
      checked_product<std::int64_t>(shape).value_or(std::numeric_limits<std::uint64_t>::max());
  // Builds the result when the content holds no shape of its own; the column's shape is reversed
  // as in with_shape.
  const auto elements_alone = [&](std::vector<std::string> values) {
    ArrayValue a;
    for (auto it = shape.rbegin(); it != shape.rend(); ++it)
      a.shape.push_back(static_cast<std::uint32_t>(*it));
    a.data = ArrayData(std::move(values));
    return a;
  };

  std::uint64_t end = 0;
  auto bare = c.elements(end, nelem);
  // Parsing without error is not enough: the elements must also use up the content, since the
  // other form may happen to start with plausible lengths.
  const bool bare_fits = bare && end == content.size();
  // Both forms can fit. With shape {2}, eight zero bytes are two empty strings when read as
  // elements, but an array without dimensions when read whole: ndim 0, then the skipped word.
  if (bare_fits && !shape_first) return elements_alone(std::move(bare).value());
  auto whole = c.with_shape(end);
  if (whole && end == content.size()) return whole;
  // Reached with a fitting bare form only if shape_first was set and the whole form did not fit;
  // `bare` has not been moved from yet.
  if (bare_fits) return elements_alone(std::move(bare).value());
  // Neither form fills the content: the whole form's failure, or where it
  // stopped short.
  if (!whole) return whole;
  return StringContent::bad(end, static_cast<std::int64_t>(content.size()));
}

Result<std::vector<bool>, SsmError> read_array_cell(Bytes bytes, std::uint64_t first_bit,
                                                    std::uint64_t n) {
  const std::uint64_t have = bytes.size() * 8ull;
  // The checked sum keeps a huge first_bit or n from wrapping round to a small end. With one byte,
  // first_bit 6 and n 4 the end is 10, beyond 8, and the error reports 2 bits available.
  const auto end = checked_add(first_bit, n);
  if (!end || *end > have)
    return Err(SsmError::array_truncated(n, have > first_bit ? have - first_bit : 0));
  return expand_bits(bytes, first_bit, n);
}

std::uint32_t scalar_run_width(DataType type) { return scalar_width(type); }

Result<void, SsmError> decode_scalar_run(Bytes cells, DataType type, bool big_endian,
                                         std::span<std::byte> out) {
  // Bool is refused although its decoded width is 1, because its stored cells are single bits and
  // cannot be copied as bytes.
  const std::uint32_t width = type == DataType::Bool ? 0 : scalar_run_width(type);
  if (width == 0) return Err(SsmError::not_supported(type.name()));
  if (cells.size() % width != 0 || out.size() != cells.size())
    return Err(SsmError::array_truncated(out.size() / width, cells.size() / width));
  copy_swapped(cells.data(), out.data(), cells.size(), swap_unit(type), needs_swap(big_endian));
  return ok;
}

}  // namespace tessaryl::ssm
