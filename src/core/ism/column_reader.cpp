/*
 * Reads one IncrementalStMan column in stretches of rows that share a stored value. The width is
 * settled when the reader is made, so array and String columns never get one. The bulk methods all
 * go through walk, which turns rows into buckets and runs and hands each visitor the stored bytes
 * with a repeat count. The visitors differ only in what they do with a stretch: decode it, convert
 * it to native form or copy it untouched. The two copying visitors advance a write pointer by each
 * stretch, so they depend on walk going in row order.
 */
#include "core/ism/column_reader.hpp"

#include <algorithm>
#include <cstring>

#include "core/ism/row_runs.hpp"
#include "core/ssm/decode.hpp"

namespace tessaryl::ism {

namespace {

// Caps what read reserves up front at 65536 values; longer reads still work, as the vector grows
// while values arrive.
constexpr std::uint64_t kReserveLimit = std::uint64_t{1} << 16;

}  // namespace

Result<IsmColumnReader, IsmError> IsmColumnReader::make(const IsmFile& file,
                                                        const tabledesc::ColumnDesc& col,
                                                        std::uint32_t column) {
  TRY_ASSIGN(std::uint32_t width, readable_cell_width(col));
  return IsmColumnReader(file, col, column, width);
}

Result<record::RecordValue, IsmError> IsmColumnReader::cell(std::uint64_t row) const {
  return file_->read_cell(*col_, column_, row);
}

template <class Visit>
Result<void, IsmError> IsmColumnReader::walk(std::uint64_t start, std::uint64_t count,
                                             Visit&& visit) const {
  struct Bucket {
    ColumnIndex index;
    Bytes bytes;
  };
  return walk_row_runs(
      *file_, column_, start, count,
      [&](std::uint32_t bucket) -> Result<Bucket, IsmError> {
        TRY_ASSIGN(ColumnIndex ci, file_->column_index(bucket, column_));
        TRY_ASSIGN(Bytes bytes, file_->bucket_bytes(bucket));
        return Bucket{std::move(ci), bytes};
      },
      [&](const Bucket& b, std::size_t run, std::uint64_t row,
          std::uint64_t n) -> Result<void, IsmError> {
        // The offset comes from the file. Once value_at accepts it, visitors may read width_ bytes
        // of the cell without a check of their own.
        const auto cell = value_at(b.bytes, b.index.offsets[run], width_);
        if (!cell) return Err(IsmError::no_data(column_, row));
        return visit(*cell, n);
      });
}

Result<std::vector<record::RecordValue>, IsmError> IsmColumnReader::read(
    std::uint64_t start, std::uint64_t count) const {
  std::vector<record::RecordValue> out;
  // Reserve for rows the index holds, but no more than a bounded amount up
  // front: the index's row count comes from the file.
  const auto& starts = file_->index().row_starts;
  // The last row start is the end of the indexed rows: with 1000 there, start 990 and count 50,
  // only 10 values are reserved.
  const std::uint64_t held = !starts.empty() && starts.back() > start ? starts.back() - start : 0;
  out.reserve(std::min({count, held, kReserveLimit}));
  TRY(walk(start, count, [&](Bytes cell, std::uint64_t n) -> Result<void, IsmError> {
    TRY_ASSIGN(record::RecordValue v, ssm::decode_scalar(cell, *col_, file_->big_endian()));
    out.insert(out.end(), n, v);
    return ok;
  }));
  return out;
}

Result<void, IsmError> IsmColumnReader::copy_cells(std::uint64_t start,
                                                   std::span<std::byte> out) const {
  if (width_ == 0) return Err(IsmError(ssm::SsmError::not_supported(col_->data_type.name())));
  const bool is_bool = col_->data_type == record::DataType::Bool;
  std::byte* dest = out.data();
  return walk(start, out.size() / width_,
              [&](Bytes cell, std::uint64_t n) -> Result<void, IsmError> {
                if (is_bool) {
                  // A Bool cell takes one byte of output, so a single memset fills the whole
                  // stretch; only the lowest stored bit counts.
                  std::memset(dest, static_cast<int>(cell[0] & std::byte{1}), n);
                } else {
                  TRY(ssm::decode_scalar_run(cell, col_->data_type, file_->big_endian(),
                                             std::span<std::byte>(dest, width_)));
                  // The first cell was decoded in place and now serves as the source for the other
                  // n - 1.
                  for (std::uint64_t i = 1; i < n; ++i)
                    std::memcpy(dest + i * width_, dest, width_);
                }
                dest += n * width_;
                return ok;
              });
}

Result<void, IsmError> IsmColumnReader::copy_stored_cells(std::uint64_t start,
                                                          std::span<std::byte> out) const {
  // Besides having nothing to copy, this return keeps the division by width_ below from dividing
  // by zero.
  if (width_ == 0) return ok;
  std::byte* dest = out.data();
  return walk(start, out.size() / width_,
              [&](Bytes cell, std::uint64_t n) -> Result<void, IsmError> {
                for (std::uint64_t i = 0; i < n; ++i)
                  std::memcpy(dest + i * width_, cell.data(), width_);
                dest += n * width_;
                return ok;
              });
}

}  // namespace tessaryl::ism
