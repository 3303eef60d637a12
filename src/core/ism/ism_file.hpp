// IsmFile: an open IncrementalStMan data file "table.f{seq}", mapped
// read-only, with its header and index parsed once at opening; plus the
// locators that turn a column position and a row into the bytes of a cell.
// Layout: ism_format.hpp. Immutable after open: any number of threads may
// read through one object. Slices handed out point into the mapping and live
// as long as the object; callers hold the read side of the directory's flush
// gate while they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/datafile/buffer.hpp"
#include "core/ism/error.hpp"
#include "core/ism/ism_format.hpp"
#include "core/record/data_type.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::ism {

using Bytes = std::span<const std::byte>;

// Bytes of one cell of `type`: Bool, Char and UChar 1; Short and UShort 2;
// Int, UInt and Float 4; Double, Complex and Int64 8; DComplex 16; 0 for
// every other type (String included; callers refuse it first).
std::uint32_t cell_width(record::DataType type);

// Where a row lives: its offset within its index entry, the entry's bucket
// and the number of rows of the entry.
struct BucketEntry {
  std::uint64_t offset = 0;
  std::uint32_t bucket = 0;
  std::uint64_t rows = 0;

  bool operator==(const BucketEntry&) const = default;
};

struct IsmIndex {
  std::vector<std::uint64_t> row_starts;      // one more than the entries; last = row count
  std::vector<std::uint32_t> bucket_numbers;  // the entries in use

  // The entry of `row`: the last entry whose start is not above the row and
  // that has a following start above it; none when no entry holds the row
  // (the row count itself included).
  std::optional<BucketEntry> bucket_for(std::uint64_t row) const;

  bool operator==(const IsmIndex&) const = default;
};

// One column's runs in one bucket: row numbers relative to the bucket's first
// row (non-decreasing) and value offsets relative to byte 4 of the bucket.
struct ColumnIndex {
  std::vector<std::uint64_t> rows;
  std::vector<std::uint32_t> offsets;

  // The position of the last run whose row is not above `row`; none when the
  // first run starts after it.
  std::optional<std::size_t> run_for(std::uint64_t row) const;

  bool operator==(const ColumnIndex&) const = default;
};

// Reads the "ISMIndex" object at 512 + nr_buckets * bucket_size of `file`.
// Counts are checked against the bytes that remain before anything is
// allocated; an index past the end of the file is the truncation error.
Result<IsmIndex, IsmError> read_index_bytes(Bytes file, std::uint32_t bucket_size,
                                            std::uint32_t nr_buckets, bool big_endian);

class IsmFile {
 public:
  IsmFile(IsmFile&&) noexcept = default;
  IsmFile& operator=(IsmFile&&) noexcept = default;

  // Maps dir/"table.f{seq}" and parses header and index. `big_endian` is the
  // table's byte-order flag; a header of version 5 or above must agree.
  static Result<IsmFile, IsmError> open(const std::filesystem::path& dir, std::uint32_t seq,
                                        bool big_endian);

  const IsmHeader& header() const { return header_; }
  const IsmIndex& index() const { return index_; }
  bool big_endian() const { return header_.big_endian; }
  std::uint32_t seq() const { return seq_; }
  // The whole file as mapped.
  Bytes data() const { return data_.bytes(); }
  // Gives back the mapping's resident pages; the mapping stays valid.
  Result<void, SysError> drop_pages() const { return data_.drop_pages(); }
  const datafile::Buffer& data_buffer() const { return data_; }

  // Bucket `bucket` whole; "bucket {} is out of range (file has {})" when it
  // does not lie wholly in the file, a corrupt-bucket error when the bucket
  // size cannot hold word 0.
  Result<Bytes, IsmError> bucket_bytes(std::uint32_t bucket) const;

  // The runs of the column at position `column` of the manager in `bucket`.
  // Run lists that leave the bucket, or rows that go backwards, are a
  // corrupt-bucket error.
  Result<ColumnIndex, IsmError> column_index(std::uint32_t bucket, std::uint32_t column) const;

  // The runs of every column of a manager of `ncolumns` columns in `bucket`,
  // read in one walk of its index, and where its value area ends (offsets
  // relative to byte 4, as value offsets are). Errors as column_index.
  struct BucketRuns {
    std::vector<ColumnIndex> columns;
    std::uint64_t area_end = 0;
  };
  Result<BucketRuns, IsmError> column_indexes(std::uint32_t bucket, std::uint32_t ncolumns) const;

  // The `width` bytes of the value of column `column` at `row`.
  Result<Bytes, IsmError> cell_bytes(std::uint32_t column, std::uint32_t width,
                                     std::uint64_t row) const;

  // The cell of `row` decoded as a scalar of `col`'s type. `column` is the
  // column's position among the manager's columns.
  Result<record::RecordValue, IsmError> read_cell(const tabledesc::ColumnDesc& col,
                                                  std::uint32_t column, std::uint64_t row) const;

 private:
  IsmFile() = default;

  // Walks the run lists of columns 0 .. count - 1 of `bucket`, reading into
  // `out` those of column `only` (every column when none) and stepping over
  // the others.
  Result<void, IsmError> read_runs(std::uint32_t bucket, std::uint64_t count,
                                   std::optional<std::uint32_t> only, BucketRuns& out) const;

  datafile::Buffer data_;
  IsmHeader header_;
  IsmIndex index_;
  std::uint32_t seq_ = 0;
};

// Whether `col` is a column whose IncrementalStMan values are not decoded
// here (array, record and String columns): readers refuse them, and writers
// carry their stored bytes rather than encode them.
bool carried_column(const tabledesc::ColumnDesc& col);

// The cell width of a column an IncrementalStMan can read: the not-scalar
// error for array and record columns, the strings error for String columns.
Result<std::uint32_t, IsmError> readable_cell_width(const tabledesc::ColumnDesc& col);

// The value whose `width` bytes start at 4 + `offset` of `bucket`, or none
// when they would run past its end.
std::optional<Bytes> value_at(Bytes bucket, std::uint32_t offset, std::uint32_t width);

}  // namespace tessaryl::ism
