// Helpers the flush's steps share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/lockfile/lock_file.hpp"
#include "core/table/table_dat.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::table {

// table.dat of `dir` parsed; none when it cannot be read or parsed.
std::optional<TableDat> read_stored_dat(const std::filesystem::path& dir);

// The in-memory columns bound to data manager `seq`, in column order.
std::vector<std::size_t> columns_of(const TableDat& stored, std::uint32_t seq, std::size_t ncol);

// The group a column's data manager is named after: its data-manager group,
// else its data-manager type.
const std::string& group_key(const tabledesc::ColumnDesc& c);

// How a flush opens the table as stored to read its values: under the
// flush's own lock, taking none of its own.
inline constexpr lockfile::LockOptions kStoredRead{5, 0, lockfile::LockMode::NoLock};

}  // namespace tessaryl::table
