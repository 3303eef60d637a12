// Whole cells of one column of a StandardStMan data manager, as values:
// scalars, strings (inline or in string buckets), records (object form or
// JSON text in string buckets), Direct arrays stored inline and arrays
// stored by reference (String arrays in string buckets, others in the array
// index file). Array shapes come back slowest axis first. Reads only the
// file's mapping; callers hold the read side of the directory's flush gate.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/result.hpp"
#include "core/columnset/standard_stman.hpp"
#include "core/record/value.hpp"
#include "core/ssm/error.hpp"
#include "core/ssm/ssm_file.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::ssm {

// One column of an open file: `column` is its position among the data
// manager's columns, `desc` its description. Borrows all three; they must
// outlive it.
class SsmColumnReader {
 public:
  // Fails with "index {} not found (file holds {})" when `column` lies
  // beyond the blob's lists.
  static Result<SsmColumnReader, SsmError> make(const StandardStManFile& file,
                                                const columnset::StandardStMan& blob,
                                                std::uint32_t column,
                                                const tabledesc::ColumnDesc& desc);

  Result<record::RecordValue, SsmError> read_cell(std::uint64_t row) const;
  // Rows first_row .. first_row + count - 1, locating the index entry once
  // per bucket run; fixed-width scalars are copied a run at a time.
  Result<std::vector<record::RecordValue>, SsmError> read_cells(std::uint64_t first_row,
                                                                std::uint64_t count) const;

 private:
  SsmColumnReader(const StandardStManFile& file, const columnset::StandardStMan& blob,
                  std::uint32_t column, const tabledesc::ColumnDesc& desc);

  Result<record::RecordValue, SsmError> read_in_run(const BucketRun& run,
                                                    std::uint64_t row) const;
  Result<record::RecordValue, SsmError> read_scalar(const BucketRun& run, std::uint64_t row) const;
  Result<record::RecordValue, SsmError> read_array(const BucketRun& run, std::uint64_t row) const;
  Result<std::vector<record::RecordValue>, SsmError> read_fixed_scalars(
      std::uint64_t first_row, std::uint64_t count) const;

  const StandardStManFile* file_;
  const columnset::StandardStMan* blob_;
  const tabledesc::ColumnDesc* desc_;
  std::uint32_t column_;
  std::uint32_t index_nr_;
  std::uint32_t offset_;
  bool direct_inline_ = false;  // Direct array cells stored in the buckets
};

// An empty array of the column's element kind, the value of an array cell
// that holds no array.
record::ArrayValue empty_array_of(record::DataType element_type);

}  // namespace tessaryl::ssm
