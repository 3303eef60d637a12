/*
 * Converts a StandardStMan to and from its big-endian blob. Reading and writing go through the
 * fields in the same order: name, offsets block, index block. Each failed read ends the parse at
 * once and returns the error to the caller.
 */
#include "core/columnset/standard_stman.hpp"

#include <algorithm>

#include "core/objstream/writer.hpp"

namespace tessaryl::columnset {
namespace {

constexpr std::string_view kSsmType = "SSM";
constexpr std::uint32_t kSsmVersion = 2;
constexpr std::string_view kBlockType = "Block";
constexpr std::uint32_t kBlockVersion = 1;

void put_block_u32(objstream::Writer& w, const std::vector<std::uint32_t>& values) {
  w.put_object_start(kBlockType, kBlockVersion);
  w.put_u32(static_cast<std::uint32_t>(values.size()));
  for (std::uint32_t v : values) w.put_u32(v);
  w.put_object_end();
}

}  // namespace

Result<StandardStMan, table::TableDatError> parse_standard_stman(std::span<const std::byte> bytes,
                                                                 std::string_view dm_type_name) {
  objstream::Reader r(bytes, /*little_endian=*/false);
  // The outer object is preceded by the magic, hence true; nested blocks have none and pass false.
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object_start(true));
  if (h.type_name != kSsmType)
    return Err(table::TableDatError::blob_type(h.type_name, dm_type_name));
  StandardStMan ssm;
  TRY_ASSIGN(ssm.name, r.read_string());
  // Both blocks have the same layout, so swapping these two reads would go unnoticed here.
  TRY_ASSIGN(ssm.column_offsets, read_block_u32(r));
  TRY_ASSIGN(ssm.column_index, read_block_u32(r));
  return ssm;
}

Result<std::vector<std::uint32_t>, table::TableDatError> read_block_u32(objstream::Reader& r) {
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object_start(false));
  if (h.type_name != kBlockType)
    return Err(table::TableDatError::unexpected_object(h.type_name, kBlockType));
  // The count comes from the data and may be too large: with n = 1000 and 8 bytes left, only 2
  // elements are reserved and the loop depends on read_u32 to report the shortage.
  TRY_ASSIGN(std::uint32_t n, r.read_u32());
  std::vector<std::uint32_t> out;
  // Reserve no more than the remaining bytes can fill.
  out.reserve(std::min<std::uint64_t>(n, r.remaining() / 4));
  for (std::uint32_t i = 0; i < n; ++i) {
    TRY_ASSIGN(std::uint32_t v, r.read_u32());
    out.push_back(v);
  }
  return out;
}

std::vector<std::byte> write_standard_stman(const StandardStMan& ssm) {
  objstream::Writer w(/*little_endian=*/false);
  // Written once, ahead of the outer object only; the blocks follow without it.
  w.put_magic();
  w.put_object_start(kSsmType, kSsmVersion);
  w.put_string(ssm.name);
  put_block_u32(w, ssm.column_offsets);
  put_block_u32(w, ssm.column_index);
  w.put_object_end();
  return std::move(w).take();
}

}  // namespace tessaryl::columnset
