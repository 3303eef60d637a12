// The whole-file writer of a StandardStMan data manager: builds the data file
// image, the array index file image and the "SSM" blob record in memory from
// one value list per column. No I/O, no locks, no state between calls.
//
// Choices within the format, those of every writer of it: 32 rows per data
// bucket and the bucket size the sum of 32 cells of every column, but at
// least 128 bytes, which then hold as many rows as fit (a multiple of 8);
// cache size 2; index buckets chained through both head words. Buckets are
// the data buckets, then the index buckets, then the string buckets; files
// are little-endian, but for the streamed writer's big-endian ones (a
// manager written anew inside a big-endian table). The content of a String array cell is its shape and
// elements, or the elements alone in a column whose shape is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/columnset/standard_stman.hpp"
#include "core/datafile/sparse_image.hpp"
#include "core/record/value.hpp"
#include "core/ssm/ssm_format.hpp"
#include "core/writable/build_group.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/create_error.hpp"

namespace tessaryl::table {

// How this writer stores the cells of one column.
enum class SsmForm : std::uint8_t {
  Scalar,       // a fixed-width cell (strings above 8 bytes in string buckets)
  Record,       // a 12-byte reference to the record's object form in string buckets
  Direct,       // the elements inline
  StringArray,  // a 12-byte reference to the content in string buckets
  ArrayRecord,  // an 8-byte reference into the array index file
};

// The slot of one column in every data bucket.
struct SsmSlot {
  SsmForm form = SsmForm::Scalar;
  std::uint64_t bits = 0;    // per cell
  std::uint64_t bytes = 0;   // per cell, bits rounded up
  std::uint64_t nelem = 0;   // Direct columns and String arrays of a fixed shape
  bool packed = false;       // Bool scalar or Direct Bool: the cells are bits
  std::uint32_t offset = 0;  // of the slot in a data bucket
};

// The data buckets of a new file: one slot per column of the group.
struct SsmLayout {
  std::vector<SsmSlot> slots;
  std::uint32_t bucket_size = 0;
  std::uint32_t rows_per_bucket = 0;
};

// The layout build_ssm_data gives the columns at `group` (positions in
// desc.columns, in the data manager's order), refused with the same
// I/O-kind errors: positions outside the description, cells or buckets too
// wide for the format.
Result<SsmLayout, TableCreateError> plan_ssm_layout(const tabledesc::TableDesc& desc,
                                                    std::span<const std::size_t> group);

// The header of a new file of buckets of `bucket_size` bytes: nr_data data
// buckets, then nr_index index buckets holding an index stream of
// index_length bytes, then nr_strings string buckets; one index; its words
// in the byte order `big_endian` names.
// REQUIRES: the bucket counts add up to at most INT32_MAX, index_length
// fits a uint32.
ssm::SsmHeader new_ssm_header(std::uint32_t bucket_size, std::uint64_t nr_data,
                              std::uint64_t nr_index, std::uint64_t nr_strings,
                              std::uint64_t index_length, bool big_endian = false);

// The 16-byte head of a new array index file `length` bytes long, head
// included: version 0 (no reference counts), the length, 4 zero bytes; in
// the byte order `big_endian` names.
std::vector<std::byte> new_array_file_head(std::uint64_t length, bool big_endian = false);

struct SsmImages {
  std::vector<std::byte> data;                       // "table.f{seq}"
  std::optional<std::vector<std::byte>> array_file;  // "table.f{seq}i", when the group has
                                                     // indirect non-String arrays
  columnset::StandardStMan blob;
};

// Builds the images for `nrow` rows of the columns at `group` (positions in
// desc.columns, in the data manager's order); values[p] holds the cells of
// column p in row order. A value of another kind than its column's is
// converted to the column's type or refused; nothing is ever written in a
// kind that does not fit its slot. Refused with an I/O-kind error: positions
// outside the description or the value lists, more rows or buckets than the
// format can number, cells that do not fit their column; a value list whose
// length is not nrow gives RowCountMismatch.
Result<SsmImages, TableCreateError> build_ssm_data(
    std::uint64_t nrow, std::string_view dm_name, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values, std::span<const std::size_t> group);

// Whether the cells of column `c` can be given to build_ssm_data as one flat
// run: fixed-width numbers (scalars or Direct arrays, not Bool) whose file
// form is their memory form.
bool ssm_takes_run(const tabledesc::ColumnDesc& c);

// The same, where runs[p], when given, holds all nrow cells of column p as
// one flat run of the column's element type (ssm_takes_run columns only);
// its bytes are copied into the buckets as they are, and values[p] is not
// read. A run that does not fit its column is refused with an I/O-kind
// error.
Result<SsmImages, TableCreateError> build_ssm_data(
    std::uint64_t nrow, std::string_view dm_name, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values, std::span<const std::size_t> group,
    std::span<const record::ArrayData* const> runs);

// The images of build_ssm_files: pieces over zeros.
struct SsmSparseImages {
  datafile::SparseImage data;
  std::optional<datafile::SparseImage> array_file;
  columnset::StandardStMan blob;
};

// build_ssm_data with the images as pieces, where also fills[p], when given,
// is the value of every one of the nrow cells of column p (values[p] is not
// read): such a cell is encoded once and laid out as repeated runs, zeros
// left as holes. The flattened images and the errors are those of
// build_ssm_data with values[p] holding nrow copies of *fills[p].
Result<SsmSparseImages, TableCreateError> build_ssm_files(
    std::uint64_t nrow, std::string_view dm_name, const tabledesc::TableDesc& desc,
    std::span<const std::vector<record::RecordValue>> values, std::span<const std::size_t> group,
    std::span<const record::ArrayData* const> runs,
    std::span<const record::RecordValue* const> fills);

// The files of build_ssm_files for data manager `seq`, written as they are
// built through `make`, a piece of data buckets at a time: cells[p] gives
// the cells of column p (a run, a fill or batches; a run only for
// ssm_takes_run columns). Holds a piece of buckets, the cells of its rows
// and a string bucket or two, whatever the row count. The bytes read as
// those of build_ssm_files; when the cells take more than one piece, the
// strings and array records of several columns lie in the order the pieces
// met them. Every number the format keeps in the table's byte order (cells,
// array records, references, header and index words) is in the one
// `big_endian` names; flat cells are put into it on their way out. Errors
// as build_ssm_files, and those of the files; a failure leaves what was
// made for the caller to remove. Returns the blob.
Result<columnset::StandardStMan, TableCreateError> stream_ssm_files(
    std::uint64_t nrow, std::string_view dm_name, const tabledesc::TableDesc& desc,
    std::span<const std::size_t> group, std::span<const ColumnCells> cells, std::uint32_t seq,
    const NewFileMaker& make, bool big_endian = false);

// The string buckets of one file under construction. A bucket is a 16-byte
// head of four big-endian int32 words (0, used, free, next or -1) and a data
// area of bucket_size - 16 bytes. A string starts in the current bucket
// unless that bucket has fewer than 50 bytes free and the string does not
// fit; a string that does not fit continues in new buckets chained through
// their "next" words. Buckets before the current one are final: a writer
// that streams them takes them out (take_finished) between puts and holds
// one bucket, plus those of the string being put.
class StringBuckets {
 public:
  struct Ref {
    std::uint32_t bucket;  // file bucket number where the string starts
    std::uint32_t offset;  // offset in that bucket's data area
  };

  // REQUIRES: bucket_size > 16.
  StringBuckets(std::uint32_t bucket_size, std::uint32_t first_bucket)
      : bucket_size_(bucket_size), first_bucket_(first_bucket) {}

  Ref put(std::span<const std::byte> s);
  // Appends a fresh empty bucket and makes it current.
  void new_bucket();

  // The buckets held, in bucket order: every bucket unless some were taken.
  const std::vector<std::vector<std::byte>>& buckets() const { return buckets_; }
  // Buckets made so far, taken ones included.
  std::size_t size() const { return taken_ + buckets_.size(); }
  // Takes the buckets before the current one (final), in bucket order; with
  // `all`, the current one too, after which no string may be put.
  std::vector<std::vector<std::byte>> take_finished(bool all = false);

 private:
  std::uint32_t capacity() const { return bucket_size_ - 16; }

  std::vector<std::vector<std::byte>> buckets_;
  std::uint32_t bucket_size_;
  std::uint32_t first_bucket_;
  std::size_t current_ = 0;  // in buckets_
  std::size_t taken_ = 0;    // buckets handed out by take_finished
};

}  // namespace tessaryl::table
