// Row compaction of one stored data manager: the files of a manager holding
// only the stored rows a removal keeps, written under a new sequence number
// beside the table's current files, a bounded piece at a time, so that the
// memory a removal takes follows the piece and not the table. The files are
// written without a sync and are not the table's until a table.dat naming
// the new sequence number replaces the current one (the caller's commit);
// the caller syncs and, on failure, removes them (every file written is
// listed in `written`, also when the call fails part way).
//
// Each family answers false, having written nothing, when it cannot compact
// the manager as stored (a layout it does not take): the caller then writes
// the table whole instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/unique_fd.hpp"
#include "core/columnset/standard_stman.hpp"
#include "core/table/table_dat.hpp"

namespace tessaryl::table {

// Stored rows [first, end) that remain, in stored numbering.
struct RowRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  bool operator==(const RowRange&) const = default;
};

// One manager to compact: the table as stored (table.dat parsed, its byte
// order included), the manager's entry in the column set, its columns
// (positions in stored.desc.columns, in column-set order), the kept rows
// (ascending, disjoint, non-empty ranges below stored.nrow; their total is
// the new row count) and the sequence number its new files take.
struct CompactJob {
  std::filesystem::path dir;
  const TableDat* stored = nullptr;
  const columnset::DataManager* dm = nullptr;
  std::vector<std::size_t> columns;
  std::span<const RowRange> kept;
  std::uint32_t new_seq = 0;
};

// What a compaction wrote: the files, by name in the directory, and for a
// StandardStMan the blob its new layout needs in table.dat.
struct CompactOutcome {
  std::vector<std::string> written;
  std::optional<columnset::StandardStMan> ssm_blob;
};

// The total of the kept ranges.
std::uint64_t kept_rows(std::span<const RowRange> kept);

// Kept ranges of `nrow` stored rows given the removed rows (ascending,
// distinct, each below nrow).
std::vector<RowRange> kept_ranges(std::uint64_t nrow, std::span<const std::uint64_t> removed);

// Creates the new file dir/name, which must not exist yet, for writing from
// its start, and lists it in `written` once it exists. Error: "{path}:
// {system text}".
Result<UniqueFd, std::string> create_compact_file(const std::filesystem::path& dir,
                                                  const std::string& name,
                                                  std::vector<std::string>& written);

// TiledColumnStMan, TiledShapeStMan and TiledCellStMan (compact_tsm.cpp).
Result<bool, std::string> compact_tsm(const CompactJob& job, CompactOutcome& out);
// StandardStMan (compact_ssm.cpp).
Result<bool, std::string> compact_ssm(const CompactJob& job, CompactOutcome& out);
// IncrementalStMan, carried columns included (compact_ism.cpp).
Result<bool, std::string> compact_ism(const CompactJob& job, CompactOutcome& out);

}  // namespace tessaryl::table
