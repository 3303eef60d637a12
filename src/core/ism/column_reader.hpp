// IsmColumnReader: the cells of one IncrementalStMan column, read a run of
// rows at a time bucket by bucket, with one run-list lookup per bucket
// rather than per row. Borrows the file and the column description, which
// must outlive it. Stateless between calls; safe from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/result.hpp"
#include "core/ism/error.hpp"
#include "core/ism/ism_file.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::ism {

class IsmColumnReader {
 public:
  // `column` is the column's position among the manager's columns. Array and
  // record columns give the not-scalar error, String columns the strings
  // error.
  static Result<IsmColumnReader, IsmError> make(const IsmFile& file,
                                                const tabledesc::ColumnDesc& col,
                                                std::uint32_t column);

  std::uint32_t width() const { return width_; }

  // The cell of `row` (IsmFile::read_cell).
  Result<record::RecordValue, IsmError> cell(std::uint64_t row) const;

  // Rows start .. start + count - 1, the end saturating at 2^64 - 1. A row
  // that no index entry holds ends the read with the RowNotCovered error for
  // that row; other errors are those of single cells.
  Result<std::vector<record::RecordValue>, IsmError> read(std::uint64_t start,
                                                          std::uint64_t count) const;

  // Fills `out` with out.size() / width() cells from `start` on, in native
  // byte order, Bool as one byte 0 or 1. Types without a fixed width fail
  // with the decoder's error.
  Result<void, IsmError> copy_cells(std::uint64_t start, std::span<std::byte> out) const;

  // Like copy_cells, but the cells as stored (the file's byte order, a Bool
  // as its stored byte), for writers that re-encode buckets. Nothing is
  // copied for types without a fixed width.
  Result<void, IsmError> copy_stored_cells(std::uint64_t start, std::span<std::byte> out) const;

 private:
  IsmColumnReader(const IsmFile& file, const tabledesc::ColumnDesc& col, std::uint32_t column,
                  std::uint32_t width)
      : file_(&file), col_(&col), column_(column), width_(width) {}

  // Calls visit(cell bytes, n) for each stretch of n consecutive rows that
  // share one stored value, in row order, until `count` rows are visited.
  template <class Visit>
  Result<void, IsmError> walk(std::uint64_t start, std::uint64_t count, Visit&& visit) const;

  const IsmFile* file_;
  const tabledesc::ColumnDesc* col_;
  std::uint32_t column_;
  std::uint32_t width_;
};

}  // namespace tessaryl::ism
