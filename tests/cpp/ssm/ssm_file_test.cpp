/*
 * Builds data manager files byte by byte in memory, writes them to a temporary directory and
 * checks what StandardStManFile and the readers on top of it make of them. FileImage and
 * ArrayImage produce the data file and its array file, make_rich fills both from the per-row value
 * functions, and expected_cell computes the same values again for comparison. Tests damage an
 * image by editing its fields before image() serialises it, or by changing the bytes afterwards,
 * and then match the exact message or the error kind. The parameterised tests run once per byte
 * order, and the file is always opened with the order it was built in.
 */
#include "core/ssm/ssm_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/objstream/byte_order.hpp"
#include "core/objstream/writer.hpp"
#include "core/record/debug.hpp"
#include "core/record/json.hpp"
#include "core/ssm/cell_reader.hpp"
#include "core/ssm/column_layout.hpp"
#include "core/ssm/decode.hpp"
#include "core/ssm/encode.hpp"
#include "testing/sample_record.hpp"
#include "testing/temp_dir.hpp"

namespace tessaryl::ssm {
namespace {

namespace fs = std::filesystem;
using columnset::StandardStMan;
using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::ColumnKind;

// Largest 32-bit word. Tests store it as a count, length or bucket number that no test file can
// satisfy, and as a column offset to reach far past the end.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// --- Building files by the format rules ------------------------------------------------

template <class T>
std::vector<std::byte> encode(const std::vector<T>& values, bool big_endian) {
  // objstream::store takes a little-endian flag, hence the negation. Values are packed without
  // gaps at i * sizeof(T), so two Ints give 8 bytes with the second one at 4.
  std::vector<std::byte> out(values.size() * sizeof(T));
  for (std::size_t i = 0; i < values.size(); ++i)
    objstream::store<T>(out.data() + i * sizeof(T), values[i], !big_endian);
  return out;
}

// The view is built with an explicit size, since the images are full of zero bytes that would end
// a C string early.
void write_bytes(const fs::path& p, std::span<const std::byte> b) {
  testing::write_file(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// One "SSMIndex" as a writer lays it out; the last three fields break it on
// purpose.
struct IndexSpec {
  // The constructor takes just the fields that describe a valid index, so brace lists stay short
  // and the fields that break an index keep their defaults unless a test assigns them. Inside the
  // parentheses the names mean the parameters, which hide the members there.
  IndexSpec(std::uint32_t version, std::uint32_t rows_per_bucket, std::uint32_t ncolumns,
            std::vector<std::uint64_t> last_rows, std::vector<std::uint32_t> buckets)
      : version(version),
        rows_per_bucket(rows_per_bucket),
        ncolumns(ncolumns),
        last_rows(std::move(last_rows)),
        buckets(std::move(buckets)) {}

  std::uint32_t version = 2;
  std::uint32_t rows_per_bucket = kRowsPerBucket;
  std::uint32_t ncolumns = 1;
  // Last row held by each entry, inclusive and ascending. {7, 15, 19} describes three buckets of
  // 8, 8 and 4 rows.
  std::vector<std::uint64_t> last_rows;
  // Bucket number of each entry, parallel to last_rows. The numbers need not ascend or follow one
  // another.
  std::vector<std::uint32_t> buckets;
  std::string type = kIndexType;
  std::string map_type = "SimpleOrderedMap";
  // Replaces just the count word. The rows written after it stay as many as last_rows has, so a
  // larger claim makes the reader ask for more than the stream holds.
  std::optional<std::uint32_t> claimed_last_rows;  // count word of the last-row block
};

// Writes the indexes one after another into a single stream, each with its own magic. set_index
// later cuts this stream into bucket-sized pieces without regard to object boundaries, so an index
// may begin in one bucket and end in another.
std::vector<std::byte> index_stream(const std::vector<IndexSpec>& specs, bool big_endian) {
  objstream::Writer w(!big_endian);
  for (const IndexSpec& s : specs) {
    w.put_magic();
    w.put_object_start(s.type, s.version);
    // The entry count comes from last_rows and not from claimed_last_rows, so an overclaimed block
    // also contradicts the index's own count.
    w.put_u32(static_cast<std::uint32_t>(s.last_rows.size()));
    w.put_u32(s.rows_per_bucket);
    w.put_u32(s.ncolumns);
    // One pair in the free-space map, which the reader must skip.
    w.put_object_start(s.map_type, 1);
    w.put_i32(0);
    w.put_u32(1);
    w.put_u32(1);
    w.put_i32(3);
    w.put_i32(4);
    w.put_object_end();
    w.put_object_start("Block", 1);
    w.put_u32(s.claimed_last_rows.value_or(static_cast<std::uint32_t>(s.last_rows.size())));
    for (std::uint64_t r : s.last_rows) {
      // Version 1 stores last rows as 32-bit words and the other versions as 64-bit words. A
      // version 1 spec must therefore keep its rows below 2^32, or the cast drops the high bits.
      if (s.version == 1)
        w.put_u32(static_cast<std::uint32_t>(r));
      else
        w.put_u64(r);
    }
    w.put_object_end();
    w.put_object_start("Block", 1);
    // The bucket block carries its true count even when the last-row block claims another one,
    // which confines that fault to a single word.
    w.put_u32(static_cast<std::uint32_t>(s.buckets.size()));
    for (std::uint32_t b : s.buckets) w.put_u32(b);
    w.put_object_end();
    w.put_object_end();
  }
  return std::move(w).take();
}

// A data file image: header fields, buckets of one size, string buckets
// filled as a writer fills them. Fields stay editable until image().
class FileImage {
 public:
  // The byte order goes both into be_, which governs how words are stored, and into the header,
  // which tests compare with what the reader reports. The bucket size is used when a bucket is
  // added; changing header.bucket_size afterwards alters the stored word and data_area(), but not
  // the buckets already made. Several tests rely on this to get a header that disagrees with the
  // layout.
  FileImage(bool big_endian, std::uint32_t bucket_size) : be_(big_endian) {
    header.big_endian = big_endian;
    header.bucket_size = bucket_size;
  }

  SsmHeader header;
  std::string type_name = kHeaderType;
  // Overrides the byte-order byte alone, leaving the words in the image's real order. It has no
  // effect below header version 3, where the byte is not written.
  std::optional<std::uint8_t> endian_byte;  // default: the image's byte order

  bool big_endian() const { return be_; }
  // Bytes a string bucket has left after its head: 624 in a 640-byte bucket, 16 in a 32-byte one.
  std::uint64_t data_area() const { return header.bucket_size - kStringBucketHead; }

  // Appends a zero-filled bucket and returns its number, counted from 0, keeping the header's
  // bucket count in step. The outer vector may reallocate here, so a reference obtained from
  // bucket() must not be kept across this call or across place_string and set_index, which add
  // buckets too.
  std::uint32_t add_bucket() {
    buckets_.emplace_back(header.bucket_size);
    header.nr_buckets = static_cast<std::uint32_t>(buckets_.size());
    return header.nr_buckets - 1;
  }
  // A number that was never added throws std::out_of_range, so a mistake in a test's layout shows
  // up at once.
  std::vector<std::byte>& bucket(std::uint32_t b) { return buckets_.at(b); }

  // Stores a value in the file's byte order at a byte offset inside one bucket. The offset needs
  // no alignment, but it is not checked against the bucket's end, so the caller has to keep off +
  // sizeof(T) within it.
  template <class T>
  void put(std::uint32_t b, std::uint64_t off, T v) {
    objstream::store<T>(bucket(b).data() + off, v, !be_);
  }
  // Big-endian whatever the file's order is. The words in string bucket heads and the links
  // between index buckets are stored this way, so a little-endian file mixes both orders.
  void put_be(std::uint32_t b, std::uint64_t off, std::int32_t v) {
    objstream::store<std::int32_t>(bucket(b).data() + off, v, /*little_endian=*/false);
  }
  std::int32_t get_be(std::uint32_t b, std::uint64_t off) {
    return objstream::load<std::int32_t>(bucket(b).data() + off, false);
  }

  // Places `s` in string buckets, going on in new buckets when it does not fit.
  StringRef place_string(std::string_view s) {
    // A full bucket is left before the reference is taken. Otherwise the string would start at an
    // offset equal to the used length, which the reader rejects as a bad reference.
    if (!string_bucket_ || used_ == data_area()) new_string_bucket();
    // The reference is fixed before the text is copied, because used_ and string_bucket_ move on
    // while a long string spills over. The offset counts from the end of the bucket head, and the
    // length covers the whole string across all its buckets.
    const StringRef ref{static_cast<std::int32_t>(*string_bucket_),
                        static_cast<std::int32_t>(used_), static_cast<std::int32_t>(s.size())};
    // Each turn copies what fits into the current bucket. With 16-byte data areas and 5 bytes
    // already used, a 40-byte string goes down as 11, 16 and 13 bytes in three buckets. An empty
    // string makes one turn that copies nothing and leaves.
    for (std::size_t pos = 0;;) {
      const std::size_t take = std::min<std::size_t>(data_area() - used_, s.size() - pos);
      std::memcpy(bucket(*string_bucket_).data() + kStringBucketHead + used_, s.data() + pos, take);
      used_ += take;
      pos += take;
      // The words at +4 and +8 hold the used and the free bytes and always add up to the data
      // area. The reader takes the used count to know how much of a string a bucket contributes.
      put_be(*string_bucket_, 4, static_cast<std::int32_t>(used_));
      put_be(*string_bucket_, 8, static_cast<std::int32_t>(data_area() - used_));
      // Leaving before the link is written matters when a string ends exactly at the bucket's end:
      // the next string then opens a new bucket that is not chained to this one.
      if (pos == s.size()) break;
      // new_string_bucket() replaces string_bucket_, so the old number is kept to write its link
      // word at +12 once the successor's number is known.
      const std::uint32_t prev = *string_bucket_;
      new_string_bucket();
      put_be(prev, 12, static_cast<std::int32_t>(*string_bucket_));
    }
    return ref;
  }
  // Bucket, offset and length as three Ints at +0, +4 and +8. Unlike the words in the string
  // bucket itself, these are column data and follow the file's byte order.
  void put_string_cell(std::uint32_t b, std::uint64_t off, StringRef r) {
    put<std::int32_t>(b, off, r.bucket);
    put<std::int32_t>(b, off + 4, r.offset);
    put<std::int32_t>(b, off + 8, r.length);
  }
  // Short text sits in the first 8 bytes of the 12-byte cell and its length in the last word. The
  // text must not exceed 8 bytes, since the length word written afterwards would overwrite the
  // rest.
  void put_inline_string(std::uint32_t b, std::uint64_t off, std::string_view s) {
    std::memcpy(bucket(b).data() + off, s.data(), s.size());
    put<std::int32_t>(b, off + 8, static_cast<std::int32_t>(s.size()));
  }

  // Writes the index stream into new index buckets (as many as it needs when
  // n is 0), chained in the reverse of their numbering. idx_offset as in the
  // header: 0 or below puts the data at +8 of every bucket.
  void set_index(const std::vector<IndexSpec>& specs, std::uint32_t n = 0,
                 std::optional<std::int32_t> idx_offset = std::nullopt) {
    const auto stream = index_stream(specs, be_);
    // Without an explicit offset, a request for several buckets stores 0 in the header and any
    // other request stores 8. Both forms put the data at +8, so the tests cover each of them.
    const std::int32_t offset = idx_offset.value_or(n > 1 ? 0 : 8);
    const std::uint64_t start = offset > 0 ? static_cast<std::uint64_t>(offset) : 8;
    // Stream bytes one bucket can take. Buckets of 128 with data at +8 and buckets of 136 with
    // data at +16 both give 120.
    const std::uint64_t per = header.bucket_size - start;
    // Rounds up to whole buckets. With 120 bytes per bucket, a stream of 250 gives (250 + 119) /
    // 120 = 3. The lower bound of 1 keeps chain[0] valid for an empty stream.
    if (n == 0)
      n = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (stream.size() + per - 1) / per));
    std::vector<std::uint32_t> chain;
    // Each new bucket goes to the front, so three buckets numbered 0, 1, 2 are chained 2, 1, 0. A
    // reader that walked the numbers upwards instead of following the links would put the stream
    // together in the wrong order.
    for (std::uint32_t i = 0; i < n; ++i) chain.insert(chain.begin(), add_bucket());
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      put<std::int32_t>(chain[i], 0, -1);
      // The link to the next bucket is big-endian, while the word before it follows the file's
      // order. The last bucket gets -1.
      put_be(chain[i], 4, i + 1 < n ? static_cast<std::int32_t>(chain[i + 1]) : -1);
      const std::size_t take = std::min<std::size_t>(per, stream.size() - pos);
      std::memcpy(bucket(chain[i]).data() + start, stream.data() + pos, take);
      pos += take;
    }
    // Happens when the caller asks for fewer buckets than the stream needs. Without the throw, a
    // test would run on an index cut short by accident.
    if (pos != stream.size()) throw std::logic_error("index does not fit its buckets");
    // Everything the header says about the index is written here, so a test that wants a wrong
    // value has to change it after this call.
    header.nr_idx_buckets = n;
    header.first_idx_bucket = static_cast<std::int32_t>(chain[0]);
    header.idx_bucket_offset = offset;
    header.index_length = static_cast<std::uint32_t>(stream.size());
    header.nr_indices = static_cast<std::uint32_t>(specs.size());
  }

  // Serialises the current state without changing it, so tests can edit fields up to this point
  // and build several images from one object. Bucket b lands at kHeaderArea + b * (its size when
  // added), which is the position the tests compute for cells.
  std::vector<std::byte> image() const {
    objstream::Writer w(!be_);
    w.put_magic();
    w.put_object_start(type_name, header.version);
    // Versions below 3 go straight from the object start to the words, so all later header fields
    // lie one byte earlier there.
    if (header.version >= 3) w.put_u8(endian_byte.value_or(be_ ? 1 : 0));
    // The header words have no tags and are told apart by position alone, so the order of these
    // calls is part of the format.
    for (std::uint32_t v :
         {header.bucket_size, header.nr_buckets, header.cache_size, header.nr_free_buckets})
      w.put_u32(v);
    w.put_i32(header.first_free_bucket);
    w.put_u32(header.nr_idx_buckets);
    w.put_i32(header.first_idx_bucket);
    w.put_i32(header.idx_bucket_offset);
    w.put_i32(header.last_string_bucket);
    w.put_u32(header.index_length);
    w.put_u32(header.nr_indices);
    w.put_object_end();
    auto out = std::move(w).take();
    // Pads the header with zeros up to the fixed position of bucket 0, which therefore does not
    // depend on the header's version or type name.
    out.resize(kHeaderArea);
    for (const auto& b : buckets_) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

 private:
  // Opens an empty string bucket: nothing used, the whole data area free, no successor. The
  // header's last_string_bucket follows, as the newest bucket is the one being filled.
  void new_string_bucket() {
    string_bucket_ = add_bucket();
    used_ = 0;
    put_be(*string_bucket_, 0, 0);
    put_be(*string_bucket_, 4, 0);
    put_be(*string_bucket_, 8, static_cast<std::int32_t>(data_area()));
    put_be(*string_bucket_, 12, -1);
    header.last_string_bucket = static_cast<std::int32_t>(*string_bucket_);
  }

  bool be_;
  std::vector<std::vector<std::byte>> buckets_;
  // The string bucket being filled, unset until the first string is placed. Keeping its number,
  // rather than using the last bucket, lets index and data buckets be added in between.
  std::optional<std::uint32_t> string_bucket_;
  // Bytes taken in the data area of string_bucket_, and so the offset at which the next string
  // starts.
  std::uint64_t used_ = 0;
};

// An array index file: 16-byte head (version, logical length), then records.
class ArrayImage {
 public:
  // The buffer begins with the 16 head bytes still zero, and image() fills them in. The first
  // record therefore starts at 16 and no record ever has offset 0, which leaves a cell value of 0
  // free to mean that the row has no array.
  explicit ArrayImage(bool big_endian, std::uint32_t version = 0)
      : be_(big_endian), version_(version), bytes_(kArrayFileHead) {}

  // Appends one record and returns its file offset, the value an array cell stores. A version 0
  // record with dimension (2) and two Ints takes 4 + 4 + 8 = 16 bytes, so after a first one at 16
  // the next starts at 32. The elements must already be in the file's byte order, and their number
  // is not checked against the dimensions, which lets tests write records that claim too much.
  std::int64_t add(const std::vector<std::uint32_t>& dims, std::span<const std::byte> elements) {
    const auto at = static_cast<std::int64_t>(bytes_.size());
    // Only files of a non-zero version carry this word, so in them the number of dimensions lies 4
    // bytes into the record.
    if (version_ != 0) u32(1);  // reference count
    u32(static_cast<std::uint32_t>(dims.size()));
    for (std::uint32_t d : dims) u32(d);
    bytes_.insert(bytes_.end(), elements.begin(), elements.end());
    return at;
  }
  // Appends a raw word. It is public so that a test can end the file in the middle of a record.
  void u32(std::uint32_t v) {
    const auto at = bytes_.size();
    bytes_.resize(at + 4);
    objstream::store<std::uint32_t>(bytes_.data() + at, v, !be_);
  }
  // Fills the head in a copy, with the version at 0 and the 64-bit length at 4. The length is that
  // of the buffer at this moment, so an image can be taken, more records added and another image
  // taken.
  std::vector<std::byte> image() const {
    auto out = bytes_;
    objstream::store<std::uint32_t>(out.data(), version_, !be_);
    objstream::store<std::uint64_t>(out.data() + 4, out.size(), !be_);
    return out;
  }

 private:
  bool be_;
  std::uint32_t version_;
  std::vector<std::byte> bytes_;
};

ColumnDesc scalar_col(std::string name, DataType t) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = t;
  return c;
}

// Describes an array column. Without a shape ndim becomes -1, so cells may differ in their
// dimensions; with one, ndim is the number of axes. The direct flag sets the option under which
// cells may hold their elements in the bucket itself.
ColumnDesc array_col(std::string name, DataType t, std::optional<std::vector<std::int64_t>> shape,
                     bool direct) {
  ColumnDesc c = scalar_col(std::move(name), t);
  c.kind = ColumnKind::array();
  c.shape = std::move(shape);
  c.option = direct ? kOptionDirect : 0;
  // Reads c.shape and not the parameter, which has been moved from by now.
  c.ndim = c.shape ? static_cast<std::int32_t>(c.shape->size()) : -1;
  return c;
}

// Demands the complete message, so bucket numbers, offsets and lengths in it are checked as well
// as the failure itself.
template <class T>
::testing::AssertionResult fails_with(const Result<T, SsmError>& r, std::string_view message) {
  if (r.has_value()) return ::testing::AssertionFailure() << "succeeded; expected " << message;
  if (r.error().message() != message)
    return ::testing::AssertionFailure()
           << "failed with \"" << r.error().message() << "\"; expected \"" << message << "\"";
  return ::testing::AssertionSuccess();
}

// For failures where the test settles the kind of error but not its wording.
template <class T>
::testing::AssertionResult fails_with(const Result<T, SsmError>& r, SsmError::Kind kind) {
  if (r.has_value()) return ::testing::AssertionFailure() << "succeeded";
  if (r.error().kind() != kind)
    return ::testing::AssertionFailure() << "failed with \"" << r.error().message() << "\"";
  return ::testing::AssertionSuccess();
}

// Comparing debug text gives readable failures. The parameter is a RecordValue, so plain values
// such as a std::string convert on the way in.
std::string dbg(const RecordValue& v) { return record::debug_string(v); }

// --- A file holding every kind of cell -------------------------------------------------
//
// Index 0 covers 8 columns in 8-row buckets (20 rows: 8 + 8 + 4), index 1 one
// UShort column in 16-row buckets. Bucket size 640 (624-byte string data
// area), so long strings and String array contents run over into further
// string buckets. Column offsets are deliberately unaligned from the String
// column on.

enum RichColumn : std::uint32_t {
  // The enumerators serve as subscripts into Rich::columns and into the blob's column_offsets and
  // column_index. A new column has to be inserted at the same place in rich_columns() and in both
  // lists of make_rich(), ahead of kColumns, which doubles as the count.
  kInt,
  kDouble,
  kBool,
  kString,
  kIntArray,
  kComplex,
  kStrArray,
  kRecord,
  kUShort,
  kColumns
};
// Not a multiple of 8 or 16, so the last bucket of both indexes is only partly filled.
constexpr std::uint64_t kRichRows = 20;
constexpr std::uint32_t kRichBucketSize = 640;

// Runs from -50 in row 0 through 1 in row 17 to 7 in row 19, so both signs are covered.
std::int32_t int_at(std::uint64_t r) { return static_cast<std::int32_t>(r) * 3 - 50; }
// Multiples of a quarter are exact in binary, so tests may compare them with plain equality.
double double_at(std::uint64_t r) { return static_cast<double>(r) * 0.5 + 0.25; }
bool bool_at(std::uint64_t r) { return r % 3 == 0; }
// The two halves differ in sign and size from row 1 on, which exposes swapped real and imaginary
// parts. All values are exact floats.
record::Complex complex_at(std::uint64_t r) {
  return {static_cast<float>(r), -0.5f * static_cast<float>(r)};
}
// The last row gives 19000, well inside 16 bits.
std::uint16_t ushort_at(std::uint64_t r) { return static_cast<std::uint16_t>(r * 1000); }
// Lengths 0, 5, 8 (inline) and 9, ~300 (string buckets).
std::string string_at(std::uint64_t r) {
  switch (r % 5) {
    case 0:
      return "";
    case 1:
      return "short";
    case 2:
      return "exactly8";
    case 3:
      return "ninechars";
    default:
      return fmt::format("row {} ", r) + std::string(290, static_cast<char>('a' + r % 26));
  }
}
// Int arrays, stored dimensions (r % 3 + 1, 2); none (reference 0) every 7th row.
bool has_int_array(std::uint64_t r) { return r % 7 != 6; }
// Dimensions in the order they are stored. Readers report them reversed: row 2 stores (3, 2) and
// reads as shape {2, 3}.
std::vector<std::uint32_t> int_array_dims(std::uint64_t r) {
  return {static_cast<std::uint32_t>(r % 3 + 1), 2};
}
// Gives as many values as the product of int_array_dims(r). Row 2 has six: 2, 12, 22, 32, 42, 52.
// The row number in each value exposes a cell read from another row.
std::vector<std::int32_t> int_array_values(std::uint64_t r) {
  std::vector<std::int32_t> v;
  for (std::uint64_t i = 0; i < 2 * (r % 3 + 1); ++i)
    v.push_back(static_cast<std::int32_t>(i * 10 + r));
  return v;
}
// String arrays, stored dimensions (r % 2 + 1, 2); none every 4th row; the
// content of row 5 is longer than a string bucket's data area.
bool has_str_array(std::uint64_t r) { return r % 4 != 3; }
// Row 5 stores (2, 2), so its shape reads the same reversed; even rows store (1, 2) and show the
// reversal.
std::vector<std::uint32_t> str_array_dims(std::uint64_t r) {
  return {static_cast<std::uint32_t>(r % 2 + 1), 2};
}
// Row 5 has four strings, the first of 700 bytes. Its content is 16 bytes of leading words, four
// length words and 712 characters, 744 bytes in all, against a data area of 624.
std::vector<std::string> str_array_values(std::uint64_t r) {
  std::vector<std::string> v;
  for (std::uint64_t i = 0; i < 2 * (r % 2 + 1); ++i)
    v.push_back(r == 5 && i == 0 ? std::string(700, 'z') : fmt::format("s{}_{}", r, i));
  return v;
}
// JSON texts of 2, 8, 9 and several hundred bytes.
std::string record_json(std::uint64_t r) {
  switch (r % 4) {
    case 0:
      return "{}";
    case 1:
      return R"({"a":12})";
    case 2:
      return R"({"a":123})";
    default:
      return fmt::format(R"({{"name":"{}","n":{}}})", std::string(300, 'x'), r);
  }
}

// String array content: every integer big-endian.
std::string string_array_content(const std::vector<std::uint32_t>& dims,
                                 const std::vector<std::string>& values) {
  std::string out;
  // Fixed to big-endian, so the content is the same in files of either byte order, although the
  // cell that refers to it follows the file's order.
  const auto word = [&](std::uint32_t v) {
    char b[4];
    objstream::store<std::uint32_t>(reinterpret_cast<std::byte*>(b), v, false);
    out.append(b, 4);
  };
  // The content is the number of dimensions, the dimensions, a word of 1, and then each string
  // behind its own length, without padding. For two dimensions the first string's length word is
  // at 16.
  word(static_cast<std::uint32_t>(dims.size()));
  for (std::uint32_t d : dims) word(d);
  word(1);
  for (const auto& s : values) {
    word(static_cast<std::uint32_t>(s.size()));
    out += s;
  }
  return out;
}

// Listed in the order of RichColumn, which subscripts the result. The arrays get no fixed shape
// because their dimensions change from row to row.
std::vector<ColumnDesc> rich_columns() {
  std::vector<ColumnDesc> c{scalar_col("i", DataType::Int),
                            scalar_col("d", DataType::Double),
                            scalar_col("b", DataType::Bool),
                            scalar_col("s", DataType::String),
                            array_col("ai", DataType::Int, std::nullopt, false),
                            scalar_col("c", DataType::Complex),
                            array_col("as", DataType::String, std::nullopt, false),
                            scalar_col("r", DataType::Record),
                            scalar_col("u", DataType::UShort)};
  // scalar_col leaves the kind at its default, so the record column is marked as one here.
  c[kRecord].kind = ColumnKind::record();
  return c;
}

// The two file images together with the layout and the column descriptions needed to read them.
// The file does not name its columns, so blob and columns have to agree with the way make_rich
// placed the cells.
struct Rich {
  FileImage file;
  ArrayImage arrays;
  StandardStMan blob;
  std::vector<std::uint32_t> data_buckets;    // index 0
  std::vector<std::uint32_t> ushort_buckets;  // index 1
  std::vector<ColumnDesc> columns = rich_columns();
};

Rich make_rich(bool be) {
  // The braces stop before columns, which takes its default from rich_columns().
  Rich x{FileImage(be, kRichBucketSize), ArrayImage(be), {}, {}, {}};
  x.blob.name = "SSM";
  // Each offset is the one before plus eight cells: 8 Ints take 32 bytes, 8 Doubles 64, 8 Bool
  // bits one byte, 8 String cells of 12 bytes 96, and so on, the Record cells ending at 513 of
  // 640. The single Bool byte at 96 is what leaves the columns after it unaligned. The final 0 is
  // the UShort column, which starts its own buckets.
  x.blob.column_offsets = {0, 32, 96, 97, 193, 257, 321, 417, 0};
  // The index each column is found through: the first eight share index 0 and the UShort column
  // has index 1.
  x.blob.column_index = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  FileImage& f = x.file;
  // Buckets of the two indexes are interleaved, giving {0, 2, 3} and {1, 4}. Bucket numbers thus
  // cannot be derived from row numbers and have to come from the index.
  const std::uint32_t d0 = f.add_bucket(), u0 = f.add_bucket(), d1 = f.add_bucket(),
                      d2 = f.add_bucket(), u1 = f.add_bucket();
  x.data_buckets = {d0, d1, d2};
  x.ushort_buckets = {u0, u1};
  // The index lies between data and string buckets, so that most cuts of
  // the file leave it readable.
  f.set_index({IndexSpec{2, 8, 8, {7, 15, 19}, x.data_buckets},
               IndexSpec{2, 16, 1, {15, 19}, x.ushort_buckets}});

  const auto off = [&](RichColumn c) { return std::uint64_t{x.blob.column_offsets[c]}; };
  for (std::uint64_t r = 0; r < kRichRows; ++r) {
    // Row 13 falls in data_buckets[1] at slot 5, so its Int is at 20, its Double at 32 + 40 = 72
    // and its Bool in bit 5 of byte 96.
    const std::uint32_t b = x.data_buckets[r / 8];
    const std::uint64_t k = r % 8;
    f.put<std::int32_t>(b, off(kInt) + 4 * k, int_at(r));
    f.put<double>(b, off(kDouble) + 8 * k, double_at(r));
    // Bits are packed from the lowest upwards and are OR-ed in, because eight rows share the byte.
    if (bool_at(r)) f.bucket(b)[off(kBool) + k / 8] |= static_cast<std::byte>(1u << (k % 8));
    const std::string s = string_at(r);
    // Up to 8 bytes stay in the cell. Anything longer goes to the string buckets and the cell
    // keeps a reference, which is the limit a reader has to apply when it interprets the cell.
    if (s.size() <= kInlineStringMax)
      f.put_inline_string(b, off(kString) + 12 * k, s);
    else
      f.put_string_cell(b, off(kString) + 12 * k, f.place_string(s));
    // Rows without an array store 0, which cannot be mistaken for a record offset because the
    // array file starts with its head.
    f.put<std::int64_t>(
        b, off(kIntArray) + 8 * k,
        has_int_array(r) ? x.arrays.add(int_array_dims(r), encode(int_array_values(r), be)) : 0);
    f.put<float>(b, off(kComplex) + 8 * k, complex_at(r).real());
    f.put<float>(b, off(kComplex) + 8 * k + 4, complex_at(r).imag());
    // A skipped row leaves its 12 bytes zero, and a cell with bucket and offset 0 reads as an
    // empty array.
    if (has_str_array(r))
      f.put_string_cell(
          b, off(kStrArray) + 12 * k,
          f.place_string(string_array_content(str_array_dims(r), str_array_values(r))));
    // Records go to the string buckets at any length, even the 2-byte "{}", so the inline limit of
    // String cells does not apply here.
    f.put_string_cell(b, off(kRecord) + 12 * k, f.place_string(record_json(r)));
    // The UShort column has 16 rows per bucket and its own bucket list: row 17 is at offset 2 of
    // ushort_buckets[1].
    f.put<std::uint16_t>(x.ushort_buckets[r / 16], 2 * (r % 16), ushort_at(r));
  }
  return x;
}

// The value a table reader makes of one cell of the rich file.
Result<RecordValue, SsmError> read_cell(const StandardStManFile& f, const Rich& x, RichColumn c,
                                        std::uint64_t row) {
  // Combines the locating calls of the file with the decoders in the way each column type needs.
  // TRY_ASSIGN returns the first error to the caller, so a test sees the message of the step that
  // failed.
  const ColumnDesc& col = x.columns[c];
  const bool be = f.big_endian();
  const std::uint32_t index_nr = x.blob.column_index[c], offset = x.blob.column_offsets[c];
  switch (c) {
    case kBool: {
      // A Bool cell comes back as the byte that contains it plus the number of the bit.
      TRY_ASSIGN(CellBytes cell, f.scalar_cell_raw(x.blob, c, 0, col.data_type, row));
      return RecordValue(((static_cast<unsigned>(cell.bytes[0]) >> cell.first_bit) & 1) != 0);
    }
    case kString: {
      TRY_ASSIGN(CellBytes cell, f.scalar_cell_raw(x.blob, c, col.maxlen, col.data_type, row));
      // The decoder is tried first and handles text held in the cell. The error kind
      // StringInBuckets is no failure but the signal that the cell is a reference to follow; other
      // errors are passed on.
      auto v = decode_scalar(cell.bytes, col, be);
      if (v || v.error().kind() != SsmError::Kind::StringInBuckets) return v;
      TRY_ASSIGN(StringRef ref, string_ref(cell.bytes, be));
      TRY_ASSIGN(std::string s, f.read_long_string(ref.bucket, ref.offset, ref.length));
      return RecordValue(std::move(s));
    }
    case kIntArray: {
      TRY_ASSIGN(ArrayRegion a, f.array_cell_region(x.blob, c, col, row));
      // A cell without an array has an empty shape. Starting from 1 there would yield the empty
      // product, one element, where there is none.
      std::uint64_t n = a.shape.empty() ? 0 : 1;
      for (std::uint32_t d : a.shape) n *= d;
      return decode_array_elements(be, col.data_type, a.shape, n, a.elements);
    }
    case kStrArray: {
      // The 12 bytes are fetched by index and offset, since the column is described as an array
      // while its cell holds a string reference.
      TRY_ASSIGN(CellBytes cell, f.cell_bytes(index_nr, offset, row, kStringCellBytes));
      TRY_ASSIGN(StringRef ref, string_ref(cell.bytes, be));
      TRY_ASSIGN(ArrayValue a, f.read_string_array_cell(ref.bucket, ref.offset, ref.length));
      return RecordValue(std::move(a));
    }
    case kRecord: {
      TRY_ASSIGN(CellBytes cell, f.cell_bytes(index_nr, offset, row, kStringCellBytes));
      TRY_ASSIGN(record::TableRecord rec, f.read_record_cell(cell.bytes));
      return RecordValue(std::move(rec));
    }
    default: {
      TRY_ASSIGN(CellBytes cell, f.scalar_cell_raw(x.blob, c, col.maxlen, col.data_type, row));
      return decode_scalar(cell.bytes, col, be);
    }
  }
}

// Recomputes the cell from the same functions make_rich used, in the form a reader returns it.
// Only the dimensions are turned round; the elements keep their stored order.
RecordValue expected_cell(RichColumn c, std::uint64_t r) {
  switch (c) {
    case kInt:
      return int_at(r);
    case kDouble:
      return double_at(r);
    case kBool:
      return bool_at(r);
    case kString:
      return string_at(r);
    case kIntArray: {
      // A row without an array still yields an array of the column's type, with no shape and no
      // elements.
      if (!has_int_array(r)) return ArrayValue{{}, ArrayData(std::vector<std::int32_t>{})};
      const auto d = int_array_dims(r);
      return ArrayValue{{d.rbegin(), d.rend()}, int_array_values(r)};
    }
    case kComplex:
      return complex_at(r);
    case kStrArray: {
      if (!has_str_array(r)) return ArrayValue{{}, ArrayData(std::vector<std::string>{})};
      const auto d = str_array_dims(r);
      return ArrayValue{{d.rbegin(), d.rend()}, str_array_values(r)};
    }
    case kRecord:
      // Dereferenced unchecked because the texts from record_json are well-formed.
      return *record::parse_json_record(record_json(r));
    default:
      return ushort_at(r);
  }
}

// Every cell of the rich file as text: its debug form or "error: ...".
std::vector<std::string> read_all(const StandardStManFile& f, const Rich& x) {
  // Row by row, so cell (r, c) is at r * kColumns + c. Errors become text of their own, which lets
  // the truncation test go on to the remaining cells and compare them one by one.
  std::vector<std::string> out;
  for (std::uint64_t r = 0; r < kRichRows; ++r) {
    for (std::uint32_t c = 0; c < kColumns; ++c) {
      auto v = read_cell(f, x, static_cast<RichColumn>(c), r);
      out.push_back(v ? dbg(*v) : "error: " + v.error().message());
    }
  }
  return out;
}

// The parameter is the byte order, true for big-endian. GoogleTest makes a new object for each
// test instance, so the temporary directory is never shared between tests.
class SsmFileTest : public ::testing::TestWithParam<bool> {
 protected:
  bool be() const { return GetParam(); }
  const fs::path& dir() const { return tmp_.path(); }

  // The reader finds its files by sequence number: "table.f<seq>" for the data and the same name
  // with an "i" appended for the arrays.
  void write(const std::vector<std::byte>& image, std::uint32_t seq = 0) const {
    write_bytes(dir() / fmt::format("table.f{}", seq), image);
  }
  void write(const FileImage& img, std::uint32_t seq = 0) const { write(img.image(), seq); }
  void write_array(const std::vector<std::byte>& image, std::uint32_t seq = 0) const {
    write_bytes(dir() / fmt::format("table.f{}i", seq), image);
  }
  // Passes the byte order the images are built with, as a table would know it. A header whose own
  // byte-order byte disagrees makes this fail.
  Result<StandardStManFile, SsmError> open(std::uint32_t seq = 0) const {
    return StandardStManFile::open(dir(), seq, be());
  }
  // Throws instead of asserting because GoogleTest's ASSERT macros return without a value and so
  // cannot be used in a function that returns the file. GoogleTest reports the exception as a
  // failure of the test.
  StandardStManFile open_ok(std::uint32_t seq = 0) const {
    auto f = open(seq);
    if (!f) throw std::runtime_error("open failed: " + f.error().message());
    return std::move(f).value();
  }
  // The file offset of a slice of the mapping.
  static std::uint64_t at(const StandardStManFile& f, Bytes b) {
    // Subtracting the pointers is valid only if b is a view into the mapping of this same f, not
    // of another file object opened on the same path.
    return static_cast<std::uint64_t>(b.data() - f.data().data());
  }

  testing::TempDir tmp_;
};

// Names the two runs by byte order, so a failure shows which one it belongs to.
INSTANTIATE_TEST_SUITE_P(Both, SsmFileTest, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "BigEndian" : "LittleEndian";
});

// --- Opening ------------------------------------------------------------------------------

TEST_P(SsmFileTest, OpensHeaderIndexesAndReadsEveryCell) {
  const Rich x = make_rich(be());
  write(x.file);
  write_array(x.arrays.image());
  const auto f = open_ok();

  SsmHeader want = x.file.header;
  EXPECT_TRUE(f.header() == want);
  EXPECT_EQ(f.header().nr_indices, 2u);
  ASSERT_EQ(f.indexes().size(), 2u);
  // The index keeps inclusive last rows, so the third entry ends at 19 although its bucket has
  // room up to row 23.
  EXPECT_EQ(f.indexes()[0].last_rows, (tessaryl::HugeVector<std::uint64_t>{7, 15, 19}));
  EXPECT_EQ(f.indexes()[0].bucket_numbers, tessaryl::HugeVector<std::uint32_t>(x.data_buckets.begin(), x.data_buckets.end()));
  EXPECT_EQ(f.indexes()[0].rows_per_bucket, 8u);
  EXPECT_EQ(f.indexes()[0].ncolumns, 8u);
  EXPECT_EQ(f.indexes()[1].bucket_numbers, tessaryl::HugeVector<std::uint32_t>(x.ushort_buckets.begin(), x.ushort_buckets.end()));
  EXPECT_TRUE(f.has_array_file());
  EXPECT_EQ(f.array_file().size(), x.arrays.image().size());

  for (std::uint64_t r = 0; r < kRichRows; ++r) {
    for (std::uint32_t c = 0; c < kColumns; ++c) {
      SCOPED_TRACE(fmt::format("row {} column {}", r, x.columns[c].name));
      // Covers the step from one bucket to the next at rows 8 and 16 for index 0 and at row 16 for
      // index 1.
      auto v = read_cell(f, x, static_cast<RichColumn>(c), r);
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(dbg(*v), dbg(expected_cell(static_cast<RichColumn>(c), r)));
    }
  }
}

// The column reader, one cell at a time and in runs, against the values the
// rich file was built from. Its String array cells are 12 bytes apart, and
// rows without an array leave all-zero cells between filled ones.
TEST_P(SsmFileTest, ColumnReaderGivesEveryCellAsBuilt) {
  const Rich x = make_rich(be());
  write(x.file);
  write_array(x.arrays.image());
  const auto f = open_ok();
  for (std::uint32_t c = 0; c < kColumns; ++c) {
    SCOPED_TRACE(x.columns[c].name);
    auto reader = SsmColumnReader::make(f, x.blob, c, x.columns[c]);
    ASSERT_TRUE(reader) << reader.error().message();
    // One call over all 20 rows has to cross the bucket boundaries itself; the single reads below
    // then have to agree with the same expected text.
    auto run = reader->read_cells(0, kRichRows);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_EQ(run->size(), kRichRows);
    for (std::uint64_t r = 0; r < kRichRows; ++r) {
      const std::string want = dbg(expected_cell(static_cast<RichColumn>(c), r));
      EXPECT_EQ(dbg((*run)[r]), want) << "row " << r;
      auto one = reader->read_cell(r);
      ASSERT_TRUE(one) << one.error().message();
      EXPECT_EQ(dbg(*one), want) << "row " << r;
    }
  }
}

// A flush of this process appends records to the array file in place and
// points cells, which show through the data file's mapping, at them: an
// opened file reads them once it has followed the array file, also one
// made since it was opened, unless the data file was replaced meanwhile.
TEST_P(SsmFileTest, FollowsTheArrayFileThatFlushesAppendTo) {
  const Rich x = make_rich(be());
  const std::vector<std::byte> image = x.arrays.image();
  // Just the 16 head bytes, as in an array file to which no record has been written yet.
  const std::vector<std::byte> head(image.begin(), image.begin() + kArrayFileHead);
  // Row 0's record was the first one added, so its cell holds 16, exactly the length of the file
  // with the head alone. The reference becomes valid only when the longer file is seen.
  const std::uint64_t row = 0;
  ASSERT_TRUE(has_int_array(row));
  const std::string want = dbg(expected_cell(kIntArray, row));
  // False both for an error and for a wrong value, so it can be called before and after the array
  // file grows.
  const auto reads = [&](const StandardStManFile& f) {
    auto v = read_cell(f, x, kIntArray, row);
    return v && dbg(*v) == want;
  };
  write(x.file);
  // What is on disk when the data file is opened: an array file without records, none at all, or
  // none with the data file being replaced afterwards.
  enum class Start { Head, Missing, MissingAndDataReplaced };
  for (const Start start : {Start::Head, Start::Missing, Start::MissingAndDataReplaced}) {
    SCOPED_TRACE(static_cast<int>(start));
    const fs::path array_path = dir() / "table.f0i";
    // Clears what the previous turn wrote. Removing a path that does not exist is not an error.
    fs::remove(array_path);
    if (start == Start::Head) write_array(head);
    const auto f = open_ok();
    EXPECT_FALSE(reads(f));
    // The rename gives the name to a new file, while f keeps the mapping of the old one. The array
    // file written next belongs to the new data file, so f must not take it up, even though the
    // contents here are equal.
    if (start == Start::MissingAndDataReplaced) {
      write_bytes(dir() / "replacement", x.file.image());
      fs::rename(dir() / "replacement", dir() / "table.f0");
    }
    write_array(image);
    // Until this call f does not look at the array file again. The expectations after it state
    // that the cell is readable in the first two situations, and that in the third one f still has
    // no array file.
    f.follow_array_file();
    EXPECT_EQ(reads(f), start != Start::MissingAndDataReplaced);
    EXPECT_EQ(f.has_array_file(), start != Start::MissingAndDataReplaced);
  }
}

// Opens the same contents under different header versions and byte-order bytes. An unset byte
// means that the image writes the matching one, or none at all below version 3.
TEST_P(SsmFileTest, HeaderVersionsAndTheByteOrderByte) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::optional<std::uint8_t> endian_byte;
    std::string error;  // empty: opens
  };
  // 0x03 and 0xfe are neither 1 nor 0, but their lowest bits are 1 and 0 and so agree with the
  // byte order they are used for. Only a differing lowest bit is refused.
  const Case cases[] = {
      {"version 2 has no byte-order byte", 2, std::nullopt, ""},
      {"version 3, matching byte", 3, std::nullopt, ""},
      {"only the lowest bit counts", 3, static_cast<std::uint8_t>(be() ? 0x03 : 0xfe), ""},
      {"versions above 3 carry the byte", 4, std::nullopt, ""},
      {"version 3, other byte order", 3, static_cast<std::uint8_t>(be() ? 0 : 1),
       fmt::format("data file endian flag {} does not match table flag {}", !be(), be())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rich x = make_rich(be());
    x.file.header.version = c.version;
    x.file.endian_byte = c.endian_byte;
    write(x.file);
    write_array(x.arrays.image());
    auto f = open();
    if (!c.error.empty()) {
      EXPECT_TRUE(fails_with(f, c.error));
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->header().version, c.version);
    EXPECT_EQ(f->header().big_endian, be());
    EXPECT_EQ(f->header().nr_buckets, x.file.header.nr_buckets);
    // The last entry of the list is row 19 of the UShort column. Reading it shows that the buckets
    // are still located correctly when the header is a byte shorter or longer.
    EXPECT_EQ(read_all(*f, x)[kRichRows * kColumns - 1],
              dbg(expected_cell(kUShort, kRichRows - 1)));
  }
}

TEST_P(SsmFileTest, NoIndexesOpensButNoCellCanBeRead) {
  // No set_index call, so the header counts no indexes. Opening succeeds and the failure comes
  // with each attempt to find a cell.
  FileImage img(be(), 128);
  img.add_bucket();
  write(img);
  const auto f = open_ok();
  EXPECT_TRUE(f.indexes().empty());
  EXPECT_FALSE(f.has_array_file());
  EXPECT_TRUE(f.array_file().empty());
  EXPECT_TRUE(fails_with(f.cell_bytes(0, 0, 0, 4), "index 0 not found (file holds 0)"));
  StandardStMan blob{"SSM", {0}, {0}};
  EXPECT_TRUE(fails_with(f.scalar_cell_raw(blob, 0, 0, DataType::Int, 0),
                         "index 0 not found (file holds 0)"));
  // Room for two Ints; the copy takes the number of rows from the size of this buffer.
  std::vector<std::byte> out(8);
  EXPECT_TRUE(fails_with(f.copy_scalar_cells(blob, 0, DataType::Int, 0, out),
                         "index 0 not found (file holds 0)"));
}

TEST_P(SsmFileTest, IndexReadsTheSameFromOneOrSeveralChainedBuckets) {
  const IndexSpec spec{2, 32, 3, {31, 63, 70}, {4, 0, 9}};
  // The lambda returns by value, so the indexes are copied out before the temporary file object
  // from open_ok() is destroyed.
  const auto indexes_of = [&](std::uint32_t bucket_size, std::uint32_t n,
                              std::optional<std::int32_t> offset) {
    FileImage img(be(), bucket_size);
    img.set_index({spec, spec}, n, offset);
    SCOPED_TRACE(fmt::format("bucket size {}, {} buckets", bucket_size, img.header.nr_idx_buckets));
    write(img);
    return open_ok().indexes();
  };
  // With 1024-byte buckets the whole stream fits in one, which makes this the reference for the
  // chained layouts below. Two equal indexes are written so that the second is read from where the
  // first ended.
  const auto one = indexes_of(1024, 0, std::nullopt);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[1].last_rows, tessaryl::HugeVector<std::uint64_t>(spec.last_rows.begin(), spec.last_rows.end()));
  EXPECT_EQ(one[1].bucket_numbers, tessaryl::HugeVector<std::uint32_t>(spec.buckets.begin(), spec.buckets.end()));
  EXPECT_EQ(one[1].rows_per_bucket, 32u);
  EXPECT_EQ(one[1].ncolumns, 3u);
  // The stream is about 330 bytes: three buckets of 120, data at +8.
  EXPECT_EQ(indexes_of(128, 3, std::nullopt), one);
  // Positive offsets take each bucket's data from there.
  EXPECT_EQ(indexes_of(136, 3, 16), one);
}

TEST_P(SsmFileTest, IndexChainEndingEarlyLeavesTheStreamShort) {
  // Two buckets give 240 bytes for the stream. Ending the chain after the first leaves at most
  // 120, while the header still announces the full length and both buckets, so the objects run out
  // of bytes.
  FileImage img(be(), 128);
  img.set_index({IndexSpec{2, 32, 1, {31, 63, 95}, {1, 2, 3}}}, 2);
  img.put_be(static_cast<std::uint32_t>(img.header.first_idx_bucket), 4, -1);
  write(img);
  EXPECT_TRUE(fails_with(open(), SsmError::Kind::ObjectStream));
}

TEST_P(SsmFileTest, IndexVersionsOneAndTwoGiveTheSameRows) {
  // 4000000000 fits in 32 bits but not in a signed 32-bit word. Version 1 stores it in 32 bits, so
  // widening it with a sign would not give the value that version 2 stores in 64.
  for (std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    FileImage img(be(), 256);
    img.set_index({IndexSpec{version, 32, 1, {31, 63, 4000000000u}, {7, 8, 9}}});
    write(img);
    const auto f = open_ok();
    ASSERT_EQ(f.indexes().size(), 1u);
    EXPECT_EQ(f.indexes()[0].last_rows, (tessaryl::HugeVector<std::uint64_t>{31, 63, 4000000000u}));
    EXPECT_EQ(f.indexes()[0].bucket_numbers, (tessaryl::HugeVector<std::uint32_t>{7, 8, 9}));
  }
}

// A header or index fault found when opening, with the message it gives.
struct OpenFault {
  // One way to spoil a good file. edit changes the fields before the image is made, cut changes
  // the finished bytes, and message is computed from the edited object so that it can quote bucket
  // numbers and lengths from it.
  const char* name;
  std::function<void(Rich&)> edit;
  std::function<void(const Rich&, std::vector<std::byte>&)> cut;  // of the image bytes
  std::function<std::string(const Rich&)> message;                // null: any object-stream error
};

TEST_P(SsmFileTest, HeaderAndIndexFaultsFailToOpen) {
  const auto first_idx = [](const Rich& x) { return x.file.header.first_idx_bucket; };
  const auto none = [](Rich&) {};
  const auto whole = [](const Rich&, std::vector<std::byte>&) {};
  // Edits touch the header words only, as the buckets have their size already: a bucket_size of 4
  // still leaves 640-byte buckets in the file, but the link word at +4 then lies outside the
  // stated bucket. A negative first bucket is reported as bucket 0. The cut at 40 bytes leaves two
  // of the four bytes that the word at 38 needs.
  const OpenFault faults[] = {
      {"header of another type", [](Rich& x) { x.file.type_name = "SSMIndex"; }, whole,
       [](const Rich&) {
         return R"(unexpected object type "SSMIndex", expected "StandardStMan")";
       }},
      {"bad magic", none, [](const Rich&, auto& b) { b[0] = std::byte{0}; }, nullptr},
      {"header cut in its words", none, [](const Rich&, auto& b) { b.resize(40); },
       [](const Rich&) { return "buffer too short: need 4 bytes at offset 38, have 40"; }},
      {"empty file", none, [](const Rich&, auto& b) { b.clear(); }, nullptr},
      {"negative first index bucket", [](Rich& x) { x.file.header.first_idx_bucket = -1; }, whole,
       [](const Rich&) { return "index says bucket 0 but the file has no such bucket"; }},
      {"first index bucket past the end", [](Rich& x) { x.file.header.first_idx_bucket = 1000; },
       whole, [](const Rich&) { return "index says bucket 1000 but the file has no such bucket"; }},
      {"index bucket cut short", none,
       [&](const Rich& x, auto& b) {
         // Leaves the first index bucket one byte short. A bucket has to be in the file
         // completely, even if the index data in it would have fitted.
         b.resize(kHeaderArea + (std::uint64_t(first_idx(x)) + 1) * kRichBucketSize - 1);
       },
       [&](const Rich& x) {
         return fmt::format("index says bucket {} but the file has no such bucket", first_idx(x));
       }},
      {"index bucket smaller than its head", [](Rich& x) { x.file.header.bucket_size = 4; }, whole,
       [](const Rich&) { return "cell at offset 4 (len 4) falls outside bucket 0"; }},
      {"index data offset beyond the bucket",
       [](Rich& x) { x.file.header.idx_bucket_offset = kRichBucketSize + 1; }, whole,
       [&](const Rich& x) {
         // The offset is one past the bucket size, 641, and the length quoted is what the header
         // says the index still needs.
         return fmt::format("cell at offset {} (len {}) falls outside bucket {}",
                            kRichBucketSize + 1, x.file.header.index_length, first_idx(x));
       }},
      {"no index buckets", [](Rich& x) { x.file.header.nr_idx_buckets = 0; }, whole,
       [](const Rich&) { return "buffer too short: need 4 bytes at offset 0, have 0"; }},
      {"index stream cut inside an index", [](Rich& x) { x.file.header.index_length = 60; }, whole,
       nullptr},
      {"more indexes than the stream holds", [](Rich& x) { x.file.header.nr_indices = 3; }, whole,
       nullptr},
      {"huge index count and length",
       [](Rich& x) {
         // Count and length are both far beyond what the chain delivers, so the open has to end in
         // a stream error once the real bytes are used up.
         x.file.header.nr_indices = kU32Max;
         x.file.header.index_length = kU32Max;
       },
       whole, nullptr},
  };
  for (const OpenFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Built anew for each fault, because the edits change the object itself.
    Rich x = make_rich(be());
    fault.edit(x);
    auto image = x.file.image();
    fault.cut(x, image);
    write(image);
    auto f = open();
    // An empty std::function tests as false, which selects the comparison by kind.
    if (fault.message)
      EXPECT_TRUE(fails_with(f, fault.message(x)));
    else
      EXPECT_TRUE(fails_with(f, SsmError::Kind::ObjectStream));
  }
}

TEST_P(SsmFileTest, MalformedIndexObjectsFailToOpen) {
  // Written as the first index in each case, so the reader has to get through a valid one before
  // it meets the broken one.
  const IndexSpec good{2, 32, 1, {31}, {0}};
  struct Case {
    const char* name;
    IndexSpec spec;
    std::string message;  // empty: an object-stream error
  };
  IndexSpec wrong_type = good, wrong_map = good, huge_block = good;
  wrong_type.type = "SSMIndx";
  wrong_map.map_type = "OrderedMap";
  huge_block.claimed_last_rows = 0x10000000;  // far more than the stream holds
  const Case cases[] = {
      {"index type", wrong_type, R"(unexpected object type "SSMIndx", expected "SSMIndex")"},
      {"free-space map type", wrong_map,
       R"(unexpected object type "OrderedMap", expected "SimpleOrderedMap")"},
      {"block count beyond the stream", huge_block, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileImage img(be(), 512);
    img.set_index({good, c.spec});
    write(img);
    if (c.message.empty())
      EXPECT_TRUE(fails_with(open(), SsmError::Kind::ObjectStream));
    else
      EXPECT_TRUE(fails_with(open(), c.message));
  }
}

TEST_P(SsmFileTest, CyclicIndexChainEnds) {
  Rich x = make_rich(be());
  const auto b = static_cast<std::uint32_t>(x.file.header.first_idx_bucket);
  // The index bucket becomes its own successor. With the bucket count and the length both at their
  // maximum, neither limit ends the walk after the first pass, so the reader has to stop for
  // another reason.
  x.file.put_be(b, 4, static_cast<std::int32_t>(b));
  x.file.header.nr_idx_buckets = kU32Max;
  x.file.header.index_length = kU32Max;
  write(x.file);
  // The first pass holds the whole index; the repeats after it are not read.
  const auto f = open_ok();
  EXPECT_EQ(f.indexes().size(), 2u);
  EXPECT_EQ(f.indexes()[0].last_rows, (tessaryl::HugeVector<std::uint64_t>{7, 15, 19}));
}

TEST_P(SsmFileTest, MissingFilesAndTheArrayFileName) {
  auto f = StandardStManFile::open(dir(), 7, be());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), SsmError::Kind::File);
  // rfind with position 0 tests for a prefix. The text after the path comes from the system and
  // differs between platforms.
  EXPECT_EQ(f.error().message().rfind((dir() / "table.f7").string() + ": ", 0), 0u)
      << f.error().message();

  // A directory in place of the array file: no array file.
  FileImage img(be(), 128);
  img.add_bucket();
  write(img, 3);
  // The name exists but cannot be mapped as a file. The open has to go through as if the array
  // file were missing.
  fs::create_directory(dir() / "table.f3i");
  const auto g = open_ok(3);
  EXPECT_FALSE(g.has_array_file());
  EXPECT_EQ(g.array_file_name(), "table.f3i");
  EXPECT_EQ(g.seq(), 3u);
}

// --- Locating cells -------------------------------------------------------------------------

// 64 rows in 32-row buckets: Int at offset 0, Bool at 128.
FileImage make_simple(bool be, std::vector<std::uint32_t> buckets = {}) {
  // 32 Ints take 128 bytes and 32 Bool bits another 4, which makes 132 and leaves no spare bytes
  // between buckets.
  FileImage img(be, 132);
  const std::uint32_t b0 = img.add_bucket(), b1 = img.add_bucket();
  if (buckets.empty()) buckets = {b1, b0};  // rows 0-31 in bucket 1
  img.set_index({IndexSpec{2, 32, 2, {31, 63}, buckets}});
  for (std::uint64_t r = 0; r < 64; ++r) {
    // The rows go to b1 and b0 whatever bucket list the caller passes. A test can thus have valid
    // data in the file and an index that points elsewhere.
    const std::uint32_t b = r < 32 ? b1 : b0;
    img.put<std::int32_t>(b, 4 * (r % 32), static_cast<std::int32_t>(r * 7));
    // Row 45 is slot 13 of its bucket, so its bit is bit 5 of byte 129. Using r % 8 for the bit
    // works because 32 is a multiple of 8.
    if (r % 5 == 0) img.bucket(b)[128 + (r % 32) / 8] |= static_cast<std::byte>(1u << (r % 8));
  }
  return img;
}

TEST_P(SsmFileTest, RowsAcrossBucketBoundariesAndPastTheEnd) {
  write(make_simple(be()));
  const auto f = open_ok();
  // Where a bucket starts in the file, for comparison with positions in the mapping.
  const auto base = [&](std::uint32_t b) { return kHeaderArea + std::uint64_t{b} * 132; };
  struct Case {
    std::uint64_t row;
    std::uint32_t bucket;
  };
  // The rows on both sides of the boundary. The lower rows are in the higher bucket, so a lookup
  // that skipped the index would read the wrong one.
  for (const Case c : {Case{0, 1}, Case{31, 1}, Case{32, 0}, Case{63, 0}}) {
    SCOPED_TRACE(c.row);
    auto cell = f.cell_bytes(0, 0, c.row, 4);
    ASSERT_TRUE(cell) << cell.error().message();
    EXPECT_EQ(at(f, cell->bytes), base(c.bucket) + 4 * (c.row % 32));
    EXPECT_EQ(cell->bytes.size(), 4u);
    EXPECT_EQ(cell->first_bit, 0);
    EXPECT_EQ(objstream::load<std::int32_t>(cell->bytes.data(), !be()),
              static_cast<std::int32_t>(c.row * 7));
  }
  const auto run = f.bucket_run(0, 40);
  ASSERT_TRUE(run);
  // The fields are first row, last row, bucket and entry number: row 40 belongs to entry 1, which
  // covers rows 32 to 63 in bucket 0.
  EXPECT_EQ(*run, (BucketRun{32, 63, 0, 1}));
  EXPECT_EQ(*f.indexes()[0].find(31), (BucketRun{0, 31, 1, 0}));
  EXPECT_FALSE(f.indexes()[0].find(64));

  EXPECT_TRUE(fails_with(f.cell_bytes(0, 0, 64, 4), "row 64 not covered by any indexed bucket"));
  // The largest 64-bit row must be reported as it is and not wrap round to a covered row.
  EXPECT_TRUE(fails_with(f.bucket_run(0, ~std::uint64_t{0}),
                         "row 18446744073709551615 not covered by any indexed bucket"));
  EXPECT_TRUE(fails_with(f.cell_bytes(1, 0, 0, 4), "index 1 not found (file holds 1)"));
}

TEST_P(SsmFileTest, BoolCellIsOneBitOfTheColumnSlot) {
  write(make_simple(be()));
  const auto f = open_ok();
  for (std::uint64_t row : {0, 1, 7, 8, 15, 31, 32, 33, 45, 63}) {
    SCOPED_TRACE(row);
    const std::uint32_t bucket = row < 32 ? 1 : 0;
    // A cell length of 0 asks for a one-bit cell. Row 45 is slot 13 in bucket 0, so the byte is
    // 128 + 1 and the bit 5.
    auto cell = f.cell_bytes(0, 128, row, 0);
    ASSERT_TRUE(cell);
    const std::uint64_t k = row % 32;
    EXPECT_EQ(at(f, cell->bytes), kHeaderArea + bucket * 132 + 128 + k / 8);
    EXPECT_EQ(cell->bytes.size(), 1u);
    EXPECT_EQ(cell->first_bit, k % 8);
    EXPECT_EQ(((static_cast<unsigned>(cell->bytes[0]) >> cell->first_bit) & 1) != 0, row % 5 == 0);
  }
}

TEST_P(SsmFileTest, BadBucketNumbersAndColumnsFailCleanly) {
  // Opening succeeds because the bucket numbers in an index are not checked there. They fail when
  // a cell is located, with the cell's offset in the message: row 3 gives 12 and row 33, slot 1 of
  // its bucket, gives 4.
  write(make_simple(be(), {999, kU32Max}));
  const auto f = open_ok();
  EXPECT_TRUE(
      fails_with(f.cell_bytes(0, 0, 3, 4), "cell at offset 12 (len 4) falls outside bucket 999"));
  EXPECT_TRUE(fails_with(f.cell_bytes(0, 0, 33, 4),
                         "cell at offset 4 (len 4) falls outside bucket 4294967295"));
  EXPECT_TRUE(
      fails_with(f.bucket_bytes(999), "index says bucket 999 but the file has no such bucket"));
  EXPECT_TRUE(fails_with(f.bucket_bytes(kU32Max),
                         "index says bucket 4294967295 but the file has no such bucket"));
  // The bucket is in the file although no entry of this index refers to it.
  auto b1 = f.bucket_bytes(1);
  ASSERT_TRUE(b1);
  EXPECT_EQ(at(f, *b1), kHeaderArea + 132);
  EXPECT_EQ(b1->size(), 132u);

  // A cell may run past its bucket; only the end of the file stops it.
  EXPECT_TRUE(fails_with(f.cell_bytes(0, kU32Max, 0, 4),
                         "cell at offset 4294967295 (len 4) falls outside bucket 999"));

  // Three index numbers but two offsets. Column 3 is missing from both lists and column 2 from the
  // offsets only. The counts in the messages, 3 and 2, are the lengths of these lists and not the
  // number of indexes in the file.
  const StandardStMan blob{"SSM", {0, 128}, {0, 0, 0}};
  EXPECT_TRUE(fails_with(f.scalar_cell_raw(blob, 3, 0, DataType::Int, 0),
                         "index 3 not found (file holds 3)"));
  EXPECT_TRUE(fails_with(f.scalar_cell_raw(blob, 2, 0, DataType::Int, 0),
                         "index 2 not found (file holds 2)"));
  const auto col = array_col("a", DataType::Int, std::nullopt, false);
  EXPECT_TRUE(fails_with(f.array_cell_region(blob, 2, col, 0), "index 2 not found (file holds 2)"));
}

// Stretches of whole buckets end where the bucket numbers stop following one
// another, an entry holds another count of rows, the rows pass `last`, or
// the index is not ascending.
TEST(SsmIndexStretch, RegularAfterStopsAtTheFirstIrregularEntry) {
  // The entries hold 32, 32, 32, 32, 32, 11, 32, 32 and 0 rows. Entry 4 breaks the sequence of
  // bucket numbers, entry 5 the row count, and entry 8 repeats the last row of entry 7.
  SsmIndex ix;
  ix.last_rows = {31, 63, 95, 127, 159, 170, 202, 234, 234};
  ix.bucket_numbers = {0, 1, 2, 3, 9, 10, 11, 12, 13};
  ix.rows_per_bucket = 32;
  struct Case {
    std::size_t entry;
    std::uint64_t rows;
    std::uint64_t last;
    std::size_t want;
  };
  // want counts the entries after the given one, whose own row count is not examined: entry 5
  // holds 11 rows, yet the two full ones in buckets 11 and 12 count. The limit is inclusive, so 95
  // admits entry 2, which ends exactly there.
  for (const Case c : {Case{0, 32, 1000, 3},   // bucket 9 does not follow bucket 3
                       Case{0, 32, 100, 2},    // entry 3 ends after row 100
                       Case{0, 32, 95, 2},     // ... and entry 2 at it
                       Case{0, 16, 1000, 0},   // other row counts
                       Case{4, 32, 1000, 0},   // entry 5 holds 11 rows
                       Case{5, 32, 1000, 2},   // entry 8 holds no row
                       Case{8, 32, 1000, 0}}) {  // the last entry
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ix.regular_after(ix.run_of(c.entry), c.rows, c.last), c.want);
  }
}

// Eight data buckets after the index's: bucket 6 is skipped, the run in
// bucket 9 holds 16 rows. Int cells at offset 0 of 132-byte buckets.
struct StretchFile {
  FileImage img;
  std::vector<BucketRun> runs;  // the index's entries
};

StretchFile make_stretch_file(bool be) {
  StretchFile s{FileImage(be, 132), {}};
  // The step from 159 to 175 makes entry 5 the short run of 16 rows.
  const std::vector<std::uint64_t> last = {31, 63, 95, 127, 159, 175, 207};
  // Bucket 6 is left out, which splits the runs into the neighbours 3, 4, 5 and 7, 8, 9, 10.
  const std::vector<std::uint32_t> buckets = {3, 4, 5, 7, 8, 9, 10};
  // The index is spread over three buckets on purpose, so that the data buckets start at 3 and a
  // bucket number never equals its entry number.
  s.img.set_index({IndexSpec{2, 32, 1, last, buckets}}, 3);  // buckets 0-2
  for (int b = 3; b <= 10; ++b) s.img.add_bucket();
  for (std::size_t e = 0; e < last.size(); ++e) {
    // A run starts one row after the previous entry's last. Entry 5 becomes rows 160 to 175 in
    // bucket 9.
    const BucketRun run{e == 0 ? 0 : last[e - 1] + 1, last[e], buckets[e], e};
    s.runs.push_back(run);
    // The values r * 7 + 1 are never 0, so a cell read from the untouched bucket 6 cannot pass for
    // data.
    for (std::uint64_t r = run.first_row; r <= run.last_row; ++r)
      s.img.put<std::int32_t>(run.bucket, 4 * (r - run.first_row), static_cast<std::int32_t>(r * 7 + 1));
  }
  return s;
}

// A stretch hands out, for each of its runs, the very bytes that locating
// the run alone gives.
TEST_P(SsmFileTest, RegularStretchesLocateWholeRunsAtOnce) {
  const StretchFile s = make_stretch_file(be());
  const auto image = s.img.image();
  write(image);
  const auto f = open_ok();
  struct Case {
    std::size_t entry;
    std::uint64_t last;
    std::uint64_t runs;
  };
  // runs counts the whole runs that follow the starting one. From entry 0 there are two, in
  // buckets 4 and 5. A limit of 94 cuts the second of them, which ends at row 95, and leaves one.
  for (const Case c : {Case{0, 1000, 2},   // bucket 7 does not follow bucket 5
                       Case{0, 95, 2}, Case{0, 94, 1}, Case{0, 31, 0},
                       Case{3, 1000, 1},   // the run in bucket 9 holds 16 rows
                       Case{5, 1000, 0},   // ... and so no run follows it
                       Case{6, 1000, 0}}) {  // the last entry
    SCOPED_TRACE(fmt::format("entry {} last {}", c.entry, c.last));
    const BucketRun& run = s.runs[c.entry];
    const auto got = f.regular_stretch(0, run, 0, c.last, 4);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->runs, c.runs);
    // With no further run, this is the starting run itself.
    EXPECT_EQ(got->last, s.runs[c.entry + c.runs]);
    if (c.runs == 0) continue;
    // The view reaches from the first cell of the first run to the last cell of the last run,
    // including the bytes between the columns' cells: for two further runs 2 * 132 + 128 = 392.
    EXPECT_EQ(got->bytes.size(), c.runs * 132 + 32 * 4);
    for (std::uint64_t k = 0; k <= c.runs; ++k) {
      const BucketRun& rk = s.runs[c.entry + k];
      const auto alone = f.run_bytes(rk, 0, rk.first_row, 32, 4);
      ASSERT_TRUE(alone);
      // Compares addresses, not contents: both calls have to give views of the same place in the
      // mapping, one bucket size apart for each run.
      EXPECT_EQ(got->bytes.data() + k * 132, alone->bytes.data()) << k;
      std::vector<std::int32_t> values(32);
      ASSERT_TRUE(decode_scalar_run(got->bytes.subspan(k * 132, 128), DataType::Int, be(),
                                    std::as_writable_bytes(std::span(values))));
      for (std::uint64_t i = 0; i < 32; ++i)
        EXPECT_EQ(values[i], static_cast<std::int32_t>((rk.first_row + i) * 7 + 1));
    }
  }
  EXPECT_EQ(f.regular_stretch(0, s.runs[0], 0, 1000, 0)->runs, 0u);  // bit cells
  EXPECT_TRUE(fails_with(f.regular_stretch(1, s.runs[0], 0, 1000, 4),
                         "index 1 not found (file holds 1)"));
  // The file cut inside the cells of bucket 5: stretches reaching it are
  // refused whole, so that the run-by-run walk reports the run that passes
  // the end; those before it stand.
  write(std::vector<std::byte>(image.begin(), image.begin() + kHeaderArea + 5 * 132 + 100));
  // Bucket 5 now has 100 of its 132 bytes, while 32 Int cells need 128.
  const auto cut = open_ok();
  EXPECT_EQ(cut.regular_stretch(0, s.runs[0], 0, 1000, 4)->runs, 0u);
  // Rows up to 63 end in bucket 4, which is complete, so the missing bytes further on do not
  // matter.
  EXPECT_EQ(cut.regular_stretch(0, s.runs[0], 0, 63, 4)->runs, 1u);
  EXPECT_TRUE(fails_with(cut.run_bytes(s.runs[2], 0, 64, 32, 4),
                         "cell at offset 0 (len 128) falls outside bucket 5"));
}

TEST(SsmU32At, ChecksTheWordLiesInside) {
  const std::vector<std::byte> b{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                                 std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
  // The last argument is a big-endian flag, the opposite sense of the one objstream::load and
  // store take.
  EXPECT_EQ(*u32_at(b, 4, true), 0x05060708u);
  EXPECT_EQ(*u32_at(b, 0, false), 0x04030201u);
  EXPECT_TRUE(fails_with(u32_at(b, 5, false), "cell at offset 5 (len 4) falls outside bucket 0"));
  // Adding 4 to the largest 64-bit offset wraps round to 3, which a check written as offset + 4 <=
  // size would accept.
  EXPECT_TRUE(fails_with(u32_at(b, ~std::uint64_t{0}, false),
                         "cell at offset 18446744073709551615 (len 4) falls outside bucket 0"));
}

// The type is passed apart from the column, so one offset, that of the Int column at 0, serves to
// probe all sizes. Only positions are checked here, never the values.
TEST_P(SsmFileTest, ScalarCellSizesFollowTheType) {
  const Rich x = make_rich(be());
  write(x.file);
  const auto f = open_ok();
  struct Case {
    DataType type;
    std::int32_t maxlen;
    std::size_t size;
    bool one_bit = false;
  };
  // String takes 12 bytes unless maxlen gives a fixed width, as the 5 does. Record is located like
  // Bool, as a single bit.
  const Case cases[] = {
      {DataType::UChar, 0, 1},      {DataType::Char, 0, 1},         {DataType::Short, 0, 2},
      {DataType::UShort, 0, 2},     {DataType::Int, 0, 4},          {DataType::Float, 0, 4},
      {DataType::Double, 0, 8},     {DataType::Int64, 0, 8},        {DataType::Complex, 0, 8},
      {DataType::DComplex, 0, 16},  {DataType::String, 0, 12},      {DataType::String, 5, 5},
      {DataType::Bool, 0, 1, true}, {DataType::Record, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} maxlen {}", c.type.name(), c.maxlen));
    // Row 9 is slot 1 of the second bucket, so the distance from the bucket's start is exactly one
    // cell and shows the spacing the reader uses.
    auto cell = f.scalar_cell_raw(x.blob, kInt, c.maxlen, c.type, 9);  // row 1 of bucket 1
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->bytes.size(), c.size);
    const std::uint64_t bucket_start =
        kHeaderArea + std::uint64_t{x.data_buckets[1]} * kRichBucketSize;
    // Whole-byte cells lie one cell size apart; one-bit cells one bit apart.
    EXPECT_EQ(at(f, cell->bytes), bucket_start + (c.one_bit ? 0 : c.size));
    EXPECT_EQ(cell->first_bit, c.one_bit ? 1 : 0);
  }
}

// --- Bulk reads --------------------------------------------------------------------------------

TEST_P(SsmFileTest, CopyScalarCellsMatchesTheCellValues) {
  const Rich x = make_rich(be());
  write(x.file);
  const auto f = open_ok();
  struct Range {
    std::uint64_t first, count;
  };
  // The whole column; rows 5 to 16, which touch three buckets; exactly one bucket; the last row
  // alone; and no rows at all.
  const Range ranges[] = {{0, kRichRows}, {5, 12}, {8, 8}, {19, 1}, {3, 0}};
  // The element type of the buffer is whatever the expected function returns, so its width has to
  // match what the copy writes for this type. The buffer's size in bytes is what tells the copy
  // how many rows to deliver.
  const auto check = [&](RichColumn c, DataType type, auto expected) {
    using T = decltype(expected(0));
    for (const Range& r : ranges) {
      SCOPED_TRACE(fmt::format("{} rows {}+{}", type.name(), r.first, r.count));
      std::vector<T> out(r.count);
      auto done =
          f.copy_scalar_cells(x.blob, c, type, r.first, std::as_writable_bytes(std::span(out)));
      ASSERT_TRUE(done) << done.error().message();
      for (std::uint64_t i = 0; i < r.count; ++i) EXPECT_EQ(out[i], expected(r.first + i)) << i;
    }
  };
  check(kInt, DataType::Int, int_at);
  check(kDouble, DataType::Double, double_at);
  // Bool cells are unpacked to one byte per row, so the expected value is widened to a byte. A
  // std::vector<bool> could not be viewed as a span.
  check(kBool, DataType::Bool,
        [](std::uint64_t r) { return static_cast<std::uint8_t>(bool_at(r)); });
  check(kComplex, DataType::Complex, complex_at);
  check(kUShort, DataType::UShort, ushort_at);

  // Asks for rows 18 to 22. Rows 18 and 19 exist, but the call fails as a whole and names the
  // first row that is missing.
  std::vector<std::int32_t> past(5);
  EXPECT_TRUE(fails_with(
      f.copy_scalar_cells(x.blob, kInt, DataType::Int, 18, std::as_writable_bytes(std::span(past))),
      "row 20 not covered by any indexed bucket"));
  // String cells have no fixed-width form to copy. The message quotes the type's name, since this
  // call is not given a column description.
  EXPECT_TRUE(fails_with(f.copy_scalar_cells(x.blob, kString, DataType::String, 0,
                                             std::as_writable_bytes(std::span(past))),
                         "array columns are not supported yet (column String)"));
}

TEST_P(SsmFileTest, BucketRunsWalkAColumnOneBucketAtATime) {
  const Rich x = make_rich(be());
  write(x.file);
  const auto f = open_ok();
  std::vector<BucketRun> runs;
  // Each run names its last row, so the next lookup starts one after it and the loop needs no
  // knowledge of the bucket size.
  for (std::uint64_t row = 0; row < kRichRows;) {
    auto run = f.bucket_run(0, row);
    ASSERT_TRUE(run) << run.error().message();
    runs.push_back(*run);
    row = run->last_row + 1;
  }
  EXPECT_EQ(runs, (std::vector<BucketRun>{{0, 7, x.data_buckets[0], 0},
                                          {8, 15, x.data_buckets[1], 1},
                                          {16, 19, x.data_buckets[2], 2}}));
  // Walking entry after entry gives the same runs without a search.
  EXPECT_EQ(*f.next_run(0, runs[0]), runs[1]);
  EXPECT_EQ(*f.next_run(0, runs[1]), runs[2]);
  EXPECT_TRUE(fails_with(f.next_run(0, runs[2]), "row 20 not covered by any indexed bucket"));

  // All Double cells of the second run, from one location.
  auto cells = f.run_bytes(runs[1], x.blob.column_offsets[kDouble], 9, 7, 8);
  ASSERT_TRUE(cells);
  // Rows 9 to 15 are seven Doubles of 8 bytes.
  EXPECT_EQ(cells->bytes.size(), 56u);
  std::vector<double> out(7);
  ASSERT_TRUE(decode_scalar_run(cells->bytes, DataType::Double, be(),
                                std::as_writable_bytes(std::span(out))));
  for (std::uint64_t i = 0; i < 7; ++i) EXPECT_EQ(out[i], double_at(9 + i));
  // Bool runs give the bytes covering the bits and the first bit.
  auto bits = f.run_bytes(runs[0], x.blob.column_offsets[kBool], 3, 5, 0);
  ASSERT_TRUE(bits);
  // Rows 3 to 7 are bits 3 to 7 of the first byte, so one byte is enough.
  EXPECT_EQ(bits->first_bit, 3);
  EXPECT_EQ(bits->bytes.size(), 1u);

  // The index does cover rows 7 and 16, but they lie in other buckets. run_bytes accepts only rows
  // of the run it is given, and the second request, rows 9 to 16, goes one too far.
  EXPECT_TRUE(
      fails_with(f.run_bytes(runs[1], 0, 7, 1, 4), "row 7 not covered by any indexed bucket"));
  EXPECT_TRUE(
      fails_with(f.run_bytes(runs[1], 0, 9, 8, 4), "row 16 not covered by any indexed bucket"));
}

// --- Strings and records in string buckets ---------------------------------------------------

TEST_P(SsmFileTest, InlineStringsUpToEightBytesLongerOnesInBuckets) {
  const Rich x = make_rich(be());
  write(x.file);
  const auto f = open_ok();
  for (std::uint64_t row : {2, 3, 4}) {  // 8, 9 and ~300 bytes
    SCOPED_TRACE(row);
    auto cell = f.scalar_cell_raw(x.blob, kString, 0, DataType::String, row);
    ASSERT_TRUE(cell);
    auto v = decode_scalar(cell->bytes, x.columns[kString], be());
    const std::string want = string_at(row);
    if (want.size() <= 8) {
      ASSERT_TRUE(v);
      EXPECT_EQ(dbg(*v), dbg(want));
      continue;
    }
    // At 9 bytes the text no longer fits beside the length word, and the decoder says so through
    // the error kind instead of returning the reference's bytes as text.
    ASSERT_TRUE(fails_with(v, SsmError::Kind::StringInBuckets));
    const StringRef ref = *string_ref(cell->bytes, be());
    EXPECT_EQ(ref.length, static_cast<std::int32_t>(want.size()));
    auto s = f.read_long_string(ref.bucket, ref.offset, ref.length);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, want);
  }
}

// Three chained string buckets with a 16-byte data area, holding one string
// of 40 bytes; no index.
struct StringChain {
  FileImage img;
  StringRef ref;
  std::vector<std::uint32_t> chain;
};
// Each 32-byte bucket has 16 bytes of head and 16 of data. The first 5 are taken, so the long
// string is split into 11, 16 and 13 bytes over buckets 0, 1 and 2, and its reference is {0, 5,
// 40}.
StringChain make_chain(bool be) {
  StringChain c{FileImage(be, 32), {}, {}};
  c.img.place_string("12345");  // the long string starts at offset 5
  c.ref = c.img.place_string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN");
  c.chain = {0, 1, 2};
  return c;
}

// Changes one link (+12), one used count (+4) or one part of the reference at a time. The reader
// has to return the exact text or name the place where the chain stopped making sense.
TEST_P(SsmFileTest, LongStringsFollowTheBucketChainAndRefuseBadChains) {
  struct Case {
    const char* name;
    std::function<void(StringChain&)> edit;
    std::string message;  // empty: reads the text
  };
  // A fault in a later bucket is reported with that bucket and offset 0. The length shown is that
  // of the whole string, except when a continuation bucket is empty: there it is what remained to
  // be read, 40 - 11 = 29.
  const Case cases[] = {
      {"intact chain", [](StringChain&) {}, ""},
      {"first link missing", [](StringChain& c) { c.img.put_be(0, 12, -1); },
       "bad string reference: bucket 0, offset 5, length 40"},
      {"later link missing", [](StringChain& c) { c.img.put_be(1, 12, -1); },
       "bad string reference: bucket 1, offset 0, length 40"},
      {"link past the end", [](StringChain& c) { c.img.put_be(1, 12, 77); },
       "index says bucket 77 but the file has no such bucket"},
      {"cyclic chain",
       [](StringChain& c) {
         // The last link now leads back to the first bucket. The three buckets hold 48 data bytes,
         // so a length of 60 could be reached only by going through some of them twice.
         c.img.put_be(1, 12, 0);
         c.ref.length = 60;
       },
       "bad string reference: bucket 0, offset 5, length 60"},
      {"self link",
       [](StringChain& c) {
         // The shortest cycle, a bucket that follows itself.
         c.img.put_be(0, 12, 0);
         c.ref.length = 60;
       },
       "bad string reference: bucket 0, offset 5, length 60"},
      {"continuation bucket empty", [](StringChain& c) { c.img.put_be(1, 4, 0); },
       "bad string reference: bucket 1, offset 0, length 29"},
      {"continuation larger than a bucket", [](StringChain& c) { c.img.put_be(1, 4, 17); },
       "bad string reference: bucket 1, offset 0, length 40"},
      {"offset at the used end", [](StringChain& c) { c.ref.offset = 16; },
       "bad string reference: bucket 0, offset 16, length 40"},
      {"first part past the bucket", [](StringChain& c) { c.img.put_be(0, 4, 40); },
       "bad string reference: bucket 0, offset 5, length 40"},
      {"negative bucket", [](StringChain& c) { c.ref.bucket = -2; },
       "bad string reference: bucket -2, offset 5, length 40"},
      {"negative offset", [](StringChain& c) { c.ref.offset = -1; },
       "bad string reference: bucket 0, offset -1, length 40"},
      {"negative length", [](StringChain& c) { c.ref.length = -40; },
       "bad string reference: bucket 0, offset 5, length -40"},
      {"length beyond the file", [](StringChain& c) { c.ref.length = 0x7fffffff; },
       "bad string reference: bucket 0, offset 5, length 2147483647"},
      {"bucket past the end", [](StringChain& c) { c.ref.bucket = 3; },
       "index says bucket 3 but the file has no such bucket"},
      {"buckets smaller than their head", [](StringChain& c) { c.img.header.bucket_size = 12; },
       "bad string reference: bucket 0, offset 5, length 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringChain chain = make_chain(be());
    c.edit(chain);
    // These files have no index at all. Strings are reached through the reference alone, so
    // opening and reading still work.
    write(chain.img);
    const auto f = open_ok();
    auto s = f.read_long_string(chain.ref.bucket, chain.ref.offset, chain.ref.length);
    if (c.message.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(*s, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN");
    } else {
      EXPECT_TRUE(fails_with(s, c.message));
    }
  }
}

TEST_P(SsmFileTest, StringArrayCellsSpanningBucketsAndEmptyCells) {
  // The arrays live in string buckets here, so no array file is written.
  const Rich x = make_rich(be());
  write(x.file);
  const auto f = open_ok();
  // Row 5's content is longer than one data area.
  auto cell = f.cell_bytes(0, x.blob.column_offsets[kStrArray], 5, 12);
  ASSERT_TRUE(cell);
  const StringRef ref = *string_ref(cell->bytes, be());
  // 744 bytes against a data area of 624, which guarantees at least one step along the chain.
  EXPECT_GT(ref.length, static_cast<std::int32_t>(kRichBucketSize - kStringBucketHead));
  auto a = f.read_string_array_cell(ref.bucket, ref.offset, ref.length);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->shape, (std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(a->data.as<std::string>(), str_array_values(5));

  struct Empty {
    std::int32_t bucket, offset, length;
  };
  // An empty cell is one with bucket and offset both 0, whatever its length says, or any reference
  // with length 0.
  for (const Empty e : {Empty{0, 0, 0}, Empty{0, 0, 99}, Empty{ref.bucket, ref.offset, 0}}) {
    auto none = f.read_string_array_cell(e.bucket, e.offset, e.length);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->shape.empty());
    EXPECT_TRUE(none->data.as<std::string>().empty());
  }
  // A chain fault reads as a bad reference; so does content that ends early.
  EXPECT_TRUE(fails_with(f.read_string_array_cell(ref.bucket, ref.offset, 0x7fffffff),
                         SsmError::Kind::BadStringRef));
  // 20 bytes hold the four leading words and the length of the first string, but none of its 700
  // characters.
  EXPECT_TRUE(fails_with(f.read_string_array_cell(ref.bucket, ref.offset, 20),
                         SsmError::Kind::BadStringRef));
}

TEST_P(SsmFileTest, RecordCellsReadTheirJsonFromStringBuckets) {
  Rich x = make_rich(be());
  // Row 0 of bucket 0 gets other record cells below; a bad JSON text too.
  const StringRef bad_json = x.file.place_string("{bad");
  write(x.file);
  const auto f = open_ok();
  // The four rows have texts of 2, 8, 9 and more than 300 bytes, which covers both sides of the
  // limit that applies to String cells.
  for (std::uint64_t row : {0, 1, 2, 3}) {
    SCOPED_TRACE(row);
    auto cell = f.cell_bytes(0, x.blob.column_offsets[kRecord], row, 12);
    ASSERT_TRUE(cell);
    EXPECT_EQ(string_ref(cell->bytes, be())->length,
              static_cast<std::int32_t>(record_json(row).size()));
    auto rec = f.read_record_cell(cell->bytes);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(record::debug_string(*rec),
              record::debug_string(*record::parse_json_record(record_json(row))));
  }
  EXPECT_EQ(record_json(0).size(), 2u);
  EXPECT_EQ(record_json(1).size(), 8u);
  EXPECT_EQ(record_json(2).size(), 9u);
  EXPECT_GT(record_json(3).size(), 300u);

  // Packs a reference the way a cell stores it, in the file's byte order, so broken ones can be
  // read without writing another file.
  const auto cell_of = [&](std::int32_t bucket, std::int32_t offset, std::int32_t length) {
    return encode<std::int32_t>({bucket, offset, length}, be());
  };
  // Short text inline in the cell: its words form no reference that resolves.
  std::vector<std::byte> inline_cell(12);
  std::memcpy(inline_cell.data(), R"({"a":1})", 7);
  // The word at +8 is the length, as in an inline String cell.
  objstream::store<std::int32_t>(inline_cell.data() + 8, 7, !be());
  auto inl = f.read_record_cell(inline_cell);
  ASSERT_TRUE(inl) << inl.error().message();
  EXPECT_EQ(record::debug_string(*inl),
            record::debug_string(*record::parse_json_record(R"({"a":1})")));

  // An all-zero cell, as a row that was never written has it, reads as a record without fields.
  auto empty = f.read_record_cell(cell_of(0, 0, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_TRUE(fails_with(f.read_record_cell(cell_of(bad_json.bucket, bad_json.offset, 4)),
                         SsmError::Kind::Record));
  EXPECT_TRUE(fails_with(f.read_record_cell(cell_of(0, 0, -1)),
                         "bad string reference: bucket 0, offset 0, length -1"));
  EXPECT_TRUE(fails_with(f.read_record_cell(cell_of(9999, 0, 300)),
                         "index says bucket 9999 but the file has no such bucket"));
  // One byte short of the three words. The temporary vector lives until the end of the full
  // expression, so the view into it stays valid for the call.
  EXPECT_TRUE(fails_with(f.read_record_cell(Bytes(cell_of(0, 0, 2)).first(11)),
                         SsmError::Kind::ObjectStream));
}

TEST_P(SsmFileTest, RecordCellsReadTheirObjectFormInTheFilesByteOrder) {
  Rich x = make_rich(be());
  const record::TableRecord want = testing::sample_record();
  // Built with an explicit size, because the encoded record may contain zero bytes.
  const auto as_text = [](const std::vector<std::byte>& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  auto content = encode_record_cell(be(), want);
  ASSERT_TRUE(content) << content.error().message();
  // Longer than a string bucket: the content continues in a second one.
  ASSERT_GT(content->size(), kRichBucketSize);
  const StringRef whole = x.file.place_string(as_text(*content));
  const StringRef empty = x.file.place_string(as_text(*encode_record_cell(be(), {})));
  // The reference gets the halved length as well, so the string itself is read without trouble and
  // the failure comes from the record reader running out of bytes.
  const StringRef cut = x.file.place_string(as_text(*content).substr(0, content->size() / 2));
  const StringRef magic_only = x.file.place_string("\xbe\xbe\xbe\xbe");
  write(x.file);
  const auto f = open_ok();
  // Builds the 12-byte cell for a placed string, so the test does not need a row in any data
  // bucket.
  const auto read = [&](StringRef ref) {
    return f.read_record_cell(encode<std::int32_t>({ref.bucket, ref.offset, ref.length}, be()));
  };

  auto got = read(whole);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(RecordValue(*got), RecordValue(want))
      << record::debug_string(*got) << "\n" << record::debug_string(want);
  auto none = read(empty);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->size(), 0u);
  // Content that ends early fails as the record reader reports it.
  for (const StringRef ref : {cut, magic_only}) {
    auto bad = read(ref);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), SsmError::Kind::Record);
    EXPECT_TRUE(bad.error().message().starts_with("buffer too short")) << bad.error().message();
  }
}

// --- Array cells ---------------------------------------------------------------------------------

// The outcome of array_cell_region for one row whose 8-byte cell holds `ref`,
// in a file of data manager `seq` with the given array file (none when null).
struct RefFile {
  // dir is held by reference and must outlive the object; the tests pass the directory owned by
  // the running test object.
  bool be;
  const fs::path& dir;
  std::uint32_t seq = 0;

  // One bucket of 32 references, 32 * 8 = 256 bytes, with the one under test in row 0. The data
  // manager number is part of both file names, so tests with different numbers do not touch each
  // other's files.
  StandardStManFile open_with(std::int64_t ref, const std::vector<std::byte>* array_file) const {
    FileImage img(be, 256);
    const std::uint32_t b = img.add_bucket();
    img.set_index({IndexSpec{2, 32, 1, {31}, {b}}});
    img.put<std::int64_t>(b, 0, ref);
    write_bytes(dir / fmt::format("table.f{}", seq), img.image());
    // An earlier call may have left an array file under this name, and a null pointer must really
    // mean that there is none.
    fs::remove(dir / fmt::format("table.f{}i", seq));
    if (array_file) write_bytes(dir / fmt::format("table.f{}i", seq), *array_file);
    auto f = StandardStManFile::open(dir, seq, be);
    if (!f) throw std::runtime_error(f.error().message());
    return std::move(f).value();
  }
};

TEST_P(SsmFileTest, ArrayRecordsGiveReversedShapesAndElementRegions) {
  const StandardStMan blob{"SSM", {0}, {0}};
  struct Case {
    const char* name;
    DataType type;
    std::uint32_t version;
    std::vector<std::uint32_t> dims;
    std::size_t element_bytes;  // of the record as written
    std::vector<std::uint32_t> shape;
    std::size_t region;  // expected region length
  };
  // The region's length follows from type and dimensions: ten Bools take 10 bits and so 2 bytes,
  // three Strings 3 * 8 = 24, two DComplex 2 * 16 = 32, and Short (4, 1, 2) takes 8 * 2 = 16. In
  // the last case the file has reference counts, which push the dimensions back by one word.
  const Case cases[] = {
      {"dimensions (3, 2)", DataType::Int, 0, {3, 2}, 24, {2, 3}, 24},
      {"ndim 0", DataType::Int, 0, {}, 0, {}, 0},
      {"a zero dimension", DataType::Double, 0, {4, 0}, 0, {0, 4}, 0},
      {"Bool packed", DataType::Bool, 0, {10}, 2, {10}, 2},
      {"String, 8 per element", DataType::String, 0, {3}, 24, {3}, 24},
      {"DComplex", DataType::DComplex, 0, {2}, 32, {2}, 32},
      {"reference counts", DataType::Short, 1, {4, 1, 2}, 16, {2, 1, 4}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayImage arrays(be(), c.version);
    // A record ahead of the tested one ensures that the reference is followed and not simply the
    // start of the records read.
    arrays.add({7}, std::vector<std::byte>(4));  // another record first
    std::vector<std::byte> elements(c.element_bytes);
    // Distinct non-zero bytes show a region that starts a few bytes too early or too late.
    for (std::size_t i = 0; i < elements.size(); ++i) elements[i] = static_cast<std::byte>(i + 1);
    const std::int64_t ref = arrays.add(c.dims, elements);
    const auto image = arrays.image();
    const auto f = RefFile{be(), dir()}.open_with(ref, &image);
    auto a = f.array_cell_region(blob, 0, array_col("arr", c.type, std::nullopt, false), 0);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->shape, c.shape);
    ASSERT_EQ(a->elements.size(), c.region);
    EXPECT_TRUE(std::equal(a->elements.begin(), a->elements.end(), elements.begin()));
  }
}

TEST_P(SsmFileTest, ZeroReferenceInAVersionZeroFileReadsAsEmpty) {
  const StandardStMan blob{"SSM", {0}, {0}};
  ArrayImage arrays(be());
  arrays.add({2}, encode<std::int32_t>({1, 2}, be()));
  const auto image = arrays.image();
  // The file does contain a record, so the empty result comes from the reference 0 and not from a
  // lack of data.
  const auto f = RefFile{be(), dir()}.open_with(0, &image);
  auto a = f.array_cell_region(blob, 0, array_col("arr", DataType::Int, std::nullopt, false), 0);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->shape.empty());
  EXPECT_TRUE(a->elements.empty());
}

TEST_P(SsmFileTest, BadArrayReferencesAndRecordsFailCleanly) {
  const StandardStMan blob{"SSM", {0}, {0}};
  const auto col = array_col("arr", DataType::Int, std::nullopt, false);
  // Records: a good one at 16, then one per fault.
  ArrayImage arrays(be());
  arrays.add({2}, encode<std::int32_t>({1, 2}, be()));
  // The product is 2^93, too large for a 64-bit element count.
  const std::int64_t overflow = arrays.add({0x80000000u, 0x80000000u, 0x80000000u}, {});
  // Here the count (2^32 - 1)^2 still fits in 64 bits, and only the multiplication by the 4 bytes
  // of an Int overflows.
  const std::int64_t bytes_overflow = arrays.add({kU32Max, kU32Max}, {});
  // Claims 100 Ints, 400 bytes, but is followed by only 8 of its own and the few words added
  // below.
  const std::int64_t past_end = arrays.add({100}, encode<std::int32_t>({1, 2}, be()));
  // The size of the file so far is the offset at which the next record will start.
  const std::int64_t dims_cut = static_cast<std::int64_t>(arrays.image().size());
  // Announces three dimensions and ends after the first. The second one would be at dims_cut + 8,
  // which is the end of the file and the offset the message names.
  arrays.u32(3);  // ndim 3, one dimension present
  arrays.u32(5);
  const auto image = arrays.image();
  const auto len = static_cast<std::int64_t>(image.size());
  const auto outside = [&](std::int64_t ref) {
    return fmt::format("array reference {} falls outside the array index file (len {})", ref, len);
  };
  struct Case {
    const char* name;
    std::int64_t ref;
    std::string message;
  };
  // References that point outside the file, or whose elements would, are reported with the
  // reference and the file's length. A record whose own words are cut is reported as a 4-byte word
  // that lies outside.
  const Case cases[] = {
      {"reference equal to the file length", len, outside(len)},
      {"negative reference", -8, outside(-8)},
      {"element count overflows", overflow, outside(overflow)},
      {"region length overflows", bytes_overflow, outside(bytes_overflow)},
      {"region past the end", past_end, outside(past_end)},
      {"dimension word past the end", dims_cut,
       fmt::format("cell at offset {} (len 4) falls outside bucket 0", dims_cut + 8)},
      {"ndim word past the end", len - 2,
       fmt::format("cell at offset {} (len 4) falls outside bucket 0", len - 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = RefFile{be(), dir()}.open_with(c.ref, &image);
    EXPECT_TRUE(fails_with(f.array_cell_region(blob, 0, col, 0), c.message));
  }

  // An array file too short for its version word.
  const std::vector<std::byte> stub(2);
  EXPECT_TRUE(
      fails_with(RefFile{be(), dir()}.open_with(0, &stub).array_cell_region(blob, 0, col, 0),
                 "cell at offset 0 (len 4) falls outside bucket 0"));
  // No array file: the message names the manager's own file.
  const auto f2 = RefFile{be(), dir(), 2}.open_with(16, nullptr);
  EXPECT_TRUE(
      fails_with(f2.array_cell_region(blob, 0, col, 0),
                 "array column arr needs the table.f2i array index file, which is missing"));
}

TEST_P(SsmFileTest, ReferencedCellsServeRowsWhileTheirRecordsHaveTheDimensions) {
  const StandardStMan blob{"SSM", {0}, {0}};
  for (const std::uint32_t version : {0u, 1u}) {
    SCOPED_TRACE(fmt::format("array file version {}", version));
    // Rows 0..7 in two buckets of four; rows 0..5 refer to records of
    // dimensions (3, 2), row 6 to (2, 3), row 7 to nothing.
    ArrayImage arrays(be(), version);
    std::vector<std::vector<std::byte>> elements;
    std::vector<std::int64_t> refs;
    for (std::int32_t r = 0; r < 6; ++r) {
      std::vector<std::int32_t> v(6);
      for (std::int32_t i = 0; i < 6; ++i) v[i] = 100 * r + i;
      // The values 100 * r + i tell the rows apart, so a view of a neighbour's record is noticed.
      elements.push_back(encode<std::int32_t>(v, be()));
      refs.push_back(arrays.add({3, 2}, elements.back()));
    }
    // Also six elements, so a check of the element count alone would accept this record; the
    // dimensions themselves have to be compared.
    refs.push_back(arrays.add({2, 3}, encode<std::int32_t>({1, 2, 3, 4, 5, 6}, be())));
    refs.push_back(0);
    const auto image = arrays.image();
    FileImage img(be(), 256);
    const std::uint32_t b0 = img.add_bucket();
    const std::uint32_t b1 = img.add_bucket();
    // Four rows per bucket put rows 4 to 7 in the second one, so a request from row 1 has to go on
    // into another bucket.
    img.set_index({IndexSpec{2, 4, 1, {3, 7}, {b0, b1}}});
    for (std::uint32_t r = 0; r < 8; ++r) img.put<std::int64_t>(r < 4 ? b0 : b1, 8 * (r % 4), refs[r]);
    write(img);
    write_array(image);
    const StandardStManFile f = open_ok();
    // Dimensions as the records store them, not the reversed shape that array_cell_region returns.
    const std::vector<std::uint32_t> dims{3, 2};
    std::vector<Bytes> out(8);

    // From row 1 across the bucket boundary to the first other record.
    auto got = f.referenced_cells(blob, 0, DataType::Int, 1, dims, std::span(out).first(7));
    ASSERT_TRUE(got) << got.error().message();
    // Seven rows are asked for, 1 to 7. Rows 1 to 5 match and row 6 ends the series, which is a
    // shorter count and not an error.
    ASSERT_EQ(*got, 5u);
    for (std::size_t k = 0; k < 5; ++k)
      EXPECT_TRUE(std::ranges::equal(out[k], elements[k + 1])) << k;
    // Each row reads as array_cell_region reads it.
    const auto col = array_col("arr", DataType::Int, std::nullopt, false);
    // Equal addresses mean that both calls give views of the same record in the mapping, not just
    // equal contents.
    for (std::uint64_t r = 0; r < 6; ++r) {
      auto region = f.array_cell_region(blob, 0, col, r);
      ASSERT_TRUE(region);
      ASSERT_EQ(*f.referenced_cells(blob, 0, DataType::Int, r, dims, std::span(out).first(1)), 1u);
      EXPECT_EQ(region->elements.data(), out[0].data());
      EXPECT_EQ(region->elements.size(), out[0].size());
    }
    // Other dimensions, no array (reference 0), fewer axes: no row served.
    const std::vector<std::uint32_t> other{2, 3};
    // Row 6 has these dimensions and row 7 has no array, so one of the two rows is served.
    EXPECT_EQ(*f.referenced_cells(blob, 0, DataType::Int, 6, other, std::span(out).first(2)), 1u);
    EXPECT_EQ(*f.referenced_cells(blob, 0, DataType::Int, 7, dims, std::span(out).first(1)), 0u);
    // Six elements again, but along one axis where the records have two.
    const std::vector<std::uint32_t> one_axis{6};
    EXPECT_EQ(*f.referenced_cells(blob, 0, DataType::Int, 0, one_axis, std::span(out).first(2)),
              0u);
    // Records that would reach past the file's end are not served.
    const std::vector<std::uint32_t> huge{0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_EQ(*f.referenced_cells(blob, 0, DataType::Int, 0, huge, std::span(out).first(2)), 0u);
    // Rows beyond the index and a column outside the layout fail.
    EXPECT_TRUE(fails_with(f.referenced_cells(blob, 0, DataType::Int, 8, dims,
                                              std::span(out).first(1)),
                           "row 8 not covered by any indexed bucket"));
    // The layout has a single column, so column 3 is an error, unlike records that merely do not
    // match.
    EXPECT_FALSE(f.referenced_cells(blob, 3, DataType::Int, 0, dims, std::span(out).first(1)));
    EXPECT_EQ(*f.referenced_cells(blob, 0, DataType::Int, 0, dims, std::span(out).first(0)), 0u);

    // Copied into place, the same rows come out with the same bytes.
    for (const std::uint64_t from : {0u, 1u, 5u, 6u, 7u}) {
      SCOPED_TRACE(fmt::format("copied from row {}", from));
      // The buffer has room for all rows up to the last. Each takes 6 * 4 = 24 bytes, and the copy
      // derives the number of rows from the buffer's size.
      const std::size_t want = 8 - from;
      // The filler byte 0x5a occurs in none of the expected values, so a row that is counted but
      // not copied cannot compare equal.
      std::vector<std::byte> copied(want * 24, std::byte{0x5a});
      auto n = f.copy_referenced_cells(blob, 0, DataType::Int, from, dims, copied);
      ASSERT_TRUE(n) << n.error().message();
      // referenced_cells, checked above, serves as the measure: both calls have to stop at the
      // same row.
      EXPECT_EQ(*n, *f.referenced_cells(blob, 0, DataType::Int, from, dims,
                                        std::span(out).first(want)));
      for (std::size_t k = 0; k < *n; ++k)
        EXPECT_TRUE(std::ranges::equal(std::span(copied).subspan(24 * k, 24), elements[from + k]));
    }
    std::vector<std::byte> copied(24);
    EXPECT_TRUE(fails_with(f.copy_referenced_cells(blob, 0, DataType::Int, 8, dims, copied),
                           "row 8 not covered by any indexed bucket"));
    EXPECT_FALSE(f.copy_referenced_cells(blob, 3, DataType::Int, 0, dims, copied));
    // One byte less than a record needs, so there is room for no whole row.
    EXPECT_EQ(*f.copy_referenced_cells(blob, 0, DataType::Int, 0, dims, std::span(copied).first(23)),
              0u);
    EXPECT_EQ(*f.copy_referenced_cells(blob, 0, DataType::Int, 0, huge, copied), 0u);
  }

  // References outside the array file, and a file without its version word.
  ArrayImage arrays(be());
  const std::int64_t good = arrays.add({2}, encode<std::int32_t>({1, 2}, be()));
  const auto image = arrays.image();
  const std::vector<std::uint32_t> dims{2};
  std::vector<Bytes> out(1);
  const std::int64_t len = static_cast<std::int64_t>(image.size());
  std::vector<std::byte> copied(8);
  // The file is 32 bytes long. The references lie before it, exactly at its end, and 4 bytes ahead
  // of the end, where one word can be read but no dimension after it. array_cell_region reports
  // such cells as errors, while these two calls answer with zero rows.
  for (const std::int64_t ref : {std::int64_t{-8}, len, len - 4}) {
    SCOPED_TRACE(ref);
    const RefFile refs{be(), dir()};
    const auto f = refs.open_with(ref, &image);
    EXPECT_EQ(*f.referenced_cells(blob, 0, DataType::Int, 0, dims, out), 0u);
    EXPECT_EQ(*f.copy_referenced_cells(blob, 0, DataType::Int, 0, dims, copied), 0u);
  }
  const RefFile refs{be(), dir()};
  const auto served = refs.open_with(good, &image);
  EXPECT_EQ(*served.referenced_cells(blob, 0, DataType::Int, 0, dims, out), 1u);
  EXPECT_EQ(*served.copy_referenced_cells(blob, 0, DataType::Int, 0, dims, copied), 1u);
  const std::vector<std::byte> stub(2);
  // The reference is good for the full file, but with two bytes there is not even a version word,
  // so nothing is served.
  const auto short_file = refs.open_with(good, &stub);
  EXPECT_EQ(*short_file.referenced_cells(blob, 0, DataType::Int, 0, dims, out), 0u);
  EXPECT_EQ(*short_file.copy_referenced_cells(blob, 0, DataType::Int, 0, dims, copied), 0u);
  const RefFile other_seq{be(), dir(), 2};
  // Without an array file the answer is again zero rows and no error.
  const auto missing = other_seq.open_with(good, nullptr);
  EXPECT_EQ(*missing.referenced_cells(blob, 0, DataType::Int, 0, dims, out), 0u);
  EXPECT_EQ(*missing.copy_referenced_cells(blob, 0, DataType::Int, 0, dims, copied), 0u);
}

// A run that cannot be located after a row that is not served: both readers
// serve the rows before that row; after served rows, both give its error.
TEST_P(SsmFileTest, CopiedReferencedCellsStopWhereReferencedCellsStop) {
  const StandardStMan blob{"SSM", {0}, {0}};
  const std::vector<std::uint32_t> dims{3, 2};
  for (const bool odd_row : {true, false}) {
    SCOPED_TRACE(odd_row ? "row 2 of other dimensions" : "rows 0-3 alike");
    ArrayImage arrays(be());
    std::vector<std::int64_t> refs;
    // With odd_row set, row 2 gets dimensions (2, 3): the same number of elements, but not the
    // dimensions asked for.
    for (std::int32_t r = 0; r < 4; ++r)
      refs.push_back(arrays.add(odd_row && r == 2 ? std::vector<std::uint32_t>{2, 3} : dims,
                                encode<std::int32_t>({r, 1, 2, 3, 4, 5}, be())));
    FileImage img(be(), 256);
    const std::uint32_t b0 = img.add_bucket();
    // The second entry names a bucket that the file does not have, so rows 4 to 7 are covered by
    // the index yet cannot be located.
    img.set_index({IndexSpec{2, 4, 1, {3, 7}, {b0, 999}}});  // rows 4-7 in no bucket
    for (std::uint32_t r = 0; r < 4; ++r) img.put<std::int64_t>(b0, 8 * r, refs[r]);
    write(img);
    write_array(arrays.image());
    const StandardStManFile f = open_ok();
    std::vector<Bytes> out(8);
    std::vector<std::byte> copied(8 * 24);
    const auto located = f.referenced_cells(blob, 0, DataType::Int, 0, dims, out);
    const auto copies = f.copy_referenced_cells(blob, 0, DataType::Int, 0, dims, copied);
    // Row 2 ends the series at 2 rows, so the unreachable second run does not turn the result into
    // an error. If rows 0 to 3 all match, the walk goes on to rows 4 to 7 and fails; the length 32
    // in the message is the four references of 8 bytes.
    if (odd_row) {
      ASSERT_TRUE(located && copies) << (copies ? "" : copies.error().message());
      EXPECT_EQ(*located, 2u);
      EXPECT_EQ(*copies, 2u);
    } else {
      EXPECT_TRUE(fails_with(located, "cell at offset 0 (len 32) falls outside bucket 999"));
      EXPECT_TRUE(fails_with(copies, "cell at offset 0 (len 32) falls outside bucket 999"));
    }
  }
}

// One data bucket of 32 rows; a Direct column at 0 whose neighbour starts at
// next_offset, the array file as given.
struct DirectSetup {
  // Two Floats and one reference both take 8 bytes, so a cell's size does not tell which of the
  // two it holds. These fields vary the evidence the decision rests on, and the defaults describe
  // a plain inline column.
  std::int64_t first_cell = -1;  // -1: two floats 1.5, 2.5
  // Ignored while first_cell is -1. The default 0 stands for a row without an array.
  std::int64_t second_cell = 0;  // row 1, when row 0 holds first_cell
  bool array_file = true;
  std::uint32_t array_version = 0;
  // The three records end at 16 + 16 + 16 + 20 = 68, and the file is padded with zeros to 80.
  // Smaller values cut it.
  std::uint32_t array_len = 80;
  std::uint32_t rows_per_bucket = 32;
  // 32 rows of 8 bytes fill 256 bytes exactly, both as references and as Float (2) cells.
  std::uint32_t next_offset = 256;
  // Three Floats take 12 bytes, 384 for 32 rows, which the slot of 256 cannot hold. Such a column
  // must hold references.
  std::vector<std::int64_t> shape = {2};
  bool empty_index = false;
};

TEST_P(SsmFileTest, DirectCellsInlineOrByReference) {
  struct Case {
    const char* name;
    DirectSetup setup;
    bool inline_cells;
  };
  // Starts from a setup whose first cell refers to the record at 16, then applies the one change a
  // case is about.
  const auto with = [](auto f) {
    DirectSetup s;
    s.first_cell = 16;
    f(s);
    return s;
  };
  // Cells count as references only if all the evidence agrees: the slot is 8 bytes times the rows
  // per bucket, an array file of version 0 exists, and each non-zero cell names a separate record
  // with the right number of elements. Offset 20, for example, is inside the first record and
  // begins none. One contradiction is enough for inline.
  const Case cases[] = {
      {"float data in the first cell", DirectSetup{}, true},
      // The array file holds records of 2 elements at 16 and 32, one of 3
      // at 48; references must be borne out by every row of the bucket.
      {"first cell a record offset", with([](DirectSetup&) {}), false},
      {"row 1 a record of its own", with([](DirectSetup& s) { s.second_cell = 32; }), false},
      {"row 1 the same record again", with([](DirectSetup& s) { s.second_cell = 16; }), true},
      {"row 1 a record of another element count",
       with([](DirectSetup& s) { s.second_cell = 48; }), true},
      {"first cell a record of another element count",
       with([](DirectSetup& s) { s.first_cell = 48; }), true},
      {"offset inside the file that starts no record",
       with([](DirectSetup& s) { s.first_cell = 20; }), true},
      {"last offset inside the file", with([](DirectSetup& s) { s.first_cell = 79; }), true},
      {"offset equal to the file length", with([](DirectSetup& s) { s.first_cell = 80; }), true},
      {"offset inside the file head", with([](DirectSetup& s) { s.first_cell = 15; }), true},
      {"negative", with([](DirectSetup& s) { s.first_cell = -16; }), true},
      {"no array file", with([](DirectSetup& s) { s.array_file = false; }), true},
      {"array file shorter than its version word", with([](DirectSetup& s) { s.array_len = 3; }),
       true},
      {"array file with reference counts", with([](DirectSetup& s) { s.array_version = 1; }), true},
      {"16 rows per bucket", with([](DirectSetup& s) { s.rows_per_bucket = 16; }), true},
      {"slot of 255 bytes", with([](DirectSetup& s) { s.next_offset = 255; }), true},
      {"Float [3] cells do not fill the slot", with([](DirectSetup& s) { s.shape = {3}; }), false},
      {"index without entries", with([](DirectSetup& s) { s.empty_index = true; }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DirectSetup& s = c.setup;
    FileImage img(be(), 384);
    const std::uint32_t b = img.add_bucket();
    img.set_index({s.empty_index ? IndexSpec{2, s.rows_per_bucket, 2, {}, {}}
                                 : IndexSpec{2, s.rows_per_bucket, 2, {31}, {b}}});
    // The Floats fill row 0 only. The other rows stay zero, which on its own would also pass for
    // rows without an array.
    if (s.first_cell == -1) {
      img.put<float>(b, 0, 1.5f);
      img.put<float>(b, 4, 2.5f);
    } else {
      img.put<std::int64_t>(b, 0, s.first_cell);
      img.put<std::int64_t>(b, 8, s.second_cell);
    }
    write(img);
    fs::remove(dir() / "table.f0i");
    if (s.array_file) {
      ArrayImage records(be(), s.array_version);
      const std::vector<std::byte> elements(12);
      records.add({2}, std::span(elements).first(8));
      records.add({2}, std::span(elements).first(8));
      records.add({3}, elements);
      std::vector<std::byte> arr = records.image();
      // Cuts or pads the finished image. A length of 3 leaves less than the version word.
      arr.resize(s.array_len);
      write_array(arr);
    }
    const auto f = open_ok();
    const StandardStMan blob{"SSM", {0, s.next_offset}, {0, 0}};
    const auto col = array_col("f", DataType::Float, s.shape, true);
    EXPECT_EQ(f.direct_cells_inline(blob, 0, col), c.inline_cells);
    // Columns and indexes the blob does not know are inline.
    EXPECT_TRUE(f.direct_cells_inline(blob, 5, col));
    EXPECT_TRUE(f.direct_cells_inline(StandardStMan{"SSM", {0, 256}, {3, 0}}, 0, col));
  }
}

TEST_P(SsmFileTest, InlineDirectCellsAndBitCells) {
  // Direct Int (3, 2): 24 bytes a cell from 0; Direct Bool (5): 5 bits a cell
  // from 768. No array file, so both are inline.
  FileImage img(be(), 800);
  const std::uint32_t b = img.add_bucket();
  img.set_index({IndexSpec{2, 32, 2, {31}, {b}}});
  const auto flag = [](std::uint64_t r, std::uint64_t j) { return (r + j) % 3 == 0; };
  for (std::uint64_t r = 0; r < 32; ++r) {
    for (std::uint64_t i = 0; i < 6; ++i)
      img.put<std::int32_t>(b, 24 * r + 4 * i, static_cast<std::int32_t>(r * 100 + i));
    for (std::uint64_t j = 0; j < 5; ++j) {
      // Cells of bits follow one another without padding: row 13 starts at bit 65, which is bit 1
      // of byte 776, and row 1 covers bits 5 to 9 and so spans two bytes.
      const std::uint64_t bit = r * 5 + j;
      if (flag(r, j)) img.bucket(b)[768 + bit / 8] |= static_cast<std::byte>(1u << (bit % 8));
    }
  }
  write(img);
  const auto f = open_ok();
  const StandardStMan blob{"SSM", {0, 768}, {0, 0}};
  const auto ints = array_col("ints", DataType::Int, std::vector<std::int64_t>{3, 2}, true);
  const auto flags = array_col("flags", DataType::Bool, std::vector<std::int64_t>{5}, true);
  // The first and last rows, row 1 whose flags cross a byte boundary, and one from the middle.
  for (std::uint64_t r : {0, 1, 13, 31}) {
    SCOPED_TRACE(r);
    auto a = f.array_cell_region(blob, 0, ints, r);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->shape, (std::vector<std::uint32_t>{2, 3}));
    // Inline elements lie in the data bucket itself, 24 bytes per row, and the region is a view of
    // that place.
    EXPECT_EQ(at(f, a->elements), kHeaderArea + 24 * r);
    auto v = decode_array_elements(be(), DataType::Int, a->shape, 6, a->elements);
    ASSERT_TRUE(v);
    std::vector<std::int32_t> want;
    for (std::uint64_t i = 0; i < 6; ++i) want.push_back(static_cast<std::int32_t>(r * 100 + i));
    EXPECT_EQ(v->array()->data.as<std::int32_t>(), want);

    // A region is made of whole bytes and cannot express a cell that starts within one. cell_bits
    // gives the covering bytes and the first bit instead, and read_array_cell unpacks them.
    EXPECT_TRUE(fails_with(f.array_cell_region(blob, 1, flags, r),
                           "array columns are not supported yet (column flags)"));
    auto bits = f.cell_bits(0, 768, r, 5);
    ASSERT_TRUE(bits);
    EXPECT_EQ(bits->first_bit, (r * 5) % 8);
    EXPECT_EQ(at(f, bits->bytes), kHeaderArea + 768 + r * 5 / 8);
    auto got = read_array_cell(bits->bytes, bits->first_bit, 5);
    ASSERT_TRUE(got);
    for (std::uint64_t j = 0; j < 5; ++j) EXPECT_EQ((*got)[j], flag(r, j)) << j;
  }
}

// --- Truncated files
// ---------------------------------------------------------------------------------

TEST_P(SsmFileTest, TruncatedFilesFailCleanlyOrReadTheSameCells) {
  const Rich x = make_rich(be());
  const auto image = x.file.image();
  write(image);
  const auto arrays = x.arrays.image();
  write_array(arrays);
  // The outcome for the complete file, cell by cell, which the cut files are measured against.
  const auto full = read_all(open_ok(), x);

  std::vector<std::size_t> lengths;
  // All lengths through the header and a little beyond, since a cut there can fall inside any of
  // its fields.
  for (std::size_t n = 0; n < kHeaderArea + 64; ++n) lengths.push_back(n);
  // A step of 11 has no common factor with the bucket size 640, so the cuts fall at different
  // positions from one bucket to the next.
  for (std::size_t n = kHeaderArea + 64; n < image.size(); n += 11) lengths.push_back(n);
  // Around each bucket start: the bucket before lacking its last byte, then 1, 4 and 13 bytes into
  // the new one, which stops inside a string bucket's head.
  for (std::size_t b = kHeaderArea; b < image.size(); b += kRichBucketSize)
    lengths.insert(lengths.end(), {b - 1, b + 1, b + 4, b + 13});
  std::size_t opened = 0, cell_failures = 0;
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    write(std::vector<std::byte>(image.begin(), image.begin() + std::min(n, image.size())));
    auto f = open();
    // A cut file may refuse to open. If it opens, its cells may fail one by one but must not yield
    // different values.
    if (!f) continue;
    ++opened;
    const auto got = read_all(*f, x);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].rfind("error: ", 0) == 0)
        ++cell_failures;
      else
        ASSERT_EQ(got[i], full[i]) << i;
    }
  }
  // Both counters have to move. If no cut file opened, or no cell failed, the loop above would
  // have passed without testing what it is there for.
  EXPECT_GT(opened, 0u);
  EXPECT_GT(cell_failures, 0u);

  // The array file cut at every length.
  write(image);
  // The data file is complete again, so open_ok throws if a short array file keeps it from
  // opening. The Int array cells are the ones that may fail, and a cell that can still be read has
  // to be unchanged.
  for (std::size_t n = 0; n < arrays.size(); ++n) {
    SCOPED_TRACE(n);
    write_array(std::vector<std::byte>(arrays.begin(), arrays.begin() + n));
    const auto got = read_all(open_ok(), x);
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i].rfind("error: ", 0) != 0) {
        ASSERT_EQ(got[i], full[i]) << i;
      }
  }
}

}  // namespace
}  // namespace tessaryl::ssm
