// Helpers the flush's steps share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/table/table_dat.hpp"

namespace tessaryl::table {

// table.dat of `dir` parsed; none when it cannot be read or parsed.
std::optional<TableDat> read_stored_dat(const std::filesystem::path& dir);

// The in-memory columns bound to data manager `seq`, in column order.
std::vector<std::size_t> columns_of(const TableDat& stored, std::uint32_t seq, std::size_t ncol);

}  // namespace tessaryl::table
