/*
 * Changes a table's row count by editing the two places where table.dat stores it. The locator
 * reads through the serialized header and description to learn their offsets and widths, and both
 * the fit test and the patch build on its result. The patch works on a copy in memory, checks the
 * count against both fields before storing either, and then replaces the file in one step.
 */
#include "core/writable/nrow_patch.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "core/datafile/buffer.hpp"
#include "core/datafile/write_atomic.hpp"
#include "core/objstream/byte_order.hpp"
#include "core/objstream/reader.hpp"
#include "core/table/table_dat.hpp"
#include "core/tabledesc/table_desc.hpp"

namespace tessaryl::grow {
namespace {

// An old-form field stops at 2147483647, because a larger count would set the sign bit and be read
// back as a negative version word. An 8-byte field takes any count.
bool fits(std::uint64_t nrow, std::uint32_t width, bool old_form = false) {
  if (old_form) return nrow <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return width == 8 || nrow <= std::numeric_limits<std::uint32_t>::max();
}

bool fits(std::uint64_t nrow, const NrowFields& f) {
  return fits(nrow, f.first_width) && fits(nrow, f.second_width, f.second_old_form);
}

// The caller must have checked that the count fits and that the field lies inside `bytes`: the
// 4-byte cast would silently drop high bits.
void store_field(std::vector<std::byte>& bytes, std::uint64_t offset, std::uint32_t width,
                 std::uint64_t nrow) {
  if (width == 8)
    objstream::store<std::uint64_t>(bytes.data() + offset, nrow, /*little_endian=*/false);
  else
    objstream::store<std::uint32_t>(bytes.data() + offset, static_cast<std::uint32_t>(nrow),
                                    /*little_endian=*/false);
}

}  // namespace

std::optional<NrowFields> table_dat_nrow_fields(std::span<const std::byte> bytes) {
  objstream::Reader r(bytes, /*little_endian=*/false);
  auto head = r.read_object_start(true);
  if (!head || head->type_name != "Table") return std::nullopt;
  NrowFields f;
  if (head->version == 2)
    f.first_width = 4;
  else if (head->version == 3)
    f.first_width = 8;
  else
    return std::nullopt;
  f.first_offset = r.position();
  if (!r.skip(f.first_width)) return std::nullopt;
  if (!r.read_u32() || !r.read_string()) return std::nullopt;
  // Parsed only to find where the description ends.
  if (!tabledesc::parse_table_desc(r)) return std::nullopt;
  const std::uint64_t at = r.position();
  auto word = r.read_i32();
  if (!word) return std::nullopt;
  // A non-negative word is the count itself; a negative one is a version with the count right
  // behind it. With the word at 900, a value of 500 gives offset 900, width 4 and the old form,
  // while -3 gives offset 904 and width 8.
  f.second_offset = *word >= 0 ? at : at + 4;
  f.second_width = *word <= -3 ? 8 : 4;
  f.second_old_form = *word >= 0;
  // The field must lie inside the file for the patch to write it.
  if (bytes.size() < f.second_offset || bytes.size() - f.second_offset < f.second_width)
    return std::nullopt;
  return f;
}

bool table_dat_nrow_fits(const std::filesystem::path& dir, std::uint64_t nrow) {
  auto buf = datafile::Buffer::open(dir / table::kTableDatFile);
  if (!buf) return false;
  const std::optional<NrowFields> f = table_dat_nrow_fields(buf->bytes());
  return f && fits(nrow, *f);
}

Result<void, std::string> patch_table_dat_nrow(const std::filesystem::path& dir, std::uint64_t nrow,
                                               datafile::Durability durability) {
  const std::filesystem::path path = dir / table::kTableDatFile;
  std::vector<std::byte> bytes;
  {
    // The buffer lives only in this block: its bytes are copied out for editing, and it is
    // destroyed before the file is replaced.
    auto buf = datafile::Buffer::open(path);
    if (!buf) return Err(buf.error().message());
    bytes.assign(buf->bytes().begin(), buf->bytes().end());
  }
  const std::optional<NrowFields> f = table_dat_nrow_fields(bytes);
  if (!f) return Err(fmt::format("{}: cannot locate the row count", path.native()));
  if (!fits(nrow, *f)) return Err(fmt::format("{}: {} rows do not fit", path.native(), nrow));
  store_field(bytes, f->first_offset, f->first_width, nrow);
  store_field(bytes, f->second_offset, f->second_width, nrow);
  auto written = datafile::write_atomic(path, bytes, durability);
  if (!written) return Err(fmt::format("{}: {}", path.native(), written.error().message()));
  return ok;
}

}  // namespace tessaryl::grow
