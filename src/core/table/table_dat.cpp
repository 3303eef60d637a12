/*
 * Turns the bytes of table.dat into a TableDat and builds such bytes anew. Parsing is one forward
 * pass over a big-endian stream: the Table object's header, row count and endian flag, then the
 * table description, then the column set, which can be read only with the description at hand. A
 * step that fails ends the pass and its error is returned in place of a partial result. Building
 * writes the same fields in the same order, in version 2 of the Table object and of the column
 * set. The data managers' blobs pass between the two directions through dm_blob, and the small
 * "ISM" blob has its own writer and name reader.
 */
#include "core/table/table_dat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/objstream/reader.hpp"
#include "core/objstream/writer.hpp"
#include "core/record/stream.hpp"

namespace tessaryl::table {
namespace {

using columnset::ColumnInfo;
using columnset::ColumnSet;
using columnset::DataManager;
using objstream::Reader;
using objstream::Writer;

constexpr std::string_view kTableType = "Table";
constexpr std::string_view kPlainTable = "PlainTable";
constexpr std::string_view kStandardStMan = "StandardStMan";
constexpr std::uint32_t kColumnClassVersion = 2;
// The column set's version is stored negated, so that read_column_set can tell it from a leading
// row count, which is not negative; -2 makes it expect a 32-bit row count next.
constexpr std::int32_t kWrittenColumnSetVersion = -2;

// Reads just the type names and sequence numbers. The blobs come after the column entries, so
// dm.blob stays unset until read_blobs walks the same list in the same order.
Result<void, TableDatError> read_data_managers(Reader& r, ColumnSet& cs) {
  TRY_ASSIGN(std::uint32_t ndm, r.read_u32());
  // Each entry takes at least 8 bytes, so a damaged count runs out of data
  // before it can grow the list far.
  for (std::uint32_t i = 0; i < ndm; ++i) {
    DataManager dm;
    TRY_ASSIGN(dm.type_name, r.read_string());
    TRY_ASSIGN(dm.seq, r.read_u32());
    cs.data_managers.push_back(std::move(dm));
  }
  return ok;
}

// One entry per column of the description: only the description tells which
// entries carry the shape byte.
Result<void, TableDatError> read_column_entries(Reader& r, const tabledesc::TableDesc& desc,
                                                ColumnSet& cs) {
  // An entry takes at least 16 bytes (class version, name length, skipped word, sequence number),
  // so the remaining data bounds the reservation: with 160 bytes left, 1000 described columns
  // reserve room for 10.
  cs.columns.reserve(std::min<std::uint64_t>(desc.columns.size(), r.remaining() / 16));
  for (const tabledesc::ColumnDesc& col : desc.columns) {
    TRY_ASSIGN(std::uint32_t class_version, r.read_u32());
    if (class_version != kColumnClassVersion)
      return Err(TableDatError::column_class_version(class_version));
    ColumnInfo info;
    TRY_ASSIGN(info.name, r.read_string());
    // A word whose value is not checked; build_table_dat_with_seq_count writes 1 here.
    TRY(r.skip(4));
    TRY_ASSIGN(info.seq, r.read_u32());
    // Scalar entries have no shape byte. Reading one for them would shift every later field by a
    // byte.
    if (col.kind.is_array()) {
      TRY_ASSIGN(bool has_shape, r.read_bool());
      if (has_shape) {
        TRY_ASSIGN(info.shape, r.read_iposition());
      }
    }
    cs.columns.push_back(std::move(info));
  }
  return ok;
}

// Each blob has a length but no sequence number, so it belongs to the manager at the same
// position. A StandardStMan blob is parsed at once and a malformed one fails the whole table.dat;
// those of other managers are copied as they are.
Result<void, TableDatError> read_blobs(Reader& r, ColumnSet& cs) {
  for (DataManager& dm : cs.data_managers) {
    TRY_ASSIGN(std::uint32_t len, r.read_u32());
    TRY_ASSIGN(std::span<const std::byte> bytes, r.read_bytes(len));
    if (dm.type_name == kStandardStMan) {
      TRY_ASSIGN(dm.blob, columnset::parse_standard_stman(bytes, dm.type_name));
    } else {
      dm.blob = columnset::RawBlob(bytes.begin(), bytes.end());
    }
  }
  return ok;
}

Result<ColumnSet, TableDatError> read_column_set(Reader& r, const tabledesc::TableDesc& desc) {
  ColumnSet cs;
  TRY_ASSIGN(std::int32_t word, r.read_i32());
  // The first word is either the row count or a negated version: 10 means version 1 with 10 rows,
  // -2 means version 2 with a 32-bit count after it, -3 means version 3 with a 64-bit count and
  // two more words. A word of -1 also gives version 1, but its count follows as for -2.
  if (word >= 0) {
    cs.version = 1;
    cs.nrow = static_cast<std::uint64_t>(word);
  } else {
    // Negated in 64 bits; the C++20 conversion back wraps the one word that
    // has no positive int32 (INT32_MIN) instead of overflowing.
    cs.version = static_cast<std::int32_t>(-static_cast<std::int64_t>(word));
    if (word >= -2) {
      TRY_ASSIGN(cs.nrow, r.read_u32());
    } else {
      TRY_ASSIGN(cs.nrow, r.read_u64());
      TRY_ASSIGN(cs.extra_words[0], r.read_i32());
      TRY_ASSIGN(cs.extra_words[1], r.read_i32());
    }
  }
  TRY_ASSIGN(cs.seq_count, r.read_u32());
  TRY(read_data_managers(r, cs));
  TRY(read_column_entries(r, desc, cs));
  TRY(read_blobs(r, cs));
  return cs;
}

// write_table_desc reports a record failure without saying which record it
// was; writing each keyword record alone again names it.
std::string desc_write_failure(const tabledesc::TableDesc& desc,
                               const tabledesc::TableDescError& error) {
  // Writes the record to a throwaway Writer, just to see whether it fails and with what message.
  const auto failure = [](const record::TableRecord& rec) -> std::optional<std::string> {
    Writer scratch;
    auto r = record::write_table_record(scratch, rec);
    if (r) return std::nullopt;
    return r.error().message();
  };
  if (auto m = failure(desc.keywords)) return fmt::format("write table keyword record: {}", *m);
  if (auto m = failure(desc.private_keywords))
    return fmt::format("write private keyword record: {}", *m);
  for (const tabledesc::ColumnDesc& col : desc.columns)
    if (auto m = failure(col.keywords)) return fmt::format("write column keyword record: {}", *m);
  // Not a keyword record: a scalar default that does not fit its column.
  return error.message();
}

}  // namespace

Result<TableDat, TableDatError> parse_table_dat(std::span<const std::byte> bytes) {
  Reader r(bytes, /*little_endian=*/false);
  TRY_ASSIGN(objstream::ObjectHeader h, r.read_object_start(true));
  if (h.type_name != kTableType) return Err(TableDatError::root_type(h.type_name));

  TableDat t;
  t.version = h.version;
  if (h.version == 2) {
    TRY_ASSIGN(t.nrow, r.read_u32());
  } else if (h.version == 3) {
    TRY_ASSIGN(t.nrow, r.read_u64());
  } else {
    return Err(TableDatError::unsupported_version(h.version));
  }
  TRY_ASSIGN(std::uint32_t flag, r.read_u32());
  // The flag is kept for the caller and does not change how this stream is read, which stays
  // big-endian for both values.
  if (flag > 1) return Err(TableDatError::bad_endian_flag(flag));
  t.big_endian = flag == 0;
  TRY_ASSIGN(t.table_type, r.read_string());
  TRY_ASSIGN(t.desc, tabledesc::parse_table_desc(r));
  TRY_ASSIGN(t.column_set, read_column_set(r, t.desc));
  return t;
}

Result<std::vector<std::byte>, std::string> build_table_dat_with_seq_count(
    bool big_endian, std::uint64_t nrow, const tabledesc::TableDesc& desc,
    std::span<const DmBlob> dms, std::span<const std::uint32_t> column_seqs,
    std::uint32_t seq_count) {
  // The Table object could hold a larger count in version 3, but the
  // version-2 column set written below cannot; so only version 2 is written.
  if (nrow > std::numeric_limits<std::uint32_t>::max()) return Err(std::string(kRowCountTooLarge));
  // Exact after the check above, which lets through counts up to 4294967295. The same value goes
  // into the Table object and the column set.
  const auto nrow32 = static_cast<std::uint32_t>(nrow);

  Writer w(/*little_endian=*/false);
  w.put_magic();
  w.put_object_start(kTableType, 2);
  w.put_u32(nrow32);
  w.put_u32(big_endian ? 0 : 1);
  w.put_string(kPlainTable);
  if (auto d = tabledesc::write_table_desc(w, desc); !d)
    return Err(desc_write_failure(desc, d.error()));

  w.put_i32(kWrittenColumnSetVersion);
  w.put_u32(nrow32);
  w.put_u32(seq_count);
  w.put_u32(static_cast<std::uint32_t>(dms.size()));
  for (const DmBlob& dm : dms) {
    w.put_string(dm.type_name);
    w.put_u32(dm.seq);
  }
  const std::size_t ncol = std::min(desc.columns.size(), column_seqs.size());
  for (std::size_t i = 0; i < ncol; ++i) {
    const tabledesc::ColumnDesc& col = desc.columns[i];
    w.put_u32(kColumnClassVersion);
    w.put_string(col.name);
    w.put_u32(1);
    w.put_u32(column_seqs[i]);
    if (col.kind.is_array()) {
      // A fixed shape is flagged by 1 and follows; a column without one has
      // the byte 0 and nothing after it.
      const bool fixed = col.shape && !col.shape->empty();
      // An empty shape counts as none, so the parser finds the byte 0 and reads no shape.
      w.put_u8(fixed ? 1 : 0);
      if (fixed) w.put_iposition(*col.shape);
    }
  }
  // Must keep the order of the names written above, because read_blobs pairs blobs with managers
  // by position.
  for (const DmBlob& dm : dms) {
    w.put_u32(static_cast<std::uint32_t>(dm.blob.size()));
    w.put_bytes(dm.blob);
  }
  w.put_object_end();
  return std::move(w).take();
}

// The reverse of read_blobs for one manager: a parsed StandardStMan is serialized again, so
// changes made to it reach the new blob, while a raw blob is copied byte for byte. Relies on the
// blob being raw whenever it is not a StandardStMan.
DmBlob dm_blob(const columnset::DataManager& dm) {
  DmBlob out{dm.type_name, dm.seq, {}};
  if (const columnset::StandardStMan* ssm = dm.standard_stman())
    out.blob = columnset::write_standard_stman(*ssm);
  else
    out.blob = *dm.raw_blob();
  return out;
}

std::vector<DmBlob> dm_blobs(const columnset::ColumnSet& cs) {
  std::vector<DmBlob> out;
  out.reserve(cs.data_managers.size());
  for (const DataManager& dm : cs.data_managers) out.push_back(dm_blob(dm));
  return out;
}

std::vector<std::byte> ism_blob(std::string_view name) {
  Writer w(/*little_endian=*/false);
  w.put_magic();
  w.put_object_start("ISM", 3);
  w.put_string(name);
  w.put_object_end();
  return std::move(w).take();
}

// Reads back the name that ism_blob stores. Another object type or data that cannot be read gives
// none instead of an error; the object's version and whatever follows the name are not looked at.
std::optional<std::string> ism_blob_name(std::span<const std::byte> blob) {
  objstream::Reader r(blob, /*little_endian=*/false);
  auto h = r.read_object_start(true);
  if (!h || h->type_name != "ISM") return std::nullopt;
  auto name = r.read_string();
  if (!name) return std::nullopt;
  return std::move(name).value();
}

}  // namespace tessaryl::table
