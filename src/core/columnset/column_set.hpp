// ColumnSet: the part of table.dat that binds columns to data managers: the
// data managers (type, sequence number, private blob) and one entry per
// column naming its manager's sequence number. Plain values; not synchronised.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/columnset/standard_stman.hpp"

namespace tessaryl::columnset {

// A data manager's blob: parsed for "StandardStMan", the bytes as stored for
// every other type.
using RawBlob = std::vector<std::byte>;
using DataManagerBlob = std::variant<RawBlob, StandardStMan>;

struct DataManager {
  std::string type_name;  // e.g. "StandardStMan"
  std::uint32_t seq = 0;  // the N of the data files "table.f{N}..."
  DataManagerBlob blob;

  // The parsed "SSM" blob; null for raw blobs.
  const StandardStMan* standard_stman() const { return std::get_if<StandardStMan>(&blob); }
  const RawBlob* raw_blob() const { return std::get_if<RawBlob>(&blob); }

  bool operator==(const DataManager&) const = default;
};

struct ColumnInfo {
  std::string name;
  std::uint32_t seq = 0;  // sequence number of the column's data manager
  // Array columns only, file order (first axis fastest); absent when the
  // entry carries no shape.
  std::optional<std::vector<std::int64_t>> shape;

  bool operator==(const ColumnInfo&) const = default;
};

struct ColumnSet {
  std::int32_t version = 2;  // 1 for the old form without a version word
  std::uint64_t nrow = 0;    // the column set's own count; the table's is elsewhere
  std::array<std::int32_t, 2> extra_words{};  // version 3 on; not interpreted
  std::uint32_t seq_count = 0;                // sequence numbers handed out so far
  std::vector<DataManager> data_managers;
  std::vector<ColumnInfo> columns;  // description order

  // The data manager with sequence number `seq`; null when there is none.
  const DataManager* data_manager(std::uint32_t seq) const;
  // The data manager of column `column` (position in `columns`); null when the
  // position is out of range or no manager has the column's sequence number.
  const DataManager* data_manager_of(std::size_t column) const;
  // The column's number inside its data manager: how many earlier columns
  // have the same sequence number. Absent when `column` is out of range.
  std::optional<std::size_t> index_in_data_manager(std::size_t column) const;
  // The sequence number of every column, in column order.
  std::vector<std::uint32_t> column_seqs() const;

  bool operator==(const ColumnSet&) const = default;
};

}  // namespace tessaryl::columnset
