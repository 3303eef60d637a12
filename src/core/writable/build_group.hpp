// The column description and value list of one data-manager column, checked
// against the description and the value lists, for the whole-file writers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "core/datafile/stream_writer.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/create_error.hpp"

namespace tessaryl::table {

struct GroupColumn {
  const tabledesc::ColumnDesc* desc;
  const std::vector<record::RecordValue>* values;
};

// Column `pos` of the description with its value list; an I/O-kind error
// when the position lies beyond the description or the value lists.
Result<GroupColumn, TableCreateError> group_column(
    const tabledesc::TableDesc& desc, std::span<const std::vector<record::RecordValue>> values,
    std::size_t pos);

// The cells of rows [first, end) of one column, row by row, asked in
// ascending, adjacent batches; the span lives until the next call.
using CellBatches = std::function<Result<std::span<const record::RecordValue>, TableCreateError>(
    std::uint64_t first, std::uint64_t end)>;

// The same cells of a column whose cells all have one shape (its fixed
// one; scalars) and numbers, Bool or complex elements, as one flat run of
// the column's element type a batch: cells back to back, each its elements
// in row-major order, in the host's byte order, Bool one byte (0 or 1) a
// value. The span holds (end - first) cells and lives until the next call.
using FlatBatches = std::function<Result<std::span<const std::byte>, TableCreateError>(
    std::uint64_t first, std::uint64_t end)>;

// One batch of cells of an array column without a fixed shape that all
// hold arrays of one shape: the cells as a flat run (as FlatBatches give
// them) and that shape, in row-major order (as ArrayValue::shape). Both
// live until the next call.
struct ShapedBatch {
  std::span<const std::byte> cells;
  std::span<const std::uint32_t> shape;
};

// The cells of such a column a batch at a time, asked as CellBatches are:
// a ShapedBatch when every cell of rows [first, end) holds an array of one
// shape with elements; none when they differ, some cell holds no array or
// the rows cannot be read in bulk (the writer then asks the value batches
// for the same rows).
using ShapedBatches = std::function<Result<std::optional<ShapedBatch>, TableCreateError>(
    std::uint64_t first, std::uint64_t end)>;

// The cells of one column as the streaming writers take them: a flat run
// of every cell (runs), one value every cell holds (fill), every cell the
// column's default (default_fill), or else batches of cells. With batches,
// `flat`, when set, gives the same cells as flat runs, which a writer that
// takes them reads instead (in bulk, without a value per cell).
struct ColumnCells {
  const record::ArrayData* run = nullptr;
  const record::RecordValue* fill = nullptr;
  bool default_fill = false;
  CellBatches batches;
  FlatBatches flat;
  // With batches, for a column without a fixed shape: the batches whose
  // cells share one shape as flat runs, which a writer that takes them
  // reads instead.
  ShapedBatches shaped;
};

// Flat Bool values (bytes of 0 or 1) as bits from the first bit of `to`
// on, the first value in the lowest bit; the bits of false values are left
// as they are.
void pack_bits(std::span<const std::byte> from, std::byte* to);

// The width of the numbers that make up an element of type `t` in a data
// file, each stored in the file's byte order: a complex element is two of
// them. 1 for Bool, Char and UChar and for types without a fixed width.
std::size_t number_width(record::DataType t);

// Flat cells of type `t` in the host's byte order (as FlatBatches give
// them) put into the byte order `big_endian` names, in place: every number
// of number_width(t) bytes reversed when that order is not the host's.
void to_file_order(std::span<std::byte> cells, record::DataType t, bool big_endian);

// Whether `big_endian` names the host's byte order.
inline bool host_order(bool big_endian) {
  return big_endian == (std::endian::native == std::endian::big);
}

// Batches over a whole value list.
CellBatches batches_of(const std::vector<record::RecordValue>& values);

// Batches that give `value` (which must outlive them) for every row,
// holding as many copies of it as the largest batch asked.
CellBatches repeated(const record::RecordValue& value);

// A new file open for writing, and its path as messages name it.
struct MadeFile {
  UniqueFd fd;
  std::string path;
};

// Creates the new file `name` of the table directory (one that does not
// exist yet) for a streaming writer, which writes it from its start.
using NewFileMaker = std::function<Result<MadeFile, TableCreateError>(const std::string& name)>;

// A new file written front to back by a streaming writer; pieces of zeros
// are left as holes. Errors name the file.
class StreamedFile {
 public:
  static Result<StreamedFile, TableCreateError> make(const NewFileMaker& make,
                                                     const std::string& name);
  StreamedFile(StreamedFile&&) noexcept = default;

  Result<void, TableCreateError> put(std::span<const std::byte> bytes);
  // put, or a hole when every byte is zero.
  Result<void, TableCreateError> put_or_skip(std::span<const std::byte> bytes);
  // Bytes [0, n) of the open file `src`, copied by the kernel where it can.
  Result<void, TableCreateError> copy_from(int src, std::uint64_t n);
  // Writes `bytes` at `at`, out of the stream (a head written last, or
  // pieces beyond the stream's end).
  Result<void, TableCreateError> write_at(std::uint64_t at, std::span<const std::byte> bytes);
  // Writes out what is held and sets the file's length.
  Result<void, TableCreateError> finish(std::uint64_t length);
  std::uint64_t position() const { return writer_->position(); }

 private:
  StreamedFile(std::string name, UniqueFd fd);
  TableCreateError failed(const SysError& e) const;

  std::string name_;
  UniqueFd fd_;
  std::unique_ptr<datafile::StreamWriter> writer_;
};

// Rows a streaming writer asks at a time: about `target_bytes` of cells of
// `cell_bytes`, at least one and at most kMaxBatchRows.
inline constexpr std::uint64_t kMaxBatchRows = 4096;
std::uint64_t batch_rows(std::uint64_t cell_bytes, std::uint64_t target_bytes = 4u << 20);

}  // namespace tessaryl::table
