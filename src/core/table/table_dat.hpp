// table.dat: everything of a table directory but the cell data (row count,
// byte order of the data files, description, data managers and the column to
// data-manager binding), with its reader and its whole-file writer. Plain
// values and stateless functions; safe to use from several threads.
//
// One big-endian object stream, whatever the byte order of the data files:
//   OFFSET  SIZE    MEANING
//   0       4       magic 0xBEBEBEBE
//   4       4       uint32 "Table" object length: from this word to the end
//   8       9       string "Table"
//   17      4       uint32 Table version: 2, or 3 for a uint64 row count
//   21      4 or 8  row count (uint32 in version 2, uint64 in version 3)
//   ...     4       uint32 byte-order flag of the data files: 0 big, 1 little
//   ...     4+n     string table type ("PlainTable")
//   ...     ...     "TableDesc" object (see tabledesc/table_desc.hpp)
//   column set:
//           4       int32 version word w: w >= 0 is the old form, where w is
//                   the row count itself; -1/-2 a uint32 row count follows;
//                   -3 and lower a uint64 row count and two int32 words
//           4       uint32 sequence count
//           4       uint32 number of data managers, then per manager:
//                   string type name, uint32 sequence number
//           per column of the description:
//                   uint32 class version 2, string name, uint32 (not
//                   checked), int32 sequence number; array columns then one
//                   byte whose lowest bit says an "IPosition" shape follows
//                   (written as 1 and the shape for a fixed shape, else 0)
//           per data manager: uint32 blob length, the blob bytes
// Nothing after the last blob is read; the object length is not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/columnset/column_set.hpp"
#include "core/columnset/table_dat_error.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::table {

inline constexpr char kTableDatFile[] = "table.dat";

// The writer's refusal of a row count that the column set cannot hold.
inline constexpr std::string_view kRowCountTooLarge =
    "row count exceeds the u32 range of a v2 ColumnSet";

struct TableDat {
  std::string table_type;     // "PlainTable" in files written here; not interpreted
  std::uint64_t nrow = 0;     // the Table object's row count: the table's
  std::uint32_t version = 2;  // Table object version, 2 or 3
  bool big_endian = false;    // byte order of the data files
  tabledesc::TableDesc desc;
  columnset::ColumnSet column_set;

  bool operator==(const TableDat&) const = default;
};

// One data manager as the writer takes it: its blob already encoded.
struct DmBlob {
  std::string type_name;
  std::uint32_t seq = 0;
  std::vector<std::byte> blob;

  bool operator==(const DmBlob&) const = default;
};

Result<TableDat, TableDatError> parse_table_dat(std::span<const std::byte> bytes);

// The whole file image: Table version 2, column set version -2 with the row
// count again and `seq_count`, one entry for each of the first
// min(columns, column_seqs) columns, blobs written as given.
// Errors are message texts: kRowCountTooLarge for a row count above
// 4,294,967,295, or "write table keyword record: ..." (likewise "private",
// "column") when a keyword record cannot be written. Callers wrap the text in
// their own error type.
Result<std::vector<std::byte>, std::string> build_table_dat_with_seq_count(
    bool big_endian, std::uint64_t nrow, const tabledesc::TableDesc& desc,
    std::span<const DmBlob> dms, std::span<const std::uint32_t> column_seqs,
    std::uint32_t seq_count);

// The blob of a parsed data manager as a rewrite passes it on: raw bytes
// unchanged, a StandardStMan blob encoded again from its parsed form.
DmBlob dm_blob(const columnset::DataManager& dm);
std::vector<DmBlob> dm_blobs(const columnset::ColumnSet& cs);

// The "ISM" blob that a new IncrementalStMan data manager named `name` gets:
// magic, object "ISM" version 3, the name; big-endian.
std::vector<std::byte> ism_blob(std::string_view name);
// The data manager's name held in an "ISM" blob; absent when the bytes are
// not such a blob.
std::optional<std::string> ism_blob_name(std::span<const std::byte> blob);

}  // namespace tessaryl::table
