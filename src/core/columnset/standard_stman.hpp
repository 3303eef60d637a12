// StandardStMan: the "SSM" blob that table.dat keeps for a StandardStMan data
// manager: per column of the manager (in the manager's column order), the
// byte offset of its slot inside every data bucket and the number of the
// "SSMIndex" that covers it. Plain values; the functions hold no state.
//
// Blob bytes, always big-endian whatever the table's byte order:
//   uint32 magic 0xBEBEBEBE
//   object head "SSM" (uint32 length, string type, uint32 version; written 2)
//   string  the data manager's name
//   "Block" object (no magic; written version 1): uint32 n, n uint32 offsets
//   "Block" object (written version 1): uint32 n, n uint32 index numbers
// Object lengths and versions are not checked on read; bytes after the second
// block are ignored, and the two counts are not compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/columnset/table_dat_error.hpp"
#include "core/objstream/reader.hpp"

namespace tessaryl::columnset {

struct StandardStMan {
  std::string name;
  std::vector<std::uint32_t> column_offsets;
  std::vector<std::uint32_t> column_index;

  bool operator==(const StandardStMan&) const = default;
};

// Parses an "SSM" blob. `dm_type_name` is the data manager's type as the
// column set records it; it only names the manager in the wrong-type error.
Result<StandardStMan, table::TableDatError> parse_standard_stman(std::span<const std::byte> bytes,
                                                                 std::string_view dm_type_name);

// Reads one nested "Block" object of uint32 values at the reader's position.
Result<std::vector<std::uint32_t>, table::TableDatError> read_block_u32(objstream::Reader& r);

// The blob's bytes; cannot fail.
std::vector<std::byte> write_standard_stman(const StandardStMan& ssm);

}  // namespace tessaryl::columnset
