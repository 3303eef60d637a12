// StandardStManFile: an open StandardStMan data file "table.f{seq}" (and its
// array index file "table.f{seq}i" when present), mapped read-only, with the
// header and index parsed once at opening; plus the cell locators that turn a
// column and a row into bytes of the mapping. Layout: ssm_format.hpp.
// Immutable after open but for the array index file's readable length
// (follow_array_file): any number of threads may read through one object.
// Every slice handed out points into a mapping and lives as long as the
// object; callers hold the read side of the directory's flush gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/huge_pages.hpp"
#include "core/base/result.hpp"
#include "core/columnset/standard_stman.hpp"
#include "core/datafile/buffer.hpp"
#include "core/datafile/growing_buffer.hpp"
#include "core/record/data_type.hpp"
#include "core/record/value.hpp"
#include "core/ssm/error.hpp"
#include "core/ssm/ssm_format.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::ssm {

using Bytes = std::span<const std::byte>;

// The rows one index entry maps to one data bucket: first_row..last_row.
struct BucketRun {
  std::uint64_t first_row = 0;
  std::uint64_t last_row = 0;
  std::uint32_t bucket = 0;
  std::size_t entry = 0;  // position of the entry in its index

  bool operator==(const BucketRun&) const = default;
};

// One "SSMIndex": entry i maps rows last_rows[i-1]+1 (0 for i = 0) through
// last_rows[i] to data bucket bucket_numbers[i].
struct SsmIndex {
  // Huge-page buffers: an index holds one entry per bucket, often millions.
  HugeVector<std::uint64_t> last_rows;  // ascending
  HugeVector<std::uint32_t> bucket_numbers;
  std::uint32_t rows_per_bucket = 0;
  std::uint32_t ncolumns = 0;

  // The entry holding `row` (binary search), or none. An entry whose first
  // row would lie after its last (a non-ascending index) holds no row.
  std::optional<BucketRun> find(std::uint64_t row) const;
  // The entry after `run` (an entry of this index), which holds the rows that
  // follow it; none after the last entry. Lets a column be walked in order
  // without a search per run. Inline: flushes call it once per bucket.
  std::optional<BucketRun> next(const BucketRun& run) const {
    const std::size_t e = run.entry + 1;
    if (e >= last_rows.size() || e >= bucket_numbers.size()) return std::nullopt;
    if (last_rows[e - 1] >= last_rows[e]) return std::nullopt;  // not ascending
    return run_of(e);
  }
  // The rows of entry `e`.
  // REQUIRES: e < last_rows.size(), e < bucket_numbers.size().
  BucketRun run_of(std::size_t e) const {
    return BucketRun{e == 0 ? 0 : last_rows[e - 1] + 1, last_rows[e], bucket_numbers[e], e};
  }
  // How many entries after `run` (an entry of this index) each hold `rows`
  // rows, in the buckets that follow run's bucket one by one, ending at row
  // `last` or before: a stretch of whole buckets that a writer of many rows
  // can treat at once.
  std::size_t regular_after(const BucketRun& run, std::uint64_t rows, std::uint64_t last) const;

  bool operator==(const SsmIndex&) const = default;
};

// A located cell: the bytes covering it and, for bit-addressed cells, the
// number (0..7) of its first bit in the first byte; 0 for whole-byte cells.
struct CellBytes {
  Bytes bytes;
  std::uint8_t first_bit = 0;
};

// An array cell: its shape, slowest axis first (the stored dimensions
// reversed), and its elements in their stored encoding.
struct ArrayRegion {
  std::vector<std::uint32_t> shape;
  Bytes elements;
};

// The three words of a 12-byte string cell, in the file's byte order.
struct StringRef {
  std::int32_t bucket = 0;
  std::int32_t offset = 0;
  std::int32_t length = 0;
};

// Reads the index stream that `header` describes from the whole data file.
// Chains are followed for at most nr_idx_buckets buckets and never for more
// buckets than the file holds; block counts are checked against the stream
// before anything is allocated.
Result<std::vector<SsmIndex>, SsmError> read_index(Bytes file, const SsmHeader& header,
                                                   bool big_endian);

// The uint32 at `offset` of `bytes`; "cell at offset {offset} (len 4) falls
// outside bucket 0" when it does not lie wholly inside.
Result<std::uint32_t, SsmError> u32_at(Bytes bytes, std::uint64_t offset, bool big_endian);

// The three words of a string cell (at least 12 bytes, else the object-stream
// truncation error).
Result<StringRef, SsmError> string_ref(Bytes cell, bool big_endian);

class StandardStManFile {
 public:
  StandardStManFile(StandardStManFile&&) noexcept = default;
  StandardStManFile& operator=(StandardStManFile&&) noexcept = default;

  // Maps dir/"table.f{seq}" and parses header and index; maps
  // dir/"table.f{seq}i" when it is an existing regular file. `big_endian` is
  // the table's byte-order flag; a version-3 header must agree with it.
  static Result<StandardStManFile, SsmError> open(const std::filesystem::path& dir,
                                                  std::uint32_t seq, bool big_endian);

  const SsmHeader& header() const { return header_; }
  const std::vector<SsmIndex>& indexes() const { return indexes_; }
  bool big_endian() const { return header_.big_endian; }
  std::uint32_t seq() const { return seq_; }
  // The whole data file as mapped.
  Bytes data() const { return data_.bytes(); }
  bool has_array_file() const { return array_file_.has_file(); }
  // The whole array index file, as long as it was when opened or last
  // followed; empty when there is none.
  Bytes array_file() const { return array_file_.bytes(); }
  // The buffers of the data file and of the array index file (none when
  // there is none), for copying runs of cells out of them. The array index
  // file's buffer may reach past array_file(), which bounds what is read.
  const datafile::Buffer& data_buffer() const { return data_; }
  const datafile::Buffer* array_buffer() const { return array_file_.buffer(); }
  // "table.f{seq}i", the name array-file errors show.
  std::string array_file_name() const;

  // Brings array_file() to the array index file's current length. A flush
  // of this process appends records to that file in place and makes cells,
  // which show through the data file's shared mapping, refer to them; a
  // file that was missing at opening and has been made since for this data
  // file is taken up. Failures leave array_file() as it was. Call with the
  // read side of the directory's flush gate held, between reads: bytes that
  // readers hold stay valid, but a file cut back by a rolled-back flush
  // shortens array_file().
  void follow_array_file() const;

  // Bucket b whole; "index says bucket {b} ..." when it does not lie wholly
  // in the file.
  Result<Bytes, SsmError> bucket_bytes(std::uint32_t b) const;

  // --- Cell locators -------------------------------------------------------
  // index_nr and column_offset come from the blob. The cell is checked
  // against the end of the file, not against the end of its bucket.

  // The cell of `row`: element_size bytes, or for element_size 0 (one bit per
  // cell) the byte holding the bit and the bit's number.
  Result<CellBytes, SsmError> cell_bytes(std::uint32_t index_nr, std::uint32_t column_offset,
                                         std::uint64_t row, std::uint32_t element_size) const;
  // A cell of `bits_per_cell` bits (inline Direct Bool arrays): the bytes
  // covering its bits and the number of its first bit.
  Result<CellBytes, SsmError> cell_bits(std::uint32_t index_nr, std::uint32_t column_offset,
                                        std::uint64_t row, std::uint64_t bits_per_cell) const;
  // The scalar cell of blob column `column`: String cells are maxlen bytes
  // when maxlen > 0, else 12; Bool and types without a fixed width one bit.
  Result<CellBytes, SsmError> scalar_cell_raw(const columnset::StandardStMan& blob,
                                              std::uint32_t column, std::int32_t maxlen,
                                              record::DataType type, std::uint64_t row) const;
  // The array cell of `row`: inline Direct cells (not Bool: "array columns
  // are not supported yet") or the record an 8-byte reference points to in
  // the array index file. A 0 reference is not special here; callers that
  // treat it as "no array" check the 8-byte cell first. Not for String
  // arrays, whose 12-byte cells read_string_array_cell follows.
  Result<ArrayRegion, SsmError> array_cell_region(const columnset::StandardStMan& blob,
                                                  std::uint32_t column,
                                                  const tabledesc::ColumnDesc& col,
                                                  std::uint64_t row) const;
  // The record at reference `ref` (an 8-byte cell's value; 0 is not
  // special here) of the array index file, of elements of `type`: its shape
  // and elements as array_cell_region gives them. Its ndim word and
  // dimensions lie right before the elements. `column` names the column in
  // the missing-file error.
  Result<ArrayRegion, SsmError> array_record(std::string_view column, record::DataType type,
                                             std::int64_t ref) const;
  // Whether a Direct array column stores its cells inline (true) or as
  // 8-byte references into the array index file (false).
  bool direct_cells_inline(const columnset::StandardStMan& blob, std::uint32_t column,
                           const tabledesc::ColumnDesc& col) const;

  // --- Strings and records in string buckets --------------------------------

  // The text of a string stored in string buckets, following next links; no
  // more buckets are visited than the file holds (a cyclic chain fails) and a
  // length beyond the file's size fails before anything is allocated.
  // Invalid UTF-8 is replaced by U+FFFD.
  Result<std::string, SsmError> read_long_string(std::int32_t bucket, std::int32_t offset,
                                                 std::int32_t length) const;
  // The bytes of such a string as stored (no UTF-8 repair) into `out`,
  // whose content they replace: a caller copying many strings reuses one
  // buffer. Fails as read_long_string; `out` is then unspecified.
  Result<void, SsmError> string_bytes(std::int32_t bucket, std::int32_t offset, std::int32_t length,
                                      std::string& out) const;
  // A String array cell: its content gathered like read_long_string (it may
  // span several string buckets) and decoded. A cell with bucket and offset
  // both 0, or length 0, has no array: empty shape, no strings.
  Result<record::ArrayValue, SsmError> read_string_array_cell(std::int32_t bucket,
                                                              std::int32_t offset,
                                                              std::int32_t length) const;
  // The same for a column whose cells all have the fixed `shape` (first
  // stored axis first): content of its elements alone, or of the whole form
  // that earlier writers of this module stored (decode_fixed_string_array_
  // content). Should the content read both ways, a file whose cache size is
  // 0, which only those writers recorded, is taken to hold the whole form.
  Result<record::ArrayValue, SsmError> read_fixed_string_array_cell(
      std::int32_t bucket, std::int32_t offset, std::int32_t length,
      std::span<const std::int64_t> shape) const;
  // A record cell (its 12 bytes): the content it references, read as the
  // record's object form (magic and "TableRecord", in the file's byte order)
  // when it begins with the magic word, else parsed as JSON text, the form
  // of earlier writers. The reference is followed for every length; length 0
  // gives an empty record. Writers never store record content inline, but
  // when a reference of at most 8 bytes does not resolve, the cell's first
  // `length` bytes are taken as inline text, as for any other short string
  // cell.
  Result<record::TableRecord, SsmError> read_record_cell(Bytes cell) const;

  // --- Bulk reads -------------------------------------------------------------

  // The entry of index `index_nr` that holds `row`: walk a column by runs
  // with row = run.last_row + 1 instead of searching per cell.
  Result<BucketRun, SsmError> bucket_run(std::uint32_t index_nr, std::uint64_t row) const;
  // The run after `run` of index `index_nr`; "row {} not covered by any
  // indexed bucket" for the row after its last when there is none.
  Result<BucketRun, SsmError> next_run(std::uint32_t index_nr, const BucketRun& run) const;
  // The runs after `run` (an entry of index `index_nr`) that hold as many
  // rows as it, each in the bucket after the previous one's, up to row
  // `last` (SsmIndex::regular_after): how many there are, the last of
  // them, and the bytes from the first cell of `run` (at `column_offset`
  // of its bucket) to the end of the cells of `element_size` (> 0) bytes
  // of the last run. The cells of the k-th run of the stretch (0 for `run`)
  // start k buckets into `bytes`. The end is checked against the end of the
  // file once, which bounds every run's cells. No runs when none follow or
  // the last run's cells pass the end of the file (a walk run by run then
  // gives the error).
  struct Stretch {
    std::uint64_t runs = 0;  // after `run`
    BucketRun last;
    Bytes bytes;
  };
  Result<Stretch, SsmError> regular_stretch(std::uint32_t index_nr, const BucketRun& run,
                                            std::uint32_t column_offset, std::uint64_t last,
                                            std::uint32_t element_size) const;
  // The cells of rows first_row..first_row+count-1, which must lie in `run`:
  // count * element_size bytes, or for element_size 0 the bytes covering
  // count bits and the number of the first bit.
  Result<CellBytes, SsmError> run_bytes(const BucketRun& run, std::uint32_t column_offset,
                                        std::uint64_t first_row, std::uint64_t count,
                                        std::uint32_t element_size) const;
  // The same for cells of `bits_per_cell` (> 0) bits each (inline Direct
  // Bool arrays among them): the bytes covering them and the number of the
  // first bit.
  Result<CellBytes, SsmError> run_bits(const BucketRun& run, std::uint32_t column_offset,
                                       std::uint64_t first_row, std::uint64_t count,
                                       std::uint64_t bits_per_cell) const;
  // The element bytes, in their stored encoding, of the referenced array
  // cells (not Direct inline, not String) of blob column `column` for rows
  // first_row .. first_row + out.size() - 1, one slice per row into `out`,
  // for as long as each row's record has exactly the dimensions `dims` (file
  // order, fastest axis first). Gives the number of leading rows so served:
  // fewer than out.size() when a row has no array (reference 0), other
  // dimensions, or a reference or record that does not lie wholly inside the
  // array index file; array_cell_region reads such a row with its error.
  // Errors: the column's place in the layout, the rows not covered by the
  // index or their reference cells outside the data file.
  Result<std::size_t, SsmError> referenced_cells(const columnset::StandardStMan& blob,
                                                 std::uint32_t column, record::DataType type,
                                                 std::uint64_t first_row,
                                                 std::span<const std::uint32_t> dims,
                                                 std::span<Bytes> out) const;
  // Like referenced_cells, but copies the element bytes of the rows it
  // serves into `out`, one cell after another (out.size() / the length of a
  // record's elements rows), reading records that lie back to back in the
  // array index file a run at a time (Buffer::read_pieces) and checking
  // their heads once read. Gives the number of leading rows copied: a row
  // that referenced_cells would not serve, or a failed read, ends them (the
  // bytes of rows from there on may have been written: a run is read before
  // its heads are checked). Errors as referenced_cells.
  Result<std::size_t, SsmError> copy_referenced_cells(const columnset::StandardStMan& blob,
                                                      std::uint32_t column,
                                                      record::DataType type,
                                                      std::uint64_t first_row,
                                                      std::span<const std::uint32_t> dims,
                                                      std::span<std::byte> out) const;
  // Fills `out` with the scalar cells of blob column `column` from first_row
  // on, in native byte order, out.size() / scalar_run_width(type) of them
  // (Bool as one byte 0 or 1). Types without a fixed width (String among
  // them) fail with "array columns are not supported yet".
  Result<void, SsmError> copy_scalar_cells(const columnset::StandardStMan& blob,
                                           std::uint32_t column, record::DataType type,
                                           std::uint64_t first_row, std::span<std::byte> out) const;

 private:
  StandardStManFile() = default;

  // The bytes at byte_offset of bucket `bucket`, checked against the file end.
  Result<Bytes, SsmError> slice(std::uint32_t bucket, std::uint64_t byte_offset,
                                std::uint64_t len) const;
  // The bytes covering `count` cells of `bits_per_cell` bits from first_row on
  // inside `run`; every cell locator ends here.
  Result<CellBytes, SsmError> locate_in_run(const BucketRun& run, std::uint32_t column_offset,
                                            std::uint64_t first_row, std::uint64_t count,
                                            std::uint64_t bits_per_cell) const;
  // The raw bytes of a string in string buckets.
  Result<std::string, SsmError> gather_string(std::int32_t bucket, std::int32_t offset,
                                              std::int32_t length) const;
  // Buckets that lie wholly in the file.
  std::uint64_t buckets_in_file() const;

  std::filesystem::path dir_;
  datafile::Buffer data_;
  datafile::GrowingBuffer array_file_;
  std::size_t array_opened_ = 0;  // the array file's length when opened
  SsmHeader header_;
  std::vector<SsmIndex> indexes_;
  std::uint32_t seq_ = 0;
};

}  // namespace tessaryl::ssm
