// Row-count patching of table.dat: finds the two row-count fields (the Table
// object's and the column set's), tells whether a count fits them, and
// rewrites both by atomic replacement. Stateless; the caller serialises
// writers of one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/base/result.hpp"
#include "core/datafile/write_atomic.hpp"

namespace tessaryl::grow {

// Byte offsets and widths (4 or 8) of the two big-endian row-count fields.
struct NrowFields {
  std::uint64_t first_offset = 0;  // the Table object's; 21 in files written here
  std::uint32_t first_width = 4;
  std::uint64_t second_offset = 0;  // the column set's
  std::uint32_t second_width = 4;
  // The old column-set form has no version word: its row count is read as
  // that word, so it must stay non-negative as an int32.
  bool second_old_form = false;

  bool operator==(const NrowFields&) const = default;
};

// Absent when the bytes are not a table.dat whose fields can be located.
std::optional<NrowFields> table_dat_nrow_fields(std::span<const std::byte> bytes);

// Whether `nrow` can be patched into dir/table.dat; false when the file
// cannot be read or its fields cannot be located.
bool table_dat_nrow_fits(const std::filesystem::path& dir, std::uint64_t nrow);

// Writes `nrow` into both fields and replaces dir/table.dat atomically (with
// fsync unless `durability` says otherwise: a table whose tree is made
// durable as a whole before it takes its path, or a scratch table). Every
// other byte keeps its value. On failure the file on disk is unchanged and
// the result is the message text.
Result<void, std::string> patch_table_dat_nrow(
    const std::filesystem::path& dir, std::uint64_t nrow,
    datafile::Durability durability = datafile::Durability::Fsync);

}  // namespace tessaryl::grow
