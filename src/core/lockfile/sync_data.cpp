/*
 * Translates the change record of table.lock between its big-endian bytes and TableSyncData. parse
 * reads the fields in the order in which encode writes them, so a change to one side must be
 * mirrored in the other. On both sides the sign of ncolumn picks the short or the full form. Each
 * read is checked, so a truncated record gives an error text instead of a partly filled result.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/lockfile/lock_file.hpp"
#include "core/lockfile/lock_format.hpp"
#include "core/objstream/reader.hpp"
#include "core/objstream/writer.hpp"

namespace tessaryl::lockfile {

namespace {

// Unprefixed errors: running out of data inside the record's body.
std::string plain(const objstream::ObjectStreamError& e) { return e.message(); }

}  // namespace

Result<TableSyncData, std::string> TableSyncData::parse(std::span<const std::byte> record) {
  objstream::Reader r(record, /*little_endian=*/false);
  auto head = r.read_object(/*with_magic=*/true, kSyncType);
  if (!head) return Err(fmt::format("table.lock sync record: {}", head.error().message()));

  TableSyncData d;
  if (head->version == 1) {
    auto n = r.read_u32();
    if (!n) return Err(plain(n.error()));
    d.nrow = *n;
  } else if (head->version == 2) {
    auto n = r.read_u64();
    if (!n) return Err(plain(n.error()));
    d.nrow = *n;
  } else {
    return Err(fmt::format("unsupported table.lock sync version {}", head->version));
  }

  auto ncol = r.read_i32();
  if (!ncol) return Err(plain(ncol.error()));
  d.ncolumn = *ncol;
  auto modify = r.read_u32();
  if (!modify) return Err(plain(modify.error()));
  d.modify_counter = *modify;
  // A negative count ends the record here: table_change_counter stays 0 and dm_change_counters
  // empty, whatever bytes follow.
  if (d.ncolumn < 0) return d;

  auto table_change = r.read_u32();
  if (!table_change) return Err(plain(table_change.error()));
  d.table_change_counter = *table_change;

  auto block = r.read_object(/*with_magic=*/false, kBlockType);
  if (!block) return Err(fmt::format("table.lock sync Block: {}", block.error().message()));
  if (block->version != 1)
    return Err(fmt::format("unsupported table.lock Block version {}", block->version));
  auto k = r.read_u32();
  if (!k) return Err(plain(k.error()));
  // A corrupt k must not reserve more than the remaining bytes can fill.
  d.dm_change_counters.reserve(std::min<std::uint64_t>(*k, r.remaining() / 4));
  // A k beyond the data fails at the first read past the end: k = 5 with 12 bytes left appends
  // three counters, then returns the error.
  for (std::uint32_t i = 0; i < *k; ++i) {
    auto c = r.read_u32();
    if (!c) return Err(plain(c.error()));
    d.dm_change_counters.push_back(*c);
  }
  return d;
}

std::vector<std::byte> TableSyncData::encode() const {
  objstream::Writer w(/*little_endian=*/false);
  w.put_magic();
  // An nrow of 4294967295 still fits version 1; 4294967296 takes version 2.
  const bool wide = nrow > 0xffffffffu;
  w.put_object_start(kSyncType, wide ? 2 : 1);
  if (wide) {
    w.put_u64(nrow);
  } else {
    w.put_u32(static_cast<std::uint32_t>(nrow));
  }
  w.put_i32(ncolumn);
  w.put_u32(modify_counter);
  // With a negative ncolumn the table change counter and the Block counters are dropped even when
  // set, so such a record does not compare equal after a round trip.
  if (ncolumn >= 0) {
    w.put_u32(table_change_counter);
    w.put_object_start(kBlockType, 1);
    w.put_u32(static_cast<std::uint32_t>(dm_change_counters.size()));
    for (std::uint32_t c : dm_change_counters) w.put_u32(c);
    w.put_object_end();
  }
  w.put_object_end();
  return std::move(w).take();
}

}  // namespace tessaryl::lockfile
