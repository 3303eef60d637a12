// StoredIsmRows: the columns of a stored IncrementalStMan file as sources of
// write_ism_data, the rows of the new image read from chosen stored rows (all
// of them for a rebuild, the kept ones for a row removal) a bucket's worth at
// a time, so that a new image is streamed without holding a column. Shared by
// the flush's rebuild of a manager and the row compaction.
//
// Decoded columns are read with ism::IsmColumnReader::copy_cells (cells in
// the host's byte order), put into the file's byte order, which the new
// image keeps; columns not decoded here are carried as the bytes the file
// stores. Borrows the file and
// the row list, which must outlive it and the sources it hands out. The
// sources keep scratch space in this object: they are called from one thread
// at a time, as write_ism_data calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/datafile/stream_writer.hpp"
#include "core/ism/carried.hpp"
#include "core/ism/column_reader.hpp"
#include "core/ism/ism_file.hpp"
#include "core/tabledesc/table_desc.hpp"
#include "core/writable/compact_rows.hpp"
#include "core/writable/create_error.hpp"
#include "core/writable/ism/build_ism.hpp"
#include "core/writable/ism/ism_update.hpp"

namespace tessaryl::table {

class StoredIsmRows {
 public:
  // Row i of the new image is the i-th stored row of `rows` (ascending,
  // disjoint, non-empty ranges).
  StoredIsmRows(const ism::IsmFile& file, std::span<const RowRange> rows);
  StoredIsmRows(const StoredIsmRows&) = delete;
  StoredIsmRows& operator=(const StoredIsmRows&) = delete;

  // The rows of the new image.
  std::uint64_t nrow() const { return new_starts_.back(); }

  // The source of `col`, the column at position `column` of a manager of
  // `ncolumns` columns. A column not decoded here (ism::carried_column) is
  // carried, its width the longest value it stores; `edits`, when given, are
  // written over the stored cells of a decoded column (in new row numbers),
  // encoded in the host's byte order. Errors: the file's, as text.
  Result<IsmColumnSource, std::string> source(const tabledesc::ColumnDesc& col,
                                              std::uint32_t column, std::uint32_t ncolumns,
                                              const grow::IsmColumnEdits* edits = nullptr);

 private:
  // A stretch of new rows read from consecutive stored rows.
  struct Piece {
    std::uint64_t stored = 0;
    std::uint64_t count = 0;
  };
  // Pieces read together, as one read of stored rows [first, end) that skips
  // the rows between them: pieces[begin, end) of pieces_.
  struct Group {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::size_t begin = 0;
    std::size_t stop = 0;
  };

  // Fills pieces_ and groups_ for new rows [first, end); a group reads at
  // most about kGroupBytes of cells of `cell_bytes` bytes.
  void plan(std::uint64_t first, std::uint64_t end, std::uint64_t cell_bytes);
  Result<void, std::string> copy_cells(const ism::IsmColumnReader& reader, std::uint64_t first,
                                       std::uint64_t end, std::span<std::byte> out);
  Result<void, std::string> carry(const ism::CarriedReader& reader, std::uint64_t first,
                                  std::uint64_t end, std::vector<ism::Bytes>& out);
  // Gives back the mapping's pages every few MiB read.
  void count_read(std::uint64_t bytes);

  const ism::IsmFile* file_;
  std::span<const RowRange> rows_;
  std::vector<std::uint64_t> new_starts_;  // new row of each range; last = nrow
  std::deque<ism::IsmColumnReader> readers_;
  std::deque<ism::CarriedReader> carried_;
  std::vector<Piece> pieces_;
  std::vector<Group> groups_;
  std::vector<std::byte> scratch_;
  std::vector<ism::Bytes> scratch_values_;
  std::uint64_t read_since_drop_ = 0;
};

// write_ism_data into `out`, a writer on a new file, which the caller then
// finishes. The writer's errors name `path` when it is given.
Result<void, TableCreateError> stream_ism_data(datafile::StreamWriter& out, std::uint64_t nrow,
                                               std::string_view table,
                                               std::span<const IsmColumnSource> columns,
                                               const std::filesystem::path* path = nullptr,
                                               bool big_endian = false);

}  // namespace tessaryl::table
