// In-place update of an IncrementalStMan data file: re-encodes the buckets
// that hold changed rows, extends the last bucket and appends buckets for
// new rows, and writes a new index and header. Stateless; the caller holds
// the table's write lock against other writers.
//
// The new file is written front to back beside the old one (untouched
// buckets copied as they are, the others encoded on a few threads) and
// replaces it atomically, under the write side of the directory's flush
// gate: a failure part-way leaves the old file, a reader never meets a
// half-written bucket, and a reader that mapped the old file keeps its
// content. Under a flush's journal, buckets that keep their rows and are
// at most three quarters of the file are instead overwritten where they
// lie, still under the gate, once the journal saved their old bytes; the
// file is then byte for byte the one the other route writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::grow {

// A changed cell: its row and its bytes, already encoded for the column's
// data type in the file's byte order (ssm::encode_scalar_cell).
struct IsmChangedCell {
  std::uint64_t row = 0;
  std::vector<std::byte> bytes;

  bool operator==(const IsmChangedCell&) const = default;
};

// Brings dir/"table.f{seq}" from `old_nrow` to `new_nrow` rows (new rows get
// their column's default, then any changed cell of theirs) and puts the
// changed cells in place. `columns` are the data manager's columns in its
// order; changed[i] lists column i's cells in ascending row order (missing
// lists count as empty). Array and String columns, which are not decoded
// here, keep their stored bytes (ism::CarriedReader); their new rows repeat
// the last value the file keeps.
//
// true: updated (check_only: an update is possible; nothing is written).
// false: the file cannot be updated in place (changes of an array or String
// column; fewer rows than before; a file that does not open, has another header
// version than 4 or 5, or an index that does not end at old_nrow or whose
// entries overlap; a default that does not encode; a row that cannot fit a
// bucket of the file's size; a bucket that the changes overflow); nothing
// was written and the caller rewrites the file whole.
// Error text: "{path}: {why}" for I/O failures and row counts beyond the
// header's 32-bit bucket count, "{path}: column {name} holds no stored value
// for new rows to repeat" for rows added to an array or String column of a
// file that keeps no value, "ISM cell of {n} bytes, want {w}", an
// IsmError message met while reading the stored cells, "{path}: a new ISM
// bucket overflowed", "{path}: header too long". After an error the file is
// as it was.
Result<bool, std::string> ism_update(const std::filesystem::path& dir, std::uint32_t seq,
                                     bool big_endian,
                                     std::span<const tabledesc::ColumnDesc> columns,
                                     std::uint64_t old_nrow, std::uint64_t new_nrow,
                                     std::span<const std::vector<IsmChangedCell>> changed,
                                     bool check_only);

// The changed cells of one column as stretches of rows and a writer of their
// bytes, for a caller that holds them as flat data rather than a byte list
// per cell.
struct IsmColumnEdits {
  // The changed rows: ascending, disjoint stretches [first, end).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
  // Writes the changed cells among rows [first, end) into `out`, which holds
  // the cells of those rows in order, each `width` bytes in the file's byte
  // order (ssm::encode_scalar_cell), leaving the other rows' bytes; its
  // error ends the update. Called only for ranges that meet `rows`.
  std::function<Result<void, std::string>(std::uint64_t first, std::uint64_t end,
                                          std::span<std::byte> out)>
      write;
  // Optional: where the changed cells of rows [first, end) lie back to back
  // in memory, as `write` would write them, for an encoder that reads them
  // there instead of copying them; nullptr where they do not (or some row
  // of the range is not changed).
  std::function<const std::byte*(std::uint64_t first, std::uint64_t end)> direct;
};

// Fills `out` with the cells of rows [first, end) of a column of `width`-byte
// cells: `unchanged(a, b, part)` writes the cells of each stretch [a, b) that
// no edit covers into `part`, then the edits (when given) write theirs.
using IsmCellsWriter = std::function<Result<void, std::string>(
    std::uint64_t first, std::uint64_t end, std::span<std::byte> out)>;
Result<void, std::string> merge_ism_edits(const IsmColumnEdits* edits, std::uint32_t width,
                                          std::uint64_t first, std::uint64_t end,
                                          std::span<std::byte> out,
                                          const IsmCellsWriter& unchanged);

// ism_update with the changes of column i in edits[i] (missing ones count as
// none). The new file replaces the old one durably (Durability::Fsync), or
// with write_atomic_unsynced (Durability::None) for a flush whose journal
// keeps the old file; with Durability::None and the calling thread's
// journal, buckets may be overwritten in place instead (see above).
Result<bool, std::string> ism_update_edits(const std::filesystem::path& dir, std::uint32_t seq,
                                           bool big_endian,
                                           std::span<const tabledesc::ColumnDesc> columns,
                                           std::uint64_t old_nrow, std::uint64_t new_nrow,
                                           std::span<const IsmColumnEdits> edits, bool check_only,
                                           datafile::Durability durability);

}  // namespace tessaryl::grow
