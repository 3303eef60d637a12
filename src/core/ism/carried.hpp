// The cells of IncrementalStMan columns this module does not decode (array
// columns, whose values other writers store in forms of their own, and
// String columns), taken as the bytes the file stores so that writers can
// carry them into re-encoded buckets unchanged.
//
// A stored value is not decoded, so its length is taken from the bucket's
// layout: values lie back to back in the value area, so a value runs from
// its offset to the next offset of any column's value in the bucket, or to
// the end of the value area (where the bucket index starts). Bytes a writer
// left unused after a value would ride along with it; readers read a value
// from its offset on, so they do no harm.
//
// CarriedReader borrows the file, which must outlive it; the spans it hands
// out point into the file's mapping. Stateless between calls; safe from
// several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/ism/error.hpp"
#include "core/ism/ism_file.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::ism {

class CarriedReader {
 public:
  // The column at position `column` of a manager of `ncolumns` columns.
  static CarriedReader make(const IsmFile& file, std::uint32_t ncolumns, std::uint32_t column) {
    return CarriedReader(file, ncolumns, column);
  }

  // Appends the stored bytes of rows start .. start + count - 1 to `out`, one
  // span a row (rows of one run share one span). Errors: those of the
  // run-list lookup, RowNotCovered for a row no index entry holds, a
  // corrupt-bucket error for offsets outside the value area.
  Result<void, IsmError> cells(std::uint64_t start, std::uint64_t count,
                               std::vector<Bytes>& out) const;

  // `cells` of rows [first, end), its error as text, for writers whose errors
  // are text.
  Result<void, std::string> values(std::uint64_t first, std::uint64_t end,
                                   std::vector<Bytes>& out) const;

  // The value rows added after the first `nrow` rows take: the one of row
  // nrow - 1; in a file of no rows, the value the first bucket of the index
  // keeps at its row 0 (other writers keep one for each column there). None
  // when the file keeps no value.
  Result<std::optional<Bytes>, IsmError> last_value(std::uint64_t nrow) const;

  // last_value as bytes of its own and with its error as text, for writers
  // that keep it for the rows they add.
  Result<std::optional<std::vector<std::byte>>, std::string> repeated_value(
      std::uint64_t nrow) const;

  // The longest stored value of the column over all buckets the index uses.
  Result<std::uint32_t, IsmError> max_width() const;

 private:
  CarriedReader(const IsmFile& file, std::uint32_t ncolumns, std::uint32_t column)
      : file_(&file), ncolumns_(ncolumns), column_(column) {}

  // The column's runs in `bucket` and the stored bytes of each run's value.
  struct Runs {
    ColumnIndex index;
    std::vector<Bytes> values;
  };
  Result<Runs, IsmError> runs(std::uint32_t bucket) const;

  const IsmFile* file_;
  std::uint32_t ncolumns_;
  std::uint32_t column_;
};

// Rows new_start .. new_start + count - 1 of a table made from the stored
// one are the stored rows from stored_start on.
struct CarriedStretch {
  std::uint64_t new_start = 0;
  std::uint64_t stored_start = 0;
  std::uint64_t count = 0;
};

// Appends to `out` the values of rows [first, end) of a carried column of a
// table whose first `kept` rows are stored rows as `stretches` lay them out
// (ascending, back to back from row 0), and whose later rows repeat `last`.
// Errors: those of reader.cells as text, "carried rows out of order" when
// the stretches do not hold the kept rows.
Result<void, std::string> carried_rows(const CarriedReader& reader,
                                       std::span<const CarriedStretch> stretches,
                                       std::uint64_t kept, Bytes last, std::uint64_t first,
                                       std::uint64_t end, std::vector<Bytes>& out);

}  // namespace tessaryl::ism
