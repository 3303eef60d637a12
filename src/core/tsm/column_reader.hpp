// TsmColumnReader: the cells of one array column of an open tiled data
// manager as values of the value model, shapes slowest axis first (the cube's
// cell axes reversed). Rows that no hypercube holds read as the default cell
// when the description has a shape. Borrows the TsmFile and the description;
// both must outlive the reader. Reads only; any number of threads may share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/result.hpp"
#include "core/record/value.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/tsm/error.hpp"
#include "core/tsm/tsm_file.hpp"

namespace tessaryl::tsm {

class TsmColumnReader {
 public:
  TsmColumnReader(const TsmFile& file, const tabledesc::ColumnDesc& desc)
      : file_(&file), desc_(&desc) {}

  Result<record::RecordValue, TsmError> read_cell(std::uint64_t row) const;
  // Rows first_row .. first_row + count - 1 (the end saturating), in order;
  // the first failure ends the read. Cells over several tiles are assembled
  // in one scratch buffer reused for every row.
  Result<std::vector<record::RecordValue>, TsmError> read_cells(std::uint64_t first_row,
                                                                std::uint64_t count) const;

  // The value of a row that no hypercube holds: zeros of the description's
  // shape reversed (no axes: one element); a description without a shape
  // gives "row {} outside the {} rows of the tiled data".
  Result<record::RecordValue, TsmError> default_cell(std::uint64_t row) const;

 private:
  Result<record::RecordValue, TsmError> read(std::uint64_t row,
                                             std::vector<std::byte>& scratch) const;

  const TsmFile* file_;
  const tabledesc::ColumnDesc* desc_;
};

}  // namespace tessaryl::tsm
